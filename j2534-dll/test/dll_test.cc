// The pass-thru library as an application sees it: loaded at run time and
// driven through its 14 exports against a fake desktop program on the fixed
// port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_bridge.h"
// After the RPC header: the library's header defines the J2534 names as
// macros.
#include "vantrel_j2534.h"

namespace vantrel::j2534dll::testing {
namespace {

namespace fs = std::filesystem;
namespace rpc = ::vantrel::j2534::rpc;
using Clock = std::chrono::steady_clock;

// Six 4-byte fields and 4128 data bytes make 24 + 4128 = 4152. Callers pass arrays of this
// structure across the library boundary, so padding or a resized field would put the second
// message of an array at the wrong address.
static_assert(sizeof(PASSTHRU_MSG) == 4152);

// 64 characters without a line ending. SetUp adds one when it writes the key file, while the
// expected hello key is compared without it.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The library is loaded on the first call and stays loaded for the whole process, so its state
// passes from one test to the next. That is why TearDown has to close it.
const Lib& L() {
  static const Lib* lib = [] {
    std::string err;
    const Lib* l = LoadLib(VANTREL_J2534_LIB, &err);
    if (!l) ADD_FAILURE() << "cannot load the library: " << err;
    return l;
  }();
  // ADD_FAILURE only records the failure and goes on, so the process has to stop here before the
  // null pointer is dereferenced.
  if (!lib) std::abort();
  return *lib;
}

// The buffer starts full of 'x', so an empty result means the library really wrote a terminator at
// the first byte. The 80 bytes hold 79 characters and the terminator, which is why the long-text
// cases expect a cut at 79.
std::string LastError() {
  char b[80];
  std::memset(b, 'x', sizeof b);
  EXPECT_EQ(0, L().GetLastError(b));
  return std::string(b);
}

// Fields not given here are zero, as are the data bytes after the given ones. The data must fit in
// the 4128-byte Data array; tests that need a larger DataSize set that field afterwards and leave
// the array alone.
PASSTHRU_MSG Msg(std::uint32_t protocol, std::vector<std::uint8_t> data, std::uint32_t flags = 0) {
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof m);
  m.ProtocolID = protocol;
  m.TxFlags = flags;
  m.DataSize = static_cast<std::uint32_t>(data.size());
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) std::memcpy(m.Data, data.data(), data.size());
  return m;
}

// Converts an application message to the form the bridge and the encoder use, so that the two
// sides can be compared with one equality. It copies DataSize bytes out of Data, so it must not be
// given a message whose DataSize exceeds the array.
j2534rpc::Msg Wire(const PASSTHRU_MSG& m) {
  return j2534rpc::Msg{m.ProtocolID,     m.RxStatus,
                       m.TxFlags,        m.Timestamp,
                       m.ExtraDataIndex, std::vector<std::uint8_t>(m.Data, m.Data + m.DataSize)};
}

// A received message whose every field is set, so that a field the library
// dropped on the way to the caller shows.
j2534rpc::Msg Rx(std::uint8_t tag) {
  // The tag goes into three places, so that messages can't be mistaken for one another: Rx(2) has
  // RxStatus 0x102, Timestamp 1002 and a last data byte of 2.
  return j2534rpc::Msg{ISO15765, 0x100u | tag, 0x40, 1000u + tag, 5, {0, 0, 7, 0xE8, tag}};
}

// Builds an expected payload with the encoder's chained calls. It runs the callback at once, so a
// table row built with it holds the values its variables had when the table was made, not when the
// row runs.
Bytes Enc(const std::function<void(j2534rpc::Enc&)>& f) {
  j2534rpc::Enc e;
  f(e);
  return std::move(e).Bytes();
}

