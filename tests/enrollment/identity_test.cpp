/*
 * Tests identity(), which creates or reads the JSON file holding an App's enrollment ID and token
 * under a data folder it makes. The file's contents equal to_json of the returned Identity.
 * Concurrent callers all get the single written identity. A failed write leaves no partial or
 * temporary file and can be retried, and a failed read creates nothing.
 */
#include "enrollment/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "enrolling.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace velkin::enrollment {
namespace {

using velkin::testing::TempDir;

const base::Context kCtx = base::Context::background();
constexpr char kUrl[] = "https://platform.example/enroll";

// Counts every entry, files and folders alike; std::filesystem::directory_iterator throws if `dir`
// does not exist.
std::size_t files_in(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(Identity, WithoutCategoryLeavesItOut) {
  TempDir dir;
  const std::string path = dir.path() + "/data/id.json";
  const Identity made = identity(kCtx, "", kUrl, path);
  EXPECT_EQ(velkin::testing::read_file(path), to_json(made));
  // With an empty category the object opens at externalApplicationId: the brace, the quoted
  // 21-letter key, the colon and the opening quote make the 26 characters.
  EXPECT_EQ(to_json(made).substr(0, 26), R"({"externalApplicationId":")");
}

TEST(Identity, ConcurrentCreatorsAllGetTheOneThatWasWritten) {
  TempDir dir;
  const std::string path = dir.path() + "/data/id.json";
  std::vector<Identity> got(8);
  {
    // Each jthread joins when the vector leaves this block, so all eight calls have returned
    // before their results are compared.
    std::vector<std::jthread> threads;
    for (auto& slot : got) {
      threads.emplace_back([&] { slot = identity(kCtx, "games", kUrl, path); });
    }
  }
  std::set<std::string> ids, tokens;
  for (const auto& i : got) {
    ids.insert(i.id);
    tokens.insert(i.token);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(velkin::testing::read_file(path), to_json(got[0]));
  EXPECT_EQ(files_in(dir.path() + "/data"), 1u);  // no temporary left behind
}

TEST(Identity, AFailedWriteLeavesNoFileAndIsTriedAgain) {
  TempDir dir;
  const std::string path = dir.path() + "/data/id.json";
  {
    FileSizeLimit limit(16);  // the token never reaches the disk whole
    EXPECT_EQ(velkin::testing::error_of([&] { identity(kCtx, "games", kUrl, path); }).substr(0, 6),
              "write ");
  }
  // The failed write left the data folder in place but empty, and the retry below creates the file
  // normally.
  EXPECT_EQ(files_in(dir.path() + "/data"), 0u);
  const Identity made = identity(kCtx, "games", kUrl, path);
  EXPECT_EQ(velkin::testing::read_file(path), to_json(made));
  EXPECT_EQ(files_in(dir.path() + "/data"), 1u);
}

TEST(Identity, ReadFailureIsReturnedAndNothingIsCreated) {
  TempDir dir;
  const std::string path = dir.path() + "/data/id.json";
  std::filesystem::create_directories(path);  // a folder where the file belongs
  EXPECT_EQ(velkin::testing::error_of([&] { identity(kCtx, "games", kUrl, path); }),
            "read " + path + ": is a directory");
  // The one entry is the folder itself; nothing was created beside it.
  EXPECT_EQ(files_in(dir.path() + "/data"), 1u);
}

}  // namespace
}  // namespace velkin::enrollment
