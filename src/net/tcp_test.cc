#include "net/tcp.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "net/resolver.h"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<TcpListener> ln;
  TcpConnPtr client, server;
};

Pair Connect() {
  Pair p;
  auto ln = Listen("127.0.0.1:0");
  EXPECT_TRUE(ln) << (ln ? "" : ln.error().Text());
  p.ln = std::move(*ln);
  std::jthread acc([&] {
    auto c = p.ln->Accept();
    EXPECT_TRUE(c);
    if (c) p.server = *c;
  });
  auto c = DialTimeout(p.ln->Addr(), 5s);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  if (c) p.client = *c;
  return p;
}

std::string ReadSome(base::Stream& s) {
  std::vector<std::uint8_t> buf(64);
  auto r = s.Read(buf);
  if (!r) return "<" + r.error().Text() + ">";
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
}

TEST(Tcp, ListenDialExchangeHalfClose) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_NE(p.ln->Port(), 0);
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  ASSERT_TRUE(base::WriteAll(*p.client, "ping"));
  EXPECT_EQ(ReadSome(*p.server), "ping");
  ASSERT_TRUE(p.client->CloseWrite());
  EXPECT_EQ(ReadSome(*p.server), "<EOF>");
  // The other direction still works after the half-close.
  ASSERT_TRUE(base::WriteAll(*p.server, "pong"));
  EXPECT_EQ(ReadSome(*p.client), "pong");
}

TEST(Tcp, ReadDeadlineTimesOutAndConnectionStaysUsable) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  p.server->SetReadDeadline(base::Clock::now() + 50ms);
  std::uint8_t buf[8];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout)) << r.error().Text();
  p.server->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(base::WriteAll(*p.client, "late"));
  EXPECT_EQ(ReadSome(*p.server), "late");
}

// Runs op on its own thread; Ended waits for it (generously: a call that
// never ends fails the test instead of hanging it).
class Blocked {
 public:
  explicit Blocked(std::function<base::Status()> op)
      : th_([this, op = std::move(op)] {
          result_ = op();
          done_.Fire();
        }) {}
  base::Status Ended() {
    if (!done_.Wait(10s)) return base::Fail(base::Error("still blocked"));
    return result_;
  }

 private:
  base::Signal done_;
  base::Status result_;
  std::jthread th_;
};

TEST(Tcp, CloseFromAnotherThreadEndsBlockedCalls) {
  struct Case {
    const char* name;
    std::function<base::Status(Pair&)> op;
    std::function<void(Pair&)> close;
  };
  auto read = [](Pair& p) -> base::Status {
    std::uint8_t buf[8];
    auto r = p.server->Read(buf);
    if (!r) return base::Fail(r.error());
    return {};
  };
  auto close_server = [](Pair& p) { (void)p.server->Close(); };
  const Case cases[] = {
      {"read", read, close_server},
      {"read with a deadline",
       [&](Pair& p) {
         p.server->SetReadDeadline(base::Clock::now() + 1h);
         return read(p);
       },
       close_server},
      {"accept",
       [](Pair& p) -> base::Status {
         auto a = p.ln->Accept();
         if (!a) return base::Fail(a.error());
         return {};
       },
       [](Pair& p) { p.ln->Close(); }},
      {"write to a peer that does not read",
       [](Pair& p) -> base::Status {
         std::vector<std::uint8_t> big(64 << 20);
         auto w = p.server->Write(big);
         if (!w) return base::Fail(w.error());
         return {};
       },
       close_server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Connect();
    ASSERT_TRUE(p.client && p.server);
    Blocked b([&] { return c.op(p); });
    std::this_thread::sleep_for(30ms);  // most likely blocked by now; it must end either way
    c.close(p);
    auto st = b.Ended();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrClosed)) << st.error().Text();
  }
}

