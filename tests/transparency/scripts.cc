// The scripts: each of the 14 functions and every ioctl with good and bad
// arguments, filters, periodic messages, ISO 15765 up to 4095 bytes,
// reads with timeouts, partial and empty reads, close and reopen; and a
// seeded random sequence of the same calls.
//
// Every script must give the same records against a library loaded here
// and against the same library at the far end of the chain, where answers
// come a few milliseconds after the write returned: so a read after a
// write waits (a Timeout) for the messages it expects, and a read that
// finds nothing waits out its Timeout on both. The practice car keeps no
// state between openings (the chain gives each opening a fresh one).
#include <random>

#include "j2534rpc/j2534_defs.h"
#include "runner.h"

namespace vantrel::transparency {

namespace {

namespace j = ::vantrel::j2534;
using namespace call;

Bytes id(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

MsgSpec can(std::uint32_t to, const Bytes& data, std::uint32_t tx = 0) {
  return {j::CAN, tx, cat(id(to), data)};
}
MsgSpec iso(std::uint32_t to, const Bytes& payload, std::uint32_t tx = j::ISO15765_FRAME_PAD) {
  return {j::ISO15765, tx, cat(id(to), payload)};
}
MsgSpec sized(MsgSpec m, std::uint32_t size) {
  m.DataSize = size;
  return m;
}

// A payload of n bytes beginning with ReadDataByIdentifier, which no
// check on the way takes for programming.
Bytes payload(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (n > 0) p[0] = 0x22;
  return p;
}

const Bytes kOBDPids{0x02, 0x01, 0x00, 0, 0, 0, 0, 0};  // a raw CAN single frame of 01 00
const Bytes kMask11{0xFF, 0xFF, 0xFF, 0xFF};

MsgSpec canMask(const Bytes& b) { return {j::CAN, 0, b}; }
MsgSpec isoMask(const Bytes& b) { return {j::ISO15765, 0, b}; }

// The flow-control filter of the engine ECU (7E0/7E8) on ISO15765.
void engineFC(Ctx& c, const std::string& ch, const std::string& f, std::uint32_t req = 0x7E0,
              std::uint32_t ans = 0x7E8) {
  StartFilter(c, ch, j::FLOW_CONTROL_FILTER, isoMask(kMask11), isoMask(id(ans)), isoMask(id(req)), f);
}

struct builder {
  std::vector<Step> steps;
  template <typename F>
  builder& operator()(F f) {
    steps.emplace_back(std::move(f));
    return *this;
  }
};

Script api() {
  builder b;
  b([](Ctx& c) { Open(c, "dev", true); });
  b([](Ctx& c) { GetLastError(c); });
  b([](Ctx& c) { Open(c, "dev"); });
  b([](Ctx& c) { Open(c, "dev2"); });  // already open
  b([](Ctx& c) { ReadVersion(c, "dev"); });
  for (int i = 1; i <= 3; ++i) b([i](Ctx& c) { ReadVersion(c, "dev", i); });
  b([](Ctx& c) { ReadVersion(c, "#7"); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::ISO9141, 0, 10400); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::CAN, 0, 500000, true); });
  b([](Ctx& c) { Connect(c, "#7", "ch", j::CAN, 0, 500000); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::CAN, 0, 500000); });
  b([](Ctx& c) { Connect(c, "dev", "ch2", j::ISO15765, 0, 500000); });  // one channel at a time
  b([](Ctx& c) {
    StartFilter(c, "ch", j::PASS_FILTER, canMask(kMask11), canMask(id(0x7E8)), {}, "f1", true);
  });
  b([](Ctx& c) { StartFilter(c, "ch", j::PASS_FILTER, canMask(kMask11), canMask(id(0x7E8)), {}, "f1"); });
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100, true); });
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100, false, true); });
  b([](Ctx& c) { Write(c, "#90000", {can(0x7DF, kOBDPids)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 1, 0, true); });
  b([](Ctx& c) { Read(c, "ch", 1, 0, false, true); });
  b([](Ctx& c) { StartPeriodic(c, "ch", std::nullopt, "p1", 100); });
  b([](Ctx& c) { StartPeriodic(c, "ch", can(0x123, {1, 2, 3}), "p1", 100, true); });
  b([](Ctx& c) { StartPeriodic(c, "ch", can(0x123, {1, 2, 3}), "p1", 100); });
  b([](Ctx& c) { StopPeriodic(c, "ch", "p1"); });
  b([](Ctx& c) { StopPeriodic(c, "ch", "p1"); });  // gone
  b([](Ctx& c) { StopPeriodic(c, "#90000", "p1"); });
  b([](Ctx& c) { StopFilter(c, "ch", "f1"); });
  b([](Ctx& c) { StopFilter(c, "ch", "f1"); });  // gone
  b([](Ctx& c) { StopFilter(c, "#90000", "f1"); });
  b([](Ctx& c) { SetProgrammingVoltage(c, "dev", 15, j::VOLTAGE_OFF); });
  b([](Ctx& c) { SetProgrammingVoltage(c, "dev", 12, 18000); });
  b([](Ctx& c) { SetProgrammingVoltage(c, "#7", 12, 18000); });
  b([](Ctx& c) { GetLastError(c, true); });
  b([](Ctx& c) { GetLastError(c); });
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { Disconnect(c, "ch"); });  // gone
  b([](Ctx& c) { Close(c, "dev"); });
  return {"api", std::move(b.steps)};
}

