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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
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

// The parser of a command: options only, and this program's usage text.
base::FlagSet Command(const char* name) {
  base::FlagSet fs(name);
  fs.SetUsage(kUsage);
  fs.NoArguments();
  return fs;
}

int AddUserCommand(const std::vector<std::string>& args) {
  std::string users, email, password, name, role;
  std::vector<std::string> shops;
  base::FlagSet fs = Command("vantrel-devportal adduser");
  fs.String("users", &users);
  fs.String("email", &email);
  fs.String("password", &password);
  fs.String("name", &name);
  fs.String("role", &role);
  fs.Strings("shop", &shops);
  if (auto status = fs.ParseCommandLine(args)) return *status;
  if (users.empty()) return Fail("adduser needs --users", true);
  auto st = devportal::AddUser(users, email, password, name, role, shops);
  if (!st) return Fail(st.error().Text(), false) - 1;
  std::printf("user %s saved\n", email.c_str());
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
  devportal::Options opt;
  std::string listen, users, state, requestTimeout, stationTimeout;
  base::FlagSet fs = Command("vantrel-devportal");
  fs.String("listen", &listen);
  fs.String("users", &users);
  fs.String("relay", &opt.relay);
  fs.String("state", &state);
  fs.String("request-timeout", &requestTimeout);
  fs.String("station-timeout", &stationTimeout);
  if (auto status = fs.ParseCommandLine(args)) return *status;
  if (listen.empty() || users.empty()) return Fail("--listen and --users are needed", true);
  opt.users_file = users;
  opt.state_file = state;
  if (!Seconds(requestTimeout, opt.request_timeout)) return Fail("bad --request-timeout", true);
  if (!Seconds(stationTimeout, opt.station_timeout)) return Fail("bad --station-timeout", true);
  auto portal = devportal::Portal::New(opt);
  if (!portal) return Fail(portal.error().Text(), false) - 1;
  auto srv = net::HttpServer::Listen(listen, Logged((*portal)->Handler()));
  if (!srv) return Fail(srv.error().Text(), false) - 1;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("listening on http://%s\n", (*srv)->Addr().c_str());
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*srv)->Shutdown(std::chrono::seconds(2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "adduser") return AddUserCommand({args.begin() + 1, args.end()});
  return ServeCommand(args);
}
