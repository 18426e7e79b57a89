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
#include "j2534rpc/testing/manual_clock.h"
#include "j2534rpc/testing/test_bytes.h"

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
  bool side_by_side = false;
  // The client's writes (timeout other than 50 ms) wait for Release.
  bool hold_writes = false;

  bool SideBySide() const override { return side_by_side; }

  // Tells of arrivals (Arrive makes Arrivals ready) and answers NextDue
  // with next_due, instead of being polled.
  bool tells = false;
  base::Waitable* Arrivals() override { return tells ? &arrivals_ : nullptr; }
  std::optional<base::Duration> NextDue() override {
    std::lock_guard lk(mu_);
    return next_due_;
  }
  void SetNextDue(std::optional<base::Duration> d) {
    std::lock_guard lk(mu_);
    next_due_ = d;
  }

  // Lets held writes finish.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until a held write is inside the driver.
  bool WaitHeldWrite() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_ > 0; });
  }
  // Calls that began while another was inside the driver.
  int Overlaps() const { return overlaps_.load(); }
  // "begin X" and "end X" of the client's writes, the reads and the
  // periodic writes, in order.
  std::vector<std::string> Order() {
    std::lock_guard lk(mu_);
    return order_;
  }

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
    {
      std::lock_guard lk(mu_);
      rx_[channel].push_back(std::move(msgs));
    }
    if (tells) arrivals_.Notify();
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
    Inside in(*this);
    return Status(fmt::format("Close({})", device), "Close");
  }
  base::Result<std::uint32_t> Connect(std::uint32_t device, std::uint32_t protocol, std::uint32_t flags,
                                      std::uint32_t baud) override {
    Inside in(*this);
    return Value(fmt::format("Connect({},{},{},{})", device, protocol, flags, baud), "Connect", channel_id);
  }
  base::Status Disconnect(std::uint32_t channel) override {
    Inside in(*this);
    return Status(fmt::format("Disconnect({})", channel), "Disconnect");
  }
  base::Result<IoctlOut> Ioctl(std::uint32_t id, std::uint32_t ioctl, const IoctlIn& in) override {
    Inside inside(*this);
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
  base::Result<std::uint32_t> Open() override {
    Inside in(*this);
    return Value("Open()", "Open", device_id);
  }
  base::Result<std::vector<Msg>> Read(std::uint32_t channel, int max) override {
    Inside in(*this);
    std::lock_guard lk(mu_);
    ++reads_;
    order_.push_back("begin read");
    order_.push_back("end read");
    if (auto it = errs.find("Read"); it != errs.end()) return base::Fail(it->second);
    auto& q = rx_[channel];
    if (q.empty()) return std::vector<Msg>{};
    auto msgs = std::move(q.front());
    q.pop_front();
    return msgs;
  }
  base::Result<Versions> ReadVersion(std::uint32_t device) override {
    Inside in(*this);
    std::lock_guard lk(mu_);
    calls_.push_back(fmt::format("ReadVersion({})", device));
    if (auto it = errs.find("ReadVersion"); it != errs.end()) return base::Fail(it->second);
    return versions;
  }
  base::Status SetProgrammingVoltage(std::uint32_t device, std::uint32_t pin, std::uint32_t volts) override {
    Inside in(*this);
    return Status(fmt::format("SetProgrammingVoltage({},{},{})", device, pin, volts),
                  "SetProgrammingVoltage");
  }
  base::Result<std::uint32_t> StartFilter(std::uint32_t channel, std::uint32_t type,
                                          const std::optional<Msg>& mask, const std::optional<Msg>& pattern,
                                          const std::optional<Msg>& flow) override {
    Inside in(*this);
    return Value(fmt::format("StartFilter({},{},{},{},{})", channel, type, mask.has_value(),
                             pattern.has_value(), flow.has_value()),
                 "StartFilter", filter_id);
  }
  base::Result<std::uint32_t> StartPeriodic(std::uint32_t channel, const Msg& msg,
                                            std::uint32_t interval) override {
    Inside in(*this);
    return Value(fmt::format("StartPeriodic({},{},{})", channel, msg.Data.size(), interval), "StartPeriodic",
                 periodic_id);
  }
  base::Status StopFilter(std::uint32_t channel, std::uint32_t filter) override {
    Inside in(*this);
    return Status(fmt::format("StopFilter({},{})", channel, filter), "StopFilter");
  }
  base::Status StopPeriodic(std::uint32_t channel, std::uint32_t id) override {
    Inside in(*this);
    return Status(fmt::format("StopPeriodic({},{:#x})", channel, id), "StopPeriodic");
  }
  base::Status Write(std::uint32_t channel, const std::vector<Msg>& msgs, std::uint32_t timeout,
                     std::uint32_t* n) override {
    Inside in(*this);
    std::unique_lock lk(mu_);
    std::string what = timeout == 50 ? "periodic write" : "write";
    order_.push_back("begin " + what);
    if (hold_writes && timeout != 50) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    order_.push_back("end " + what);
    writes_.push_back({channel, msgs, timeout});
    if (timeout != 50) calls_.push_back(fmt::format("Write({},{},{})", channel, msgs.size(), timeout));
    *n = sent;
    if (auto it = errs.find("Write"); it != errs.end()) return base::Fail(it->second);
    return {};
  }

 private:
  // Counts the calls inside the driver.
  struct Inside {
    explicit Inside(FakeDriver& d) : d(d) {
      if (d.inside_.fetch_add(1) > 0) d.overlaps_.fetch_add(1);
    }
    ~Inside() { d.inside_.fetch_sub(1); }
    FakeDriver& d;
  };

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
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
  std::vector<std::string> order_;
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
  base::Wake arrivals_;
  std::optional<base::Duration> next_due_;
};

