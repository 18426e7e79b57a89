#include "j2534rpc/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/pipe.h"
#include "j2534rpc/test_bytes.h"

namespace vantrel::j2534rpc {
namespace {

using testbytes::Cat;
using testbytes::U32s;

using namespace std::chrono_literals;
using base::Bytes;

// A driver that records its calls and answers from a script: fixed IDs and
// outputs, and an error per operation name when one is set.
class FakeDriver : public Driver {
 public:
  struct WriteCall {
    std::uint32_t channel;
    std::vector<Msg> msgs;
    std::uint32_t timeout;
  };

  // Script (set before serving, or under Lock()).
  std::map<std::string, base::Error> errs;
  std::uint32_t device_id = 1, channel_id = 2, filter_id = 3, periodic_id = 4, sent = 5;
  Versions versions{"fw 1.0", "dll 2.0", "04.04"};
  IoctlOut ioctl_out;
  std::uint32_t vbatt = 12600;

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<WriteCall> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  IoctlIn LastIoctlIn() {
    std::lock_guard lk(mu_);
    return last_in_;
  }
  int Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  // Messages the next Read of `channel` returns.
  void Arrive(std::uint32_t channel, std::vector<Msg> msgs) {
    std::lock_guard lk(mu_);
    rx_[channel].push_back(std::move(msgs));
  }
  void SetError(const std::string& op, base::Error e) {
    std::lock_guard lk(mu_);
    errs.insert_or_assign(op, std::move(e));
  }
  void ClearError(const std::string& op) {
    std::lock_guard lk(mu_);
    errs.erase(op);
  }

  base::Status Close(std::uint32_t device) override {
    return Status(fmt::format("Close({})", device), "Close");
  }
  base::Result<std::uint32_t> Connect(std::uint32_t device, std::uint32_t protocol, std::uint32_t flags,
                                      std::uint32_t baud) override {
    return Value(fmt::format("Connect({},{},{},{})", device, protocol, flags, baud), "Connect", channel_id);
  }
  base::Status Disconnect(std::uint32_t channel) override {
    return Status(fmt::format("Disconnect({})", channel), "Disconnect");
  }
  base::Result<IoctlOut> Ioctl(std::uint32_t id, std::uint32_t ioctl, const IoctlIn& in) override {
    std::lock_guard lk(mu_);
    if (ioctl == j2534::READ_VBATT) {
      calls_.push_back(fmt::format("VBatt({})", id));
      if (auto it = errs.find("VBatt"); it != errs.end()) return base::Fail(it->second);
      IoctlOut out;
      out.Value = vbatt;
      return out;
    }
    calls_.push_back(fmt::format("Ioctl({},{:#x})", id, ioctl));
    last_in_ = in;
    if (auto it = errs.find("Ioctl"); it != errs.end()) return base::Fail(it->second);
    return ioctl_out;
  }
  base::Result<std::uint32_t> Open() override { return Value("Open()", "Open", device_id); }
  base::Result<std::vector<Msg>> Read(std::uint32_t channel, int max) override {
    std::lock_guard lk(mu_);
    ++reads_;
    if (auto it = errs.find("Read"); it != errs.end()) return base::Fail(it->second);
    auto& q = rx_[channel];
    if (q.empty()) return std::vector<Msg>{};
    auto msgs = std::move(q.front());
    q.pop_front();
    return msgs;
  }
  base::Result<Versions> ReadVersion(std::uint32_t device) override {
    std::lock_guard lk(mu_);
    calls_.push_back(fmt::format("ReadVersion({})", device));
    if (auto it = errs.find("ReadVersion"); it != errs.end()) return base::Fail(it->second);
    return versions;
  }
  base::Status SetProgrammingVoltage(std::uint32_t device, std::uint32_t pin, std::uint32_t volts) override {
    return Status(fmt::format("SetProgrammingVoltage({},{},{})", device, pin, volts),
                  "SetProgrammingVoltage");
  }
  base::Result<std::uint32_t> StartFilter(std::uint32_t channel, std::uint32_t type,
                                          const std::optional<Msg>& mask, const std::optional<Msg>& pattern,
                                          const std::optional<Msg>& flow) override {
    return Value(fmt::format("StartFilter({},{},{},{},{})", channel, type, mask.has_value(),
                             pattern.has_value(), flow.has_value()),
                 "StartFilter", filter_id);
  }
  base::Result<std::uint32_t> StartPeriodic(std::uint32_t channel, const Msg& msg,
                                            std::uint32_t interval) override {
    return Value(fmt::format("StartPeriodic({},{},{})", channel, msg.Data.size(), interval), "StartPeriodic",
                 periodic_id);
  }
  base::Status StopFilter(std::uint32_t channel, std::uint32_t filter) override {
    return Status(fmt::format("StopFilter({},{})", channel, filter), "StopFilter");
  }
  base::Status StopPeriodic(std::uint32_t channel, std::uint32_t id) override {
    return Status(fmt::format("StopPeriodic({},{:#x})", channel, id), "StopPeriodic");
  }
  base::Status Write(std::uint32_t channel, const std::vector<Msg>& msgs, std::uint32_t timeout,
                     std::uint32_t* n) override {
    std::lock_guard lk(mu_);
    writes_.push_back({channel, msgs, timeout});
    if (timeout != 50) calls_.push_back(fmt::format("Write({},{},{})", channel, msgs.size(), timeout));
    *n = sent;
    if (auto it = errs.find("Write"); it != errs.end()) return base::Fail(it->second);
    return {};
  }