// A burst of connections while the listener accepts: every one is taken.
// (Under Wine a listener that waited for readiness after a would-block
// accept could sleep for good with connections queued.)
TEST(Tcp, ListenerTakesEveryConnectionOfABurst) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  constexpr int kDialers = 1, kEach = 300, kAll = kDialers * kEach;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TcpConnPtr> taken;
  std::jthread acceptor([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      std::lock_guard lk(mu);
      taken.push_back(*c);
      cv.notify_all();
    }
  });
  std::vector<TcpConnPtr> dialled(kAll);
  {
    std::vector<std::jthread> dialers;
    for (int d = 0; d < kDialers; ++d) {
      dialers.emplace_back([&, d] {
        for (int i = 0; i < kEach; ++i) {
          auto c = DialTimeout((*ln)->Addr(), 5s);
          EXPECT_TRUE(c) << (c ? "" : c.error().Text());
          if (c) {
            EXPECT_TRUE(base::WriteAll(**c, std::string_view("x")));
            dialled[d * kEach + i] = *c;
          }
        }
      });
    }
  }
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [&] { return taken.size() == static_cast<size_t>(kAll); });
    EXPECT_EQ(taken.size(), static_cast<size_t>(kAll));
  }
  (*ln)->Close();
}

TEST(Tcp, ClosedConnectionEndsForThePeer) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.server->Close());
  EXPECT_EQ(ReadSome(*p.client), "<EOF>");
  std::uint8_t buf[8];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed));
}

TEST(Tcp, NewReadDeadlineReachesABlockedRead) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  Blocked b([&]() -> base::Status {
    std::uint8_t buf[8];
    auto r = p.server->Read(buf);  // no deadline yet
    if (!r) return base::Fail(r.error());
    return {};
  });
  std::this_thread::sleep_for(30ms);
  p.server->SetReadDeadline(base::Clock::now());
  auto st = b.Ended();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrTimeout)) << st.error().Text();
  // Still usable, and a stale wake-up does not end the next Read early.
  p.server->SetReadDeadline(std::nullopt);
  Blocked next([&]() -> base::Status {
    if (auto s = ReadSome(*p.server); s != "late") return base::Fail(base::Error(s));
    return {};
  });
  ASSERT_TRUE(base::WriteAll(*p.client, "late"));
  EXPECT_TRUE(next.Ended());
}

#ifdef __linux__
// The blocked thread's count of voluntary context switches (sleeps).
long VoluntarySwitches(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

// Waits (up to `limit`) until the thread is asleep in the kernel.
bool WaitAsleep(const std::string& tid, base::Duration limit) {
  auto until = base::Clock::now() + limit;
  while (base::Clock::now() < until) {
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// An idle connection costs nothing: a blocked Read sleeps until something
// happens rather than waking up to look.
TEST(Tcp, BlockedReadDoesNotWakeUpWhileIdle) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::string tid;
  base::Signal started;
  Blocked b([&]() -> base::Status {
    tid = std::filesystem::read_symlink("/proc/thread-self").filename().string();
    started.Fire();
    std::uint8_t buf[8];
    auto r = p.server->Read(buf);
    if (!r) return base::Fail(r.error());
    return {};
  });
  ASSERT_TRUE(started.Wait(10s));
  ASSERT_TRUE(WaitAsleep(tid, 10s)) << "the Read never went to sleep";
  long before = VoluntarySwitches(tid);
  std::this_thread::sleep_for(1s);
  long after = VoluntarySwitches(tid);
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 3) << "a blocked Read woke up " << after - before << " times in a second";
  (void)p.server->Close();
  auto st = b.Ended();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrClosed));
}
#endif

TEST(Tcp, DialRefusedAndCancelled) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  (*ln)->Close();
  ln->reset();
  auto c = DialTimeout(addr, 5s);
  EXPECT_FALSE(c);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  auto d = Dial(ctx, addr);
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::ErrCanceled));
}

// A name lookup that takes as long as the test wants. Its state is shared
// with the resolver's worker, which may still run a lookup that a dial gave
// up on after the test ended.
class SlowLookup : public ::testing::Test {
 protected:
  struct State {
    std::atomic<int> lookups{0};
    base::Wake started;
    base::Signal release;
  };
  void SetUp() override { prev_ = SetLookupForTesting(nullptr); }
  void TearDown() override {
    for (auto& st : states_) st->release.Fire();
    SetLookupForTesting(prev_);
  }
  // Name lookups from now on block until the state's release fires.
  std::shared_ptr<State> Install() {
    auto st = std::make_shared<State>();
    states_.push_back(st);
    SetLookupForTesting([st](const std::string&, std::uint16_t port) {
      st->lookups.fetch_add(1);
      st->started.Notify();
      st->release.Wait();
      return os::Resolve("127.0.0.1", port, false, true);
    });
    return st;
  }
  // Releases a blocked lookup before the thread waiting on it is joined.
  struct ReleaseOnExit {
    base::Signal& s;
    ~ReleaseOnExit() { s.Fire(); }
  };

