/*
 * Tests writing a file through a temporary. writeJSON creates missing parent folders with mode
 * 0700 and the file with mode 0600, and replaces the whole content. When a write or rename fails,
 * it keeps the old file and leaves no temporary behind. A TempFile's name is the target's path
 * plus a dot, ending in ".tmp", and its link() refuses an existing target. names_in lists a folder
 * so each test can check that no stray temporary remains.
 */
#include "enrollment/temp_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "enrolling.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace velkin::enrollment {
namespace {

using velkin::testing::error_of;
using velkin::testing::read_file;
using velkin::testing::TempDir;

// Returns bare file names, sorted, so tests can compare against a fixed vector whatever order the
// directory iteration yields.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteJSON, CreatesOwnerOnlyFolderAndFileAndReplacesWhole) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/status.json";
  writeJSON(path, R"({"v":1})");
  EXPECT_EQ(mode_of(dir.path() + "/a"), 0700);
  EXPECT_EQ(mode_of(dir.path() + "/a/b"), 0700);
  EXPECT_EQ(mode_of(path), 0600);
  writeJSON(path, R"({"v":2})");
  EXPECT_EQ(read_file(path), R"({"v":2})");
  // Only the target is left after two writes, so neither write left its temporary behind.
  EXPECT_EQ(names_in(dir.path() + "/a/b"), std::vector<std::string>{"status.json"});
}

TEST(WriteJSON, AFailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.path() + "/status.json";
  writeJSON(path, "old");
  {
    // The temporary is created, then its write fails part way.
    FileSizeLimit limit(8);
    // Only the first six characters are compared, so the rest of the message, such as the path,
    // may vary.
    EXPECT_EQ(error_of([&] { writeJSON(path, std::string(64, 'x')); }).substr(0, 6), "write ");
  }
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"status.json"});

  // The rename fails: the target is a folder.
  const std::string folder = dir.path() + "/taken";
  std::filesystem::create_directory(folder + "/");
  std::filesystem::create_directory(folder + "/inside");
  // error_of yields "no error" when nothing was thrown, so this only requires that some error was
  // reported.
  EXPECT_NE(error_of([&] { writeJSON(folder, "x"); }), "no error");
  // The failed rename left no temporary beside the existing entries.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"status.json", "taken"}));
}

TEST(TempFile, LinkNeverReplacesAnExistingTarget) {
  TempDir dir;
  const std::string target = dir.write("id.json", "first");
  std::string name;
  {
    TempFile second(target, "second");
    name = second.name();
    // The temporary starts with the target's path and a dot, so it sits in the same folder as the
    // target.
    EXPECT_EQ(name.substr(0, target.size() + 1), target + ".");
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    EXPECT_EQ(mode_of(name), 0600);
    // link() reports false because "id.json" already exists.
    EXPECT_FALSE(second.link());
  }
  EXPECT_EQ(read_file(target), "first");
  // mode_of gives -1 for a missing path, so leaving the scope removed the unlinked temporary.
  EXPECT_EQ(mode_of(name), -1);
}

}  // namespace
}  // namespace velkin::enrollment