 private:
  base::Status Status(std::string call, const std::string& op) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    if (auto it = errs.find(op); it != errs.end()) return base::Fail(it->second);
    return {};
  }
  base::Result<std::uint32_t> Value(std::string call, const std::string& op, std::uint32_t v) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    if (auto it = errs.find(op); it != errs.end()) return base::Fail(it->second);
    return v;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<WriteCall> writes_;
  IoctlIn last_in_;
  int reads_ = 0;
  std::map<std::uint32_t, std::deque<std::vector<Msg>>> rx_;
};

// A stream whose writes can be made to fail, over another stream.
class FlakyStream : public base::Stream {
 public:
  explicit FlakyStream(base::StreamPtr s) : s_(std::move(s)) {}
  std::atomic<bool> fail_writes{false};
  base::Result<size_t> Read(base::MutableByteSpan b) override { return s_->Read(b); }
  base::Result<size_t> Write(base::ByteSpan b) override {
    if (fail_writes.load()) return base::Fail(base::Error("flaky: write refused"));
    return s_->Write(b);
  }
  base::Status Close() override { return s_->Close(); }

 private:
  base::StreamPtr s_;
};

// The client end: calls, and a queue of every frame the server sent.
class Client {
 public:
  explicit Client(base::StreamPtr s) : s_(std::move(s)) {
    reader_ = std::thread([this] {
      for (;;) {
        auto f = ReadFrame(*s_);
        std::lock_guard lk(mu_);
        if (!f) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        frames_.push_back(std::move(*f));
        cv_.notify_all();
      }
    });
  }
  ~Client() {
    (void)s_->Close();
    reader_.join();
  }

  base::Stream& stream() { return *s_; }

  // Sends a call and waits for its reply's payload.
  Bytes Call(std::uint8_t type, const Bytes& payload) {
    std::uint32_t id = next_id_++;
    EXPECT_TRUE(WriteFrame(*s_, type, id, payload));
    auto f = Wait([&](const Frame& f) { return f.Type == (type | 0x80) && f.ID == id; });
    EXPECT_TRUE(f.has_value()) << "no reply to call " << int(type);
    return f ? f->Payload : Bytes{};
  }

  // The first frame that matches, removed from the queue.
  std::optional<Frame> Wait(const std::function<bool(const Frame&)>& match, base::Duration limit = 5s) {
    std::unique_lock lk(mu_);
    std::optional<Frame> got;
    cv_.wait_for(lk, limit, [&] {
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (match(*it)) {
          got = std::move(*it);
          frames_.erase(it);
          return true;
        }
      }
      return ended_;
    });
    return got;
  }
  std::optional<Frame> WaitType(std::uint8_t type, base::Duration limit = 5s) {
    return Wait([&](const Frame& f) { return f.Type == type; }, limit);
  }
  int Count(std::uint8_t type) {
    std::lock_guard lk(mu_);
    return static_cast<int>(
        std::count_if(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.Type == type; }));
  }

 private:
  base::StreamPtr s_;
  std::uint32_t next_id_ = 1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  bool ended_ = false;
};

// Serve on one end of a pipe; the client on the other.
class Served {
 public:
  explicit Served(ServerOptions o = Quiet(), std::function<void(FakeDriver&)> script = nullptr) {
    if (script) script(d);
    auto [c, s] = base::Pipe();
    server_end = std::make_shared<FlakyStream>(s);
    client = std::make_unique<Client>(c);
    o.Logf = [this](std::string_view l) {
      std::lock_guard lk(log_mu);
      log.emplace_back(l);
    };
    thread = std::thread([this, o] {
      result = Serve(*server_end, d, o);
      served.Fire();
    });
  }
  ~Served() { Stop(); }

