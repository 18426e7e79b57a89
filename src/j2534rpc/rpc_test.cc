#include "j2534rpc/rpc.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.h"
#include "base/pipe.h"
#include "j2534rpc/testing/test_bytes.h"

namespace vantrel::j2534rpc {
namespace {

using testbytes::Cat;
using testbytes::U32s;

using base::Bytes;

// A Msg's wire form with `n` data bytes of value 0xAA.
Bytes MsgBytes(std::uint32_t n, size_t actual) {
  // Six 32-bit words make the 24-byte head, the last being the announced data length. `actual` is
  // separate so that a test can announce more than it supplies: MsgBytes(10, 9) promises ten bytes
  // and carries nine.
  return Cat({U32s({6, 0, 0, 0, 0, n}), Bytes(actual, 0xAA)});
}

// ---------------------------------------------------------------------------
// Frames.

TEST(Frame, WriteThenReadRoundTripsAndMatchesBytes) {
  auto [a, b] = base::Pipe();
  Bytes payload = {1, 2, 3};
  ASSERT_TRUE(WriteFrame(*a, rpc::ReplyTo(rpc::kWriteMsgs), 0x01020304, payload));
  ASSERT_TRUE(WriteFrame(*a, rpc::kOpen, 7, {}));
  auto f = ReadFrame(*b);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Type, rpc::ReplyTo(rpc::kWriteMsgs));
  EXPECT_EQ(f->ID, 0x01020304u);
  EXPECT_EQ(f->Payload, payload);
  EXPECT_EQ(f->Bytes(), (Bytes{0, 0, 0, 8, 0x86, 1, 2, 3, 4, 1, 2, 3}));
  // Length 5: a frame with an empty payload.
  auto g = ReadFrame(*b);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Type, rpc::kOpen);
  EXPECT_TRUE(g->Payload.empty());
  EXPECT_EQ(g->Bytes(), (Bytes{0, 0, 0, 5, 2, 0, 0, 0, 7}));
}

TEST(Frame, LengthOutOfRangeFailsBeforeReadingFurther) {
  struct Case {
    std::uint32_t length;
    std::string want;
  };
  // Type and ID alone need 5 bytes, so 4 is the largest length that is too short. 2097153 is 2 MiB
  // plus one.
  for (const Case& c : {Case{0, "j2534rpc: bad frame length 0"}, Case{4, "j2534rpc: bad frame length 4"},
                        Case{2097153, "j2534rpc: bad frame length 2097153"},
                        Case{0xFFFFFFFF, "j2534rpc: bad frame length 4294967295"}}) {
    auto [a, b] = base::Pipe();
    ASSERT_TRUE(base::WriteAll(*a, Cat({U32s({c.length}), Bytes{'x', 'y', 'z'}})));
    auto f = ReadFrame(*b);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), c.want);
    // The bytes after the length field are still there.
    Bytes rest(3);
    // ReadFull wants all three bytes, so a ReadFrame that had consumed even one before judging the
    // length could not pass here.
    ASSERT_TRUE(base::ReadFull(*b, rest));
    EXPECT_EQ(rest, (Bytes{'x', 'y', 'z'}));
  }
}

TEST(Frame, LargestFrameIsAccepted) {
  auto [a, b] = base::Pipe();
  Bytes payload(rpc::kMaxPayload, 0x5A);
  std::thread w([&, a = a] { ASSERT_TRUE(WriteFrame(*a, rpc::ReplyTo(rpc::kWriteMsgs), 1, payload)); });
  auto f = ReadFrame(*b);
  w.join();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Payload.size(), rpc::kMaxPayload);
  // One byte more cannot be framed at all.
  Bytes too_big(rpc::kMaxPayload + 1);
  EXPECT_FALSE(WriteFrame(*a, rpc::ReplyTo(rpc::kWriteMsgs), 1, too_big));
}

