/*
 * Answers J2534 calls in software by driving one simulated car. Write passes messages through send
 * and frame to the car, then drain pulls the car's answers through receive, which filters or
 * reassembles them, and handOut queues them in the channel until Read takes them. Open must come
 * before Connect, and Connect before anything that names a channel; received frames are dropped
 * until a filter matches them. The private helpers expect the caller to hold the mutex, which is
 * not recursive, so public methods must not call one another.
 */
#include "vci/simj2534.h"

#include <algorithm>

#include "base/bytes.h"
#include "j2534rpc/j2534_defs.h"
#include "vci/isotp.h"

namespace vantrel::vci {

namespace {

using j2534rpc::Errf;
using j2534rpc::Msg;
namespace j = ::vantrel::j2534;

constexpr std::uint32_t kDevice = 1;
constexpr size_t kMaxISOTP = isotp::kMaxPayload;
// A filter is compared with four identifier bytes followed by the frame's data, so 12 covers a
// full eight-byte CAN frame.
constexpr size_t kMaxFilterBytes = 12;

// A refusal whose code says it all.
base::Error refuse(std::uint32_t code) { return j2534rpc::Error{code, ""}.ToError(); }

base::Error noChannel(std::uint32_t ch) { return Errf(j::ERR_INVALID_CHANNEL_ID, "canal {} no existe", ch); }

// Compares only the bits set in the mask, over the pattern's length; further bytes of x are
// ignored and an x shorter than the pattern never matches. Mask 000007F0 with pattern 000007E0
// accepts 7E8, since 7E8 & 7F0 is 7E0. The mask is indexed by the pattern's length, so both must
// be equally long, which StartFilter ensures.
bool match(const std::vector<std::uint8_t>& mask, const std::vector<std::uint8_t>& pattern,
           const std::vector<std::uint8_t>& x) {
  if (x.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((x[i] & mask[i]) != (pattern[i] & mask[i])) return false;
  }
  return true;
}

}  // namespace

SimJ2534::SimJ2534(SimCarPtr c) : car(c ? std::move(c) : PracticeCar()) {}

// One counter serves channels, filters and periodic messages, and Close does not reset it. On a
// new device a channel, two filters and a periodic message get 1, 2, 3 and 4.
std::uint32_t SimJ2534::id() { return ++nextID; }

// Needs a connected channel. The cast keeps the low 32 bits, so the count wraps to zero after 2^32
// microseconds, about 71.6 minutes.
std::uint32_t SimJ2534::stamp() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now() - ch->start).count();
  return static_cast<std::uint32_t>(us);
}

void SimJ2534::handOut(Msg m, std::uint32_t rxStatus) {
  // The channel's frames carry 29-bit identifiers, received and sent alike.
  m.RxStatus = rxStatus | (ch->ext ? j::CAN_29BIT_ID : 0);
  // Neither protocol has extra data (no checksum or IFR after the data):
  // its index is the data's end.
  m.ExtraDataIndex = static_cast<std::uint32_t>(m.Data.size());
  m.Timestamp = stamp();
  ch->rx.push_back(std::move(m));
}

// The pointer leads into the optional itself, so it is good only under the lock and until the
// channel is reset.
SimJ2534::simChannel* SimJ2534::channel(std::uint32_t id) {
  if (ch && ch->id == id) return &*ch;
  return nullptr;
}

base::Status SimJ2534::frame(std::uint32_t id, base::ByteSpan data) {
  Bytes d(data.begin(), data.end());
  // Pads to eight bytes with zeros, raw CAN frames included: 02 01 00 reaches the car as 02 01 00
  // 00 00 00 00 00, while its loopback copy keeps the three bytes.
  if (d.size() < 8) d.resize(8, 0x00);
  if (auto st = car->Send(Frame{id, ch->ext, std::move(d)}); !st) {
    return base::Fail(Errf(j::ERR_DEVICE_NOT_CONNECTED, "{}", st.error().Text()));
  }
  return {};
}

