/*
 * Plays a vehicle behind a diagnostic interface. Send checks a frame against the connection, then
 * either releases held answer frames on flow control or feeds the frame to a reassembler, and a
 * whole request goes on to the modules, which build answer payloads. An answer's first frame
 * enters a queue that Recv empties from the front, while the rest waits for flow control. Connect
 * has to come first, with the car's own speed and identifier width, or requests get no answer.
 * Time is a simulated clock.
 */
#include "vci/simcar.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "vci/isotp.h"

namespace vantrel::vci {

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint32_t kFunctional11 = 0x7DF;
constexpr std::uint32_t kFunctional29 = 0x18DB33F1;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Time startOfClock() { return std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}; }

// Codes as two bytes each, for the OBD modes.
void appendOBDCodes(Bytes& out, const std::vector<std::string>& codes) {
  Bytes pairs;
  std::uint8_t n = 0;
  for (const auto& c : codes) {
    auto b = DTCBytes(c);
    if (!b) {
      base::Logf("vci: not a code: {}", c);
      continue;
    }
    pairs.push_back((*b)[0]);
    pairs.push_back((*b)[1]);
    ++n;
  }
  out.push_back(n);
  out.insert(out.end(), pairs.begin(), pairs.end());
}

}  // namespace

// Packs the letter into the top two bits, then the digits, then the failure type, which is 00 when
// there is no dash. B1342-11: B is at position 2, so the first byte is 2 * 64 + 1 * 16 + 3 = 147 =
// 0x93, followed by 42 and 11.
std::optional<std::array<std::uint8_t, 3>> DTCBytes(const std::string& code) {
  std::string base = code;
  std::string failure;
  if (auto dash = code.find('-'); dash != std::string::npos) {
    base = code.substr(0, dash);
    failure = code.substr(dash + 1);
  }
  if (base.size() < 5) return std::nullopt;
  static constexpr std::string_view kLetters = "PCBU";
  auto letter = kLetters.find(base[0]);
  if (letter == std::string_view::npos) return std::nullopt;
  int d1 = hexDigit(base[1]), d2 = hexDigit(base[2]), d3 = hexDigit(base[3]), d4 = hexDigit(base[4]);
  if (d1 < 0 || d2 < 0 || d3 < 0 || d4 < 0) return std::nullopt;
  int ft = 0;
  for (char c : failure) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    ft = (ft * 16 + d) & 0xFF;
  }
  return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>((letter * 64 + d1 * 16 + d2) % 256),
                                     static_cast<std::uint8_t>(d3 * 16 + d4), static_cast<std::uint8_t>(ft)};
}

std::vector<Frame> SegmentAnswer(std::uint32_t id, bool ext, const Bytes& payload) {
  std::vector<Frame> out;
  for (auto& d : isotp::Segment(payload)) out.push_back(Frame{id, ext, std::move(d)});
  return out;
}

SimCar::SimCar() : clock_(startOfClock()) {}

base::Error SimCar::gone() const { return base::Errorf("device not connected: {}", ErrVCIGone); }

void SimCar::Close() { connected_ = false; }

// Accepts a width and speed that do not fit the car; the mismatch shows later as silence in Send.
// Held frames are dropped along with the queue, so flow control after a reconnect cannot release
// an answer from the earlier connection.
base::Status SimCar::Connect(bool ext, int baud) {
  if (Gone) return base::Fail(gone());
  connected_ = true;
  cExt_ = ext;
  cBaud_ = baud;
  queue_.clear();
  held_.clear();
  return {};
}

base::Status SimCar::Disconnect() {
  connected_ = false;
  queue_.clear();
  return {};
}

// Held frames are kept, so flow control sent after a flush still brings in the rest of an answer.
base::Status SimCar::Flush() {
  queue_.clear();
  return {};
}

Time SimCar::Now() { return clock_; }

base::Result<double> SimCar::Volts() {
  if (Gone) return base::Fail(gone());
  return Voltage;
}

base::Result<std::optional<Frame>> SimCar::Recv(Duration timeout) {
  if (Gone) return base::Fail(gone());
  if (!queue_.empty()) {
    Frame f = std::move(queue_.front());
    queue_.erase(queue_.begin());
    clock_ += 1ms;
    return f;
  }
  // The car never waits in real time: an empty receive runs its clock
  // through the whole timeout at once.
  if (timeout > Duration::zero()) clock_ += timeout;
  return std::optional<Frame>{};
}