// Each test gets a fresh key folder and a fake desktop program, and leaves
// the library closed.
class DllTest : public ::testing::Test {
 protected:
  // The data folder is set and the key written before any test body runs, because the library
  // looks for the key when it opens.
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep a run apart from folders that an interrupted run left
    // behind.
    dir_ = fs::temp_directory_path() / ("vantrel-dll-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "Vantrel");
    SetDataHome(dir_);
    WriteKey(kKey + "\n");
    bridge_ = std::make_unique<FakeBridge>();
    // The port is fixed, so two copies of these tests can't run side by side. Without this check
    // the library would talk to whatever program holds the port.
    ASSERT_TRUE(bridge_->Listening()) << "127.0.0.1:27534 is taken by another program";
  }
  // The library is closed while the bridge is still there. The status is ignored because many
  // tests have closed it already, and a second Close gives 26. The error_code form keeps a failed
  // removal from throwing out of the teardown.
  void TearDown() override {
    L().Close(1);
    bridge_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Binary mode keeps "\r\n" and "\n" exactly as the case wrote them on every platform. The
  // temporary stream closes at the end of the statement, so the content is in the file before the
  // next Open reads it.
  void WriteKey(const std::string& content) {
    std::ofstream(dir_ / "Vantrel" / "j2534.key", std::ios::binary) << content;
  }
  // A failure is recorded without stopping the test, and the message carries the library's own
  // text for it.
  std::uint32_t OpenOK() {
    std::uint32_t dev = 0;
    EXPECT_EQ(0, L().Open(nullptr, &dev)) << LastError();
    return dev;
  }
  // Opens the channel on device 1, the ID that Open gives. The channel ID comes from the bridge's
  // reply, and the default bridge answers 0x21.
  std::uint32_t ConnectOK() {
    std::uint32_t ch = 0;
    EXPECT_EQ(0, L().Connect(1, ISO15765, 0, 500000, &ch)) << LastError();
    return ch;
  }
  // A call round trip: every frame the bridge sent before its reply has been
  // taken by the library's reader.
  void Sync() { ASSERT_EQ(0, L().StopMsgFilter(0x21, 0)) << LastError(); }
  // Sends received messages unasked. The channel travels in the frame field that holds the request
  // ID in a reply. This returns without waiting for the library, so a test that then reads with a
  // timeout of 0 must call Sync first.
  void Push(std::uint32_t channel, const std::vector<j2534rpc::Msg>& msgs) {
    bridge_->Send(rpc::kRxMsgs, channel, RxFrame(msgs));
  }
  // Some tests replace the bridge, so a reference taken from here must not be kept past a reset.
  FakeBridge& B() { return *bridge_; }

  fs::path dir_;
  std::unique_ptr<FakeBridge> bridge_;
};

// ---------------------------------------------------------------------------
// PassThruOpen: key file, hello, refusals.

class Open : public DllTest {};

// One row of the table below. A null bridge function leaves the bridge's default hello, which
// accepts. The status and text are what Open and then GetLastError must give the application.
struct HelloCase {
  const char* name;
  std::optional<std::string> keyFile;  // nullopt: no file
  std::function<void(FakeBridge&)> bridge;
  std::int32_t status;
  std::string text;
  std::optional<std::string> keySent;  // nullopt: no connection made
};

// Each row gets its own bridge and key file. The failures fall in two groups: status 8 when there
// is no usable key, no proper answer or a refusal with that status, and 7 when a hello reply came
// but its content can't be read.
TEST_F(Open, HelloCases) {
  const std::string longKey(300, 'k');
  const std::string longText(100, 't');
  // Two rows share the text for a missing key: with only line breaks and spaces in the file
  // nothing is left after trimming, so it counts as no key at all.
  const HelloCase cases[] = {
      {"accepted, CR LF trimmed", kKey + "\r\n", nullptr, 0, "", kKey},
      {"trailing spaces trimmed, a tab kept", kKey + "\t \n", nullptr, 0, "", kKey + "\t"},
      {"only the first 255 bytes", longKey, nullptr, 0, "", std::string(255, 'k')},
      {"no key file", std::nullopt, nullptr, 8, "Abre Vantrel y conectate a un taller primero", std::nullopt},
      {"key of line breaks only", "\r\n\n \r\n", nullptr, 8, "Abre Vantrel y conectate a un taller primero",
       std::nullopt},
      {"refused with a text", kKey, [](FakeBridge& b) { b.SetHello(8, "x"); }, 8, "x", kKey},
      {"refused without a text", kKey, [](FakeBridge& b) { b.SetHello(8, ""); }, 8,
       "Vantrel no acepto la conexion", kKey},
      {"other version", kKey,
       [](FakeBridge& b) { b.SetHello(1, "Actualiza Vantrel: el escaner virtual es de otra version."); }, 1,
       "Actualiza Vantrel: el escaner virtual es de otra version.", kKey},
      {"wrong key", "ffff\n", [](FakeBridge& b) { b.RequireKey(kKey); }, 8,
       "Vantrel: llave equivocada. Cierra y abre Vantrel.", "ffff"},
      {"refusal text cut to 79", kKey, [&](FakeBridge& b) { b.SetHello(8, longText); }, 8,
       longText.substr(0, 79), kKey},
      {"closed without a reply", kKey, [](FakeBridge& b) { b.SetHelloSilent(); }, 8,
       "Vantrel no contesto; abrelo de nuevo", kKey},
      {"a frame of another type", kKey,
       [](FakeBridge& b) {
         // A well-formed frame with a good status, but of the type that answers kOpen. Open must
         // not take it for an accepted hello, and treats it like silence.
         b.SetHelloRaw(Frame{rpc::ReplyTo(rpc::kOpen), 0, ReplyOK()}.Bytes());
       },
       8, "Vantrel no contesto; abrelo de nuevo", kKey},
      {"a frame length out of range", kKey,
       [](FakeBridge& b) {
         // The first four bytes are the frame length, 4. A length counts the type byte and the
         // 4-byte ID, so 5 is the least a frame can have.
         b.SetHelloRaw({0, 0, 0, 4, rpc::kHelloReply});
       },
       8, "Vantrel no contesto; abrelo de nuevo", kKey},
      {"a hello reply shorter than 6 bytes", kKey,
       [](FakeBridge& b) {
         // The head of a reply is a 4-byte status and a 2-byte text length. These five zero bytes
         // stop one short of it, so the zero status must not count as success.
         b.SetHelloRaw(Frame{rpc::kHelloReply, 0, {0, 0, 0, 0, 0}}.Bytes());
       },
       7, "Vantrel no acepto la conexion", kKey},
      {"a hello reply text past its end", kKey,
       [](FakeBridge& b) {
         // The status is 0, but the text length says 9 and only one byte follows. The reply is
         // refused as a whole even though its status could be read.
         b.SetHelloRaw(Frame{rpc::kHelloReply, 0, {0, 0, 0, 0, 0, 9, 'a'}}.Bytes());
       },
       7, "Vantrel no acepto la conexion", kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old bridge has to go first. A plain assignment would construct the new one while the old
    // one still held the port.
    bridge_.reset();
    bridge_ = std::make_unique<FakeBridge>();
    ASSERT_TRUE(B().Listening());
    std::error_code ec;
    // SetUp and the previous row leave a key file behind, so it is removed for the rows that want
    // none. The error_code form accepts that there may be nothing to remove.
    fs::remove(dir_ / "Vantrel" / "j2534.key", ec);
    if (c.keyFile) WriteKey(*c.keyFile);
    if (c.bridge) c.bridge(B());
    // 99 is not an ID the library gives, so the check for 1 below shows that Open wrote the
    // output.
    std::uint32_t dev = 99;
    EXPECT_EQ(c.status, L().Open(nullptr, &dev));
    EXPECT_EQ(c.text, LastError());
    if (c.status == 0) {
      EXPECT_EQ(1u, dev);
      EXPECT_EQ(0, L().Close(dev));
    }
    bridge_.reset();  // waits for the connection, if any, to end
  }
}

// The hello itself, and which connection a case made, seen by the bridge.
TEST_F(Open, HelloFrameAndRequestNumbering) {
  OpenOK();
  ConnectOK();
  EXPECT_EQ(0, L().Close(1));
  OpenOK();
  // The bridge is the same for both opens, so its lists cover both connections. The hello is kept
  // apart from the calls and takes no request number.
  auto hellos = B().Hellos();
  ASSERT_EQ(2u, hellos.size());
  EXPECT_EQ(1u, hellos[0].Version);
  EXPECT_EQ(kKey, hellos[0].Key);
  auto calls = B().Calls();
  ASSERT_EQ(4u, calls.size());
  // open 1, connect 2, close 3; the new connection numbers from 1 again.
  const std::uint8_t types[] = {rpc::kOpen, rpc::kConnect, rpc::kClose, rpc::kOpen};
  const std::uint32_t ids[] = {1, 2, 3, 1};
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(types[i], calls[i].Type) << i;
    EXPECT_EQ(ids[i], calls[i].ID) << i;
  }
  // Close sends the device ID and nothing else.
  EXPECT_EQ(Enc([](auto& e) { e.U32(1); }), calls[2].Payload);
}

TEST_F(Open, NoListener) {
  // The key file is still in place, so the refusal can come only from the missing listener. The
  // application gets the same text as for a missing key.
  bridge_.reset();
  std::uint32_t dev;
  EXPECT_EQ(8, L().Open(nullptr, &dev));
  EXPECT_EQ("Abre Vantrel y conectate a un taller primero", LastError());
  bridge_ = std::make_unique<FakeBridge>();
}

// While the library is open, a second Open is refused with 14 and makes no connection of its own,
// which is why the bridge counts 2 connections after three calls to Open. After Close the library
// accepts an Open again.
TEST_F(Open, AlreadyOpenThenCloseThenOpenAgain) {
  std::uint32_t dev = OpenOK();
  EXPECT_EQ(14, L().Open(nullptr, &dev));
  EXPECT_EQ("Vantrel ya esta abierto en este programa", LastError());
  EXPECT_EQ(0, L().Close(dev));
  EXPECT_EQ(26, L().Close(dev));
  EXPECT_EQ("Vantrel no esta abierto", LastError());
  OpenOK();
  EXPECT_EQ(2, B().Connections());
}

// Open has two steps on the wire, the hello and then a kOpen request. Here the hello is accepted
// and the second step refused. The library must then drop the connection and count as closed, or
// the next Open would give 14.
TEST_F(Open, FailedRemoteOpenLeavesTheLibraryClosed) {
  B().OnCall([](FakeBridge::Conn& c, const Frame& f) {
    if (f.Type == rpc::kOpen) return c.Reply(f, ReplyErr(8, "no hay escaner en el taller"));
    FakeBridge::DefaultReply(c, f);
  });
  std::uint32_t dev;
  EXPECT_EQ(8, L().Open(nullptr, &dev));
  EXPECT_EQ("no hay escaner en el taller", LastError());
  // A new open starts again from the key file.
  WriteKey("abcd\n");
  B().OnCall(FakeBridge::DefaultReply);
  OpenOK();
  // A successful call leaves an empty text, so the refusal from the first Open is gone.
  EXPECT_EQ("", LastError());
  auto hellos = B().Hellos();
  ASSERT_EQ(2u, hellos.size());
  EXPECT_EQ("abcd", hellos[1].Key);
}

// ---------------------------------------------------------------------------
// Calls: the request each function sends and how it reads the reply.

class Calls : public DllTest {};

// The type and payload are compared with the last request the bridge received. The check function
// looks at the caller's output variables after the call and is null when there is nothing to look
// at.
struct CallCase {
  const char* name;
  std::function<std::int32_t(std::uint32_t ch)> call;
  std::uint8_t type;
  Bytes payload;
  std::function<void()> check;
};

// The rows run in order and share the variables above the table, so their order matters:
// GET_CONFIG stores the values that SET_CONFIG then sends, and disconnect comes last because it
// gives up the channel the other rows use.
TEST_F(Calls, RequestFieldsAndResults) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  // The expected payloads below have this channel ID written into them, so the test stops here if
  // the bridge gave another.
  ASSERT_EQ(0x21u, ch);
  PASSTHRU_MSG a = Msg(ISO15765, {0, 0, 7, 0xDF, 9, 2}, 0x40);
  PASSTHRU_MSG b = Msg(ISO15765, {0, 0, 7, 0xE0, 3});
  PASSTHRU_MSG two[2] = {a, b};
  PASSTHRU_MSG mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = Msg(ISO15765, {0, 0, 7, 0xE8});
  PASSTHRU_MSG flow = Msg(ISO15765, {0, 0, 7, 0xE0});
  std::uint32_t n = 0, id = 0, vbatt = 0;
  SCONFIG cfg[2] = {{1, 0}, {3, 0}};
  SCONFIG_LIST list{2, cfg};
  std::uint8_t in5[1] = {0x33};
  std::uint8_t out5[10] = {};
  SBYTE_ARRAY bin{1, in5}, bout{10, out5};
  PASSTHRU_MSG fastOut;
  std::uint8_t lookup[2] = {0x33, 0x6B};
  SBYTE_ARRAY blookup{2, lookup};
  char fw[80], dll[80], api[80];