  // Ends the client's writing; Serve sees the end of the stream.
  base::Status Stop() {
    if (!thread.joinable()) return result;
    (void)client->stream().CloseWrite();
    thread.join();
    return result;
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(log_mu);
    return log;
  }

  static ServerOptions Quiet() {
    ServerOptions o;
    o.PollEvery = 1ms;
    o.VBattEvery = -1s;
    return o;
  }

  FakeDriver d;
  std::shared_ptr<FlakyStream> server_end;
  std::unique_ptr<Client> client;
  std::thread thread;
  base::Status result;
  base::Signal served;
  std::mutex log_mu;
  std::vector<std::string> log;
};

Bytes Head(std::uint32_t code, std::string_view text = "") { return Reply(code, text); }
Bytes OK() { return Head(0); }
Bytes StrB(std::string_view s) { return Enc().Str(s).Bytes(); }
Bytes MsgB(const Msg& m) { return Enc().Msg(m).Bytes(); }

const Msg kMsg{6, 0, 0, 0, 0, {0, 0, 7, 0xE0, 0x3E, 0x00}};

// Waits until cond holds (true) or the limit passes (false).
bool Eventually(const std::function<bool()>& cond, base::Duration limit = 3s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// ---------------------------------------------------------------------------
// Calls.

TEST(Serve, ReplyShapesOfEveryCall) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes request;
    std::string call;
    Bytes reply;
  };
  std::vector<Case> cases = {
      {"open", 0x02, {9, 9}, "Open()", Cat({OK(), U32s({1})})},
      {"close", 0x03, U32s({1}), "Close(1)", OK()},
      {"connect", 0x04, U32s({1, 6, 0x800, 500000}), "Connect(1,6,2048,500000)", Cat({OK(), U32s({2})})},
      {"disconnect", 0x05, U32s({2}), "Disconnect(2)", OK()},
      {"write", 0x06, Cat({U32s({2, 100, 2}), MsgB(kMsg), MsgB(kMsg)}), "Write(2,2,100)",
       Cat({OK(), U32s({5})})},
      {"start periodic", 0x07, Cat({U32s({2, 100}), MsgB(kMsg)}), "StartPeriodic(2,6,100)",
       Cat({OK(), U32s({4})})},
      {"stop periodic", 0x08, U32s({2, 4}), "StopPeriodic(2,0x4)", OK()},
      {"start filter", 0x09, Cat({U32s({2, 3}), Bytes{1}, MsgB(kMsg), Bytes{0}, Bytes{7}, MsgB(kMsg)}),
       "StartFilter(2,3,true,false,true)", Cat({OK(), U32s({3})})},
      {"stop filter", 0x0A, U32s({2, 3}), "StopFilter(2,3)", OK()},
      {"programming voltage", 0x0B, U32s({1, 12, 18000}), "SetProgrammingVoltage(1,12,18000)", OK()},
      {"read version", 0x0C, U32s({1}), "ReadVersion(1)",
       Cat({OK(), StrB("fw 1.0"), StrB("dll 2.0"), StrB("04.04")})},
  };
  Served s;
  for (const auto& c : cases) {
    size_t before = s.d.Calls().size();
    EXPECT_EQ(s.client->Call(c.type, c.request), c.reply) << c.name;
    auto calls = s.d.Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.name;
    EXPECT_EQ(calls.back(), c.call) << c.name;
  }
  EXPECT_TRUE(s.Stop());
}

TEST(Serve, DriverFailuresReachTheClientAsStatusAndText) {
  std::string long_text(100, 'z');
  Served s(Served::Quiet(), [&](FakeDriver& d) {
    d.errs.insert_or_assign("Open", Errf(j2534::ERR_DEVICE_IN_USE, "escaner ocupado"));
    d.errs.insert_or_assign("Connect", base::Errorf("vci: {}", Errf(j2534::ERR_INVALID_DEVICE_ID, "")));
    d.errs.insert_or_assign("Close", base::Error(long_text));
    d.errs.insert_or_assign("ReadVersion", Errf(j2534::ERR_FAILED, "sin version"));
    d.errs.insert_or_assign("Write", Errf(j2534::ERR_TIMEOUT, "tiempo agotado"));
  });
  // Reply fields are there whatever the status: the driver's count for a
  // write that timed out part way, 0 for IDs, empty version texts.
  EXPECT_EQ(s.client->Call(0x02, {}), Cat({Head(14, "escaner ocupado"), U32s({0})}));
  EXPECT_EQ(s.client->Call(0x04, U32s({1, 6, 0, 500000})), Cat({Head(0x1A), U32s({0})}));
  EXPECT_EQ(s.client->Call(0x03, U32s({1})), Head(7, long_text.substr(0, 79)));
  EXPECT_EQ(s.client->Call(0x0C, U32s({1})), Cat({Head(7, "sin version"), StrB(""), StrB(""), StrB("")}));
  EXPECT_EQ(s.client->Call(0x06, Cat({U32s({2, 100, 1}), MsgB(kMsg)})),
            Cat({Head(9, "tiempo agotado"), U32s({5})}));
}

