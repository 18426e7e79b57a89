/*
 * Runs the driver host, the J2534 bus and the list merging against fake vendor libraries and
 * checks what reaches the vendor and what comes back. A typical test loads a library on the driver
 * thread, resets the fake's state, wraps the driver with newAPIDriver or openBus, and then scripts
 * the vendor's next answers through FakeVendor. That state lives inside the loaded library, which
 * is never unloaded, so it outlasts a test and has to be reset before use. Lines about clamped
 * answers are collected by Reports through the one process-wide hook.
 */
#include "vci/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "fake_vendor.h"
#include "vci/driver_os.h"
#include "vci/j2534bus.h"

namespace vantrel::vci {
namespace {

namespace j = ::vantrel::j2534;
using j2534rpc::Msg;

const driver* load(const std::string& path) {
  // A Result needs a value from the start; this error would show if the operation were never run.
  base::Result<const driver*> d = base::Fail(base::Error("not run"));
  onDriverThread([&] { d = loadDriver(path); });
  // The streamed part is evaluated only when the check fails, so error() isn't called on a loaded
  // driver.
  EXPECT_TRUE(d) << path << ": " << d.error().Text();
  return d ? *d : nullptr;
}

// The fake library's state, reset; every test starts from a clean one.
FakeVendor& fake(const driver* d) {
  // The test reaches the state through a function the library itself exports, so both sides work
  // on the same object. Fields not set below, such as closes, keep their values from earlier
  // calls.
  auto fn = reinterpret_cast<FakeVendorStateFn>(os::symbol(d->lib, "FakeVendorState", 0));
  FakeVendor& f = *fn();
  std::lock_guard lk(f.mu);
  f.failFn = nullptr;
  f.failStatus = 0;
  std::memset(f.lastError, 0, sizeof f.lastError);
  f.lastErrorUnterminated = false;
  f.rx.clear();
  f.emptyStatus = j::ERR_BUFFER_EMPTY;
  f.extraCount = 0;
  f.written.clear();
  f.writeClaim = 0;
  f.ioctls.clear();
  f.outBytesClaim = 0;
  f.vbattMV = 12000;
  return f;
}

void failNext(FakeVendor& f, const char* fn, std::int32_t status, const char* text) {
  std::lock_guard lk(f.mu);
  f.failFn = fn;
  f.failStatus = status;
  // Copies at most one byte less than the buffer, so the zero that fake() put in the last byte
  // stays. strncpy also fills the rest with zeros, which wipes a longer earlier text.
  std::strncpy(f.lastError, text, sizeof f.lastError - 1);
}

// A nonzero `size` replaces the true length in DataSize, to play a vendor that misstates it: two
// bytes with size 9000 give DataSize 9000 and zeros after the second byte. `data` itself must fit
// into Data, as the copy isn't bounded.
PASSTHRU_MSG cmsg(std::uint32_t rxStatus, std::vector<std::uint8_t> data, std::uint32_t size = 0) {
  PASSTHRU_MSG m{};
  m.ProtocolID = j::CAN;
  m.RxStatus = rxStatus;
  std::memcpy(m.Data, data.data(), data.size());
  m.DataSize = size ? size : static_cast<std::uint32_t>(data.size());
  return m;
}

// Collects what the driver host reports about vendors' answers.
struct Reports {
  // The hook keeps a pointer to this object, so the destructor has to take it out again. Only one
  // Reports can be in use at a time, since a second would replace the first one's hook. The lock
  // covers a report made on another thread than the test's.
  Reports() {
    SetVendorReport([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~Reports() { SetVendorReport(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    // Hands over the lines and leaves none behind, so each call returns only what was reported
    // since the last one.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(DriverHost, LoadingFailuresAndLoadingOnce) {
  base::Result<const driver*> missing = base::Fail(base::Error(""));
  onDriverThread([&] { missing = loadDriver("/nonexistent/vendor.so"); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("its driver didn't load (/nonexistent/vendor.so): "))
      << missing.error().Text();

  base::Result<const driver*> noExports = base::Fail(base::Error(""));
  onDriverThread([&] { noExports = loadDriver(FAKE_NO_LAST_ERROR_LIB); });
  ASSERT_FALSE(noExports);
  EXPECT_EQ(noExports.error().Text(),
            "its driver has no PassThruGetLastError: it isn't a J2534 04.04 driver");

  // The failures carry what went wrong, for callers with words of their own.
  struct Kind {
    // A reference, so the results it points into must outlive the table.
    const base::Error& err;
    loadFailure::Kind kind;
    std::string why;  // a prefix
  };
  const Kind kinds[] = {
      {missing.error(), loadFailure::kDidntLoad, ""},
      {noExports.error(), loadFailure::kNoFunction, "PassThruGetLastError"},
  };
  for (const auto& k : kinds) {
    const auto* f = base::DetailOf<loadFailure>(k.err);
    ASSERT_NE(f, nullptr) << k.err.Text();
    EXPECT_EQ(f->kind, k.kind) << k.err.Text();
    EXPECT_TRUE(f->why.starts_with(k.why)) << f->why;
    // The system's text for a failed load varies, so its row has an empty prefix, which matches
    // anything; this check still demands some text.
    EXPECT_FALSE(f->why.empty()) << k.err.Text();
  }

  // A J2534 application's own load leaves the current folder alone, and
  // hands out a driver of its own; the driver host's makes the library's
  // folder the current one and keeps one per path.
  const auto before = std::filesystem::current_path();
  auto own = bindDriver(FAKE_FULL);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_NE(own->PassThruReadVersion, nullptr);
  EXPECT_EQ(std::filesystem::current_path(), before);
  const driver* a = load(FAKE_FULL);
  std::error_code ec;
  // Compares the folders themselves and not their spelling, which may differ through links or
  // relative parts.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(),
                                          std::filesystem::path(FAKE_FULL).parent_path(), ec))
      << std::filesystem::current_path() << " " << ec.message();
  // The current folder belongs to the whole process, so the change made by the load is undone
  // here.
  std::filesystem::current_path(before);
  const driver* b = load(FAKE_FULL);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, &*own);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->PassThruReadVersion, nullptr);
  const driver* m = load(FAKE_MINIMAL_LIB);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->PassThruReadVersion, nullptr);
  EXPECT_EQ(m->PassThruStartPeriodicMsg, nullptr);
}

// Two threads queue 200 operations each. onDriverThread waits for its operation, so after both
// joins all 400 have run and the results can be read without a lock.
TEST(DriverHost, DriverThreadRunsOneOperationAtATimeOnOneThread) {
  std::set<std::thread::id> ids;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      onDriverThread([&] {
        // fetch_add returns the count before adding: anything but 0 means another operation was
        // still inside.
        if (inside.fetch_add(1) != 0) overlap = true;
        // The set has no lock of its own; it depends on the one-at-a-time rule this test checks.
        ids.insert(std::this_thread::get_id());
        inside.fetch_sub(1);
      });
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(DriverHost, ReadsClampWhatTheVendorClaims) {
  const driver* d = load(FAKE_FULL);
  FakeVendor& f = fake(d);
  auto api = newAPIDriver(d, "Fake VCI");
  Reports rep;

  // Nothing arrived: both statuses mean an empty read.
  for (std::int32_t st : {0x10, 0x09}) {
    f.emptyStatus = st;
    auto r = api->Read(3, 10);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->empty());
  }
  // Asked for 100: the vendor is lent 64 at most.
  (void)api->Read(3, 100);
  EXPECT_EQ(f.lastReadAsked, 64u);
  EXPECT_EQ(f.lastReadTimeout, 0u);

  // A vendor that claims more than it was lent, and a DataSize above 4128.
  f.rx = {cmsg(0, {0, 0, 7, 0xE8, 1}), cmsg(0, {1, 2}, 9000)};
  f.extraCount = 5;
  auto r = api->Read(3, 2);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Data, (std::vector<std::uint8_t>{0, 0, 7, 0xE8, 1}));
  EXPECT_EQ((*r)[1].Data.size(), 4128u);
  auto lines = rep.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "vendor: PassThruReadMsgs gave 7 messages for 2 asked; 2 kept");
  EXPECT_EQ(lines[1], "vendor: a message with DataSize 9000 cut to 4128 bytes");

