/*
 * Checks FlagSet through one sample set of options covering the four kinds of value. makeSet ties
 * a FlagSet to an Opts, Parse writes into that Opts, and the tests compare it with the expected
 * values or compare the error text. The usage test fixes the exact layout and order of the help.
 */
#include "cmd/vantrel/flags.h"

#include <gtest/gtest.h>

namespace vantrel::cmd {
namespace {

// These initial values double as the registered defaults, so Opts{} in a case means that parsing
// changed nothing.
struct Opts {
  bool practice = false;
  bool noWindow = false;
  double volts = 0;
  std::string portal = "https://portal.example";
  std::string data;
  int port = 0;
};

// The returned set holds pointers into `o`, which must therefore outlive it. Returning the set by
// value is fine, since no pointer leads into the set itself.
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
  // Builds an expected result from the defaults plus the changes made by `f`, so a case names only
  // the fields that differ.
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
    // Each case gets fresh options and a fresh set, otherwise values stored by one case would show
    // up in the next.
    Opts o;
    FlagSet fs = makeSet(o);
    std::string err;
    ASSERT_EQ(fs.Parse(c.args, &err), FlagSet::Outcome::kOK) << err;
    EXPECT_EQ(o.practice, c.want.practice);
    EXPECT_EQ(o.noWindow, c.want.noWindow);
    // Exact comparison works here because 11.5 has an exact binary form.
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
  // Most messages name the option with a single dash however it was typed, so "--uninstal" is
  // reported as "-uninstal". The syntax error quotes the argument as written.
  std::vector<Case> cases = {
      {{"--uninstal"}, "flag provided but not defined: -uninstal"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-practice=maybe"}, "invalid value \"maybe\" for flag -practice: parse error"},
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
  // "h" and "help" are not registered in this set, which is why they give kHelp and not an
  // unknown-flag error.
  EXPECT_EQ(fs.Parse({"-h"}, &err), FlagSet::Outcome::kHelp);
  EXPECT_EQ(fs.Parse({"--help"}, &err), FlagSet::Outcome::kHelp);
}

TEST(Flags, UsageListsEveryOptionSorted) {
  Opts o;
  FlagSet fs = makeSet(o);
  // Only "portal" shows a default, because the others start as false, 0 or empty. Booleans carry
  // no type word, and the order is by name, not by registration.
  EXPECT_EQ(fs.Usage(),
            "Usage of vantrel:\n"
            "  -data string\n    \tdata folder\n"
            "  -no-window\n    \tno window\n"
            "  -port int\n    \tlocal port\n"
            "  -portal string\n    \tportal address (default \"https://portal.example\")\n"
            "  -practice\n    \tpractice car\n"
            "  -practice-volts float\n    \tvolts\n");
}

}  // namespace
}  // namespace vantrel::cmd