// A stream whose writes can be made to fail, over another stream.
class FlakyStream : public base::Stream {
 public:
  explicit FlakyStream(base::StreamPtr s) : s_(std::move(s)) {}
  std::atomic<bool> fail_writes{false};
  base::Result<size_t> Read(base::MutableByteSpan b) override { return s_->Read(b); }
  base::Signal refused;  // a write was refused
  base::Result<size_t> Write(base::ByteSpan b) override {
    if (fail_writes.load()) {
      refused.Fire();
      return base::Fail(base::Error("flaky: write refused"));
    }
    {
      std::lock_guard lk(mu_);
      writes_.emplace_back(b.begin(), b.end());
    }
    return s_->Write(b);
  }
  // Every write the server made, whole.
  std::vector<Bytes> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  base::Status Close() override { return s_->Close(); }

 private:
  base::StreamPtr s_;
  std::mutex mu_;
  std::vector<Bytes> writes_;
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
    auto f = Wait([&](const Frame& f) { return f.Type == rpc::ReplyTo(type) && f.ID == id; });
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
    o.Clock = &clock;
    poll_every = o.PollEvery;
    thread = std::thread([this, o] {
      result = Serve(*server_end, d, o);
      served.Fire();
    });
    // Both tasks asleep: from here on time passes only as a test says.
    EXPECT_TRUE(clock.Settle(kTasks));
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

  // The polling task and the periodic timer task sleep on the clock.
  static constexpr int kTasks = 2;
  // Lets `d` pass (one polling round by default) and waits until both
  // tasks have done what fell due.
  void Tick(base::Duration d = {}) {
    clock.Advance(d == base::Duration{} ? poll_every : d);
    ASSERT_TRUE(clock.Settle(kTasks));
  }
  // `total` in steps of `step`, the tasks settling after each.
  void Run(base::Duration total, base::Duration step) { ASSERT_TRUE(clock.Run(total, step, kTasks)); }
  // Every frame the server wrote before now has reached the client: frames
  // keep their order on the stream, and the reply to a call the driver
  // never sees comes after them.
  void Barrier() { client->Call(rpc::kIoctl + 1, {}); }  // an unknown call: answered at once

  static ServerOptions Quiet() {
    ServerOptions o;
    o.PollEvery = 1ms;
    o.VBattEvery = -1s;
    return o;
  }

  ManualClock clock;
  base::Duration poll_every{};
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
      {"open", rpc::kOpen, {9, 9}, "Open()", Cat({OK(), U32s({1})})},
      {"close", rpc::kClose, U32s({1}), "Close(1)", OK()},
      {"connect", rpc::kConnect, U32s({1, 6, 0x800, 500000}), "Connect(1,6,2048,500000)",
       Cat({OK(), U32s({2})})},
      {"disconnect", rpc::kDisconnect, U32s({2}), "Disconnect(2)", OK()},
      {"write", rpc::kWriteMsgs, Cat({U32s({2, 100, 2}), MsgB(kMsg), MsgB(kMsg)}), "Write(2,2,100)",
       Cat({OK(), U32s({5})})},
      {"start periodic", rpc::kStartPeriodicMsg, Cat({U32s({2, 100}), MsgB(kMsg)}), "StartPeriodic(2,6,100)",
       Cat({OK(), U32s({4})})},
      {"stop periodic", rpc::kStopPeriodicMsg, U32s({2, 4}), "StopPeriodic(2,0x4)", OK()},
      {"start filter", rpc::kStartMsgFilter,
       Cat({U32s({2, 3}), Bytes{1}, MsgB(kMsg), Bytes{0}, Bytes{7}, MsgB(kMsg)}),
       "StartFilter(2,3,true,false,true)", Cat({OK(), U32s({3})})},
      {"stop filter", rpc::kStopMsgFilter, U32s({2, 3}), "StopFilter(2,3)", OK()},
      {"programming voltage", rpc::kSetProgrammingVoltage, U32s({1, 12, 18000}),
       "SetProgrammingVoltage(1,12,18000)", OK()},
      {"read version", rpc::kReadVersion, U32s({1}), "ReadVersion(1)",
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
  EXPECT_EQ(s.client->Call(rpc::kOpen, {}), Cat({Head(14, "escaner ocupado"), U32s({0})}));
  EXPECT_EQ(s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000})), Cat({Head(0x1A), U32s({0})}));
  EXPECT_EQ(s.client->Call(rpc::kClose, U32s({1})), Head(7, long_text.substr(0, 79)));
  EXPECT_EQ(s.client->Call(rpc::kReadVersion, U32s({1})),
            Cat({Head(7, "sin version"), StrB(""), StrB(""), StrB("")}));
  EXPECT_EQ(s.client->Call(rpc::kWriteMsgs, Cat({U32s({2, 100, 1}), MsgB(kMsg)})),
            Cat({Head(9, "tiempo agotado"), U32s({5})}));
}