  const CallCase cases[] = {
      {"connect", [&](auto) { return L().Connect(1, ISO15765, 0x800, 500000, &n); }, rpc::kConnect,
       Enc([](auto& e) { e.U32(1).U32(6).U32(0x800).U32(500000); }), [&] { EXPECT_EQ(0x21u, n); }},
      {"write",
       [&](auto c) {
         // The count goes in as the number to send and comes back as the number sent. It is set
         // here because the connect row used the same variable for its channel ID.
         n = 2;
         return L().WriteMsgs(c, two, &n, 250);
       },
       rpc::kWriteMsgs, Enc([&](auto& e) { e.U32(0x21).U32(250).U32(2).Msg(Wire(a)).Msg(Wire(b)); }),
       [&] { EXPECT_EQ(2u, n); }},
      {"start periodic", [&](auto c) { return L().StartPeriodicMsg(c, &a, &id, 100); },
       rpc::kStartPeriodicMsg, Enc([&](auto& e) { e.U32(0x21).U32(100).Msg(Wire(a)); }),
       [&] { EXPECT_EQ(5u, id); }},
      {"stop periodic", [&](auto c) { return L().StopPeriodicMsg(c, 5); }, rpc::kStopPeriodicMsg,
       Enc([](auto& e) { e.U32(0x21).U32(5); }), nullptr},
      {"flow control filter", [&](auto c) { return L().StartMsgFilter(c, 3, &mask, &pattern, &flow, &id); },
       rpc::kStartMsgFilter,
       Enc([&](auto& e) { e.U32(0x21).U32(3).OptMsg(Wire(mask)).OptMsg(Wire(pattern)).OptMsg(Wire(flow)); }),
       [&] { EXPECT_EQ(7u, id); }},
      {"pass filter without flow control",
       [&](auto c) { return L().StartMsgFilter(c, 1, &mask, &pattern, nullptr, &id); }, rpc::kStartMsgFilter,
       Enc([&](auto& e) { e.U32(0x21).U32(1).OptMsg(Wire(mask)).OptMsg(Wire(pattern)).U8(0); }), nullptr},
      {"stop filter", [&](auto c) { return L().StopMsgFilter(c, 7); }, rpc::kStopMsgFilter,
       Enc([](auto& e) { e.U32(0x21).U32(7); }), nullptr},
      {"programming voltage", [&](auto) { return L().SetProgrammingVoltage(1, 15, 18000); },
       rpc::kSetProgrammingVoltage, Enc([](auto& e) { e.U32(1).U32(15).U32(18000); }), nullptr},
      {"read version", [&](auto) { return L().ReadVersion(1, fw, dll, api); }, rpc::kReadVersion,
       Enc([](auto& e) { e.U32(1); }),
       [&] {
         EXPECT_STREQ("fw 2.0", fw);
         EXPECT_STREQ("Vantrel 1.1", dll);
         EXPECT_STREQ("04.04", api);
       }},
      {"GET_CONFIG", [&](auto c) { return L().Ioctl(c, GET_CONFIG, &list, nullptr); }, rpc::kIoctl,
       Enc([](auto& e) {
         // The request carries the whole pairs, with the values the caller's list held at the
         // time, here still 0.
         e.U32(0x21).U32(1).Params({{1, 0}, {3, 0}});
       }),
       [&] {
         EXPECT_EQ(10u, cfg[0].Value);
         EXPECT_EQ(30u, cfg[1].Value);
       }},
      {"SET_CONFIG", [&](auto c) { return L().Ioctl(c, SET_CONFIG, &list, nullptr); }, rpc::kIoctl,
       Enc([](auto& e) {
         // 10 and 30 are what the GET_CONFIG row stored in the same list. They have to be written
         // out here because this payload is built before any row runs.
         e.U32(0x21).U32(2).Params({{1, 10}, {3, 30}});
       }),
       nullptr},
      {"READ_VBATT", [&](auto) { return L().Ioctl(1, READ_VBATT, nullptr, &vbatt); }, rpc::kIoctl,
       Enc([](auto& e) { e.U32(1).U32(3); }), [&] { EXPECT_EQ(12600u, vbatt); }},
      {"FIVE_BAUD_INIT", [&](auto c) { return L().Ioctl(c, FIVE_BAUD_INIT, &bin, &bout); }, rpc::kIoctl,
       Enc([](auto& e) { e.U32(0x21).U32(4).Blob(Bytes{0x33}).U32(10); }),
       [&] {
         // The same field was 10 on the way in, as the room in the array, and is now the number of
         // bytes stored.
         ASSERT_EQ(3u, bout.NumOfBytes);
         EXPECT_EQ(0x55, out5[0]);
         EXPECT_EQ(0x08, out5[2]);
       }},
      {"FAST_INIT", [&](auto c) { return L().Ioctl(c, FAST_INIT, &a, &fastOut); }, rpc::kIoctl,
       Enc([&](auto& e) { e.U32(0x21).U32(5).Msg(Wire(a)); }),
       [&] {
         EXPECT_EQ(4u, fastOut.ProtocolID);
         EXPECT_EQ(9u, fastOut.Timestamp);
         ASSERT_EQ(3u, fastOut.DataSize);
         EXPECT_EQ(0xF1, fastOut.Data[2]);
       }},
      {"CLEAR_TX_BUFFER", [&](auto c) { return L().Ioctl(c, CLEAR_TX_BUFFER, nullptr, nullptr); },
       rpc::kIoctl, Enc([](auto& e) { e.U32(0x21).U32(7); }), nullptr},
      {"SW_CAN_NS", [&](auto c) { return L().Ioctl(c, SW_CAN_NS, nullptr, nullptr); }, rpc::kIoctl,
       Enc([](auto& e) { e.U32(0x21).U32(0x8001); }), nullptr},
      {"ADD_TO_FUNCT_MSG_LOOKUP_TABLE",
       [&](auto c) { return L().Ioctl(c, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &blookup, nullptr); }, rpc::kIoctl,
       Enc([](auto& e) {
         e.U32(0x21).U32(0x0C).Blob(Bytes{0x33, 0x6B});
       }),
       nullptr},
      {"disconnect", [&](auto c) { return L().Disconnect(c); }, rpc::kDisconnect,
       Enc([](auto& e) { e.U32(0x21); }), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Later rows use what earlier ones stored, so the first failed call ends the test.
    ASSERT_EQ(0, c.call(ch)) << LastError();
    auto calls = B().Calls();
    ASSERT_FALSE(calls.empty());
    // Each call waits for its reply, so when it returns its own request is the last one the bridge
    // recorded.
    EXPECT_EQ(c.type, calls.back().Type);
    EXPECT_EQ(c.payload, calls.back().Payload);
    if (c.check) c.check();
  }
}

TEST_F(Calls, ReplyMapping) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  // GET_CONFIG answered for (1, 3) with (1, 500000) and (4, 0): only the
  // matching entry changes.
  B().OnCall([](FakeBridge::Conn& c, const Frame& f) {
    if (f.Type == rpc::kIoctl) return c.Reply(f, ReplyOK([](auto& e) { e.Params({{1, 500000}, {4, 0}}); }));
    // The "B" in second place doesn't reach the application, which gets the library's own version
    // text, and the empty third string still gives 04.04. Only the first string is passed through.
    if (f.Type == rpc::kReadVersion) return c.Reply(f, ReplyOK([](auto& e) { e.Str("A").Str("B").Str(""); }));
    if (f.Type == rpc::kWriteMsgs)
      return c.Reply(f, Enc([](auto& e) { e.U32(7).Str("bus apagado").U32(1); }));
    FakeBridge::DefaultReply(c, f);
  });
  SCONFIG cfg[2] = {{1, 0}, {3, 77}};
  SCONFIG_LIST list{2, cfg};
  EXPECT_EQ(0, L().Ioctl(ch, GET_CONFIG, &list, nullptr));
  EXPECT_EQ(500000u, cfg[0].Value);
  EXPECT_EQ(77u, cfg[1].Value);