SimCar::Ids SimCar::addresses(const SimModule& m) const {
  if (!Ext) return {m.Request, m.Answer};
  // Normal fixed addressing: target byte, then source byte F1 for the tester.
  std::uint32_t t = m.Request & 0xFF;
  // Just the low byte of the 11-bit request identifier is used: 0x7E0 gives request 18DAE0F1 and
  // answer 18DAF1E0. Modules therefore need different low bytes to be told apart with 29-bit
  // identifiers.
  return {0x18DA00F1 + t * 256, 0x18DAF100 + t};
}

std::uint32_t SimCar::functionalID() const { return Ext ? kFunctional29 : kFunctional11; }

bool SimCar::isEngine(const SimModule& m) const {
  return !Modules.empty() && m.Request == Modules.front().Request;
}

// Held frames are filed under the physical request identifier even if the request was functional,
// because that is where the tester sends flow control. A later segmented answer from the same
// module replaces what is still held.
void SimCar::answer(const SimModule& m, const Bytes& payload) {
  auto ids = addresses(m);
  auto frames = SegmentAnswer(ids.answer, Ext, payload);
  queue_.push_back(frames.front());
  if (frames.size() > 1) {
    held_[ids.request] = std::vector<Frame>(frames.begin() + 1, frames.end());
  }
}

std::optional<Bytes> SimCar::obdAnswer(const SimModule& m, const Bytes& req) const {
  // request() calls this for modules with OBD set, which the dereference needs. The comparisons
  // below match the whole request, so an added byte makes it unknown, and an unknown request gets
  // silence.
  const SimOBD& obd = *m.OBD;
  Bytes out;
  if (req == Bytes{0x03}) {
    out = {0x43};
    appendOBDCodes(out, obd.Stored);
  } else if (req == Bytes{0x07}) {
    out = {0x47};
    appendOBDCodes(out, obd.Pending);
  } else if (req == Bytes{0x0A}) {
    out = {0x4A};
    appendOBDCodes(out, obd.Permanent);
  } else if (req == Bytes{0x01, 0x00}) {
    if (isEngine(m)) {
      out = {0x41, 0x00, 0xBE, 0x3F, 0xA8, 0x13};
    } else {
      out = {0x41, 0x00, 0x98, 0x18, 0x80, 0x01};
    }
  } else if (req == Bytes{0x09, 0x02}) {
    if (!isEngine(m)) return std::nullopt;
    out = {0x49, 0x02, 0x01};
    out.insert(out.end(), VIN.begin(), VIN.end());
  } else {
    return std::nullopt;
  }
  return out;
}

Bytes SimCar::readDTCAnswer(const SimModule& m, std::uint8_t mask) const {
  if (m.Refuses) return {0x7F, 0x19, 0x11};
  Bytes out{0x59, 0x02, 0xFF};
  for (const auto& c : m.Codes) {
    // One shared bit is enough. Mask 0x20 picks a status of 0x28 but not 0x08, and mask 0 picks
    // nothing, which leaves the three header bytes as the answer.
    if ((c.Status & mask) == 0) continue;
    auto b = DTCBytes(c.Code);
    if (!b) {
      base::Logf("vci: not a code: {}", c.Code);
      continue;
    }
    out.insert(out.end(), b->begin(), b->end());
    out.push_back(c.Status);
  }
  return out;
}

std::optional<Bytes> SimCar::otherAnswer(const SimModule& m, const Bytes& req) const {
  std::uint8_t s = req[0];
  switch (s) {
    case 0x10:  // DiagnosticSessionControl
      if (req.size() >= 2) return Bytes{0x50, req[1], 0x00, 0x32, 0x01, 0xF4};
      return Bytes{0x7F, 0x10, 0x13};
    case 0x22: {  // ReadDataByIdentifier
      if (req.size() != 3) return Bytes{0x7F, 0x22, 0x13};
      std::uint16_t did = static_cast<std::uint16_t>((req[1] << 8) | req[2]);
      if (did == 0xF188) {
        Bytes out{0x62, 0xF1, 0x88};
        std::string part = fmt::format("VT{:X}-14C204-AA", m.Request);
        out.insert(out.end(), part.begin(), part.end());
        return out;
      }
      if (did == 0xF190 && isEngine(m)) {
        Bytes out{0x62, 0xF1, 0x90};
        out.insert(out.end(), VIN.begin(), VIN.end());
        return out;
      }
      return Bytes{0x7F, 0x22, 0x31};
    }
    case 0x3E:  // TesterPresent; the suppress bit asks for silence
      if (req.size() >= 2 && (req[1] & 0x80) != 0) return std::nullopt;
      return Bytes{0x7E, 0x00};
    default:
      return Bytes{0x7F, s, 0x11};
  }
}

