#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace velkin::base {

// Command-line flags with the conventions operators already know from the
// system's other tools: one or two dashes, "-name=value" or "-name value",
// booleans without a separate value, "--" ending the flags, and the same
// complaint and usage texts, byte for byte.
class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string program_name);

  // The target receives the default at once and the parsed value later; it
  // must outlive the set. A name that is empty, starts with "-", contains "="
  // or is defined twice throws Error.
  void add_string(std::string name, std::string* target, std::string default_value,
                  std::string usage);
  void add_bool(std::string name, bool* target, bool default_value, std::string usage);

  // Parses the arguments after the program name. On Error the complaint and
  // the usage have been written to `err`; on Help (an undefined -h or -help)
  // only the usage. Flags parsed before a failure keep their values.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments left after the flags.
  const std::vector<std::string>& positional() const { return positional_; }

  // "Usage of <program>:" followed by every flag, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string default_text;
    std::string* string_target = nullptr;
    bool* bool_target = nullptr;
  };

  void define(std::string name, Flag flag);
  Outcome fail(std::ostream& err, const std::string& message) const;

  std::string program_name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the usage lists them
  std::vector<std::string> positional_;
};

}  // namespace velkin::base