  char fw[80], dll[80], api[80];
  EXPECT_EQ(0, L().ReadVersion(1, fw, dll, api));
  EXPECT_STREQ("A", fw);
  EXPECT_STREQ("Vantrel 1.1", dll);
  EXPECT_STREQ("04.04", api);

  // A write that failed part way reports how many went out.
  PASSTHRU_MSG three[3] = {Msg(ISO15765, {1}), Msg(ISO15765, {2}), Msg(ISO15765, {3})};
  std::uint32_t n = 3;
  EXPECT_EQ(7, L().WriteMsgs(ch, three, &n, 100));
  // The reply carries its count after the status and text even when the status is an error. The
  // count goes in as 3 and comes back as 1, so the application knows which messages to send again.
  EXPECT_EQ(1u, n);
  EXPECT_EQ("bus apagado", LastError());
}

// FIVE_BAUD_INIT: the caller's output array is the room; the shop is told
// it, and the key bytes are copied only when they all fit and all came.
TEST_F(Calls, FiveBaudInitOutputRoom) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  // The handler reads this by reference, so each row must set it before its call.
  Bytes answer;  // the reply's fields after its head
  B().OnCall([&](FakeBridge::Conn& c, const Frame& f) {
    if (f.Type == rpc::kIoctl) {
      Bytes p = ReplyOK();
      p.insert(p.end(), answer.begin(), answer.end());
      return c.Reply(f, p);
    }
    FakeBridge::DefaultReply(c, f);
  });
  // A blob is a 4-byte length and then the bytes, so this is 00 00 00 03 55 08 08.
  const Bytes keys = Enc([](auto& e) { e.Blob(Bytes{0x55, 0x08, 0x08}); });
  // When the keys are not copied, NumOfBytes stays at the room the caller gave. With room 2 and
  // three keys it stays 2 and no byte is written; with room 10 it becomes 3.
  struct Case {
    const char* name;
    std::uint32_t room;
    bool noBuffer;  // BytePtr null (room 0 only)
    Bytes answer;
    std::uint32_t numOfBytes;  // after the call
    std::uint32_t copied;      // key bytes written to the buffer
  };
  const Case cases[] = {
      {"more room than keys", 10, false, keys, 3, 3},
      {"room for the keys exactly", 3, false, keys, 3, 3},
      {"one byte short: left as it was", 2, false, keys, 2, 0},
      {"no room and no buffer", 0, true, keys, 0, 0},
      {"no keys, no room", 0, true, Enc([](auto& e) { e.U32(0); }), 0, 0},
      {"fewer bytes than the length says", 10, false, Enc([](auto& e) { e.U32(5).U8(0x55).U8(0x08); }), 10,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    std::uint8_t in[1] = {0x33};
    std::uint8_t buf[16];
    // The buffer is longer than the largest room, and its fill value is in none of the answers.
    // The loop below checks all 16 bytes, so a write past the room shows as well as a partial
    // copy.
    std::memset(buf, 0xEE, sizeof buf);
    SBYTE_ARRAY bin{1, in}, bout{c.room, c.noBuffer ? nullptr : buf};
    // The call succeeds in every row, even when the keys don't fit or fewer came than promised.
    // The application can tell only by NumOfBytes.
    ASSERT_EQ(0, L().Ioctl(ch, FIVE_BAUD_INIT, &bin, &bout)) << LastError();
    EXPECT_EQ(Enc([&](auto& e) { e.U32(0x21).U32(FIVE_BAUD_INIT).Blob(Bytes{0x33}).U32(c.room); }),
              B().Calls().back().Payload);
    EXPECT_EQ(c.numOfBytes, bout.NumOfBytes);
    const std::uint8_t want[3] = {0x55, 0x08, 0x08};
    for (std::uint32_t i = 0; i < sizeof buf; i++) {
      EXPECT_EQ(i < c.copied ? want[i] : 0xEE, buf[i]) << i;
    }
  }
}