Script ioctls() {
  builder b;
  b([](Ctx& c) { Open(c, "dev"); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::CAN, 0, 500000); });
  b([](Ctx& c) {
    Config(c, "ch", j::GET_CONFIG, {{j::DATA_RATE, 0}, {j::LOOPBACK, 9}, {j::ISO15765_BS, 7}});
  });
  b([](Ctx& c) { Config(c, "ch", j::SET_CONFIG, {{j::LOOPBACK, 1}, {j::P1_MAX, 3}}); });
  b([](Ctx& c) { Config(c, "ch", j::GET_CONFIG, {{j::LOOPBACK, 0}, {j::P1_MAX, 0}}); });
  b([](Ctx& c) {
    Config(c, "ch", j::SET_CONFIG, {{j::LOOPBACK, 0}, {j::DATA_RATE, 250000}, {j::P1_MAX, 4}});
  });
  b([](Ctx& c) { Config(c, "ch", j::GET_CONFIG, {{j::LOOPBACK, 0}, {j::P1_MAX, 0}}); });
  b([](Ctx& c) { Config(c, "ch", j::GET_CONFIG, {}); });
  for (auto io : {j::GET_CONFIG, j::SET_CONFIG}) {
    b([io](Ctx& c) { Config(c, "ch", io, {{j::LOOPBACK, 0}}, true); });
    b([io](Ctx& c) { Config(c, "ch", io, {{j::LOOPBACK, 0}}, false, true, 2); });
    b([io](Ctx& c) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> many(1025, {j::P1_MAX, 0});
      Config(c, "ch", io, many);
    });
    b([io](Ctx& c) { Config(c, "#90000", io, {{j::LOOPBACK, 0}}); });
  }
  b([](Ctx& c) { Value(c, "dev", j::READ_VBATT); });
  b([](Ctx& c) { Value(c, "dev", j::READ_VBATT, true); });
  b([](Ctx& c) { Value(c, "#7", j::READ_VBATT); });
  b([](Ctx& c) { Value(c, "dev", j::READ_PROG_VOLTAGE); });
  b([](Ctx& c) { Value(c, "dev", j::READ_PROG_VOLTAGE, true); });
  b([](Ctx& c) { FiveBaud(c, "ch", Bytes{0x33}, 2); });
  b([](Ctx& c) { FiveBaud(c, "ch", std::nullopt, 2); });
  b([](Ctx& c) { FiveBaud(c, "ch", Bytes{0x33}, std::nullopt); });
  b([](Ctx& c) { FiveBaud(c, "ch", Bytes(4097, 0x33), 2); });
  b([](Ctx& c) { FastInit(c, "ch", can(0x7E0, {0x81})); });
  b([](Ctx& c) { FastInit(c, "ch", std::nullopt); });
  b([](Ctx& c) { FastInit(c, "ch", can(0x7E0, {0x81}), true); });
  b([](Ctx& c) { FastInit(c, "ch", sized(can(0x7E0, {0x81}), 5000)); });
  for (std::uint32_t io :
       {j::CLEAR_TX_BUFFER, j::CLEAR_RX_BUFFER, j::CLEAR_PERIODIC_MSGS, j::CLEAR_MSG_FILTERS,
        j::CLEAR_FUNCT_MSG_LOOKUP_TABLE, j::SW_CAN_HS, j::SW_CAN_NS, 0x06u, 0x0Fu, 0x7777u}) {
    b([io](Ctx& c) { Plain(c, "ch", io); });
  }
  b([](Ctx& c) { Plain(c, "#90000", j::CLEAR_RX_BUFFER); });
  b([](Ctx& c) { Plain(c, "#90000", j::CLEAR_MSG_FILTERS); });
  for (std::uint32_t io : {j::ADD_TO_FUNCT_MSG_LOOKUP_TABLE, j::DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE}) {
    b([io](Ctx& c) { Lookup(c, "ch", io, Bytes{0x10, 0x22}); });
    b([io](Ctx& c) { Lookup(c, "ch", io, std::nullopt); });
    b([io](Ctx& c) { Lookup(c, "ch", io, Bytes{}, 3); });
    b([io](Ctx& c) { Lookup(c, "ch", io, Bytes(4097, 0x10)); });
  }
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { Close(c, "dev"); });
  // After the close.
  b([](Ctx& c) { Config(c, "ch", j::GET_CONFIG, {{j::LOOPBACK, 0}}); });
  b([](Ctx& c) { Value(c, "dev", j::READ_VBATT); });
  return {"ioctls", std::move(b.steps)};
}

