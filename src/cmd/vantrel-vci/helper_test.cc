#include "cmd/vantrel-vci/helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "base/bytes.h"
#include "base/pipe.h"
#include "j2534rpc/rpc.h"
#include "j2534wire/wire.h"

namespace vantrel::vcihelper {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
// Not the device lists of whoever runs the tests.
const bool kNoUserList = [] { return setenv("XDG_CONFIG_HOME", "/nonexistent-vantrel-test", 1) == 0; }();
#endif

struct Outcome {
  int code = -1;
  std::string out;
  std::vector<std::string> err;
};

// Runs the helper with nothing on its input.
Outcome RunWith(std::vector<std::string> args) {
  auto [near, far] = base::Pipe();
  // Input ends before the helper starts. A serving mode then sees the end at once and returns,
  // instead of waiting for a frame on this same thread.
  EXPECT_TRUE(near->CloseWrite());
  Outcome o;
  o.code = Run(args, *far, [&](std::string_view l) { o.err.emplace_back(l); });
  (void)far->Close();
  std::uint8_t buf[256];
  // Closing the far end above is what ends this loop: once the stored output has been read, Read
  // fails.
  for (;;) {
    auto n = near->Read(buf);
    if (!n) break;
    o.out.append(reinterpret_cast<char*>(buf), *n);
  }
  return o;
}

const std::string kByHand =
    "vantrel-vci is started by the Vantrel app; it is not meant to be opened by hand.";
const std::string kNotInstalled = "vantrel-vci: that VCI isn't installed on this computer any more";

TEST(Helper, Modes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string firstErr;
  };
  // The expected lists are empty, so these cases need a machine configuration without installed
  // devices. "-list=false" parses well but selects no mode, hence code 2 and the by-hand message.
  const Case cases[] = {
      {{}, 2, "", kByHand},
      {{"-list"}, 0, "[]\n", ""},
      {{"--list"}, 0, "[]\n", ""},
      {{"-list=true"}, 0, "[]\n", ""},
      {{"-list=false"}, 2, "", kByHand},
      {{"-serve", "o-0123456789ab", "-list"}, 0, "[]\n", ""},
      {{"-j2534", "practice", "-list"}, 0, "[]\n", ""},
      {{"-serve", "o-0123456789ab"}, 2, "", kNotInstalled},
      {{"--serve=practice"}, 2, "", kNotInstalled},
      // -serve comes before -j2534.
      {{"-j2534", "practice", "-serve", "o-0123456789ab"}, 2, "", kNotInstalled},
      {{"-j2534=o-0123456789ab"}, 2, "", kNotInstalled},
      {{"-j2534", ""}, 2, "", kByHand},
      {{"-j2534", "practice"}, 0, "", ""},   // input ended at once: a clean end
      {{"extra", "-list"}, 2, "", kByHand},  // options end at the first plain argument
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-serve"}, 2, "", "flag needs an argument: -serve"},
      {{"-list=maybe"}, 2, "", "invalid boolean value \"maybe\" for -list"},
      {{"---list"}, 2, "", "bad flag syntax: ---list"},
      {{"-h"}, 0, "", "Usage of vantrel-vci:"},
  };
  for (const auto& c : cases) {
    auto o = RunWith(c.args);
    std::string name = c.args.empty() ? "(none)" : fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.code, c.code) << name;
    EXPECT_EQ(o.out, c.out) << name;
    // An empty `firstErr` demands that nothing was reported at all. Otherwise a prefix is enough,
    // since the usage text goes on over further lines.
    if (c.firstErr.empty()) {
      EXPECT_TRUE(o.err.empty()) << name << ": " << (o.err.empty() ? "" : o.err[0]);
    } else {
      ASSERT_FALSE(o.err.empty()) << name;
      EXPECT_TRUE(o.err[0].starts_with(c.firstErr)) << name << ": " << o.err[0];
    }
  }
}

TEST(Helper, UsageListsTheFlags) {
  auto o = RunWith({"-nope"});
  // The usage arrives as one call with line feeds inside it, so there are two entries: the error,
  // then the whole text.
  ASSERT_EQ(o.err.size(), 2u);
  EXPECT_EQ(o.err[1],
            "Usage of vantrel-vci:\n"
            "  -j2534 string\n    \tload this VCI's driver and serve the J2534 API on stdin/stdout\n"
            "  -list\n    \tlist the installed J2534 VCIs as JSON\n"
            "  -serve string\n    \topen this VCI and serve the pass-thru protocol on stdin/stdout");
}

TEST(Helper, ServesThePracticeDevice) {
  auto [near, far] = base::Pipe();
  std::vector<std::string> err;
  auto done = std::async(std::launch::async, [&, far = far] {
    return vcihelper::Run({"-j2534", "practice"}, *far, [&](std::string_view l) { err.emplace_back(l); });
  });
  // Open, then read the version of device 1.
  ASSERT_TRUE(j2534rpc::WriteFrame(*near, j2534wire::kOpen, 7, {}));
  std::uint8_t dev[4];
  base::PutU32(dev, 1);
  ASSERT_TRUE(j2534rpc::WriteFrame(*near, j2534wire::kReadVersion, 8, dev));
  std::map<std::uint32_t, j2534rpc::Frame> replies;
  while (replies.size() < 2) {
    auto f = j2534rpc::ReadFrame(*near);
    ASSERT_TRUE(f) << f.error().Text();
    if (f->Type == j2534wire::ReplyTo(j2534wire::kOpen) || f->Type == j2534wire::ReplyTo(j2534wire::kReadVersion))
      replies[f->ID] = *f;
  }
  j2534rpc::Dec open(replies[7].Payload);
  EXPECT_EQ(open.U32(), 0u);
  EXPECT_EQ(open.Str(), "");
  EXPECT_EQ(open.U32(), 1u);
  j2534rpc::Dec ver(replies[8].Payload);
  EXPECT_EQ(ver.U32(), 0u);
  ver.Str();
  EXPECT_EQ(ver.Str(), "Carro de practica 1.0");
  // A broken frame ends serving with an error: exit code 1.
  ASSERT_TRUE(base::WriteAll(*near, base::Bytes{0, 0, 0, 4}));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 1);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0], "vantrel-vci: j2534rpc: bad frame length 4");
}

}  // namespace
}  // namespace vantrel::vcihelper
