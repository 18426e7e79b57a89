#include "j2534rpc/server.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vantrel::j2534rpc {

namespace {

using namespace std::chrono_literals;

constexpr int kReadMax = 64;                      // messages per channel per polling round
constexpr std::uint32_t kEmuBit = 0x80000000;     // marks our own periodic IDs
constexpr std::uint32_t kEmuWriteTimeoutMs = 50;  // each emulated periodic send
constexpr std::uint32_t kEmuMinInterval = 5;      // emulated periodic intervals, ms
constexpr std::uint32_t kEmuMaxInterval = 65535;

constexpr std::string_view kDamaged = "llamada dañada";
constexpr std::string_view kUnknownCall = "Vantrel no conoce esta llamada";
constexpr std::string_view kUnknownIoctl = "Vantrel no lleva esta funcion del escaner";
// Least time between two log lines about failed periodic sends.
constexpr base::Duration kPeriodicLogEvery = 10s;

struct OutFrame {
  std::uint8_t type;
  std::uint32_t id;
  std::vector<std::uint8_t> payload;
};

// The steady clock: real time, and waits that end at real deadlines.
class steadyClock final : public ServerClock {
 public:
  base::TimePoint Now() override { return base::Clock::now(); }
  int WaitUntil(std::span<base::Waitable* const> ws, std::optional<base::TimePoint> deadline) override {
    return base::WaitAnyUntil(ws, deadline);
  }
};

// The driver's turn: a task calls the driver only while it holds it (the
// analysis checks that, see server::d_). A driver that takes calls side by
// side gives it to every task at once, and taking it costs nothing; any
// other driver gives it to one task at a time, in the order they asked.
class VANTREL_CAPABILITY("turn") driverTurn {
 public:
  explicit driverTurn(bool side_by_side) : side_by_side_(side_by_side) {}
  driverTurn(const driverTurn&) = delete;
  driverTurn& operator=(const driverTurn&) = delete;

  // The analysis cannot follow a lock taken on one kind of driver only.
  void lock() VANTREL_ACQUIRE() VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    if (!side_by_side_) mu_.lock();
  }
  void unlock() VANTREL_RELEASE() VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    if (!side_by_side_) mu_.unlock();
  }

 private:
  const bool side_by_side_;
  std::mutex mu_;
};

// Holds the turn for one scope, or until Release.
class VANTREL_SCOPED_CAPABILITY turnHold {
 public:
  explicit turnHold(driverTurn& t) VANTREL_ACQUIRE(t) : t_(t) { t_.lock(); }
  ~turnHold() VANTREL_RELEASE() VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) t_.unlock();
  }
  turnHold(const turnHold&) = delete;
  turnHold& operator=(const turnHold&) = delete;

  void Release() VANTREL_RELEASE() VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    t_.unlock();
    held_ = false;
  }

 private:
  driverTurn& t_;
  bool held_ = true;
};

class server {
 public:
  server(base::Stream& rw, Driver& d, ServerOptions o)
      : rw_(rw), d_(&d), arrivals_(d.Arrivals()), o_(std::move(o)), turn_(d.SideBySide()) {
    if (o_.PollEvery <= base::Duration::zero()) o_.PollEvery = 3ms;
    if (o_.VBattEvery == base::Duration::zero()) o_.VBattEvery = 2s;
    if (o_.WriteCap <= base::Duration::zero()) o_.WriteCap = 60s;
    auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(o_.WriteCap).count();
    write_cap_ms_ = static_cast<std::uint32_t>(std::clamp<long long>(cap, 0, 0xFFFFFFFFll));
    clock_ = o_.Clock ? o_.Clock : &SteadyClock();
  }

  base::Status Run() VANTREL_EXCLUDES(turn_, mu_, wmu_) {
    std::thread poller, ticker;
    try {
      poller = std::thread([this] { poll(); });
      ticker = std::thread([this] { tick(); });
    } catch (const std::system_error& e) {
      done_.Fire();
      if (poller.joinable()) poller.join();
      return base::Failf("j2534rpc: cannot start polling: {}", e.what());
    }
    base::Status result = requestLoop();
    done_.Fire();
    // Both tasks end within one driver call; the clean-up then has the
    // driver to itself.
    poller.join();
    ticker.join();
    cleanUp();
    return result;
  }