Script filters() {
  builder b;
  b([](Ctx& c) { Open(c, "dev"); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::CAN, 0, 500000); });
  // No filter: nothing is received.
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 1, 200); });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::PASS_FILTER, canMask(id(0x7F0)), canMask(id(0x7E0)), std::nullopt, "pass");
  });
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 2, 1000); });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::BLOCK_FILTER, canMask(kMask11), canMask(id(0x7E9)), std::nullopt, "block");
  });
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Read(c, "ch", 1, 150); });
  b([](Ctx& c) { StopFilter(c, "ch", "block"); });
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 2, 1000); });
  // A raw multi-frame answer: its first frame, then the rest after our
  // flow control.
  b([](Ctx& c) { Write(c, "ch", {can(0x7E0, {0x03, 0x19, 0x02, 0xFF, 0, 0, 0, 0})}, 100); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Write(c, "ch", {can(0x7E0, {0x30, 0x00, 0x00, 0, 0, 0, 0, 0})}, 100); });
  b([](Ctx& c) { Read(c, "ch", 2, 1000); });
  // Filters that are refused.
  b([](Ctx& c) {
    StartFilter(c, "ch", j::PASS_FILTER, std::nullopt, canMask(id(0x7E8)), std::nullopt, "bad");
  });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::PASS_FILTER, canMask(id(0x7E8)), std::nullopt, std::nullopt, "bad");
  });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::PASS_FILTER, canMask({0xFF, 0xFF}), canMask(id(0x7E8)), std::nullopt, "bad");
  });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::PASS_FILTER, canMask(Bytes(13, 0xFF)), canMask(Bytes(13, 0)), {}, "bad");
  });
  b([](Ctx& c) { StartFilter(c, "ch", 0, canMask(kMask11), canMask(id(0x7E8)), std::nullopt, "bad"); });
  b([](Ctx& c) { StartFilter(c, "ch", 4, canMask(kMask11), canMask(id(0x7E8)), std::nullopt, "bad"); });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::FLOW_CONTROL_FILTER, canMask(kMask11), canMask(id(0x7E8)), canMask(id(0x7E0)),
                "bad");
  });
  b([](Ctx& c) {
    StartFilter(c, "#90000", j::PASS_FILTER, canMask(kMask11), canMask(id(0x7E8)), {}, "bad");
  });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::PASS_FILTER, sized(canMask(kMask11), 5000), canMask(id(0x7E8)), {}, "bad");
  });
  // 29-bit identifiers: the practice car speaks 11-bit and hears nothing.
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::CAN, j::CAN_29BIT_ID, 500000); });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::PASS_FILTER, canMask({0x1F, 0xFF, 0xFF, 0x00}), canMask({0x18, 0xDA, 0xF1, 0x00}),
                {}, "pass");
  });
  b([](Ctx& c) { Write(c, "ch", {can(0x18DB33F1, kOBDPids, j::CAN_29BIT_ID)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 1, 150); });
  b([](Ctx& c) { Disconnect(c, "ch"); });
  // ISO15765: flow-control filters only.
  b([](Ctx& c) { Connect(c, "dev", "ch", j::ISO15765, 0, 500000); });
  b([](Ctx& c) { StartFilter(c, "ch", j::PASS_FILTER, isoMask(kMask11), isoMask(id(0x7E8)), {}, "bad"); });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::FLOW_CONTROL_FILTER, isoMask(kMask11), isoMask(id(0x7E8)), {}, "bad");
  });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::FLOW_CONTROL_FILTER, isoMask(kMask11), isoMask(id(0x7E8)), isoMask({0, 0, 7}),
                "bad");
  });
  b([](Ctx& c) { engineFC(c, "ch", "fc1"); });
  b([](Ctx& c) { Write(c, "ch", {iso(0x7DF, {0x09, 0x02})}, 1000); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Write(c, "ch", {iso(0x7E0, {0x22, 0xF1, 0x90})}, 1000); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Write(c, "ch", {iso(0x7E0, {0x19, 0x02, 0xFF})}, 1000); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { engineFC(c, "ch", "fc2", 0x7E1, 0x7E9); });
  b([](Ctx& c) { Write(c, "ch", {iso(0x7DF, {0x01, 0x00})}, 1000); });
  b([](Ctx& c) { Read(c, "ch", 2, 1000); });
  // A block filter on ISO15765 is taken and changes nothing.
  b([](Ctx& c) {
    StartFilter(c, "ch", j::BLOCK_FILTER, isoMask(kMask11), isoMask(id(0x7E9)), std::nullopt, "block");
  });
  b([](Ctx& c) { Write(c, "ch", {iso(0x7DF, {0x01, 0x00})}, 1000); });
  b([](Ctx& c) { Read(c, "ch", 2, 1000); });
  b([](Ctx& c) { StopFilter(c, "ch", "fc2"); });
  b([](Ctx& c) { Plain(c, "ch", j::CLEAR_MSG_FILTERS); });
  b([](Ctx& c) { StopFilter(c, "ch", "fc1"); });  // cleared
  b([](Ctx& c) { Write(c, "ch", {iso(0x7DF, {0x01, 0x00})}, 1000); });
  b([](Ctx& c) { Read(c, "ch", 1, 150); });
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { Close(c, "dev"); });
  return {"filters", std::move(b.steps)};
}

