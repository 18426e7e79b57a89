/*
 * Reads the command line into one of three modes and runs it on the given stream. Run parses the
 * options, installs the vendor report, then tries listing, the bus server and the J2534 server in
 * that order, so the first mode that was set wins. Results and protocol data go to the stream,
 * while messages go only to the error callback, which keeps them out of what the peer reads.
 */
#include "cmd/vantrel-vci/helper.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "j2534rpc/server.h"
#include "passthru/passthru.h"
#include "vci/driver.h"
#include "vci/j2534bus.h"
#include "vci/simj2534.h"

namespace vantrel::vcihelper {

namespace {

constexpr std::string_view kNotByHand =
    "vantrel-vci is started by the Vantrel app; it is not meant to be opened by hand.";

struct flagInfo {
  const char* name;
  const char* arg;  // nullptr: a boolean set by its bare name
  const char* help;
};

// Only the usage text is built from this table. parse() compares the names itself, so a new option
// has to be added in both places, and the entries stand in the order they are printed.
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
    // A lone "-" counts as a plain argument. The size test also has to come first, because the
    // next line reads a[1].
    if (a.size() < 2 || a[0] != '-') return parsed::kOK;
    // At most two dashes are taken off, so "---list" leaves "-list", which the check below
    // refuses.
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = fmt::format("bad flag syntax: {}", a);
      return parsed::kError;
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // The value is cut out before `name` is shortened, as both come from the same view. Only the
      // first '=' splits: "-serve=a=b" gives the value "a=b".
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return parsed::kHelp;
    if (name == "list") {
      // A bare -list means true and leaves the next argument alone; a value can only be attached
      // with '='.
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
      // The next argument is taken whatever it looks like, so "-serve -list" asks for a device
      // called "-list". Advancing `i` keeps it from being read again as an option.
      value = args[++i];
    }
    (name == "serve" ? o.serve : o.j2534) = std::string(*value);
  }
  return parsed::kOK;
}

// The installed devices as one JSON array ("practice" never appears: the
// practice car is the desktop program's own).
base::Result<std::string> listDevices() {
  auto devs = vci::ListDevices();
  if (!devs) return base::Fail(devs.error());
  auto arr = nlohmann::ordered_json::array();
  for (const auto& d : *devs) arr.push_back({{"id", d.ID}, {"name", d.Name}, {"vendor", d.Vendor}});
  return arr.dump();
}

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

  // What the vendor's library answered out of bounds goes to standard
  // error: the desktop program keeps the first lines of it.
  vci::SetVendorReport([&](std::string_view line) { errLine(fmt::format("vantrel-vci: {}", line)); });
  // The report callback refers to `errLine`, which is the caller's and need not outlive this call.
  // The destructor removes the callback on every return below.
  struct unset {
    ~unset() { vci::SetVendorReport(nullptr); }
  } unsetReport;

  if (o.list) {
    auto list = listDevices();
    if (!list) return failed(list.error().Text(), 1);
    if (auto st = base::WriteAll(io, *list + "\n"); !st) return failed(st.error().Text(), 1);
    return 0;
  }
  // An empty ID is the same as no option at all, so `-j2534 ""` falls through to the message at
  // the end.
  if (!o.serve.empty()) {
    auto dev = vci::OpenDevice(o.serve);
    if (!dev) return failed(dev.error().Text(), 2);
    // The server closes the bus on every way out.
    if (auto st = passthru::Serve(io, *dev->bus); !st) return failed(st.error().Text(), 1);
    return 0;
  }
  if (!o.j2534.empty()) {
    std::unique_ptr<j2534rpc::Driver> device;
    if (o.j2534 == "practice") {
      device = std::make_unique<vci::SimJ2534>(vci::PracticeCar());
    } else {
      auto api = vci::OpenJ2534API(o.j2534);
      if (!api) return failed(api.error().Text(), 2);
      // Ownership moves to `device` because `api` ends with this block, while the driver is needed
      // until serving is over.
      device = std::move(api->api);
    }
    if (auto st = j2534rpc::Serve(io, *device); !st) return failed(st.error().Text(), 1);
    return 0;
  }
  errLine(kNotByHand);
  return 2;
}

}  // namespace vantrel::vcihelper
