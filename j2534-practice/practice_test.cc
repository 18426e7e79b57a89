// The practice vendor library through its C API, linked as a host links a
// vendor's library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The constants come from j2534rpc/j2534_defs.h.
#define VANTREL_J2534_NO_CONSTANTS
#include "j2534rpc/j2534_defs.h"
#include "vantrel_j2534.h"

namespace {

namespace j = ::vantrel::j2534;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The buffer is filled with 'x' first so that a library that writes no terminator shows up:
// strnlen then stops at 80 and the text returned ends in a run of x. A failed call is reported but
// does not end the test, as EXPECT works in a helper that returns a value.
std::string LastError() {
  char buf[80];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(PassThruGetLastError(buf), 0);
  return std::string(buf, strnlen(buf, sizeof buf));
}

// Builds a message with the other fields zero. For ISO15765 the first four bytes are the CAN ID,
// high byte first, and the payload follows: {0, 0, 0x07, 0xE8} is ID 7E8 with no payload. The
// bytes are copied without a length check, so data must fit the Data array.
PASSTHRU_MSG Msg(std::vector<std::uint8_t> data, std::uint32_t proto = j::ISO15765) {
  PASSTHRU_MSG m{};
  m.ProtocolID = proto;
  m.DataSize = static_cast<std::uint32_t>(data.size());
  std::memcpy(m.Data, data.data(), data.size());
  return m;
}

// An open practice device with an ISO15765 channel at 500000 bit/s and a
// flow-control filter for 7E0/7E8; closed again at the end, since the
// library's one device lives as long as the process.
class Practice : public ::testing::Test {
 protected:
  // Each step needs the id the previous one returned: the device for the channel, the channel for
  // the filter. A failed ASSERT here keeps the test body from running with ids that were never
  // set.
  void SetUp() override {
    ASSERT_EQ(PassThruOpen(nullptr, &dev), 0) << LastError();
    ASSERT_EQ(PassThruConnect(dev, j::ISO15765, 0, 500000, &ch), 0) << LastError();
    // A mask of four FF bytes compares the whole ID, so the filter passes exactly 7E8, and flow
    // control goes out on 7E0. The VIN answer needs this, since its 20 payload bytes do not fit a
    // single CAN frame.
    auto mask = Msg({0xFF, 0xFF, 0xFF, 0xFF}), pattern = Msg({0, 0, 0x07, 0xE8}),
         flow = Msg({0, 0, 0x07, 0xE0});
    ASSERT_EQ(PassThruStartMsgFilter(ch, j::FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter), 0);
  }
  // Closing the device also ends its channel, so there is no separate disconnect. A device left
  // open would make the next test's PassThruOpen answer ERR_DEVICE_IN_USE.
  void TearDown() override { EXPECT_EQ(PassThruClose(dev), 0); }

  // Writes the functional VIN request; the car's answer is then queued.
  void AskVIN() {
    // 7DF is the functional OBD address, and 09 02 asks for the vehicle's VIN.
    auto req = Msg({0, 0, 0x07, 0xDF, 0x09, 0x02});
    std::uint32_t n = 1;
    // The count works both ways: messages offered going in, messages sent coming out.
    ASSERT_EQ(PassThruWriteMsgs(ch, &req, &n, 100), 0) << LastError();
    ASSERT_EQ(n, 1u);
  }

