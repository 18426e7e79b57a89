// The practice device as the technician meets it: a J2534 client on one end
// of a pipe, the J2534 RPC server and the practice device on the other.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/pipe.h"
#include "j2534rpc/j2534_defs.h"
#include "j2534rpc/server.h"
#include "vci/simj2534.h"

namespace vantrel::vci {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using j2534rpc::Dec;
using j2534rpc::Enc;
using j2534rpc::Msg;
namespace j = ::vantrel::j2534;
namespace rpc = ::vantrel::j2534::rpc;

Msg M(std::uint32_t proto, std::string hex) {
  std::erase(hex, ' ');
  Msg m;
  m.ProtocolID = proto;
  m.Data = base::HexDecode(hex).value();
  return m;
}

// A J2534 RPC client: calls wait for their reply; received-messages and
// battery frames are gathered by a reader task.
class Client {
 public:
  explicit Client(base::StreamPtr s) : s_(std::move(s)), reader_([this] { readLoop(); }) {}
  ~Client() {
    (void)s_->Close();
    reader_.join();
  }

  struct Reply {
    std::uint32_t status = 0;
    std::string text;
    Bytes fields;  // what follows the reply head
  };

  Reply Call(std::uint8_t type, const Bytes& payload) {
    std::uint32_t id = ++next_;
    EXPECT_TRUE(j2534rpc::WriteFrame(*s_, type, id, payload));
    std::unique_lock lk(mu_);
    bool got = cv_.wait_for(lk, 5s, [&] { return replies_.count(id) > 0 || ended_; });
    if (!got || !replies_.count(id)) {
      ADD_FAILURE() << "no reply to call " << int(type);
      return {0xFFFF, "no reply", {}};
    }
    auto f = std::move(replies_[id]);
    replies_.erase(id);
    EXPECT_EQ(f.Type, type | rpc::kReplyBit);
    Dec d(f.Payload);
    Reply r;
    r.status = d.U32();
    r.text = d.Str();
    EXPECT_TRUE(d.Err());
    // The head is 4 + 2 + text bytes long.
    r.fields.assign(f.Payload.begin() + std::min(f.Payload.size(), 6 + r.text.size()), f.Payload.end());
    return r;
  }

  std::uint32_t U32Call(std::uint8_t type, const Bytes& payload) {
    auto r = Call(type, payload);
    EXPECT_EQ(r.status, 0u) << r.text;
    Dec d(r.fields);
    return d.U32();
  }

  // Waits until at least n messages arrived on the channel (or 5 s), then
  // takes them all.
  std::vector<Msg> Take(std::uint32_t channel, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return rx_[channel].size() >= n; });
    std::vector<Msg> out(rx_[channel].begin(), rx_[channel].end());
    rx_[channel].clear();
    return out;
  }

  std::vector<std::uint32_t> Battery() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return !battery_.empty(); });
    return battery_;
  }

 private:
  void readLoop() {
    for (;;) {
      auto f = j2534rpc::ReadFrame(*s_);
      std::lock_guard lk(mu_);
      if (!f) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      if (f->Type == rpc::kRxMsgs) {
        Dec d(f->Payload);
        for (auto& m : d.Msgs(rpc::kMaxMsgs)) rx_[f->ID].push_back(std::move(m));
        EXPECT_TRUE(d.Err());
      } else if (f->Type == rpc::kBattery) {
        Dec d(f->Payload);
        battery_.push_back(d.U32());
      } else {
        replies_[f->ID] = std::move(*f);
      }
      cv_.notify_all();
    }
  }

  base::StreamPtr s_;
  std::uint32_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, j2534rpc::Frame> replies_;
  std::map<std::uint32_t, std::deque<Msg>> rx_;
  std::vector<std::uint32_t> battery_;
  bool ended_ = false;
  std::thread reader_;
};

Bytes Fields(std::initializer_list<std::uint32_t> vs) {
  Enc e;
  for (auto v : vs) e.U32(v);
  return std::move(e).Bytes();
}

class OverRPC : public testing::Test {
 protected:
  void SetUp() override {
    auto [near, far] = base::Pipe();
    far_ = far;
    // A polling round never comes while a test runs: whatever reaches the
    // client, the device told the server of, at once.
    j2534rpc::ServerOptions o;
    o.PollEvery = 1h;
    server_ = std::thread([this, o] { served_ = j2534rpc::Serve(*far_, device_, o); });
    client_.emplace(near);
    device = client_->U32Call(rpc::kOpen, {});
  }
  void TearDown() override {
    client_.reset();  // closes our end: the server cleans up and returns
    server_.join();
    EXPECT_TRUE(served_);
  }

  std::uint32_t Connect(std::uint32_t proto) {
    return client_->U32Call(rpc::kConnect, Fields({device, proto, 0, 500000}));
  }
  std::uint32_t Filter(std::uint32_t ch, std::uint32_t type, std::uint32_t proto, const char* mask,
                       const char* pattern, std::optional<const char*> flow = std::nullopt) {
    Enc e;
    e.U32(ch).U32(type).OptMsg(M(proto, mask)).OptMsg(M(proto, pattern));
    e.OptMsg(flow ? std::optional<Msg>(M(proto, *flow)) : std::nullopt);
    return client_->U32Call(rpc::kStartMsgFilter, std::move(e).Bytes());
  }
  std::uint32_t Write(std::uint32_t ch, std::vector<Msg> ms) {
    Enc e;
    e.U32(ch).U32(100).Msgs(ms);
    return client_->U32Call(rpc::kWriteMsgs, std::move(e).Bytes());
  }

  SimCarPtr car_ = PracticeCar();
  SimJ2534 device_{car_};
  base::StreamPtr far_;
  std::thread server_;
  base::Status served_;
  std::optional<Client> client_;
  std::uint32_t device = 0;
};