base::Status SimJ2534::send(const Msg& m) {
  // The first four bytes are the destination identifier, big end first, so the length is checked
  // before they are read. 000007DF 0902 goes to 7DF with payload 09 02.
  if (m.Data.size() < 4) return base::Fail(Errf(j::ERR_INVALID_MSG, "mensaje sin direccion"));
  if (m.ProtocolID != ch->proto)
    return base::Fail(Errf(j::ERR_INVALID_MSG, "protocolo distinto al del canal"));
  std::uint32_t to = base::GetU32(m.Data.data());
  base::ByteSpan p = base::ByteSpan(m.Data).subspan(4);
  size_t n = p.size();
  if (ch->proto == j::CAN) {
    if (n > 8) return base::Fail(Errf(j::ERR_INVALID_MSG, "trama CAN de mas de 8 bytes"));
    if (auto st = frame(to, p); !st) return st;
  } else {
    if (n > kMaxISOTP) return base::Fail(Errf(j::ERR_INVALID_MSG, "mensaje demasiado largo"));
    // The whole message goes out at once, without waiting for the
    // receiver's flow control: the car takes whatever it is given.
    for (const auto& d : isotp::Segment(p)) {
      if (auto st = frame(to, d); !st) return st;
    }
  }
  // Reached only when every frame was accepted, so a failed message leaves no copy. The car's
  // answers are still untaken at this point, which puts the copy ahead of them in the queue.
  if (ch->loopback) {
    // The device's own fields, not what the caller left in its message:
    // only the protocol, the flags and the data are the caller's.
    Msg echo;
    echo.ProtocolID = m.ProtocolID;
    echo.TxFlags = m.TxFlags;
    echo.Data = m.Data;
    // A copy whose data holds an address extension after the identifier
    // says so, as a received one would.
    std::uint32_t ext = ch->proto == j::ISO15765 ? m.TxFlags & j::ISO15765_ADDR_TYPE : 0;
    handOut(std::move(echo), j::TX_MSG_TYPE | ext);
  }
  return {};
}

void SimJ2534::receive(const Frame& f) {
  Bytes b(4);
  base::PutU32(b.data(), f.ID);
  // The filters see identifier and data together in x, while b keeps the bare identifier to head a
  // reassembled message.
  Bytes x = b;
  x.insert(x.end(), f.Data.begin(), f.Data.end());

  if (ch->proto == j::CAN) {
    bool kept = false;
    for (const auto& [_, flt] : ch->filters) {
      if (!match(flt.mask, flt.pattern, x)) continue;
      // A matching block filter wins whatever its place in the map, even after a pass filter has
      // matched, so the loop cannot stop at the first pass.
      if (flt.kind == j::BLOCK_FILTER) return;
      kept = true;
    }
    if (!kept) return;
    Msg m;
    m.ProtocolID = j::CAN;
    m.Data = std::move(x);
    handOut(std::move(m), 0);
    return;
  }

  const simFilter* fc = nullptr;
  // The map is ordered by filter number, so the oldest matching flow-control filter decides where
  // the reply goes. A frame that matches none never reaches the reassembly.
  for (const auto& [_, flt] : ch->filters) {
    if (flt.kind == j::FLOW_CONTROL_FILTER && match(flt.mask, flt.pattern, x)) {
      fc = &flt;
      break;
    }
  }
  if (!fc) return;
  auto step = ch->partial.Take(f.ID, f.Data);
  // The sender of a long message waits for flow control after its first frame. It goes to the
  // identifier in the filter's flow message, such as 7E0 for answers from 7E8; StartFilter has
  // made sure those four bytes exist.
  if (step.started) {
    // A failure shows up on the next car operation anyway.
    (void)frame(base::GetU32(fc->flowC.data()), isotp::FlowControl());
  }
  if (step.message) {
    Msg m;
    m.ProtocolID = j::ISO15765;
    m.Data = b;
    m.Data.insert(m.Data.end(), step.message->begin(), step.message->end());
    handOut(std::move(m), 0);
  }
}

// Takes frames until the car has none waiting, without blocking. Flow control sent by receive may
// bring further frames, and the same loop picks those up too.
base::Status SimJ2534::drain() {
  for (;;) {
    auto r = car->Recv(Duration::zero());
    if (!r) return base::Fail(Errf(j::ERR_DEVICE_NOT_CONNECTED, "{}", r.error().Text()));
    if (!*r) return {};
    receive(**r);
  }
}

base::Result<std::uint32_t> SimJ2534::Open() {
  std::lock_guard lk(mu);
  if (car->Gone) return base::Fail(Errf(j::ERR_DEVICE_NOT_CONNECTED, "el escaner no esta conectado"));
  if (open) return base::Fail(Errf(j::ERR_DEVICE_IN_USE, "el escaner ya esta abierto"));
  open = true;
  return kDevice;
}

