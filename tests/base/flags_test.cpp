/*
 * Tests FlagSet, which binds named string and boolean flags to variables the caller owns. Defining
 * a flag stores its default into the variable at once. parse then walks the arguments left to
 * right and writes each value as it meets it. It stops at the first non-flag argument or after
 * "--", and keeps the rest as positional arguments. Errors and help text go to the given stream
 * and are reported through Outcome, while a bad definition throws Error.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/errors.h"

namespace velkin::base {
namespace {

// Flags are sorted by name, and a string flag is followed by its value placeholder. Help sits on
// an indented, tab-prefixed line. A default is shown only when it is neither empty nor false, so
// backup and version show none.
constexpr char kUsage[] =
    "Usage of velkin-app-agent:\n"
    "  -backup string\n"
    "    \tlocal SDK consistent SQLite snapshot to new absolute path\n"
    "  -config string\n"
    "    \tApp configuration (default \"config.local.json\")\n"
    "  -version\n"
    "    \tprint version\n";

// The agent's command line.
struct AgentFlags {
  FlagSet set{"velkin-app-agent"};
  std::string config, backup;
  bool version = true;  // overwritten by the default

  AgentFlags() {
    // Defined out of order: the usage sorts them.
    set.add_bool("version", &version, false, "print version");
    set.add_string("config", &config, "config.local.json", "App configuration");
    set.add_string("backup", &backup, "",
                   "local SDK consistent SQLite snapshot to new absolute path");
  }
};

TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  AgentFlags f;
  EXPECT_EQ(f.set.usage(), kUsage);
  EXPECT_EQ(f.config, "config.local.json");
  EXPECT_EQ(f.backup, "");
  EXPECT_FALSE(f.version);
}

TEST(FlagSet, ParsesAcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, backup;
    bool version;
    std::vector<std::string> positional;
  };
  const std::string def = "config.local.json";
  // A single or double leading dash is the same. Booleans accept 1, t, T, TRUE, true and True, and
  // the matching false spellings. A repeated flag keeps its last value. Parsing stops at the first
  // non-flag argument, including "-" and the empty string. A first "--" is consumed, while a
  // second one becomes positional.
  const Case cases[] = {
      {{}, def, "", false, {}},
      {{"-config", "a.json"}, "a.json", "", false, {}},
      {{"--config", "a.json"}, "a.json", "", false, {}},
      {{"-config=a.json"}, "a.json", "", false, {}},
      {{"--config=a=b"}, "a=b", "", false, {}},
      {{"-config="}, "", "", false, {}},
      {{"-config", "-version"}, "-version", "", false, {}},  // a string takes the next argument
      {{"-config", "a", "-config", "b"}, "b", "", false, {}},
      {{"-version"}, def, "", true, {}},
      {{"--version"}, def, "", true, {}},
      {{"-version", "false"}, def, "", true, {"false"}},  // booleans never take the next argument
      {{"-version=1"}, def, "", true, {}},
      {{"-version=t"}, def, "", true, {}},
      {{"-version=T"}, def, "", true, {}},
      {{"-version=TRUE"}, def, "", true, {}},
      {{"-version=true"}, def, "", true, {}},
      {{"-version=True"}, def, "", true, {}},
      {{"-version", "-version=0"}, def, "", false, {}},
      {{"-version", "-version=f"}, def, "", false, {}},
      {{"-version", "-version=F"}, def, "", false, {}},
      {{"-version", "-version=FALSE"}, def, "", false, {}},
      {{"-version", "-version=false"}, def, "", false, {}},
      {{"-version", "-version=False"}, def, "", false, {}},
      {{"-backup", "/b", "-version", "x", "-config", "c"}, def, "/b", true, {"x", "-config", "c"}},
      {{"--", "-version"}, def, "", false, {"-version"}},
      {{"-version", "--", "--", "a"}, def, "", true, {"--", "a"}},
      {{"-", "-version"}, def, "", false, {"-", "-version"}},
      {{"", "-version"}, def, "", false, {"", "-version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    AgentFlags f;
    std::ostringstream err;
    EXPECT_EQ(f.set.parse(c.args, err), FlagSet::Outcome::Ok);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.backup, c.backup);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.set.positional(), c.positional);
  }
}

TEST(FlagSet, ErrorsPrintComplaintThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Config", "a"}, "flag provided but not defined: -Config"},
      {{"-config", "a", "-nope"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--backup"}, "flag needs an argument: -backup"},
      {{"-version=x"}, "invalid boolean value \"x\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version=a\"b\\\n\t\x01\x7f\xff\xc3\xa9"},
       "invalid boolean value \"a\\\"b\\\\\\n\\t\\x01\\x7f\\xff\xc3\xa9\" for -version: parse "
       "error"},
      {{"-version=\xc2\xa0\xe2\x80\xa8\xf0\x9f\x98\x80"},
       "invalid boolean value \"\\u00a0\\u2028\xf0\x9f\x98\x80\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    AgentFlags f;
    std::ostringstream err;
    EXPECT_EQ(f.set.parse(c.args, err), FlagSet::Outcome::Error);
    EXPECT_EQ(err.str(), c.message + "\n" + kUsage);
  }
}

TEST(FlagSet, ValuesBeforeAnErrorStay) {
  AgentFlags f;
  std::ostringstream err;
  // Arguments take effect in order and an error does not undo earlier ones, so config keeps "a".
  EXPECT_EQ(f.set.parse({"-config", "a", "-version", "-version=bad"}, err),
            FlagSet::Outcome::Error);
  EXPECT_EQ(f.config, "a");
  EXPECT_FALSE(f.version);  // a bad boolean leaves false behind
}

TEST(FlagSet, UndefinedHelpPrintsOnlyUsage) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(arg);
    AgentFlags f;
    std::ostringstream err;
    // An undefined help flag, in any dash form or even with a value, ends parsing with only the
    // usage printed. Because of this, the undefined -x after it never produces a complaint.
    EXPECT_EQ(f.set.parse({"-config", "a", arg, "-x"}, err), FlagSet::Outcome::Help);
    EXPECT_EQ(err.str(), kUsage);
  }
}

TEST(FlagSet, DefinedHelpIsAnOrdinaryFlag) {
  FlagSet set("p");
  bool help = false;
  set.add_bool("help", &help, false, "more");
  std::ostringstream err;
  EXPECT_EQ(set.parse({"-help"}, err), FlagSet::Outcome::Ok);
  EXPECT_TRUE(help);
  // Once a program defines help itself, -help sets that flag like any other. Since only the exact
  // name is defined, -h still asks for usage.
  EXPECT_EQ(set.parse({"-h"}, err), FlagSet::Outcome::Help);
}

TEST(FlagSet, UsageFormatsEdgeCases) {
  FlagSet set("");
  bool v = false, on = false;
  std::string name, s, q;
  set.add_bool("v", &v, false, "verbose");
  set.add_bool("on", &on, true, "two\nlines");
  set.add_string("name", &name, "", "a `path` to read");
  set.add_string("s", &s, "x", "short");
  set.add_string("q", &q, "a\"b\\\t\xc3\xa9", "quoted");
  EXPECT_TRUE(on);
  EXPECT_EQ(s, "x");
  // The empty program name drops the "of" part of the header. A back-quoted word in the help
  // replaces the value placeholder and loses its quotes, and multi-line help indents every line. A
  // true boolean default is printed, and string defaults are quoted with escapes. A one-letter
  // boolean keeps its help on the same line after a tab, while the one-letter string s does not.
  EXPECT_EQ(set.usage(),
            "Usage:\n"
            "  -name path\n"
            "    \ta path to read\n"
            "  -on\n"
            "    \ttwo\n"
            "    \tlines (default true)\n"
            "  -q string\n"
            "    \tquoted (default \"a\\\"b\\\\\\t\xc3\xa9\")\n"
            "  -s string\n"
            "    \tshort (default \"x\")\n"
            "  -v\tverbose\n");
}

TEST(FlagSet, BadDefinitionsThrow) {
  FlagSet set("prog");
  std::string s;
  bool b = false;
  set.add_string("config", &s, "", "");
  // Runs one definition and returns the Error text, or "no error", so a definition that succeeds
  // still fails the comparison with a readable value.
  const auto message_of = [](auto&& define) {
    try {
      define();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Redefinition is refused even when the type differs, and the message starts with the set's
  // name.
  EXPECT_EQ(message_of([&] { set.add_bool("config", &b, false, ""); }),
            "prog flag redefined: config");
  EXPECT_EQ(message_of([&] { set.add_bool("-x", &b, false, ""); }), "flag \"-x\" begins with -");
  EXPECT_EQ(message_of([&] { set.add_string("a=b", &s, "", ""); }), "flag \"a=b\" contains =");
}

}  // namespace
}  // namespace velkin::base
