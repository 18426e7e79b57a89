/*
 * Checks how raw J2534 messages turn into programming steps, trouble codes, identification data
 * and JSON. Small builders put a CAN identifier in front of the service bytes, so a case differs
 * from its neighbours only in the bytes that matter. Written messages go through Payload and,
 * where that finds nothing, through the offset scan; received ones go through Facts::Observe and
 * are read back with VIN and View. Facts keeps what it has learnt, so table cases that must not
 * affect each other each get a fresh object.
 */
#include "j2534rpc/facts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "j2534rpc/testing/test_bytes.h"

namespace vantrel::j2534rpc {
namespace {

using testbytes::Cat;

using base::Bytes;

// The flags default to 0, which means normal addressing and not an echo. The order is tx before
// rx, so a case that sets only the receive status has to pass 0 for tx first.
Msg M(std::uint32_t protocol, Bytes data, std::uint32_t tx = 0, std::uint32_t rx = 0) {
  Msg m;
  m.ProtocolID = protocol;
  m.TxFlags = tx;
  m.RxStatus = rx;
  m.Data = std::move(data);
  return m;
}

// Copies the characters without a terminator. A literal ends at its first zero byte, so cases that
// need zero padding add it as a separate byte list.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Identifiers are stored most significant byte first: 00 00 07 E0 is read as 0x7E0, the address
// the Payload cases expect.
const Bytes kTester = {0, 0, 0x07, 0xE0};
const Bytes kEngine = {0, 0, 0x07, 0xE8};

TEST(Payload, LocatesTheServiceBytes) {
  struct Case {
    const char* name;
    Msg m;
    // nullopt means that Payload must refuse the message, which is different from locating an
    // empty payload.
    std::optional<Bytes> want;
  };
  // In the first case PCI 02 announces two bytes, so 10 02 is returned and the five padding zeros
  // are dropped. In the cut case PCI 05 announces five bytes but two follow, so nothing is
  // returned. Bit 0x80 marks extended addressing from either flag word, and AB is then skipped as
  // the address byte. The range cases sit on the edges: 0x8003 is still CAN framing, 0x8007 still
  // ISO 15765, and 0x9200 belongs to neither.
  std::vector<Case> cases = {
      {"can single frame", M(5, Cat({kTester, {0x02, 0x10, 0x02, 0, 0, 0, 0, 0}})), Bytes{0x10, 0x02}},
      {"can single frame, length 0", M(5, Cat({kTester, {0x00, 0x10}})), std::nullopt},
      {"can single frame, cut", M(5, Cat({kTester, {0x05, 0x10, 0x02}})), std::nullopt},
      {"can first frame", M(5, Cat({kTester, {0x10, 0x14, 0x36, 0x01, 0xAA}})), Bytes{0x36, 0x01, 0xAA}},
      {"can first frame too short", M(5, Cat({kTester, {0x10, 0x14}})), std::nullopt},
      {"can consecutive frame", M(5, Cat({kTester, {0x21, 0x34, 0x00}})), std::nullopt},
      {"can flow control", M(5, Cat({kTester, {0x30, 0, 0}})), std::nullopt},
      {"can_ps range", M(0x8003, Cat({kTester, {0x01, 0x3E}})), Bytes{0x3E}},
      {"can channel range", M(0x91FF, Cat({kTester, {0x01, 0x3E}})), Bytes{0x3E}},
      {"iso15765", M(6, Cat({kTester, {0x36, 0x01, 0x02}})), Bytes{0x36, 0x01, 0x02}},
      {"iso15765 extended by tx flags", M(6, Cat({kTester, {0xAB, 0x34, 0x00}}), 0x80), Bytes{0x34, 0x00}},
      {"iso15765 extended by rx status", M(0x9400, Cat({kTester, {0xAB, 0x62}}), 0, 0x80), Bytes{0x62}},
      {"iso15765 extended too short", M(6, Cat({kTester, {0xAB}}), 0x80), std::nullopt},
      {"iso_ps range", M(0x8007, Cat({kTester, {0x22}})), Bytes{0x22}},
      {"four bytes only", M(6, kTester), std::nullopt},
      {"other protocol", M(4, Cat({kTester, {0x01, 0x3E}})), std::nullopt},
      {"between the ranges", M(0x9200, Cat({kTester, {0x01, 0x3E}})), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = Payload(c.m);
    if (!c.want) {
      EXPECT_FALSE(p.has_value()) << c.name;
      continue;
    }
    // Fatal on purpose: the next lines dereference p, so a missing payload has to end the test
    // here.
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(p->Address, 0x7E0u) << c.name;
    // The payload is a view into c.m.Data, so it is copied into a Bytes to be compared by value;
    // the message must outlive it.
    EXPECT_EQ(Bytes(p->Bytes.begin(), p->Bytes.end()), *c.want) << c.name;
  }
}

TEST(Programming, StepsOfWrittenMessages) {
  struct Case {
    const char* name;
    Msg m;
    std::string_view step;
    bool starts;
  };
  // The no-answer variants set the top bit of the sub-function, which is masked off: 0x82 & 0x7F =
  // 0x02 and 0x81 & 0x7F = 0x01. 0x85 is compared unmasked, because masking would turn it into
  // 0x05. In the consecutive frame past offset 7, identifier and PCI are dropped first, leaving
  // eight zeros and then 34 at offset 8, one beyond the scan. The raw case on protocol 3 puts 34
  // at offset 8 as well, with nothing dropped.
  std::vector<Case> cases = {
      {"programming session", M(5, Cat({kTester, {0x02, 0x10, 0x02, 0, 0, 0, 0, 0}})),
       "entrar a modo de programación", true},
      {"programming session, no answer wanted", M(5, Cat({kTester, {0x02, 0x10, 0x82}})),
       "entrar a modo de programación", true},
      {"extended session", M(5, Cat({kTester, {0x02, 0x10, 0x03}})), "", false},
      {"kwp programming 0x85", M(5, Cat({kTester, {0x02, 0x10, 0x85}})), "entrar a modo de programación",
       true},
      {"session without sub-function", M(6, Cat({kTester, {0x10}})), "", false},
      {"write data by identifier", M(6, Cat({kTester, {0x2E, 0xF1, 0x90}})), "escribir datos en el módulo",
       true},
      {"kwp write local identifier", M(6, Cat({kTester, {0x3B, 0x90}})), "escribir datos en el módulo", true},
      {"erase", M(6, Cat({kTester, {0x31, 0x01, 0xFF, 0x00}})), "borrar la memoria del módulo", true},
      {"erase, no answer wanted", M(6, Cat({kTester, {0x31, 0x81, 0xFF, 0x00, 0x44}})),
       "borrar la memoria del módulo", true},
      {"other routine", M(6, Cat({kTester, {0x31, 0x01, 0xFF, 0x01}})), "", false},
      {"routine too short", M(6, Cat({kTester, {0x31, 0x01, 0xFF}})), "", false},
      {"request download", M(6, Cat({kTester, {0x34, 0x00, 0x44}})), "descargar un programa al módulo", true},
      {"transfer data", M(6, Cat({kTester, {0x36, 0x01, 0xAA}})), "enviar datos al módulo", false},
      {"write memory", M(6, Cat({kTester, {0x3D, 0x14}})), "escribir en la memoria del módulo", true},
      {"gm programming", M(6, Cat({kTester, {0xA5, 0x03}})), "entrar a modo de programación (GM)", true},
      {"extended addressing", M(6, Cat({kTester, {0xAB, 0x34, 0x00, 0x44}}), 0x80),
       "descargar un programa al módulo", true},
      {"tester present", M(6, Cat({kTester, {0x3E, 0x00}})), "", false},
      // Not located: the raw data is scanned at offsets 0 to 7.
      {"consecutive frame", M(5, Cat({kTester, {0x21, 0x34, 0x00}})), "descargar un programa al módulo",
       true},
      {"consecutive frame, transfer", M(5, Cat({kTester, {0x21, 0x36}})), "enviar datos al módulo", false},
      {"step past offset 7 is not seen", M(5, Bytes{0, 0, 7, 0xE0, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0x34}), "",
       false},
      {"step past raw offset 7 is not seen", M(3, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x34}), "", false},
      {"other protocol", M(3, Bytes{0x68, 0x6A, 0x34}), "descargar un programa al módulo", true},
      {"short raw data", M(3, Bytes{0x3E}), "", false},
  };
  for (const auto& c : cases) {
    auto got = WriteIsProgramming(c.m);
    EXPECT_EQ(got.Step, c.step) << c.name;
    // Starts is checked apart from Step because a data transfer has a step name and still must not
    // count as a start.
    EXPECT_EQ(got.Starts, c.starts) << c.name;
  }
}

// A 29-bit identifier takes the same four leading bytes as an 11-bit one, so the code can skip a
// fixed four bytes for both.
const Bytes k29Tester = {0x18, 0xDA, 0x10, 0xF1};

// The CAN identifier is an address: its bytes never read as a service, and
// neither do the protocol control bytes of the ISO 15765-2 frame after it.
TEST(Programming, RawCANScanLeavesTheIdentifierOut) {
  struct Case {
    const char* name;
    Msg m;
    std::string_view step;
    bool starts;
  };
  // A default string_view is empty and compares equal to the empty Step returned when no service
  // matches.
  const std::string_view none, enter = "entrar a modo de programación",
                               download = "descargar un programa al módulo",
                               write = "escribir datos en el módulo";
  // Many cases plant a byte that would match if too little were dropped. In 18 DA 34 F1 a scan of
  // the whole data would hit 34 at offset 2 and report a download. PCI 2E would read as a data
  // write, and the bare first frame 10 02 as a programming session, which is why both of its PCI
  // bytes go. Block size 34 shows that a flow control frame is ignored entirely, not just its
  // first byte. The cut single frame 05 34 00 fails in Payload, then matches 34 in the scan.
  std::vector<Case> cases = {
      // Flow control frames only pace the sender.
      {"29-bit flow control, 34 in the identifier", M(5, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x30, 0, 0}), none,
       false},
      {"29-bit flow control, padded", M(5, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x30, 0, 0, 0, 0, 0, 0, 0}), none,
       false},
      {"29-bit flow control, 10 02 in the identifier", M(5, Bytes{0x18, 0xDA, 0x10, 0x02, 0x30, 0, 0}), none,
       false},
      {"11-bit flow control, identifier 734", M(5, Bytes{0, 0, 0x07, 0x34, 0x30, 0, 0}), none, false},
      {"flow control with block size 34", M(5, Cat({kTester, {0x30, 0x34, 0x00}})), none, false},
      {"flow control wait, on CAN_PS", M(0x8000, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x31, 0, 0}), none, false},
      // Consecutive frames: their data after the PCI is scanned.
      {"consecutive frame after an identifier with 34", M(5, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x21, 0, 0, 0}),
       none, false},
      {"consecutive frame number 14 (PCI 2E)", M(5, Cat({kTester, {0x2E, 0, 0, 0, 0, 0, 0, 0}})), none,
       false},
      {"29-bit consecutive frame carrying 34", M(5, Cat({k29Tester, {0x22, 0x34, 0x00}})), download, true},
      // Single frames are located after the identifier.
      {"29-bit single frame 02 10 02", M(5, Cat({k29Tester, {0x02, 0x10, 0x02, 0, 0, 0, 0, 0}})), enter,
       true},
      {"single frame after an identifier with 34", M(5, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x02, 0x3E, 0x00}),
       none, false},
      {"single frame cut short is scanned after its PCI", M(5, Cat({kTester, {0x05, 0x34, 0x00}})), download,
       true},
      {"single frame cut short after an identifier with 34", M(5, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x05, 0x3E}),
       none, false},
      // First frames: the message's first bytes after the two PCI bytes.
      {"29-bit first frame of a download", M(5, Cat({k29Tester, {0x10, 0x0B, 0x34, 0x00, 0x44, 0, 0, 0}})),
       download, true},
      {"first frame without data, length 2", M(5, Cat({kTester, {0x10, 0x02}})), none, false},
      {"first frame without data after an identifier with 34",
       M(5, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x10, 0x14}), none, false},
      // A frame of no ISO 15765-2 kind is scanned whole, after the identifier.
      {"frame of no ISO-TP kind", M(5, Cat({kTester, {0xA5, 0x03}})), "entrar a modo de programación (GM)",
       true},
      {"frame of no ISO-TP kind after an identifier with 34", M(5, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x7F, 0x00}),
       none, false},
      // Empty and short data.
      {"can empty", M(5, {}), none, false},
      {"can identifier only, with 34", M(5, Bytes{0x18, 0xDA, 0x34, 0xF1}), none, false},
      {"can shorter than an identifier is scanned whole", M(5, Bytes{0x07, 0x34}), download, true},
      {"iso15765 identifier only, with 34", M(6, Bytes{0x18, 0xDA, 0x34, 0xF1}), none, false},
      {"iso15765 identifier and extension only", M(6, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x10}, 0x80), none,
       false},
      {"iso15765 empty", M(6, {}), none, false},
      // ISO 15765 messages are located as before.
      {"iso15765 29-bit download", M(6, Cat({k29Tester, {0x34, 0x00, 0x44}})), download, true},
      {"iso15765 29-bit with 34 in the identifier", M(6, Bytes{0x18, 0xDA, 0x34, 0xF1, 0x3E, 0x00}), none,
       false},
      {"iso15765 29-bit write data", M(0x9400, Cat({k29Tester, {0x2E, 0xF1, 0x90}})), write, true},
  };
  for (const auto& c : cases) {
    auto got = WriteIsProgramming(c.m);
    EXPECT_EQ(got.Step, c.step) << c.name;
    EXPECT_EQ(got.Starts, c.starts) << c.name;
  }
}

