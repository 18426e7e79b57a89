#include "j2534wire/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vantrel::j2534wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The numbers both ends have spoken since version 1. This test is the one
// place besides the header that writes them out: a change here is a change
// of the wire.
TEST(Wire, FrameNumbersAreTheProtocols) {
  EXPECT_EQ(kVersion, 1u);
  EXPECT_EQ(kDefaultPort, 27534);
  EXPECT_EQ(kHeaderSize, 9u);
  EXPECT_EQ(kMinFrameLength, 5u);
  EXPECT_EQ(kMaxFrameLength, 0x200000u);
  const std::uint8_t calls[] = {kHello,
                                kOpen,
                                kClose,
                                kConnect,
                                kDisconnect,
                                kWriteMsgs,
                                kStartPeriodicMsg,
                                kStopPeriodicMsg,
                                kStartMsgFilter,
                                kStopMsgFilter,
                                kSetProgrammingVoltage,
                                kReadVersion,
                                kIoctl};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(calls[i], i + 1) << i;
  EXPECT_EQ(kReplyBit, 0x80);
  EXPECT_EQ(kHelloReply, 0x81);
  EXPECT_EQ(kRxMsgs, 0xC0);
  EXPECT_EQ(kBattery, 0xC1);
  EXPECT_EQ(kMaxText, 79u);
  EXPECT_EQ(kMaxMsgData, 4128u);
}

TEST(Wire, ReplyTypes) {
  EXPECT_EQ(ReplyTo(kIoctl), 0x8D);
  EXPECT_EQ(ReplyTo(kHello), kHelloReply);
  EXPECT_FALSE(IsReply(kWriteMsgs));
  EXPECT_TRUE(IsReply(ReplyTo(kWriteMsgs)));
  EXPECT_TRUE(IsReply(0xBF));
  EXPECT_FALSE(IsReply(kRxMsgs));
  EXPECT_FALSE(IsReply(kBattery));
  EXPECT_FALSE(IsReply(0x7F));
}

TEST(Wire, FrameBytesAndRead) {
  Frame f{ReplyTo(kWriteMsgs), 0x01020304, {1, 2, 3}};
  Bytes b = f.Bytes();
  EXPECT_EQ(b, (Bytes{0, 0, 0, 8, 0x86, 1, 2, 3, 4, 1, 2, 3}));
  size_t pos = 0;
  auto read = [&](std::uint8_t* p, size_t n) {
    if (b.size() - pos < n) return false;
    std::memcpy(p, b.data() + pos, n);
    pos += n;
    return true;
  };
  Frame g;
  ASSERT_EQ(ReadFrame(read, g), FrameRead::kOk);
  EXPECT_EQ(g.Type, f.Type);
  EXPECT_EQ(g.ID, f.ID);
  EXPECT_EQ(g.Payload, f.Payload);
  EXPECT_EQ(ReadFrame(read, g), FrameRead::kFailed);  // nothing left

  b = {0, 0, 0, 4, 0x81};
  pos = 0;
  std::uint32_t length = 0;
  EXPECT_EQ(ReadFrame(read, g, &length), FrameRead::kBadLength);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(pos, 4u);  // nothing read after the length
}

TEST(Wire, WriterFields) {
  const std::uint8_t data[] = {0xAA, 0xBB};
  MsgHead h{6, 1, 2, 3, 4, 2};
  Writer w;
  w.U8(7).U16(0x0102).Str("ab").Blob(data, 2).Param(5, 6).Msg(h, data).OptMsg(nullptr, nullptr);
  w.ReplyHead(0x1A, std::string(100, 'x'));
  Bytes want = {7, 1, 2, 0, 2, 'a', 'b', 0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 5, 0, 0, 0, 6};
  for (std::uint32_t v : {6u, 1u, 2u, 3u, 4u, 2u})
    want.insert(want.end(), {0, 0, 0, static_cast<std::uint8_t>(v)});
  want.insert(want.end(), {0xAA, 0xBB, 0});
  want.insert(want.end(), {0, 0, 0, 0x1A, 0, 79});
  want.insert(want.end(), 79, 'x');
  EXPECT_EQ(w.Bytes(), want);
  EXPECT_FALSE(w.Overflowed());
}