TEST(Serve, VersionTextsAreCutTo79Bytes) {
  std::string long_text(120, 'v');
  Served s(Served::Quiet(), [&](FakeDriver& d) { d.versions = {long_text, "b", long_text}; });
  std::string cut = long_text.substr(0, 79);
  EXPECT_EQ(s.client->Call(0x0C, U32s({1})), Cat({OK(), StrB(cut), StrB("b"), StrB(cut)}));
}

TEST(Serve, DamagedCallsGetTheirOwnReplyAndTheStreamGoesOn) {
  const Bytes damaged = Head(7, "llamada dañada");
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes request;
  };
  std::vector<Case> cases = {
      {"close without device", 0x03, {0, 0}},
      {"connect short", 0x04, U32s({1, 6, 0})},
      {"disconnect empty", 0x05, {}},
      {"write of 4097 messages", 0x06, U32s({2, 100, 4097})},
      {"write message cut", 0x06, Cat({U32s({2, 100, 1}), U32s({6, 0, 0, 0, 0, 10}), Bytes(4)})},
      {"write message too long", 0x06, Cat({U32s({2, 100, 1}), U32s({6, 0, 0, 0, 0, 4129}), Bytes(4129)})},
      {"start periodic without msg", 0x07, U32s({2, 100})},
      {"stop periodic short", 0x08, U32s({2})},
      {"start filter missing flow control", 0x09, Cat({U32s({2, 1}), Bytes{0, 0}})},
      {"stop filter short", 0x0A, U32s({2})},
      {"programming voltage short", 0x0B, U32s({1, 12})},
      {"read version empty", 0x0C, {}},
      {"get config too many params", 0x0D, U32s({2, 1, 1025})},
      {"set config short", 0x0D, U32s({2, 2, 2, 1, 1})},
      {"five baud blob too long", 0x0D, Cat({U32s({2, 4, 4097}), Bytes(4097), U32s({8})})},
      {"five baud without room", 0x0D, Cat({U32s({2, 4, 1}), Bytes{0x33}})},
      {"fast init without msg", 0x0D, U32s({2, 5})},
      {"add to lookup short", 0x0D, Cat({U32s({2, 0x0C, 3}), Bytes{1, 2}})},
  };
  Served s;
  for (const auto& c : cases) {
    EXPECT_EQ(s.client->Call(c.type, c.request), damaged) << c.name;
  }
  EXPECT_TRUE(s.d.Calls().empty());
  // Still serving.
  EXPECT_EQ(s.client->Call(0x02, {}), Cat({OK(), U32s({1})}));
}

TEST(Serve, UnknownCallsAndIoctlsAreNotSupported) {
  const Bytes unknown_call = Head(1, "Vantrel no conoce esta llamada");
  const Bytes unknown_ioctl = Head(1, "Vantrel no lleva esta funcion del escaner");
  Served s;
  for (std::uint8_t type : {0x0E, 0x01, 0x00, 0x7F, 0xC0}) {
    Bytes want = unknown_call;
    ASSERT_TRUE(WriteFrame(s.client->stream(), type, 77, U32s({1, 2})));
    auto f = s.client->Wait([&](const Frame& f) { return f.ID == 77 && f.Type == (type | 0x80); });
    ASSERT_TRUE(f) << int(type);
    EXPECT_EQ(f->Payload, want) << int(type);
  }
  EXPECT_EQ(s.client->Call(0x0D, U32s({2, 0x06})), unknown_ioctl);
  EXPECT_EQ(s.client->Call(0x0D, U32s({2, 0x0F})), unknown_ioctl);
  EXPECT_EQ(s.client->Call(0x0D, U32s({2, 0x8002})), unknown_ioctl);
  EXPECT_EQ(s.client->Call(0x0D, Cat({U32s({2}), Bytes{0, 0, 0}})), unknown_ioctl);  // 7 bytes
  EXPECT_EQ(s.client->Call(0x0D, {}), unknown_ioctl);
  EXPECT_TRUE(s.d.Calls().empty());
}

