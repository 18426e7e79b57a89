#include "base/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <fmt/ranges.h>

namespace vantrel::base {
namespace {

struct Opts {
  bool practice = false;
  bool noWindow = false;
  double volts = 0;
  std::string portal = "https://portal.example";
  std::string data;
  int port = 0;
};

FlagSet makeSet(Opts& o) {
  FlagSet fs("vantrel");
  fs.Bool("practice", &o.practice, "practice car");
  fs.Bool("no-window", &o.noWindow, "no window");
  fs.Double("practice-volts", &o.volts, "volts");
  fs.String("portal", &o.portal, "portal address");
  fs.String("data", &o.data, "data folder");
  fs.Int("port", &o.port, "local port");
  return fs;
}

TEST(Flags, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    Opts want;
    std::vector<std::string> rest;
  };
  auto with = [](auto f) {
    Opts o;
    f(o);
    return o;
  };
  std::vector<Case> cases = {
      {{}, Opts{}, {}},
      {{"-practice"}, with([](Opts& o) { o.practice = true; }), {}},
      {{"--no-window", "--practice=false"}, with([](Opts& o) { o.noWindow = true; }), {}},
      {{"-port", "8080"}, with([](Opts& o) { o.port = 8080; }), {}},
      {{"--port=0", "--data", "/tmp/x y"}, with([](Opts& o) { o.data = "/tmp/x y"; }), {}},
      {{"-portal=http://127.0.0.1:9/", "-practice-volts", "11.5"},
       with([](Opts& o) {
         o.portal = "http://127.0.0.1:9/";
         o.volts = 11.5;
       }),
       {}},
      // A bare boolean does not take the next argument; parsing stops at the
      // first argument that is not an option, and after "--".
      {{"-practice", "extra", "-port", "1"},
       with([](Opts& o) { o.practice = true; }),
       {"extra", "-port", "1"}},
      {{"--", "-practice"}, Opts{}, {"-practice"}},
      {{"--data="}, Opts{}, {}},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = makeSet(o);
    std::string err;
    ASSERT_EQ(fs.Parse(c.args, &err), FlagSet::Outcome::kOK) << err;
    EXPECT_EQ(o.practice, c.want.practice);
    EXPECT_EQ(o.noWindow, c.want.noWindow);
    EXPECT_EQ(o.volts, c.want.volts);
    EXPECT_EQ(o.portal, c.want.portal);
    EXPECT_EQ(o.data, c.want.data);
    EXPECT_EQ(o.port, c.want.port);
    EXPECT_EQ(fs.Rest(), c.rest);
  }
}

TEST(Flags, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"--uninstal"}, "flag provided but not defined: -uninstal"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-practice=maybe"}, "invalid boolean value \"maybe\" for -practice: parse error"},
      {{"-practice-volts", "12V"}, "invalid value \"12V\" for flag -practice-volts: parse error"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"---data=x"}, "bad flag syntax: ---data=x"},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = makeSet(o);
    std::string err;
    EXPECT_EQ(fs.Parse(c.args, &err), FlagSet::Outcome::kError) << c.args[0];
    EXPECT_EQ(err, c.err);
  }
  Opts o;
  FlagSet fs = makeSet(o);
  std::string err;
  EXPECT_EQ(fs.Parse({"-h"}, &err), FlagSet::Outcome::kHelp);
  EXPECT_EQ(fs.Parse({"--help"}, &err), FlagSet::Outcome::kHelp);
}

TEST(Flags, UsageListsEveryOptionSorted) {
  Opts o;
  FlagSet fs = makeSet(o);
  EXPECT_EQ(fs.Usage(),
            "Usage of vantrel:\n"
            "  -data string\n    \tdata folder\n"
            "  -no-window\n    \tno window\n"
            "  -port int\n    \tlocal port\n"
            "  -portal string\n    \tportal address (default \"https://portal.example\")\n"
            "  -practice\n    \tpractice car\n"
            "  -practice-volts float\n    \tvolts\n");
}

