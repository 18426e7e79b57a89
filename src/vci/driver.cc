/*
 * Loads a vendor's J2534 library, binds its functions by name and offers them through the
 * j2534rpc::Driver interface. OpenJ2534API looks the device up by id, has its library loaded once
 * per path and wraps the kept driver in an apiDriver. Loading and the calls made by apiDriver run
 * on one driver thread, in the order they were queued, while each caller waits for its own to
 * finish. A failed call's error text is fetched in the same turn on that thread, so no other call
 * can replace it. Counts and texts from the vendor are limited to the buffers lent.
 */
#include "vci/driver.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "vci/bus.h"
#include "vci/driver_os.h"
#include "vci/passthru_msg.h"

namespace vantrel::vci {

namespace j = ::vantrel::j2534;
using j2534rpc::Msg;

// ---- reports ----------------------------------------------------------------

namespace {

// Guards the report function and is held while that function runs. The function must therefore not
// cause another report or call SetVendorReport, which would wait on this same mutex forever.
std::mutex reportMu;
// Built on first use, so it is ready even if a report comes while other globals are still being
// set up.
std::function<void(std::string_view)>& reportFn() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

template <typename... A>
void report(fmt::format_string<A...> f, A&&... args) {
  std::lock_guard lk(reportMu);
  if (reportFn()) reportFn()(fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
}

}  // namespace

// An empty function turns the reports off.
void SetVendorReport(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(reportMu);
  reportFn() = std::move(fn);
}

// A code without a known name is given in hex, so 153 reads "error 0x99". Zero is not looked up
// either and gives "error 0x0".
std::string statusName(std::uint32_t code) {
  if (code != 0) {
    if (const char* n = j::StatusName(code)) return n;
  }
  return fmt::format("error 0x{:X}", code);
}

// ---- conversions ------------------------------------------------------------

void toC(const Msg& m, ::PASSTHRU_MSG& out) { ToPassThru(m, &out); }

// Only the report is made here, so that an oversized DataSize shows up; FromPassThru does the
// conversion itself.
Msg fromC(const ::PASSTHRU_MSG& m) {
  if (m.DataSize > J2534_MAX_DATA) {
    report("vendor: a message with DataSize {} cut to {} bytes", m.DataSize, J2534_MAX_DATA);
  }
  return FromPassThru(m);
}

// Reads a vendor's text without relying on its terminator: the search for the zero stops at
// `size`. A 256-byte buffer holding "abc" and a zero gives "abc"; one with no zero gives its 256
// bytes and a report. Spaces at the ends are trimmed.
std::string cstr(const char* buf, size_t size) {
  const void* zero = std::memchr(buf, 0, size);
  size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - buf) : size;
  if (!zero) report("vendor: a text without its terminating zero, read as its first {} bytes", size);
  return std::string(base::TrimSpace(std::string_view(buf, n)));
}

// ---- the driver thread ------------------------------------------------------

namespace {

// One worker thread and a queue. The queue holds pointers to jobs on the callers' stacks, which
// stay valid because run() doesn't return before its job is done.
class driverThread {
 public:
  // The thread may enter loop() at once. That is sound because th_ is declared last, so the mutex,
  // the queue and the flag already exist.
  driverThread() : th_([this] { loop(); }) {}
  ~driverThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  // Blocks until `op` has run. `op` must not throw: an exception leaving the worker's loop would
  // end the whole process.
  void run(const std::function<void()>& op) {
    // An operation that itself asks for the driver thread runs in place.
    if (std::this_thread::get_id() == th_.get_id()) {
      // Queueing it instead would make the thread wait for itself.
      op();
      return;
    }
    job jb{&op};
    std::unique_lock lk(mu_);
    queue_.push_back(&jb);
    // The worker and the waiting callers share one condition variable, so everyone is woken and
    // each checks its own condition. Waking just one could pick another caller and leave the
    // worker asleep.
    cv_.notify_all();
    cv_.wait(lk, [&] { return jb.done; });
  }