TEST(Serve, IoctlShapesByKind) {
  Msg fast_reply{3, 0, 0, 0, 0, {0xC1, 0x33, 0xF1}};
  struct Case {
    const char* name;
    Bytes request;
    IoctlOut out;
    Bytes reply;
    std::function<void(const IoctlIn&)> check_in;
  };
  std::vector<Case> cases = {
      {"get config", Cat({U32s({2, 0x01, 2, 1, 0, 3, 0})}), IoctlOut{{{1, 500000}, {3, 1}}, 0, {}, {}},
       Cat({OK(), U32s({2, 1, 500000, 3, 1})}),
       [](const IoctlIn& in) {
         EXPECT_EQ(in.Params, (std::vector<Param>{{1, 0}, {3, 0}}));
       }},
      {"set config", Cat({U32s({2, 0x02, 1, 1, 10400})}), IoctlOut{{{9, 9}}, 7, {1}, {}}, OK(),
       [](const IoctlIn& in) {
         EXPECT_EQ(in.Params, (std::vector<Param>{{1, 10400}}));
       }},
      {"read prog voltage", U32s({1, 0x0E}), IoctlOut{{}, 18000, {}, {}}, Cat({OK(), U32s({18000})}),
       nullptr},
      {"five baud cut to room", Cat({U32s({2, 0x04, 1}), Bytes{0x33}, U32s({2})}),
       IoctlOut{{}, 0, {0x55, 0x08, 0x08}, {}}, Cat({OK(), U32s({2}), Bytes{0x55, 0x08}}),
       [](const IoctlIn& in) {
         EXPECT_EQ(in.Bytes, Bytes{0x33});
         EXPECT_EQ(in.OutCap, 2u);
       }},
      {"five baud within room", Cat({U32s({2, 0x04, 1}), Bytes{0x33}, U32s({0xFFFFFFFF})}),
       IoctlOut{{}, 0, {0x55, 0x08, 0x08}, {}}, Cat({OK(), U32s({3}), Bytes{0x55, 0x08, 0x08}}), nullptr},
      {"fast init", Cat({U32s({2, 0x05}), MsgB(kMsg)}), IoctlOut{{}, 0, {}, fast_reply},
       Cat({OK(), MsgB(fast_reply)}), [](const IoctlIn& in) { EXPECT_EQ(in.Msg, kMsg); }},
      {"fast init without reply msg", Cat({U32s({2, 0x05}), MsgB(kMsg)}), IoctlOut{},
       Cat({OK(), MsgB(Msg{})}), nullptr},
      {"clear rx buffer", U32s({2, 0x08}), IoctlOut{{{1, 1}}, 5, {1}, {}}, OK(), nullptr},
      {"sw can hs", U32s({2, 0x8000}), IoctlOut{}, OK(), nullptr},
      {"add to lookup table", Cat({U32s({2, 0x0C, 2}), Bytes{0x6B, 0x6C}}), IoctlOut{}, OK(),
       [](const IoctlIn& in) {
         EXPECT_EQ(in.Bytes, (Bytes{0x6B, 0x6C}));
       }},
  };
  for (const auto& c : cases) {
    Served s(Served::Quiet(), [&](FakeDriver& d) { d.ioctl_out = c.out; });
    EXPECT_EQ(s.client->Call(0x0D, c.request), c.reply) << c.name;
    ASSERT_EQ(s.d.Calls().size(), 1u) << c.name;
    if (c.check_in) c.check_in(s.d.LastIoctlIn());
  }
}

TEST(Serve, FailedIoctlCarriesOnlyTheHead) {
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("Ioctl", Errf(j2534::ERR_INVALID_IOCTL_VALUE, "valor"));
    d.ioctl_out.Params = {{1, 1}};
  });
  EXPECT_EQ(s.client->Call(0x0D, U32s({2, 0x01, 0})), Head(5, "valor"));
  EXPECT_EQ(s.client->Call(0x0D, U32s({2, 0x0E})), Head(5, "valor"));
}

