/*
 * Parses command-line options into variables that the caller owns. Registration stores a typed
 * pointer, the help text and the variable's current value as the default to show, so variables get
 * their defaults first and must outlive parsing. Parse splits each option into name and value and
 * hands them to set, which converts by kind and writes through the pointer. ParseCommandLine wraps
 * Parse and reports errors and usage text. Options are applied as they are met, so those before a
 * failing one stay changed.
 */
#include "base/flags.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vantrel::base {

namespace {

// Zero comes out as "0", not "0.000000", which lets Usage recognise it as a default not worth
// showing.
std::string fmtDouble(double v) { return fmt::format("{}", v); }

void toStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

void FlagSet::Bool(const std::string& name, bool* target, std::string help) {
  flags_[name] = {Kind::kBool, target, std::move(help), *target ? "true" : "false"};
}
void FlagSet::String(const std::string& name, std::string* target, std::string help) {
  flags_[name] = {Kind::kString, target, std::move(help), *target};
}
void FlagSet::Int(const std::string& name, int* target, std::string help) {
  flags_[name] = {Kind::kInt, target, std::move(help), std::to_string(*target)};
}
void FlagSet::Double(const std::string& name, double* target, std::string help) {
  flags_[name] = {Kind::kDouble, target, std::move(help), fmtDouble(*target)};
}
// The shown default stays empty even when the vector already holds items; parsed values are
// appended after them.
void FlagSet::Strings(const std::string& name, std::vector<std::string>* target, std::string help) {
  flags_[name] = {Kind::kStrings, target, std::move(help), ""};
}

// Writes the target only once the whole value has converted, so a bad value leaves it as it was.
// On failure the reason goes to *error, which must not be null.
bool FlagSet::set(const std::string& name, Flag& f, const std::string& value, std::string* error) {
  auto bad = [&](const char* why) {
    *error = fmt::format("invalid value \"{}\" for flag -{}: {}", value, name, why);
    return false;
  };
  switch (f.kind) {
    case Kind::kBool: {
      static const std::map<std::string, bool> words = {
          {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
          {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
      auto it = words.find(value);
      if (it == words.end()) {
        *error = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
        return false;
      }
      *static_cast<bool*>(f.target) = it->second;
      return true;
    }
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::kStrings:
      static_cast<std::vector<std::string>*>(f.target)->push_back(value);
      return true;
    case Kind::kInt: {
      int v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc::result_out_of_range) return bad("value out of range");
      // from_chars stops at the first character it cannot use, so "12x" parses as 12 with p short
      // of the end and is refused here. It takes no leading space or plus sign either.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty()) return bad("parse error");
      *static_cast<int*>(f.target) = v;
      return true;
    }
    case Kind::kDouble: {
      char* end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size()) return bad("parse error");
      *static_cast<double*>(f.target) = v;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* error) {
  // A second call starts with fresh lists, but targets keep what an earlier call wrote.
  rest_.clear();
  given_.clear();
  auto done = [&] {
    if (noArguments_ && !rest_.empty()) {
      *error = fmt::format("unexpected argument {:?}", rest_.front());
      return Outcome::kError;
    }
    return Outcome::kOK;
  };
  auto restFrom = [&](size_t i) {
    rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return done();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty string and a lone "-" count as plain arguments.
    if (a.size() < 2 || a[0] != '-') {
      // Here the first plain argument ends option parsing: in "a -v", both land in rest_.
      if (!interspersed_) return restFrom(i);
      rest_.push_back(a);
      continue;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) return restFrom(i + 1);  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *error = fmt::format("bad flag syntax: {}", a);
      return Outcome::kError;
    }
    std::optional<std::string> value;
    // Splits at the first "=", so "-o=a=b" gives "a=b". "-o=" gives an empty value that is
    // present, so the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a program can register its own "h" or "help".
      if (name == "h" || name == "help") return Outcome::kHelp;
      *error = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    Flag& f = it->second;
    given_.insert(name);
    // A bool never takes the next argument: "-v false" sets v to true and leaves "false" as a
    // plain argument; "-v=false" is needed to turn it off.
    if (f.kind == Kind::kBool) {
      if (!set(name, f, value.value_or("true"), error)) return Outcome::kError;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        *error = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      // The next argument is taken even when it starts with a dash, so "-n -5" gives -5.
      value = args[++i];
    }
    if (!set(name, f, *value, error)) return Outcome::kError;
  }
  return done();
}

std::optional<int> FlagSet::ParseCommandLine(const std::vector<std::string>& args) {
  return ParseCommandLine(args, toStderr);
}

// Returns nullopt when the program should carry on, 0 after a help request and 2 after an error.
std::optional<int> FlagSet::ParseCommandLine(const std::vector<std::string>& args,
                                             const std::function<void(std::string_view)>& report) {
  std::string err;
  Outcome o = Parse(args, &err);
  if (o == Outcome::kOK) return std::nullopt;
  std::string usage = Usage();
  // The default reporter adds a newline itself, so one is dropped here to avoid a blank line.
  if (usage.ends_with('\n')) usage.pop_back();
  if (o == Outcome::kError) report(err);
  report(usage);
  return o == Outcome::kHelp ? 0 : 2;
}

std::string FlagSet::Usage() const {
  if (usage_) return *usage_;
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    switch (f.kind) {
      case Kind::kBool:
        break;
      case Kind::kString:
      case Kind::kStrings:
        out += " string";
        break;
      case Kind::kInt:
        out += " int";
        break;
      case Kind::kDouble:
        out += " float";
        break;
    }
    out += "\n    \t" + f.help;
    bool zero = f.def.empty() || f.def == "0" || f.def == "false";
    if (!zero)
      out += f.kind == Kind::kString ? fmt::format(" (default \"{}\")", f.def)
                                     : fmt::format(" (default {})", f.def);
    out += "\n";
  }
  return out;
}

}  // namespace vantrel::base
