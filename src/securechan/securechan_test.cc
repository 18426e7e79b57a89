/*
 * Checks the handshake and the record layer over in-memory pipes. The handshake tests run the two
 * sides on two threads, because each side waits for bytes the other has to send first. The record
 * tests skip the handshake: they build a Conn from fixed keys and mostly play the far end by hand
 * with AES-GCM, NonceFor and WireRecord, so the wire format is compared with something other than
 * Conn's own code. Failures are matched by their text, so rewording an error message in the
 * channel means changing it here too.
 */
#include "securechan/securechan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "base/bytes.h"
#include "base/codec.h"
#include "base/pipe.h"
#include "securechan/identity.h"

namespace vantrel::securechan {
namespace {

using base::AsBytes;

// One side's identity in the form Config takes: priv goes into Local on its own side, pub into
// Peer on the other.
struct Keys {
  Keys() {
    auto id = GenerateIdentity();
    EXPECT_TRUE(id);
    priv.assign(id->private_key.begin(), id->private_key.end());
    pub.assign(id->public_key.begin(), id->public_key.end());
  }
  base::Bytes priv, pub;
};

// Counts what passes, so a test can tell that a side sent nothing.
class Counting final : public base::Stream {
 public:
  explicit Counting(base::StreamPtr s) : s_(std::move(s)) {}
  base::Result<size_t> Read(base::MutableByteSpan b) override { return s_->Read(b); }
  base::Result<size_t> Write(base::ByteSpan b) override {
    // Counted before the write is passed on, so bytes of a write that then fails are included.
    written += b.size();
    return s_->Write(b);
  }
  base::Status Close() override { return s_->Close(); }
  std::atomic<size_t> written{0};

