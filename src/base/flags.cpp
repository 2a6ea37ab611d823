/*
 * Parses command-line flags straight into variables the caller owns. add_string and add_bool
 * record each flag in a name-ordered map through define, which rejects bad or repeated names. They
 * also write the default into the target at once. parse walks the arguments left to right and
 * writes each value into its target as it goes, so a later failure leaves earlier values set. A
 * failure prints its message followed by usage(), which renders the map in name order.
 */
#include "base/flags.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/quote.h"

namespace velkin::base {

namespace {

// Only these twelve spellings are accepted; "yes", "TrUe" or "" give nullopt, which parse reports
// as a parse error.
std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Each newline gets the same four-space-and-tab indent that usage() puts before the first line, so
// continuation lines line up under it.
std::string replace_newlines(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\n    \t";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

void FlagSet::add_string(std::string name, std::string* target, std::string default_value,
                         std::string usage) {
  // default_value is copied into default_text here before being moved into the target. The target
  // is written only after define accepts the name, so a rejected flag leaves its target untouched.
  Flag flag{std::move(usage), default_value, target, nullptr};
  define(std::move(name), std::move(flag));
  *target = std::move(default_value);
}

void FlagSet::add_bool(std::string name, bool* target, bool default_value, std::string usage) {
  // A boolean default is kept as the text "true" or "false"; usage() compares against "false" to
  // decide whether to show it.
  Flag flag{std::move(usage), default_value ? "true" : "false", nullptr, target};
  define(std::move(name), std::move(flag));
  *target = default_value;
}

void FlagSet::define(std::string name, Flag flag) {
  // Mistakes of the program itself, never of its user.
  if (name.empty() || name[0] == '-') throw Error("flag " + quote(name) + " begins with -");
  if (name.find('=') != std::string::npos) throw Error("flag " + quote(name) + " contains =");
  if (flags_.contains(name)) {
    // The program name is prefixed when there is one, e.g. "tool flag redefined: v".
    throw Error((program_name_.empty() ? "" : program_name_ + " ") + "flag redefined: " + name);
  }
  flags_.emplace(std::move(name), std::move(flag));
}

FlagSet::Outcome FlagSet::fail(std::ostream& err, const std::string& message) const {
  err << message << '\n' << usage();
  return Outcome::Error;
}

// positional_ is cleared first, so a failed parse leaves it empty rather than holding the previous
// call's list.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  positional_.clear();
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag, or a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects "---x", "-=x" and "--=x"; "--x" and "-x" both name "x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(err, "bad flag syntax: " + arg);
    }
    ++next;

    std::optional<std::string> value;
    // The split is at the first '=', so "-out=a=b" gives name "out" and value "a=b"; "-out=" gives
    // an empty value, which a string flag accepts.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help are special only while undefined; a defined "h" is parsed like any other
      // flag.
      if (name == "help" || name == "h") {
        err << usage();
        return Outcome::Help;
      }
      return fail(err, "flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;

    if (flag.bool_target != nullptr) {
      // A boolean never consumes the next argument: "-version false" leaves
      // "false" as the first positional argument.
      if (!value) {
        *flag.bool_target = true;
      } else if (const auto parsed = parse_bool(*value)) {
        *flag.bool_target = *parsed;
      } else {
        *flag.bool_target = false;
        // The target has already been set to false when the bad value is reported.
        return fail(err,
                    "invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
      }
    } else {
      // The next argument is taken whatever it looks like, so "-out -v" sets out to "-v".
      if (!value && next < args.size()) value = args[next++];
      if (!value) return fail(err, "flag needs an argument: -" + name);
      *flag.string_target = std::move(*value);
    }
  }
  // Everything from the stop point on is positional, including later arguments that look like
  // flags.
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out =
      program_name_.empty() ? std::string("Usage:\n") : "Usage of " + program_name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; otherwise the type
    // does, and a boolean shows none.
    std::string text = flag.usage;
    std::string value_name = flag.bool_target != nullptr ? "" : "string";
    // Only the first pair of back quotes counts: "write to `file`" gives "  -out file" and the
    // text "write to file".
    if (const auto open = text.find('`'); open != std::string::npos) {
      if (const auto close = text.find('`', open + 1); close != std::string::npos) {
        value_name = text.substr(open + 1, close - open - 1);
        text = text.substr(0, open) + value_name + text.substr(close + 1);
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter booleans keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replace_newlines(text);
    // A string default is shown quoted only when non-empty; a boolean default only when it is
    // true.
    if (flag.string_target != nullptr && !flag.default_text.empty()) {
      line += " (default " + quote(flag.default_text) + ")";
    } else if (flag.bool_target != nullptr && flag.default_text != "false") {
      line += " (default " + flag.default_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace velkin::base
