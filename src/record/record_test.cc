/*
 * Exercises recordings from both ends: a Recorder writes files in a temporary folder that ReadAll
 * reads back, and hand-made gzip bytes go through Reader::FromBytes. The fixture replaces the
 * recorder's clock with a field the tests advance, and its local time with a constant, so that "t"
 * values and file names can be compared exactly. Tests that use Lines() need a clean end, so they
 * close the recorder before reading. The reader tests reduce a whole reading to plain strings,
 * then compare counts, error texts and how it ended.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/file.h"
#include "record/reader.h"
#include "record/recorder.h"

namespace vantrel::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compresses the text in a single deflate call. That works because deflateBound gives the worst
// case for one Z_FINISH pass, so Z_STREAM_END is expected at once. Window bits 15 + 16 ask for the
// gzip wrapper: a 10-byte header and an 8-byte trailer, sizes the cases in UntrustedInput cut and
// damage by.
std::vector<uint8_t> Gzip(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, text.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Without this the unused end of the buffer would follow the trailer as extra bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What a reader makes of some bytes: the records as compact JSON, the
// skipped lines' errors and the end.
struct Read {
  std::vector<std::string> lines;
  std::vector<std::string> skipped;
  std::string end;  // "" for a clean end
};
// Calls Next() until the reading is over. ErrBadLine means only that line is lost, so the loop
// goes on; any other error is final. A failure to open also lands in `end`, prefixed "open: ", so
// one string tells a refused recording from one that broke while being read.
Read ReadBytes(std::vector<uint8_t> bytes, Limits limits = {}) {
  Read out;
  auto r = Reader::FromBytes(std::move(bytes), limits);
  if (!r) {
    out.end = "open: " + r.error().Text();
    return out;
  }
  for (;;) {
    auto l = (*r)->Next();
    if (!l) {
      if (base::Is(l.error(), ErrBadLine)) {
        out.skipped.push_back(l.error().Text());
        continue;
      }
      out.end = l.error().Text();
      return out;
    }
    // A good result holding no record is the clean end, so `end` stays empty.
    if (!*l) return out;
    out.lines.push_back((*l)->json.dump());
  }
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the name is chosen here; the folder comes into being when a test calls Recorder::Make
    // or MakeDirs. The random part keeps runs at the same time apart.
    dir_ = fs::temp_directory_path() / fmt::format("vantrel-record-test-{:x}", std::random_device{}());
  }
  void TearDown() override {
    // The error_code overload does not throw for file system errors, so a failed clean-up does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Recorder::Options Opts() {
    Recorder::Options o;
    // Captures the fixture, so a recorder sees each later change to now_ and must not be written
    // to after the fixture is gone.
    o.mono = [this] { return now_; };
    o.localTime = [] {
      std::tm t{};
      // Years count from 1900 and months from 0, so these fields mean 2026-03-14 09:05:07.
      t.tm_year = 2026 - 1900;
      t.tm_mon = 2;
      t.tm_mday = 14;
      t.tm_hour = 9;
      t.tm_min = 5;
      t.tm_sec = 7;
      return t;
    };
    return o;
  }
  // Returns the records of a closed recording as compact JSON, in file order. An unfinished file
  // fails the test here.
  std::vector<std::string> Lines(const std::string& path) {
    auto all = ReadAll(path);
    EXPECT_TRUE(all) << all.error().Text();
    if (!all) return {};
    // The streamed text is evaluated only when the check fails, which is just when `end` holds an
    // error to dereference.
    EXPECT_FALSE(all->end) << all->end->Text();
    std::vector<std::string> out;
    for (const auto& l : all->lines) out.push_back(l.json.dump());
    return out;
  }

  fs::path dir_;
  // Starts away from zero, so a first record with "t":0 shows that the recorder subtracts its
  // start time.
  base::TimePoint now_ = base::TimePoint{} + 5h;
};

// Only ASCII letters, digits and "-" survive. The two UTF-8 bytes of "á" are both dropped, so
// "práctica" becomes "prctica"; "../../etc/x" loses its dots and slashes and becomes "etcx". An
// empty name is accepted and leaves the underscore in front of the extension.
TEST(FileName, DateAndDeviceName) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(FileName(t, "Carro de práctica (simulado)"),
            "2026-03-04_09-05-07_Carrodeprcticasimulado.jsonl.gz");
  EXPECT_EQ(FileName(t, "../../etc/x"), "2026-03-04_09-05-07_etcx.jsonl.gz");
  EXPECT_EQ(FileName(t, "VCI-2 Ñ_ok"), "2026-03-04_09-05-07_VCI-2ok.jsonl.gz");
  EXPECT_EQ(FileName(t, ""), "2026-03-04_09-05-07_.jsonl.gz");
}

TEST_F(RecorderTest, RecordsInOrderWithOmissions) {
  auto r = Recorder::Make(dir_.string(), "Carro de práctica (simulado)", Opts());
  ASSERT_TRUE(r) << r.error().Text();
  auto rec = *r;
  EXPECT_EQ(rec->Path(),
            (dir_ / "grabaciones" / "2026-03-14_09-05-07_Carrodeprcticasimulado.jsonl.gz").string());
#if !defined(_WIN32)
  // Compared as whole masks, so one extra permission bit for group or others fails the test.
  EXPECT_EQ(fs::status(dir_ / "grabaciones").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(rec->Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  const uint8_t write[] = {0x00, 0x00, 0x00, 0x01, 0xab};
  rec->Frame("tecnico", 6, 1, write);
  now_ += 1500ms + 900us;  // "t" is truncated to whole milliseconds
  const uint8_t volts[] = {0x00, 0x00, 0x31, 0x38};
  // Tag 0 is left out of the expected line, while the next frame keeps its tag 7 and loses "hex"
  // because its payload is empty.
  rec->Frame("taller", 193, 0, volts);
  rec->Frame("taller", 0x82, 7, {});
  rec->Note("vantrel", "el programa de fábrica abrió el escáner virtual");
  nlohmann::ordered_json gate = {{"at", 1}, {"step", "s"}, {"allowed", true}};
  rec->Note("vantrel", "revisión antes de programar", gate);
  // Built in the reverse of the file's order: the expected line has "from", then "hex", then
  // "what", and the clock's 1500 in place of 99999.
  nlohmann::ordered_json backwards;
  backwards["what"] = "w";
  backwards["hex"] = "00";
  backwards["from"] = "vantrel";
  backwards["t"] = 99999;  // filled in here, whatever the caller says
  rec->Write(backwards);
  rec->Close();

  EXPECT_EQ(
      Lines(rec->Path()),
      (std::vector<std::string>{
          R"({"t":0,"from":"tecnico","type":6,"tag":1,"hex":"00000001ab"})",
          R"({"t":1500,"from":"taller","type":193,"hex":"00003138"})",
          R"({"t":1500,"from":"taller","type":130,"tag":7})",
          R"({"t":1500,"from":"vantrel","what":"el programa de fábrica abrió el escáner virtual"})",
          R"({"t":1500,"from":"vantrel","what":"revisión antes de programar","gate":{"at":1,"step":"s","allowed":true}})",
          R"({"t":1500,"from":"vantrel","hex":"00","what":"w"})",
      }));
}

// The fixed local time gives both calls the same path, and creating the file fails when it exists.
// ErrExist must still be recognisable after Make has wrapped the error in its own text.
TEST_F(RecorderTest, SameDeviceSameSecondFails) {
  auto first = Recorder::Make(dir_.string(), "VCI", Opts());
  ASSERT_TRUE(first);
  auto second = Recorder::Make(dir_.string(), "VCI", Opts());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::ErrExist)) << second.error().Text();
  // The first one's file is untouched by the attempt.
  (*first)->Note("vantrel", "sigue");
  (*first)->Close();
  EXPECT_EQ(Lines((*first)->Path()).size(), 1u);
}

TEST_F(RecorderTest, MakeFailsWhenTheFolderCannotBeMade) {
  ASSERT_TRUE(base::MakeDirs(dir_));
  // A plain file takes the folder's name, so Make fails at its first step.
  ASSERT_TRUE(base::WriteFile(dir_ / "grabaciones", std::string_view("a file, not a folder")));
  EXPECT_FALSE(Recorder::Make(dir_.string(), "VCI", Opts()));
}

TEST_F(RecorderTest, SizeLimitWritesTheStopNoteOnce) {
  // Each note counts 64; a frame counts 64 + its hex. The limit is reached,
  // not passed, by three notes: the fourth record is the one that stops.
  auto o = Opts();
  o.sizeLimit = 3 * 64;
  auto rec = Recorder::Make(dir_.string(), "VCI", o).value();
  rec->Note("vantrel", "1");
  rec->Note("vantrel", "2");
  now_ += 10ms;
  rec->Note("vantrel", "3");
  now_ += 10ms;
  const uint8_t big[] = {1, 2, 3};
  // Three bytes are 6 hex digits, so this record counts 70. The total goes from 192 to 262, over
  // the limit of 192, and the stop note is written in the frame's place with the frame's time, 20.
  rec->Frame("tecnico", 6, 9, big);
  rec->Note("vantrel", "after");
  rec->Frame("taller", 134, 9, big);
  rec->Close();
  auto lines = Lines(rec->Path());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"({"t":10,"from":"vantrel","what":"3"})");
  EXPECT_EQ(lines[3], R"({"t":20,"from":"vantrel","what":"grabación detenida: llegó al límite de tamaño"})");
}

TEST_F(RecorderTest, CloseEndsTheFileAndAbsentRecordersDoNothing) {
  auto rec = Recorder::Make(dir_.string(), "VCI", Opts()).value();
  rec->Note("vantrel", "antes");
  Close(rec);
  // The second call finds the file already gone and does nothing; the records after it are dropped
  // in the same way.
  Close(rec);
  rec->Note("vantrel", "después");
  Frame(rec, "taller", 134, 1, {});
  EXPECT_EQ(Lines(rec->Path()), (std::vector<std::string>{R"({"t":0,"from":"vantrel","what":"antes"})"}));

  // The helpers take a null recorder; this part passes by not crashing.
  std::shared_ptr<Recorder> none;
  Frame(none, "tecnico", 6, 1, {});
  Note(none, "vantrel", "x");
  Write(none, {{"from", "vantrel"}});
  Close(none);
}

TEST_F(RecorderTest, AnUnfinishedRecordingReadsUpToWhereItStops) {
  auto rec = Recorder::Make(dir_.string(), "VCI", Opts()).value();
  // Payloads that do not compress, so that whole blocks reach the file.
  std::mt19937 rng(7);
  std::vector<uint8_t> payload(4096);
  // Each payload becomes 8192 hex digits of 4 random bits each, which deflate can bring down to
  // about 4 KiB. A hundred of them are far more than zlib holds back, so part of the stream is in
  // the file before Close().
  for (int i = 0; i < 100; i++) {
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    rec->Frame("taller", 0xC0, 1, payload);
  }
  // Read while the recorder is still open: the last records are inside zlib, so the stream stops
  // without its end. The bounds below are loose because the compressor decides how much has come
  // out.
  auto all = ReadAll(rec->Path());
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_TRUE(all->end);
  EXPECT_TRUE(base::Is(*all->end, ErrEndsEarly)) << all->end->Text();
  EXPECT_GT(all->lines.size(), 10u);
  EXPECT_LT(all->lines.size(), 100u);
  for (size_t i = 0; i < all->lines.size(); i++) {
    EXPECT_EQ(all->lines[i].number, i + 1);
    EXPECT_EQ(all->lines[i].payload.size(), 4096u);
  }
  rec->Close();
  auto whole = ReadAll(rec->Path());
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->end);
  EXPECT_EQ(whole->lines.size(), 100u);
  // `payload` still holds the bytes of the last frame written.
  EXPECT_EQ(whole->lines.back().payload, payload);
}

// Each writer fills its payload with its own number, so a record mixed from two writers would show
// unequal bytes. Four writers of 200 frames must give 800 records.
TEST_F(RecorderTest, ConcurrentWritersKeepRecordsWhole) {
  auto rec = Recorder::Make(dir_.string(), "VCI", Opts()).value();
  std::vector<std::jthread> ts;
  for (int w = 0; w < 4; w++) {
    ts.emplace_back([&, w] {
      std::vector<uint8_t> p(100, static_cast<uint8_t>(w));
      for (int i = 0; i < 200; i++) rec->Frame("tecnico", 6, static_cast<uint32_t>(i), p);
    });
  }
  // Destroying the jthreads joins them. This has to come before Close(), which would make the
  // recorder drop the frames still to come.
  ts.clear();
  rec->Close();
  auto all = ReadAll(rec->Path()).value();
  EXPECT_FALSE(all.end);
  EXPECT_TRUE(all.skipped.empty());
  ASSERT_EQ(all.lines.size(), 800u);
  for (const auto& l : all.lines) EXPECT_EQ(l.payload, std::vector<uint8_t>(100, l.payload[0]));
}

TEST(Reader, UntrustedInput) {
  std::string good = R"({"t":1,"from":"taller","type":193,"hex":"00003138"})";
  auto whole = Gzip(good + "\n" + good + "\n");
  auto cut = whole;
  cut.resize(cut.size() - 8);  // no trailer: the program stopped before Close
  auto damaged = whole;
  // Starts after the 10-byte header, so the recording still opens and the failure has to come from
  // the compressed data itself. The trailer is left as it was.
  for (size_t i = 12; i < damaged.size() - 8; i++) damaged[i] ^= 0x5a;
  auto twice = Gzip(good + "\n");
  auto more = Gzip(good + "\n");
  // The gzip format allows members one after another; their contents read as one text.
  twice.insert(twice.end(), more.begin(), more.end());

  // Forty arrays inside an object exceed the default maxDepth of 32, which stays in force because
  // only maxLine is lowered below. At 86 bytes the line is within the length limit, so depth is
  // what gets it refused.
  std::string deep = R"({"g":)" + std::string(40, '[') + std::string(40, ']') + "}";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t lines;
    size_t skipped;
    std::string endStarts;  // "" for a clean end
  };
  std::vector<Case> cases = {
      {"whole", whole, 2, 0, ""},
      {"empty", {}, 0, 0, "open: record: the recording is empty"},
      {"not gzip", {'{', '"', 't', '"'}, 0, 0, "open: record: the recording is not a gzip file"},
      {"one byte", {0x1f}, 0, 0, "open: record: the recording is not a gzip file"},
      {"header only", std::vector<uint8_t>(whole.begin(), whole.begin() + 10), 0, 0,
       "record: the recording ends early here"},
      {"no trailer", cut, 2, 0, "record: the recording ends early here"},
      {"damaged", damaged, 0, 0, "record: damaged compressed data"},
      {"two gzip members", twice, 2, 0, ""},
      {"trailing garbage",
       [&] {
         // The garbage follows a complete member, so both records are returned before the error
         // ends the reading.
         auto b = whole;
         for (char c : std::string_view("garbage garbage ")) b.push_back(static_cast<uint8_t>(c));
         return b;
       }(),
       2, 0, "record: damaged compressed data"},
      {"not JSON", Gzip("not json\n" + good + "\n"), 1, 1, ""},
      {"not an object", Gzip("[1,2]\n\"x\"\n" + good + "\n"), 1, 2, ""},
      {"blank line", Gzip("\n" + good + "\n"), 1, 1, ""},
      {"no final line feed", Gzip(good + "\n" + good), 2, 0, ""},
      {"wrong member types",
       Gzip(R"({"type":300})"
            "\n"
            R"({"tag":-1})"
            "\n"
            R"({"hex":"zz"})"
            "\n"
            R"({"hex":"abc"})"
            "\n"
            R"({"from":5})"
            "\n"
            R"({"gate":[1]})"
            "\n"
            R"({"t":"x"})"
            "\n"
            R"({"t":1.5})"
            "\n"),
       0, 8, ""},
      {"too deep", Gzip(deep + "\n" + good + "\n"), 1, 1, ""},
      {"deep inside a string is fine", Gzip(R"({"what":")" + std::string(100, '[') + "\"}\n"), 1, 0, ""},
      {"too long", Gzip(std::string(300, ' ') + good + "\n" + good + "\n"), 1, 1, ""},
      {"too long at the end", Gzip(good + "\n" + std::string(300, 'x')), 1, 1, ""},
      {"binary", Gzip(std::string("\x00\xff\xfe{\n", 5) + good + "\n"), 1, 1, ""},
  };
  Limits limits;
  // A good record is 51 bytes and fits; the runs of 300 characters do not.
  limits.maxLine = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadBytes(c.bytes, limits);
    EXPECT_EQ(got.lines.size(), c.lines);
    for (const auto& l : got.lines) {
      // The case with brackets inside a string is the one whose record has "what"; records without
      // it must come back exactly as `good`.
      if (l.find("what") == std::string::npos) {
        EXPECT_EQ(l, good);
      }
    }
    EXPECT_EQ(got.skipped.size(), c.skipped);
    EXPECT_TRUE(got.end.starts_with(c.endStarts)) << got.end;
    // An empty prefix matches every text, so a clean end needs the exact comparison below.
    if (c.endStarts.empty()) {
      EXPECT_EQ(got.end, "");
    }
  }
}

// Line numbers count skipped lines too: the bad ones are 2 and 3 after one good line. The message
// for a long line gives the limit, not the line's length.
TEST(Reader, SkippedLinesSayWhichAndWhy) {
  auto got = ReadBytes(Gzip("{\"t\":1}\nnope\n" + std::string(300, 'x') + "\n"), Limits{.maxLine = 200});
  EXPECT_EQ(got.skipped,
            (std::vector<std::string>{"record: line 2: not JSON", "record: line 3: longer than 200 bytes"}));
}

// The failure comes from Open itself, before any record is asked for.
TEST(Reader, MissingFile) {
  auto r = Reader::Open("/nonexistent-folder-of-vantrel/x.jsonl.gz");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::record