 private:
  base::StreamPtr s_;
};

// Both results start as errors, so a side that never ran cannot pass for a successful handshake.
struct Outcome {
  base::Result<ConnPtr> init = base::Fail(base::Error("not run"));
  base::Result<ConnPtr> resp = base::Fail(base::Error("not run"));
  size_t initWrote = 0, respWrote = 0;
};

// Runs both sides over a pipe. Each side closes its end when its handshake
// fails, as the caller does.
Outcome Handshake(const Config& initCfg, const Config& respCfg) {
  auto [a, b] = base::Pipe();
  auto ca = std::make_shared<Counting>(a);
  auto cb = std::make_shared<Counting>(b);
  Outcome o;
  std::thread t([&] {
    o.resp = Respond(cb, respCfg);
    // Closing is what wakes the other side: it would otherwise wait for a message that never
    // comes, and t.join() would hang. It then reports EOF for the step it was in.
    if (!o.resp) (void)cb->Close();
  });
  o.init = Initiate(ca, initCfg);
  if (!o.init) (void)ca->Close();
  t.join();
  // Read after the join, when the responder can no longer add to its count.
  o.initWrote = ca->written;
  o.respWrote = cb->written;
  return o;
}

// Returns the error text in angle brackets instead of failing, so that the caller's EXPECT_EQ
// prints the reason next to the expected text.
std::string ReadN(base::Stream& s, size_t n) {
  std::string out(n, '\0');
  auto r = base::ReadFull(s, {reinterpret_cast<std::uint8_t*>(out.data()), n});
  return r ? out : "<" + r.error().Text() + ">";
}

TEST(SecureChan, PinnedPeersTalkBothWays) {
  Keys tech, shop;
  auto o = Handshake({tech.priv, shop.pub}, {shop.priv, tech.pub});
  ASSERT_TRUE(o.init) << o.init.error().Text();
  ASSERT_TRUE(o.resp) << o.resp.error().Text();
  EXPECT_EQ(o.initWrote, kInitiatorHelloSize + kAuthSize);
  EXPECT_EQ(o.respWrote, kResponderHelloSize);
  std::thread w([&] { ASSERT_TRUE(base::WriteAll(**o.init, "to the shop")); });
  EXPECT_EQ(ReadN(**o.resp, 11), "to the shop");
  w.join();
  // Nothing is reading yet, so this relies on the pipe holding the 37-byte record (4 length, 17
  // text, 16 tag).
  ASSERT_TRUE(base::WriteAll(**o.resp, "to the technician"));
  EXPECT_EQ(ReadN(**o.init, 17), "to the technician");
}

TEST(SecureChan, RefusesWhatIsNotPinned) {
  Keys tech, shop, stranger;
  // The byte counts show how far each side got. A responder that pins someone else has sent 0
  // bytes when it gives up. An initiator that does so has sent its 64-byte hello but no auth,
  // while the responder has already sent its 128. With an unusable Config the initiator fails
  // before its first byte.
  struct Case {
    const char* what;
    Config init, resp;
    std::string initErr, respErr;
    size_t initWrote, respWrote;
  } cases[] = {
      {"responder expects someone else",
       {tech.priv, shop.pub},
       {shop.priv, stranger.pub},
       "securechan: read peer hello: EOF",
       "securechan: peer identity does not match the pinned key",
       kInitiatorHelloSize,
       0},
      {"initiator expects someone else",
       {tech.priv, stranger.pub},
       {shop.priv, tech.pub},
       "securechan: peer identity does not match the pinned key",
       "securechan: read peer auth: EOF",
       kInitiatorHelloSize,
       kResponderHelloSize},
      {"nothing pinned",
       {tech.priv, {}},
       {shop.priv, tech.pub},
       "securechan: no peer identity pinned (set Config.Peer)",
       "securechan: read peer hello: EOF",
       0,
       0},
      {"short local key",
       {base::Bytes(10), shop.pub},
       {shop.priv, tech.pub},
       "securechan: local identity must be 64 bytes, got 10",
       "securechan: read peer hello: EOF",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = Handshake(c.init, c.resp);
    ASSERT_FALSE(o.init);
    ASSERT_FALSE(o.resp);
    EXPECT_EQ(o.init.error().Text(), c.initErr);
    EXPECT_EQ(o.resp.error().Text(), c.respErr);
    EXPECT_EQ(o.initWrote, c.initWrote);
    EXPECT_EQ(o.respWrote, c.respWrote);
  }
}

// A peer that holds the right identity key but breaks the handshake.
TEST(SecureChan, BadSignaturesAndKeysFail) {
  Keys tech, shop;
  {
    // The responder's signature is not over this transcript.
    auto [a, b] = base::Pipe();
    std::thread fake([&, b = b] {
      std::uint8_t hello[64];
      ASSERT_TRUE(base::ReadFull(*b, hello));
      // The reply has the right size (32 + 32 + 64) and carries the pinned identity, so it passes
      // the identity check and only the signature is left to fail.
      base::Bytes reply(32, 9);
      reply.insert(reply.end(), shop.pub.begin(), shop.pub.end());
      auto sig = crypto::Ed25519Sign(shop.priv, AsBytes("something else"));
      reply.insert(reply.end(), sig->begin(), sig->end());
      ASSERT_TRUE(base::WriteAll(*b, reply));
    });
    auto c = Initiate(a, tech.priv, shop.pub);
    // Joined before the assertion: ASSERT_FALSE returns from the test when it fails, and
    // destroying a thread that is still joinable ends the process.
    fake.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "securechan: peer (responder) signature is invalid");
  }
  // Initiators whose auth is bad, or whose ephemeral key is the zero point.
  for (bool zeroKey : {false, true}) {
    auto [a, b] = base::Pipe();
    std::thread fake([&, a = a] {
      auto eph = crypto::X25519Generate();
      base::Bytes ephPub =
          zeroKey ? base::Bytes(32, 0) : base::Bytes(eph->public_key.begin(), eph->public_key.end());
      base::Bytes hello = ephPub;
      hello.insert(hello.end(), tech.pub.begin(), tech.pub.end());
      ASSERT_TRUE(base::WriteAll(*a, hello));
      std::uint8_t reply[128];
      ASSERT_TRUE(base::ReadFull(*a, reply));
      // The first 32 bytes of the reply are the responder's ephemeral key. Hashing the real one
      // gives the same transcript as the responder has, which leaves the label as the only thing
      // wrong in the signature case.
      auto h = detail::TranscriptHash(ephPub, base::ByteSpan(reply, 32), tech.pub, shop.pub);
      // With a good key, sign the wrong label.
      std::string_view label = zeroKey ? "Ostrilune/v1 initiator" : "Ostrilune/v1 responder";
      base::Bytes msg(label.begin(), label.end());
      msg.insert(msg.end(), h.begin(), h.end());
      auto sig = crypto::Ed25519Sign(tech.priv, msg);
      ASSERT_TRUE(base::WriteAll(*a, *sig));
    });
    auto c = Respond(b, shop.priv, tech.pub);
    fake.join();
    ASSERT_FALSE(c);
    if (zeroKey) {
      EXPECT_TRUE(c.error().Text().starts_with("securechan: key agreement failed: ")) << c.error().Text();
    } else {
      EXPECT_EQ(c.error().Text(), "securechan: peer (initiator) signature is invalid");
    }
  }
}

// Pins the derivation to fixed values. The two computers compute the transcript and keys
// separately, so a change to the order, the labels or the hash would keep new builds from talking
// to old ones even though both sides of one build still agree.
TEST(SecureChan, TranscriptAndKeysAreFixed) {
  base::Bytes ie(32), re(32), iid(32), rid(32);
  // The four inputs together are the bytes 0 to 127 without repeats, so swapping any two of them
  // changes the hash.
  for (int i = 0; i < 32; ++i) {
    ie[i] = static_cast<std::uint8_t>(i);
    re[i] = static_cast<std::uint8_t>(32 + i);
    iid[i] = static_cast<std::uint8_t>(64 + i);
    rid[i] = static_cast<std::uint8_t>(96 + i);
  }
  auto h = detail::TranscriptHash(ie, re, iid, rid);
  EXPECT_EQ(base::HexEncode(h), "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5");
  auto keys = detail::DeriveKeys(base::Bytes(32, 0x42), h);
  ASSERT_TRUE(keys);
  EXPECT_EQ(base::HexEncode(keys->initToResp),
            "ffc9ee594b420d3578073b8c33c96143fbc6172e76ec8fbf2f128dcd51a5297d");
  EXPECT_EQ(base::HexEncode(keys->respToInit),
            "98ab03d29667a00ff48d24490ab1b1148481b1067e22fd55c0b9b698137ed9c6");
  // Both sides reach the same secret from their own ephemeral halves.
  auto x = crypto::X25519Generate();
  auto y = crypto::X25519Generate();
  EXPECT_EQ(*crypto::X25519(x->private_key, y->public_key), *crypto::X25519(y->private_key, x->public_key));
}

// A record on the wire: the length, then the sealed bytes.
base::Bytes WireRecord(const base::Bytes& sealed) {
  base::Bytes rec(4 + sealed.size());
  // The length covers ciphertext and tag but not itself: "hello" seals to 21 bytes and makes a
  // 25-byte record.
  base::PutU32(rec.data(), static_cast<std::uint32_t>(sealed.size()));
  std::copy(sealed.begin(), sealed.end(), rec.begin() + 4);
  return rec;
}

// Named from the side of the Conn under test. Its counterpart takes them the other way round, as
// one side's send key is the other's receive key.
const base::Bytes kSendKey(32, 0x11);
const base::Bytes kRecvKey(32, 0x22);

struct Record {
  std::uint32_t len;
  base::Bytes sealed;
};

// Takes a record off the wire without opening it, so a test can check the length and choose the
// nonce itself.
Record ReadRecord(base::Stream& s) {
  std::uint8_t len[4];
  EXPECT_TRUE(base::ReadFull(s, len));
  Record r{base::GetU32(len), base::Bytes(base::GetU32(len))};
  EXPECT_TRUE(base::ReadFull(s, r.sealed));
  return r;
}

TEST(SecureChan, LargeWritesSplitIntoCountedRecords) {
  // Write runs on this thread with nobody reading, so the pipe must hold both records at once:
  // 65556 + 21 = 65577 bytes.
  auto [a, b] = base::Pipe(1 << 20);
  auto c = Conn::WithKeys(a, kSendKey, kRecvKey);
  ASSERT_TRUE(c);
  // An empty write must send no record and use no counter; otherwise the first record read below
  // would have length 16, and the data would not open with counter 0.
  EXPECT_EQ(*(*c)->Write({}), 0u);
  // One byte over the limit: 65536 bytes seal to 65552, and the last byte to 1 + 16 = 17.
  base::Bytes data(65537);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE((*c)->Write(data));
  auto gcm = crypto::Aes256Gcm::New(kSendKey);
  Record r0 = ReadRecord(*b);
  Record r1 = ReadRecord(*b);
  EXPECT_EQ(r0.len, 65552u);
  EXPECT_EQ(r1.len, 17u);
  auto p0 = gcm->Open(detail::NonceFor(0), r0.sealed);
  auto p1 = gcm->Open(detail::NonceFor(1), r1.sealed);
  ASSERT_TRUE(p0 && p1);
  base::Bytes joined = *p0;
  joined.insert(joined.end(), p1->begin(), p1->end());
  EXPECT_EQ(joined, data);
  EXPECT_EQ(base::HexEncode(detail::NonceFor(0x0102030405060708)), "000000000102030405060708");
}

// Keeps the size of every write it is given.
class WriteSizes final : public base::Stream {
 public:
  explicit WriteSizes(base::StreamPtr s) : s_(std::move(s)) {}
  base::Result<size_t> Read(base::MutableByteSpan b) override { return s_->Read(b); }
  base::Result<size_t> Write(base::ByteSpan b) override {
    sizes.push_back(b.size());
    return s_->Write(b);
  }
  base::Status Close() override { return s_->Close(); }
  std::vector<size_t> sizes;