  // An overflow is an error with the vendor's code and trimmed text.
  failNext(f, "PassThruReadMsgs", j::ERR_BUFFER_OVERFLOW, "  cola llena \t");
  auto over = api->Read(3, 10);
  ASSERT_FALSE(over);
  auto e = j2534rpc::codeOf(over.error());
  EXPECT_EQ(e.Code, j::ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(e.Text, "cola llena");
}

TEST(DriverHost, WritesConvertAndClampTheSentCount) {
  const driver* d = load(FAKE_FULL);
  FakeVendor& f = fake(d);
  auto api = newAPIDriver(d, "Fake VCI");
  Reports rep;
  // Starts at 99 so that the 0 below can only come from Write, which must set the count even with
  // nothing to send.
  std::uint32_t sent = 99;
  ASSERT_TRUE(api->Write(3, {}, 100, &sent));
  EXPECT_EQ(sent, 0u);
  EXPECT_TRUE(f.written.empty());

  Msg big{j::CAN, 0, j::CAN_29BIT_ID, 0, 0, std::vector<std::uint8_t>(5000, 0xAB)};
  Msg small{j::ISO15765, 0, 0, 0, 0, {0, 0, 7, 0xDF, 1, 0}};
  f.writeClaim = 9;
  ASSERT_TRUE(api->Write(3, {big, small}, 100, &sent));
  EXPECT_EQ(sent, 2u);
  ASSERT_EQ(f.written.size(), 2u);
  EXPECT_EQ(f.written[0].DataSize, 4128u);
  EXPECT_EQ(f.written[0].TxFlags, j::CAN_29BIT_ID);
  EXPECT_EQ(f.written[1].ProtocolID, j::ISO15765);
  EXPECT_EQ(f.written[1].DataSize, 6u);
  // This is the only line: cutting our own 5000-byte message to 4128 isn't reported, because the
  // hook is for vendors' answers.
  EXPECT_EQ(rep.take(), std::vector<std::string>{"vendor: PassThruWriteMsgs reported 9 messages sent of 2"});

  // A failed write still reports what went out.
  f.writeClaim = 1;
  failNext(f, "PassThruWriteMsgs", j::ERR_TIMEOUT, "");
  auto st = api->Write(3, {small, small}, 100, &sent);
  ASSERT_FALSE(st);
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(j2534rpc::codeOf(st.error()).Code, j::ERR_TIMEOUT);
}

TEST(DriverHost, VendorTextsAndOptionalFunctions) {
  const driver* d = load(FAKE_FULL);
  FakeVendor& f = fake(d);
  auto api = newAPIDriver(d, "Fake VCI");
  Reports rep;

  auto v = api->ReadVersion(7);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Firmware, "FW 2.1");
  EXPECT_EQ(v->DLL, "DLL 3.0");
  EXPECT_EQ(v->API, "04.04");

