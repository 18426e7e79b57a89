#include "shop/vcihelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/file.h"
#include "j2534rpc/rpc.h"
#include "j2534wire/wire.h"

namespace vantrel::shop {
namespace {

using devices::obdID;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vcihelper-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(EnsureHelper, PlacesChecksAndFallsBack) {
  TempDir t;
  auto exeDir = t.path / "programa", dataDir = t.path / "datos";
  fs::create_directories(exeDir);
  const std::string image = "#!/bin/sh\necho helper v2\n";
  auto target = exeDir / helperFileName();

  auto p = ensureHelper(image, exeDir, dataDir);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, target.string());
  EXPECT_EQ(readAll(target), image);
  EXPECT_TRUE((fs::status(target).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // The same digest: left untouched (the same file, not a new one).
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  ASSERT_TRUE(ensureHelper(image, exeDir, dataDir));
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A truncated or older copy is replaced, through the ".tmp" name.
  for (std::string old : {image.substr(0, 10), std::string("#!/bin/sh\necho helper v1\n")}) {
    ASSERT_TRUE(base::WriteFile(target, old, 0755));
    ASSERT_TRUE(ensureHelper(image, exeDir, dataDir));
    EXPECT_EQ(readAll(target), image);
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  }

  // A program folder that cannot be written (here: not even a folder): the
  // data folder, rewritten every time.
  auto file = t.path / "un-archivo";
  ASSERT_TRUE(base::WriteFile(file, "x", 0600));
  auto fallback = dataDir / helperFileName();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(base::WriteFile(fallback, image, 0755) || i == 0);
    auto q = ensureHelper(image, file, dataDir);
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(*q, fallback.string());
    EXPECT_EQ(readAll(fallback), image);
  }
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(fallback.c_str(), &a), 0);
  ASSERT_TRUE(ensureHelper(image, file, dataDir));
  ASSERT_EQ(stat(fallback.c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino) << "the fallback copy is written anew every time";

  auto none = ensureHelper(image, file, file / "datos");
  EXPECT_FALSE(none);
}

TEST(HelperDevices, NamesAndDetails) {
  auto l = helperDevices(R"([{"id":"acme","name":"Acme VCI","vendor":"ACME"},
                             {"id":"mongoose","name":"Mongoose Pro","vendor":"Drew Technologies"},
                             {"id":"plain","name":"Sin marca","vendor":""},
                             {"id":"novendor","name":"Otro"}])");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 4u);
  const char* kDetail = "Esc\xc3\xa1ner J2534";
  EXPECT_EQ((*l)[0].Detail, kDetail);
  EXPECT_EQ((*l)[1].Detail, std::string(kDetail) + " \xc2\xb7 Drew Technologies");
  EXPECT_EQ((*l)[2].Detail, kDetail);
  EXPECT_EQ((*l)[3].Detail, kDetail);
  EXPECT_EQ((*l)[1].ID, obdID("mongoose"));
  EXPECT_EQ((*l)[1].Local, "mongoose");
  EXPECT_EQ((*l)[1].Mode, "obd");
  EXPECT_EQ((*l)[1].Name, "Mongoose Pro");
  for (const char* bad : {"", "{}", "[1]", R"([{"id":5}])", "[{"}) {
    EXPECT_FALSE(helperDevices(bad)) << bad;
  }
}

// A stand-in helper: a shell script.
std::string script(const TempDir& t, const std::string& name, const std::string& body) {
  auto p = t.path / name;
  EXPECT_TRUE(base::WriteFile(p, "#!/bin/sh\n" + body + "\n", 0755));
  return p.string();
}

// Generous limits where a child must end by itself (a loaded machine may
// take its time), short ones where the test waits them out.
helperTimes times(std::chrono::milliseconds list, std::chrono::milliseconds early,
                  std::chrono::milliseconds close) {
  return helperTimes{list, early, close, 200ms};
}
const helperTimes kEnds = times(20s, 20s, 20s);

TEST(HelperProvider, OpenFailuresAndEnds) {
  TempDir t;
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // empty: the open succeeds
  };
  const Case cases[] = {
      {"says why", "echo '  vantrel-vci: that VCI isnt here ' >&2; echo 'vantrel-vci: no abre' >&2; exit 2",
       "vantrel-vci: that VCI isnt here \nvantrel-vci: no abre"},
      {"prefix", "printf 'vantrel-vci: its driver is 64-bit only (C:\\\\x.dll)\\r\\n' >&2; exit 2",
       "its driver is 64-bit only (C:\\x.dll)"},
      {"silent", "exit 3", "exit status 3"},
      {"much", "head -c 100000 /dev/zero | tr '\\0' e >&2; exit 2", std::string(4096, 'e')},
  };
  for (const auto& c : cases) {
    helperProvider h(script(t, "h", c.body), kEnds);
    auto s = h.OpenJ2534("x");
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.err) << c.name;
  }
  // A process the helper started keeps its pipes open: its own end still
  // counts (listing and opening).
  // (The holder is still there when the answer comes, then it is ended.)
  auto pidFile = (t.path / "holder.pid").string();
  auto holding = "sleep 60 & echo $! >" + pidFile + "; ";
  auto holderGone = [&] {
    auto pid = std::stoi(readAll(pidFile));
    // Still running: neither gone nor a zombie nobody reaps.
    auto stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    bool alive = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    kill(pid, SIGKILL);
    return !alive;
  };
  helperProvider holder(script(t, "holder", holding + "echo 'vantrel-vci: no abre' >&2; exit 2"), kEnds);
  auto held = holder.OpenJ2534("x");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Text(), "no abre");
  EXPECT_FALSE(holderGone());
  auto heldList = helperProvider(script(t, "holder2", holding + "echo '[]'"), kEnds).ListOBD();
  ASSERT_TRUE(heldList) << heldList.error().Text();
  EXPECT_TRUE(heldList->empty());
  EXPECT_FALSE(holderGone());

  // Still running after the early-exit window: open; its later failure is
  // the end of the stream (a lost device, not a hang).
  helperProvider late(script(t, "late", "read line; echo 'vantrel-vci: boom' >&2; kill -KILL $$"),
                      times(20s, 300ms, 20s));
  auto s = late.OpenOBD("x");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(base::WriteAll(**s, "go\n"));
  std::uint8_t buf[16];
  auto n = (*s)->Read(buf);
  EXPECT_FALSE(n);
  EXPECT_TRUE((*s)->Close());

  // A helper that does not end when its input does is killed.
  helperProvider stuck(script(t, "stuck", "trap '' TERM; exec sleep 60"), times(20s, 300ms, 300ms));
  auto st = stuck.OpenJ2534("x");
  ASSERT_TRUE(st);
  auto closed = std::async(std::launch::async, [&] { return (*st)->Close(); });
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
}