 private:
  base::StreamPtr s_;
};

// A record leaves in one write (its length with it), and a reader gets the
// same bytes whether its buffer takes a whole record or only pieces of one.
TEST(SecureChan, OneWritePerRecordAndAnyReadSize) {
  auto [a, b] = base::Pipe(1 << 20);
  auto sizes = std::make_shared<WriteSizes>(a);
  auto w = Conn::WithKeys(sizes, kSendKey, kRecvKey);
  // Keys are swapped against the writer's, so r opens what w seals.
  auto r = Conn::WithKeys(b, kRecvKey, kSendKey);
  ASSERT_TRUE(w && r);
  base::Bytes data(65537 + 300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE((*w)->Write(base::ByteSpan(data).first(65537)));
  ASSERT_TRUE((*w)->Write(base::ByteSpan(data).subspan(65537)));
  // The 300 bytes of the second Write are not joined to the single byte left over from the first:
  // each call ends its own last record.
  EXPECT_EQ(sizes->sizes, (std::vector<size_t>{4 + 65552, 4 + 17, 4 + 316}));
  // Records: 65536, 1, 300 bytes of plaintext.

  // Whole records straight into a big buffer, then a record read in pieces.
  base::Bytes got;
  // The reads should give 65536, 1, 100, 100 and 100 bytes, 65837 in all. The 300-byte record does
  // not fit the third buffer, so the rest of it has to be kept for the last two reads.
  for (size_t piece : {size_t{70000}, size_t{1000}, size_t{100}, size_t{100}, size_t{1000}}) {
    base::Bytes buf(piece);
    auto n = (*r)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, data);
}

// A reading side fed with raw bytes, sealed with its receive key.
struct Feed {
  Feed() {
    auto [a, b] = base::Pipe(1 << 20);
    // The second key is the one conn receives with, the same one gcm seals with below.
    conn = *Conn::WithKeys(a, kRecvKey, kSendKey);
    raw = b;
    gcm = std::make_unique<crypto::Aes256Gcm>(std::move(*crypto::Aes256Gcm::New(kSendKey)));
  }
  base::Bytes Seal(std::string_view text) {
    // Each call uses up a counter, starting at 0 like the conn's. Records must therefore be Put in
    // the order they were sealed, or they fail to open.
    return WireRecord(*gcm->Seal(detail::NonceFor(ctr++), AsBytes(text)));
  }
  // With end set, the write side closes after the bytes, and conn sees the end of the stream once
  // it has read them.
  void Put(const base::Bytes& b, bool end = false) {
    ASSERT_TRUE(base::WriteAll(*raw, b));
    if (end) {
      ASSERT_TRUE(raw->CloseWrite());
    }
  }
  std::string Next() {
    std::uint8_t buf[256];
    auto r = conn->Read(buf);
    if (!r) return "<" + r.error().Text() + ">";
    return std::string(buf, buf + *r);
  }
  ConnPtr conn;
  base::StreamPtr raw;
  std::unique_ptr<crypto::Aes256Gcm> gcm;
  std::uint64_t ctr = 0;
};

TEST(SecureChan, RecordReaderRejectsBadRecords) {
  // Just outside both limits (15 and 65553), and the extremes. Only the four length bytes are sent
  // and the pipe stays open, so the reader has to refuse the length before it waits for a body.
  for (std::uint32_t len : {0u, 15u, 65553u, 0xffffffffu}) {
    Feed f;
    base::Bytes rec(4);
    base::PutU32(rec.data(), len);
    f.Put(rec);
    EXPECT_EQ(f.Next(), fmt::format("<securechan: bogus record length {}>", len));
  }
  // Every single flipped bit of the sealed part fails authentication.
  Feed clean;
  base::Bytes rec = clean.Seal("hello");
  // Starts after the 32 bits of the length, since changing those leads to other errors. The sealed
  // part is 5 + 16 bytes, bits 32 to 199.
  for (size_t bit = 32; bit < rec.size() * 8; ++bit) {
    // A new reader for each bit, because a failed record leaves the old one unusable. All of them
    // expect counter 0, which rec was sealed with.
    Feed f;
    base::Bytes bad = rec;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    f.Put(bad);
    std::string got = f.Next();
    ASSERT_TRUE(got.starts_with("<securechan: record failed authentication: "))
        << "bit " << bit << ": " << got;
  }
  {
    // A replayed record: its counter has passed.
    Feed f;
    base::Bytes first = f.Seal("once");
    f.Put(first);
    EXPECT_EQ(f.Next(), "once");
    // The bytes are the same, but the reader now expects counter 1 and builds another nonce.
    f.Put(first);
    EXPECT_TRUE(f.Next().starts_with("<securechan: record failed authentication"));
  }
}

TEST(SecureChan, StreamEndsPassThrough) {
  {
    Feed f;
    f.Put(f.Seal("last"), true);
    EXPECT_EQ(f.Next(), "last");
    std::uint8_t buf[4];
    // Read directly rather than through Next, which keeps only the text: callers recognise a
    // normal end by the ErrEOF value.
    auto r = f.conn->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Text();
  }
  {
    Feed f;
    base::Bytes rec = f.Seal("cut short");
    // Leaves 26 of 29 bytes. An end inside a record must differ from the plain EOF above, or a
    // cut-off stream would look complete.
    rec.resize(rec.size() - 3);
    f.Put(rec, true);
    EXPECT_EQ(f.Next(), "<unexpected EOF>");
  }
}

TEST(SecureChan, EmptyRecordsCarryNothing) {
  Feed f;
  // Length 16, a tag alone, is the smallest allowed record. Read must return at least one byte, so
  // it goes on to the next record, which opens only if the empty one moved the counter to 1.
  f.Put(f.Seal(""));
  f.Put(f.Seal("after"));
  EXPECT_EQ(f.Next(), "after");
}

TEST(SecureChan, CountersStopAtTheLastValue) {
  // The last value is refused, not used: going past it would wrap to 0 and repeat nonces under the
  // same key, which breaks AES-GCM.
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  auto [a, b] = base::Pipe();
  auto c = Conn::WithKeys(a, kSendKey, kRecvKey, kLast, kLast);
  ASSERT_TRUE(c);
  auto w = (*c)->Write(AsBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "securechan: send counter exhausted");
  auto gcm = crypto::Aes256Gcm::New(kRecvKey);
  // The record is properly sealed for this counter, so the error can only come from the counter
  // check, not from authentication.
  ASSERT_TRUE(base::WriteAll(*b, WireRecord(*gcm->Seal(detail::NonceFor(kLast), AsBytes("x")))));
  std::uint8_t buf[4];
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "securechan: recv counter exhausted");
}

}  // namespace
}  // namespace vantrel::securechan
