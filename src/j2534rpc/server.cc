#include "j2534rpc/server.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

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

struct OutFrame {
  std::uint8_t type;
  std::uint32_t id;
  std::vector<std::uint8_t> payload;
};

class server {
 public:
  server(base::Stream& rw, Driver& d, ServerOptions o) : rw_(rw), d_(d), o_(std::move(o)) {
    if (o_.PollEvery <= base::Duration::zero()) o_.PollEvery = 3ms;
    if (o_.VBattEvery == base::Duration::zero()) o_.VBattEvery = 2s;
    if (o_.WriteCap <= base::Duration::zero()) o_.WriteCap = 60s;
    auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(o_.WriteCap).count();
    write_cap_ms_ = static_cast<std::uint32_t>(std::clamp<long long>(cap, 0, 0xFFFFFFFFll));
  }

  base::Status Run() {
    std::thread poller;
    try {
      poller = std::thread([this] { poll(); });
    } catch (const std::system_error& e) {
      return base::Failf("j2534rpc: cannot start polling: {}", e.what());
    }
    base::Status result = requestLoop();
    done_.Fire();
    cleanUp();
    poller.join();
    std::vector<Task> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
    return result;
  }

 private:
  struct Emu {
    std::uint32_t channel;
    std::shared_ptr<base::Signal> stop;
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> exited;
  };

  // Frames are written in the order their writers took mu_: the writer takes
  // wmu_ before letting go of mu_, so the driver and the bookkeeping are free
  // for the next task while the bytes go out, and no state lock is held
  // across the write.
  void send(std::unique_lock<std::mutex>& lk, std::vector<OutFrame> frames) {
    std::unique_lock wl(wmu_);
    lk.unlock();
    for (const auto& f : frames) {
      if (write_err_) return;
      if (auto r = WriteFrame(rw_, f.type, f.id, f.payload); !r) {
        write_err_ = r.error();
        failed_.store(true);
      }
    }
  }

  base::Status writeError() {
    std::lock_guard wl(wmu_);
    if (write_err_) return base::Fail(*write_err_);
    return {};
  }

  base::Status requestLoop() {
    for (;;) {
      auto f = ReadFrame(rw_);
      if (!f) {
        if (base::Is(f.error(), base::ErrEOF)) return {};
        return base::Fail(f.error());
      }
      std::unique_lock lk(mu_);
      std::vector<OutFrame> out;
      out.push_back({static_cast<std::uint8_t>(f->Type | rpc::kReplyBit), f->ID, handle(*f)});
      send(lk, std::move(out));
      if (failed_.load()) return writeError();
    }
  }

  static std::vector<std::uint8_t> damaged() { return Reply(j2534::ERR_FAILED, kDamaged); }

  template <typename T>
  static std::vector<std::uint8_t> headAndU32(const base::Result<T>& r) {
    Enc e = replyHead(r);
    e.U32(r ? *r : 0);
    return std::move(e).Bytes();
  }