// Every programming service, as a single frame on CAN and as a message on
// ISO 15765, after 11- and 29-bit identifiers.
TEST(Programming, EveryServiceOnEveryFraming) {
  struct Service {
    Bytes payload;
    std::string_view step;
    bool starts;
  };
  // The last two entries are counterexamples: an extended session and tester present must give no
  // step on either framing.
  const Service services[] = {
      {{0x10, 0x02}, "entrar a modo de programación", true},
      {{0x10, 0x85}, "entrar a modo de programación", true},
      {{0x2E, 0xF1, 0x90}, "escribir datos en el módulo", true},
      {{0x3B, 0x90}, "escribir datos en el módulo", true},
      {{0x31, 0x01, 0xFF, 0x00}, "borrar la memoria del módulo", true},
      {{0x34, 0x00, 0x44}, "descargar un programa al módulo", true},
      {{0x36, 0x01, 0xAA}, "enviar datos al módulo", false},
      {{0x3D, 0x14}, "escribir en la memoria del módulo", true},
      {{0xA5, 0x03}, "entrar a modo de programación (GM)", true},
      {{0x10, 0x03}, "", false},
      {{0x3E, 0x00}, "", false},
  };
  for (const auto& id : {kTester, k29Tester}) {
    for (const auto& s : services) {
      // The payload length alone is a valid single-frame PCI while it stays below 16, since the
      // high nibble must be 0. The longest payload here has 4 bytes.
      auto pci = static_cast<std::uint8_t>(s.payload.size());
      Msg can = M(5, Cat({id, {pci}, s.payload}));
      Msg iso = M(6, Cat({id, s.payload}));
      for (const Msg* m : {&can, &iso}) {
        auto got = WriteIsProgramming(*m);
        // The casts print numbers instead of characters. A first identifier byte of 0 means the
        // 11-bit identifier, 24 (0x18) the 29-bit one.
        EXPECT_EQ(got.Step, s.step) << m->ProtocolID << " " << int(id[0]) << " " << int(s.payload[0]);
        EXPECT_EQ(got.Starts, s.starts) << m->ProtocolID << " " << int(id[0]) << " " << int(s.payload[0]);
      }
    }
  }
}