  // A text without its zero is read as the whole buffer, and reported.
  {
    // Set by hand and not through failNext, which would store a terminated text.
    std::lock_guard lk(f.mu);
    f.failFn = "PassThruConnect";
    f.failStatus = j::ERR_FAILED;
    f.lastErrorUnterminated = true;
  }
  auto c = api->Connect(7, j::CAN, 0, 500000);
  ASSERT_FALSE(c);
  EXPECT_EQ(j2534rpc::codeOf(c.error()).Text, std::string(256, 'x'));
  EXPECT_EQ(rep.take(), std::vector<std::string>{
                            "vendor: a text without its terminating zero, read as its first 256 bytes"});

  const driver* m = load(FAKE_MINIMAL_LIB);
  auto min = newAPIDriver(m, "Minimo VCI");
  auto mv = min->ReadVersion(7);
  ASSERT_TRUE(mv);
  // Without PassThruReadVersion the call still succeeds: the driver's name stands in for the
  // firmware, the DLL text is empty and the API is given as 04.04.
  EXPECT_EQ(mv->Firmware, "Minimo VCI");
  EXPECT_EQ(mv->DLL, "");
  EXPECT_EQ(mv->API, "04.04");
  // Drops the value of a Result, so that calls with different result types fit into one table.
  auto status = [](const auto& r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return {};
  };
  struct Case {
    const char* what;
    base::Status st;
    std::string text;
  };
  // The calls run while this table is built, not in the loop. The first four use functions the
  // minimal library doesn't have; the last one asks the full library for an ioctl the host doesn't
  // handle. Both kinds must give ERR_NOT_SUPPORTED.
  const Case cases[] = {
      {"periodic", status(min->StartPeriodic(3, Msg{}, 100)),
       "el escaner del taller no tiene mensajes periodicos"},
      {"stop periodic", min->StopPeriodic(3, 1), "el escaner del taller no tiene mensajes periodicos"},
      {"stop filter", min->StopFilter(3, 1), "el escaner del taller no tiene quitar filtros"},
      {"voltage", min->SetProgrammingVoltage(7, 12, 18000),
       "el escaner del taller no tiene voltaje de programacion"},
      {"ioctl", status(api->Ioctl(3, 0x06, {})), "el escaner del taller no tiene esa funcion"},
  };
  for (const auto& cs : cases) {
    ASSERT_FALSE(cs.st) << cs.what;
    auto e = j2534rpc::codeOf(cs.st.error());
    EXPECT_EQ(e.Code, j::ERR_NOT_SUPPORTED) << cs.what;
    EXPECT_EQ(e.Text, cs.text) << cs.what;
  }
}

TEST(DriverHost, IoctlsByKind) {
  const driver* d = load(FAKE_FULL);
  FakeVendor& f = fake(d);
  auto api = newAPIDriver(d, "Fake VCI");
  Reports rep;

  j2534rpc::IoctlIn get;
  get.Params = {{j::DATA_RATE, 0}, {j::LOOPBACK, 0}};
  auto g = api->Ioctl(3, j::GET_CONFIG, get);
  ASSERT_TRUE(g);
  // Two different values show that each answer lands with its own parameter and that the order
  // asked is kept.
  EXPECT_EQ(g->Params, (std::vector<j2534rpc::Param>{{j::DATA_RATE, 10}, {j::LOOPBACK, 30}}));

  j2534rpc::IoctlIn set;
  set.Params = {{j::LOOPBACK, 1}};
  ASSERT_TRUE(api->Ioctl(3, j::SET_CONFIG, set));
  ASSERT_EQ(f.configIn.size(), 1u);
  EXPECT_EQ(f.configIn[0].Value, 1u);

  f.vbattMV = 12480;
  auto vb = api->Ioctl(7, j::READ_VBATT, {});
  ASSERT_TRUE(vb);
  // The driver passes on millivolts as they are; turning them into volts is left to the bus.
  EXPECT_EQ(vb->Value, 12480u);

  // FIVE_BAUD_INIT: room capped at 4096, and a claim beyond the buffer cut.
  j2534rpc::IoctlIn five;
  five.Bytes = {0x33};
  five.OutCap = 10000;
  auto fb = api->Ioctl(3, j::FIVE_BAUD_INIT, five);
  ASSERT_TRUE(fb);
  EXPECT_EQ(f.outBytesLent, 4096u);
  EXPECT_EQ(fb->Bytes, std::vector<std::uint8_t>{0x33});
  f.outBytesClaim = 70000;
  // The vendor is told 2 bytes, but the buffer behind it is larger, and the claim is cut against
  // the buffer: 70000 becomes 64, not 2. A caller can therefore get more bytes than its OutCap.
  five.OutCap = 2;
  fb = api->Ioctl(3, j::FIVE_BAUD_INIT, five);
  ASSERT_TRUE(fb);
  EXPECT_EQ(f.outBytesLent, 2u);
  EXPECT_EQ(fb->Bytes.size(), 64u);  // the 65-byte buffer less one
  EXPECT_EQ(rep.take(),
            std::vector<std::string>{"vendor: PassThruIoctl gave 70000 bytes for 64 lent; 64 kept"});

  ASSERT_TRUE(api->Ioctl(3, j::CLEAR_RX_BUFFER, {}));
  EXPECT_EQ(f.ioctls.back(), j::CLEAR_RX_BUFFER);
}

TEST(J2534Bus, ConnectFiltersSendRecvVolts) {
  const driver* d = load(FAKE_FULL);
  FakeVendor& f = fake(d);
  auto bus = openBus(d);
  ASSERT_TRUE(bus) << bus.error().Text();
  auto& b = **bus;

  auto notConnected = b.Send(Frame{0x7DF, false, {2, 1, 0}});
  ASSERT_FALSE(notConnected);
  EXPECT_EQ(notConnected.error().Text(), "not connected to the car");
  // Before Connect, Recv differs from Send: it succeeds without a frame. The outer check is for an
  // error, the inner one for a frame.
  auto nothing = b.Recv(std::chrono::milliseconds(0));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  struct Case {
    bool ext;
    std::vector<std::uint8_t> mask, pattern;
  };
  // A pass filter lets an identifier through when identifier AND mask equals the pattern. For 11
  // bits, 0x7E8 & 0x600 = 0x600 passes, while 0x5A0 & 0x600 = 0x400 doesn't. For 29 bits,
  // 0x18DAF110 & 0x1FFF0000 = 0x18DA0000 passes, whatever the last two bytes are.
  for (const Case& c :
       {Case{false, {0, 0, 6, 0}, {0, 0, 6, 0}}, Case{true, {0x1F, 0xFF, 0, 0}, {0x18, 0xDA, 0, 0}}}) {
    ASSERT_TRUE(b.Connect(c.ext, 500000));
    EXPECT_EQ(f.connectProtocol, j::CAN);
    EXPECT_EQ(f.connectFlags, c.ext ? j::CAN_29BIT_ID : 0u);
    EXPECT_EQ(f.filterType, j::PASS_FILTER);
    EXPECT_TRUE(f.filterFlowNull);
    EXPECT_EQ(f.filterMask.DataSize, 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(f.filterMask.Data, f.filterMask.Data + 4), c.mask);
    EXPECT_EQ(std::vector<std::uint8_t>(f.filterPattern.Data, f.filterPattern.Data + 4), c.pattern);
    EXPECT_EQ(f.filterMask.TxFlags, f.connectFlags);
  }
  EXPECT_EQ(f.disconnects, 1) << "a second Connect first leaves the first channel";

  ASSERT_TRUE(b.Send(Frame{0x18DA10F1, true, {2, 0x10, 3}}));
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(f.written[0].TxFlags, j::CAN_29BIT_ID);
  // Four identifier bytes, highest first, then the three data bytes.
  EXPECT_EQ(f.written[0].DataSize, 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(f.written[0].Data, f.written[0].Data + 7),
            (std::vector<std::uint8_t>{0x18, 0xDA, 0x10, 0xF1, 2, 0x10, 3}));

  // An echo, a short and a long message are skipped; the top bits of the
  // identifier are cleared.
  f.rx = {cmsg(j::TX_MSG_TYPE, {0x18, 0xDA, 0x10, 0xF1, 1}), cmsg(0, {0, 0, 7}),
          cmsg(0, std::vector<std::uint8_t>(13, 0)), cmsg(0, {0xF8, 0xDA, 0xF1, 0x10, 0x41, 0x0D})};
  auto got = b.Recv(std::chrono::seconds(5));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, (Frame{0x18DAF110, true, {0x41, 0x0D}}));

