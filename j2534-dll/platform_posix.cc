// POSIX implementation of the pass-thru library's OS layer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "platform.h"

namespace vantrel::j2534dll::os {

// Lives behind a pointer so that platform.h needs no pthread header. CondVar is a friend of Mutex
// because its wait needs the raw pthread mutex.
struct Mutex::Impl {
  pthread_mutex_t m;
};

Mutex::Mutex() : impl_(new Impl) { pthread_mutex_init(&impl_->m, nullptr); }
Mutex::~Mutex() {
  pthread_mutex_destroy(&impl_->m);
  delete impl_;
}
// The OS lock itself: the analysis cannot follow it.
void Mutex::Lock() VANTREL_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&impl_->m); }
void Mutex::Unlock() VANTREL_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&impl_->m); }

struct CondVar::Impl {
  pthread_cond_t c;
};

CondVar::CondVar() : impl_(new Impl) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  // Must be the clock WaitFor reads. The default is the wall clock, against which a monotonic
  // deadline would normally be long past, and waits would return at once.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&impl_->c, &a);
  pthread_condattr_destroy(&a);
}
CondVar::~CondVar() {
  pthread_cond_destroy(&impl_->c);
  delete impl_;
}

// Turns the relative time into the absolute deadline pthreads wants. A time-out, a notification
// and a spurious wake-up look the same to the caller.
void CondVar::WaitFor(Mutex& m, std::uint32_t ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // The carry keeps tv_nsec below one second, as the wait requires. With tv_nsec at 900,000,000
  // and ms 1250, ns is 1,150,000,000: two seconds are added and 150,000,000 ns remain.
  std::uint64_t ns = static_cast<std::uint64_t>(t.tv_nsec) + static_cast<std::uint64_t>(ms % 1000) * 1000000;
  t.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  pthread_cond_timedwait(&impl_->c, &m.impl_->m, &t);
}

void CondVar::NotifyAll() { pthread_cond_broadcast(&impl_->c); }

// The thread's end is signalled through its own lock, so that Join can wait
// with a time limit on any POSIX system.
struct Thread::Impl {
  pthread_t t;
  void (*fn)(void*);
  void* arg;
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c;
  // done and orphan are exchanged under m, which settles who frees this object: Join when it sees
  // done, the thread when it sees orphan.
  bool done = false;
  bool orphan = false;  // Join gave up: the thread frees this itself
};

namespace {
void* threadMain(void* p) {
  auto* impl = static_cast<Thread::Impl*>(p);
  impl->fn(impl->arg);
  pthread_mutex_lock(&impl->m);
  impl->done = true;
  // Copied under the lock: once it is released, a waiting Join may delete impl, so only an
  // orphaned thread may touch it again.
  bool orphan = impl->orphan;
  pthread_cond_broadcast(&impl->c);
  pthread_mutex_unlock(&impl->m);
  if (orphan) {
    pthread_cond_destroy(&impl->c);
    delete impl;
  }
  return nullptr;
}
}  // namespace

// Does not wait: a thread still running is detached and left to free its own Impl.
Thread::~Thread() { Join(0); }

bool Thread::Start(void (*fn)(void*), void* arg) {
  // One thread at a time; after a Join the object can be started again.
  if (impl_) return false;
  auto* impl = new Impl;
  // Filled in before pthread_create, since the new thread may read them at once.
  impl->fn = fn;
  impl->arg = arg;
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&impl->c, &a);
  pthread_condattr_destroy(&a);
  if (pthread_create(&impl->t, nullptr, threadMain, impl) != 0) {
    pthread_cond_destroy(&impl->c);
    delete impl;
    return false;
  }
  impl_ = impl;
  return true;
}

