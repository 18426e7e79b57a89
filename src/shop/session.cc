/*
 * Carries one session from dialing the link to its teardown. run builds the link, starts
 * acceptLoop and then only waits; each accepted stream becomes a task with its own job, and stop
 * ends the wait from another task through done_ and the cancel function. Flags, link and ping
 * times are shared under mu, so stop can arrive before, during or after the link's creation.
 */
#include "shop/session.h"

#include "link/streams.h"
#include "shop/side.h"

namespace vantrel::shop {

namespace {
constexpr base::Duration kNoticeShownFor = std::chrono::seconds(120);
}  // namespace

shopSession::shopSession(sessionDeps deps, std::string reqID, devices::LocalDevice device,
                         std::string techName, std::string room, base::Bytes peer, WallTime since)
    : deps_(std::move(deps)),
      reqID_(std::move(reqID)),
      device_(std::move(device)),
      techName_(std::move(techName)),
      room_(std::move(room)),
      peer_(std::move(peer)),
      since_(since) {}

shopSession::~shopSession() { tasks_.StopAll(); }

void shopSession::run() {
  host::Engine& e = deps_.engine;
  auto ctx = base::Context::WithCancel(e.Context());
  {
    base::MutexLock lk(mu);
    cancel_ = [ctx] { ctx->Cancel(); };
    // Stopped before it began: nothing to dial.
    if (stopped_) ctx->Cancel();
  }
  const auto& key = e.PrivateKey();
  link::Config cfg{
      .Role = 'R',
      .RelayAddr = deps_.relayAddr(),
      .Room = room_,
      .PrivateKey = base::Bytes(key.begin(), key.end()),
      .PeerKey = peer_,
  };
  cfg.OnPing = [this](base::Duration d) {
    base::MutexLock lk(mu);
    rtt_ = d;
    lastPing_ = base::Clock::now();
  };
  if (deps_.opt.LinkGiveUp > base::Duration::zero()) cfg.GiveUpAfter = deps_.opt.LinkGiveUp;
  if (deps_.testing.LinkConfig) deps_.testing.LinkConfig(cfg);
  std::shared_ptr<link::Link> l;
  if (!ctx->IsDone()) {
    auto made = link::Link::New(ctx, std::move(cfg));
    if (!made) {
      e.Logf("vantrel: session: {}", made.error());
    } else {
      l = std::move(*made);
    }
  }
  if (l) {
    {
      base::MutexLock lk(mu);
      // A stop that came earlier found no link here and sent no goodbye; its done_ still ends the
      // wait below.
      ms_ = l;
    }
    if (auto st = tasks_.Start([this, lp = l.get()] { acceptLoop(lp); }, nullptr); !st) {
      e.Logf("vantrel: session: {}", st.error());
    } else {
      // The link pings every 2 s and gives up after 60 s without an answer.
      (void)base::WaitAny({&ctx->Done(), &done_, &l->Done()});
      // Only a missing answer marks the link as lost; other endings leave lost_ false.
      if (auto why = l->Err(); !why && base::Is(why.error(), link::ErrNoAnswer)) {
        e.Logf("vantrel: session with {} ended: no answer", techName_);
        base::MutexLock lk(mu);
        lost_ = true;
      }
    }
    // The link first: every stream then fails, so the services end.
    l->Close();
  }
  // Joined before finish reads vin_, since a scan task may still be storing it.
  tasks_.StopAll();
  ctx->Cancel();
  finish();
  ended_.Fire();
}

void shopSession::abandon() {
  finish();
  ended_.Fire();
}

void shopSession::acceptLoop(link::Link* l) {
  for (;;) {
    auto s = l->Accept();
    if (!s) return;
    auto j = std::make_shared<job>();
    // Both callbacks share the job, so stopping the task also closes the device stream it may be
    // blocked on.
    auto st = tasks_.Start([this, s = *s, j] { serveOn(s, *j); },
                           [s = *s, j] {
                             j->stop();
                             (void)s->Close();
                           });
    if (!st) (void)(*s)->Close();
  }
}

void shopSession::stop(const std::string& reason) {
  std::shared_ptr<link::Link> l;
  std::function<void()> cancel;
  {
    base::MutexLock lk(mu);
    if (stopped_) return;
    stopped_ = true;
    // The copied pointer keeps the link alive after the unlock, even if run drops its own.
    l = ms_;
    cancel = cancel_;
  }
  // Sent before done_ is raised, because that lets run close the link carrying the goodbye.
  if (l)
    link::sendBye([&](std::string_view service) -> base::Result<base::StreamPtr> { return l->Open(service); },
                  reason);
  done_.Fire();
  if (cancel) cancel();
}

void shopSession::finish() {
  std::string vin;
  bool lost;
  {
    base::MutexLock lk(mu);
    // When the link ended by itself no stop has run; setting the flag here turns later stops into
    // no-ops.
    if (!stopped_) {
      stopped_ = true;
      done_.Fire();
    }
    vin = vin_;
    lost = lost_;
  }
  deps_.ended(this, vin, lost);
}

base::Duration shopSession::rttNow() {
  base::MutexLock lk(mu);
  return rtt_;
}

std::optional<base::TimePoint> shopSession::lastPing() {
  base::MutexLock lk(mu);
  return lastPing_;
}

shopSession::live shopSession::liveInfo(base::TimePoint now) {
  base::MutexLock lk(mu);
  live v;
  v.driver = driverOn_ > 0;
  // A notice stored at t shows at t + 119 s and is gone at t + 120 s.
  if (!notice_.empty() && now - noticeAt_ < kNoticeShownFor) v.notice = notice_;
  return v;
}

bool shopSession::job::add(const base::StreamPtr& s) {
  base::MutexLock lk(mu);
  // stop has already emptied the list, so a stream kept now would stay open.
  if (stopped) {
    (void)s->Close();
    return false;
  }
  open.push_back(s);
  return true;
}

void shopSession::job::stop() {
  std::vector<base::StreamPtr> all;
  {
    base::MutexLock lk(mu);
    stopped = true;
    // Swapping lets the closes run without the mutex and leaves a second stop nothing to close.
    all.swap(open);
  }
  for (auto& s : all) (void)s->Close();
}

}  // namespace vantrel::shop