  std::vector<std::uint8_t> handle(const Frame& f) {
    Dec dec(f.Payload);
    switch (f.Type) {
      case rpc::kOpen: {
        auto r = d_.Open();
        if (r) devices_.insert(*r);
        return headAndU32(r);
      }
      case rpc::kClose: {
        std::uint32_t dev = dec.U32();
        if (!dec.Ok()) return damaged();
        auto st = d_.Close(dev);
        devices_.erase(dev);
        return std::move(replyHead(st)).Bytes();
      }
      case rpc::kConnect: {
        std::uint32_t dev = dec.U32(), proto = dec.U32(), flags = dec.U32(), baud = dec.U32();
        if (!dec.Ok()) return damaged();
        auto r = d_.Connect(dev, proto, flags, baud);
        if (r) channels_.insert(*r);
        return headAndU32(r);
      }
      case rpc::kDisconnect: {
        std::uint32_t ch = dec.U32();
        if (!dec.Ok()) return damaged();
        auto st = d_.Disconnect(ch);
        channels_.erase(ch);
        stopEmulated(ch);
        return std::move(replyHead(st)).Bytes();
      }
      case rpc::kWriteMsgs: {
        std::uint32_t ch = dec.U32(), timeout = dec.U32();
        auto msgs = dec.Msgs(rpc::kMaxMsgs);
        if (!dec.Ok()) return damaged();
        std::uint32_t sent = 0;
        auto st = d_.Write(ch, msgs, std::min(timeout, write_cap_ms_), &sent);
        Enc e = replyHead(st);
        e.U32(sent);
        return std::move(e).Bytes();
      }
      case rpc::kStartPeriodicMsg: {
        std::uint32_t ch = dec.U32(), interval = dec.U32();
        Msg m = dec.Msg();
        if (!dec.Ok()) return damaged();
        auto r = d_.StartPeriodic(ch, m, interval);
        if (!r && isNotSupported(r.error()) && interval >= kEmuMinInterval && interval <= kEmuMaxInterval) {
          if (auto id = emulate(ch, interval, std::move(m)))
            return headAndU32(base::Result<std::uint32_t>(*id));
        }
        return headAndU32(r);
      }
      case rpc::kStopPeriodicMsg: {
        std::uint32_t ch = dec.U32(), id = dec.U32();
        if (!dec.Ok()) return damaged();
        if (id & kEmuBit) {
          // Ours, whether or not we still know it.
          if (auto it = emu_.find(id); it != emu_.end()) {
            it->second.stop->Fire();
            emu_.erase(it);
          }
          return std::move(replyHead(base::Status{})).Bytes();
        }
        return std::move(replyHead(d_.StopPeriodic(ch, id))).Bytes();
      }
      case rpc::kStartMsgFilter: {
        std::uint32_t ch = dec.U32(), type = dec.U32();
        auto mask = dec.OptMsg();
        auto pattern = dec.OptMsg();
        auto flow = dec.OptMsg();
        if (!dec.Ok()) return damaged();
        return headAndU32(d_.StartFilter(ch, type, mask, pattern, flow));
      }
      case rpc::kStopMsgFilter: {
        std::uint32_t ch = dec.U32(), filter = dec.U32();
        if (!dec.Ok()) return damaged();
        return std::move(replyHead(d_.StopFilter(ch, filter))).Bytes();
      }
      case rpc::kSetProgrammingVoltage: {
        std::uint32_t dev = dec.U32(), pin = dec.U32(), volts = dec.U32();
        if (!dec.Ok()) return damaged();
        return std::move(replyHead(d_.SetProgrammingVoltage(dev, pin, volts))).Bytes();
      }
      case rpc::kReadVersion: {
        std::uint32_t dev = dec.U32();
        if (!dec.Ok()) return damaged();
        auto r = d_.ReadVersion(dev);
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

  std::vector<std::uint8_t> ioctl(Dec& dec) {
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
    auto r = d_.Ioctl(id, ioctl, in);
    if (ioctl == j2534::CLEAR_PERIODIC_MSGS) stopEmulated(id);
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

  // Under mu_.
  void stopEmulated(std::uint32_t channel) {
    for (auto it = emu_.begin(); it != emu_.end();) {
      if (it->second.channel == channel) {
        it->second.stop->Fire();
        it = emu_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Under mu_: starts sending m every interval ms and returns its ID; none
  // when no task can be started (the driver's refusal then stands).
  std::optional<std::uint32_t> emulate(std::uint32_t channel, std::uint32_t interval, Msg m) {
    reapTasks();
    auto stop = std::make_shared<base::Signal>();
    auto exited = std::make_shared<std::atomic<bool>>(false);
    std::thread t;
    try {
      t = std::thread([this, channel, interval, m = std::move(m), stop, exited] {
        periodic(channel, std::chrono::milliseconds(interval), m, *stop);
        exited->store(true);
      });
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    std::uint32_t id = ++emu_seq_ | kEmuBit;
    emu_[id] = Emu{channel, stop};
    tasks_.push_back(Task{std::move(t), std::move(exited)});
    return id;
  }

  // Under mu_: joins the periodic tasks that have ended, so that a long
  // session of starts and stops does not pile up threads. An ended task no
  // longer needs mu_, so joining it here cannot wait on us.
  void reapTasks() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->exited->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void periodic(std::uint32_t channel, std::chrono::milliseconds interval, const Msg& m, base::Signal& stop) {
    base::TimePoint next = base::Clock::now() + interval;
    std::vector<Msg> one{m};
    base::Waitable* ws[] = {&stop, &done_};
    for (;;) {
      if (base::WaitAnyUntil(ws, next) >= 0) return;
      {
        std::lock_guard lk(mu_);
        if (failed_.load() || done_.Fired() || stop.Fired()) return;
        std::uint32_t sent = 0;
        (void)d_.Write(channel, one, kEmuWriteTimeoutMs, &sent);
      }
      // Like a ticker: a late tick is not made up for.
      auto now = base::Clock::now();
      next += interval;
      if (next <= now) next = now + interval;
    }
  }

  void poll() {
    std::optional<base::TimePoint> last_vbatt;
    for (;;) {
      bool got = false;
      {
        std::unique_lock lk(mu_);
        if (done_.Fired() || failed_.load()) return;
        std::vector<OutFrame> out;
        for (std::uint32_t ch : channels_) {
          auto r = d_.Read(ch, kReadMax);
          if (!r || r->empty()) continue;
          got = true;
          // A driver that hands over more than asked still fits in frames.
          for (size_t i = 0; i < r->size(); i += kReadMax) {
            size_t n = std::min<size_t>(kReadMax, r->size() - i);
            Enc e;
            e.U32(static_cast<std::uint32_t>(n));
            for (size_t k = i; k < i + n; ++k) e.Msg((*r)[k]);
            out.push_back({rpc::kRxMsgs, ch, std::move(e).Bytes()});
          }
        }
        auto now = base::Clock::now();
        if (o_.VBattEvery > base::Duration::zero() && !devices_.empty() &&
            (!last_vbatt || now - *last_vbatt >= o_.VBattEvery)) {
          last_vbatt = now;
          auto r = d_.Ioctl(*devices_.begin(), j2534::READ_VBATT, IoctlIn{});
          if (r) {
            Enc e;
            e.U32(r->Value);
            out.push_back({rpc::kBattery, 0, std::move(e).Bytes()});
          }
        }
        if (!out.empty()) send(lk, std::move(out));
      }
      if (failed_.load()) return;
      if (got) {
        if (done_.Fired()) return;
      } else if (done_.Wait(o_.PollEvery)) {
        return;
      }
    }
  }

  void cleanUp() {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : emu_) e.stop->Fire();
    emu_.clear();
    for (std::uint32_t ch : channels_) {
      if (auto st = d_.Disconnect(ch); !st) log(fmt::format("j2534rpc: disconnect {}: {}", ch, st.error()));
    }
    for (std::uint32_t dev : devices_) {
      if (auto st = d_.Close(dev); !st) log(fmt::format("j2534rpc: close {}: {}", dev, st.error()));
    }
    channels_.clear();
    devices_.clear();
  }

  void log(const std::string& line) {
    if (o_.Logf) o_.Logf(line);
  }

  base::Stream& rw_;
  Driver& d_;
  ServerOptions o_;
  std::uint32_t write_cap_ms_ = 60000;

  std::mutex mu_;  // the driver, the sets, emu_, tasks_
  std::set<std::uint32_t> channels_;
  std::set<std::uint32_t> devices_;
  std::map<std::uint32_t, Emu> emu_;
  std::uint32_t emu_seq_ = 0;
  std::vector<Task> tasks_;

  std::mutex wmu_;  // writes to rw_; taken under mu_, held alone while writing
  std::optional<base::Error> write_err_;
  std::atomic<bool> failed_{false};

  base::Signal done_;
};

}  // namespace

base::Status Serve(base::Stream& rw, Driver& d, ServerOptions o) {
  server s(rw, d, std::move(o));
  return s.Run();
}

}  // namespace vantrel::j2534rpc