// A write the shop reports as timed out never returns sooner than its
// Timeout by the application's clock, however quickly the report came; other
// answers come back at once.
TEST_F(Calls, WriteTimeoutByTheApplicationsClock) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  // The bridge's handler reads this by reference, so one handler serves all the rows.
  std::int32_t status = 0;
  B().OnCall([&](FakeBridge::Conn& c, const Frame& f) {
    if (f.Type == rpc::kWriteMsgs) {
      return c.Reply(f, Enc([&](auto& e) { e.U32(static_cast<std::uint32_t>(status)).Str("").U32(1); }));
    }
    FakeBridge::DefaultReply(c, f);
  });
  struct Case {
    std::int32_t status;
    std::uint32_t timeout;
    bool waits;
  };
  // Only a timeout status with a Timeout above 0 holds the call back. The success and plain
  // failure rows use 5000 ms so that a wrongly added wait can't be missed.
  const Case cases[] = {
      {ERR_TIMEOUT, 300, true},
      {ERR_TIMEOUT, 0, false},
      {STATUS_NOERROR, 5000, false},
      {ERR_FAILED, 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.timeout);
    status = c.status;
    PASSTHRU_MSG two[2] = {Msg(ISO15765, {0, 0, 7, 0xDF, 1}), Msg(ISO15765, {0, 0, 7, 0xDF, 2})};
    std::uint32_t n = 2;
    auto start = Clock::now();
    EXPECT_EQ(c.status, L().WriteMsgs(ch, two, &n, c.timeout));
    auto took = Clock::now() - start;
    // The count from the reply reaches the caller whether or not the call was held back.
    EXPECT_EQ(1u, n);
    if (c.waits) {
      EXPECT_GE(took, std::chrono::milliseconds(c.timeout));
    } else {
      // Half of the 5000 ms Timeout: a slow machine still passes, while a call that waited out its
      // Timeout does not.
      EXPECT_LT(took, std::chrono::milliseconds(2500));
    }
  }
}

TEST_F(Calls, ChannelSlots) {
  OpenOK();
  // Gives every connect its own channel ID, from 0x100 up. It is atomic because the handler runs
  // while the test thread is waiting inside Connect.
  std::atomic<std::uint32_t> next{0x100};
  B().OnCall([&](FakeBridge::Conn& c, const Frame& f) {
    if (f.Type == rpc::kConnect) return c.Reply(f, ReplyOK([&](auto& e) { e.U32(next++); }));
    FakeBridge::DefaultReply(c, f);
  });
  std::uint32_t ch = 0;
  // The 16 slots take the IDs 0x100 to 0x10F. The table is then full, so the next new channel
  // gives 12.
  for (int i = 0; i < 16; i++) ASSERT_EQ(0, L().Connect(1, CAN, 0, 500000, &ch)) << i;
  EXPECT_EQ(12, L().Connect(1, CAN, 0, 500000, &ch));
  EXPECT_EQ("Vantrel: demasiados canales abiertos", LastError());
  // A channel ID that already has a slot takes it again.
  next = 0x100;
  // The table is still full, so this succeeds only if the library looks for the same ID before it
  // looks for a free slot.
  EXPECT_EQ(0, L().Connect(1, CAN, 0, 500000, &ch));
  EXPECT_EQ(0x100u, ch);
}

// ---------------------------------------------------------------------------
// PassThruReadMsgs.

class Read : public DllTest {};

TEST_F(Read, EmptyReadIsBufferEmptyWhateverTheTimeout) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  const std::uint32_t timeouts[] = {0, 100};
  for (std::uint32_t t : timeouts) {
    SCOPED_TRACE(t);
    PASSTHRU_MSG m[4];
    std::uint32_t n = 4;
    auto start = Clock::now();
    // A read that waited its full time and found nothing gives ERR_BUFFER_EMPTY, not ERR_TIMEOUT.
    // ERR_TIMEOUT is for a wait that ended with some of the messages, as PartialRead shows.
    EXPECT_EQ(ERR_BUFFER_EMPTY, L().ReadMsgs(ch, m, &n, t));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(t));
    EXPECT_EQ(0u, n);
  }
  // Asking for none.
  PASSTHRU_MSG m;
  std::uint32_t n = 0;
  EXPECT_EQ(ERR_BUFFER_EMPTY, L().ReadMsgs(ch, &m, &n, 0));
  EXPECT_EQ(0u, n);
}

TEST_F(Read, PartialRead) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  std::vector<PASSTHRU_MSG> m(5);
  for (std::uint32_t t : {100u, 0u}) {
    SCOPED_TRACE(t);
    Push(ch, {Rx(1), Rx(2)});
    // With a timeout of 0 the read takes only what is already queued, so both messages must have
    // reached the queue before it starts.
    Sync();
    std::uint32_t n = 5;
    auto start = Clock::now();
    // Two of five messages came. With a timeout the read waits all of it for the other three and
    // gives ERR_TIMEOUT; without one the same two messages are a plain success. Both ways the
    // count is 2 and the messages are delivered.
    EXPECT_EQ(t ? ERR_TIMEOUT : STATUS_NOERROR, L().ReadMsgs(ch, m.data(), &n, t));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(t));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(Rx(1), Wire(m[0]));
    EXPECT_EQ(Rx(2), Wire(m[1]));
  }
}

// A read blocked on one thread while another writes: the write's reply and
// the received message both arrive.
TEST_F(Read, WaitingReadBesideAWrite) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  B().OnCall([](FakeBridge::Conn& c, const Frame& f) {
    // The received message is sent ahead of the reply to the write, so the library has to hand one
    // to the waiting reader and go on to the other.
    if (f.Type == rpc::kWriteMsgs) c.Send(rpc::kRxMsgs, 0x21, RxFrame({Rx(9)}));
    FakeBridge::DefaultReply(c, f);
  });
  std::int32_t status = -1;
  PASSTHRU_MSG got;
  std::uint32_t n = 1;
  // The read ends as soon as its one message arrives, so the 20 s are only a limit for failure.
  // The result is the same if the write runs before this thread starts, because the message is
  // then queued.
  std::thread reader([&] { status = L().ReadMsgs(ch, &got, &n, 20000); });
  PASSTHRU_MSG req = Msg(ISO15765, {0, 0, 7, 0xDF, 1, 0x3E});
  std::uint32_t w = 1;
  EXPECT_EQ(0, L().WriteMsgs(ch, &req, &w, 100));
  // The reader thread writes the status, count and message, so they may be looked at only after
  // the join.
  reader.join();
  EXPECT_EQ(0, status);
  ASSERT_EQ(1u, n);
  EXPECT_EQ(Rx(9), Wire(got));
}