 private:
  // An emulated periodic message.
  struct Emu {
    std::uint32_t channel;
    base::Duration every;
    Msg msg;
    base::TimePoint next;  // when it is next due, on clock_
  };

  bool stopped() const { return failed_.load() || done_.Fired(); }

  // The turn is held from the driver call to the moment its frames are
  // queued for writing. Frames are written in the order their writers took
  // their turn: the writer takes wmu_ before letting go of the turn, so the
  // driver is free for the next task while the bytes go out:
  //   { base::MutexLock wl(wmu_); t.Release(); send(out); }
  // The frames go out in one write, so that a reply and the messages read
  // with it travel together (one record, one packet on a quiet link).
  void send(const std::vector<OutFrame>& frames) VANTREL_REQUIRES(wmu_) {
    if (write_err_ || frames.empty()) return;
    std::vector<std::uint8_t> all;
    for (const auto& f : frames) {
      if (f.payload.size() > j2534wire::kMaxPayload) {
        write_err_ = base::Error(
            fmt::format("j2534rpc: payload of {} bytes is too long for a frame", f.payload.size()));
        failed_.store(true);
        emu_wake_.Notify();
        return;
      }
      size_t at = all.size();
      all.resize(at + j2534wire::kHeaderSize + f.payload.size());
      j2534wire::PutHeader(all.data() + at, f.type, f.id, f.payload.size());
      std::copy(f.payload.begin(), f.payload.end(),
                all.begin() + static_cast<std::ptrdiff_t>(at + j2534wire::kHeaderSize));
    }
    if (auto r = base::WriteAll(rw_, all); !r) {
      write_err_ = r.error();
      failed_.store(true);
      // The timer task sleeps until its next periodic message: it ends
      // now, not one interval later (the polling and request tasks see
      // the failure at their next step).
      emu_wake_.Notify();
    }
  }

  base::Status writeError() VANTREL_EXCLUDES(wmu_) {
    base::MutexLock wl(wmu_);
    if (write_err_) return base::Fail(*write_err_);
    return {};
  }

  base::Status requestLoop() VANTREL_EXCLUDES(turn_, mu_, wmu_) {
    for (;;) {
      auto f = ReadFrame(rw_);
      if (!f) {
        if (base::Is(f.error(), base::ErrEOF)) return {};
        return base::Fail(f.error());
      }
      bool opened = false;
      {
        turnHold t(turn_);
        std::vector<OutFrame> out;
        out.push_back({rpc::ReplyTo(f->Type), f->ID, handle(*f)});
        // The answer to what was just written is often there as soon as
        // the write returns: it goes out right behind the reply, in the
        // same write.
        if (f->Type == rpc::kWriteMsgs && f->Payload.size() >= 4) {
          const std::uint32_t ch = base::GetU32(f->Payload.data());
          bool known;
          {
            base::MutexLock lk(mu_);
            known = channels_.contains(ch);
          }
          if (known) (void)readInto(ch, out);
        }
        base::MutexLock wl(wmu_);
        // A device just opened is the poller's before its reply goes out,
        // so that a client that has the reply is sure of the reading that
        // follows; the battery frame cannot overtake the reply, since the
        // poller sends under wmu_ too. Recorded even when the reply cannot
        // go out, so that the end of the session closes the device.
        opened = just_opened_.has_value();
        if (opened) {
          base::MutexLock lk(mu_);
          devices_.insert(*just_opened_);
          just_opened_.reset();
        }
        t.Release();
        send(out);
      }
      // Its first battery reading is due at once.
      if (opened) poll_wake_.Notify();
      if (failed_.load()) return writeError();
      // The answer to what was just written may already be waiting.
      if (f->Type == rpc::kWriteMsgs) write_wake_.Notify();
    }
  }

  static std::vector<std::uint8_t> damaged() { return Reply(j2534::ERR_FAILED, kDamaged); }

  template <typename T>
  static std::vector<std::uint8_t> headAndU32(const base::Result<T>& r) {
    Enc e = replyHead(r);
    e.U32(r ? *r : 0);
    return std::move(e).Bytes();
  }

