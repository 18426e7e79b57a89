// vantrel-devportal: a local portal for development, tests and the demo.
//
//   vantrel-devportal --listen 127.0.0.1:PORT --users FILE [--relay ADDR] [--state FILE]
//                     [--request-timeout SECONDS] [--station-timeout SECONDS]
//   vantrel-devportal adduser --users FILE --email E --password P --name N
//                     --role taller|tecnico --shop SHOP [--shop SHOP...]
//
// Serving, it prints "listening on http://HOST:PORT" (the real port when 0
// was asked for) and runs until interrupted.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "devportal.h"
#include "net/http_server.h"
#include "users.h"

namespace {

using namespace vantrel;

// The handler only stores to this flag, since little else may be done inside a signal handler; the
// loop in ServeCommand polls it and does the real shutdown on the main thread.
std::atomic<bool> g_stop{false};
extern "C" void OnSignal(int) { g_stop = true; }

constexpr char kUsage[] =
    "usage:\n"
    "  vantrel-devportal --listen 127.0.0.1:PORT --users FILE [--relay ADDR] [--state FILE]\n"
    "                    [--request-timeout SECONDS] [--station-timeout SECONDS]\n"
    "  vantrel-devportal adduser --users FILE --email E --password P --name N\n"
    "                    --role taller|tecnico --shop SHOP [--shop SHOP...]\n";

// Flags in the Go manner: one or two dashes, "=value" or the next argument.
// Every flag here takes a value; --shop may repeat.
struct Flags {
  std::map<std::string, std::vector<std::string>> values;
  std::string error;

  // The last occurrence wins, so "--state a --state b" yields "b". An absent flag and one given an
  // empty value both come back as the empty string, and callers treat the two alike.
  std::string One(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? std::string() : it->second.back();
  }
};

// Walks the arguments once and stops at the first mistake, leaving its message in `error`; callers
// must check that before they use `values`. "--shop=A --shop B" ends as values["shop"] = {"A",
// "B"}.
Flags Parse(const std::vector<std::string>& args, const std::vector<std::string>& known) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // A lone "-" fails here too. A bare "--" passes, but its name is then empty and the lookup in
    // `known` rejects it.
    if (a.size() < 2 || a[0] != '-') {
      f.error = fmt::format("unexpected argument {:?}", a);
      return f;
    }
    a = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "--password=a=b" keeps "a=b" as its value. `has_value` is
    // separate from `value` because "--name=" is a complete flag with an empty value and must not
    // swallow the next argument.
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    if (std::find(known.begin(), known.end(), a) == known.end()) {
      f.error = fmt::format("flag provided but not defined: -{}", a);
      return f;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        f.error = fmt::format("flag needs an argument: -{}", a);
        return f;
      }
      // The next argument is taken as it stands, even when it begins with a dash, and the extra
      // increment keeps the loop from reading it as a flag.
      value = args[++i];
    }
    f.values[a].push_back(value);
  }
  return f;
}

// Notes the status a handler answered with, for the request log.
class LoggedWriter final : public net::HttpResponseWriter {
 public:
  explicit LoggedWriter(net::HttpResponseWriter& w) : w_(w) {}
  net::HttpHeaders& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    // Only the first status counts, and none once the head has gone out. This is tested before the
    // call is passed on, because that call may itself change HeadSent().
    if (!w_.HeadSent() && status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    // A body written without a prior WriteHeader counts as 200, and a later WriteHeader no longer
    // alters what is logged.
    if (status_ == 0) status_ = 200;
    return w_.Write(data);
  }
  base::Status Flush() override { return w_.Flush(); }
  bool HeadSent() const override { return w_.HeadSent(); }
  int Status() const { return status_ == 0 ? 200 : status_; }

 private:
  net::HttpResponseWriter& w_;
  int status_ = 0;
};