TEST_F(Read, OverflowDropsTheOldest) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  std::vector<j2534rpc::Msg> batch;
  std::uint32_t tag = 0;
  for (int frame = 0; frame < 3; frame++) {
    batch.clear();
    // 4096 + 4096 + 1 messages make 8193, one more than the queue holds. The Timestamp numbers
    // them from 0 to 8192 and is the only thing that tells them apart.
    int count = frame < 2 ? 4096 : 1;
    for (int i = 0; i < count; i++, tag++) batch.push_back(j2534rpc::Msg{CAN, 0, 0, tag, 0, {1, 2, 3, 4}});
    Push(ch, batch);
  }
  Sync();
  // 8192 messages of 4152 bytes take about 34 MB, too much for an array on the stack.
  std::vector<PASSTHRU_MSG> m(8192);
  std::uint32_t n = 8192;
  // The overflow status comes along with a full set of messages, not in place of them. Message 0
  // was dropped, so the read returns 1 to 8192.
  EXPECT_EQ(ERR_BUFFER_OVERFLOW, L().ReadMsgs(ch, m.data(), &n, 0));
  EXPECT_EQ("Vantrel: se llenaron los mensajes sin leer", LastError());
  ASSERT_EQ(8192u, n);
  EXPECT_EQ(1u, m[0].Timestamp);
  EXPECT_EQ(8192u, m[8191].Timestamp);
  // Reported once.
  n = 1;
  EXPECT_EQ(ERR_BUFFER_EMPTY, L().ReadMsgs(ch, m.data(), &n, 0));
}

TEST_F(Read, ClearRxBufferDropsWhatWasInFlight) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  Push(ch, {Rx(1)});
  Sync();
  // A message the shop had read before it cleared its buffer arrives
  // between the request and its reply.
  B().OnCall([](FakeBridge::Conn& c, const Frame& f) {
    // The message arrives before the reply, so clearing the queue only when the request is sent
    // would remove Rx(1) and leave Rx(2). The queue has to be emptied once the reply is in.
    if (f.Type == rpc::kIoctl) c.Send(rpc::kRxMsgs, 0x21, RxFrame({Rx(2)}));
    FakeBridge::DefaultReply(c, f);
  });
  EXPECT_EQ(0, L().Ioctl(ch, CLEAR_RX_BUFFER, nullptr, nullptr));
  Push(ch, {Rx(3)});
  // Sync uses a filter request, not an Ioctl, so the handler above doesn't send another Rx(2)
  // here.
  Sync();
  PASSTHRU_MSG m[4];
  std::uint32_t n = 4;
  EXPECT_EQ(0, L().ReadMsgs(ch, m, &n, 0));
  ASSERT_EQ(1u, n);
  EXPECT_EQ(Rx(3), Wire(m[0]));
}

TEST_F(Read, UnknownChannels) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  Push(0x99, {Rx(1)});  // no slot: dropped
  Sync();
  PASSTHRU_MSG m;
  std::uint32_t n = 1;
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, L().ReadMsgs(0x99, &m, &n, 0));
  EXPECT_EQ("canal no valido", LastError());
  n = 1;
  // The message for channel 0x99 was not put into the queue of the channel that is open.
  EXPECT_EQ(ERR_BUFFER_EMPTY, L().ReadMsgs(ch, &m, &n, 0));
  // A disconnect the shop answers with 2 still frees the slot.
  B().OnCall([](FakeBridge::Conn& c, const Frame& f) {
    if (f.Type == rpc::kDisconnect) return c.Reply(f, ReplyErr(2, "canal desconocido"));
    FakeBridge::DefaultReply(c, f);
  });
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, L().Disconnect(ch));
  n = 1;
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, L().ReadMsgs(ch, &m, &n, 0));
  // This is the library's own text, not the bridge's "canal desconocido": the slot is gone and the
  // read is refused by the library itself.
  EXPECT_EQ("canal no valido", LastError());
}

// ---------------------------------------------------------------------------
// A desktop program that answers garbage or goes away.

class Failures : public DllTest {};

TEST_F(Failures, BridgeVanishesMidCall) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  Push(ch, {Rx(1)});
  Sync();
  // The connection is dropped on any request, without a reply, so the write below is left waiting
  // when it goes.
  B().OnCall([](FakeBridge::Conn& c, const Frame& f) { c.Drop(); });
  PASSTHRU_MSG req = Msg(ISO15765, {0, 0, 7, 0xDF, 1, 0x3E});
  std::uint32_t n = 1;
  auto start = Clock::now();
  EXPECT_EQ(8, L().WriteMsgs(ch, &req, &n, 100));
  // Not the 30 s the call would otherwise wait for its reply.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ("Vantrel: se perdio la conexion con el taller", LastError());
  // No reply told how many messages went out, so the caller gets 0 and not the count it passed in.
  EXPECT_EQ(0u, n);
  std::uint32_t v;
  EXPECT_EQ(8, L().Ioctl(1, READ_VBATT, nullptr, &v));
  // What was queued is still delivered, then the loss is reported.
  PASSTHRU_MSG m;
  n = 1;
  EXPECT_EQ(0, L().ReadMsgs(ch, &m, &n, 100));
  EXPECT_EQ(1u, n);
  n = 1;
  EXPECT_EQ(8, L().ReadMsgs(ch, &m, &n, 100));
  EXPECT_EQ(0u, n);
  EXPECT_EQ("Vantrel: se perdio la conexion con el taller", LastError());
  std::uint32_t dev;
  // A lost connection still counts as open. The application must call Close, which succeeds
  // without a bridge to answer it, before Open works again.
  EXPECT_EQ(14, L().Open(nullptr, &dev));
  EXPECT_EQ(0, L().Close(1));
  // Without this the handler would drop the new connection as well, at its kOpen request.
  B().OnCall(FakeBridge::DefaultReply);
  OpenOK();
  EXPECT_EQ(2, B().Connections());
}

// The answer function takes the place of the bridge's reply to one SetProgrammingVoltage call. The
// text is compared only when the status is not 0.
struct GarbageCase {
  const char* name;
  std::function<void(FakeBridge::Conn&, const Frame&)> answer;
  std::int32_t status;
  std::string text;
};