TEST(Programming, ScanLooksAtOffsetsUpToSeven) {
  // Eight bytes are more than three, so the scan runs up to offset 7, the last position in this
  // buffer.
  Bytes d(8, 0x00);
  d[7] = 0x34;
  EXPECT_EQ(scanProgramming(d).Step, "descargar un programa al módulo");
  d[7] = 0x00;
  // A match away from the start must still take Starts from the matching byte: 36 at offset 2 is a
  // transfer, so it is false.
  d[2] = 0x36;
  auto got = scanProgramming(d);
  EXPECT_EQ(got.Step, "enviar datos al módulo");
  EXPECT_FALSE(got.Starts);
  EXPECT_EQ(scanProgramming({}).Step, "");
  // Empty input is refused before the first byte is read; StartsProgramming relies on checking the
  // step name first.
  EXPECT_FALSE(StartsProgramming({}));
}

TEST(Codes, Dtc2AndPrintable) {
  // The top two bits pick the letter and the next two the first digit. 0xC1 has 11 and 00, giving
  // U and 0, then low nibble 1 and 55: U0155. 0xBF has 10 and 11, giving B and 3.
  EXPECT_EQ(dtc2(0x03, 0x01), "P0301");
  EXPECT_EQ(dtc2(0xC1, 0x55), "U0155");
  EXPECT_EQ(dtc2(0x40, 0x35), "C0035");
  EXPECT_EQ(dtc2(0xBF, 0xFF), "B3FFF");
  // The literal is split because a hex escape takes every hex digit after it, so \x02 would
  // swallow the F. Unprintable bytes are removed, not replaced, which joins 1FT and FW1.
  EXPECT_EQ(printable(Text("  1FT\x01\x02"
                           "FW1  ")),
            "1FTFW1");
  EXPECT_EQ(printable(Text("\xff\xfe")), "");
  EXPECT_EQ(printable(Bytes(60, 'A')), std::string(40, 'A'));
}

