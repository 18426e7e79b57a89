// The few OS facilities the pass-thru library needs: locks and a condition
// variable, one thread, a loopback TCP socket, deadlines by the OS's clocks
// and the key file. One implementation per OS (platform_posix.cc, platform_windows.cc);
// nothing else in the library sees an OS header.
//
// Nothing here throws except on failing memory (operator new).
//
// The locks carry clang's thread-safety annotations (the macros of
// base/thread_annotations.h, which is macros only and the one header of
// ours the library sees besides the wire format), so that the fields they
// guard are checked like those of base::Mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/thread_annotations.h"

namespace vantrel::j2534dll::os {

// An exclusive lock (an SRW lock on Windows). Not recursive.
class VANTREL_CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() VANTREL_ACQUIRE();
  void Unlock() VANTREL_RELEASE();
  // Tells the analysis that the caller holds the lock, where it cannot see
  // it (a callback run under the lock through a function pointer).
  void AssertHeld() const VANTREL_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  struct Impl;
  Impl* impl_;
};

// Holds a Mutex for one scope.
class VANTREL_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) VANTREL_ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~Lock() VANTREL_RELEASE() { m_.Unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& m_;
};

class CondVar {
 public:
  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  // Waits at most ms milliseconds with m held (released while waiting,
  // held again on return: the analysis sees it held throughout); may return
  // early, so callers re-check their condition.
  void WaitFor(Mutex& m, std::uint32_t ms) VANTREL_REQUIRES(m);
  void NotifyAll();

 private:
  struct Impl;
  Impl* impl_;
};

// One joinable thread.
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Starts fn(arg); false when the OS refuses.
  bool Start(void (*fn)(void*), void* arg);
  bool Started() const { return impl_ != nullptr; }
  // Waits at most ms for the thread to end and releases it. false: it did
  // not end in time (it is then left to run, and must not touch anything
  // the caller frees).
  bool Join(std::uint32_t ms);

  struct Impl;  // the backend's; its thread entry needs it

 private:
  Impl* impl_ = nullptr;
};

// Starts the sockets library once (Windows Sockets 2.2); true when ready.
bool NetStart();

// A blocking TCP connection. Shutdown may be called from any thread while
// another is blocked in Recv, and ends that Recv.
class Socket {
 public:
  // Connects to 127.0.0.1:port with no-delay on; nullptr on failure.
  static Socket* ConnectLoopback(std::uint16_t port);
  ~Socket();  // closes
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The whole buffer, in pieces of at most 65,536 bytes; false on failure.
  bool SendAll(const std::uint8_t* p, std::size_t n);
  // Exactly n bytes; false on failure, timeout or end of stream.
  bool RecvAll(std::uint8_t* p, std::size_t n);
  // Receive time-out in milliseconds; 0: none.
  bool SetRecvTimeout(std::uint32_t ms);
  // Waits at most ms for something to read (or the end of the stream, or a
  // failure: the next read then tells). false: the time ran out.
  bool WaitReadable(std::uint32_t ms);
  void ShutdownBoth();

 private:
  explicit Socket(std::intptr_t h) : h_(h) {}
  std::intptr_t h_;
};

// A moment ms milliseconds from now by every clock an application may time
// the library with: on Windows the performance counter and the tick count
// (GetTickCount, GetTickCount64), which steps coarsely and lags the counter
// by up to a step; elsewhere CLOCK_MONOTONIC. It has passed only once it has
// passed by each of them, so that a wait of T ms never looks shorter than T
// to the application, whichever of them it reads.
class Deadline {
 public:
  explicit Deadline(std::uint32_t ms);
  bool Passed() const;
  // The longest time left by any of the clocks, rounded up to whole
  // milliseconds: at least 1 until the moment has passed, then 0.
  std::uint32_t LeftMs() const;

 private:
  std::uint64_t at_[2] = {};  // per clock, in its own units
};

// Reads at most max bytes of the key file in the default data folder into
// *out. false when the folder cannot be named or the file cannot be opened.
bool ReadKeyFile(std::size_t max, std::string* out);

}  // namespace vantrel::j2534dll::os