  // With the caller's turn. The driver is called without mu_, which guards
  // only the bookkeeping.
  std::vector<std::uint8_t> handle(const Frame& f) VANTREL_REQUIRES(turn_) VANTREL_EXCLUDES(mu_) {
    Dec dec(f.Payload);
    switch (f.Type) {
      case rpc::kOpen: {
        auto r = d_->Open();
        // The poller learns of the device with the reply (see
        // requestLoop), so no battery reading of it comes before that.
        if (r) just_opened_ = *r;
        return headAndU32(r);
      }
      case rpc::kClose: {
        std::uint32_t dev = dec.U32();
        if (!dec.Ok()) return damaged();
        auto st = d_->Close(dev);
        {
          base::MutexLock lk(mu_);
          devices_.erase(dev);
        }
        return std::move(replyHead(st)).Bytes();
      }
      case rpc::kConnect: {
        std::uint32_t dev = dec.U32(), proto = dec.U32(), flags = dec.U32(), baud = dec.U32();
        if (!dec.Ok()) return damaged();
        auto r = d_->Connect(dev, proto, flags, baud);
        if (r) {
          base::MutexLock lk(mu_);
          channels_.insert(*r);
        }
        // What arrives from now on is read on it, also what the driver
        // told of before the channel was in the set.
        if (r) poll_wake_.Notify();
        return headAndU32(r);
      }
      case rpc::kDisconnect: {
        std::uint32_t ch = dec.U32();
        if (!dec.Ok()) return damaged();
        auto st = d_->Disconnect(ch);
        {
          base::MutexLock lk(mu_);
          channels_.erase(ch);
          stopEmulated(ch);
        }
        return std::move(replyHead(st)).Bytes();
      }
      case rpc::kWriteMsgs: {
        std::uint32_t ch = dec.U32(), timeout = dec.U32();
        auto msgs = dec.Msgs(rpc::kMaxMsgs);
        if (!dec.Ok()) return damaged();
        std::uint32_t sent = 0;
        auto st = d_->Write(ch, msgs, std::min(timeout, write_cap_ms_), &sent);
        Enc e = replyHead(st);
        e.U32(sent);
        return std::move(e).Bytes();
      }
      case rpc::kStartPeriodicMsg: {
        std::uint32_t ch = dec.U32(), interval = dec.U32();
        Msg m = dec.Msg();
        if (!dec.Ok()) return damaged();
        auto r = d_->StartPeriodic(ch, m, interval);
        if (!r && isNotSupported(r.error()) && interval >= kEmuMinInterval && interval <= kEmuMaxInterval) {
          return headAndU32(emulate(ch, interval, std::move(m)));
        }
        return headAndU32(r);
      }
      case rpc::kStopPeriodicMsg: {
        std::uint32_t ch = dec.U32(), id = dec.U32();
        if (!dec.Ok()) return damaged();
        if (id & kEmuBit) {
          // Ours, whether or not we still know it.
          base::MutexLock lk(mu_);
          emu_.erase(id);
          return std::move(replyHead(base::Status{})).Bytes();
        }
        return std::move(replyHead(d_->StopPeriodic(ch, id))).Bytes();
      }
      case rpc::kStartMsgFilter: {
        std::uint32_t ch = dec.U32(), type = dec.U32();
        auto mask = dec.OptMsg();
        auto pattern = dec.OptMsg();
        auto flow = dec.OptMsg();
        if (!dec.Ok()) return damaged();
        return headAndU32(d_->StartFilter(ch, type, mask, pattern, flow));
      }
      case rpc::kStopMsgFilter: {
        std::uint32_t ch = dec.U32(), filter = dec.U32();
        if (!dec.Ok()) return damaged();
        return std::move(replyHead(d_->StopFilter(ch, filter))).Bytes();
      }
      case rpc::kSetProgrammingVoltage: {
        std::uint32_t dev = dec.U32(), pin = dec.U32(), volts = dec.U32();
        if (!dec.Ok()) return damaged();
        return std::move(replyHead(d_->SetProgrammingVoltage(dev, pin, volts))).Bytes();
      }
      case rpc::kReadVersion: {
        std::uint32_t dev = dec.U32();
        if (!dec.Ok()) return damaged();
        auto r = d_->ReadVersion(dev);
        Enc e = replyHead(r);
        Versions v = r ? *r : Versions{};
        e.Str(v.Firmware).Str(v.DLL).Str(v.API);
        return std::move(e).Bytes();
      }
      case rpc::kIoctl:
        return ioctl(dec);
      default:
        return Reply(j2534::ERR_NOT_SUPPORTED, kUnknownCall);
    }
  }