TEST_F(Failures, GarbageReplies) {
  const std::string longText(100, 'e');
  // This sends the bytes exactly as given, length included, so it can make frames that break the
  // format. The helper below it wraps a payload in a proper frame with the request's own type and
  // ID. Both copy their bytes, because the table's functions outlive the arguments.
  auto raw = [](Bytes b) { return [b](FakeBridge::Conn& c, const Frame&) { c.SendRaw(b); }; };
  auto reply = [](Bytes p) { return [p](FakeBridge::Conn& c, const Frame& f) { c.Reply(f, p); }; };
  // A bad payload in a sound frame fails just the call, with 7. A bad frame length costs the
  // connection and gives 8: 4 is one below the least length and 0x200001 one above the greatest.
  // The raw frames have request ID 2 written into them, since kOpen takes 1, so no other request
  // may be added between the open and the call.
  const GarbageCase cases[] = {
      {"reply head shorter than 6 bytes", reply({0, 0, 0, 0, 0}), 7, "Vantrel: respuesta danada"},
      {"reply text past its end", reply({0, 0, 0, 7, 0, 50, 'x'}), 7, "Vantrel: respuesta danada"},
      {"error without a text", reply(ReplyErr(0x13, "")), 0x13,
       "Vantrel: el escaner del taller dio un error"},
      {"error text cut to 79", reply(ReplyErr(7, longText)), 7, longText.substr(0, 79)},
      {"reply of another id first",
       [](FakeBridge::Conn& c, const Frame& f) {
         // If the library took the first reply of the right type, the call would fail with 7 and
         // "ajena". It has to match the ID, and pass over the two frames that are not replies, to
         // reach the good answer.
         c.Send(rpc::ReplyTo(f.Type), f.ID + 100, ReplyErr(7, "ajena"));
         c.Send(rpc::kBattery, 0, Bytes{0, 0, 0x31, 0x38});
         c.Send(0x55, 0, Bytes{1});
         c.Reply(f, ReplyOK());
       },
       0, ""},
      {"frame length 4", raw({0, 0, 0, 4, rpc::ReplyTo(rpc::kSetProgrammingVoltage), 0, 0, 0, 2}), 8,
       "Vantrel: se perdio la conexion con el taller"},
      {"frame length 0x200001", raw({0, 0x20, 0, 1, rpc::ReplyTo(rpc::kSetProgrammingVoltage), 0, 0, 0, 2}),
       8, "Vantrel: se perdio la conexion con el taller"},
      {"closed in the middle of a frame",
       [](FakeBridge::Conn& c, const Frame&) {
         // The length promises 20 bytes but only the type byte follows, so the library is still
         // waiting for the rest when the connection ends.
         c.SendRaw({0, 0, 0, 20, rpc::ReplyTo(rpc::kSetProgrammingVoltage)});
         c.Drop();
       },
       8, "Vantrel: se perdio la conexion con el taller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_.reset();
    bridge_ = std::make_unique<FakeBridge>();
    ASSERT_TRUE(B().Listening());
    OpenOK();
    L().GetLastError(nullptr);
    B().OnCall([&](FakeBridge::Conn& conn, const Frame& f) {
      if (f.Type == rpc::kSetProgrammingVoltage) return c.answer(conn, f);
      FakeBridge::DefaultReply(conn, f);
    });
    EXPECT_EQ(c.status, L().SetProgrammingVoltage(1, 15, 0xFFFFFFFF));
    if (c.status != 0) {
      EXPECT_EQ(c.text, LastError());
    }
    // Close gives 0 even in the rows where the connection was already lost.
    EXPECT_EQ(0, L().Close(1));
    bridge_.reset();
  }
  bridge_ = std::make_unique<FakeBridge>();
}

TEST_F(Failures, DamagedIoctlReplies) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  B().OnCall([](FakeBridge::Conn& c, const Frame& f) {
    if (f.Type == rpc::kIoctl) {
      // An Ioctl request starts with the channel or device ID and then the Ioctl ID. The first is
      // read only to get to the second.
      j2534rpc::Dec d(f.Payload);
      d.U32();
      std::uint32_t id = d.U32();
      // GET_CONFIG: two pairs promised, one given; FAST_INIT: a message
      // longer than the structure; the others: nothing after the head.
      if (id == GET_CONFIG) return c.Reply(f, ReplyOK([](auto& e) { e.U32(2).U32(1).U32(9); }));
      if (id == FAST_INIT)
        return c.Reply(f, ReplyOK([](auto& e) { e.U32(0).U32(0).U32(0).U32(0).U32(0).U32(4129); }));
      return c.Reply(f, ReplyOK());
    }
    FakeBridge::DefaultReply(c, f);
  });
  SCONFIG cfg[2] = {{1, 0}, {3, 0}};
  SCONFIG_LIST list{2, cfg};
  std::uint32_t v = 5;
  std::uint8_t buf[4];
  // A null pointer goes with a length of 0 here, so the call gets past the input checks and on to
  // the damaged reply.
  SBYTE_ARRAY in{0, nullptr}, out{4, buf};
  PASSTHRU_MSG msg = Msg(ISO9141, {0xC1}), fastOut;
  const std::pair<const char*, std::function<std::int32_t()>> cases[] = {
      {"GET_CONFIG", [&] { return L().Ioctl(ch, GET_CONFIG, &list, nullptr); }},
      {"READ_VBATT", [&] { return L().Ioctl(1, READ_VBATT, nullptr, &v); }},
      {"FIVE_BAUD_INIT", [&] { return L().Ioctl(ch, FIVE_BAUD_INIT, &in, &out); }},
      {"FAST_INIT", [&] { return L().Ioctl(ch, FAST_INIT, &msg, &fastOut); }},
  };
  // The frames themselves are sound, so the connection stays up and one open serves all four
  // calls.
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(7, call());
    EXPECT_EQ("Vantrel: respuesta danada", LastError());
  }
  // The one pair that did come, (1, 9), is stored although the call fails: the pairs are applied
  // as they are read, not after all have been checked.
  EXPECT_EQ(9u, cfg[0].Value);
  // The output was 5 before the call, so a failed READ_VBATT overwrites it with 0. The byte array
  // of FIVE_BAUD_INIT, by contrast, keeps its length of 4.
  EXPECT_EQ(0u, v);
  EXPECT_EQ(4u, out.NumOfBytes);
}

// ---------------------------------------------------------------------------
// Bad input from the application: refused before anything is sent.

class BadInput : public DllTest {};