base::Status SimCar::Send(const Frame& frame) {
  if (Gone) return base::Fail(gone());
  // Recorded before the checks below, so frames the car ignores are listed too, while those sent
  // to a gone device are not.
  Sent.push_back(frame);
  auto kind = isotp::KindOf(frame.Data);
  if (Pace > Duration::zero() && kind == isotp::kSingle) std::this_thread::sleep_for(Pace);
  clock_ += 1ms;

  // A tester on the wrong speed or identifier width hears nothing.
  if (!connected_ || Ext != cExt_ || cBaud_ != Baud || frame.Ext != Ext || !kind) return {};
  if (kind == isotp::kFlowControl) {
    // Flow control releases what the module holds for this request.
    auto it = held_.find(frame.ID);
    if (it != held_.end()) {
      queue_.insert(queue_.end(), it->second.begin(), it->second.end());
      held_.erase(it);
    }
    return {};
  }
  // A multi-frame request: the module lets the rest come at once (flow
  // control with no block limit and no separation time) and answers once it
  // is whole.
  auto step = partial_.Take(frame.ID, frame.Data);
  if (step.started) {
    for (const auto& m : Modules) {
      if (frame.ID != addresses(m).request) continue;
      queue_.push_back(Frame{addresses(m).answer, Ext, isotp::FlowControl()});
    }
  }
  // Dropping empty messages here lets request() and the payload builders read the first byte
  // unchecked.
  if (step.message && !step.message->empty()) request(frame.ID, *step.message);
  return {};
}

void SimCar::request(std::uint32_t id, const Bytes& req) {
  size_t dl = req.size();
  bool functional = id == functionalID();
  for (const auto& m : Modules) {
    std::optional<Bytes> p;
    if (functional && m.OBD) {
      p = obdAnswer(m, req);
    } else if (id != addresses(m).request) {
      continue;
    } else if (dl == 3 && req[0] == 0x19 && req[1] == 0x02) {
      // The pending notice goes into the queue ahead of the real answer, so the tester reads 7F 19
      // 78 first and knows to keep waiting.
      if (m.Busy) {
        auto pending = SegmentAnswer(addresses(m).answer, Ext, Bytes{0x7F, 0x19, 0x78});
        queue_.insert(queue_.end(), pending.begin(), pending.end());
      }
      p = readDTCAnswer(m, req[2]);
    } else {
      if (isEngine(m)) p = programAnswer(req);
      if (!p) p = otherAnswer(m, req);
    }
    if (p) answer(m, *p);
  }
}