  std::vector<std::uint8_t> ioctl(Dec& dec) VANTREL_REQUIRES(turn_) VANTREL_EXCLUDES(mu_) {
    std::uint32_t id = dec.U32(), ioctl = dec.U32();
    if (!dec.Ok()) ioctl = 0;  // too short to name an ioctl
    int kind = KindOf(ioctl);
    if (kind == rpc::kNotCarried) return Reply(j2534::ERR_NOT_SUPPORTED, kUnknownIoctl);
    IoctlIn in;
    switch (kind) {
      case rpc::kParamsInOut:
      case rpc::kParamsIn:
        in.Params = dec.Params();
        break;
      case rpc::kBlobInOut:
        in.Bytes = dec.Blob(rpc::kMaxBlob);
        in.OutCap = dec.U32();
        break;
      case rpc::kBlobIn:
        in.Bytes = dec.Blob(rpc::kMaxBlob);
        break;
      case rpc::kMsgInOut:
        in.Msg = dec.Msg();
        break;
      default:
        break;
    }
    if (!dec.Ok()) return damaged();
    auto r = d_->Ioctl(id, ioctl, in);
    if (ioctl == j2534::CLEAR_PERIODIC_MSGS) {
      base::MutexLock lk(mu_);
      stopEmulated(id);
    }
    Enc e = replyHead(r);
    if (!r) return std::move(e).Bytes();
    switch (kind) {
      case rpc::kParamsInOut:
        e.Params(r->Params);
        break;
      case rpc::kValueOut:
        e.U32(r->Value);
        break;
      case rpc::kBlobInOut: {
        size_t n = std::min<size_t>(r->Bytes.size(), in.OutCap);
        e.Blob(base::ByteSpan(r->Bytes.data(), n));
        break;
      }
      case rpc::kMsgInOut:
        e.Msg(r->Msg ? *r->Msg : Msg{});
        break;
      default:
        break;
    }
    return std::move(e).Bytes();
  }

  // The timer task finds the messages gone at its next look; a send it has
  // already begun on a driver that takes calls side by side may still land.
  void stopEmulated(std::uint32_t channel) VANTREL_REQUIRES(mu_) {
    std::erase_if(emu_, [&](const auto& e) { return e.second.channel == channel; });
  }