  std::uint32_t dev = 0, ch = 0, filter = 0;
};

TEST_F(Practice, ReadsVersionsBatteryAndTheVIN) {
  char fw[80], dll[80], api[80];
  ASSERT_EQ(PassThruReadVersion(dev, fw, dll, api), 0);
  EXPECT_STREQ(fw, "Carro de practica 1.0");
  EXPECT_STREQ(dll, "Vantrel practica");
  EXPECT_STREQ(api, "04.04");

  std::uint32_t mv = 0;
  ASSERT_EQ(PassThruIoctl(dev, j::READ_VBATT, nullptr, &mv), 0);
  EXPECT_EQ(mv, 12400u);

  // The starting values 0 and 7 differ from the expected 500000 and 0, so a GET_CONFIG that
  // answered 0 without filling the list would fail on both entries.
  SCONFIG cfg[2] = {{j::DATA_RATE, 0}, {j::LOOPBACK, 7}};
  SCONFIG_LIST list{2, cfg};
  ASSERT_EQ(PassThruIoctl(ch, j::GET_CONFIG, &list, nullptr), 0);
  EXPECT_EQ(cfg[0].Value, 500000u);
  EXPECT_EQ(cfg[1].Value, 0u);

  AskVIN();
  // There is room for four messages, so the count of 1 shows how many were queued and not how many
  // fitted.
  PASSTHRU_MSG got[4];
  std::uint32_t n = 4;
  ASSERT_EQ(PassThruReadMsgs(ch, got, &n, 0), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(got[0].ProtocolID, j::ISO15765);
  // The literal is split before the VIN because a hex escape takes every hex digit after it:
  // "\x011F" would run on into the VIN's 1 and F. The length comes from sizeof because the text
  // starts with zero bytes: 4 of ID, 3 of answer header and 17 of VIN make 24.
  const char want[] =
      "\x00\x00\x07\xE8\x49\x02\x01"
      "1FTFW1E51NFA00001";
  ASSERT_EQ(got[0].DataSize, sizeof want - 1);
  EXPECT_EQ(std::memcmp(got[0].Data, want, sizeof want - 1), 0);
}

// Every field of what the library hands out is the device's: the loopback
// copy keeps only the caller's protocol, flags and data; ExtraDataIndex is
// the data size (no extra data); time stamps are the device's, in order.
TEST_F(Practice, FieldsOfTheMessagesHandedOut) {
  SCONFIG loop{j::LOOPBACK, 1};
  SCONFIG_LIST list{1, &loop};
  ASSERT_EQ(PassThruIoctl(ch, j::SET_CONFIG, &list, nullptr), 0);
  auto req = Msg({0, 0, 0x07, 0xDF, 0x09, 0x02});
  req.TxFlags = j::ISO15765_FRAME_PAD;
  req.RxStatus = 0x55;
  req.ExtraDataIndex = 2;
  req.Timestamp = 0xDEADBEEF;
  std::uint32_t n = 1;
  ASSERT_EQ(PassThruWriteMsgs(ch, &req, &n, 100), 0) << LastError();
  PASSTHRU_MSG got[3];
  n = 3;
  ASSERT_EQ(PassThruReadMsgs(ch, got, &n, 0), 0);
  ASSERT_EQ(n, 2u);
  struct Want {
    std::uint32_t rx, tx, size;
  } want[] = {{j::TX_MSG_TYPE, j::ISO15765_FRAME_PAD, 6}, {0, 0, 24}};
  for (std::uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].ProtocolID, j::ISO15765);
    EXPECT_EQ(got[i].RxStatus, want[i].rx);
    EXPECT_EQ(got[i].TxFlags, want[i].tx);
    EXPECT_EQ(got[i].DataSize, want[i].size);
    EXPECT_EQ(got[i].ExtraDataIndex, want[i].size);
    EXPECT_NE(got[i].Timestamp, 0xDEADBEEFu);
  }
  EXPECT_EQ(std::memcmp(got[0].Data, req.Data, 6), 0);
  EXPECT_LE(got[0].Timestamp, got[1].Timestamp);
}