// A nullopt result does not mean nothing happened: a session change updates the state here and
// leaves the reply to otherAnswer.
std::optional<Bytes> SimCar::programAnswer(const Bytes& req) {
  const std::uint8_t s = req[0];
  auto refuse = [s](std::uint8_t nrc) { return Bytes{0x7F, s, nrc}; };
  switch (s) {
    case 0x10:  // DiagnosticSessionControl: programming, or back to default
      if (req.size() != 2) return std::nullopt;
      programming_ = req[1] == 0x02;
      // A session change ends a download under way.
      downloading_ = false;
      return std::nullopt;  // answered as every module answers it
    case 0x22: {
      if (req.size() != 3 || req[1] != 0xFD || req[2] != 0x10) return std::nullopt;
      Bytes out{0x62, 0xFD, 0x10};
      for (std::uint32_t v : {dl_.Blocks, dl_.Bytes, dl_.Repeats, dl_.Refused}) {
        for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
      }
      return out;
    }
    case 0x34: {  // RequestDownload: data format, address and length format, address, size
      if (req.size() < 3) return refuse(0x13);
      // The format byte holds the length of the size in its high half and of the address in its
      // low half. 0x44 means four bytes each, so the request must be 3 + 4 + 4 = 11 bytes long.
      const size_t sizeLen = req[2] >> 4, addrLen = req[2] & 0x0F;
      if (sizeLen < 1 || sizeLen > 4 || addrLen < 1 || addrLen > 4) return refuse(0x31);
      if (req.size() != 3 + addrLen + sizeLen) return refuse(0x13);
      if (!programming_) return refuse(0x7F);
      if (downloading_) return refuse(0x22);
      std::uint32_t size = 0;
      for (size_t k = 0; k < sizeLen; ++k) size = (size << 8) | req[3 + addrLen + k];
      if (size == 0) return refuse(0x31);
      downloading_ = true;
      want_ = size;
      got_ = 0;
      next_ = 1;
      // Without this, block 01 of a new download could pass for a repeat of the previous
      // download's last block.
      last_.reset();
      // The largest block it takes, in two bytes.
      return Bytes{0x74, 0x20, static_cast<std::uint8_t>(kMaxBlock >> 8), static_cast<std::uint8_t>(kMaxBlock)};
    }
    case 0x36: {  // TransferData: counter, data
      if (req.size() < 2) return refuse(0x13);
      if (!downloading_) return refuse(0x24);
      const std::uint8_t n = req[1];
      // This has to come before the test against next_, which has already moved on and would
      // refuse the repeat.
      if (last_ && n == *last_) {
        // The tester did not hear the answer and sends the block again:
        // answered again, stored once.
        ++dl_.Repeats;
        return Bytes{0x76, n};
      }
      // next_ stays as it was, so the tester can go on with the right block: after 01, block 03 is
      // refused and 02 is still taken.
      if (n != next_) {
        ++dl_.Refused;
        return refuse(0x73);
      }
      const std::uint32_t data = static_cast<std::uint32_t>(req.size() - 2);
      // A block that would pass the announced size changes nothing: with 16 bytes announced and
      // stored, one more makes 17 and is refused. Refused does not count it.
      if (got_ + data > want_) return refuse(0x71);
      got_ += data;
      last_ = n;
      // The cast wraps the counter from 0xFF to 0x00, not back to the 0x01 that starts a download.
      next_ = static_cast<std::uint8_t>(n + 1);
      ++dl_.Blocks;
      dl_.Bytes += data;
      dl_.Counters.push_back(n);
      return Bytes{0x76, n};
    }
    case 0x37:  // RequestTransferExit
      if (!downloading_) return refuse(0x24);
      downloading_ = false;
      ++dl_.Done;
      return Bytes{0x77};
    default:
      return std::nullopt;
  }
}

SimCarPtr PracticeCar() {
  auto car = std::make_shared<SimCar>();
  car->VIN = "1FTFW1E51NFA00001";
  car->Voltage = 12.4;
  car->Ext = false;
  car->Baud = 500000;
  car->Pace = Duration::zero();
  auto codes = [](std::initializer_list<SimCode> c) { return std::vector<SimCode>(c); };
  // Each row gives Request, Answer, Codes, Refuses, Busy and OBD. The first row is the engine
  // module by position. An empty SimOBD still answers a request for codes with a count of zero,
  // whereas nullopt keeps a module out of functional requests.
  car->Modules = {
      {0x7E0, 0x7E8, codes({{"P0301", 0x2F}, {"P0171", 0x28}, {"P0420", 0x24}}), false, false,
       SimOBD{{"P0301", "P0171"}, {"P0420"}, {"P0301"}}},
      {0x7E1, 0x7E9, {}, false, false, SimOBD{}},
      {0x760, 0x768, codes({{"C0035", 0x2F}}), false, false, std::nullopt},
      {0x737, 0x73F, {}, false, false, std::nullopt},
      {0x726, 0x72E, codes({{"B1318", 0x28}, {"U0155", 0x08}}), false, false, std::nullopt},
      {0x720, 0x728, {}, true, false, std::nullopt},
      {0x716, 0x71E, {}, false, false, std::nullopt},
      {0x730, 0x738, codes({{"B1342-11", 0x2F}}), false, true, std::nullopt},
      {0x241, 0x641, codes({{"B0081", 0x2F}, {"B0092", 0x28}}), false, false, std::nullopt},
  };
  return car;
}

}  // namespace vantrel::vci