  // Starts sending m every interval ms and returns its ID, up to the
  // number of periodic messages a device provides per channel.
  base::Result<std::uint32_t> emulate(std::uint32_t channel, std::uint32_t interval, Msg m)
      VANTREL_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    auto on =
        std::count_if(emu_.begin(), emu_.end(), [&](const auto& e) { return e.second.channel == channel; });
    if (on >= kMaxPeriodicPerChannel) {
      return base::Fail(Errf(j2534::ERR_EXCEEDED_LIMIT, "el canal ya tiene {} mensajes periodicos",
                             kMaxPeriodicPerChannel));
    }
    std::uint32_t id = ++emu_seq_ | kEmuBit;
    auto every = std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(interval));
    // The first send comes one interval after the start.
    emu_[id] = Emu{channel, every, std::move(m), clock_->Now() + every};
    emu_wake_.Notify();
    return id;
  }

  // The timer task of every emulated periodic message: it sends what is due,
  // one message at a time, and sleeps until the next one is.
  void tick() VANTREL_EXCLUDES(turn_, mu_) {
    base::Waitable* ws[] = {&done_, &emu_wake_};
    for (;;) {
      std::vector<std::uint32_t> due;
      std::optional<base::TimePoint> wake;
      {
        base::MutexLock lk(mu_);
        if (stopped()) return;
        auto now = clock_->Now();
        for (auto& [id, e] : emu_) {
          if (e.next <= now) {
            due.push_back(id);
            // Like a ticker: a late tick is not made up for.
            e.next += e.every;
            if (e.next <= now) e.next = now + e.every;
          }
          if (!wake || e.next < *wake) wake = e.next;
        }
      }
      for (std::uint32_t id : due) sendPeriodic(id);
      if (!due.empty()) continue;  // sending took time: look again
      if (clock_->WaitUntil(ws, wake) == 0) return;
    }
  }

  void sendPeriodic(std::uint32_t id) VANTREL_EXCLUDES(turn_, mu_) {
    turnHold t(turn_);
    std::uint32_t channel = 0;
    std::vector<Msg> one;
    {
      base::MutexLock lk(mu_);
      auto it = emu_.find(id);
      // Stopped since it fell due (with a serialised driver the stop's reply
      // has not gone out without us seeing it here).
      if (stopped() || it == emu_.end()) return;
      channel = it->second.channel;
      one.push_back(it->second.msg);
    }
    std::uint32_t sent = 0;
    auto st = d_->Write(channel, one, kEmuWriteTimeoutMs, &sent);
    t.Release();
    if (!st) periodicFailed(id, channel, st.error());
  }

  // A dead bus fails every periodic send, every few milliseconds: the first
  // failure is logged at once, then at most one line per kPeriodicLogEvery
  // with the count of the failures left out in between.
  void periodicFailed(std::uint32_t id, std::uint32_t channel, const base::Error& err) VANTREL_EXCLUDES(mu_) {
    std::string line;
    {
      base::MutexLock lk(mu_);
      auto now = clock_->Now();
      if (last_periodic_log_ && now - *last_periodic_log_ < kPeriodicLogEvery) {
        ++periodic_unlogged_;
        return;
      }
      last_periodic_log_ = now;
      line = fmt::format("j2534rpc: periodic message 0x{:08X} on channel {}: {}", id, channel, err);
      if (periodic_unlogged_ > 0) {
        line += fmt::format(" ({} more failed periodic sends since the last report)", periodic_unlogged_);
      }
      periodic_unlogged_ = 0;
    }
    log(line);
  }

  // Reads channel `ch` once and adds what arrived as received-messages
  // frames; true when something did. With the driver's turn.
  bool readInto(std::uint32_t ch, std::vector<OutFrame>& out) VANTREL_REQUIRES(turn_) VANTREL_EXCLUDES(mu_) {
    auto r = d_->Read(ch, kReadMax);
    if (!r || r->empty()) return false;
    // A driver that hands over more than asked still fits in frames.
    for (size_t i = 0; i < r->size(); i += kReadMax) {
      size_t n = std::min<size_t>(kReadMax, r->size() - i);
      Enc e;
      e.U32(static_cast<std::uint32_t>(n));
      for (size_t k = i; k < i + n; ++k) e.Msg((*r)[k]);
      out.push_back({rpc::kRxMsgs, ch, std::move(e).Bytes()});
    }
    return true;
  }

  // The polling task. A driver that tells of arrivals (Driver::Arrivals) is
  // read when it says so, when its own timed work falls due and when a
  // battery reading does; any other driver is read every PollEvery. Either
  // way a round follows every write at once, and a round that found
  // messages is followed by another at once, so a burst is drained without
  // pause.
  void poll() VANTREL_EXCLUDES(turn_, mu_, wmu_) {
    std::optional<base::TimePoint> last_vbatt;
    base::Waitable* const arrivals = arrivals_;
    base::Waitable* polled[] = {&done_, &write_wake_};
    base::Waitable* told[] = {&done_, &poll_wake_, &write_wake_, arrivals};
    for (;;) {
      bool got = false;
      bool open = false;
      std::optional<base::Duration> driver_due;
      {
        turnHold t(turn_);
        std::vector<std::uint32_t> channels;
        std::optional<std::uint32_t> device;
        {
          base::MutexLock lk(mu_);
          if (stopped()) return;
          channels.assign(channels_.begin(), channels_.end());
          if (!devices_.empty()) device = *devices_.begin();
        }
        std::vector<OutFrame> out;
        for (std::uint32_t ch : channels) {
          if (readInto(ch, out)) got = true;
        }
        auto now = clock_->Now();
        open = device.has_value();
        if (o_.VBattEvery > base::Duration::zero() && device &&
            (!last_vbatt || now - *last_vbatt >= o_.VBattEvery)) {
          last_vbatt = now;
          auto r = d_->Ioctl(*device, j2534::READ_VBATT, IoctlIn{});
          if (r) {
            Enc e;
            e.U32(r->Value);
            out.push_back({rpc::kBattery, 0, std::move(e).Bytes()});
          }
        }
        // Still with the turn: the driver is asked like for any call.
        if (arrivals && !got) driver_due = d_->NextDue();
        if (!out.empty()) {
          base::MutexLock wl(wmu_);
          t.Release();
          send(out);
        }
      }
      if (failed_.load()) return;
      if (got) {
        if (done_.Fired()) return;
        continue;
      }
      if (!arrivals) {
        if (clock_->WaitUntil(polled, clock_->Now() + o_.PollEvery) == 0) return;
        continue;
      }
      // An arrival that came after this round's reads has left its token,
      // so the wait below returns at once.
      std::optional<base::TimePoint> wake;
      auto now = clock_->Now();
      if (driver_due) wake = now + std::max(*driver_due, base::Duration::zero());
      if (o_.VBattEvery > base::Duration::zero() && open && last_vbatt) {
        auto vbatt = *last_vbatt + o_.VBattEvery;
        if (!wake || vbatt < *wake) wake = vbatt;
      }
      if (clock_->WaitUntil(told, wake) == 0) return;
    }
  }

  // After the polling and timer tasks ended.
  void cleanUp() VANTREL_EXCLUDES(turn_, mu_) {
    turnHold t(turn_);
    std::set<std::uint32_t> channels, devices;
    {
      base::MutexLock lk(mu_);
      emu_.clear();
      channels.swap(channels_);
      devices.swap(devices_);
    }
    for (std::uint32_t ch : channels) {
      if (auto st = d_->Disconnect(ch); !st) log(fmt::format("j2534rpc: disconnect {}: {}", ch, st.error()));
    }
    for (std::uint32_t dev : devices) {
      if (auto st = d_->Close(dev); !st) log(fmt::format("j2534rpc: close {}: {}", dev, st.error()));
    }
  }

  void log(const std::string& line) {
    if (o_.Logf) o_.Logf(line);
  }

  base::Stream& rw_;  // written under wmu_; read by the request task alone
  Driver* const d_ VANTREL_PT_GUARDED_BY(turn_);
  // The driver's waitable of arrivals (Driver::Arrivals), or null.
  base::Waitable* const arrivals_;
  ServerOptions o_;
  ServerClock* clock_ = nullptr;
  std::uint32_t write_cap_ms_ = 60000;

  driverTurn turn_ VANTREL_ACQUIRED_BEFORE(wmu_, mu_);

  base::Mutex mu_;  // the sets, emu_ and the periodic log's pace; never held across a driver call
  std::set<std::uint32_t> channels_ VANTREL_GUARDED_BY(mu_);
  std::set<std::uint32_t> devices_ VANTREL_GUARDED_BY(mu_);
  // A device opened by the request being answered; the request task's own.
  std::optional<std::uint32_t> just_opened_;
  std::map<std::uint32_t, Emu> emu_ VANTREL_GUARDED_BY(mu_);
  std::uint32_t emu_seq_ VANTREL_GUARDED_BY(mu_) = 0;
  std::optional<base::TimePoint> last_periodic_log_ VANTREL_GUARDED_BY(mu_);
  int periodic_unlogged_ VANTREL_GUARDED_BY(mu_) = 0;

  base::Mutex wmu_;  // writes to rw_; taken with the turn, held alone while writing
  std::optional<base::Error> write_err_ VANTREL_GUARDED_BY(wmu_);
  std::atomic<bool> failed_{false};

  base::Signal done_;
  base::Wake emu_wake_;  // emu_ gained a message
  // A device was opened or a channel connected (for a driver that tells of
  // arrivals, whose poller otherwise sleeps until told).
  base::Wake poll_wake_;
  // A write went out: poll now, not at the next period (its answer may
  // already be waiting).
  base::Wake write_wake_;
};

}  // namespace

ServerClock::~ServerClock() = default;

ServerClock& SteadyClock() {
  static steadyClock clock;
  return clock;
}

base::Status Serve(base::Stream& rw, Driver& d, ServerOptions o) {
  server s(rw, d, std::move(o));
  return s.Run();
}

}  // namespace vantrel::j2534rpc