TEST(Frame, StreamEndsGiveTheStreamsOwnErrors) {
  struct Case {
    const char* name;
    Bytes sent;
    const base::Error* want;
  };
  // Only an end exactly between two frames is ErrEOF; once one byte of a frame has arrived it is
  // ErrUnexpectedEOF. The server's request loop depends on the difference: it ends the session
  // without error on the first and returns the second as a failure. In the last case length 8
  // promises three payload bytes and one arrives.
  for (const Case& c :
       {Case{"nothing", {}, &base::ErrEOF},
        Case{"three bytes of the length", {0, 0, 0}, &base::ErrUnexpectedEOF},
        Case{"inside the header", {0, 0, 0, 8, 0x86, 0}, &base::ErrUnexpectedEOF},
        Case{"inside the payload", {0, 0, 0, 8, 0x86, 0, 0, 0, 1, 0xAA}, &base::ErrUnexpectedEOF}}) {
    auto [a, b] = base::Pipe();
    ASSERT_TRUE(base::WriteAll(*a, c.sent));
    // Ends the stream after the bytes sent; with the write side open, ReadFrame would have to wait
    // for the rest.
    ASSERT_TRUE(a->CloseWrite());
    auto f = ReadFrame(*b);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(base::Is(f.error(), *c.want)) << c.name << ": " << f.error().Text();
  }
}

TEST(Hello, ReadHelloAndReply) {
  auto [a, b] = base::Pipe();
  std::string key(64, 'a');
  ASSERT_TRUE(WriteHello(*a, 1, key));
  auto h = ReadHello(*b);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Version, 1u);
  EXPECT_EQ(h->Key, key);  // written whole, not cut at 79 like other texts

  ASSERT_TRUE(WriteHelloReply(*b, 0, "Taller Centro"));
  auto r = ReadFrame(*a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, rpc::kHelloReply);
  EXPECT_EQ(r->ID, 0u);
  EXPECT_EQ(r->Payload,
            Cat({U32s({0}), Bytes{0, 13},
                 Bytes(base::AsBytes("Taller Centro").begin(), base::AsBytes("Taller Centro").end())}));
}

TEST(Hello, RefusesOtherFramesAndDamagedHellos) {
  auto [a, b] = base::Pipe();
  ASSERT_TRUE(WriteFrame(*a, rpc::kOpen, 1, {}));
  auto h = ReadHello(*b);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "j2534rpc: the driver did not say hello");

  ASSERT_TRUE(WriteFrame(*a, rpc::kHello, 0, Cat({U32s({1}), Bytes{0, 64, 'a'}})));
  h = ReadHello(*b);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "j2534rpc: short payload");
}

// ---------------------------------------------------------------------------
// Decoder.

