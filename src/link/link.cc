#include "link/link.h"

#include <system_error>

#include "resilient/relay_redialer.h"

namespace vantrel::link {

const base::Error ErrNoAnswer = base::Error::Sentinel("link: no answer");

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultPingInterval = 2s;
constexpr base::Duration kDefaultGiveUpAfter = 60s;
constexpr base::Duration kDefaultPingTimeout = 5s;
constexpr size_t kMaxRoom = 64;

}  // namespace

Link::Link(Private, Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.PingInterval <= base::Duration::zero()) cfg_.PingInterval = kDefaultPingInterval;
  if (cfg_.GiveUpAfter <= base::Duration::zero()) cfg_.GiveUpAfter = kDefaultGiveUpAfter;
  if (cfg_.PingTimeout <= base::Duration::zero()) cfg_.PingTimeout = kDefaultPingTimeout;
}

Link::~Link() { Close(); }

base::Result<std::unique_ptr<Link>> Link::New(const base::ContextPtr& ctx, Config cfg) {
  if (cfg.Role != 'I' && cfg.Role != 'R') return base::Fail(base::Error("link: role must be I or R"));
  if (!cfg.Redial) {
    if (cfg.RelayAddr.empty()) return base::Fail(base::Error("link: relay address is required"));
    // The relay would refuse it on every redial, and redials never give up.
    if (cfg.Room.empty() || cfg.Room.size() > kMaxRoom) {
      return base::Failf("link: room must be 1..{} bytes", kMaxRoom);
    }
  }
  auto l = std::make_unique<Link>(Private{}, std::move(cfg));
  Config& c = l->cfg_;
  l->ctx_ = base::Context::WithCancel(ctx ? ctx : base::Context::Background());

  resilient::Redialer dial =
      c.Redial ? c.Redial : resilient::RelayRedialer(c.RelayAddr, c.Room, c.Role, {c.PrivateKey, c.PeerKey});
  resilient::Options opts;
  opts.Redial = [dial = std::move(dial),
                 onErr = c.OnRedialError](const base::ContextPtr& rc) -> base::Result<base::StreamPtr> {
    auto r = dial(rc);
    if (!r && onErr && !rc->IsDone()) onErr(r.error());
    return r;
  };
  auto conn = resilient::Conn::New(l->ctx_, std::move(opts));
  if (!conn) {
    l->ctx_->Cancel();
    return base::Fail(conn.error());
  }
  l->conn_ = *conn;
  l->sess_ = mux::Session::New(l->conn_, c.Role == 'I', {.PingTimeout = c.PingTimeout, .BufferedConn = true});
  if (l->sess_->Done().Fired()) {
    // Only a session whose tasks could not start has ended already.
    auto why = l->sess_->Err();
    l->Close();
    return base::Fail(why ? mux::ErrClosed : why.error());
  }
  try {
    l->pinger_ = std::jthread([p = l.get()](std::stop_token st) { p->pingLoop(std::move(st)); });
  } catch (const std::system_error& e) {
    l->Close();
    return base::Failf("link: cannot start a task: {}", e.what());
  }
  return l;
}

base::Result<mux::StreamPtr> Link::Open(std::string_view service) { return sess_->Open(service); }

base::Result<mux::StreamPtr> Link::Accept() { return sess_->Accept(); }

std::pair<base::Duration, base::TimePoint> Link::LastPing() const {
  base::MutexLock lk(mu_);
  return {rtt_, answeredAt_};
}

std::pair<std::uint64_t, base::TimePoint> Link::Drops() const { return conn_->Drops(); }

base::Waitable& Link::DropNotice() { return conn_->DropNotice(); }

base::Signal& Link::Linked() { return linked_; }

base::Signal& Link::Done() { return done_; }

base::Status Link::Err() const {
  base::MutexLock lk(mu_);
  return err_;
}

bool Link::WaitAcknowledged(base::Duration timeout) { return conn_->WaitAcknowledged(timeout); }

void Link::Close() {
  base::MutexLock lk(closeMu_);
  pinger_.request_stop();
  end({});
  if (pinger_.joinable()) pinger_.join();
}

void Link::end(base::Status why) {
  {
    base::MutexLock lk(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(why);
  }
  // The mux first, so that its streams end with mux::ErrClosed rather than
  // with whatever the closing link makes them read; both wait for their
  // tasks.
  if (sess_) sess_->Close();
  if (conn_) (void)conn_->Close();
  if (ctx_) ctx_->Cancel();
  done_.Fire();
}

void Link::pingLoop(std::stop_token st) {
  base::Signal stop;
  std::stop_callback onStop(st, [&stop] { stop.Fire(); });
  auto lastAnswer = base::Clock::now();  // the start counts as an answer
  for (bool first = true;; first = false) {
    // The first ping goes at once: the sooner the peer is seen, the sooner
    // the link shows as up.
    if (!first && base::WaitAny({&stop, &ctx_->Done(), &sess_->Done()}, cfg_.PingInterval) >= 0) break;
    auto rtt = sess_->Ping();
    auto now = base::Clock::now();
    if (rtt) {
      lastAnswer = now;
      {
        base::MutexLock lk(mu_);
        rtt_ = *rtt;
        answeredAt_ = now;
      }
      if (cfg_.OnPing) cfg_.OnPing(*rtt);
      linked_.Fire();
      continue;
    }
    if (stop.Fired() || ctx_->IsDone() || sess_->Done().Fired()) break;
    // A failed ping counts only once the give-up time has passed: one lost
    // answer during a redial is normal.
    if (now - lastAnswer > cfg_.GiveUpAfter) {
      end(base::Fail(ErrNoAnswer));
      return;
    }
  }
  if (stop.Fired()) return;  // Close ends the link
  if (ctx_->IsDone()) {
    end(ctx_->Err());
    return;
  }
  auto e = sess_->Err();
  end(e ? base::Fail(mux::ErrClosed) : base::Fail(e.error()));
}

}  // namespace vantrel::link
