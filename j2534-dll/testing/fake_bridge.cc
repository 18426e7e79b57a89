/*
 * Plays the desktop program's side of the connection on a thread of its own, one client at a time.
 * The thread accepts a connection, reads its hello, answers as the current settings say, then
 * reads call frames, records each and passes it to the handler. Settings, records and the current
 * connection are guarded by mu_; bytes going out are guarded by writeMu_, because both the test's
 * thread and the bridge's thread may send. Settings can change at any time, but a hello setting
 * counts only for hellos read after it.
 */
#include "fake_bridge.h"

#include <chrono>

namespace vantrel::j2534dll::testing {

namespace rpc = ::vantrel::j2534::rpc;

// Without a listener no thread starts, and the destructor relies on that.
FakeBridge::FakeBridge() : listener_(ListenLoopback(rpc::kDefaultPort)) {
  if (listener_) thread_ = std::thread([this] { run(); });
}

// Stop ends a waiting Accept and Drop ends a read on the open connection; join must come after
// both, or it would wait for a thread still blocked in one of them.
FakeBridge::~FakeBridge() {
  if (!listener_) return;
  listener_->Stop();
  Drop();
  thread_.join();
}

void FakeBridge::SetHello(std::uint32_t code, std::string text) {
  std::lock_guard<std::mutex> l(mu_);
  helloMode_ = HelloMode::kReply;
  helloCode_ = code;
  helloText_ = std::move(text);
}

void FakeBridge::SetHelloRaw(Bytes raw) {
  std::lock_guard<std::mutex> l(mu_);
  helloMode_ = HelloMode::kRaw;
  helloRaw_ = std::move(raw);
}

void FakeBridge::SetHelloSilent() {
  std::lock_guard<std::mutex> l(mu_);
  helloMode_ = HelloMode::kSilent;
}

// A connection already held stays unanswered even if SetHello follows; the new mode reaches the
// next connection.
void FakeBridge::SetHelloHeld() {
  std::lock_guard<std::mutex> l(mu_);
  helloMode_ = HelloMode::kHeld;
}

void FakeBridge::RequireKey(std::string key) {
  std::lock_guard<std::mutex> l(mu_);
  requiredKey_ = std::move(key);
}

void FakeBridge::OnCall(Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(h);
}

void FakeBridge::run() {
  for (;;) {
    std::shared_ptr<TestConn> c = listener_->Accept();
    if (!c) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Published before the hello is read, so Drop can also end a client that sends none. The
      // count therefore includes connections that are later refused.
      conn_ = c;
      connections_++;
    }
    // Called without mu_: serve blocks on reads and takes mu_ itself, and the mutex is not
    // recursive.
    serve(c);
    std::lock_guard<std::mutex> l(mu_);
    conn_.reset();
  }
}

void FakeBridge::serve(const std::shared_ptr<TestConn>& c) {
  auto hello = j2534rpc::ReadHello(*c);
  if (!hello) return c->Shutdown();
  HelloMode mode;
  std::uint32_t code;
  std::string text;
  Bytes raw;
  {
    // Copies the settings so that no lock is held during the writes and blocking reads below.
    std::lock_guard<std::mutex> l(mu_);
    hellos_.push_back(*hello);
    mode = helloMode_;
    code = helloCode_;
    text = helloText_;
    raw = helloRaw_;
    // A wrong key overrides the chosen mode, even silent or held. The hello is recorded first, so
    // a refused one still shows up in Hellos().
    if (!requiredKey_.empty() && hello->Key != requiredKey_) {
      mode = HelloMode::kReply;
      code = 8;
      text = "Vantrel: llave equivocada. Cierra y abre Vantrel.";
    }
  }
  if (mode == HelloMode::kSilent) return c->Shutdown();
  if (mode == HelloMode::kHeld) {
    // Reads (and drops) whatever comes until the library closes.
    while (j2534rpc::ReadFrame(*c)) {
    }
    return c->Shutdown();
  }
  // write() takes writeMu_ itself, so this branch must not hold it. After raw bytes the call loop
  // runs whatever they said.
  if (mode == HelloMode::kRaw) {
    write(raw);
  } else {
    std::lock_guard<std::mutex> l(writeMu_);
    (void)j2534rpc::WriteHelloReply(*c, code, text);
  }
  if (mode == HelloMode::kReply && code != 0) return c->Shutdown();
  Conn conn(*this);
  for (;;) {
    auto f = j2534rpc::ReadFrame(*c);
    if (!f) break;
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(*f);
      // The handler is copied and called outside the lock: its replies go through write(), which
      // locks mu_, and OnCall may replace it meanwhile.
      h = handler_;
    }
    // Wakes WaitCalls before the handler runs, so a test can see a call as arrived while its reply
    // is still unsent.
    cv_.notify_all();
    h(conn, *f);
  }
  c->Shutdown();
}