TEST(Serve, VersionTextsAreCutTo79Bytes) {
  std::string long_text(120, 'v');
  Served s(Served::Quiet(), [&](FakeDriver& d) { d.versions = {long_text, "b", long_text}; });
  std::string cut = long_text.substr(0, 79);
  EXPECT_EQ(s.client->Call(rpc::kReadVersion, U32s({1})), Cat({OK(), StrB(cut), StrB("b"), StrB(cut)}));
}

TEST(Serve, DamagedCallsGetTheirOwnReplyAndTheStreamGoesOn) {
  const Bytes damaged = Head(7, "llamada dañada");
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes request;
  };
  std::vector<Case> cases = {
      {"close without device", rpc::kClose, {0, 0}},
      {"connect short", rpc::kConnect, U32s({1, 6, 0})},
      {"disconnect empty", rpc::kDisconnect, {}},
      {"write of 4097 messages", rpc::kWriteMsgs, U32s({2, 100, 4097})},
      {"write message cut", rpc::kWriteMsgs, Cat({U32s({2, 100, 1}), U32s({6, 0, 0, 0, 0, 10}), Bytes(4)})},
      {"write message too long", rpc::kWriteMsgs,
       Cat({U32s({2, 100, 1}), U32s({6, 0, 0, 0, 0, 4129}), Bytes(4129)})},
      {"start periodic without msg", rpc::kStartPeriodicMsg, U32s({2, 100})},
      {"stop periodic short", rpc::kStopPeriodicMsg, U32s({2})},
      {"start filter missing flow control", rpc::kStartMsgFilter, Cat({U32s({2, 1}), Bytes{0, 0}})},
      {"stop filter short", rpc::kStopMsgFilter, U32s({2})},
      {"programming voltage short", rpc::kSetProgrammingVoltage, U32s({1, 12})},
      {"read version empty", rpc::kReadVersion, {}},
      {"get config too many params", rpc::kIoctl, U32s({2, 1, 1025})},
      {"set config short", rpc::kIoctl, U32s({2, 2, 2, 1, 1})},
      {"five baud blob too long", rpc::kIoctl, Cat({U32s({2, 4, 4097}), Bytes(4097), U32s({8})})},
      {"five baud without room", rpc::kIoctl, Cat({U32s({2, 4, 1}), Bytes{0x33}})},
      {"fast init without msg", rpc::kIoctl, U32s({2, 5})},
      {"add to lookup short", rpc::kIoctl, Cat({U32s({2, 0x0C, 3}), Bytes{1, 2}})},
  };
  Served s;
  for (const auto& c : cases) {
    EXPECT_EQ(s.client->Call(c.type, c.request), damaged) << c.name;
  }
  EXPECT_TRUE(s.d.Calls().empty());
  // Still serving.
  EXPECT_EQ(s.client->Call(rpc::kOpen, {}), Cat({OK(), U32s({1})}));
}

TEST(Serve, UnknownCallsAndIoctlsAreNotSupported) {
  const Bytes unknown_call = Head(1, "Vantrel no conoce esta llamada");
  const Bytes unknown_ioctl = Head(1, "Vantrel no lleva esta funcion del escaner");
  Served s;
  // Past the last call, the hello once served, none, the last call number, a push.
  for (std::uint8_t type :
       std::initializer_list<std::uint8_t>{rpc::kIoctl + 1, rpc::kHello, 0x00, 0x7F, rpc::kRxMsgs}) {
    Bytes want = unknown_call;
    ASSERT_TRUE(WriteFrame(s.client->stream(), type, 77, U32s({1, 2})));
    auto f = s.client->Wait([&](const Frame& f) { return f.ID == 77 && f.Type == rpc::ReplyTo(type); });
    ASSERT_TRUE(f) << int(type);
    EXPECT_EQ(f->Payload, want) << int(type);
  }
  EXPECT_EQ(s.client->Call(rpc::kIoctl, U32s({2, 0x06})), unknown_ioctl);
  EXPECT_EQ(s.client->Call(rpc::kIoctl, U32s({2, 0x0F})), unknown_ioctl);
  EXPECT_EQ(s.client->Call(rpc::kIoctl, U32s({2, 0x8002})), unknown_ioctl);
  EXPECT_EQ(s.client->Call(rpc::kIoctl, Cat({U32s({2}), Bytes{0, 0, 0}})), unknown_ioctl);  // 7 bytes
  EXPECT_EQ(s.client->Call(rpc::kIoctl, {}), unknown_ioctl);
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
    EXPECT_EQ(s.client->Call(rpc::kIoctl, c.request), c.reply) << c.name;
    ASSERT_EQ(s.d.Calls().size(), 1u) << c.name;
    if (c.check_in) c.check_in(s.d.LastIoctlIn());
  }
}