bool Thread::Join(std::uint32_t ms) {
  if (!impl_) return true;
  Impl* impl = impl_;
  // Cleared first, so a second Join, or the destructor after it, finds nothing to do.
  impl_ = nullptr;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  // One carry is enough, as both parts are below a second. With tv_nsec at 700,000,000 and ms 2500
  // the sum is 1,200,000,000, which becomes one more second and 200,000,000 ns.
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000;
  }
  pthread_mutex_lock(&impl->m);
  // done is tested before waiting, so a thread that has ended is collected even with ms 0; the
  // loop absorbs spurious wake-ups.
  while (!impl->done) {
    if (pthread_cond_timedwait(&impl->c, &impl->m, &t) == ETIMEDOUT) break;
  }
  bool done = impl->done;
  if (!done) impl->orphan = true;
  pthread_mutex_unlock(&impl->m);
  if (!done) {
    // Never expected (a shut-down socket ends the reader at once); the
    // thread then cleans up after itself.
    pthread_detach(impl->t);
    return false;
  }
  // done is set shortly before the thread really ends, so it must be joined before impl is
  // deleted.
  pthread_join(impl->t, nullptr);
  pthread_cond_destroy(&impl->c);
  delete impl;
  return true;
}

bool NetStart() { return true; }

Socket* Socket::ConnectLoopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps programs started by the host from inheriting the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    ::close(fd);
    return nullptr;
  }
  // Small requests then go out without waiting for earlier data to be acknowledged. A failure is
  // ignored, since the connection works without it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return new Socket(fd);
}

Socket::~Socket() { ::close(static_cast<int>(h_)); }

// send may take less than it was offered, so the loop moves on by what was really taken. 100,000
// bytes are offered first as 65,536.
bool Socket::SendAll(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    std::size_t piece = n < 65536 ? n : 65536;
    // MSG_NOSIGNAL: a closed peer must not raise SIGPIPE in the host.
    ssize_t w = ::send(static_cast<int>(h_), p, piece, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool Socket::RecvAll(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(static_cast<int>(h_), p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // 0 is the peer's end of stream; a receive time-out arrives as a negative result. Bytes read
    // so far are not reported, so the caller loses its place in the stream. The time-out applies
    // to each recv, not to the whole buffer.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool Socket::SetRecvTimeout(std::uint32_t ms) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500,000 µs.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(static_cast<int>(h_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool Socket::WaitReadable(std::uint32_t ms) {
  // poll's limit is an int of milliseconds: longer waits come back early
  // and the caller waits again.
  int limit = ms < 0x7FFFFFFFu ? static_cast<int>(ms) : 0x7FFFFFFF;
  pollfd p{static_cast<int>(h_), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, limit);
  } while (r < 0 && errno == EINTR);
  // A failure counts as readable: the read reports it.
  return r != 0;
}

// Leaves the descriptor open, so a thread blocked in recv wakes up without the number being reused
// under it.
void Socket::ShutdownBoth() { ::shutdown(static_cast<int>(h_), SHUT_RDWR); }

namespace {

std::uint64_t monotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

// One clock: at_[0] in CLOCK_MONOTONIC nanoseconds.
Deadline::Deadline(std::uint32_t ms) { at_[0] = monotonicNs() + static_cast<std::uint64_t>(ms) * 1000000u; }

bool Deadline::Passed() const { return monotonicNs() >= at_[0]; }

std::uint32_t Deadline::LeftMs() const {
  std::uint64_t now = monotonicNs();
  if (now >= at_[0]) return 0;
  std::uint64_t left = (at_[0] - now + 999999) / 1000000;
  return left < 0xFFFFFFFFu ? static_cast<std::uint32_t>(left) : 0xFFFFFFFFu;
}

bool ReadKeyFile(std::size_t max, std::string* out) {
  // The engine's default data folder on Linux.
  std::string path;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset.
  if (xdg && *xdg) {
    path = std::string(xdg) + "/Vantrel/j2534.key";
  } else if (home && *home) {
    path = std::string(home) + "/.local/share/Vantrel/j2534.key";
  } else {
    return false;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  out->assign(max, '\0');
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until max, the end of the file or an error.
  // An empty file also gives true, with *out empty.
  while (got < max) {
    ssize_t r = ::read(fd, out->data() + got, max - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out->resize(got);
  return true;
}

}  // namespace vantrel::j2534dll::os
