// A command-line parser in the usual flag style: options start with one or
// two dashes; a value follows after "=" or as the next argument; booleans are
// set by their bare name (or "=true"/"=false"). Parsing stops at the first
// argument that is not an option, or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantrel::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(const std::string& name, bool* target, std::string help);
  void String(const std::string& name, std::string* target, std::string help);
  void Int(const std::string& name, int* target, std::string help);
  void Double(const std::string& name, double* target, std::string help);

  enum class Outcome { kOK, kHelp, kError };
  // Sets the targets from `args` (without the program name). On kError,
  // `error` says what was wrong; the caller prints it and Usage() and ends
  // with status 2. On kHelp ("-h", "-help") it prints Usage() and ends with 0.
  Outcome Parse(const std::vector<std::string>& args, std::string* error);
  // Arguments left after the options.
  const std::vector<std::string>& Rest() const { return rest_; }
  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kInt, kDouble };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string def;  // the default, as text
  };
  bool set(const std::string& name, Flag& f, const std::string& value, std::string* error);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vantrel::cmd
