/*
 * Drives one session from dialling to the final report to the portal. run waits on the link while
 * acceptLoop gives each incoming stream its own task and job; stop may come from another task at
 * any moment, and finish settles the engine's and the portal's records. The mu-guarded stopped_,
 * cancel_ and ms_ let stop and run meet in either order.
 */
#include "app/shop_session.h"

#include "app/app.h"
#include "app/streams.h"

namespace vantrel::app {

namespace {
constexpr base::Duration kNoticeShownFor = std::chrono::seconds(120);
}  // namespace

shopSession::shopSession(App* app, std::string reqID, LocalDevice device, std::string techName,
                         std::string room, base::Bytes peer, WallTime since)
    : app_(app),
      reqID_(std::move(reqID)),
      device_(std::move(device)),
      techName_(std::move(techName)),
      room_(std::move(room)),
      peer_(std::move(peer)),
      since_(since) {}

// The tasks hold a raw this, so they are joined before the members go away.
shopSession::~shopSession() { tasks_.StopAll(); }

void shopSession::run() {
  auto ctx = base::Context::WithCancel(app_->ctx);
  {
    // Storing cancel_ and reading stopped_ under one lock closes the gap: an earlier stop is seen
    // here, and a later one finds cancel_ to call.
    std::lock_guard lk(mu);
    cancel_ = [ctx] { ctx->Cancel(); };
    // Stopped before it began: nothing to dial.
    if (stopped_) ctx->Cancel();
  }
  std::string addr;
  {
    std::lock_guard lk(app_->mu);
    addr = app_->relayAddr(app_->relayHost);
  }
  link::Config cfg{
      .Role = 'R',
      .RelayAddr = addr,
      .Room = room_,
      .PrivateKey = base::Bytes(app_->priv.begin(), app_->priv.end()),
      .PeerKey = peer_,
  };
  cfg.OnPing = [this](base::Duration d) {
    std::lock_guard lk(mu);
    rtt_ = d;
  };
  if (app_->opt.LinkConfig) app_->opt.LinkConfig(cfg);
  std::shared_ptr<link::Link> l;
  if (!ctx->IsDone()) {
    auto made = link::Link::New(ctx, std::move(cfg));
    if (!made) {
      app_->logf("vantrel: session: {}", made.error());
    } else {
      l = std::move(*made);
    }
  }
  if (l) {
    {
      std::lock_guard lk(mu);
      ms_ = l;
    }
    // The raw pointer stays valid because l outlives tasks_.StopAll() below. The task has no stop
    // callback; closing the link makes Accept fail and ends it.
    if (auto st = tasks_.Start([this, lp = l.get()] { acceptLoop(lp); }, nullptr); !st) {
      app_->logf("vantrel: session: {}", st.error());
    } else {
      // The link pings every 2 s and gives up after 60 s without an answer.
      (void)base::WaitAny({&ctx->Done(), &done_, &l->Done()});
      if (auto why = l->Err(); !why && base::Is(why.error(), link::ErrNoAnswer)) {
        app_->logf("vantrel: session with {} ended: no answer", techName_);
      }
    }
    // The link first: every stream then fails, so the services end.
    l->Close();
  }
  // Joined before finish, so a scan in these tasks can no longer change vin_ when finish reads it.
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
    // Shared by the task and its stop callback, which closes the device streams that serveOn may
    // be blocked on.
    auto j = std::make_shared<job>();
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
    std::lock_guard lk(mu);
    if (stopped_) return;
    stopped_ = true;
    l = ms_;
    cancel = cancel_;
  }
  // The goodbye goes out before done_ fires, because run wakes on done_ and closes the link.
  if (l)
    sendBye([&](std::string_view service) -> base::Result<base::StreamPtr> { return l->Open(service); },
            reason);
  done_.Fire();
  if (cancel) cancel();
}

void shopSession::finish() {
  std::string vin;
  {
    std::lock_guard lk(mu);
    if (!stopped_) {
      stopped_ = true;
      done_.Fire();
    }
    vin = vin_;
  }
  std::string s;
  {
    std::lock_guard lk(app_->mu);
    // A newer session on the same device is left alone.
    if (auto it = app_->sessions.find(device_.ID); it != app_->sessions.end() && it->second.get() == this) {
      app_->sessions.erase(it);
    }
    s = app_->sid;
  }
  // vin stays empty when no scan succeeded.
  if (!s.empty()) (void)app_->opt.Portal->LinkEnd(s, reqID_, vin);
  // The portal soon lists the device as free again.
  app_->startTick();
}

base::Duration shopSession::rttNow() {
  std::lock_guard lk(mu);
  return rtt_;
}

shopSession::live shopSession::liveInfo(base::TimePoint now) {
  std::lock_guard lk(mu);
  live v;
  v.driver = driverOn_ > 0;
  // A notice 119 s old is still shown; at exactly 120 s it is not.
  if (!notice_.empty() && now - noticeAt_ < kNoticeShownFor) v.notice = notice_;
  return v;
}

bool shopSession::job::add(const base::StreamPtr& s) {
  std::lock_guard lk(mu);
  // A stream opened while the stop was running would otherwise miss its sweep of the list and stay
  // open.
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
    std::lock_guard lk(mu);
    stopped = true;
    all.swap(open);
  }
  for (auto& s : all) (void)s->Close();
}

}  // namespace vantrel::app
