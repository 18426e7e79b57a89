// The command-line parser of every program in the tree (the desktop
// program, the VCI helper, the tools, benchmarks and test programs), in the
// manner of Go's flag package: options start with one or two dashes ("-port"
// and "--port" are the same); a value follows after "=" or as the next
// argument; a boolean is set by its bare name (or "=true"/"=false", never by
// the next argument). "-h", "-help" and "--help" ask for the usage text.
// Parsing stops at the first argument that is not an option (or, with
// Interspersed, collects it and goes on), and after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The options. What the target holds when it is named is the default
  // (shown by Usage()). A program with a usage text of its own may leave
  // out the help.
  void Bool(const std::string& name, bool* target, std::string help = {});
  void String(const std::string& name, std::string* target, std::string help = {});
  void Int(const std::string& name, int* target, std::string help = {});
  void Double(const std::string& name, double* target, std::string help = {});
  // An option that may be given again: each value is appended to the target.
  void Strings(const std::string& name, std::vector<std::string>* target, std::string help = {});

  // Arguments that are not options may stand between them ("FILE --json");
  // Rest() has them all, in their order.
  void Interspersed() { interspersed_ = true; }
  // The program takes nothing but options: an argument left after them is
  // an error ("unexpected argument \"x\"").
  void NoArguments() { noArguments_ = true; }
  // The program's own usage text, in place of the list of its options.
  void SetUsage(std::string text) { usage_ = std::move(text); }

  enum class Outcome { kOK, kHelp, kError };
  // Sets the targets from `args` (without the program name). On kError,
  // `error` says what was wrong.
  Outcome Parse(const std::vector<std::string>& args, std::string* error);

  // Parse, and what every program does with its outcome: on kHelp the usage
  // text is reported and the status is 0; on kError the error and then the
  // usage text, and the status is 2. Nothing when the program goes on. The
  // texts go to standard error, or to `report` when given, each without its
  // last line feed.
  std::optional<int> ParseCommandLine(const std::vector<std::string>& args);
  std::optional<int> ParseCommandLine(const std::vector<std::string>& args,
                                      const std::function<void(std::string_view)>& report);

  // The arguments left after the options (with Interspersed, every one that
  // is not an option).
  const std::vector<std::string>& Rest() const { return rest_; }
  // Whether the option was on the command line (its target may hold its
  // default either way).
  bool Given(const std::string& name) const { return given_.contains(name); }
  // The text of SetUsage, or "Usage of <program>:" and one entry per option,
  // sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kInt, kDouble, kStrings };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string def;  // the default, as text
  };
  bool set(const std::string& name, Flag& f, const std::string& value, std::string* error);

  std::string program_;
  std::map<std::string, Flag> flags_;
  bool interspersed_ = false;
  bool noArguments_ = false;
  std::optional<std::string> usage_;
  std::vector<std::string> rest_;
  std::set<std::string> given_;
};

}  // namespace vantrel::base