Script periodic() {
  builder b;
  const MsgSpec ask = can(0x7DF, kOBDPids);
  const MsgSpec silent = can(0x123, {1, 2, 3, 4});
  b([](Ctx& c) { Open(c, "dev"); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::CAN, 0, 500000); });
  b([](Ctx& c) { StartFilter(c, "ch", j::PASS_FILTER, canMask(kMask11), canMask(id(0x7E8)), {}, "f"); });
  for (std::uint32_t every : {4u, 65536u, 0u}) b([=](Ctx& c) { StartPeriodic(c, "ch", ask, "p", every); });
  b([=](Ctx& c) { StartPeriodic(c, "ch", sized(ask, 5000), "p", 50); });
  b([=](Ctx& c) { StartPeriodic(c, "#90000", ask, "p", 50); });
  b([=](Ctx& c) { StartPeriodic(c, "ch", ask, "p", 40); });
  b([](Ctx& c) { Read(c, "ch", 3, 2000); });
  b([](Ctx& c) { StopPeriodic(c, "ch", "p"); });
  b([](Ctx& c) { Plain(c, "ch", j::CLEAR_RX_BUFFER); });
  b([](Ctx& c) { Read(c, "ch", 1, 200); });
  // Cleared all at once.
  b([=](Ctx& c) { StartPeriodic(c, "ch", silent, "p2", 30); });
  b([=](Ctx& c) { StartPeriodic(c, "ch", silent, "p3", 5); });
  b([](Ctx& c) { Plain(c, "ch", j::CLEAR_PERIODIC_MSGS); });
  b([](Ctx& c) { StopPeriodic(c, "ch", "p2"); });
  // With loopback the messages come back as they go out.
  b([](Ctx& c) { Config(c, "ch", j::SET_CONFIG, {{j::LOOPBACK, 1}}); });
  b([=](Ctx& c) { StartPeriodic(c, "ch", silent, "p4", 50); });
  b([](Ctx& c) { Read(c, "ch", 2, 2000); });
  b([](Ctx& c) { StopPeriodic(c, "ch", "p4"); });
  b([](Ctx& c) { Plain(c, "ch", j::CLEAR_RX_BUFFER); });
  b([](Ctx& c) { Config(c, "ch", j::SET_CONFIG, {{j::LOOPBACK, 0}}); });
  // A disconnect ends the periodic messages of the channel.
  b([=](Ctx& c) { StartPeriodic(c, "ch", ask, "p5", 20); });
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { StopPeriodic(c, "ch", "p5"); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::CAN, 0, 500000); });
  b([](Ctx& c) { StartFilter(c, "ch", j::PASS_FILTER, canMask(kMask11), canMask(id(0x7E8)), {}, "f"); });
  b([](Ctx& c) { Read(c, "ch", 1, 200); });
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { Close(c, "dev"); });
  return {"periodic", std::move(b.steps)};
}

