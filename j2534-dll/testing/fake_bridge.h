// A stand-in for the desktop program's virtual-scanner listener on
// 127.0.0.1:27534: it answers the hello as told, records every call frame
// and answers it with a handler (by default a plausible success), and lets
// a test push frames, send raw bytes or drop the connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "j2534rpc/rpc.h"
#include "testos.h"

namespace vantrel::j2534dll::testing {

using Bytes = std::vector<std::uint8_t>;
using j2534rpc::Frame;

class FakeBridge {
 public:
  // What a call handler may do with the connection.
  class Conn {
   public:
    explicit Conn(FakeBridge& b) : b_(b) {}
    // A reply to req: its reply type (rpc::ReplyTo), its id.
    void Reply(const Frame& req, const Bytes& payload);
    void Send(std::uint8_t type, std::uint32_t id, const Bytes& payload);
    void SendRaw(const Bytes& bytes);
    void Drop();

   private:
    FakeBridge& b_;
  };
  using Handler = std::function<void(Conn&, const Frame&)>;

  FakeBridge();  // listens; Listening() tells whether the port was free
  ~FakeBridge();
  bool Listening() const { return listener_ != nullptr; }

  // The hello reply: code and text (default 0, "Taller Norte"), or raw
  // bytes in its place, or nothing (the connection is closed at once), or
  // never (the connection stays open, unanswered, until the library ends it).
  void SetHello(std::uint32_t code, std::string text);
  void SetHelloRaw(Bytes raw);
  void SetHelloSilent();
  void SetHelloHeld();
  // Refuse with code 8 and the bridge's text unless the key is this one.
  void RequireKey(std::string key);

  // Handles every call frame after the hello (on the bridge's thread).
  void OnCall(Handler h);
  // The default answer: status 0 and the fields of the call.
  static void DefaultReply(Conn& c, const Frame& f);

  // Pushes to the current connection (from the test's thread).
  void Send(std::uint8_t type, std::uint32_t id, const Bytes& payload);
  void SendRaw(const Bytes& bytes);
  void Drop();

  std::vector<Frame> Calls();
  // Waits until at least n calls arrived; false after 10 s.
  bool WaitCalls(size_t n);
  int Connections();
  std::vector<j2534rpc::Hello> Hellos();

 private:
  void run();
  void serve(const std::shared_ptr<TestConn>& c);
  void write(const Bytes& b);

  std::unique_ptr<TestListener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<TestConn> conn_;
  std::mutex writeMu_;
  enum class HelloMode { kReply, kRaw, kSilent, kHeld } helloMode_ = HelloMode::kReply;
  std::uint32_t helloCode_ = 0;
  std::string helloText_ = "Taller Norte";
  Bytes helloRaw_;
  std::string requiredKey_;
  Handler handler_ = DefaultReply;
  std::vector<Frame> calls_;
  std::vector<j2534rpc::Hello> hellos_;
  int connections_ = 0;
  std::thread thread_;
};

// Helpers to build payloads.
Bytes ReplyOK(const std::function<void(j2534rpc::Enc&)>& fields = nullptr);
Bytes ReplyErr(std::uint32_t code, std::string_view text);
// A received-messages frame payload.
Bytes RxFrame(const std::vector<j2534rpc::Msg>& msgs);

}  // namespace vantrel::j2534dll::testing