TEST(Serve, FailedIoctlCarriesOnlyTheHead) {
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("Ioctl", Errf(j2534::ERR_INVALID_IOCTL_VALUE, "valor"));
    d.ioctl_out.Params = {{1, 1}};
  });
  EXPECT_EQ(s.client->Call(rpc::kIoctl, U32s({2, 0x01, 0})), Head(5, "valor"));
  EXPECT_EQ(s.client->Call(rpc::kIoctl, U32s({2, 0x0E})), Head(5, "valor"));
}

TEST(Serve, WriteTimeoutIsCapped) {
  {
    Served s;
    s.client->Call(rpc::kWriteMsgs, Cat({U32s({2, 100000, 1}), MsgB(kMsg)}));
    s.client->Call(rpc::kWriteMsgs, Cat({U32s({2, 60000, 1}), MsgB(kMsg)}));
    s.client->Call(rpc::kWriteMsgs, Cat({U32s({2, 0, 0})}));
    EXPECT_EQ(s.d.Calls(),
              (std::vector<std::string>{"Write(2,1,60000)", "Write(2,1,60000)", "Write(2,0,0)"}));
  }
  ServerOptions o = Served::Quiet();
  o.WriteCap = 250ms;
  Served s(o);
  s.client->Call(rpc::kWriteMsgs, Cat({U32s({2, 90000, 1}), MsgB(kMsg)}));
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
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("StartPeriodic", base::Errorf("drv: {}", Errf(1, "sin periodicos")));
  });
  // Outside 5 to 65535 ms the refusal passes through.
  EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 4)),
            Cat({Head(1, "sin periodicos"), U32s({0})}));
  EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 65536)),
            Cat({Head(1, "sin periodicos"), U32s({0})}));
  EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 5)), Cat({OK(), U32s({0x80000001})}));
  EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(3, 65535)), Cat({OK(), U32s({0x80000002})}));
  // The first send one interval after the start, then one per interval,
  // with a 50 ms timeout, one message at a time.
  s.Tick(4ms);
  EXPECT_EQ(PeriodicSends(s.d, 2), 0);
  s.Tick(1ms);
  EXPECT_EQ(PeriodicSends(s.d, 2), 1);
  s.Run(10ms, 5ms);
  EXPECT_EQ(PeriodicSends(s.d, 2), 3);
  for (const auto& w : s.d.Writes()) {
    ASSERT_EQ(w.timeout, 50u);
    ASSERT_EQ(w.msgs.size(), 1u);
    EXPECT_EQ(w.msgs[0], kMsg);
  }
  EXPECT_EQ(PeriodicSends(s.d, 3), 0);
  s.Tick(65535ms);
  EXPECT_EQ(PeriodicSends(s.d, 3), 1);
  // A late tick is not made up for.
  EXPECT_EQ(PeriodicSends(s.d, 2), 4);
}

TEST(Periodic, OtherRefusalsPassThroughUnchanged) {
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("StartPeriodic", Errf(j2534::ERR_INVALID_CHANNEL_ID, "canal"));
  });
  EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 100)),
            Cat({Head(2, "canal"), U32s({0})}));
  s.Run(300ms, 100ms);
  EXPECT_EQ(PeriodicSends(s.d, 2), 0);
}

