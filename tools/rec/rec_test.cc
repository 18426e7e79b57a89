/*
 * Records scripted scanner sessions with the real recorder, then checks what the tracer, the HTML
 * writer and the command line program make of them. The fixture holds a hand-moved clock that the
 * recorder reads, so row times and round trips are exact numbers the tests can compare. Several
 * tests read back the same scripted session, so changing its steps, values or pauses also changes
 * the expected texts. The program tests run the built binary through a shell, need VANTREL_BIN_DIR
 * to be set, and are left out on Windows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "gate/gate.h"
#include "j2534rpc/facts.h"
#include "j2534rpc/rpc.h"
#include "record/reader.h"
#include "record/recorder.h"
#include "trace.h"

namespace vantrel::rectool {
namespace {

namespace fs = std::filesystem;
namespace rpc = ::vantrel::j2534::rpc;
using namespace std::chrono_literals;
using j2534rpc::Enc;
using j2534rpc::Msg;

// Protocol 6 prints as ISO15765. The first four data bytes hold the address and the rest is the
// diagnostic payload, so {0, 0, 7, 0xE0, 0x09, 0x02} is shown as "ISO15765 7E0: 09 02".
Msg Iso(std::vector<uint8_t> data) {
  Msg m;
  m.ProtocolID = 6;
  m.Data = std::move(data);
  return m;
}

class RecTest : public ::testing::Test {
 protected:
  // Picks a name without creating the directory; the random suffix keeps parallel test runs out of
  // each other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vantrel-rec-test-{:x}", std::random_device{}());
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<record::Recorder> Make(std::string device = "Carro de práctica") {
    record::Recorder::Options o;
    // The recorder asks for the time through this lambda, so adding to now_ moves the time of the
    // next record. It captures the fixture, which must outlive the recorder.
    o.mono = [this] { return now_; };
    auto r = record::Recorder::Make(dir_.string(), device, o);
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }
  // A short session: open, connect, a VIN read and its answer, a battery
  // report, a refused download with the gate's decision, and the close.
  std::string Session() {
    auto rec = Make();
    auto call = [&](uint8_t type, uint32_t id, const Enc& e) { rec->Frame("tecnico", type, id, e.Bytes()); };
    // A reply has the type of its request plus the reply bit and repeats the request's id; the
    // tracer pairs the two by exactly that.
    auto reply = [&](const char* from, uint8_t type, uint32_t id, const Enc& e) {
      rec->Frame(from, type | rpc::kReplyBit, id, e.Bytes());
    };
    rec->Note("vantrel", "el programa de fábrica abrió el escáner virtual");
    call(rpc::kOpen, 1, Enc());
    now_ += 12ms;
    // Replies start with a status and an error text, and the call's own result follows: here
    // status 0, no text, device 1.
    reply("taller", rpc::kOpen, 1, Enc().U32(0).Str("").U32(1));
    call(rpc::kConnect, 2, Enc().U32(1).U32(6).U32(0).U32(500000));
    now_ += 30ms;
    reply("taller", rpc::kConnect, 2, Enc().U32(0).Str("").U32(7));
    call(rpc::kWriteMsgs, 3, Enc().U32(7).U32(1000).Msgs({Iso({0, 0, 7, 0xE0, 0x09, 0x02})}));
    now_ += 8ms;
    reply("taller", rpc::kWriteMsgs, 3, Enc().U32(0).Str("").U32(1));
    rec->Frame("taller", rpc::kRxMsgs, 7, Enc().Msgs({Iso({0, 0, 7, 0xE8, 0x49, 0x02, 0x01, 0x31})}).Bytes());
    rec->Frame("taller", rpc::kBattery, 0, Enc().U32(10500).Bytes());
    call(rpc::kIoctl, 4, Enc().U32(1).U32(3));
    now_ += 5ms;
    reply("taller", rpc::kIoctl, 4, Enc().U32(0).Str("").U32(10500));

    // The gate shares the test clock, so the link statistics it is given carry the current test
    // time.
    gate::Gate g([&] { return gate::LinkStats{50ms, now_, {}}; }, [&] { return now_; });
    g.SetOnRecord(
        [&](const gate::Decision& d) { rec->Note("vantrel", "revisión antes de programar", ToJSON(d)); });
    // 10.5 V is under the 10.9 V minimum named in the expected refusal, so this reading is what
    // makes the check fail.
    g.SetVolts(10500);
    now_ += 100ms;
    call(rpc::kWriteMsgs, 5, Enc().U32(7).U32(1000).Msgs({Iso({0, 0, 7, 0xE0, 0x34, 0x00, 0x44})}));
    // The callback and the voltage must be set by now: the decision is recorded during this call,
    // which puts its note between request 5 and its reply.
    std::string refusal = g.Check(j2534rpc::ProgrammingStep(std::vector<uint8_t>{0x34}));
    EXPECT_NE(refusal, "");
    now_ += 1ms;
    // Coming from "vantrel" instead of "taller", this reply is traced as a refusal.
    reply("vantrel", rpc::kWriteMsgs, 5, Enc().U32(7).Str(refusal).U32(0));
    // An ordinary failure from the shop, and a note that tries to be markup.
    call(rpc::kReadVersion, 6, Enc().U32(1));
    now_ += 3ms;
    reply("taller", rpc::kReadVersion, 6, Enc().U32(9).Str("sin respuesta"));
    rec->Note("vantrel", "<script>alert(1)</script> & \"quotes\"");
    // Closing completes the file, so readers of the returned path see the whole session.
    rec->Close();
    return rec->Path();
  }
  // The caller owns the tracer, so after the rows are built it can still inspect the calls,
  // voltages and gate decisions gathered on the way.
  std::vector<Row> Trace(const std::string& path, Tracer& tr) {
    auto all = record::ReadAll(path);
    EXPECT_TRUE(all);
    std::vector<Row> rows;
    for (const auto& l : all->lines) rows.push_back(tr.Add(l));
    return rows;
  }

  fs::path dir_;
  // Starts well away from zero, yet the first reply is expected at 0.012 s: recorded times count
  // from the start of the recording, not from this clock's origin.
  base::TimePoint now_ = base::TimePoint{} + 3h;
};

// Covers the fallbacks as well as the names: an unknown reason code is printed as hex, a lone 0x7F
// names no service, and 0xAA fits neither a request nor a response (0xAA - 0x40 = 0x6A).
TEST(Names, ServicesStatusesAndCalls) {
  struct Case {
    std::vector<uint8_t> payload;
    std::string want;
  };
  // Taken from the function under the tracer, so the expected text follows any rewording of the
  // step.
  std::string download(j2534rpc::ProgrammingStep(std::vector<uint8_t>{0x34}));
  std::vector<Case> cases = {
      {{0x09, 0x02}, "OBD mode 09 vehicle information"},
      {{0x49, 0x02, 0x01}, "OBD mode 09 vehicle information response"},
      {{0x43, 0x01}, "OBD mode 03 stored trouble codes response"},
      {{0x22, 0xF1, 0x90}, "ReadDataByIdentifier"},
      {{0x62, 0xF1, 0x90}, "ReadDataByIdentifier response"},
      {{0x34, 0x00, 0x44}, "RequestDownload — " + download},
      {{0x7F, 0x34, 0x70}, "negative response to RequestDownload: uploadDownloadNotAccepted"},
      {{0x7F, 0x22, 0x78},
       "negative response to ReadDataByIdentifier: requestCorrectlyReceived-ResponsePending"},
      {{0x7F, 0x22, 0x99}, "negative response to ReadDataByIdentifier: 0x99"},
      {{0x7F}, "negative response"},
      {{0xAA}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceName(c.payload), c.want);
  EXPECT_EQ(FrameName(0x06), "PassThruWriteMsgs");
  EXPECT_EQ(FrameName(0x86), "PassThruWriteMsgs reply");
  EXPECT_EQ(FrameName(0xC1), "battery");
  EXPECT_EQ(FrameName(0x42), "frame 0x42");
  EXPECT_EQ(StatusName(7), "ERR_FAILED");
  EXPECT_EQ(StatusName(0x30), "status 0x30");
  EXPECT_EQ(IoctlName(0x8000), "SW_CAN_HS");
}

TEST_F(RecTest, TraceNamesCallsAndMatchesReplies) {
  Tracer tr;
  auto rows = Trace(Session(), tr);
  std::vector<std::string> texts;
  for (const auto& r : rows) texts.push_back(r.text);
  // Looks in the details too, because decoded messages and gate checks are put there and not in
  // the row's main text.
  auto has = [&](std::string_view s) {
    for (const auto& r : rows) {
      if (r.text.find(s) != std::string::npos) return true;
      for (const auto& d : r.details) {
        if (d.find(s) != std::string::npos) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has("PassThruOpen reply #1 STATUS_NOERROR device 1 (12 ms)"));
  EXPECT_TRUE(has("PassThruConnect #2 device 1 ISO15765 flags 0x0 500000 baud"));
  EXPECT_TRUE(has("PassThruConnect reply #2 STATUS_NOERROR channel 7 (30 ms)"));
  EXPECT_TRUE(has("ISO15765 7E0: 09 02 [OBD mode 09 vehicle information]"));
  EXPECT_TRUE(has("received messages on channel 7: 1"));
  EXPECT_TRUE(has("ISO15765 7E8: 49 02 01 31 [OBD mode 09 vehicle information response]"));
  EXPECT_TRUE(has("battery 10.5 V"));
  EXPECT_TRUE(has("PassThruIoctl #4 READ_VBATT on 1"));
  EXPECT_TRUE(has("PassThruIoctl reply #4 STATUS_NOERROR READ_VBATT = 10500 mV (5 ms)"));
  EXPECT_TRUE(has("gate refused: descargar"));
  EXPECT_TRUE(has("FAIL Batería: 10.5 V (mín. 10.9)"));
  EXPECT_TRUE(
      has("PassThruWriteMsgs reply #5 ERR_FAILED \"Vantrel: bateria 10.5 V (min 10.9). Cargador o nota en "
          "Vantrel.\" 0 sent (1 ms)"));
  EXPECT_TRUE(has("PassThruReadVersion reply #6 ERR_TIMEOUT \"sin respuesta\" (3 ms)"));

  // Six requests were sent and each got a reply, the one refused by the gate included; that one is
  // index 4, with status 7.
  ASSERT_EQ(tr.Calls().size(), 6u);
  EXPECT_EQ(tr.Calls()[0].rtt, 12);
  EXPECT_EQ(tr.Calls()[4].status, 7u);
  ASSERT_EQ(tr.Volts().size(), 1u);
  EXPECT_DOUBLE_EQ(tr.Volts()[0].volts, 10.5);
  ASSERT_EQ(tr.Gates().size(), 1u);
  EXPECT_FALSE(tr.Gates()[0].allowed);
  for (const auto& r : rows) {
    if (r.kind == "refusal" || (r.kind == "reply" && r.text.find("ERR_") != std::string::npos)) {
      EXPECT_TRUE(r.failed) << r.text;
    }
  }
}

// Two bytes cannot hold even one 32-bit field, so each decoding branch hit here runs out of data.
// The tracer must still give a row per record.
TEST_F(RecTest, TraceSurvivesDamagedFrames) {
  auto rec = Make();
  const uint8_t shortPayload[] = {0, 0};
  for (uint8_t type : {0x03, 0x04, 0x06, 0x07, 0x09, 0x0D, 0x83, 0x86, 0x8C, 0x8D, 0xC0, 0xC1, 0xC7, 0x55}) {
    // The type doubles as the id, so reply 0x83 carries id 0x83 and does not pair with request
    // 0x03, whose id is 0x03. That is why no call may count as answered below.
    rec->Frame("tecnico", type, type, shortPayload);
  }
  // A reply nobody asked for, and a message count far beyond the payload.
  rec->Frame("taller", 0x82, 99, Enc().U32(0).Str("").U32(1).Bytes());
  rec->Frame("taller", 0xC0, 1, Enc().U32(4000).Bytes());
  rec->Close();
  Tracer tr;
  auto rows = Trace(rec->Path(), tr);
  // 14 short frames and the two added after them.
  EXPECT_EQ(rows.size(), 16u);
  EXPECT_TRUE(tr.Calls().empty());
  std::ostringstream page;
  WriteHTML(page, Page{"x", rows, 0, ""}, tr);
  EXPECT_NE(page.str().find("no call was answered"), std::string::npos);
}

TEST_F(RecTest, PageIsSelfContainedAndEscapesTheRecording) {
  Tracer tr;
  Page page;
  page.title = "<b>title</b>";
  page.rows = Trace(Session(), tr);
  page.ending = "the recording ends early here";
  std::ostringstream out;
  WriteHTML(out, page, tr);
  std::string html = out.str();
  // With no absolute web link, src or href in it, the page can be opened offline and loads nothing
  // else.
  EXPECT_EQ(html.find("http://"), std::string::npos);
  EXPECT_EQ(html.find("https://"), std::string::npos);
  EXPECT_EQ(html.find(" src="), std::string::npos);
  EXPECT_EQ(html.find(" href="), std::string::npos);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  // The note from Session() must come out as visible text, with its angle brackets, ampersand and
  // quotes all escaped.
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quotes&quot;"), std::string::npos);
  EXPECT_EQ(html.find("<b>title"), std::string::npos);
  EXPECT_NE(html.find("<svg"), std::string::npos);
  // These two classes are expected because the session holds a refused gate decision and a 10.5 V
  // reading.
  EXPECT_NE(html.find("class=\"gbad\""), std::string::npos);
  EXPECT_NE(html.find("class=\"vbad\""), std::string::npos);
  EXPECT_NE(html.find("the recording ends early here"), std::string::npos);
  // One script element: the page's own.
  size_t scripts = 0;
  for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
    scripts++;
  EXPECT_EQ(scripts, 1u);
}

// The program itself, on files made by the recorder.
#if !defined(_WIN32)
struct ToolRun {
  int rc = -1;
  std::string out, err;
};

class ToolTest : public RecTest {
 protected:
  // The shell writes the tool's exit status to a file, so std::system returns the status of echo
  // and stays 0 even when the tool itself fails. Output and errors go to separate files for the
  // same reason: each can be checked alone.
  ToolRun Tool(const std::string& args) {
    const char* bin = std::getenv("VANTREL_BIN_DIR");
    EXPECT_NE(bin, nullptr);
    // A test may run the tool before anything has made the directory, and the redirections need
    // it.
    fs::create_directories(dir_);
    std::string out = (dir_ / "out").string(), err = (dir_ / "err").string(), rc = (dir_ / "rc").string();
    std::string cmd =
        fmt::format("'{}/vantrel-rec' {} >'{}' 2>'{}'; echo $? >'{}'", bin ? bin : "", args, out, err, rc);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    ToolRun r;
    r.out = Slurp(out);
    r.err = Slurp(err);
    // The leading 0 keeps stoi from throwing on empty text; "02\n" still parses as 2, since the
    // base is 10.
    r.rc = std::stoi("0" + Slurp(rc));
    return r;
  }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Quotes for the shell, so spaces survive; the path itself must not contain a single quote.
  static std::string Q(const std::string& p) { return "'" + p + "'"; }
};

TEST_F(ToolTest, WholeCutAndBadFiles) {
  std::string path = Session();

  auto text = Tool(Q(path));
  EXPECT_EQ(text.rc, 0) << text.err;
  EXPECT_NE(text.out.find("    0.012  taller   PassThruOpen reply #1 STATUS_NOERROR device 1 (12 ms)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("gate refused"), std::string::npos);

  auto json = Tool(Q(path) + " --json");
  EXPECT_EQ(json.rc, 0);
  auto all = record::ReadAll(path).value();
  std::string want;
  // The JSON output must match the records as read back, one compact object per line and in the
  // same order.
  for (const auto& l : all.lines) want += l.json.dump() + "\n";
  EXPECT_EQ(json.out, want);

  std::string page = (dir_ / "page.html").string();
  auto html = Tool(Q(path) + " --html " + Q(page));
  EXPECT_EQ(html.rc, 0) << html.err;
  EXPECT_NE(Slurp(page).find("<svg"), std::string::npos);

  // A recording still being written: shown up to where it stops, then the
  // line that says so; still a success, since something was read.
  auto open = Make("abierta");
  std::mt19937 rng(3);
  std::vector<uint8_t> payload(4096);
  for (int i = 0; i < 60; i++) {
    // Random bytes hardly compress, so 60 payloads of 4096 bytes (245,760 in all) push data out to
    // the file before any Close. The fixed seed makes each run the same.
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    open->Frame("taller", rpc::kRxMsgs, 1, payload);
  }
  auto cut = Tool(Q(open->Path()));
  EXPECT_EQ(cut.rc, 0) << cut.err;
  EXPECT_NE(cut.out.find("the recording ends early here"), std::string::npos);
  EXPECT_NE(cut.err.find("the recording ends early here"), std::string::npos);

  // Nothing readable: a failure.
  auto fresh = Make("nueva");
  // One short note is too little to reach the file, so the tool finds no record in it.
  fresh->Note("vantrel", "aún en memoria");
  EXPECT_EQ(Tool(Q(fresh->Path())).rc, 1);
  std::string notGzip = (dir_ / "plain.jsonl").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(notGzip) << "{\"t\":0}\n";
  auto bad = Tool(Q(notGzip));
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("is not a gzip file"), std::string::npos);
  auto missing = Tool(Q((dir_ / "nope.jsonl.gz").string()));
  EXPECT_EQ(missing.rc, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
  // Wrong usage gives 2, apart from the 1 for a file that cannot be read.
  EXPECT_EQ(Tool("").rc, 2);
  EXPECT_EQ(Tool("--bogus x").rc, 2);
}
#endif

}  // namespace
}  // namespace vantrel::rectool