base::Status SimJ2534::Close(std::uint32_t device) {
  std::lock_guard lk(mu);
  if (!open || device != kDevice) return base::Fail(refuse(j::ERR_INVALID_DEVICE_ID));
  open = false;
  // Filters, settings and unread messages live in the channel and go with it. Periodic messages
  // are kept outside it and must be cleared separately, or they would carry over to the next
  // channel.
  ch.reset();
  periodic.clear();
  (void)car->Disconnect();
  return {};
}

base::Result<std::uint32_t> SimJ2534::Connect(std::uint32_t device, std::uint32_t protocol,
                                              std::uint32_t flags, std::uint32_t baud) {
  std::lock_guard lk(mu);
  if (!open || device != kDevice) return base::Fail(refuse(j::ERR_INVALID_DEVICE_ID));
  if (protocol != j::CAN && protocol != j::ISO15765) {
    return base::Fail(Errf(j::ERR_INVALID_PROTOCOL_ID, "el carro de practica solo habla CAN"));
  }
  if (ch) return base::Fail(Errf(j::ERR_EXCEEDED_LIMIT, "ya hay un canal abierto"));
  bool ext = (flags & j::CAN_29BIT_ID) != 0;
  // The car is connected before the channel is stored, so a failure here leaves no channel behind
  // and Connect can be tried again.
  if (auto st = car->Connect(ext, static_cast<int>(baud)); !st) {
    return base::Fail(Errf(j::ERR_FAILED, "{}", st.error().Text()));
  }
  simChannel c;
  c.id = id();
  c.proto = protocol;
  c.baud = baud;
  c.ext = ext;
  c.start = WallClock::now();
  ch = std::move(c);
  return ch->id;
}

base::Status SimJ2534::Disconnect(std::uint32_t channelID) {
  std::lock_guard lk(mu);
  if (!channel(channelID)) return base::Fail(noChannel(channelID));
  ch.reset();
  periodic.clear();
  (void)car->Disconnect();
  return {};
}

base::Status SimJ2534::Write(std::uint32_t channelID, const std::vector<Msg>& msgs, std::uint32_t,
                             std::uint32_t* sent) {
  std::lock_guard lk(mu);
  if (sent) *sent = 0;
  if (!channel(channelID)) return base::Fail(noChannel(channelID));
  // The lambda gathers the early returns so that the notification below runs on every path. On a
  // failed send, i is the number of messages that went out whole: if the third of five fails, sent
  // is 2. If only the final drain fails, sent still holds the full count.
  auto st = [&]() -> base::Status {
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (auto one = send(msgs[i]); !one) {
        if (sent) *sent = static_cast<std::uint32_t>(i);
        // The car answers what did go out: its answers are taken now, under
        // the filters of this moment, as after a whole write (a failure to
        // take them shows on the next car operation).
        if (i > 0) (void)drain();
        return one;
      }
    }
    if (sent) *sent = static_cast<std::uint32_t>(msgs.size());
    return drain();
  }();
  // Also after a failure: the loopback copies of what went out stay.
  if (!ch->rx.empty()) arrivals.Notify();
  return st;
}