TEST(Dec, LimitsAndShortPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    std::function<void(Dec&)> read;
    std::string want;  // empty: success
  };
  // The over-limit message, params and blob cases supply all the bytes they announce (1025 params
  // of 8 bytes are 8200), so only the limit can fail them. "msgs over max" carries no message at
  // all: its count must be refused before the first one is read.
  std::vector<Case> cases = {
      {"msg of 4128 bytes", MsgBytes(4128, 4128), [](Dec& d) { d.Msg(); }, ""},
      {"msg of 4129 bytes", MsgBytes(4129, 4129), [](Dec& d) { d.Msg(); }, "j2534rpc: message too long"},
      {"msg data cut short", MsgBytes(10, 9), [](Dec& d) { d.Msg(); }, "j2534rpc: short payload"},
      {"params 1024", Cat({U32s({1024}), Bytes(8192)}), [](Dec& d) { d.Params(); }, ""},
      {"params 1025", Cat({U32s({1025}), Bytes(8200)}), [](Dec& d) { d.Params(); },
       "j2534rpc: too many params"},
      {"params 2 with 12 bytes", Cat({U32s({2}), Bytes(12)}), [](Dec& d) { d.Params(); },
       "j2534rpc: short payload"},
      {"str longer than the rest", Bytes{0, 5, 'a', 'b'}, [](Dec& d) { d.Str(); }, "j2534rpc: short payload"},
      {"blob at max", Cat({U32s({4096}), Bytes(4096)}), [](Dec& d) { d.Blob(4096); }, ""},
      {"blob over max", Cat({U32s({4097}), Bytes(4097)}), [](Dec& d) { d.Blob(4096); },
       "j2534rpc: blob too long"},
      {"msgs over max", Cat({U32s({4097})}), [](Dec& d) { d.Msgs(4096); }, "j2534rpc: too many messages"},
      {"msgs count beyond the bytes", Cat({U32s({3}), MsgBytes(1, 1)}), [](Dec& d) { d.Msgs(4096); },
       "j2534rpc: short payload"},
      {"u32 of three bytes", Bytes{1, 2, 3}, [](Dec& d) { d.U32(); }, "j2534rpc: short payload"},
      {"u16 of one byte", Bytes{1}, [](Dec& d) { d.U16(); }, "j2534rpc: short payload"},
      {"u8 of nothing", Bytes{}, [](Dec& d) { d.U8(); }, "j2534rpc: short payload"},
      {"optmsg present but missing", Bytes{1}, [](Dec& d) { d.OptMsg(); }, "j2534rpc: short payload"},
  };
  for (const auto& c : cases) {
    Dec d = NewDec(c.payload);
    c.read(d);
    auto err = d.Err();
    if (c.want.empty()) {
      EXPECT_TRUE(err) << c.name << ": " << err.error().Text();
    } else {
      ASSERT_FALSE(err) << c.name;
      EXPECT_EQ(err.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Dec, ReadsFieldsInOrderAndIgnoresTrailingBytes) {
  Msg m{6, 1, 0x40, 99, 3, {0, 0, 7, 0xE0, 0x3E, 0x00}};
  Enc e;
  e.U8(9).U16(0x1234).U32(0xDEADBEEF).Str("hola").Blob(Bytes{1, 2}).Params({{1, 500000}, {3, 1}});
  // Fields carry no tags, so the reads below must mirror this order. The absent OptMsg must take
  // up its presence byte and nothing more, or the one after it would be read from the wrong place.
  e.Msg(m).OptMsg(std::nullopt).OptMsg(m).Msgs({m, m});
  Bytes b = e.Bytes();
  b.push_back(0xFF);  // left over
  Dec d(b);
  EXPECT_EQ(d.U8(), 9);
  EXPECT_EQ(d.U16(), 0x1234);
  EXPECT_EQ(d.U32(), 0xDEADBEEFu);
  EXPECT_EQ(d.Str(), "hola");
  EXPECT_EQ(d.Blob(4096), (Bytes{1, 2}));
  EXPECT_EQ(d.Params(), (std::vector<Param>{{1, 500000}, {3, 1}}));
  EXPECT_EQ(d.Msg(), m);
  EXPECT_FALSE(d.OptMsg().has_value());
  EXPECT_EQ(d.OptMsg(), m);
  EXPECT_EQ(d.Msgs(4096), (std::vector<Msg>{m, m}));
  EXPECT_TRUE(d.Err());
}

// Every field of a message in its place on the wire, both ways: ExtraDataIndex
// before the data length, values no J2534 message would have kept as they
// are (an index past the data, every flag bit), nothing clamped or masked.
TEST(WireMsg, EveryFieldInItsPlaceAndUnchanged) {
  Msg m{0x9400'0001, 0xFFFF'FF01, 0x8000'0140, 0xFFFF'FFFE, 0x0000'1021, {0x18, 0xDA, 0xF1, 0x10, 0x62}};
  Bytes wire = Cat({U32s({0x94000001, 0xFFFFFF01, 0x80000140, 0xFFFFFFFE, 0x1021, 5}),
                    Bytes{0x18, 0xDA, 0xF1, 0x10, 0x62}});
  Enc e;
  e.Msg(m);
  EXPECT_EQ(e.Bytes(), wire);
  Dec d(wire);
  EXPECT_EQ(d.Msg(), m);
  EXPECT_TRUE(d.Err());
  // The same inside an OptMsg and a list of messages.
  Enc more;
  more.OptMsg(m).Msgs({m, Msg{}});
  Dec dm(more.Bytes());
  EXPECT_EQ(dm.OptMsg(), m);
  EXPECT_EQ(dm.Msgs(4096), (std::vector<Msg>{m, Msg{}}));
  EXPECT_TRUE(dm.Err());
}

TEST(Dec, OddValuesThatAreStillValid) {
  // Any non-zero presence byte means a message follows.
  Bytes b = Cat({Bytes{0x02}, MsgBytes(2, 2)});
  Dec d(b);
  auto m = d.OptMsg();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Data, (Bytes{0xAA, 0xAA}));
  // A Str of count 0 is the empty text.
  Bytes empty = {0, 0};
  Dec d2(empty);
  EXPECT_EQ(d2.Str(), "");
  EXPECT_TRUE(d2.Err());
}

TEST(Dec, FirstErrorStaysAndLaterReadsAreZero) {
  // 1025 is one over the params limit, and the words 7, 8, 9 are there to be read by a decoder
  // that carried on. The server relies on the error sticking: it reads all fields of a call and
  // checks Ok() once, before using them.
  Bytes b = Cat({U32s({1025}), U32s({7, 8, 9})});
  Dec d(b);
  EXPECT_TRUE(d.Params().empty());
  EXPECT_EQ(d.U32(), 0u);
  EXPECT_EQ(d.Str(), "");
  EXPECT_TRUE(d.Blob(10).empty());
  EXPECT_FALSE(d.OptMsg().has_value());
  EXPECT_TRUE(d.Msgs(10).empty());
  EXPECT_EQ(d.Msg(), Msg{});
  ASSERT_FALSE(d.Ok());
  EXPECT_EQ(d.Err().error().Text(), "j2534rpc: too many params");
}

TEST(Dec, HostileCountsFailWithoutHugeAllocations) {
  // Counts at the limits over an almost empty payload: each must fail as a
  // short payload, having reserved nothing sized by the count.
  for (auto read : std::vector<std::function<void(Dec&)>>{
           [](Dec& d) { d.Msgs(0xFFFFFFFF); },
           [](Dec& d) { d.Blob(0xFFFFFFFF); },
           [](Dec& d) { d.Params(); },
       }) {
    // Msgs and Blob are given a limit equal to this count, so the limit cannot stop them and the
    // missing bytes must. Params has its own limit of 1024.
    Bytes b = U32s({0xFFFFFFFF});
    Dec d(b);
    read(d);
    EXPECT_FALSE(d.Ok());
  }
  // Exactly at the limit, so the count passes and the 8192 bytes it calls for are what is missing.
  Bytes b = U32s({1024});
  Dec d(b);
  EXPECT_TRUE(d.Params().empty());
  EXPECT_EQ(d.Err().error().Text(), "j2534rpc: short payload");
}

// ---------------------------------------------------------------------------
// Encoder.

TEST(Enc, CutsLongTextsAndMessageData) {
  Msg m;
  m.Data.assign(5000, 0);
  // Each byte holds the low 8 bits of its index, so a copy starting at the wrong offset would show
  // in the comparison below.
  for (size_t i = 0; i < m.Data.size(); ++i) m.Data[i] = static_cast<std::uint8_t>(i);
  Enc e;
  e.Msg(m);
  const Bytes& b = e.Bytes();
  ASSERT_EQ(b.size(), 24u + 4128u);
  // Offset 20 is the sixth head word. It must hold the cut length, not 5000, or a reader would run
  // past the data.
  EXPECT_EQ(base::GetU32(b.data() + 20), 4128u);
  EXPECT_TRUE(std::equal(b.begin() + 24, b.end(), m.Data.begin()));

  std::string long_text(100, 'e');
  Enc s;
  s.Str(long_text);
  EXPECT_EQ(s.Bytes().size(), 2u + 79u);
  EXPECT_EQ(base::GetU16(s.Bytes().data()), 79);
}

// ---------------------------------------------------------------------------
// Errors.

TEST(Error, TextsAndCodes) {
  // The code is printed with at least two hex digits, and the colon is left out when there is no
  // text.
  EXPECT_EQ(Error({7, "x"}).Message(), "J2534 error 0x07: x");
  EXPECT_EQ(Error({0x1A, ""}).Message(), "J2534 error 0x1A");
  EXPECT_EQ(Error({0x100, "y"}).Message(), "J2534 error 0x100: y");
  EXPECT_EQ(Errf(9, "sin respuesta en {} ms", 50).Text(), "J2534 error 0x09: sin respuesta en 50 ms");
}

TEST(Error, CodeOfLooksThroughWrapping) {
  base::Error inner = Errf(0x1A, "no existe");
  // The wrapped error keeps the inner one reachable: codeOf returns its code and its own text,
  // without the "vci: open: " prefix.
  base::Error wrapped = base::Errorf("vci: open: {}", inner);
  Error got = codeOf(wrapped);
  EXPECT_EQ(got.Code, 0x1Au);
  EXPECT_EQ(got.Text, "no existe");

  // An error that carries no code counts as 7, ERR_FAILED, and keeps its text.
  got = codeOf(base::Error("x"));
  EXPECT_EQ(got.Code, 7u);
  EXPECT_EQ(got.Text, "x");

  got = codeOf(base::Status{});
  EXPECT_EQ(got.Code, 0u);
  EXPECT_EQ(got.Text, "");

  // Code 0 means success in a reply, so a failure carrying 0 is turned into 7 and cannot pass for
  // one.
  got = codeOf(Errf(0, "fallo sin codigo"));
  EXPECT_EQ(got.Code, 7u);
  EXPECT_EQ(got.Text, "fallo sin codigo");

  base::Result<int> r = base::Fail(Error{14, "ocupado"});
  EXPECT_EQ(codeOf(r).Code, 14u);

  EXPECT_TRUE(isNotSupported(base::Errorf("drv: {}", Errf(1, "no"))));
  EXPECT_FALSE(isNotSupported(Errf(7, "no")));
  // The text matches what a code 1 error prints, but the code decides. The server emulates a
  // periodic message only when this check holds for the driver's error.
  EXPECT_FALSE(isNotSupported(base::Error("J2534 error 0x01")));
}

TEST(Reply, HeadsCarryCodeAndCutText) {
  EXPECT_EQ(replyHead(base::Status{}).Bytes(), (Bytes{0, 0, 0, 0, 0, 0}));
  std::string text(100, 't');
  // The text is cut to 79 bytes and the count says 79, so fields that follow the head are still
  // found in place.
  Bytes head = replyHead(base::Error(text)).Bytes();
  ASSERT_EQ(head.size(), 4u + 2u + 79u);
  EXPECT_EQ(base::GetU32(head.data()), 7u);
  EXPECT_EQ(base::GetU16(head.data() + 4), 79);
  EXPECT_EQ(Reply(8, "ab"), (Bytes{0, 0, 0, 8, 0, 2, 'a', 'b'}));
}

TEST(Ioctl, KindsByID) {
  struct Case {
    std::uint32_t id;
    int kind;
  };
  // The server switches on the kind to choose which fields it decodes and which it adds to the
  // reply, so a changed number here changes that ioctl's payload. IDs outside the table give 0,
  // and so does 0x06 in the middle of it.
  for (const Case& c :
       {Case{0x01, 2}, Case{0x02, 3},   Case{0x03, 4},   Case{0x04, 5},   Case{0x05, 7},
        Case{0x06, 0}, Case{0x07, 1},   Case{0x08, 1},   Case{0x09, 1},   Case{0x0A, 1},
        Case{0x0B, 1}, Case{0x0C, 6},   Case{0x0D, 6},   Case{0x0E, 4},   Case{0x0F, 0},
        Case{0x00, 0}, Case{0x8000, 1}, Case{0x8001, 1}, Case{0x8002, 0}, Case{0xFFFFFFFF, 0}}) {
    EXPECT_EQ(KindOf(c.id), c.kind) << std::hex << c.id;
  }
  EXPECT_STREQ(j2534::StatusName(0x1A), "ERR_INVALID_DEVICE_ID");
  EXPECT_STREQ(j2534::StatusName(7), "ERR_FAILED");
  // A code without a name gives a null pointer, not an empty string, so callers must test the
  // result before printing it.
  EXPECT_EQ(j2534::StatusName(0x1B), nullptr);
}

}  // namespace
}  // namespace vantrel::j2534rpc