TEST(Serve, WriteTimeoutIsCapped) {
  {
    Served s;
    s.client->Call(0x06, Cat({U32s({2, 100000, 1}), MsgB(kMsg)}));
    s.client->Call(0x06, Cat({U32s({2, 60000, 1}), MsgB(kMsg)}));
    s.client->Call(0x06, Cat({U32s({2, 0, 0})}));
    EXPECT_EQ(s.d.Calls(),
              (std::vector<std::string>{"Write(2,1,60000)", "Write(2,1,60000)", "Write(2,0,0)"}));
  }
  ServerOptions o = Served::Quiet();
  o.WriteCap = 250ms;
  Served s(o);
  s.client->Call(0x06, Cat({U32s({2, 90000, 1}), MsgB(kMsg)}));
  EXPECT_EQ(s.d.Calls(), (std::vector<std::string>{"Write(2,1,250)"}));
}

// ---------------------------------------------------------------------------
// Periodic emulation.

int PeriodicSends(FakeDriver& d, std::uint32_t channel) {
  int n = 0;
  for (const auto& w : d.Writes()) {
    if (w.timeout == 50 && w.channel == channel) ++n;
  }
  return n;
}

Bytes StartPeriodic(std::uint32_t channel, std::uint32_t interval) {
  return Cat({U32s({channel, interval}), MsgB(kMsg)});
}

TEST(Periodic, EmulatedWhenTheDriverRefusesWithNotSupported) {
  struct Case {
    std::uint32_t interval;
    Bytes reply;
  };
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("StartPeriodic", base::Errorf("drv: {}", Errf(1, "sin periodicos")));
  });
  // Outside 5 to 65535 ms the refusal passes through.
  EXPECT_EQ(s.client->Call(0x07, StartPeriodic(2, 4)), Cat({Head(1, "sin periodicos"), U32s({0})}));
  EXPECT_EQ(s.client->Call(0x07, StartPeriodic(2, 65536)), Cat({Head(1, "sin periodicos"), U32s({0})}));
  EXPECT_EQ(s.client->Call(0x07, StartPeriodic(2, 5)), Cat({OK(), U32s({0x80000001})}));
  EXPECT_EQ(s.client->Call(0x07, StartPeriodic(3, 65535)), Cat({OK(), U32s({0x80000002})}));
  // The 5 ms one is written with a 50 ms timeout, one message at a time.
  ASSERT_TRUE(Eventually([&] { return PeriodicSends(s.d, 2) >= 3; }));
  for (const auto& w : s.d.Writes()) {
    if (w.timeout != 50) continue;
    ASSERT_EQ(w.msgs.size(), 1u);
    EXPECT_EQ(w.msgs[0], kMsg);
  }
  EXPECT_EQ(PeriodicSends(s.d, 3), 0);
}

TEST(Periodic, OtherRefusalsPassThroughUnchanged) {
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("StartPeriodic", Errf(j2534::ERR_INVALID_CHANNEL_ID, "canal"));
  });
  EXPECT_EQ(s.client->Call(0x07, StartPeriodic(2, 100)), Cat({Head(2, "canal"), U32s({0})}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(PeriodicSends(s.d, 2), 0);
}

TEST(Periodic, EmulatedMessagesStopByIDDisconnectClearAndEnd) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.errs.insert_or_assign("StartPeriodic", Errf(1, "")); });
  auto start = [&](std::uint32_t ch) {
    Bytes r = s.client->Call(0x07, StartPeriodic(ch, 5));
    return base::GetU32(r.data() + r.size() - 4);
  };
  // Settled: no more sends for a while after the stop was answered (one
  // send already waiting for the driver may still land).
  auto stopped = [&](std::uint32_t ch) {
    std::this_thread::sleep_for(15ms);
    int n = PeriodicSends(s.d, ch);
    std::this_thread::sleep_for(40ms);
    return PeriodicSends(s.d, ch) == n;
  };
  auto running = [&](std::uint32_t ch) {
    int n = PeriodicSends(s.d, ch);
    return Eventually([&] { return PeriodicSends(s.d, ch) >= n + 2; });
  };

  std::uint32_t a = start(10);
  EXPECT_EQ(a, 0x80000001u);
  std::uint32_t b = start(11);
  std::uint32_t c = start(12);
  start(13);
  ASSERT_TRUE(running(10) && running(11) && running(12) && running(13));

  // By ID; an unknown emulated ID is fine too, and neither reaches the driver.
  EXPECT_EQ(s.client->Call(0x08, U32s({10, a})), OK());
  EXPECT_EQ(s.client->Call(0x08, U32s({10, 0x80000005})), OK());
  EXPECT_TRUE(stopped(10));
  EXPECT_TRUE(running(11));

  // By disconnecting the channel.
  EXPECT_EQ(s.client->Call(0x05, U32s({11})), OK());
  EXPECT_TRUE(stopped(11));
  (void)b;

  // By CLEAR_PERIODIC_MSGS on the channel, which the driver still gets.
  EXPECT_EQ(s.client->Call(0x0D, U32s({12, 0x09})), OK());
  EXPECT_TRUE(stopped(12));
  EXPECT_TRUE(running(13));
  (void)c;

  auto calls = s.d.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Ioctl(12,0x9)"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("StopPeriodic"); }),
            0);

  // By the end of serving.
  EXPECT_TRUE(s.Stop());
  int n = PeriodicSends(s.d, 13);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(PeriodicSends(s.d, 13), n);
}