TEST_F(OverRPC, ReadsTheVINOnISO15765) {
  EXPECT_EQ(device, 1u);
  auto ch = Connect(j::ISO15765);
  Filter(ch, j::FLOW_CONTROL_FILTER, j::ISO15765, "FFFFFFFF", "000007E8", "000007E0");
  EXPECT_EQ(Write(ch, {M(j::ISO15765, "000007DF 0902")}), 1u);
  auto got = client_->Take(ch, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ProtocolID, j::ISO15765);
  EXPECT_EQ(base::HexEncode(got[0].Data),
            "000007e8490201" + base::HexEncode(base::AsBytes("1FTFW1E51NFA00001")));

  // The server pushes the battery voltage of the open device on its own.
  EXPECT_EQ(client_->Battery().front(), 12400u);

  // A refusal reaches the client with its code and text.
  auto r = client_->Call(rpc::kStartMsgFilter, [&] {
    Enc e;
    e.U32(ch).U32(j::PASS_FILTER).OptMsg(M(j::ISO15765, "FFFFFFFF")).OptMsg(M(j::ISO15765, "000007E8"));
    e.OptMsg(std::nullopt);
    return std::move(e).Bytes();
  }());
  EXPECT_EQ(r.status, j::ERR_INVALID_MSG);
  EXPECT_EQ(r.text, "ISO15765 necesita filtro de control de flujo");
}

TEST_F(OverRPC, CANFiltersLoopbackAndPeriodic) {
  auto ch = Connect(j::CAN);
  Filter(ch, j::PASS_FILTER, j::CAN, "000007F0", "000007E0");
  Write(ch, {M(j::CAN, "000007DF 020100")});
  auto got = client_->Take(ch, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(base::HexEncode(got[0].Data), "000007e8064100be3fa81300");
  EXPECT_EQ(base::HexEncode(got[1].Data), "000007e90641009818800100");

  Filter(ch, j::BLOCK_FILTER, j::CAN, "FFFFFFFF", "000007E9");
  Enc cfg;
  cfg.U32(ch).U32(j::SET_CONFIG).Params({{j::LOOPBACK, 1}});
  auto set = client_->Call(rpc::kIoctl, std::move(cfg).Bytes());
  EXPECT_EQ(set.status, 0u) << set.text;
  Write(ch, {M(j::CAN, "000007DF 020100")});
  got = client_->Take(ch, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].RxStatus, j::TX_MSG_TYPE);
  EXPECT_EQ(base::HexEncode(got[0].Data), "000007df020100");
  EXPECT_EQ(base::HexEncode(got[1].Data), "000007e8064100be3fa81300");
  // Nothing else: the block filter held 7E9 back.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(client_->Take(ch, 0).empty());

  // A periodic tester-present goes out while the server polls.
  Enc per;
  per.U32(ch).U32(5).Msg(M(j::CAN, "000007E0 023E00"));
  auto pid = client_->U32Call(rpc::kStartPeriodicMsg, std::move(per).Bytes());
  EXPECT_EQ(pid, 4u);
  got = client_->Take(ch, 6);
  ASSERT_GE(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    // Echo and answer, in turn.
    EXPECT_EQ(base::HexEncode(got[i].Data), i % 2 == 0 ? "000007e0023e00" : "000007e8027e000000000000") << i;
  }
  EXPECT_EQ(client_->Call(rpc::kStopPeriodicMsg, Fields({ch, pid})).status, 0u);
  std::this_thread::sleep_for(30ms);
  client_->Take(ch, 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(client_->Take(ch, 0).empty());
}

// The fields the device sets cross the server as they are.
TEST_F(OverRPC, FieldsOfReceivedMessagesArriveUnchanged) {
  auto ch = Connect(j::CAN);
  Filter(ch, j::PASS_FILTER, j::CAN, "000007F0", "000007E0");
  Enc cfg;
  cfg.U32(ch).U32(j::SET_CONFIG).Params({{j::LOOPBACK, 1}});
  ASSERT_EQ(client_->Call(rpc::kIoctl, std::move(cfg).Bytes()).status, 0u);
  Msg req = M(j::CAN, "000007DF 020100");
  req.TxFlags = j::ISO15765_FRAME_PAD;
  req.RxStatus = 0x55;
  req.ExtraDataIndex = 2;
  req.Timestamp = 0xDEADBEEF;
  Write(ch, {req});
  auto got = client_->Take(ch, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].RxStatus, j::TX_MSG_TYPE);
  EXPECT_EQ(got[0].TxFlags, j::ISO15765_FRAME_PAD);
  EXPECT_EQ(base::HexEncode(got[0].Data), "000007df020100");
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].ProtocolID, j::CAN);
    EXPECT_EQ(got[i].ExtraDataIndex, got[i].Data.size());
    EXPECT_NE(got[i].Timestamp, 0xDEADBEEFu);
    if (i > 0) {
      EXPECT_EQ(got[i].RxStatus, 0u);
      EXPECT_EQ(got[i].TxFlags, 0u);
      EXPECT_EQ(got[i].Data.size(), 12u);
      EXPECT_LE(got[i - 1].Timestamp, got[i].Timestamp);
    }
  }
}

TEST_F(OverRPC, AbandonedChannelIsReleased) {
  Connect(j::CAN);
  // The client goes away without disconnecting or closing.
  client_.reset();
  server_.join();
  EXPECT_TRUE(served_);
  // The device was closed: it opens again.
  EXPECT_TRUE(device_.Open());
  server_ = std::thread([] {});  // for TearDown to join
}

}  // namespace
}  // namespace vantrel::vci
