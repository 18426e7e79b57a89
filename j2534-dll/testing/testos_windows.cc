/*
 * Implements the tests' OS layer with Winsock and LoadLibrary. ListenLoopback starts Winsock on
 * first use and gives a listener, whose Accept hands out connections as shared streams until Stop
 * is called from another thread. The socket handles are closed in the destructors, while Shutdown
 * only ends the traffic. LoadLib keeps one loaded library for the whole process.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>

#include "testos.h"

namespace vantrel::j2534dll::testing {

namespace {

// The handle stays valid after Shutdown, so a thread still inside Read or Write fails or sees the
// end, and never touches a reused handle.
class WinConn : public TestConn {
 public:
  explicit WinConn(SOCKET s) : s_(s) {}
  ~WinConn() override { closesocket(s_); }
  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    // recv takes its length as an int, so a larger buffer is capped at 1 GiB (0x40000000); a plain
    // cast of 3 GiB would turn negative. The caller just gets a shorter read.
    int n = buf.size() < 0x40000000 ? static_cast<int>(buf.size()) : 0x40000000;
    int r = recv(s_, reinterpret_cast<char*>(buf.data()), n, 0);
    if (r < 0) return base::Failf("recv: {}", WSAGetLastError());
    if (r == 0) return base::Fail(base::ErrEOF);
    return static_cast<size_t>(r);
  }
  base::Result<size_t> Write(base::ByteSpan buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      size_t left = buf.size() - done;
      // Same cap as in Read, but the loop sends the rest: 2.5 GiB takes at least three sends.
      int n = left < 0x40000000 ? static_cast<int>(left) : 0x40000000;
      int w = send(s_, reinterpret_cast<const char*>(buf.data() + done), n, 0);
      if (w <= 0) return base::Failf("send: {}", WSAGetLastError());
      done += static_cast<size_t>(w);
    }
    return done;
  }
  base::Status Close() override {
    Shutdown();
    return {};
  }
  void Shutdown() override { shutdown(s_, SD_BOTH); }

 private:
  SOCKET s_;
};

// Keeps the port as well as the socket, because Stop has to connect to it.
class WinListener : public TestListener {
 public:
  WinListener(SOCKET s, std::uint16_t port) : s_(s), port_(port) {}
  ~WinListener() override { closesocket(s_); }
  std::shared_ptr<TestConn> Accept() override {
    SOCKET c = accept(s_, nullptr, nullptr);
    // The connection that woke accept may be the one Stop made, so it is closed and never handed
    // out as a client.
    if (stopped_) {
      if (c != INVALID_SOCKET) closesocket(c);
      return nullptr;
    }
    if (c == INVALID_SOCKET) return nullptr;
    BOOL one = TRUE;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return std::make_shared<WinConn>(c);
  }
  // A connection of our own ends the blocked accept.
  void Stop() override {
    // Must be set before connecting, or Accept could return Stop's own connection as a client.
    stopped_ = true;
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If no Accept is blocked at this moment, the connection waits in the backlog and ends the
    // next one.
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    closesocket(c);
  }

 private:
  SOCKET s_;
  std::uint16_t port_;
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
  HMODULE h = LoadLibraryA(path.c_str());
  if (!h) {
    *err = "LoadLibrary " + path + " failed: " + std::to_string(GetLastError());
    return nullptr;
  }
  auto* out = new Lib;
  bool ok = true;
  auto sym = [&](auto& f, const char* name) {
    // GetProcAddress returns a generic function pointer; going through void* avoids the warning
    // some compilers give for a cast between unlike function types.
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(
        reinterpret_cast<void*>(GetProcAddress(h, name)));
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
  // Checked after all the lookups, so *err names each missing export and lib is never set to an
  // incomplete table.
  if (!ok) return nullptr;
  lib = out;
  return lib;
}

// A null value deletes the variable. This changes the process environment, not the copy that the C
// runtime's getenv reads.
void SetDataHome(const std::filesystem::path& dir) {
  SetEnvironmentVariableW(L"LOCALAPPDATA", dir.empty() ? nullptr : dir.wstring().c_str());
}

std::unique_ptr<TestListener> ListenLoopback(std::uint16_t port) {
  // Runs once, even with several threads calling. The result is remembered, so after a failed
  // start each later call returns nullptr.
  static bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) return nullptr;
  // SO_REUSEADDR is not set: on Windows it would let a second socket bind a port in use, and a
  // taken port would go unnoticed.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    // No WinListener owns the socket yet, so it is closed by hand.
    closesocket(s);
    return nullptr;
  }
  return std::make_unique<WinListener>(s, port);
}

}  // namespace vantrel::j2534dll::testing
