// Windows implementation of the pass-thru library's OS layer: Windows
// Sockets 2, a system thread, slim reader/writer locks and condition
// variables.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform.h"

namespace vantrel::j2534dll::os {

// An SRW lock needs no clean-up call, so the destructor only frees the memory.
struct Mutex::Impl {
  SRWLOCK l = SRWLOCK_INIT;
};

Mutex::Mutex() : impl_(new Impl) {}
Mutex::~Mutex() { delete impl_; }
// The OS lock itself: the analysis cannot follow it.
void Mutex::Lock() VANTREL_NO_THREAD_SAFETY_ANALYSIS { AcquireSRWLockExclusive(&impl_->l); }
void Mutex::Unlock() VANTREL_NO_THREAD_SAFETY_ANALYSIS { ReleaseSRWLockExclusive(&impl_->l); }

struct CondVar::Impl {
  CONDITION_VARIABLE c = CONDITION_VARIABLE_INIT;
};

CondVar::CondVar() : impl_(new Impl) {}
CondVar::~CondVar() { delete impl_; }
// The last argument, 0, says that the lock is held in exclusive mode, which is how Lock takes it.
// The result is dropped; callers test their condition again.
void CondVar::WaitFor(Mutex& m, std::uint32_t ms) {
  SleepConditionVariableSRW(&impl_->c, &m.impl_->l, ms, 0);
}
void CondVar::NotifyAll() { WakeAllConditionVariable(&impl_->c); }

// Belongs to the Thread object until Join; the thread reads fn and arg from it.
struct Thread::Impl {
  HANDLE h = nullptr;
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};

namespace {
DWORD WINAPI threadMain(LPVOID p) {
  auto* impl = static_cast<Thread::Impl*>(p);
  impl->fn(impl->arg);
  return 0;
}
}  // namespace

// Only tests whether the thread has ended; one still running is left to run.
Thread::~Thread() { Join(0); }

bool Thread::Start(void (*fn)(void*), void* arg) {
  if (impl_) return false;
  auto* impl = new Impl;
  // Set before CreateThread, as the new thread may read them at once.
  impl->fn = fn;
  impl->arg = arg;
  impl->h = CreateThread(nullptr, 0, threadMain, impl, 0, nullptr);
  if (!impl->h) {
    delete impl;
    return false;
  }
  impl_ = impl;
  return true;
}

bool Thread::Join(std::uint32_t ms) {
  if (!impl_) return true;
  Impl* impl = impl_;
  impl_ = nullptr;
  // With ms 0 this only tests for the end. Closing the handle afterwards does not stop a thread
  // that is still running.
  bool done = WaitForSingleObject(impl->h, ms) == WAIT_OBJECT_0;
  CloseHandle(impl->h);
  // A thread that did not end keeps using its Impl: leave it.
  if (done) delete impl;
  return done;
}

// Must have succeeded before ConnectLoopback, as Winsock refuses to create sockets until then.
bool NetStart() {
  WSADATA d;
  return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}

Socket* Socket::ConnectLoopback(std::uint16_t port) {
  // Not inheritable: a child process of the host must not keep the
  // connection open.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // Older systems refuse the no-inherit flag; a plain socket is then used instead.
  if (s == INVALID_SOCKET) s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return nullptr;
  }
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return new Socket(static_cast<std::intptr_t>(s));
}

Socket::~Socket() { closesocket(static_cast<SOCKET>(h_)); }

bool Socket::SendAll(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // send takes an int, so the size is limited before the cast. It may accept less than the
    // piece, and the loop goes on from there.
    int piece = n < 65536 ? static_cast<int>(n) : 65536;
    int w = send(static_cast<SOCKET>(h_), reinterpret_cast<const char*>(p), piece, 0);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool Socket::RecvAll(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // A length above the int range would turn negative in the cast, so one call asks for at most
    // 0x40000000 bytes.
    int piece = n < 0x40000000 ? static_cast<int>(n) : 0x40000000;
    int r = recv(static_cast<SOCKET>(h_), reinterpret_cast<char*>(p), piece, 0);
    // Covers the peer's end of stream (0) as well as errors and time-outs; the bytes received
    // before it are not reported.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool Socket::SetRecvTimeout(std::uint32_t ms) {
  // Windows takes this option as a DWORD of milliseconds, not as a timeval.
  DWORD v = ms;
  return setsockopt(static_cast<SOCKET>(h_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v),
                    sizeof v) == 0;
}

// The handle stays open until the destructor, so a thread blocked in recv returns while its socket
// still exists.
void Socket::ShutdownBoth() { shutdown(static_cast<SOCKET>(h_), SD_BOTH); }

bool Socket::WaitReadable(std::uint32_t ms) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(static_cast<SOCKET>(h_), &r);
  timeval tv{};
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  // A failure (SOCKET_ERROR) counts as readable: the read reports it.
  return select(0, &r, nullptr, nullptr, &tv) != 0;
}

namespace {

// The performance counter in nanoseconds.
std::uint64_t counterNs() {
  static const LONGLONG freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  // Split to keep the product in range.
  std::uint64_t q = static_cast<std::uint64_t>(c.QuadPart / freq);
  std::uint64_t r = static_cast<std::uint64_t>(c.QuadPart % freq);
  return q * 1000000000u + r * 1000000000u / static_cast<std::uint64_t>(freq);
}

}  // namespace

// at_[0]: the performance counter in nanoseconds; at_[1]: the tick count in
// milliseconds (GetTickCount is its low 32 bits).
Deadline::Deadline(std::uint32_t ms) {
  at_[0] = counterNs() + static_cast<std::uint64_t>(ms) * 1000000u;
  at_[1] = GetTickCount64() + ms;
}

bool Deadline::Passed() const { return counterNs() >= at_[0] && GetTickCount64() >= at_[1]; }

std::uint32_t Deadline::LeftMs() const {
  std::uint64_t now = counterNs();
  std::uint64_t tick = GetTickCount64();
  std::uint64_t left = now < at_[0] ? (at_[0] - now + 999999) / 1000000 : 0;
  if (tick < at_[1] && at_[1] - tick > left) left = at_[1] - tick;
  return left < 0xFFFFFFFFu ? static_cast<std::uint32_t>(left) : 0xFFFFFFFFu;
}

bool ReadKeyFile(std::size_t max, std::string* out) {
  // %LOCALAPPDATA%\Vantrel\j2534.key; the variable is taken when it holds 1
  // to 259 characters.
  wchar_t dir[261];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", dir, 261);
  // 0 means the variable is missing or empty. When the buffer is too small the call returns the
  // size needed, which is above 259 and refused as well.
  if (n == 0 || n > 259) return false;
  std::wstring path(dir, n);
  path += L"\\Vantrel\\j2534.key";
  // Shares reading, writing and deleting, so holding the file open here does not keep another
  // process from replacing it.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  out->assign(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    DWORD r = 0;
    // Success with r 0 is the end of the file. An error also ends the loop, and what was read so
    // far is kept.
    if (!ReadFile(f, out->data() + got, static_cast<DWORD>(max - got), &r, nullptr) || r == 0) break;
    got += r;
  }
  CloseHandle(f);
  out->resize(got);
  return true;
}

}  // namespace vantrel::j2534dll::os
