#include "net/resolver.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vantrel::net {

namespace {

// Workers are started as lookups need them, up to this many; a lookup that
// hangs (an unreachable name server) holds one, so a few more keep the
// others going. Lookups beyond that wait in the queue.
constexpr size_t kMaxWorkers = 4;

struct Lookup {
  std::string host;
  std::uint16_t port = 0;
  LookupFn fn;
  std::atomic<bool> abandoned{false};
  base::Signal done;
  std::optional<base::Result<std::vector<os::Addr>>> result;  // set before done fires
};

class Resolver {
 public:
  static Resolver& Get() {
    static Resolver r;
    return r;
  }

  // Runs while the process exits, on the thread that called exit(), which
  // on Windows holds the C runtime's exit lock meanwhile: a worker must end
  // without anything that may take that lock. So the workers stop on a flag
  // of their own under mu_, not on a std::stop_token: the C++ runtime of the
  // Windows build synchronises a stop callback that is still running with a
  // semaphore whose first use registers a static destructor (atexit), and a
  // worker doing that here blocked the exit for good.
  ~Resolver() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      workers = std::move(workers_);
    }
    cv_.notify_all();
    for (auto& w : workers) w.join();
  }

  base::Result<std::vector<os::Addr>> Resolve(const base::ContextPtr& ctx, std::shared_ptr<Lookup> job) {
    {
      std::lock_guard lk(mu_);
      // A dial while the process exits: no worker is started any more.
      if (stopping_) return base::Fail(base::ErrClosed);
      queue_.push_back(job);
      if (idle_ == 0 && workers_.size() < kMaxWorkers) {
        workers_.emplace_back([this] { Work(); });
      }
    }
    cv_.notify_one();
    int got = base::WaitAny({&job->done, &ctx->Done()});
    if (got == 0) return std::move(*job->result);
    job->abandoned = true;
    if (auto e = ctx->Err(); !e) return base::Fail(e.error());
    return base::Fail(base::ErrCanceled);
  }

 private:
  Resolver() = default;

  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      if (job->abandoned) continue;
      lk.unlock();
      job->result = job->fn(job->host, job->port);
      job->done.Fire();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Lookup>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

std::mutex lookup_mu;
LookupFn& TestLookup() {
  static LookupFn fn;
  return fn;
}

}  // namespace

LookupFn SetLookupForTesting(LookupFn fn) {
  std::lock_guard lk(lookup_mu);
  return std::exchange(TestLookup(), std::move(fn));
}

base::Result<std::vector<os::Addr>> ResolveForDial(const base::ContextPtr& ctx, const std::string& host,
                                                   std::uint16_t port) {
  if (auto e = ctx->Err(); !e) return base::Fail(e.error());
  if (auto lit = os::Resolve(host, port, false, true)) return lit;
  auto job = std::make_shared<Lookup>();
  job->host = host;
  job->port = port;
  {
    std::lock_guard lk(lookup_mu);
    job->fn = TestLookup();
  }
  if (!job->fn) job->fn = [](const std::string& h, std::uint16_t p) { return os::Resolve(h, p, false); };
  return Resolver::Get().Resolve(ctx, std::move(job));
}

}  // namespace vantrel::net
