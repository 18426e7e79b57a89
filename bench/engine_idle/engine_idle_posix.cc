// engine_idle_client: the technician's end of an idle J2534 session with a
// running shop engine, and what that engine costs meanwhile. Started by
// engine_idle.sh, which runs the dev portal, the relay and the shop engine
// (sharing the practice car, accepting by itself).
//
// It signs in as the technician, asks for the shop's practice car through
// the portal, builds the technician's side of the link to the shop and
// speaks J2534 RPC frames on a "j2534" stream itself, as the pass-thru
// library would through the technician's engine: PassThruOpen, then
// PassThruConnect of a CAN channel at 500 kbit/s. The shop's J2534 server
// then has nothing to do but read the battery every 2 s: the practice
// device tells it when something arrives (a vendor driver would be polled
// every 3 ms). Over a
// window it reads the shop engine's /proc figures and prints
//   idle_cpu_percent           CPU time (user + system, all threads) per
//                              wall time, in percent of one core
//   idle_wakeups_per_s         context switches per second, all threads
//   rss_mib                    resident memory (VmRSS)
// and the same with 16 more mux streams open and idle ("notice" streams
// that carry nothing): stream16_cpu_percent, stream16_rss_mib.
//
//   engine_idle_client --portal URL --email EMAIL --relay ADDR --shop-pid PID
//                      [--window SECONDS]     (the password on standard input)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "j2534rpc/j2534_defs.h"
#include "j2534rpc/rpc.h"
#include "link/link.h"
#include "portal/portal.h"
#include "securechan/identity.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "engine_idle_client: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}

void Must(base::Status s, const std::string& what) {
  if (!s) Die(what + ": " + s.error().Text());
}

void Line(const char* name, double value, const char* unit) {
  std::printf("%s %.3f %s\n", name, value, unit);
  std::fflush(stdout);
}

// What /proc tells of one process.
struct Sample {
  double cpu = 0;              // seconds, user + system
  std::uint64_t switches = 0;  // voluntary and involuntary, all threads
  double rssMiB = 0;
};

Sample Read(int pid) {
  Sample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) Die(dir + "/stat: unreadable (has the engine ended?)");
  // After the name: the state is field 3; utime and stime are 14 and 15.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  s.cpu = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        s.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rssMiB = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

struct Window {
  double cpuPercent = 0, wakeups = 0, rssMiB = 0;
};

Window Measure(int pid, Seconds len) {
  auto a = Read(pid);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(len);
  Seconds took = std::chrono::steady_clock::now() - start;
  auto b = Read(pid);
  return {100.0 * (b.cpu - a.cpu) / took.count(), static_cast<double>(b.switches - a.switches) / took.count(),
          b.rssMiB};
}

// One call on the stream: its reply payload (frames the server sends on its
// own meanwhile, battery readings, are passed over).
std::vector<std::uint8_t> Call(base::Stream& s, std::uint8_t type, std::uint32_t id,
                               const std::vector<std::uint8_t>& payload) {
  Must(j2534rpc::WriteFrame(s, type, id, payload), "write a J2534 call");
  for (;;) {
    auto f = Must(j2534rpc::ReadFrame(s), "read a J2534 reply");
    if (f.Type == (type | j2534rpc::rpc::kReplyBit) && f.ID == id) return f.Payload;
  }
}

// The reply head's status and the u32 after it.
std::uint32_t Value(const std::vector<std::uint8_t>& reply, const char* what) {
  j2534rpc::Dec d(reply);
  auto code = d.U32();
  auto text = d.Str();
  auto v = d.U32();
  if (!d.Ok() || code != 0) Die(std::string(what) + " failed: " + std::to_string(code) + " " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] =
      "usage: engine_idle_client --portal URL --email EMAIL --relay ADDR --shop-pid PID [--window S]\n";
  std::string portalURL, email, relay;
  int pid = 0;
  double windowSeconds = 10;
  base::FlagSet fs("engine_idle_client");
  fs.SetUsage(kUsage);
  fs.NoArguments();
  fs.String("portal", &portalURL);
  fs.String("email", &email);
  fs.String("relay", &relay);
  fs.Int("shop-pid", &pid);
  fs.Double("window", &windowSeconds);
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  if (portalURL.empty() || email.empty() || relay.empty() || pid <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Seconds window(windowSeconds);
  std::string password;
  std::getline(std::cin, password);

  auto sid = Must(portal::Login(portalURL, email, password), "sign in");
  auto devices = Must(portal::LinkDevices(portalURL, sid), "the shop's devices");
  const portal::RemoteDevice* car = nullptr;
  for (const auto& d : devices) {
    if (d.mode == "obd") car = &d;
  }
  if (!car) Die("the shop shares no scan tool");
  auto me = Must(securechan::GenerateIdentity(), "identity");
  auto req =
      Must(portal::LinkConnect(portalURL, sid, car->station, car->id, securechan::EncodeKey(me.public_key)),
           "link request");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::this_thread::sleep_for(200ms);
    auto st = portal::LinkRequestStatus(portalURL, sid, req.id);
    if (st && *st == "accepted") break;
    if (st && (*st == "rejected" || *st == "ended" || *st == "expired" || *st == "cancelled")) {
      Die("the shop did not accept: " + *st);
    }
    if (std::chrono::steady_clock::now() > deadline) Die("the shop did not answer");
  }
  auto peer = Must(securechan::DecodePublicKey(req.peer), "the shop's key");

  link::Config cfg;
  cfg.Role = 'I';
  cfg.RelayAddr = relay;
  cfg.Room = req.room;
  cfg.PrivateKey.assign(me.private_key.begin(), me.private_key.end());
  cfg.PeerKey.assign(peer.begin(), peer.end());
  auto ctx = base::Context::Background();
  auto l = Must(link::Link::New(ctx, std::move(cfg)), "link");
  if (base::WaitAny({&l->Linked(), &l->Done()}, 30s) != 0) Die("the link did not come up");

  auto j = Must(l->Open("j2534"), "j2534 stream");
  auto dev = Value(Call(*j, j2534rpc::rpc::kOpen, 1, {}), "PassThruOpen");
  auto ch = Value(Call(*j, j2534rpc::rpc::kConnect, 2,
                       j2534rpc::Enc().U32(dev).U32(j2534::CAN).U32(0).U32(500000).Bytes()),
                  "PassThruConnect");
  std::fprintf(stderr, "engine_idle_client: channel %u of device %u open\n", ch, dev);
  // Whatever the server sends from now on (battery readings) is read and
  // dropped, as the pass-thru library would queue it.
  std::jthread drain([j] {
    while (j2534rpc::ReadFrame(*j)) {
    }
  });

  std::this_thread::sleep_for(2s);  // what the start left settles
  auto idle = Measure(pid, window);
  Line("idle_cpu_percent", idle.cpuPercent, "percent");
  Line("idle_wakeups_per_s", idle.wakeups, "per_s");
  Line("rss_mib", idle.rssMiB, "MiB");

  std::vector<mux::StreamPtr> more;
  for (int k = 0; k < 16; ++k) more.push_back(Must(l->Open("notice"), "notice stream"));
  std::this_thread::sleep_for(2s);  // the shop takes them up
  auto busy = Measure(pid, window);
  Line("stream16_cpu_percent", busy.cpuPercent, "percent");
  Line("stream16_rss_mib", busy.rssMiB, "MiB");

  for (auto& s : more) (void)s->Close();
  (void)j->Close();
  l->Close();
  drain.join();
  (void)portal::LinkEnd(portalURL, sid, req.id, "");
  return 0;
}