TEST(Periodic, ClearStopsEmulationEvenWhenTheDriverFails) {
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("StartPeriodic", Errf(1, ""));
    d.errs.insert_or_assign("Ioctl", Errf(7, "no"));
  });
  s.client->Call(0x07, StartPeriodic(2, 5));
  ASSERT_TRUE(Eventually([&] { return PeriodicSends(s.d, 2) >= 1; }));
  EXPECT_EQ(s.client->Call(0x0D, U32s({2, 0x09})), Head(7, "no"));
  std::this_thread::sleep_for(15ms);
  int n = PeriodicSends(s.d, 2);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(PeriodicSends(s.d, 2), n);
}

// ---------------------------------------------------------------------------
// Pushed frames.

TEST(Polling, ReceivedMessagesArePushedPerChannel) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.channel_id = 7; });
  s.client->Call(0x04, U32s({1, 6, 0, 500000}));
  Msg m1 = kMsg, m2 = kMsg;
  m2.Data.push_back(0x99);
  s.d.Arrive(7, {m1, m2});
  auto f = s.client->WaitType(0xC0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ID, 7u);
  EXPECT_EQ(f->Payload, Cat({U32s({2}), MsgB(m1), MsgB(m2)}));

  // A failing Read is dropped, and polling goes on.
  s.d.SetError("Read", base::Error("vci: gone"));
  s.d.Arrive(7, {m1});
  int reads = s.d.Reads();
  ASSERT_TRUE(Eventually([&] { return s.d.Reads() > reads + 3; }));
  EXPECT_EQ(s.client->Count(0xC0), 0);
  s.d.ClearError("Read");
  ASSERT_TRUE(s.client->WaitType(0xC0));

  // After disconnecting, the channel is no longer read.
  s.client->Call(0x05, U32s({7}));
  reads = s.d.Reads();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.d.Reads(), reads);
}

TEST(Polling, BurstsGoOutInFramesOfAtMost64) {
  Served s;
  s.client->Call(0x04, U32s({1, 6, 0, 500000}));
  for (int i = 0; i < 3; ++i) s.d.Arrive(2, std::vector<Msg>(64, kMsg));
  s.d.Arrive(2, std::vector<Msg>(100, kMsg));  // a driver handing over more than asked
  std::vector<std::uint32_t> counts;
  for (int i = 0; i < 5; ++i) {
    auto f = s.client->WaitType(0xC0, 2s);
    ASSERT_TRUE(f) << i;
    counts.push_back(base::GetU32(f->Payload.data()));
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{64, 64, 64, 64, 36}));
}

TEST(Battery, FramesOnlyWhileADeviceIsOpen) {
  ServerOptions o = Served::Quiet();
  o.VBattEvery = 20ms;
  Served s(o, [](FakeDriver& d) { d.vbatt = 12345; });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.client->Count(0xC1), 0);
  EXPECT_TRUE(s.d.Calls().empty());

  s.client->Call(0x02, {});
  auto f = s.client->WaitType(0xC1, 1s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ID, 0u);
  EXPECT_EQ(f->Payload, U32s({12345}));
  ASSERT_TRUE(s.client->WaitType(0xC1, 1s));  // and again after the period

  // A failed reading sends nothing and is retried only after the period.
  auto readings = [&] {
    auto calls = s.d.Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "VBatt(1)"));
  };
  s.d.SetError("VBatt", Errf(7, "sin bateria"));
  while (s.client->WaitType(0xC1, 100ms)) {
  }
  int before = readings();
  auto t0 = base::Clock::now();
  std::this_thread::sleep_for(60ms);
  int periods = static_cast<int>((base::Clock::now() - t0) / 20ms);
  EXPECT_LE(readings() - before, periods + 2);  // one per 20 ms, not one per 1 ms round
  EXPECT_EQ(s.client->Count(0xC1), 0);
  s.client->Call(0x03, U32s({1}));

  // Closed: no more readings.
  int after = readings();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(readings(), after);
}