  f.vbattMV = 12480;
  auto v = b.Volts();
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(*v, 12.48);

  // A vendor that lost its device: recognisable as a gone VCI.
  failNext(f, "PassThruReadMsgs", j::ERR_DEVICE_NOT_CONNECTED, "sin USB");
  auto gone = b.Recv(std::chrono::milliseconds(10));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrVCIGone));
  EXPECT_EQ(gone.error().Text(),
            "PassThruReadMsgs: ERR_DEVICE_NOT_CONNECTED (sin USB): the VCI stopped answering");
  // A code without a J2534 name is shown as a number, and an empty vendor text leaves out the
  // brackets. It must not count as a gone VCI.
  failNext(f, "PassThruIoctl", 0x42, "");
  auto odd = b.Volts();
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "READ_VBATT: error 0x42");
  EXPECT_FALSE(base::Is(odd.error(), ErrVCIGone));
  // Ends the scripted failure, so that it can't affect the calls below.
  failNext(f, nullptr, 0, "");

  // fake() doesn't reset this count, so it is compared with its value just before. The second
  // Close must not reach the vendor again.
  int closes = f.closes;
  b.Close();
  b.Close();
  EXPECT_EQ(f.closes, closes + 1);
}

TEST(DeviceLists, MergeAndBadEntries) {
  // The user's "old" replaces the system's and keeps its second place; its blank name falls back
  // to the id. "nolib", the entry with a number as id and the bare text are dropped, while
  // "badname" stays because its id and library are texts. "extra" joins at the end, with its
  // library taken from the user's folder.
  auto merged = mergeDeviceLists({
      {"/etc/vantrel/j2534.json", "/etc/vantrel",
       R"([{"id":"acme","name":"Acme VCI","vendor":"Acme","library":"/opt/acme/libacme.so"},
           {"id":"old","name":"Old","library":"libold.so"},
           {"id":"nolib","name":"No library"},
           {"id":5,"library":"x.so"},
           "text",
           {"id":"badname","name":7,"vendor":["x"],"library":"/opt/b.so"}])"},
      {"user", "/home/u/.config/vantrel",
       R"([{"id":"old","name":"  ","vendor":"Mine","library":"/home/u/new.so"},
                                             {"id":"extra","name":"Extra","library":"extra.so"}])"},
      {"missing", "/nowhere", ""},
  });
  ASSERT_TRUE(merged) << merged.error().Text();
  struct Want {
    std::string id, name, vendor, library;
  };
  const Want want[] = {
      {"acme", "Acme VCI", "Acme", "/opt/acme/libacme.so"},
      {"old", "old", "Mine", "/home/u/new.so"},
      {"badname", "badname", "", "/opt/b.so"},
      {"extra", "Extra", "", "/home/u/.config/vantrel/extra.so"},
  };
  ASSERT_EQ(merged->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*merged)[i].Dev.ID, want[i].id);
    EXPECT_EQ((*merged)[i].Dev.Name, want[i].name);
    EXPECT_EQ((*merged)[i].Dev.Vendor, want[i].vendor);
    EXPECT_EQ((*merged)[i].library, want[i].library);
  }

  // An object, broken JSON and null: the first and last are valid JSON but no arrays, and must
  // fail like the broken one.
  for (const char* bad : {"{\"id\":\"a\"}", "[{", "null"}) {
    auto r = mergeDeviceLists({{"/etc/vantrel/j2534.json", "/etc/vantrel", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("vci: /etc/vantrel/j2534.json: ")) << r.error().Text();
  }
}

TEST(DriverHost, StatusNames) {
  EXPECT_EQ(statusName(0x01), "ERR_NOT_SUPPORTED");
  EXPECT_EQ(statusName(0x10), "ERR_BUFFER_EMPTY");
  EXPECT_EQ(statusName(0x1A), "ERR_INVALID_DEVICE_ID");
  // The J2534 04.04 codes end at 0x1A, so 0x1B falls back to the number. So does 0, which means
  // success and has no error name.
  EXPECT_EQ(statusName(0x1B), "error 0x1B");
  EXPECT_EQ(statusName(0), "error 0x0");
}

}  // namespace
}  // namespace vantrel::vci