Script isotp() {
  builder b;
  b([](Ctx& c) { Open(c, "dev"); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::ISO15765, 0, 500000); });
  b([](Ctx& c) { engineFC(c, "ch", "fc"); });
  b([](Ctx& c) { Config(c, "ch", j::SET_CONFIG, {{j::LOOPBACK, 1}}); });
  // The largest ISO 15765 message, and one byte more.
  b([](Ctx& c) {
    MsgSpec m = iso(0x7E0, payload(4095));
    m.ExtraDataIndex = 4099;
    Write(c, "ch", {m}, 1000);
  });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Write(c, "ch", {iso(0x7E0, payload(4096))}, 1000); });
  // The single-frame limit and the first multi-frame size, in one write.
  b([](Ctx& c) { Write(c, "ch", {iso(0x7E0, payload(7)), iso(0x7E0, payload(8), 0)}, 1000); });
  b([](Ctx& c) { Read(c, "ch", 2, 1000); });
  // With loopback: our message, then the answer.
  b([](Ctx& c) { Write(c, "ch", {iso(0x7DF, {0x09, 0x02})}, 1000); });
  b([](Ctx& c) { Read(c, "ch", 2, 1000); });
  // Refused messages: the count says how many went before.
  b([](Ctx& c) { Write(c, "ch", {{j::ISO15765, 0, {0, 0, 7}}}, 1000); });
  b([](Ctx& c) { Write(c, "ch", {can(0x7E0, {0x01, 0x00})}, 1000); });
  b([](Ctx& c) {
    Write(c, "ch", {iso(0x7E0, {0x3E, 0x80}), {j::ISO15765, 0, {0, 0}}, iso(0x7E0, {0x3E, 0x80})}, 1000);
  });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Write(c, "ch", {sized(iso(0x7E0, {0x3E, 0x80}), 5000)}, 1000); });
  b([](Ctx& c) { WriteMany(c, "ch", iso(0x7E0, {0x3E, 0x80}), 4097, 1000); });
  b([](Ctx& c) { Write(c, "ch", {}, 1000); });
  b([](Ctx& c) { Read(c, "ch", 1, 150); });
  b([](Ctx& c) { Config(c, "ch", j::SET_CONFIG, {{j::LOOPBACK, 0}}); });
  b([](Ctx& c) { Write(c, "ch", {iso(0x7E0, {0x22, 0xF1, 0x88})}, 0); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { Close(c, "dev"); });
  return {"isotp", std::move(b.steps)};
}

Script reads() {
  builder b;
  b([](Ctx& c) { Open(c, "dev"); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::CAN, 0, 500000); });
  b([](Ctx& c) {
    StartFilter(c, "ch", j::PASS_FILTER, canMask(id(0x7F0)), canMask(id(0x7E0)), std::nullopt, "pass");
  });
  b([](Ctx& c) { Read(c, "ch", 1, 0); });
  b([](Ctx& c) { Read(c, "ch", 0, 0); });
  b([](Ctx& c) { Read(c, "ch", 0, 100); });
  b([](Ctx& c) { Read(c, "ch", 1, 250); });
  b([](Ctx& c) { Read(c, "ch", 100, 100); });
  // Two answers, five asked: both, and ERR_TIMEOUT once the Timeout is out.
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 5, 300); });
  // Read one at a time.
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Read(c, "ch", 1, 0); });
  // Three requests in one write, their answers in order.
  b([](Ctx& c) {
    Write(c, "ch",
          {can(0x7DF, kOBDPids), can(0x7E0, {0x02, 0x01, 0x00, 0, 0, 0, 0, 0}),
           can(0x7E1, {0x02, 0x3E, 0x00, 0, 0, 0, 0, 0})},
          500);
  });
  b([](Ctx& c) { Read(c, "ch", 4, 1000); });
  b([](Ctx& c) { Read(c, "ch", 4, 100); });
  b([](Ctx& c) { Read(c, "#90000", 1, 0); });
  b([](Ctx& c) { Read(c, "#90000", 1, 100); });
  // What was waiting is gone with the buffer.
  b([](Ctx& c) { Write(c, "ch", {can(0x7DF, kOBDPids)}, 100); });
  b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  b([](Ctx& c) { Plain(c, "ch", j::CLEAR_RX_BUFFER); });
  b([](Ctx& c) { Read(c, "ch", 1, 200); });
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { Read(c, "ch", 1, 0); });
  b([](Ctx& c) { Close(c, "dev"); });
  b([](Ctx& c) { Read(c, "ch", 1, 0); });
  return {"reads", std::move(b.steps)};
}