// One line per request: method, path (never the body or the cookie) and
// the answer's status.
net::HttpHandler Logged(net::HttpHandler inner) {
  // The wrapper lives on the stack for one call, so `inner` must not keep a reference to it after
  // returning. The line is logged once `inner` is done, when the status is known.
  return [inner = std::move(inner)](net::HttpRequest& req, net::HttpResponseWriter& w) {
    LoggedWriter lw(w);
    inner(req, lw);
    base::Logf("devportal: {} {} {}", req.method, req.path, lw.Status());
  };
}

// Returns 2, the exit code for a wrong command line. Callers that fail at run time subtract 1 from
// it and so exit with 1.
int Fail(const std::string& msg, bool usage) {
  std::fprintf(stderr, "vantrel-devportal: %s\n", msg.c_str());
  if (usage) std::fputs(kUsage, stderr);
  return 2;
}

int AddUserCommand(const std::vector<std::string>& args) {
  Flags f = Parse(args, {"users", "email", "password", "name", "role", "shop"});
  if (!f.error.empty()) return Fail(f.error, true);
  if (f.One("users").empty()) return Fail("adduser needs --users", true);
  // With no --shop this yields an empty list, which AddUser refuses for both roles.
  auto shops = f.values["shop"];
  auto st = devportal::AddUser(f.One("users"), f.One("email"), f.One("password"), f.One("name"),
                               f.One("role"), shops);
  if (!st) return Fail(st.error().Text(), false) - 1;
  std::printf("user %s saved\n", f.One("email").c_str());
  return 0;
}

// Empty text succeeds and leaves `out` alone, so an omitted flag keeps the default in Options.
// Fractions are allowed: "1.5" becomes 1500 ms.
bool Seconds(const std::string& text, std::chrono::milliseconds& out) {
  if (text.empty()) return true;
  try {
    size_t used = 0;
    double v = std::stod(text, &used);
    // stod stops at the first character it can't use: for "30s" `used` is 2 while the size is 3,
    // so the text is refused. Text with no number at all throws and ends in the catch below.
    if (used != text.size() || v <= 0) return false;
    out = std::chrono::milliseconds(static_cast<long long>(v * 1000));
    return true;
  } catch (...) {
    return false;
  }
}

int ServeCommand(const std::vector<std::string>& args) {
  Flags f = Parse(args, {"listen", "users", "relay", "state", "request-timeout", "station-timeout"});
  if (!f.error.empty()) return Fail(f.error, true);
  if (f.One("listen").empty() || f.One("users").empty()) return Fail("--listen and --users are needed", true);
  devportal::Options opt;
  opt.users_file = f.One("users");
  opt.relay = f.One("relay");
  opt.state_file = f.One("state");
  if (!Seconds(f.One("request-timeout"), opt.request_timeout)) return Fail("bad --request-timeout", true);
  if (!Seconds(f.One("station-timeout"), opt.station_timeout)) return Fail("bad --station-timeout", true);
  // `portal` is declared before `srv` so that on return the server is destroyed first, while the
  // portal behind its handler still exists.
  auto portal = devportal::Portal::New(opt);
  if (!portal) return Fail(portal.error().Text(), false) - 1;
  auto srv = net::HttpServer::Listen(f.One("listen"), Logged((*portal)->Handler()));
  if (!srv) return Fail(srv.error().Text(), false) - 1;
  // Installed before the address is printed, so a script that waits for that line can already stop
  // the program in an orderly way.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("listening on http://%s\n", (*srv)->Addr().c_str());
  // Output to a pipe is normally held in a buffer; without the flush, a parent process waiting for
  // the address would not see it while the server runs.
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*srv)->Shutdown(std::chrono::seconds(2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only the first argument selects a command. Anything else, including no arguments, goes to
  // ServeCommand, which reports missing flags.
  if (!args.empty() && args[0] == "adduser") return AddUserCommand({args.begin() + 1, args.end()});
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "-help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return ServeCommand(args);
}