 private:
  struct job {
    const std::function<void()>* op;
    bool done = false;
  };

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // Stopping alone doesn't end the loop: jobs still queued are run first, so no caller is left
      // waiting.
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left
      job* jb = queue_.front();
      queue_.pop_front();
      // Unlocked while the vendor's code runs, which can take long, so other threads can queue
      // their jobs meanwhile.
      lk.unlock();
      (*jb->op)();
      // `done` is read under the lock, so it is set under it too. Once the lock is free the caller
      // may return and the job is gone, so nothing may touch `jb` after that.
      lk.lock();
      jb->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job*> queue_;
  bool stop_ = false;
  std::jthread th_;  // last: joined before the fields above go
};

}  // namespace

void onDriverThread(const std::function<void()>& op) {
  // The thread starts with the first call and is stopped and joined when the program's statics are
  // destroyed.
  static driverThread t;
  t.run(op);
}

// ---- loading ----------------------------------------------------------------

namespace {

// Touched only on the driver thread.
std::map<std::string, std::unique_ptr<driver>>& loaded() {
  // Keyed by library path. Entries are never removed, so the driver pointers that loadDriver gives
  // out stay valid while the program runs.
  static std::map<std::string, std::unique_ptr<driver>> m;
  return m;
}

// The driver host's words for a failure, carrying it as its detail.
base::Error loadError(loadFailure f) {
  std::string text;
  switch (f.kind) {
    case loadFailure::kWrongWidth:
      text = fmt::format("its driver is 64-bit only ({})", f.path);
      break;
    case loadFailure::kNoFunction:
      text = fmt::format("its driver has no {}: it isn't a J2534 04.04 driver", f.why);
      break;
    case loadFailure::kDidntLoad:
      text = fmt::format("its driver didn't load ({}): {}", f.path, f.why);
      break;
  }
  // `f` is moved only here, after the texts above have read its fields. The detail lets a caller
  // tell the kinds of failure apart without parsing the text.
  return base::Error(std::move(text)).WithDetail(std::make_shared<loadFailure>(std::move(f)));
}

}  // namespace

// Fills a driver with the library's functions. A required function that is missing fails the whole
// bind; a missing optional one leaves its pointer null, which apiDriver checks before each use.
base::Result<driver> bindDriver(const std::string& path) {
  auto lib = os::loadLibrary(path);
  if (!lib) return base::Fail(loadError(lib.error()));
  driver d;
  d.path = path;
  d.lib = *lib;
  struct fn {
    const char* name;
    // Four bytes for each argument: PassThruConnect takes five, hence 20. Keep it in step with the
    // signature, because it is part of the exported name there.
    int argBytes;  // for the decorated names of 32-bit Windows
    // Points at the field inside `d`, so the loop below fills the driver directly. The table must
    // not be used once `d` has been returned.
    void** slot;
    bool required;
  };
  // The nine required ones first, in this order: the first missing one is
  // the one named.
  const fn fns[] = {
      {"PassThruOpen", 8, reinterpret_cast<void**>(&d.PassThruOpen), true},
      {"PassThruClose", 4, reinterpret_cast<void**>(&d.PassThruClose), true},
      {"PassThruConnect", 20, reinterpret_cast<void**>(&d.PassThruConnect), true},
      {"PassThruDisconnect", 4, reinterpret_cast<void**>(&d.PassThruDisconnect), true},
      {"PassThruReadMsgs", 16, reinterpret_cast<void**>(&d.PassThruReadMsgs), true},
      {"PassThruWriteMsgs", 16, reinterpret_cast<void**>(&d.PassThruWriteMsgs), true},
      {"PassThruStartMsgFilter", 24, reinterpret_cast<void**>(&d.PassThruStartMsgFilter), true},
      {"PassThruIoctl", 16, reinterpret_cast<void**>(&d.PassThruIoctl), true},
      {"PassThruGetLastError", 4, reinterpret_cast<void**>(&d.PassThruGetLastError), true},
      {"PassThruStartPeriodicMsg", 16, reinterpret_cast<void**>(&d.PassThruStartPeriodicMsg), false},
      {"PassThruStopPeriodicMsg", 8, reinterpret_cast<void**>(&d.PassThruStopPeriodicMsg), false},
      {"PassThruStopMsgFilter", 8, reinterpret_cast<void**>(&d.PassThruStopMsgFilter), false},
      {"PassThruSetProgrammingVoltage", 12, reinterpret_cast<void**>(&d.PassThruSetProgrammingVoltage),
       false},
      {"PassThruReadVersion", 16, reinterpret_cast<void**>(&d.PassThruReadVersion), false},
  };
  for (const auto& f : fns) {
    *f.slot = os::symbol(*lib, f.name, f.argBytes);
    if (*f.slot == nullptr && f.required) {
      return base::Fail(loadError(loadFailure(loadFailure::kNoFunction, path, f.name)));
    }
  }
  return d;
}

// Run this on the driver thread, because it uses loaded(). The path is compared as text, so two
// spellings of one file count as two libraries. A failure isn't remembered, so the next call tries
// again.
base::Result<const driver*> loadDriver(const std::string& path) {
  if (auto it = loaded().find(path); it != loaded().end()) return it->second.get();
  os::enterFolder(path);
  auto d = bindDriver(path);
  if (!d) return base::Fail(d.error());
  // Moved to the heap first, so the address handed out doesn't change when the map grows.
  auto owned = std::make_unique<driver>(std::move(*d));
  const driver* out = owned.get();
  loaded()[path] = std::move(owned);
  return out;
}

std::string driver::lastError() const {
  // Starts as zeros, so a vendor function that writes nothing gives an empty text. The call is
  // made on the current thread and its own status is ignored.
  char buf[256] = {};
  PassThruGetLastError(buf);
  return cstr(buf, sizeof buf);
}

// Builds "op: NAME (vendor text)", without the brackets when the vendor gives no text. The text is
// fetched now, so call this right after the failed call and on the same thread.
base::Error driver::failure(std::string_view op, std::uint32_t code) const {
  std::string text = lastError();
  std::string msg = text.empty() ? fmt::format("{}: {}", op, statusName(code))
                                 : fmt::format("{}: {} ({})", op, statusName(code), text);
  // Both codes are taken to mean that the interface is gone. Wrapping ErrVCIGone lets callers
  // recognise this with base::Is instead of comparing texts.
  if (code == j::ERR_DEVICE_NOT_CONNECTED || code == j::ERR_INVALID_DEVICE_ID) {
    return base::Errorf("{}: {}", msg, ErrVCIGone);
  }
  return base::Error(std::move(msg));
}

// ---- installed devices ------------------------------------------------------

base::Result<std::vector<regDevice>> installedDevices() { return os::installedDevices(); }

base::Result<std::vector<Device>> ListDevices() {
  auto all = installedDevices();
  if (!all) return base::Fail(all.error());
  std::vector<Device> out;
  out.reserve(all->size());
  // Only the public part goes out; the library path stays in regDevice.
  for (auto& r : *all) out.push_back(r.Dev);
  return out;
}

// A later list wins: an entry with an id already seen replaces the earlier one but keeps its
// place. Ids 1, 2 followed by 2, 3 give 1, the second list's 2, then 3. An empty text is skipped,
// while one list that is not a JSON array fails the whole merge.
base::Result<std::vector<regDevice>> mergeDeviceLists(const std::vector<deviceList>& lists) {
  std::vector<regDevice> out;
  for (const auto& l : lists) {
    if (l.text.empty()) continue;
    // Parsing without exceptions: bad input gives a discarded value, checked on the next line.
    auto doc = nlohmann::json::parse(l.text, nullptr, false);
    if (doc.is_discarded()) return base::Failf("vci: {}: not valid JSON", l.name);
    if (!doc.is_array()) return base::Failf("vci: {}: not a JSON array of devices", l.name);
    // A missing key and a value that isn't a string both read as empty, so they are handled alike
    // below.
    auto text = [](const nlohmann::json& e, const char* key) {
      auto it = e.find(key);
      if (it == e.end() || !it->is_string()) return std::string();
      return std::string(base::TrimSpace(it->get<std::string>()));
    };
    for (const auto& e : doc) {
      if (!e.is_object()) continue;
      regDevice r;
      r.Dev.ID = text(e, "id");
      r.library = text(e, "library");
      // Without an id or a library the device could be neither chosen nor loaded, so the entry is
      // dropped and the rest of the list is kept. This also makes the front() below valid.
      if (r.Dev.ID.empty() || r.library.empty()) continue;
      r.Dev.Name = text(e, "name");
      if (r.Dev.Name.empty()) r.Dev.Name = r.Dev.ID;
      r.Dev.Vendor = text(e, "vendor");
      // A relative library is taken from its list's folder: "lib/a.so" in a list from "/opt/x"
      // becomes "/opt/x/lib/a.so".
      if (r.library.front() != '/' && !l.dir.empty()) r.library = l.dir + "/" + r.library;
      auto same =
          std::find_if(out.begin(), out.end(), [&](const regDevice& o) { return o.Dev.ID == r.Dev.ID; });
      if (same != out.end()) {
        *same = std::move(r);
      } else {
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

// ---- apiDriver --------------------------------------------------------------

namespace {

// The size of the receive buffer, and so the most messages one Read can return.
constexpr std::uint32_t kRxMax = 64;

base::Error notSupported(std::string_view what) {
  return j2534rpc::Errf(j::ERR_NOT_SUPPORTED, "el escaner del taller no tiene {}", what);
}

// Turns each interface call into one vendor call on the driver thread. It doesn't own `d`, which
// must outlive it.
class apiDriver final : public j2534rpc::Driver {
 public:
  apiDriver(const driver* d, std::string name) : d(d), name(std::move(name)), rx(kRxMax) {}

  base::Result<std::uint32_t> Open() override {
    std::uint32_t id = 0;
    // The second function reads `id` only after the vendor reported success, so a value left by a
    // failed open is not returned. Connect, StartPeriodic and StartFilter follow the same pattern.
    return call([&] { return d->PassThruOpen(nullptr, &id); }, [&] { return id; });
  }
  base::Status Close(std::uint32_t device) override {
    return call([&] { return d->PassThruClose(device); });
  }
  base::Result<std::uint32_t> Connect(std::uint32_t device, std::uint32_t protocol, std::uint32_t flags,
                                      std::uint32_t baud) override {
    std::uint32_t ch = 0;
    return call([&] { return d->PassThruConnect(device, protocol, flags, baud, &ch); }, [&] { return ch; });
  }
  base::Status Disconnect(std::uint32_t channel) override {
    return call([&] { return d->PassThruDisconnect(channel); });
  }

  // Returns what is already waiting, up to the limit, and doesn't wait for more: the vendor gets a
  // timeout of 0. A caller that wants to wait has to ask again.
  base::Result<std::vector<Msg>> Read(std::uint32_t channel, int max) override {
    std::vector<Msg> out;
    if (max <= 0) return out;
    // A request for 100 is cut to 64, the size of `rx`; the rest stays for the next Read.
    const std::uint32_t asked = std::min<std::uint32_t>(static_cast<std::uint32_t>(max), kRxMax);
    std::optional<base::Error> err;
    onDriverThread([&] {
      // `rx` is reused between reads, so the part lent is cleared first. Otherwise fields the
      // vendor leaves unset would show an earlier message.
      std::memset(rx.data(), 0, asked * sizeof(::PASSTHRU_MSG));
      std::uint32_t n = asked;
      std::uint32_t st = static_cast<std::uint32_t>(d->PassThruReadMsgs(channel, rx.data(), &n, 0));
      // An empty buffer and a timeout are normal ends of a read, not errors. Whatever count the
      // vendor set is still taken, which may be zero.
      if (st != 0 && st != j::ERR_BUFFER_EMPTY && st != j::ERR_TIMEOUT) {
        err = apiErr(st).error();
        return;
      }
      // A count above what was lent would make the loop below read past the messages asked for.
      if (n > asked) {
        report("vendor: PassThruReadMsgs gave {} messages for {} asked; {} kept", n, asked, asked);
        n = asked;
      }
      out.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) out.push_back(fromC(rx[i]));
    });
    if (err) return base::Fail(*err);
    return out;
  }

  // `sent` is filled in on failure too. If the vendor takes 2 of 3 messages and then times out,
  // the caller gets the timeout error and 2, and can go on from there.
  base::Status Write(std::uint32_t channel, const std::vector<Msg>& msgs, std::uint32_t timeout_ms,
                     std::uint32_t* sent) override {
    *sent = 0;
    if (msgs.empty()) return {};
    // Converted on the caller's thread, so the driver thread is held only for the vendor call
    // itself.
    std::vector<::PASSTHRU_MSG> arr(msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) toC(msgs[i], arr[i]);
    const auto count = static_cast<std::uint32_t>(msgs.size());
    std::uint32_t n = count;
    auto st = call([&] { return d->PassThruWriteMsgs(channel, arr.data(), &n, timeout_ms); });
    // Limited to the number given, so a caller that uses `sent` as an index stays inside its own
    // list.
    if (n > count) {
      report("vendor: PassThruWriteMsgs reported {} messages sent of {}", n, count);
      n = count;
    }
    *sent = n;
    return st;
  }

  base::Result<std::uint32_t> StartPeriodic(std::uint32_t channel, const Msg& msg,
                                            std::uint32_t interval_ms) override {
    // The function is optional in bindDriver, so the pointer can be null.
    if (!d->PassThruStartPeriodicMsg) return base::Fail(notSupported("mensajes periodicos"));
    ::PASSTHRU_MSG m;
    toC(msg, m);
    std::uint32_t id = 0;
    return call([&] { return d->PassThruStartPeriodicMsg(channel, &m, &id, interval_ms); },
                [&] { return id; });
  }
  base::Status StopPeriodic(std::uint32_t channel, std::uint32_t id) override {
    if (!d->PassThruStopPeriodicMsg) return base::Fail(notSupported("mensajes periodicos"));
    return call([&] { return d->PassThruStopPeriodicMsg(channel, id); });
  }

  base::Result<std::uint32_t> StartFilter(std::uint32_t channel, std::uint32_t type,
                                          const std::optional<Msg>& mask, const std::optional<Msg>& pattern,
                                          const std::optional<Msg>& flow) override {
    // An absent message has to reach the vendor as a null pointer, not as an empty message. The
    // copies are owned here and live until the call has returned.
    auto optC = [](const std::optional<Msg>& m) {
      std::unique_ptr<::PASSTHRU_MSG> c;
      if (m) {
        c = std::make_unique<::PASSTHRU_MSG>();
        toC(*m, *c);
      }
      return c;
    };
    auto cm = optC(mask), cp = optC(pattern), cf = optC(flow);
    std::uint32_t id = 0;
    return call([&] { return d->PassThruStartMsgFilter(channel, type, cm.get(), cp.get(), cf.get(), &id); },
                [&] { return id; });
  }
  base::Status StopFilter(std::uint32_t channel, std::uint32_t filter) override {
    if (!d->PassThruStopMsgFilter) return base::Fail(notSupported("quitar filtros"));
    return call([&] { return d->PassThruStopMsgFilter(channel, filter); });
  }
  base::Status SetProgrammingVoltage(std::uint32_t device, std::uint32_t pin,
                                     std::uint32_t voltage) override {
    if (!d->PassThruSetProgrammingVoltage) return base::Fail(notSupported("voltaje de programacion"));
    return call([&] { return d->PassThruSetProgrammingVoltage(device, pin, voltage); });
  }

  base::Result<j2534rpc::Versions> ReadVersion(std::uint32_t device) override {
    // Without this function the device's name goes where the firmware version would be, the
    // library version is empty and the interface version is given as 04.04.
    if (!d->PassThruReadVersion) return j2534rpc::Versions{name, "", "04.04"};
    char fw[256] = {}, dll[256] = {}, api[256] = {};
    return call(
        [&] { return d->PassThruReadVersion(device, fw, dll, api); },
        [&] {
          return j2534rpc::Versions{cstr(fw, sizeof fw), cstr(dll, sizeof dll), cstr(api, sizeof api)};
        });
  }

  // The kind of the ioctl decides which C structures the vendor gets for input and output. A kind
  // without a case is refused before the vendor is called.
  base::Result<j2534rpc::IoctlOut> Ioctl(std::uint32_t id, std::uint32_t ioctl,
                                         const j2534rpc::IoctlIn& in) override {
    j2534rpc::IoctlOut out;
    switch (j2534rpc::KindOf(ioctl)) {
      case j::rpc::kNoFields: {
        auto st = call([&] { return d->PassThruIoctl(id, ioctl, nullptr, nullptr); });
        if (!st) return base::Fail(st.error());
        return out;
      }
      case j::rpc::kParamsInOut:
      case j::rpc::kParamsIn: {
        // One record more than needed, so the pointer is usable even with no parameters. The count
        // in the list stays the real one.
        std::vector<::SCONFIG> recs(in.Params.size() + 1);
        for (size_t i = 0; i < in.Params.size(); ++i) recs[i] = {in.Params[i].ID, in.Params[i].Value};
        ::SCONFIG_LIST list{static_cast<std::uint32_t>(in.Params.size()), recs.data()};
        auto st = call([&] { return d->PassThruIoctl(id, ioctl, &list, nullptr); });
        if (!st) return base::Fail(st.error());
        // The vendor writes the values into the same records, so they come back in the order
        // asked. Other ioctls of this kind return no parameters.
        if (ioctl == j::GET_CONFIG) {
          for (size_t i = 0; i < in.Params.size(); ++i)
            out.Params.push_back({recs[i].Parameter, recs[i].Value});
        }
        return out;
      }
      case j::rpc::kValueOut: {
        std::uint32_t v = 0;
        auto st = call([&] { return d->PassThruIoctl(id, ioctl, nullptr, &v); });
        if (!st) return base::Fail(st.error());
        out.Value = v;
        return out;
      }
      case j::rpc::kBlobInOut:
      case j::rpc::kBlobIn: {
        std::vector<std::uint8_t> inBytes(in.Bytes);
        // The extra zero byte keeps the pointer usable for an empty input. NumOfBytes below
        // doesn't count it.
        inBytes.push_back(0);
        ::SBYTE_ARRAY input{static_cast<std::uint32_t>(in.Bytes.size()), inBytes.data()};
        if (j2534rpc::KindOf(ioctl) == j::rpc::kBlobIn) {
          auto st = call([&] { return d->PassThruIoctl(id, ioctl, &input, nullptr); });
          if (!st) return base::Fail(st.error());
          return out;
        }
        // Bounds what a caller can make this side allocate: an OutCap of 10000 is lent as 4096.
        const std::uint32_t cap = std::min<std::uint32_t>(in.OutCap, 4096);
        // At least 65 bytes, whatever was asked. With an OutCap of 10 the vendor is told 10, but
        // there is room for 64 and one spare byte should it write more.
        std::vector<std::uint8_t> outBytes(std::max<size_t>(cap + 1, 65));
        ::SBYTE_ARRAY output{cap, outBytes.data()};
        auto st = call([&] { return d->PassThruIoctl(id, ioctl, &input, &output); });
        if (!st) return base::Fail(st.error());
        std::uint32_t n = output.NumOfBytes;
        // Compared with the real buffer, not with `cap`: for an OutCap of 10, an answer of 20
        // bytes is kept whole and one of 100 is cut to 64.
        if (n > outBytes.size() - 1) {
          report("vendor: PassThruIoctl gave {} bytes for {} lent; {} kept", n, outBytes.size() - 1,
                 outBytes.size() - 1);
          n = static_cast<std::uint32_t>(outBytes.size() - 1);
        }
        out.Bytes.assign(outBytes.begin(), outBytes.begin() + n);
        return out;
      }
      case j::rpc::kMsgInOut: {
        ::PASSTHRU_MSG input{}, output{};
        // Without a message the vendor still gets a pointer, to a zeroed one.
        if (in.Msg) toC(*in.Msg, input);
        auto st = call([&] { return d->PassThruIoctl(id, ioctl, &input, &output); });
        if (!st) return base::Fail(st.error());
        out.Msg = fromC(output);
        return out;
      }
      default:
        return base::Fail(notSupported("esa funcion"));
    }
  }

 private:
  // The J2534 error of a vendor status (none for 0), with the vendor's
  // text. On the driver thread.
  base::Status apiErr(std::uint32_t code) {
    if (code == 0) return {};
    // lastError() has to come directly after the failed call, before another call on the device
    // can change the text. That is why callers run this inside the same driver-thread job.
    return base::Fail(j2534rpc::Error{code, d->lastError()}.ToError());
  }

  // Runs one vendor call on the driver thread; its status becomes apiErr.
  template <typename Call>
  base::Status call(Call&& c) {
    base::Status st;
    // `c` and `st` are captured by reference, which is fine because onDriverThread returns only
    // after the job has run.
    onDriverThread([&] { st = apiErr(static_cast<std::uint32_t>(c())); });
    return st;
  }
  // The same, with the value `v` gives on success.
  template <typename Call, typename Value>
  auto call(Call&& c, Value&& v) -> base::Result<decltype(v())> {
    auto st = call(std::forward<Call>(c));
    if (!st) return base::Fail(st.error());
    // Runs on the caller's thread once the vendor call is over, so `v` should only read results
    // and not call the vendor.
    return v();
  }

  const driver* d;
  const std::string name;
  std::vector<::PASSTHRU_MSG> rx;  // used on the driver thread only
};

}  // namespace

// Keeps the bare pointer. Drivers from loadDriver meet the need for it to stay valid, since they
// are never unloaded.
std::unique_ptr<j2534rpc::Driver> newAPIDriver(const driver* d, std::string name) {
  return std::make_unique<apiDriver>(d, std::move(name));
}

// Loads the library but doesn't open the device; that takes a later Open on the result. The
// installed list is read anew each time, and devices that name the same library path share one
// loaded driver.
base::Result<openedAPI> OpenJ2534API(const std::string& id) {
  auto all = installedDevices();
  if (!all) return base::Fail(all.error());
  auto it = std::find_if(all->begin(), all->end(), [&](const regDevice& r) { return r.Dev.ID == id; });
  if (it == all->end()) return base::Fail(base::Error(std::string(kNotInstalled)));
  // A Result needs a value to start with. This one is replaced by the next line, which waits for
  // the load to finish.
  base::Result<const driver*> d = base::Fail(base::Error("vci: not loaded"));
  onDriverThread([&] { d = loadDriver(it->library); });
  if (!d) return base::Fail(d.error());
  return openedAPI{newAPIDriver(*d, it->Dev.Name), it->Dev.Name};
}

}  // namespace vantrel::vci