TEST(Wire, WriterOverflows) {
  Writer w(6);
  w.U32(1).U16(2);
  EXPECT_FALSE(w.Overflowed());
  w.U8(3).U8(4);
  EXPECT_TRUE(w.Overflowed());
  EXPECT_EQ(w.Bytes().size(), 6u);  // later appends are ignored

  Writer m;
  MsgHead h;
  h.DataSize = kMaxMsgData + 1;
  std::vector<std::uint8_t> big(h.DataSize);
  m.Msg(h, big.data());
  EXPECT_TRUE(m.Overflowed());
  EXPECT_TRUE(m.Bytes().empty());
}

TEST(Wire, ReaderKeepsItsFirstError) {
  Bytes b = {0, 0, 0, 5, 0, 3, 'a'};
  Reader r(b.data(), b.size());
  EXPECT_EQ(r.U32(), 5u);
  EXPECT_EQ(r.Str(), "");
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Error(), ReadError::kShort);
  EXPECT_EQ(r.U8(), 0);  // zeros after a failure
  EXPECT_EQ(r.Error(), ReadError::kShort);
  EXPECT_STREQ(ErrorText(r.Error()), "short payload");
}

TEST(Wire, ReaderLimits) {
  Bytes blob = {0, 0, 0, 5, 1, 2, 3, 4, 5};
  Reader rb(blob.data(), blob.size());
  const std::uint8_t* p = nullptr;
  std::uint32_t n = 0;
  EXPECT_FALSE(rb.Blob(4, &p, &n));
  EXPECT_EQ(rb.Error(), ReadError::kBlobTooLong);

  Bytes msg(24, 0);
  msg[20] = 0;
  msg[21] = 0;
  msg[22] = 0x10;
  msg[23] = 0x21;  // 4129 bytes of data
  Reader rm(msg.data(), msg.size());
  MsgHead h;
  EXPECT_FALSE(rm.Msg(&h, &p));
  EXPECT_EQ(rm.Error(), ReadError::kMsgTooLong);

  Bytes params = {0, 0, 0x04, 0x01};
  Reader rp(params.data(), params.size());
  EXPECT_EQ(rp.ParamCount(), 0u);
  EXPECT_EQ(rp.Error(), ReadError::kTooManyParams);
  params = {0, 0, 0, 1, 0, 0, 0, 1};
  Reader rs(params.data(), params.size());
  EXPECT_EQ(rs.ParamCount(), 0u);
  EXPECT_EQ(rs.Error(), ReadError::kShort);

  Bytes msgs = {0, 0, 0, 3};
  Reader rn(msgs.data(), msgs.size());
  EXPECT_EQ(rn.MsgCount(2), 0u);
  EXPECT_EQ(rn.Error(), ReadError::kTooManyMsgs);
}

TEST(Wire, MsgRoundTrip) {
  const std::uint8_t data[] = {1, 2, 3};
  MsgHead h{6, 0x10, 0x40, 99, 3, 3};
  Writer w;
  w.OptMsg(&h, data);
  Reader r(w.Bytes().data(), w.Bytes().size());
  EXPECT_EQ(r.U8(), 1);
  MsgHead got;
  const std::uint8_t* p = nullptr;
  ASSERT_TRUE(r.Msg(&got, &p));
  EXPECT_EQ(got.ProtocolID, 6u);
  EXPECT_EQ(got.RxStatus, 0x10u);
  EXPECT_EQ(got.TxFlags, 0x40u);
  EXPECT_EQ(got.Timestamp, 99u);
  EXPECT_EQ(got.ExtraDataIndex, 3u);
  ASSERT_EQ(got.DataSize, 3u);
  EXPECT_EQ(Bytes(p, p + 3), Bytes(data, data + 3));
  EXPECT_EQ(r.Left(), 0u);
}

}  // namespace
}  // namespace vantrel::j2534wire