// Nothing read is ERR_BUFFER_EMPTY whatever the timeout, after waiting for
// it; fewer than asked with a timeout is ERR_TIMEOUT with what came.
TEST_F(Practice, ReadStatuses) {
  struct Case {
    const char* name;
    bool ask;  // a VIN request first: one message queued
    std::uint32_t wanted, timeout;
    std::int32_t status;
    std::uint32_t got;
  } cases[] = {
      {"empty, no timeout", false, 1, 0, j::ERR_BUFFER_EMPTY, 0},
      {"empty, 100 ms", false, 1, 100, j::ERR_BUFFER_EMPTY, 0},
      {"nothing asked", true, 0, 100, j::ERR_BUFFER_EMPTY, 0},
      {"one of five, no timeout", true, 5, 0, 0, 1},
      {"one of five, 100 ms", true, 5, 100, j::ERR_TIMEOUT, 1},
      {"all asked", true, 1, 100, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some rows leave their message unread. Without this, the answer left by "nothing asked" would
    // still be queued and "one of five, no timeout" would get 2 instead of 1.
    ASSERT_EQ(PassThruIoctl(ch, j::CLEAR_RX_BUFFER, nullptr, nullptr), 0);
    if (c.ask) AskVIN();
    PASSTHRU_MSG got[5];
    // Going in, n is the room offered; after the read it is the number of messages delivered, also
    // when the status is an error.
    std::uint32_t n = c.wanted;
    auto start = Clock::now();
    EXPECT_EQ(PassThruReadMsgs(ch, got, &n, c.timeout), c.status);
    auto took = Clock::now() - start;
    EXPECT_EQ(n, c.got);
    // Only the reads that fell short with a timeout must have used it up, which are the two "100
    // ms" rows "empty" and "one of five". A read that got all it asked for may return at once.
    if (c.got < c.wanted && c.timeout > 0) {
      EXPECT_GE(took, std::chrono::milliseconds(c.timeout));
    }
  }
}

// A read waiting for messages gives the lock up: a write from another
// thread wakes it with the answer (a reader that slept on would still be
// waiting when the test's time runs out).
TEST_F(Practice, WaitingReadWakesOnAnotherThreadsWrite) {
  PASSTHRU_MSG got[1];
  std::uint32_t n = 1;
  std::int32_t st = -1;
  // The timeout is ten minutes, so a read that missed the wake-up cannot pass by simply timing
  // out. Either order of the two threads is valid: if the write comes first, the read finds the
  // answer queued. The results are looked at only after join, so they need no lock.
  std::thread reader([&] { st = PassThruReadMsgs(ch, got, &n, 600000); });
  AskVIN();
  reader.join();
  EXPECT_EQ(st, 0);
  EXPECT_EQ(n, 1u);
}

// Periodic messages go out while a read waits, so a read asking for three
// loopback copies gets them all before its timeout.
TEST_F(Practice, PeriodicMessagesArriveDuringAWaitingRead) {
  SCONFIG loop{j::LOOPBACK, 1};
  SCONFIG_LIST list{1, &loop};
  ASSERT_EQ(PassThruIoctl(ch, j::SET_CONFIG, &list, nullptr), 0);
  // 3E 80 is tester present with the bit that asks for no positive response, so the messages
  // expected back are the channel's own loopback copies.
  auto tick = Msg({0, 0, 0x07, 0xDF, 0x3E, 0x80});
  std::uint32_t id = 0;
  // At one message every 20 ms, three copies take some 60 ms, far below the 5000 ms the read
  // allows.
  ASSERT_EQ(PassThruStartPeriodicMsg(ch, &tick, &id, 20), 0) << LastError();
  PASSTHRU_MSG got[3];
  std::uint32_t n = 3;
  EXPECT_EQ(PassThruReadMsgs(ch, got, &n, 5000), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(got[2].RxStatus, j::TX_MSG_TYPE);
  EXPECT_EQ(PassThruStopPeriodicMsg(ch, id), 0);
}

// Bad arguments answer with a status and a text; nothing is read or written
// through a null pointer or beyond what a count allows.
TEST_F(Practice, BadArguments) {
  PASSTHRU_MSG big = Msg({0, 0, 0x07, 0xDF, 0x09, 0x02});
  // The count is raised by hand to one more than the 4128 bytes of Data, while the real content
  // stays at six bytes.
  big.DataSize = 4129;
  PASSTHRU_MSG one = Msg({0, 0, 0x07, 0xDF, 0x09, 0x02});
  // The valid message comes first, so a library that checked and sent one at a time would already
  // have sent it before refusing the second.
  PASSTHRU_MSG many[2] = {one, big};
  // The lambdas capture these by reference, so u serves as a count of zero in some rows and as an
  // id output in others.
  std::uint32_t u = 0, huge = 0xFFFFFFFF, two = 2;
  char text[80];
  SCONFIG cfg{j::LOOPBACK, 0};
  // The counts do not match the storage: three entries behind a null pointer, and 0xFFFFFFFF
  // entries where only one exists. Walking either list would leave valid memory.
  SCONFIG_LIST noPtr{3, nullptr}, tooMany{0xFFFFFFFF, &cfg};
  std::uint8_t b = 0;
  SBYTE_ARRAY bytes{1, &b}, hugeBytes{0xFFFFFFFF, &b}, nullBytes{4, nullptr};
  // The call is kept as a function so that it runs inside the loop, just before its error text is
  // read. A null text means that only the status is checked.
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t status;
    const char* text;
  } cases[] = {
      {"open null id", [&] { return PassThruOpen(nullptr, nullptr); }, j::ERR_NULL_PARAMETER,
       "pDeviceID nulo"},
      {"connect null id", [&] { return PassThruConnect(dev, j::CAN, 0, 500000, nullptr); },
       j::ERR_NULL_PARAMETER, "pChannelID nulo"},
      {"read null msgs", [&] { return PassThruReadMsgs(ch, nullptr, &u, 0); }, j::ERR_NULL_PARAMETER,
       "parametro nulo"},
      {"read null count", [&] { return PassThruReadMsgs(ch, &one, nullptr, 0); }, j::ERR_NULL_PARAMETER,
       "parametro nulo"},
      {"write null msgs", [&] { return PassThruWriteMsgs(ch, nullptr, &u, 0); }, j::ERR_NULL_PARAMETER,
       "parametro nulo"},
      {"write huge count", [&] { return PassThruWriteMsgs(ch, &one, &huge, 0); }, j::ERR_EXCEEDED_LIMIT,
       "demasiados mensajes"},
      {"write DataSize 4129", [&] { return PassThruWriteMsgs(ch, many, &two, 0); }, j::ERR_INVALID_MSG,
       "mensaje demasiado largo"},
      {"periodic null id", [&] { return PassThruStartPeriodicMsg(ch, &one, nullptr, 100); },
       j::ERR_NULL_PARAMETER, "parametro nulo"},
      {"periodic DataSize 4129", [&] { return PassThruStartPeriodicMsg(ch, &big, &u, 100); },
       j::ERR_INVALID_MSG, "mensaje demasiado largo"},
      {"filter null id",
       [&] { return PassThruStartMsgFilter(ch, j::BLOCK_FILTER, &one, &one, nullptr, nullptr); },
       j::ERR_NULL_PARAMETER, "pFilterID nulo"},
      {"filter DataSize 4129",
       [&] { return PassThruStartMsgFilter(ch, j::BLOCK_FILTER, &big, &one, nullptr, &u); },
       j::ERR_INVALID_MSG, "mensaje demasiado largo"},
      {"filter without mask",
       [&] { return PassThruStartMsgFilter(ch, j::BLOCK_FILTER, nullptr, &one, nullptr, &u); },
       j::ERR_INVALID_MSG, "filtro sin mascara o patron"},
      {"version null buffer", [&] { return PassThruReadVersion(dev, text, nullptr, text); },
       j::ERR_NULL_PARAMETER, "parametro nulo"},
      {"vbatt null output", [&] { return PassThruIoctl(dev, j::READ_VBATT, nullptr, nullptr); },
       j::ERR_NULL_PARAMETER, "salida nula"},
      {"get config null list", [&] { return PassThruIoctl(ch, j::GET_CONFIG, nullptr, nullptr); },
       j::ERR_NULL_PARAMETER, "lista nula"},
      {"set config null params", [&] { return PassThruIoctl(ch, j::SET_CONFIG, &noPtr, nullptr); },
       j::ERR_NULL_PARAMETER, "lista nula"},
      {"get config huge count", [&] { return PassThruIoctl(ch, j::GET_CONFIG, &tooMany, nullptr); },
       j::ERR_INVALID_IOCTL_VALUE, "demasiados parametros"},
      {"five baud null output", [&] { return PassThruIoctl(ch, j::FIVE_BAUD_INIT, &bytes, nullptr); },
       j::ERR_NULL_PARAMETER, "parametro nulo"},
      {"five baud huge input", [&] { return PassThruIoctl(ch, j::FIVE_BAUD_INIT, &hugeBytes, &bytes); },
       j::ERR_INVALID_IOCTL_VALUE, "demasiados bytes"},
      {"lookup table null bytes",
       [&] { return PassThruIoctl(ch, j::ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &nullBytes, nullptr); },
       j::ERR_NULL_PARAMETER, "parametro nulo"},
      {"fast init DataSize 4129", [&] { return PassThruIoctl(ch, j::FAST_INIT, &big, &one); },
       j::ERR_INVALID_MSG, "mensaje demasiado largo"},
      {"unknown ioctl", [&] { return PassThruIoctl(ch, 0x06, &one, &one); }, j::ERR_NOT_SUPPORTED,
       "el carro de practica no tiene esa funcion"},
      {"unknown channel", [&] { return PassThruReadMsgs(ch + 100, &one, &(u = 1), 0); },
       j::ERR_INVALID_CHANNEL_ID, nullptr},
      {"unknown device", [&] { return PassThruReadVersion(dev + 1, text, text, text); },
       j::ERR_INVALID_DEVICE_ID, "ERR_INVALID_DEVICE_ID"},
      {"second open", [&] { return PassThruOpen(nullptr, &u); }, j::ERR_DEVICE_IN_USE,
       "el escaner ya esta abierto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
    if (c.text) {
      // The text belongs to the latest failure, so it is read before the next row makes its own
      // call.
      EXPECT_EQ(LastError(), c.text);
    }
  }
  // A write refused for its second message sent nothing.
  std::uint32_t n = 0;
  // The first of the two messages was the VIN request, whose answer would be waiting here had it
  // gone out.
  PASSTHRU_MSG rx[2];
  EXPECT_EQ(PassThruReadMsgs(ch, rx, &(n = 2), 0), j::ERR_BUFFER_EMPTY);
  EXPECT_EQ(PassThruGetLastError(nullptr), j::ERR_NULL_PARAMETER);
}

// This uses no fixture, because the device must be closed when the test begins.
TEST(PracticeClosed, CallsBeforeOpenAndAfterClose) {
  std::uint32_t dev = 0, ch = 0, n = 1;
  PASSTHRU_MSG m{};
  EXPECT_EQ(PassThruConnect(1, j::ISO15765, 0, 500000, &ch), j::ERR_INVALID_DEVICE_ID);
  EXPECT_EQ(PassThruClose(1), j::ERR_INVALID_DEVICE_ID);
  ASSERT_EQ(PassThruOpen(nullptr, &dev), 0);
  ASSERT_EQ(PassThruConnect(dev, j::ISO15765, 0, 500000, &ch), 0);
  ASSERT_EQ(PassThruClose(dev), 0);
  EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 0), j::ERR_INVALID_CHANNEL_ID);
  // A refused read also sets the count to zero, so a caller looping over n touches no message.
  EXPECT_EQ(n, 0u);
  // The assignment yields n itself, so the count is set back to 1 and passed in one expression.
  EXPECT_EQ(PassThruWriteMsgs(ch, &m, &(n = 1), 0), j::ERR_INVALID_CHANNEL_ID);
  std::uint32_t mv = 0;
  EXPECT_EQ(PassThruIoctl(dev, j::READ_VBATT, nullptr, &mv), j::ERR_INVALID_DEVICE_ID);
  EXPECT_EQ(PassThruDisconnect(ch), j::ERR_INVALID_CHANNEL_ID);
}

}  // namespace