TEST(Periodic, EmulatedMessagesStopByIDDisconnectClearAndEnd) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.errs.insert_or_assign("StartPeriodic", Errf(1, "")); });
  auto start = [&](std::uint32_t ch) {
    Bytes r = s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(ch, 5));
    return base::GetU32(r.data() + r.size() - 4);
  };
  auto sends = [&] {
    return std::vector<int>{PeriodicSends(s.d, 10), PeriodicSends(s.d, 11), PeriodicSends(s.d, 12),
                            PeriodicSends(s.d, 13)};
  };

  std::uint32_t a = start(10);
  EXPECT_EQ(a, 0x80000001u);
  start(11);
  start(12);
  start(13);
  s.Tick(5ms);
  ASSERT_EQ(sends(), (std::vector<int>{1, 1, 1, 1}));

  // By ID; an unknown emulated ID is fine too, and neither reaches the driver.
  EXPECT_EQ(s.client->Call(rpc::kStopPeriodicMsg, U32s({10, a})), OK());
  EXPECT_EQ(s.client->Call(rpc::kStopPeriodicMsg, U32s({10, 0x80000005})), OK());
  s.Tick(5ms);
  EXPECT_EQ(sends(), (std::vector<int>{1, 2, 2, 2}));

  // By disconnecting the channel.
  EXPECT_EQ(s.client->Call(rpc::kDisconnect, U32s({11})), OK());
  s.Tick(5ms);
  EXPECT_EQ(sends(), (std::vector<int>{1, 2, 3, 3}));

  // By CLEAR_PERIODIC_MSGS on the channel, which the driver still gets.
  EXPECT_EQ(s.client->Call(rpc::kIoctl, U32s({12, 0x09})), OK());
  s.Tick(5ms);
  EXPECT_EQ(sends(), (std::vector<int>{1, 2, 3, 4}));

  auto calls = s.d.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Ioctl(12,0x9)"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("StopPeriodic"); }),
            0);

  // By the end of serving.
  EXPECT_TRUE(s.Stop());
  s.clock.Advance(50ms);
  EXPECT_EQ(sends(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Periodic, ClearStopsEmulationEvenWhenTheDriverFails) {
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("StartPeriodic", Errf(1, ""));
    d.errs.insert_or_assign("Ioctl", Errf(7, "no"));
  });
  s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 5));
  s.Tick(5ms);
  ASSERT_EQ(PeriodicSends(s.d, 2), 1);
  EXPECT_EQ(s.client->Call(rpc::kIoctl, U32s({2, 0x09})), Head(7, "no"));
  s.Run(50ms, 5ms);
  EXPECT_EQ(PeriodicSends(s.d, 2), 1);
}

TEST(Periodic, AtMostTenEmulatedPerChannel) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.errs.insert_or_assign("StartPeriodic", Errf(1, "")); });
  for (std::uint32_t i = 1; i <= 10; ++i) {
    EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 5)),
              Cat({OK(), U32s({0x80000000 | i})}))
        << i;
  }
  const Bytes too_many = Cat({Head(0x0C, "el canal ya tiene 10 mensajes periodicos"), U32s({0})});
  EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 5)), too_many);
  // Another channel has room of its own, and a stop makes room again.
  EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(3, 5)), Cat({OK(), U32s({0x8000000B})}));
  EXPECT_EQ(s.client->Call(rpc::kStopPeriodicMsg, U32s({2, 0x80000004})), OK());
  EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 5)), Cat({OK(), U32s({0x8000000C})}));
  EXPECT_EQ(s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 5)), too_many);
  // All eleven go out on one timer.
  s.Tick(5ms);
  EXPECT_EQ(PeriodicSends(s.d, 2), 10);
  EXPECT_EQ(PeriodicSends(s.d, 3), 1);
}

TEST(Periodic, FailedSendsAreLoggedAtASteadyPace) {
  Served s(Served::Quiet(), [](FakeDriver& d) {
    d.errs.insert_or_assign("StartPeriodic", Errf(1, ""));
    d.errs.insert_or_assign("Write", Errf(j2534::ERR_DEVICE_NOT_CONNECTED, "bus muerto"));
  });
  s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 5));
  s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(3, 5));
  const std::string first =
      "j2534rpc: periodic message 0x80000001 on channel 2: J2534 error 0x08: bus muerto";
  s.Tick(5ms);
  EXPECT_EQ(s.Log(), (std::vector<std::string>{first}));
  // A dead bus does not flood the log: nothing more for 10 s, then one line
  // that counts what was left out.
  s.Run(9995ms, 5ms);
  EXPECT_EQ(s.Log().size(), 1u);
  EXPECT_EQ(PeriodicSends(s.d, 2), 2000);
  s.Tick(5ms);
  EXPECT_EQ(s.Log(),
            (std::vector<std::string>{first,
                                      "j2534rpc: periodic message 0x80000001 on channel 2: J2534 error 0x08: "
                                      "bus muerto (3999 more failed periodic sends since the last report)"}));
}

// ---------------------------------------------------------------------------
// A long write.

// A driver whose write of the client blocks until released, with an
// emulated periodic message on its channel.
struct LongWrite {
  explicit LongWrite(bool side_by_side)
      : s(Served::Quiet(), [&](FakeDriver& d) {
          d.side_by_side = side_by_side;
          d.hold_writes = true;
          d.errs.insert_or_assign("StartPeriodic", Errf(1, ""));
        }) {
    s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
    s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 5));
    EXPECT_TRUE(WriteFrame(s.client->stream(), rpc::kWriteMsgs, 50, Cat({U32s({2, 60000, 1}), MsgB(kMsg)})));
    EXPECT_TRUE(s.d.WaitHeldWrite());
  }
  ~LongWrite() { s.d.Release(); }  // also when a check failed part way
  // Releases the write and waits for its reply.
  std::optional<Frame> Finish() {
    s.d.Release();
    return s.client->Wait(
        [](const Frame& f) { return f.Type == rpc::ReplyTo(rpc::kWriteMsgs) && f.ID == 50; });
  }
  Served s;
};

