// What the fake usbipd and usbip programs share: the scenario folder named by
// VANTREL_FAKE_USB, the call log, and the scripted answers a scenario can
// put in place of a command's own behaviour. Plain standard C++, so the same
// source builds natively and for Windows.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::usbstand {

namespace fs = std::filesystem;

// The scenario folder. Under Wine the variable may hold the Unix path the
// test made; Wine shows the Unix root as drive Z:.
inline std::optional<fs::path> ScenarioDir() {
  const char* v = std::getenv("VANTREL_FAKE_USB");
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string s = v;
#ifdef _WIN32
  if (s.front() == '/') {
    s = "Z:" + s;
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
#endif
  return fs::path(s);
}

inline std::optional<std::string> ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes through a temporary name, so a concurrent reader never sees half a
// file.
inline bool WriteText(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f || !(f << text) || !f.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

inline std::optional<long> NumberIn(const fs::path& p) {
  auto t = ReadText(p);
  if (!t) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(t->c_str(), &end, 10);
  if (end == t->c_str()) return std::nullopt;
  return n;
}

// One command line of one run of a fake tool.
struct Call {
  std::string tool;               // "usbipd" or "usbip"
  std::vector<std::string> args;  // after the program name
  fs::path dir;

  const std::string& Command() const {
    static const std::string none;
    return args.empty() ? none : args[0];
  }
  fs::path File(const std::string& suffix) const { return dir / (Command() + suffix); }
  std::optional<std::string> Value(const std::string& a, const std::string& b = "") const {
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == a || (!b.empty() && args[i] == b)) return args[i + 1];
    }
    return std::nullopt;
  }
  bool Has(const std::string& a, const std::string& b = "") const {
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == a || (!b.empty() && args[i] == b)) return true;
    }
    return false;
  }
};

// Appends "TOOL ARGS..." to calls.log in the scenario folder.
inline void Record(const Call& c) {
  std::string line = c.tool;
  for (const auto& a : c.args) line += " " + a;
  line += "\n";
  if (std::FILE* f = std::fopen((c.dir / "calls.log").string().c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// The scripted part of a run, per command C (the first argument):
//   C.hang     exists: sleep its number of seconds (300 when empty), far
//              beyond the caller's time limit, then exit 124;
//   C.denied   a number N > 0: this run fails as a refusal for missing
//              rights (exit 1) and N goes down by one, so that the caller's
//              elevated retry then succeeds;
//   C.out, C.err, C.exit  any of them exists: print C.out on standard
//              output and C.err on standard error and exit with C.exit (0
//              when absent), instead of the command's own behaviour.
// Returns the exit code when the run is scripted, nullopt otherwise.
inline std::optional<int> Scripted(const Call& c) {
  if (fs::exists(c.File(".hang"))) {
    long secs = NumberIn(c.File(".hang")).value_or(300);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    return 124;
  }
  if (auto n = NumberIn(c.File(".denied")); n && *n > 0) {
    WriteText(c.File(".denied"), std::to_string(*n - 1) + "\n");
    std::cerr << c.tool << ": error: Access denied. Run it again as administrator.\n";
    return 1;
  }
  auto out = ReadText(c.File(".out"));
  auto err = ReadText(c.File(".err"));
  auto code = NumberIn(c.File(".exit"));
  if (!out && !err && !code && !fs::exists(c.File(".exit"))) return std::nullopt;
  if (out) std::cout << *out << std::flush;
  if (err) std::cerr << *err << std::flush;
  return static_cast<int>(code.value_or(0));
}

// The common start of both fakes' main: the scenario folder, the record of
// the call, and the scripted answer. Sets `call`; returns an exit code when
// the run is over already.
inline std::optional<int> Begin(const char* tool, int argc, char** argv, Call& call) {
  call.tool = tool;
  call.args.assign(argv + 1, argv + argc);
  auto dir = ScenarioDir();
  if (!dir) {
    std::cerr << tool << " (fake): VANTREL_FAKE_USB names no scenario folder\n";
    return 2;
  }
  call.dir = *dir;
  Record(call);
  return Scripted(call);
}

}  // namespace vantrel::usbstand