// Holds mu_ just long enough to copy the pointer, which keeps the socket open even if run() lets
// go of conn_ during the write. With no connection the bytes are dropped silently.
void FakeBridge::write(const Bytes& b) {
  std::shared_ptr<TestConn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = conn_;
  }
  if (!c) return;
  std::lock_guard<std::mutex> l(writeMu_);
  (void)c->Write(b);
}

void FakeBridge::Send(std::uint8_t type, std::uint32_t id, const Bytes& payload) {
  write(Frame{type, id, payload}.Bytes());
}
void FakeBridge::SendRaw(const Bytes& bytes) { write(bytes); }

// Does not take writeMu_, so a write in progress cannot delay it.
void FakeBridge::Drop() {
  std::shared_ptr<TestConn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = conn_;
  }
  if (c) c->Shutdown();
}

void FakeBridge::Conn::Reply(const Frame& req, const Bytes& payload) {
  b_.Send(rpc::ReplyTo(req.Type), req.ID, payload);
}
void FakeBridge::Conn::Send(std::uint8_t type, std::uint32_t id, const Bytes& payload) {
  b_.Send(type, id, payload);
}
void FakeBridge::Conn::SendRaw(const Bytes& bytes) { b_.SendRaw(bytes); }
void FakeBridge::Conn::Drop() { b_.Drop(); }

std::vector<Frame> FakeBridge::Calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

// Counts calls since the bridge was made, not since this wait began: after 2 earlier calls,
// WaitCalls(3) waits for one more.
bool FakeBridge::WaitCalls(size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
}

int FakeBridge::Connections() {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}

std::vector<j2534rpc::Hello> FakeBridge::Hellos() {
  std::lock_guard<std::mutex> l(mu_);
  return hellos_;
}

// Status and text come first, then what fields appends; a null fields leaves just those two.
Bytes ReplyOK(const std::function<void(j2534rpc::Enc&)>& fields) {
  j2534rpc::Enc e;
  e.U32(0).Str("");
  if (fields) fields(e);
  return std::move(e).Bytes();
}

Bytes ReplyErr(std::uint32_t code, std::string_view text) { return j2534rpc::Reply(code, text); }

Bytes RxFrame(const std::vector<j2534rpc::Msg>& msgs) {
  j2534rpc::Enc e;
  e.Msgs(msgs);
  return std::move(e).Bytes();
}

void FakeBridge::DefaultReply(Conn& c, const Frame& f) {
  j2534rpc::Dec d(f.Payload);
  switch (f.Type) {
    case rpc::kOpen:
      return c.Reply(f, ReplyOK([](auto& e) { e.U32(1); }));
    case rpc::kConnect:
      return c.Reply(f, ReplyOK([](auto& e) { e.U32(0x21); }));
    case rpc::kWriteMsgs: {
      // The first two words are read only to step past them. The third is echoed, so a request
      // with 3 there is answered with 3.
      d.U32();
      d.U32();
      std::uint32_t n = d.U32();
      return c.Reply(f, ReplyOK([&](auto& e) { e.U32(n); }));
    }
    case rpc::kStartPeriodicMsg:
      return c.Reply(f, ReplyOK([](auto& e) { e.U32(5); }));
    case rpc::kStartMsgFilter:
      return c.Reply(f, ReplyOK([](auto& e) { e.U32(7); }));
    case rpc::kReadVersion:
      return c.Reply(f, ReplyOK([](auto& e) { e.Str("fw 2.0").Str("driver.dll 3.1").Str("04.04"); }));
    case rpc::kIoctl: {
      d.U32();
      // The second word picks the shape of the answer, since the fields of an Ioctl reply depend
      // on its id.
      std::uint32_t id = d.U32();
      switch (j2534::rpc::IoctlKindOf(id)) {
        case rpc::kParamsInOut: {
          auto ps = d.Params();
          // Replaces the incoming values with ones derived from the ID, so ID 3 comes back as 30
          // and a mixed-up parameter shows.
          for (auto& p : ps) p.Value = p.ID * 10;
          return c.Reply(f, ReplyOK([&](auto& e) { e.Params(ps); }));
        }
        case rpc::kValueOut:
          return c.Reply(f, ReplyOK([](auto& e) { e.U32(12600); }));
        case rpc::kBlobInOut:
          return c.Reply(f, ReplyOK([](auto& e) { e.Blob(Bytes{0x55, 0x08, 0x08}); }));
        case rpc::kMsgInOut:
          return c.Reply(f, ReplyOK([](auto& e) {
                           e.Msg(j2534rpc::Msg{4, 0, 0, 9, 0, {0xC1, 0x33, 0xF1}});
                         }));
        default:
          return c.Reply(f, ReplyOK());
      }
    }
    default:
      return c.Reply(f, ReplyOK());
  }
}

}  // namespace vantrel::j2534dll::testing