// Empty reads on a quiet channel, as an application's read loop makes
// them: each must last its whole Timeout by every clock.
Script quiet() {
  builder b;
  b([](Ctx& c) { Open(c, "dev"); });
  b([](Ctx& c) { Connect(c, "dev", "ch", j::ISO15765, 0, 500000); });
  b([](Ctx& c) { engineFC(c, "ch", "fc"); });
  for (int i = 0; i < 12; ++i) b([](Ctx& c) { Read(c, "ch", 1, 250); });
  for (std::uint32_t t : {1u, 5u, 16u, 30u, 60u}) b([t](Ctx& c) { Read(c, "ch", 1, t); });
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { Close(c, "dev"); });
  return {"quiet", std::move(b.steps)};
}

Script reopen() {
  builder b;
  auto vin = [&b] {
    b([](Ctx& c) { Connect(c, "dev", "ch", j::ISO15765, 0, 500000); });
    b([](Ctx& c) { engineFC(c, "ch", "fc"); });
    b([](Ctx& c) { Write(c, "ch", {iso(0x7DF, {0x09, 0x02})}, 1000); });
    b([](Ctx& c) { Read(c, "ch", 1, 1000); });
  };
  b([](Ctx& c) { Open(c, "dev"); });
  vin();
  // Closed with its channel open.
  b([](Ctx& c) { Close(c, "dev"); });
  b([](Ctx& c) { Close(c, "dev"); });
  b([](Ctx& c) { Connect(c, "dev", "ch2", j::CAN, 0, 500000); });
  b([](Ctx& c) { Write(c, "ch", {iso(0x7DF, {0x09, 0x02})}, 1000); });
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { ReadVersion(c, "dev"); });
  b([](Ctx& c) { GetLastError(c); });
  b([](Ctx& c) { Open(c, "dev"); });
  vin();
  b([](Ctx& c) { Disconnect(c, "ch"); });
  b([](Ctx& c) { Connect(c, "dev", "ch2", j::CAN, 0, 500000); });
  b([](Ctx& c) { Read(c, "ch", 1, 0); });
  b([](Ctx& c) { Disconnect(c, "ch2"); });
  b([](Ctx& c) { Close(c, "dev"); });
  for (int i = 0; i < 3; ++i) {
    b([](Ctx& c) { Open(c, "dev"); });
    b([](Ctx& c) { Close(c, "dev"); });
  }
  b([](Ctx& c) { Open(c, "dev"); });
  vin();
  b([](Ctx& c) { Close(c, "dev"); });
  return {"reopen", std::move(b.steps)};
}

// The random sequence. The generator keeps what it needs to choose calls
// that mean something (open or not, the channel and its protocol, the
// filters); what the library answers is for the records. Each read first
// runs against the library loaded directly with a Timeout of 0, which
// tells how many messages that read finds there; the compared runs then
// ask for that many with a Timeout long enough for the chain (or, when it
// found none, look with a Timeout of 0).
struct readArgs {
  std::string ch;
  std::uint32_t n = 64, timeout = 0;
  std::uint32_t found = 0;
  bool learning = true;
};