  LookupFn prev_;
  std::vector<std::shared_ptr<State>> states_;
};

TEST_F(SlowLookup, ContextEndsTheDialDuringTheLookup) {
  struct Case {
    const char* name;
    std::function<base::ContextPtr()> ctx;
    bool cancel;
    const base::Error* want;
  };
  const Case cases[] = {
      {"cancel", [] { return base::Context::WithCancel(base::Context::Background()); }, true,
       &base::ErrCanceled},
      {"deadline", [] { return base::Context::WithTimeout(base::Context::Background(), 100ms); }, false,
       &base::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = Install();
    auto ctx = c.ctx();
    Blocked b([&]() -> base::Status {
      auto d = Dial(ctx, "slow.test:80");
      if (!d) return base::Fail(d.error());
      return {};
    });
    ReleaseOnExit release{lookup->release};
    if (c.cancel) {
      ASSERT_TRUE(lookup->started.Wait(10s));
      ctx->Cancel();
    }
    auto st = b.Ended();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().Text();
  }
}

TEST_F(SlowLookup, LookedUpNameIsDialledAndLiteralsNeedNoLookup) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::jthread acc([&] { (void)(*ln)->Accept(); });
  auto lookup = Install();
  lookup->release.Fire();
  auto c = DialTimeout(fmt::format("relay.test:{}", (*ln)->Port()), 5s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), (*ln)->Addr());
  EXPECT_EQ(lookup->lookups.load(), 1);
  auto lit = DialTimeout((*ln)->Addr(), 5s);
  EXPECT_TRUE(lit);
  EXPECT_EQ(lookup->lookups.load(), 1);
  (*ln)->Close();
}

// A process that looked names up ends: its resolver stops and joins its
// idle workers while the process exits. (On Windows that stop once waited,
// now and then, on something the exiting thread held, and the process never
// ended.) Each round is a child process of this test program running
// ResolverAtExit.Child only; the child ends itself with status 3 when its
// exit takes too long, so a round never hangs the parent.
constexpr const char* kExitChildFlag = "--resolver-exit-child";

bool IsExitChild() {
  for (const auto& a : ::testing::internal::GetArgvs()) {
    if (a == kExitChildFlag) return true;
  }
  return false;
}

// Ends the process with status 3 unless its destructor runs first, within
// `limit`. Made before the resolver, so it is destroyed after it when the
// process exits.
class ExitWatchdog {
 public:
  explicit ExitWatchdog(base::Duration limit)
      : th_([this, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [&] { return done_; })) {
            std::fputs("the process did not end: its exit is blocked\n", stderr);
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~ExitWatchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread th_;
};

TEST(ResolverAtExit, Child) {
  if (!IsExitChild()) GTEST_SKIP() << "run by ResolverAtExit.ProcessEndsAfterALookup";
  static ExitWatchdog watchdog(20s);
  // A worker takes the lookup and stays, idle, until the process exits.
  auto prev = SetLookupForTesting(
      [](const std::string&, std::uint16_t port) { return os::Resolve("127.0.0.1", port, false, true); });
  auto a = ResolveForDial(base::Context::WithTimeout(base::Context::Background(), 10s), "exit.test", 80);
  EXPECT_TRUE(a) << (a ? "" : a.error().Text());
  SetLookupForTesting(prev);
}

TEST(ResolverAtExit, ProcessEndsAfterALookup) {
  if (IsExitChild()) GTEST_SKIP();
  const std::string self = ::testing::internal::GetArgvs().at(0);
  const std::string cmd =
      fmt::format("\"{}\" --gtest_brief=1 --gtest_filter=ResolverAtExit.Child {}", self, kExitChildFlag);
  // The blocked exit was a Windows one (its C runtime's exit lock) and
  // showed in about one child of five on a loaded machine; elsewhere one
  // round shows that the child path works, without paying a sanitizer
  // build's start-up eight times.
#ifdef _WIN32
  constexpr int kRounds = 8;
#else
  constexpr int kRounds = 1;
#endif
  for (int round = 0; round < kRounds; ++round) {
    int rc = std::system(cmd.c_str());
    ASSERT_EQ(rc, 0) << "round " << round << ": " << cmd;
  }
}

TEST(Tcp, BadAddresses) {
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "a:b:c"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  auto v6 = SplitHostPort("[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
}

}  // namespace
}  // namespace vantrel::net