TEST(LongWrite, SideBySideDriverIsPolledAndSendsPeriodicMessagesMeanwhile) {
  LongWrite w(true);
  // Tester present keeps the module in its session during a download.
  w.s.Run(50ms, 5ms);
  EXPECT_EQ(PeriodicSends(w.s.d, 2), 10);
  // What arrives meanwhile is pushed at once.
  int reads = w.s.d.Reads();
  w.s.d.Arrive(2, {kMsg});
  w.s.Tick();
  EXPECT_GT(w.s.d.Reads(), reads);
  auto f = w.s.client->WaitType(rpc::kRxMsgs);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Payload, Cat({U32s({1}), MsgB(kMsg)}));
  EXPECT_EQ(w.s.client->Count(rpc::ReplyTo(rpc::kWriteMsgs)), 0);

  auto reply = w.Finish();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Payload, Cat({OK(), U32s({5})}));
  EXPECT_TRUE(w.s.Stop());
}

TEST(LongWrite, SerialisedDriverKeepsOneCallAtATime) {
  LongWrite w(false);
  // Both tasks fall due during the write and wait for their turn.
  w.s.clock.Advance(5ms);
  auto reply = w.Finish();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(w.s.clock.Settle(Served::kTasks));
  w.s.Tick(5ms);
  EXPECT_TRUE(w.s.Stop());
  EXPECT_EQ(w.s.d.Overlaps(), 0);
  // Nothing entered the driver between the write's begin and its end.
  auto order = w.s.d.Order();
  auto begin = std::find(order.begin(), order.end(), "begin write");
  ASSERT_NE(begin, order.end());
  ASSERT_NE(begin + 1, order.end());
  EXPECT_EQ(*(begin + 1), "end write");
  EXPECT_EQ(PeriodicSends(w.s.d, 2), 2);
}

// ---------------------------------------------------------------------------
// Pushed frames.

TEST(Polling, ReceivedMessagesArePushedPerChannel) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.channel_id = 7; });
  s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
  Msg m1 = kMsg, m2 = kMsg;
  m2.Data.push_back(0x99);
  s.d.Arrive(7, {m1, m2});
  s.Tick();
  auto f = s.client->WaitType(rpc::kRxMsgs);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ID, 7u);
  EXPECT_EQ(f->Payload, Cat({U32s({2}), MsgB(m1), MsgB(m2)}));

  // A failing Read is dropped, and polling goes on.
  s.d.SetError("Read", base::Error("vci: gone"));
  s.d.Arrive(7, {m1});
  int reads = s.d.Reads();
  s.Run(3ms, 1ms);
  EXPECT_EQ(s.d.Reads(), reads + 3);
  s.Barrier();
  EXPECT_EQ(s.client->Count(rpc::kRxMsgs), 0);
  s.d.ClearError("Read");
  s.Tick();
  ASSERT_TRUE(s.client->WaitType(rpc::kRxMsgs));

  // After disconnecting, the channel is no longer read.
  s.client->Call(rpc::kDisconnect, U32s({7}));
  reads = s.d.Reads();
  s.Run(20ms, 1ms);
  EXPECT_EQ(s.d.Reads(), reads);
}

// A write's answer is often there as soon as the write returns (the
// practice car answers at once): a polling round follows every write
// instead of waiting for the next period, so a request and its answer cost
// one round trip and not one plus a polling period.
TEST(Polling, ARoundFollowsEveryWrite) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.channel_id = 7; });
  s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
  s.d.Arrive(7, {kMsg});
  s.client->Call(rpc::kWriteMsgs, Cat({U32s({7, 100, 1}), MsgB(kMsg)}));
  // The clock stands still: only the write can have started this round.
  auto f = s.client->WaitType(rpc::kRxMsgs);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ID, 7u);
}