Script random(std::uint32_t seed, int calls) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  builder b;
  std::vector<std::shared_ptr<readArgs>> reads;
  bool open = false, chOpen = false;
  std::uint32_t proto = 0;
  int nextFilter = 0;
  std::vector<std::string> liveFilters;

  const std::vector<Bytes> canRequests = {kOBDPids,
                                          {0x02, 0x09, 0x02, 0, 0, 0, 0, 0},
                                          {0x01, 0x03, 0, 0, 0, 0, 0, 0},
                                          {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0},
                                          {0x03, 0x19, 0x02, 0xFF, 0, 0, 0, 0},
                                          {0x30, 0x00, 0x00, 0, 0, 0, 0, 0},
                                          {0x02, 0x3E, 0x00}};
  const std::vector<Bytes> isoRequests = {
      {0x01, 0x00}, {0x09, 0x02}, {0x03}, {0x22, 0xF1, 0x90}, {0x19, 0x02, 0xFF}, {0x22, 0xF1, 0x88},
      {0x3E, 0x00}, {0x07},       {0x0A}};
  const std::vector<std::uint32_t> targets = {0x7DF, 0x7E0, 0x7E1, 0x760, 0x726, 0x730, 0x241, 0x123};
  const std::vector<std::uint32_t> timeouts = {0, 50, 1000};

  auto readStep = [&] {
    auto a = std::make_shared<readArgs>();
    a->ch = "ch";
    reads.push_back(a);
    b([a](Ctx& c) {
      if (a->learning) {
        Read(c, a->ch, a->n, 0, false, false, &a->found);
      } else {
        Read(c, a->ch, a->n, a->timeout);
      }
    });
  };

  for (int i = 0; i < calls; ++i) {
    if (!open) {
      int k = pick(10);
      if (k == 0) {
        b([](Ctx& c) { Close(c, "dev"); });
      } else if (k == 1) {
        b([](Ctx& c) { Connect(c, "dev", "ch", j::CAN, 0, 500000); });
      } else {
        b([](Ctx& c) { Open(c, "dev"); });
        open = true;
      }
      continue;
    }
    if (!chOpen) {
      int k = pick(20);
      if (k == 0) {
        b([](Ctx& c) { Close(c, "dev"); });
        open = false;
      } else if (k == 1) {
        b([](Ctx& c) { Connect(c, "dev", "ch", j::J1850VPW, 0, 10400); });
      } else if (k == 2) {
        b([](Ctx& c) { Value(c, "dev", j::READ_VBATT); });
      } else if (k == 3) {
        b([](Ctx& c) { ReadVersion(c, "dev"); });
      } else if (k == 4) {
        b([](Ctx& c) { Open(c, "dev2"); });
      } else if (k == 5) {
        b([](Ctx& c) { Connect(c, "dev", "ch", j::ISO15765, 0, 250000); });
        chOpen = true;  // it connects, at a speed the car does not hear
        proto = j::ISO15765;
        liveFilters.clear();
      } else {
        proto = pick(2) ? j::CAN : j::ISO15765;
        b([p = proto](Ctx& c) { Connect(c, "dev", "ch", p, 0, 500000); });
        chOpen = true;
        liveFilters.clear();
      }
      continue;
    }
    int k = pick(100);
    if (k < 30) {
      // Writes, mostly good.
      int n = 1 + pick(3);
      std::vector<MsgSpec> msgs;
      for (int m = 0; m < n; ++m) {
        std::uint32_t to = targets[pick(static_cast<int>(targets.size()))];
        if (proto == j::CAN) {
          msgs.push_back(can(to, canRequests[pick(static_cast<int>(canRequests.size()))]));
        } else {
          msgs.push_back(
              iso(to, isoRequests[pick(static_cast<int>(isoRequests.size()))], pick(2) ? 0x40 : 0));
        }
        int bad = pick(12);
        if (bad == 0) msgs.back().Data.resize(2);                                       // no address
        if (bad == 1) msgs.back().ProtocolID = proto == j::CAN ? j::ISO15765 : j::CAN;  // other protocol
        if (bad == 2 && proto == j::CAN) msgs.back().Data.resize(13, 0);                // more than 8 bytes
        if (bad == 3 && proto == j::ISO15765) msgs.back() = iso(to, payload(20 + pick(300)));
      }
      std::uint32_t t = timeouts[pick(static_cast<int>(timeouts.size()))];
      b([msgs, t](Ctx& c) { Write(c, "ch", msgs, t); });
    } else if (k < 60) {
      readStep();
    } else if (k < 70) {
      // Filters.
      std::string f = "f" + std::to_string(nextFilter++);
      std::uint32_t ans = 0x7E8 + static_cast<std::uint32_t>(pick(2));
      int kind = pick(6);
      if (proto == j::ISO15765 && kind < 4) {
        b([f, ans](Ctx& c) { engineFC(c, "ch", f, ans - 8, ans); });
        liveFilters.push_back(f);
      } else if (proto == j::CAN && kind < 2) {
        b([f, ans](Ctx& c) {
          StartFilter(c, "ch", j::PASS_FILTER, canMask(kMask11), canMask(id(ans)), {}, f);
        });
        liveFilters.push_back(f);
      } else if (proto == j::CAN && kind < 3) {
        b([f](Ctx& c) {
          StartFilter(c, "ch", j::PASS_FILTER, canMask(id(0x700)), canMask(id(0x700)), {}, f);
        });
        liveFilters.push_back(f);
      } else if (proto == j::CAN && kind < 4) {
        b([f, ans](Ctx& c) {
          StartFilter(c, "ch", j::BLOCK_FILTER, canMask(kMask11), canMask(id(ans)), {}, f);
        });
        liveFilters.push_back(f);
      } else if (kind == 4) {
        b([f](Ctx& c) { StartFilter(c, "ch", j::PASS_FILTER, canMask(kMask11), std::nullopt, {}, f); });
      } else if (!liveFilters.empty()) {
        int w = pick(static_cast<int>(liveFilters.size()));
        std::string gone = liveFilters[w];
        liveFilters.erase(liveFilters.begin() + w);
        b([gone](Ctx& c) { StopFilter(c, "ch", gone); });
      } else {
        b([](Ctx& c) { StopFilter(c, "ch", "#77777"); });
      }
    } else if (k < 80) {
      // Ioctls.
      switch (pick(10)) {
        case 0:
          b([](Ctx& c) { Config(c, "ch", j::GET_CONFIG, {{j::DATA_RATE, 0}, {j::LOOPBACK, 0}}); });
          break;
        case 1:
        case 2: {
          std::uint32_t on = static_cast<std::uint32_t>(pick(2));
          b([on](Ctx& c) { Config(c, "ch", j::SET_CONFIG, {{j::LOOPBACK, on}}); });
          break;
        }
        case 3:
          b([](Ctx& c) { Config(c, "ch", j::SET_CONFIG, {{j::DATA_RATE, 125000}}); });
          break;
        case 4:
          b([](Ctx& c) { Plain(c, "ch", j::CLEAR_RX_BUFFER); });
          break;
        case 5:
          b([](Ctx& c) { Plain(c, "ch", j::CLEAR_MSG_FILTERS); });
          liveFilters.clear();
          break;
        case 6:
          b([](Ctx& c) { Plain(c, "ch", j::CLEAR_TX_BUFFER); });
          break;
        case 7:
          b([](Ctx& c) { Value(c, "dev", j::READ_VBATT); });
          break;
        case 8:
          b([](Ctx& c) { Plain(c, "ch", 0x06); });
          break;
        default:
          b([](Ctx& c) { FiveBaud(c, "ch", Bytes{0x33}, 4); });
          break;
      }
    } else if (k < 85) {
      // Periodic messages: their timing is not the same twice, so only
      // the refused ones.
      switch (pick(4)) {
        case 0:
          b([](Ctx& c) { StartPeriodic(c, "ch", can(0x123, {1}), "p", 3); });
          break;
        case 1:
          b([](Ctx& c) { StartPeriodic(c, "ch", std::nullopt, "p", 100); });
          break;
        case 2:
          b([](Ctx& c) { StartPeriodic(c, "#99999", can(0x123, {1}), "p", 100); });
          break;
        default:
          b([](Ctx& c) { StopPeriodic(c, "ch", "#88888"); });
          break;
      }
    } else if (k < 90) {
      switch (pick(4)) {
        case 0:
          b([](Ctx& c) { GetLastError(c); });
          break;
        case 1:
          b([](Ctx& c) { SetProgrammingVoltage(c, "dev", 12, 12000); });
          break;
        case 2:
          b([](Ctx& c) { Read(c, "#66666", 1, 0); });
          break;
        default:
          b([](Ctx& c) { Connect(c, "dev", "ch2", j::CAN, 0, 500000); });
          break;
      }
    } else if (k < 96) {
      b([](Ctx& c) { Disconnect(c, "ch"); });
      chOpen = false;
    } else {
      // Closed with the channel open; the next opening starts afresh.
      b([](Ctx& c) { Close(c, "dev"); });
      open = chOpen = false;
    }
  }
  if (chOpen) b([](Ctx& c) { Disconnect(c, "ch"); });
  if (open) b([](Ctx& c) { Close(c, "dev"); });
  Script s{"random", std::move(b.steps)};
  s.Learned = [reads] {
    for (auto& a : reads) {
      a->learning = false;
      if (a->found > 0) {
        a->n = a->found;
        a->timeout = 1000;
      } else {
        a->n = 8;
        a->timeout = 0;
      }
    }
  };
  return s;
}

}  // namespace

std::vector<Script> Scripts(std::uint32_t seed, int calls) {
  std::vector<Script> out;
  out.push_back(api());
  out.push_back(ioctls());
  out.push_back(filters());
  out.push_back(periodic());
  out.push_back(isotp());
  out.push_back(reads());
  out.push_back(quiet());
  out.push_back(reopen());
  out.push_back(random(seed, calls));
  return out;
}

}  // namespace vantrel::transparency