TEST(HelperProvider, Listing) {
  TempDir t;
  helperProvider good(script(t, "good", R"(echo '[{"id":"a","name":"A","vendor":"V"}]')"), kEnds);
  auto l = good.ListOBD();
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Local, "a");

  struct Case {
    const char* name;
    std::string body, err;
  };
  const Case cases[] = {
      {"bad list", "echo '{'", "the VCI helper's list is not a JSON array"},
      {"fails", "echo 'vantrel-vci: vci: lista rota' >&2; exit 1", "exit status 1: vci: lista rota"},
      {"too slow", "exec sleep 60", "the VCI helper did not list its devices within 300 ms"},
  };
  for (const auto& c : cases) {
    helperProvider h(script(t, "h", c.body),
                     c.err.find("within") != std::string::npos ? times(300ms, 20s, 20s) : kEnds);
    auto r = h.ListOBD();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
  helperProvider missing((t.path / "nothing").string(), kEnds);
  EXPECT_FALSE(missing.ListOBD());
  EXPECT_FALSE(missing.OpenJ2534("x"));
}

// J2534 RPC over an opened device: the reply of `type`, skipping the
// frames the server pushes on its own.
j2534rpc::Frame call(base::Stream& s, std::uint8_t type, std::uint32_t id,
                     const std::vector<std::uint8_t>& p) {
  EXPECT_TRUE(j2534rpc::WriteFrame(s, type, id, p));
  for (;;) {
    auto f = j2534rpc::ReadFrame(s);
    if (!f) {
      ADD_FAILURE() << f.error().Text();
      return {};
    }
    if (f->Type == j2534wire::ReplyTo(type) && f->ID == id) return *f;
  }
}

std::vector<std::uint8_t> u32s(std::initializer_list<std::uint32_t> vs) {
  j2534rpc::Enc e;
  for (auto v : vs) e.U32(v);
  return std::move(e).Bytes();
}

// The real helper with two devices: one whose vendor library blocks in
// PassThruReadMsgs until the test lets it go, and the practice device. The
// blocked one holds up only its own stream.
TEST(HelperProvider, ABlockingVendorHoldsUpOnlyItsDevice) {
  TempDir t;
  fs::create_directories(t.path / "cfg" / "vantrel");
  ASSERT_TRUE(base::WriteFile(
      t.path / "cfg" / "vantrel" / "j2534.json",
      std::string(R"([{"id":"lento","name":"Lento","vendor":"Prueba","library":")") + FAKE_FULL + R"("}])"));
  auto fifo = t.path / "suelta";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("XDG_CONFIG_HOME", (t.path / "cfg").c_str(), 1);
  setenv("FAKE_VENDOR_BLOCK_FIFO", fifo.c_str(), 1);

  helperProvider h(HELPER);
  auto list = h.ListOBD();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Detail, "Esc\xc3\xa1ner J2534 \xc2\xb7 Prueba");

  auto slow = h.OpenJ2534("lento");
  ASSERT_TRUE(slow) << slow.error().Text();
  auto open = call(**slow, 0x02, 1, {});
  j2534rpc::Dec od(open.Payload);
  ASSERT_EQ(od.U32(), 0u);
  od.Str();
  std::uint32_t dev = od.U32();
  // Connecting starts the server's reads: the first one blocks.
  auto conn = call(**slow, 0x04, 2, u32s({dev, 5, 0, 500000}));
  ASSERT_EQ(j2534rpc::Dec(conn.Payload).U32(), 0u);
  auto version = std::async(std::launch::async, [&] { return call(**slow, 0x0C, 3, u32s({dev})); });

  // Meanwhile the practice device and the listing answer.
  auto practice = h.OpenJ2534("practice");
  ASSERT_TRUE(practice) << practice.error().Text();
  auto popen = call(**practice, 0x02, 1, {});
  EXPECT_EQ(j2534rpc::Dec(popen.Payload).U32(), 0u);
  EXPECT_TRUE(h.ListOBD());
  EXPECT_TRUE((*practice)->Close());

  // Let the vendor go: the blocked device answers.
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ::close(w);
  auto v = version.get();
  j2534rpc::Dec vd(v.Payload);
  EXPECT_EQ(vd.U32(), 0u);
  vd.Str();
  EXPECT_EQ(vd.Str(), "FW 2.1");
  EXPECT_TRUE((*slow)->Close());
  unsetenv("FAKE_VENDOR_BLOCK_FIFO");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vantrel::shop