// Builds an ISO 15765 message without flags, so the payload begins right after the four identifier
// bytes.
Msg Answer(Bytes payload, Bytes from = kEngine) { return M(6, Cat({from, payload})); }

TEST(Facts, LearnsVINFromEitherService) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string vin;
  };
  // The length is tested after cleaning: the zero padding disappears and 17 characters remain,
  // while 16 are refused. Service 49 needs 20 bytes, 3 of header and 17 of VIN; without the count
  // byte there are only 19, so the message is ignored.
  std::vector<Case> cases = {
      {"uds 17 characters", Cat({{0x62, 0xF1, 0x90}, Text("1FTFW1ET5DFC10312")}), "1FTFW1ET5DFC10312"},
      {"uds with padding around", Cat({{0x62, 0xF1, 0x90, 0x00}, Text("1FTFW1ET5DFC10312"), {0x00, 0x00}}),
       "1FTFW1ET5DFC10312"},
      {"uds 16 characters", Cat({{0x62, 0xF1, 0x90}, Text("1FTFW1ET5DFC1031")}), ""},
      {"obd mode 09", Cat({{0x49, 0x02, 0x01}, Text("3GNAXKEV0KL123456")}), "3GNAXKEV0KL123456"},
      {"obd mode 09 other info type", Cat({{0x49, 0x04, 0x01}, Text("3GNAXKEV0KL123456")}), ""},
      {"obd mode 09 short", Cat({{0x49, 0x02}, Text("3GNAXKEV0KL123456")}), ""},
  };
  for (const auto& c : cases) {
    // A new object per case, since a VIN learnt earlier would stay and hide a case that should
    // learn none.
    Facts f;
    f.Observe(Answer(c.payload));
    EXPECT_EQ(f.VIN(), c.vin) << c.name;
  }
}

