#include "shop/vcihelper.h"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/process.h"

namespace vantrel::shop {

using devices::LocalDevice;
using devices::obdID;

namespace {

constexpr size_t kStderrKept = 4096;
constexpr size_t kListLimit = 1 << 20;
constexpr std::string_view kPrefix = "vantrel-vci:";

// Reads `s` to its end, keeping the first `keep` bytes: the child is never
// blocked or failed by a full buffer.
std::string readKeeping(base::Stream& s, size_t keep, bool* cut = nullptr) {
  std::string kept;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) break;
    size_t room = keep - std::min(keep, kept.size());
    if (*n > room && cut) *cut = true;
    kept.append(reinterpret_cast<const char*>(buf), std::min(*n, room));
  }
  return kept;
}

// What the helper wrote on its standard error, without its "vantrel-vci:"
// and the white space around.
std::string helperText(std::string_view err) {
  if (err.size() >= kPrefix.size() && err.starts_with(kPrefix)) err.remove_prefix(kPrefix.size());
  return std::string(base::TrimSpace(err));
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// One opened device: the child's standard output and input as a stream.
// Closing it closes the child's input, which ends the helper; a helper that
// has not ended after CloseWait is killed.
class helperConn final : public base::Stream {
 public:
  helperConn(std::unique_ptr<platform::Child> c, helperTimes t)
      : cmd(std::move(c)), in(cmd->In()), out(cmd->Out()), times(t) {
    watcher = std::jthread([this] {
      auto st = cmd->Wait();
      {
        base::MutexLock lk(mu);
        waitErr = st;
      }
      exited.Fire();
    });
    errReader = std::jthread([this] {
      auto text = readKeeping(*cmd->Err(), kStderrKept);
      {
        base::MutexLock lk(mu);
        stderrText = std::move(text);
      }
      errDone.Fire();
    });
  }
  ~helperConn() override { (void)Close(); }

  base::Result<size_t> Read(base::MutableByteSpan buf) override { return out->Read(buf); }
  base::Result<size_t> Write(base::ByteSpan buf) override { return in->Write(buf); }
  bool HasCloseWrite() const override { return true; }
  base::Status CloseWrite() override { return in->Close(); }

  base::Status Close() override {
    std::call_once(once, [this] {
      drain = std::jthread([o = out] {
        std::uint8_t buf[4096];
        while (o->Read(buf)) {
        }
      });
      (void)in->Close();
      if (!exited.Wait(times.CloseWait)) {
        cmd->Kill();
        exited.Wait();
      }
      // Whatever the child left behind (a process of its own holding the
      // pipes) no longer holds these up.
      (void)out->Close();
      (void)cmd->Err()->Close();
      for (auto* t : {&drain, &watcher, &errReader}) {
        if (t->joinable()) t->join();
      }
    });
    return {};
  }

  // Waits at most `d` for the child to end: whether it did.
  bool endedWithin(std::chrono::milliseconds d) { return exited.Wait(d); }

  // After the child ended: its standard error (once all was read) and its
  // exit error.
  std::string failureText() VANTREL_EXCLUDES(mu) {
    if (!errDone.Wait(times.AfterExit)) (void)cmd->Err()->Close();
    if (errReader.joinable()) errReader.join();
    base::MutexLock lk(mu);
    std::string t = helperText(stderrText);
    if (t.empty() && !waitErr) t = waitErr.error().Text();
    return t;
  }

 private:
  std::unique_ptr<platform::Child> cmd;
  base::StreamPtr in, out;
  const helperTimes times;
  base::Mutex mu;
  std::string stderrText VANTREL_GUARDED_BY(mu);
  base::Status waitErr VANTREL_GUARDED_BY(mu);
  base::Signal exited, errDone;
  std::once_flag once;
  std::jthread watcher, errReader, drain;
};

}  // namespace

std::string helperFileName() {
#ifdef _WIN32
  return "vantrel-vci.exe";
#else
  return "vantrel-vci";
#endif
}