// The answer already there when a write returns travels in the same write
// to the stream as the write's reply, right behind it: one record and, on
// a quiet link, one packet, where two would each wait out the path.
TEST(Polling, AnAnswerAtHandGoesOutWithTheWritesReply) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.channel_id = 7; });
  s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
  s.d.Arrive(7, {kMsg});
  s.client->Call(rpc::kWriteMsgs, Cat({U32s({7, 100, 1}), MsgB(kMsg)}));
  ASSERT_TRUE(s.client->WaitType(rpc::kRxMsgs));
  const auto writes = s.server_end->Writes();
  // A frame: u32 length (of what follows it), u8 type, u32 ID, payload.
  auto withReply = std::find_if(writes.begin(), writes.end(), [](const Bytes& w) {
    return w.size() >= j2534wire::kHeaderSize && w[4] == rpc::ReplyTo(rpc::kWriteMsgs);
  });
  ASSERT_NE(withReply, writes.end());
  const size_t replyLen = 4 + base::GetU32(withReply->data());
  ASSERT_GE(withReply->size(), replyLen + j2534wire::kHeaderSize) << "the reply went out alone";
  EXPECT_EQ((*withReply)[replyLen + 4], rpc::kRxMsgs);
  EXPECT_EQ(base::GetU32(withReply->data() + replyLen + 5), 7u);
}

TEST(Polling, BurstsGoOutInFramesOfAtMost64) {
  Served s;
  s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
  for (int i = 0; i < 3; ++i) s.d.Arrive(2, std::vector<Msg>(64, kMsg));
  s.d.Arrive(2, std::vector<Msg>(100, kMsg));  // a driver handing over more than asked
  // One round drains the burst without pausing between reads.
  s.Tick();
  std::vector<std::uint32_t> counts;
  for (int i = 0; i < 5; ++i) {
    auto f = s.client->WaitType(rpc::kRxMsgs, 2s);
    ASSERT_TRUE(f) << i;
    counts.push_back(base::GetU32(f->Payload.data()));
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{64, 64, 64, 64, 36}));
}

TEST(Battery, FramesOnlyWhileADeviceIsOpen) {
  ServerOptions o = Served::Quiet();
  o.VBattEvery = 20ms;
  Served s(o, [](FakeDriver& d) { d.vbatt = 12345; });
  s.Run(30ms, 1ms);
  s.Barrier();
  EXPECT_EQ(s.client->Count(rpc::kBattery), 0);
  EXPECT_TRUE(s.d.Calls().empty());

  // The first reading within one polling round of the open, then one per
  // period.
  s.client->Call(rpc::kOpen, {});
  s.Tick();
  auto f = s.client->WaitType(rpc::kBattery, 1s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ID, 0u);
  EXPECT_EQ(f->Payload, U32s({12345}));
  s.Run(19ms, 1ms);
  s.Barrier();
  EXPECT_EQ(s.client->Count(rpc::kBattery), 0);
  s.Tick();
  ASSERT_TRUE(s.client->WaitType(rpc::kBattery, 1s));

  // A failed reading sends nothing and is retried only after the period.
  auto readings = [&] {
    auto calls = s.d.Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "VBatt(1)"));
  };
  s.d.SetError("VBatt", Errf(7, "sin bateria"));
  int before = readings();
  s.Run(20ms, 1ms);
  EXPECT_EQ(readings(), before + 1);
  s.Run(19ms, 1ms);
  EXPECT_EQ(readings(), before + 1);
  s.Tick();
  EXPECT_EQ(readings(), before + 2);
  s.Barrier();
  EXPECT_EQ(s.client->Count(rpc::kBattery), 0);

  // Closed: no more readings.
  s.client->Call(rpc::kClose, U32s({1}));
  int after = readings();
  s.Run(60ms, 1ms);
  EXPECT_EQ(readings(), after);
}

TEST(Battery, NegativePeriodTurnsFramesOff) {
  ServerOptions o = Served::Quiet();  // VBattEvery < 0
  Served s(o);
  s.client->Call(rpc::kOpen, {});
  s.Run(30ms, 1ms);
  s.Barrier();
  EXPECT_EQ(s.client->Count(rpc::kBattery), 0);
  EXPECT_EQ(s.d.Calls(), (std::vector<std::string>{"Open()"}));
}

TEST(Battery, DefaultPeriodReadsOnceAtFirst) {
  ServerOptions o = Served::Quiet();
  o.VBattEvery = {};  // 2 s
  Served s(o);
  s.client->Call(rpc::kOpen, {});
  s.Tick();
  ASSERT_TRUE(s.client->WaitType(rpc::kBattery, 1s));
  s.Tick(1999ms);
  s.Barrier();
  EXPECT_EQ(s.client->Count(rpc::kBattery), 0);
  s.Tick();
  EXPECT_TRUE(s.client->WaitType(rpc::kBattery, 1s));
}