TEST(Facts, IgnoresEchoesAndUnlocatedMessages) {
  Facts f;
  // A complete, valid VIN answer apart from the echo flag, so only that flag can cause it to be
  // ignored.
  f.Observe(M(6, Cat({kEngine, {0x62, 0xF1, 0x90}, Text("1FTFW1ET5DFC10312")}), 0, j2534::TX_MSG_TYPE));
  f.Observe(M(6, Cat({kEngine, {0x43}})));                    // one payload byte
  f.Observe(M(3, Cat({kEngine, {0x43, 0x01, 0x03, 0x01}})));  // not located
  f.Observe(Answer({0x62, 0xF1, 0x99, 'A', 'B'}));            // unknown identifier
  f.Observe(Answer({0x62, 0xF1, 0x87, 0x01, 0x02}));          // empty value
  f.Observe(Answer({0x62, 0xF1, 0x87}));                      // no value
  f.Observe(Answer({0x7F, 0x22, 0x31}));                      // negative response
  EXPECT_EQ(f.VIN(), "");
  // View lists each address that has an entry in codes or parts. An empty list therefore also
  // proves that ignored answers did not leave a bare module entry behind.
  EXPECT_TRUE(f.View().Modules.empty());
}

TEST(Facts, CodesPerModule) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<std::string> codes;
  };
  // UDS records are four bytes: code, failure type, status. Type 11 becomes the suffix in
  // C0035-11, while 00 adds none. For OBD, 43 02 with four more bytes fits a count of two, so
  // codes start at index 2. In 43 03 01 01 71 00 00 five bytes follow where a count of 3 would
  // need six, so 03 is already code data and the closing 00 00 is skipped. Expected lists are
  // sorted, not in message order.
  std::vector<Case> cases = {
      {"uds by status mask",
       {0x59, 0x02, 0xFF, 0x03, 0x01, 0x00, 0x2F, 0x40, 0x35, 0x11, 0x2F},
       {"C0035-11", "P0301"}},
      {"uds trailing partial record", {0x59, 0x02, 0xFF, 0x03, 0x01, 0x00, 0x2F, 0x40, 0x35}, {"P0301"}},
      {"uds other report", {0x59, 0x01, 0xFF, 0x03, 0x01, 0x00, 0x2F}, {}},
      {"obd with count", {0x43, 0x02, 0x03, 0x01, 0x01, 0x71}, {"P0171", "P0301"}},
      {"obd without count", {0x43, 0x03, 0x01, 0x01, 0x71, 0x00, 0x00}, {"P0171", "P0301"}},
      {"obd pending, odd byte", {0x47, 0x03, 0x01, 0x01}, {"P0301"}},
      {"obd permanent", {0x4A, 0x01, 0xC1, 0x55}, {"U0155"}},
      {"obd none", {0x43, 0x00}, {}},
  };
  for (const auto& c : cases) {
    Facts f;
    f.Observe(Answer(c.payload));
    auto v = f.View();
    // No codes must mean no module at all, so there is no first element to look at.
    if (c.codes.empty()) {
      EXPECT_TRUE(v.Modules.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(v.Modules.size(), 1u) << c.name;
    EXPECT_EQ(v.Modules[0].Address, "7E8") << c.name;
    EXPECT_EQ(v.Modules[0].Codes, c.codes) << c.name;
  }
}

TEST(Facts, ViewJoinsModulesSortedWithTheirPartsAndCodes) {
  Facts f;
  // This module answers after 7E8 but must come first in the view, because modules are ordered by
  // numeric address, not by arrival.
  Bytes bcm = {0, 0, 0x07, 0x2E};
  f.Observe(Answer(Cat({{0x62, 0xF1, 0x87}, Text("  JL3T-14B476-AB  ")})));
  f.Observe(Answer(Cat({{0x62, 0xF1, 0x88}, Text("SW-1")})));
  f.Observe(Answer(Cat({{0x62, 0xF1, 0x88}, Text("SW-2")})));  // replaces
  f.Observe(Answer({0x43, 0x01, 0x03, 0x01}));
  f.Observe(Answer({0x43, 0x01, 0x03, 0x01}));  // the same code once
  f.Observe(Answer({0x59, 0x02, 0xFF, 0xC1, 0x55, 0x00, 0x08}, bcm));
  // The VIN belongs to the car: it must not turn up among the parts of 7E8, whose exact list is
  // checked below.
  f.Observe(Answer(Cat({{0x62, 0xF1, 0x90}, Text("1FTFW1ET5DFC10312")})));
  // PCI 06 covers 62 F1 8C and the three characters. Modules are keyed by identifier alone, so
  // answers from both framings end up in the same view.
  f.Observe(M(5, Cat({{0, 0, 0x07, 0xE9}, {0x06, 0x62, 0xF1, 0x8C, 'S', 'N', '1'}})));  // CAN framing

  FactsView v = f.View();
  EXPECT_EQ(v.VIN, "1FTFW1ET5DFC10312");
  ASSERT_EQ(v.Modules.size(), 3u);
  EXPECT_EQ(v.Modules[0].Address, "72E");
  EXPECT_EQ(v.Modules[0].Codes, (std::vector<std::string>{"U0155"}));
  EXPECT_EQ(v.Modules[1].Address, "7E8");
  EXPECT_EQ(v.Modules[1].Codes, (std::vector<std::string>{"P0301"}));
  EXPECT_EQ(v.Modules[1].Parts,
            (std::vector<std::string>{"Número de parte: JL3T-14B476-AB", "Software: SW-2"}));
  EXPECT_EQ(v.Modules[2].Address, "7E9");
  EXPECT_EQ(v.Modules[2].Parts, (std::vector<std::string>{"Serie: SN1"}));

  nlohmann::json j = v;
  EXPECT_EQ(j["vin"], "1FTFW1ET5DFC10312");
  // Comparing the whole object also proves that the module has no "parts" key, since an extra
  // member would make the two unequal.
  EXPECT_EQ(j["modules"][0], (nlohmann::json{{"address", "72E"}, {"codes", {"U0155"}}}));
  EXPECT_FALSE(j["modules"][2].contains("codes"));
  EXPECT_EQ(j["modules"][2]["parts"], (nlohmann::json{"Serie: SN1"}));

  // With nothing learnt the result must be an empty object, not null, which is what a default json
  // value would be.
  nlohmann::json empty = Facts().View();
  EXPECT_EQ(empty, nlohmann::json::object());
}

}  // namespace
}  // namespace vantrel::j2534rpc