base::Result<std::string> ensureHelper(std::string_view image, const std::filesystem::path& exeDir,
                                       const std::filesystem::path& dataDir) {
  auto want = crypto::Sha256(base::AsBytes(image));
  auto target = exeDir / helperFileName();
  if (auto have = base::ReadFile(target, image.size() + 1); have && crypto::Sha256(*have) == want) {
    return target.string();
  }
  auto tmp = target;
  tmp += ".tmp";
  if (auto st = base::WriteFile(tmp, base::AsBytes(image), 0755); !st) {
    // The program's folder is not ours to write: the data folder is.
    target = dataDir / helperFileName();
    (void)base::MakeDirs(dataDir);
    tmp = target;
    tmp += ".tmp";
    if (auto st2 = base::WriteFile(tmp, base::AsBytes(image), 0755); !st2) return base::Fail(st2.error());
  }
  std::error_code ec;
  std::filesystem::remove(target, ec);
  std::filesystem::rename(tmp, target, ec);
  if (ec) return base::Failf("put the VCI helper in place: {}", ec.message());
  return target.string();
}

base::Result<std::vector<LocalDevice>> helperDevices(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return base::Failf("the VCI helper's list is not a JSON array");
  std::vector<LocalDevice> out;
  for (const auto& e : doc) {
    if (!e.is_object()) return base::Failf("the VCI helper's list holds a non-object");
    auto text = [&](const char* key) -> base::Result<std::string> {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) return std::string();
      if (!it->is_string()) return base::Failf("the VCI helper's list: \"{}\" is not a text", key);
      return it->get<std::string>();
    };
    auto id = text("id"), name = text("name"), vendor = text("vendor");
    for (auto* r : {&id, &name, &vendor}) {
      if (!*r) return base::Fail(r->error());
    }
    std::string detail = "Esc\xc3\xa1ner J2534";
    if (!vendor->empty() && lower(*name).find(lower(*vendor)) == std::string::npos) {
      detail += " \xc2\xb7 " + *vendor;
    }
    out.push_back(LocalDevice{obdID(*id), *name, "obd", detail, *id});
  }
  return out;
}

base::Result<std::vector<LocalDevice>> helperProvider::ListOBD() {
  auto child = platform::Child::Start(path, {"-list"});
  if (!child) return base::Fail(child.error());
  auto& c = **child;
  (void)c.In()->Close();
  base::Signal done;
  std::atomic<bool> timedOut{false};
  std::jthread killer([&] {
    if (!done.Wait(times.ListLimit)) {
      timedOut = true;
      c.Kill();
    }
  });
  std::string list, errText;
  bool tooLong = false;
  base::Signal outDone, errDone;
  std::jthread outReader([&] {
    list = readKeeping(*c.Out(), kListLimit, &tooLong);
    outDone.Fire();
  });
  std::jthread errReader([&] {
    errText = readKeeping(*c.Err(), kStderrKept);
    errDone.Fire();
  });
  auto st = c.Wait();
  done.Fire();
  killer.join();
  if (!outDone.Wait(times.AfterExit)) (void)c.Out()->Close();
  if (!errDone.Wait(times.AfterExit)) (void)c.Err()->Close();
  outReader.join();
  errReader.join();
  if (timedOut) {
    return base::Failf("the VCI helper did not list its devices within {} ms", times.ListLimit.count());
  }
  if (!st) {
    std::string why = helperText(errText);
    if (why.empty()) return base::Fail(st.error());
    return base::Failf("{}: {}", st.error().Text(), why);
  }
  if (tooLong) return base::Failf("the VCI helper's list is longer than {} bytes", kListLimit);
  return helperDevices(list);
}

base::Result<base::StreamPtr> helperProvider::open(std::string_view mode, const std::string& local) {
  auto child = platform::Child::Start(path, {std::string(mode), local});
  if (!child) return base::Fail(child.error());
  auto conn = std::make_shared<helperConn>(std::move(*child), times);
  // A helper still running after a short while has opened the device and
  // serves it; one that ended had something to say about why it could not.
  if (!conn->endedWithin(times.EarlyExit)) return base::StreamPtr(conn);
  std::string why = conn->failureText();
  (void)conn->Close();
  return base::Fail(base::Error(why));
}

base::Result<base::StreamPtr> helperProvider::OpenJ2534(const std::string& local) {
  return open("-j2534", local);
}

base::Result<base::StreamPtr> helperProvider::OpenOBD(const std::string& local) {
  return open("-serve", local);
}

}  // namespace vantrel::shop