TEST(Battery, NegativePeriodTurnsFramesOff) {
  ServerOptions o = Served::Quiet();  // VBattEvery < 0
  Served s(o);
  s.client->Call(0x02, {});
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.client->Count(0xC1), 0);
}

TEST(Battery, DefaultPeriodReadsOnceAtFirst) {
  ServerOptions o = Served::Quiet();
  o.VBattEvery = {};  // 2 s
  Served s(o);
  s.client->Call(0x02, {});
  ASSERT_TRUE(s.client->WaitType(0xC1, 1s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.client->Count(0xC1), 0);
}

// ---------------------------------------------------------------------------
// Clean-up and the end of serving.

TEST(CleanUp, WhatTheClientLeftOpenIsDisconnectedAndClosed) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.errs.insert_or_assign("Disconnect", Errf(2, "canal")); });
  s.client->Call(0x02, {});
  s.client->Call(0x04, U32s({1, 6, 0, 500000}));
  EXPECT_TRUE(s.Stop());
  auto calls = s.d.Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[calls.size() - 2], "Disconnect(2)");
  EXPECT_EQ(calls.back(), "Close(1)");
  EXPECT_EQ(s.Log(), (std::vector<std::string>{"j2534rpc: disconnect 2: J2534 error 0x02: canal"}));
}

TEST(CleanUp, WhatTheClientClosedIsNotClosedAgain) {
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("Close", Errf(0x1A, ""));
    d.errs.insert_or_assign("Disconnect", Errf(2, ""));
  });
  s.client->Call(0x02, {});
  s.client->Call(0x04, U32s({1, 6, 0, 500000}));
  EXPECT_EQ(s.client->Call(0x05, U32s({2})), Head(2));
  EXPECT_EQ(s.client->Call(0x03, U32s({1})), Head(0x1A));
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(s.d.Calls(),
            (std::vector<std::string>{"Open()", "Connect(1,6,0,500000)", "Disconnect(2)", "Close(1)"}));
  EXPECT_TRUE(s.Log().empty());
}

TEST(CleanUp, FailedCloseIsLogged) {
  Served s(Served::Quiet(),
           [](FakeDriver& d) { d.errs.insert_or_assign("Close", base::Error("vci: gone")); });
  s.client->Call(0x02, {});
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(s.Log(), (std::vector<std::string>{"j2534rpc: close 1: vci: gone"}));
}

TEST(End, BadFrameLengthEndsServingWithItsError) {
  Served s;
  s.client->Call(0x02, {});
  ASSERT_TRUE(base::WriteAll(s.client->stream(), U32s({4})));
  ASSERT_TRUE(s.served.Wait(5s));
  auto r = s.Stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "j2534rpc: bad frame length 4");
  EXPECT_EQ(s.d.Calls().back(), "Close(1)");
}

TEST(End, StreamEndingInsideAFrameIsAnError) {
  Served s;
  ASSERT_TRUE(base::WriteAll(s.client->stream(), Bytes{0, 0, 0, 9, 0x02, 0, 0}));
  auto r = s.Stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEOF)) << r.error().Text();
}

TEST(End, FailedWriteStopsEveryTask) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.errs.insert_or_assign("StartPeriodic", Errf(1, "")); });
  s.client->Call(0x04, U32s({1, 6, 0, 500000}));
  s.client->Call(0x07, StartPeriodic(2, 5));
  ASSERT_TRUE(Eventually([&] { return PeriodicSends(s.d, 2) >= 1; }));

  s.server_end->fail_writes = true;
  s.d.Arrive(2, {kMsg});  // the push fails: polling ends
  ASSERT_TRUE(Eventually([&] {
    int r = s.d.Reads();
    std::this_thread::sleep_for(10ms);
    return s.d.Reads() == r;
  }));
  // Periodic sends have stopped too.
  int sends = PeriodicSends(s.d, 2);
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(PeriodicSends(s.d, 2), sends + 1);
  sends = PeriodicSends(s.d, 2);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(PeriodicSends(s.d, 2), sends);

  // The request loop ends after the call in progress, with the write's error,
  // and the clean-up still runs.
  ASSERT_TRUE(WriteFrame(s.client->stream(), 0x05, 9, U32s({5})));
  ASSERT_TRUE(s.served.Wait(5s));
  auto r = s.Stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "flaky: write refused");
  auto calls = s.d.Calls();
  EXPECT_EQ(calls.back(), "Disconnect(2)");
}

}  // namespace
}  // namespace vantrel::j2534rpc