base::Result<std::vector<Msg>> SimJ2534::Read(std::uint32_t channelID, int max) {
  std::lock_guard lk(mu);
  if (!channel(channelID)) return base::Fail(noChannel(channelID));
  // Periodic messages go out while someone reads, at most once per read.
  auto now = WallClock::now();
  for (auto& [_, p] : periodic) {
    if (p.next < now) {
      // Counted from now and not from the missed time, so a late reader gets no burst: with a 5 ms
      // interval and a read 23 ms late, one message goes out and the next is due 5 ms after this
      // read. Sending before the drain lets the answers join this same read.
      p.next = now + p.every;
      (void)send(p.msg);
    }
  }
  if (auto st = drain(); !st) return base::Fail(st.error());
  // A negative max counts as zero: nothing is returned, but periodic messages still go out and
  // frames are still queued. What exceeds max stays for the next read.
  size_t n = std::min(ch->rx.size(), static_cast<size_t>(std::max(max, 0)));
  std::vector<Msg> out(std::make_move_iterator(ch->rx.begin()),
                       std::make_move_iterator(ch->rx.begin() + static_cast<std::ptrdiff_t>(n)));
  ch->rx.erase(ch->rx.begin(), ch->rx.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

base::Result<std::uint32_t> SimJ2534::StartPeriodic(std::uint32_t channelID, const Msg& msg,
                                                    std::uint32_t interval_ms) {
  std::lock_guard lk(mu);
  if (!channel(channelID)) return base::Fail(noChannel(channelID));
  if (interval_ms < 5 || interval_ms > 65535) {
    return base::Fail(Errf(j::ERR_INVALID_TIME_INTERVAL, "intervalo no valido"));
  }
  // The one channel holds every periodic message.
  if (periodic.size() >= static_cast<size_t>(j2534rpc::kMaxPeriodicPerChannel)) {
    return base::Fail(Errf(j::ERR_EXCEEDED_LIMIT, "el canal ya tiene {} mensajes periodicos",
                           j2534rpc::kMaxPeriodicPerChannel));
  }
  std::uint32_t pid = id();
  periodic[pid] = simPeriodic{msg, std::chrono::milliseconds(interval_ms), WallClock::now()};
  // It goes out with the next read.
  arrivals.Notify();
  return pid;
}

std::optional<base::Duration> SimJ2534::NextDue() {
  std::lock_guard lk(mu);
  // No value means there is nothing to wait for; an overdue message gives zero, never a negative
  // time.
  if (!ch || periodic.empty()) return std::nullopt;
  auto next = std::min_element(periodic.begin(), periodic.end(), [](const auto& a, const auto& b) {
                return a.second.next < b.second.next;
              })->second.next;
  // A read sends a periodic message once its time lies strictly before now.
  auto left = next - WallClock::now() + std::chrono::nanoseconds(1);
  return std::max(std::chrono::duration_cast<base::Duration>(left), base::Duration::zero());
}

base::Status SimJ2534::StopPeriodic(std::uint32_t channelID, std::uint32_t pid) {
  std::lock_guard lk(mu);
  if (!channel(channelID)) return base::Fail(noChannel(channelID));
  // Copies and answers already queued stay readable after the message is stopped.
  if (periodic.erase(pid) == 0) return base::Fail(refuse(j::ERR_INVALID_MSG_ID));
  return {};
}

base::Result<std::uint32_t> SimJ2534::StartFilter(std::uint32_t channelID, std::uint32_t type,
                                                  const std::optional<Msg>& mask,
                                                  const std::optional<Msg>& pattern,
                                                  const std::optional<Msg>& flow) {
  std::lock_guard lk(mu);
  simChannel* c = channel(channelID);
  if (!c) return base::Fail(noChannel(channelID));
  // Mask and pattern must be equally long, from 1 to 12 bytes; match relies on this when it
  // indexes one by the other's length.
  if (!mask || !pattern || mask->Data.size() != pattern->Data.size() || mask->Data.empty() ||
      mask->Data.size() > kMaxFilterBytes) {
    return base::Fail(Errf(j::ERR_INVALID_MSG, "filtro sin mascara o patron"));
  }
  if (type == 0 || type > j::FLOW_CONTROL_FILTER) {
    return base::Fail(Errf(j::ERR_FAILED, "tipo de filtro desconocido"));
  }
  // The flow message needs four bytes because receive reads the reply's identifier from them.
  if (type == j::FLOW_CONTROL_FILTER &&
      (c->proto != j::ISO15765 || !flow || flow->Data.size() < 4 || pattern->Data.size() < 4)) {
    return base::Fail(Errf(j::ERR_INVALID_MSG, "filtro de control de flujo incompleto"));
  }
  if (type == j::PASS_FILTER && c->proto == j::ISO15765) {
    return base::Fail(Errf(j::ERR_INVALID_MSG, "ISO15765 necesita filtro de control de flujo"));
  }
  simFilter f{type, mask->Data, pattern->Data, flow ? flow->Data : Bytes{}};
  std::uint32_t fid = id();
  c->filters[fid] = std::move(f);
  return fid;
}

base::Status SimJ2534::StopFilter(std::uint32_t channelID, std::uint32_t filter) {
  std::lock_guard lk(mu);
  simChannel* c = channel(channelID);
  if (!c) return base::Fail(noChannel(channelID));
  if (c->filters.erase(filter) == 0) return base::Fail(refuse(j::ERR_INVALID_FILTER_ID));
  return {};
}

// Accepts whatever pin and voltage are given on an open device, and changes nothing.
base::Status SimJ2534::SetProgrammingVoltage(std::uint32_t device, std::uint32_t, std::uint32_t) {
  std::lock_guard lk(mu);
  if (!open || device != kDevice) return base::Fail(refuse(j::ERR_INVALID_DEVICE_ID));
  return {};
}

base::Result<j2534rpc::Versions> SimJ2534::ReadVersion(std::uint32_t device) {
  std::lock_guard lk(mu);
  if (!open || device != kDevice) return base::Fail(refuse(j::ERR_INVALID_DEVICE_ID));
  return j2534rpc::Versions{"Carro de practica 1.0", "Vantrel practica", "04.04"};
}

base::Result<j2534rpc::IoctlOut> SimJ2534::Ioctl(std::uint32_t target, std::uint32_t ioctl,
                                                 const j2534rpc::IoctlIn& in) {
  std::lock_guard lk(mu);
  if (!open) return base::Fail(refuse(j::ERR_INVALID_DEVICE_ID));
  j2534rpc::IoctlOut out;
  // The target is a device number for these two voltage ioctls and a channel number for all the
  // others, so they are handled before the channel lookup.
  if (ioctl == j::READ_VBATT || ioctl == j::READ_PROG_VOLTAGE) {
    if (target != kDevice) return base::Fail(refuse(j::ERR_INVALID_DEVICE_ID));
    if (ioctl == j::READ_PROG_VOLTAGE) return out;
    auto v = car->Volts();
    if (!v) return base::Fail(Errf(j::ERR_DEVICE_NOT_CONNECTED, "{}", v.error().Text()));
    // Millivolts, rounded half up.
    double mv = *v * 1000 + 0.5;
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined. 12.4 V becomes 12400.5 and is cut to 12400.
    out.Value = mv <= 0 ? 0 : mv >= 4294967295.0 ? 0xFFFFFFFF : static_cast<std::uint32_t>(mv);
    return out;
  }
  simChannel* c = channel(target);
  if (!c) return base::Fail(noChannel(target));
  switch (ioctl) {
    case j::GET_CONFIG:
      for (const auto& p : in.Params) {
        std::uint32_t v = 0;
        if (p.ID == j::DATA_RATE) {
          v = c->baud;
        } else if (p.ID == j::LOOPBACK) {
          // A parameter that was never set reads as zero and is not refused.
          v = c->loopback ? 1 : 0;
        } else if (auto it = c->config.find(p.ID); it != c->config.end()) {
          v = it->second;
        }
        out.Params.push_back(j2534rpc::Param{p.ID, v});
      }
      return out;
    case j::SET_CONFIG:
      // Parameters before a refused one stay applied.
      for (const auto& p : in.Params) {
        if (p.ID == j::DATA_RATE) {
          if (p.Value != c->baud) {
            return base::Fail(Errf(j::ERR_INVALID_BAUDRATE, "el carro de practica solo va a {}", c->baud));
          }
        } else if (p.ID == j::LOOPBACK) {
          // Any nonzero value turns loopback on, and GET_CONFIG then reports 1: setting 5 reads
          // back as 1.
          c->loopback = p.Value != 0;
        } else {
          // Other parameters are only remembered for GET_CONFIG; they do not change how messages
          // are sent or received.
          c->config[p.ID] = p.Value;
        }
      }
      return out;
    // Writes go straight to the car, so there is no transmit queue to clear. The lookup table
    // calls succeed without effect.
    case j::CLEAR_TX_BUFFER:
    case j::CLEAR_FUNCT_MSG_LOOKUP_TABLE:
    case j::ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case j::DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      return out;
    // Draining first also discards frames still waiting in the car, which would otherwise turn up
    // in the next read.
    case j::CLEAR_RX_BUFFER:
      (void)drain();
      c->rx.clear();
      return out;
    case j::CLEAR_PERIODIC_MSGS:
      periodic.clear();
      return out;
    // From here on received frames are dropped until a new filter is set; loopback copies do not
    // pass through the filters and still arrive.
    case j::CLEAR_MSG_FILTERS:
      c->filters.clear();
      return out;
    default:
      return base::Fail(Errf(j::ERR_NOT_SUPPORTED, "el carro de practica no tiene esa funcion"));
  }
}

}  // namespace vantrel::vci
