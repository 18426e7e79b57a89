/*
 * Implements the tests' OS layer with POSIX sockets and dlopen. ListenLoopback gives a listener,
 * whose Accept hands out connections as shared streams until Stop is called from another thread.
 * Both socket classes own their descriptor: shutting down wakes a blocked thread, while closing
 * waits for the destructor. LoadLib keeps one loaded library for the whole process.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "testos.h"

namespace vantrel::j2534dll::testing {

namespace {

// Shutdown leaves the descriptor open, so its number cannot be reused while another thread is
// still inside Read or Write.
class PosixConn : public TestConn {
 public:
  explicit PosixConn(int fd) : fd_(fd) {}
  ~PosixConn() override { ::close(fd_); }
  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    for (;;) {
      // May return fewer bytes than asked for; 0 means the peer has closed and is reported as
      // ErrEOF.
      ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Failf("recv: {}", errno);
      if (r == 0) return base::Fail(base::ErrEOF);
      return static_cast<size_t>(r);
    }
  }
  base::Result<size_t> Write(base::ByteSpan buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      // send may take only part of the buffer, so the loop goes on from done. Without
      // MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the test
      // process.
      ssize_t w = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return base::Failf("send: {}", errno);
      done += static_cast<size_t>(w);
    }
    return done;
  }
  base::Status Close() override {
    Shutdown();
    return {};
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class PosixListener : public TestListener {
 public:
  explicit PosixListener(int fd) : fd_(fd) {}
  ~PosixListener() override { ::close(fd_); }
  std::shared_ptr<TestConn> Accept() override {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && errno == EINTR) continue;
      // A client that got in while Stop was running is closed here, not handed out.
      if (stopped_) {
        if (c >= 0) ::close(c);
        return nullptr;
      }
      if (c < 0) return nullptr;
      // Turns off Nagle's delay, so small frames leave at once and do not distort timed tests.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_shared<PosixConn>(c);
    }
  }
  void Stop() override {
    // Set before the shutdown, so an Accept woken by it already sees the flag.
    stopped_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // ends accept on Linux
  }

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

// The first successful load is kept, and later calls return it whatever path they give. A failure
// is not kept, so the next call tries again.
const Lib* LoadLib(const std::string& path, std::string* err) {
  static std::mutex mu;
  static Lib* lib = nullptr;
  std::lock_guard<std::mutex> l(mu);
  if (lib) return lib;
  // RTLD_NOW makes unresolved symbols fail here, not in the middle of a test.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    *err = ::dlerror();
    return nullptr;
  }
  auto* out = new Lib;
  bool ok = true;
  // Carries on after a missing name, so *err lists all of them.
  auto sym = [&](auto& f, const char* name) {
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(h, name));
    if (!f) {
      ok = false;
      *err += std::string("missing export ") + name + "; ";
    }
  };
  sym(out->Open, "PassThruOpen");
  sym(out->Close, "PassThruClose");
  sym(out->Connect, "PassThruConnect");
  sym(out->Disconnect, "PassThruDisconnect");
  sym(out->ReadMsgs, "PassThruReadMsgs");
  sym(out->WriteMsgs, "PassThruWriteMsgs");
  sym(out->StartPeriodicMsg, "PassThruStartPeriodicMsg");
  sym(out->StopPeriodicMsg, "PassThruStopPeriodicMsg");
  sym(out->StartMsgFilter, "PassThruStartMsgFilter");
  sym(out->StopMsgFilter, "PassThruStopMsgFilter");
  sym(out->SetProgrammingVoltage, "PassThruSetProgrammingVoltage");
  sym(out->ReadVersion, "PassThruReadVersion");
  sym(out->GetLastError, "PassThruGetLastError");
  sym(out->Ioctl, "PassThruIoctl");
  if (!ok) return nullptr;
  lib = out;
  return lib;
}

void SetDataHome(const std::filesystem::path& dir) {
  if (dir.empty()) {
    ::unsetenv("XDG_DATA_HOME");
  } else {
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
}

std::unique_ptr<TestListener> ListenLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Lets a new listener bind while old connections on the port are still in TIME_WAIT, as when
  // tests follow each other; a port with an active listener is still refused.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Network byte order: port 27534 is 0x6B8E and is stored as the bytes 6B 8E.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixListener>(fd);
}

}  // namespace vantrel::j2534dll::testing