// A driver that tells of arrivals is read when it does, when its own timed
// work falls due and when a battery reading does; never on a polling round.
TEST(Told, ArrivalsArePushedAtOnceAndNothingElseWakesTheServer) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.tells = true; });
  s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
  ASSERT_TRUE(s.clock.Settle(Served::kTasks));
  int reads = s.d.Reads();
  s.Run(100ms, 1ms);
  EXPECT_EQ(s.d.Reads(), reads);
  // The clock stands still: only the driver's word brings the frame.
  s.d.Arrive(2, {kMsg});
  auto f = s.client->WaitType(rpc::kRxMsgs);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ID, 2u);
  EXPECT_EQ(f->Payload, Cat({U32s({1}), MsgB(kMsg)}));
  // A burst is still drained round after round without a pause.
  for (int i = 0; i < 2; ++i) s.d.Arrive(2, std::vector<Msg>(64, kMsg));
  s.d.Arrive(2, {kMsg});
  for (std::uint32_t want : {64u, 64u, 1u}) {
    auto b = s.client->WaitType(rpc::kRxMsgs, 2s);
    ASSERT_TRUE(b);
    EXPECT_EQ(base::GetU32(b->Payload.data()), want);
  }
}

TEST(Told, DriverDeadlinesAndBatteryReadingsWakeTheRound) {
  ServerOptions o = Served::Quiet();
  o.VBattEvery = 20ms;
  Served s(o, [](FakeDriver& d) {
    d.tells = true;
    d.SetNextDue(10ms);
  });
  // The first battery reading follows the open at once.
  s.client->Call(rpc::kOpen, {});
  ASSERT_TRUE(s.client->WaitType(rpc::kBattery, 2s));
  s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
  ASSERT_TRUE(s.clock.Settle(Served::kTasks));
  int reads = s.d.Reads();
  s.Run(9ms, 1ms);
  EXPECT_EQ(s.d.Reads(), reads);
  // The driver's timed work is due: one round. From then on it has none.
  s.d.SetNextDue(std::nullopt);
  s.Tick(1ms);
  EXPECT_EQ(s.d.Reads(), reads + 1);
  s.Run(9ms, 1ms);
  EXPECT_EQ(s.d.Reads(), reads + 1);
  s.Barrier();
  EXPECT_EQ(s.client->Count(rpc::kBattery), 0);
  // The next battery reading, 20 ms after the first.
  s.Tick(1ms);
  EXPECT_EQ(s.d.Reads(), reads + 2);
  ASSERT_TRUE(s.client->WaitType(rpc::kBattery, 2s));
  s.Run(50ms, 5ms);
  EXPECT_EQ(s.d.Reads(), reads + 4);
}

// ---------------------------------------------------------------------------
// Clean-up and the end of serving.

TEST(CleanUp, WhatTheClientLeftOpenIsDisconnectedAndClosed) {
  Served s(Served::Quiet(), [](FakeDriver& d) { d.errs.insert_or_assign("Disconnect", Errf(2, "canal")); });
  s.client->Call(rpc::kOpen, {});
  s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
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
  s.client->Call(rpc::kOpen, {});
  s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
  EXPECT_EQ(s.client->Call(rpc::kDisconnect, U32s({2})), Head(2));
  EXPECT_EQ(s.client->Call(rpc::kClose, U32s({1})), Head(0x1A));
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(s.d.Calls(),
            (std::vector<std::string>{"Open()", "Connect(1,6,0,500000)", "Disconnect(2)", "Close(1)"}));
  EXPECT_TRUE(s.Log().empty());
}

TEST(CleanUp, FailedCloseIsLogged) {
  Served s(Served::Quiet(),
           [](FakeDriver& d) { d.errs.insert_or_assign("Close", base::Error("vci: gone")); });
  s.client->Call(rpc::kOpen, {});
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(s.Log(), (std::vector<std::string>{"j2534rpc: close 1: vci: gone"}));
}

TEST(End, BadFrameLengthEndsServingWithItsError) {
  Served s;
  s.client->Call(rpc::kOpen, {});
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
  s.client->Call(rpc::kConnect, U32s({1, 6, 0, 500000}));
  s.client->Call(rpc::kStartPeriodicMsg, StartPeriodic(2, 5));
  s.Tick(5ms);
  ASSERT_EQ(PeriodicSends(s.d, 2), 1);

  // The push fails: polling ends, and so does the timer task, told of the
  // failure (one send of its may have raced it).
  s.server_end->fail_writes = true;
  s.d.Arrive(2, {kMsg});
  s.clock.Advance(1ms);
  ASSERT_TRUE(s.server_end->refused.Wait(5s));
  int reads = s.d.Reads();
  for (int i = 0; i < 10; ++i) {
    s.clock.Advance(5ms);
    ASSERT_TRUE(s.clock.Settle(0));
  }
  EXPECT_LE(PeriodicSends(s.d, 2), 2);
  EXPECT_EQ(s.d.Reads(), reads);

  // The request loop ends after the call in progress, with the write's error,
  // and the clean-up still runs.
  ASSERT_TRUE(WriteFrame(s.client->stream(), rpc::kDisconnect, 9, U32s({5})));
  ASSERT_TRUE(s.served.Wait(5s));
  auto r = s.Stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "flaky: write refused");
  auto calls = s.d.Calls();
  EXPECT_EQ(calls.back(), "Disconnect(2)");
}

}  // namespace
}  // namespace vantrel::j2534rpc
