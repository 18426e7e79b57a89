#include "cmd/vantrel-vci/helper.h"

#include <optional>

#include "base/error.h"
#include "j2534rpc/server.h"
#include "vci/simj2534.h"

namespace vantrel::vcihelper {

namespace {

constexpr std::string_view kNotByHand =
    "vantrel-vci is started by the Vantrel app; it is not meant to be opened by hand.";
constexpr std::string_view kNotInstalled = "that VCI isn't installed on this computer any more";

struct flagInfo {
  const char* name;
  const char* arg;  // nullptr: a boolean set by its bare name
  const char* help;
};

constexpr flagInfo kFlags[] = {
    {"j2534", "string", "load this VCI's driver and serve the J2534 API on stdin/stdout"},
    {"list", nullptr, "list the installed J2534 VCIs as JSON"},
    {"serve", "string", "open this VCI and serve the pass-thru protocol on stdin/stdout"},
};

struct options {
  bool list = false;
  std::string serve;
  std::string j2534;
};

std::string usage() {
  std::string u = "Usage of vantrel-vci:";
  for (const auto& f : kFlags) {
    u += fmt::format("\n  -{}{}{}\n    \t{}", f.name, f.arg ? " " : "", f.arg ? f.arg : "", f.help);
  }
  return u;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

enum class parsed { kOK, kHelp, kError };

// Options start with one or two dashes; a value follows after "=" or as the
// next argument. Parsing stops at the first argument that is not an option
// or after "--".
parsed parse(const std::vector<std::string>& args, options& o, std::string& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") return parsed::kOK;
    if (a.size() < 2 || a[0] != '-') return parsed::kOK;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = fmt::format("bad flag syntax: {}", a);
      return parsed::kError;
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return parsed::kHelp;
    if (name == "list") {
      auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) {
        err = fmt::format("invalid boolean value \"{}\" for -list", *value);
        return parsed::kError;
      }
      o.list = *b;
      continue;
    }
    if (name != "serve" && name != "j2534") {
      err = fmt::format("flag provided but not defined: -{}", name);
      return parsed::kError;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err = fmt::format("flag needs an argument: -{}", name);
        return parsed::kError;
      }
      value = args[++i];
    }
    (name == "serve" ? o.serve : o.j2534) = std::string(*value);
  }
  return parsed::kOK;
}

// The vendor drivers' side arrives with the J2534 driver host; until then
// no VCI is installed as far as the helper knows.
std::string listDevices() { return "[]"; }

}  // namespace

int Run(const std::vector<std::string>& args, base::Stream& io,
        const std::function<void(std::string_view)>& errLine) {
  options o;
  std::string err;
  switch (parse(args, o, err)) {
    case parsed::kHelp:
      errLine(usage());
      return 0;
    case parsed::kError:
      errLine(err);
      errLine(usage());
      return 2;
    case parsed::kOK:
      break;
  }
  auto failed = [&](const std::string& text, int code) {
    errLine(fmt::format("vantrel-vci: {}", text));
    return code;
  };

  if (o.list) {
    if (auto st = base::WriteAll(io, listDevices() + "\n"); !st) return failed(st.error().Text(), 1);
    return 0;
  }
  if (!o.serve.empty()) return failed(std::string(kNotInstalled), 2);
  if (!o.j2534.empty()) {
    if (o.j2534 != "practice") return failed(std::string(kNotInstalled), 2);
    vci::SimJ2534 device(vci::PracticeCar());
    if (auto st = j2534rpc::Serve(io, device); !st) return failed(st.error().Text(), 1);
    return 0;
  }
  errLine(kNotByHand);
  return 2;
}

}  // namespace vantrel::vcihelper