// What some programs need besides: a repeated option (the dev portal's
// --shop), arguments between the options (vantrel-rec FILE --json), none at
// all (the tools), and whether an option was given (vantrel-relay's
// exclusive --drop-every and --drop-between).
TEST(Flags, RepeatedInterspersedNoArguments) {
  struct Case {
    std::vector<std::string> args;
    bool interspersed = false, noArguments = false;
    FlagSet::Outcome want = FlagSet::Outcome::kOK;
    std::vector<std::string> shops, rest;
    std::string name, err;
    bool json = false;
    std::vector<std::string> given;
  };
  using enum FlagSet::Outcome;
  std::vector<Case> cases = {
      {.args = {"--shop", "Norte", "-shop=Sur", "--name=x", "-name", "y"},
       .shops = {"Norte", "Sur"},
       .name = "y",
       .given = {"name", "shop"}},
      {.args = {"-json"}, .json = true, .given = {"json"}},
      {.args = {"-json=false"}, .given = {"json"}},
      {.args = {"rec.gz", "-json", "--name", "out"}, .rest = {"rec.gz", "-json", "--name", "out"}},
      {.args = {"rec.gz", "-json", "--name", "out", "two"},
       .interspersed = true,
       .rest = {"rec.gz", "two"},
       .name = "out",
       .json = true,
       .given = {"json", "name"}},
      {.args = {"a", "--", "-json", "b"}, .interspersed = true, .rest = {"a", "-json", "b"}},
      {.args = {"-json", "-"}, .interspersed = true, .rest = {"-"}, .json = true, .given = {"json"}},
      {.args = {"-json"}, .noArguments = true, .json = true, .given = {"json"}},
      {.args = {"-json", "extra", "-name", "x"},
       .noArguments = true,
       .want = kError,
       .err = "unexpected argument \"extra\""},
      {.args = {"--", "x y"}, .noArguments = true, .want = kError, .err = "unexpected argument \"x y\""},
      {.args = {"a", "-json"},
       .interspersed = true,
       .noArguments = true,
       .want = kError,
       .err = "unexpected argument \"a\""},
      {.args = {"-shop"}, .want = kError, .err = "flag needs an argument: -shop"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> shops;
    std::string name;
    bool json = false;
    FlagSet fs("devportal");
    fs.Strings("shop", &shops, "a shop");
    fs.String("name", &name, "a name");
    fs.Bool("json", &json, "JSON");
    if (c.interspersed) fs.Interspersed();
    if (c.noArguments) fs.NoArguments();
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    std::string err;
    EXPECT_EQ(fs.Parse(c.args, &err), c.want) << label;
    EXPECT_EQ(err, c.err) << label;
    if (c.want != kOK) continue;
    EXPECT_EQ(shops, c.shops) << label;
    EXPECT_EQ(name, c.name) << label;
    EXPECT_EQ(json, c.json) << label;
    EXPECT_EQ(fs.Rest(), c.rest) << label;
    for (const char* f : {"shop", "name", "json"}) {
      bool want = std::find(c.given.begin(), c.given.end(), f) != c.given.end();
      EXPECT_EQ(fs.Given(f), want) << label << ": " << f;
    }
  }
}

// The ending every program shares: help is status 0, a wrong command line
// 2; the texts are reported without their last line feed.
TEST(Flags, ParseCommandLineReportsAndGivesTheStatus) {
  struct Case {
    std::vector<std::string> args;
    bool ownUsage;
    std::optional<int> status;
    std::vector<std::string> report;
  };
  const std::string generated = "Usage of vantrel-vci:\n  -list\n    \tlist the VCIs";
  const std::string own = "usage: vantrel-relay [--tcp HOST:PORT]\n  --tcp  raw TCP rooms";
  std::vector<Case> cases = {
      {{"-list"}, false, std::nullopt, {}},
      {{"-h"}, false, 0, {generated}},
      {{"-list", "--help"}, true, 0, {own}},
      {{"-help=x"}, false, 0, {generated}},
      {{"-bogus"}, false, 2, {"flag provided but not defined: -bogus", generated}},
      {{"--tcp"}, true, 2, {"flag provided but not defined: -tcp", own}},
  };
  for (const auto& c : cases) {
    bool list = false;
    FlagSet fs("vantrel-vci");
    fs.Bool("list", &list, "list the VCIs");
    if (c.ownUsage) fs.SetUsage(own + "\n");
    std::vector<std::string> got;
    EXPECT_EQ(fs.ParseCommandLine(c.args, [&](std::string_view t) { got.emplace_back(t); }), c.status)
        << c.args[0];
    EXPECT_EQ(got, c.report) << c.args[0];
    EXPECT_EQ(fs.Usage(), (c.ownUsage ? own : generated) + "\n");
  }
}

}  // namespace
}  // namespace vantrel::base