TEST_F(BadInput, RefusedBeforeSending) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  PASSTHRU_MSG ok = Msg(ISO15765, {0, 0, 7, 0xDF, 1});
  PASSTHRU_MSG big = ok;
  // A message holds at most 4128 bytes. 5000 is well past that, and 4129 below is the first size
  // that no longer fits.
  big.DataSize = 5000;
  PASSTHRU_MSG over = ok;
  over.DataSize = 4129;
  // The huge count is passed with a pointer to a single message, so a library that walked the
  // array before judging the count would read past the end of it.
  std::uint32_t n = 1, id, huge = 0xFFFFFFFF;
  char t[80];
  SCONFIG_LIST noPtr{2, nullptr};
  std::vector<SCONFIG> many(1025);
  SCONFIG_LIST tooMany{1025, many.data()};
  std::vector<std::uint8_t> bytes(4097);
  SBYTE_ARRAY manyBytes{4097, bytes.data()}, noBytes{3, nullptr}, room{4, bytes.data()};
  struct Row {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t status;
    const char* text;
  };
  // The same fault can have different answers: too long a message gives 10 in a write, a periodic
  // message or FAST_INIT, but 7 with another text in a filter.
  const Row rows[] = {
      {"open without pDeviceID", [&] { return L().Open(nullptr, nullptr); }, 4, "pDeviceID nulo"},
      {"connect without pChannelID", [&] { return L().Connect(1, CAN, 0, 500000, nullptr); }, 4,
       "pChannelID nulo"},
      {"read without pMsg", [&] { return L().ReadMsgs(ch, nullptr, &n, 0); }, 4, "parametro nulo"},
      {"read without pNumMsgs", [&] { return L().ReadMsgs(ch, &ok, nullptr, 0); }, 4, "parametro nulo"},
      {"write without pMsg", [&] { return L().WriteMsgs(ch, nullptr, &n, 0); }, 4, "parametro nulo"},
      {"write DataSize 5000",
       [&] {
         // The rows before this one passed the same variable to the library, which may have
         // changed it, and a count of 0 would leave no message to refuse.
         n = 1;
         return L().WriteMsgs(ch, &big, &n, 0);
       },
       10, "mensaje demasiado largo"},
      {"write a huge count", [&] { return L().WriteMsgs(ch, &ok, &huge, 0); }, 7,
       "Vantrel: mensaje demasiado grande"},
      {"periodic without pMsgID", [&] { return L().StartPeriodicMsg(ch, &ok, nullptr, 100); }, 4,
       "parametro nulo"},
      {"periodic DataSize 4129", [&] { return L().StartPeriodicMsg(ch, &over, &id, 100); }, 10,
       "mensaje demasiado largo"},
      {"filter without pFilterID", [&] { return L().StartMsgFilter(ch, 1, &ok, &ok, nullptr, nullptr); }, 4,
       "pFilterID nulo"},
      {"filter mask DataSize 5000", [&] { return L().StartMsgFilter(ch, 1, &big, &ok, nullptr, &id); }, 7,
       "Vantrel: mensaje demasiado grande"},
      {"version without a buffer", [&] { return L().ReadVersion(1, t, nullptr, t); }, 4, "parametro nulo"},
      {"GET_CONFIG without a list", [&] { return L().Ioctl(ch, GET_CONFIG, nullptr, nullptr); }, 4,
       "lista nula"},
      {"SET_CONFIG without ConfigPtr", [&] { return L().Ioctl(ch, SET_CONFIG, &noPtr, nullptr); }, 4,
       "lista nula"},
      {"GET_CONFIG with 1025 parameters", [&] { return L().Ioctl(ch, GET_CONFIG, &tooMany, nullptr); }, 5,
       "demasiados parametros"},
      {"READ_VBATT without output", [&] { return L().Ioctl(1, READ_VBATT, nullptr, nullptr); }, 4,
       "salida nula"},
      {"FIVE_BAUD_INIT without output", [&] { return L().Ioctl(ch, FIVE_BAUD_INIT, &room, nullptr); }, 4,
       "parametro nulo"},
      {"FIVE_BAUD_INIT without BytePtr", [&] { return L().Ioctl(ch, FIVE_BAUD_INIT, &noBytes, &room); }, 4,
       "parametro nulo"},
      {"FIVE_BAUD_INIT with 4097 bytes", [&] { return L().Ioctl(ch, FIVE_BAUD_INIT, &manyBytes, &room); }, 5,
       "demasiados bytes"},
      {"FAST_INIT without output", [&] { return L().Ioctl(ch, FAST_INIT, &ok, nullptr); }, 4,
       "parametro nulo"},
      {"FAST_INIT DataSize 4129", [&] { return L().Ioctl(ch, FAST_INIT, &over, &ok); }, 10,
       "mensaje demasiado largo"},
      {"lookup table with 4097 bytes",
       [&] { return L().Ioctl(ch, DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, &manyBytes, nullptr); }, 5,
       "demasiados bytes"},
      {"ioctl 0x06", [&] { return L().Ioctl(ch, 0x06, nullptr, nullptr); }, 1,
       "Vantrel no lleva esta funcion del escaner"},
      {"ioctl 0xFFFFFFFF", [&] { return L().Ioctl(ch, 0xFFFFFFFF, &ok, &ok); }, 1,
       "Vantrel no lleva esta funcion del escaner"},
  };
  // The rows leave the bridge's list of requests as it is. The count is taken after the open and
  // connect and compared again after the last row, which shows that no row sent anything.
  size_t sent = B().Calls().size();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.status, r.call());
    EXPECT_EQ(r.text, LastError());
  }
  EXPECT_EQ(sent, B().Calls().size());
  // The library still works.
  n = 1;
  EXPECT_EQ(0, L().WriteMsgs(ch, &ok, &n, 0));
}

TEST_F(BadInput, GetLastErrorWithoutABuffer) {
  std::uint32_t v;
  // Nothing is open, so this call fails without a bridge and leaves a text to look for.
  EXPECT_EQ(8, L().Ioctl(1, READ_VBATT, nullptr, &v));
  EXPECT_EQ(4, L().GetLastError(nullptr));
  // The failed GetLastError call reported its own 4 but did not replace the text that was stored
  // before it.
  EXPECT_EQ("Vantrel: se perdio la conexion con el taller", LastError());
}

TEST_F(BadInput, BeforeOpenAndAfterClose) {
  // The second round opens and closes the library and then expects exactly the same answers, so no
  // trace of the earlier connection may remain.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round ? "after close" : "before open");
    if (round) {
      OpenOK();
      ASSERT_EQ(0, L().Close(1));
    }
    PASSTHRU_MSG m;
    std::uint32_t n = 1, ch, v;
    EXPECT_EQ(26, L().Close(1));
    EXPECT_EQ("Vantrel no esta abierto", LastError());
    EXPECT_EQ(8, L().ReadMsgs(0x21, &m, &n, 0));
    EXPECT_EQ("Vantrel no esta abierto", LastError());
    EXPECT_EQ(8, L().Connect(1, CAN, 0, 500000, &ch));
    // The text depends on the call: Close and ReadMsgs say that Vantrel is not open, while
    // Connect, which needs the bridge's reply, reports a lost connection. Both statuses for a
    // missing connection are 8; only Close gives 26.
    EXPECT_EQ("Vantrel: se perdio la conexion con el taller", LastError());
    EXPECT_EQ(8, L().Ioctl(1, READ_VBATT, nullptr, &v));
    EXPECT_EQ(8, L().Disconnect(0x21));
  }
}

// The largest request a frame carries goes out; one byte more is refused
// before sending and the connection goes on.
TEST_F(BadInput, LargestRequest) {
  OpenOK();
  std::uint32_t ch = ConnectOK();
  // 12 bytes of write fields, then 24 bytes of fields and the data per
  // message: 505 full messages and one of 352 bytes make 2,097,136.
  std::vector<PASSTHRU_MSG> msgs(506, Msg(CAN, {}));
  // Only the size is raised. The data bytes are already zero from Msg, so every message is valid
  // and full.
  for (auto& m : msgs) m.DataSize = 4128;
  for (std::uint32_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    // With extra 0 the last message has 351 bytes: 12 + 505 x 4152 + 24 + 351 = 2,097,147. The
    // type byte and the request ID add 5, which makes 0x200000, the greatest frame length. With
    // extra 1 the length would be 0x200001.
    msgs.back().DataSize = 352 - 1 + extra;  // payload 2,097,147 + extra bytes
    size_t before = B().Calls().size();
    std::uint32_t n = 506;
    if (extra == 0) {
      EXPECT_EQ(0, L().WriteMsgs(ch, msgs.data(), &n, 0)) << LastError();
      EXPECT_EQ(506u, n);
      auto calls = B().Calls();
      ASSERT_EQ(before + 1, calls.size());
      EXPECT_EQ(0x200000u - 5, calls.back().Payload.size());
    } else {
      EXPECT_EQ(7, L().WriteMsgs(ch, msgs.data(), &n, 0));
      EXPECT_EQ("Vantrel: mensaje demasiado grande", LastError());
      // The write is refused as a whole: no message goes out and the count comes back as 0.
      EXPECT_EQ(0u, n);
      EXPECT_EQ(before, B().Calls().size());
    }
  }
  std::uint32_t v;
  // Needs a reply from the bridge, so it shows that the refused write left the connection in
  // working order.
  EXPECT_EQ(0, L().Ioctl(1, READ_VBATT, nullptr, &v));
}

}  // namespace
}  // namespace vantrel::j2534dll::testing
