#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::base {
namespace {

struct Case {
  std::string input;
  std::string want;
};

TEST(Paths, Clean) {
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"///a//", "/a"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b/./c/..", "a/b"},
      {"a/b/c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/../../x/../y", "/y"},
      {"/a/b/../../..", "/"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b..", "..a/b.."},
      {".hidden/./x", ".hidden/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.input), c.want) << '"' << c.input << '"';
}

TEST(Paths, Join) {
  struct JoinCase {
    std::vector<std::string> parts;
    std::string want;
  };
  const std::vector<JoinCase> cases = {
      {{"dir", "app.db"}, "dir/app.db"},
      {{".", "x"}, "x"},
      {{"", ""}, ""},
      {{""}, ""},
      {{"", "x"}, "x"},
      {{"x", ""}, "x"},
      {{"", "/x"}, "/x"},
      {{"/", "x"}, "/x"},
      {{"/etc/app", "data", "state.json"}, "/etc/app/data/state.json"},
      {{"a/", "/b/"}, "a/b"},
      {{"a", "..", "..", "b"}, "../b"},
      {{"/a", "../../b"}, "/b"},
      {{"a", "/abs"}, "a/abs"},
      {{".", "."}, "."},
      {{"", ".", ""}, "."},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.parts.size()) {
      case 1:
        got = join_path({c.parts[0]});
        break;
      case 2:
        got = join_path({c.parts[0], c.parts[1]});
        break;
      case 3:
        got = join_path({c.parts[0], c.parts[1], c.parts[2]});
        break;
      case 4:
        got = join_path({c.parts[0], c.parts[1], c.parts[2], c.parts[3]});
        break;
    }
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.parts);
  }
  EXPECT_EQ(join_path({}), "");
}

TEST(Paths, Dir) {
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"config.json", "."},
      {"./config.json", "."},
      {"conf/config.json", "conf"},
      {"/a/b/c.json", "/a/b"},
      {"/x", "/"},
      {"/", "/"},
      {"//x", "/"},
      {"a/", "a"},
      {"a/b/", "a/b"},
      {"a//b", "a"},
      {"../x", ".."},
      {"a/../b/c", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(dir_path(c.input), c.want) << '"' << c.input << '"';
}

TEST(Paths, IsAbs) {
  EXPECT_TRUE(is_abs_path("/"));
  EXPECT_TRUE(is_abs_path("/a/b"));
  EXPECT_TRUE(is_abs_path("//a"));
  EXPECT_FALSE(is_abs_path(""));
  EXPECT_FALSE(is_abs_path("."));
  EXPECT_FALSE(is_abs_path("a/b"));
  EXPECT_FALSE(is_abs_path("./a"));
  EXPECT_FALSE(is_abs_path("../a"));
  EXPECT_FALSE(is_abs_path("~/a"));
}

}  // namespace
}  // namespace velkin::base
