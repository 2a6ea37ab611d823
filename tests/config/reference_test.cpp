// The complete examples of docs/configuration.md load: each example file,
// with its environment block's variables set to fresh secrets, passes every
// rule, and loads to what the example says.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

namespace velkin::config::testing {
namespace {

struct Example {
  std::string json;
  std::map<std::string, std::string> env;
};

// The examples of the reference in order: each ```json block and the
// ```sh block after it, whose "NAME=..." lines get distinct 64-byte values.
std::vector<Example> examples() {
  std::ifstream in(std::string(VELKIN_SOURCE_DIR) + "/docs/configuration.md");
  std::stringstream doc;
  doc << in.rdbuf();
  const std::string text = doc.str();
  std::vector<Example> out;
  const std::regex block("```(json|sh)\n([^`]*)```");
  int n = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
    if ((*it)[1] == "json") {
      out.push_back({(*it)[2], {}});
      continue;
    }
    if (out.empty()) continue;
    std::istringstream lines((*it)[2]);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string value = line.substr(eq + 1);
      // Counts stay as written; "..." stands for a fresh secret.
      out.back().env[line.substr(0, eq)] =
          value.find("...") == std::string::npos
              ? value
              : std::string(63, static_cast<char>('a' + n % 26)) + std::to_string(n);
      ++n;
    }
  }
  return out;
}

TEST(ConfigurationReference, CompleteExamplesLoad) {
  const auto all = examples();
  ASSERT_EQ(all.size(), 2u) << "one example per mode";
  std::vector<Config> loaded;
  for (const Example& example : all) {
    velkin::testing::TempDir dir;
    const auto lookup = [&](const std::string& name) {
      auto it = example.env.find(name);
      return it == example.env.end() ? std::string() : it->second;
    };
    try {
      loaded.push_back(Load(dir.write("example.json", example.json), lookup));
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << example.json;
    }
  }
  const Config& local = loaded[0];
  EXPECT_EQ(local.mode, "local");
  const App& shop = local.apps.at(0);
  EXPECT_EQ(shop.login_methods.size(), 3u);
  EXPECT_EQ(shop.ad_placements.size(), 3u);
  EXPECT_FALSE(shop.enrollment.url.empty());
  EXPECT_FALSE(shop.platform_secret.empty());
  EXPECT_FALSE(shop.previous_token.empty());

  const Config& central = loaded[1];
  EXPECT_EQ(central.mode, "central");
  EXPECT_EQ(central.apps.size(), 2u);
  EXPECT_FALSE(central.database_url.empty());
  EXPECT_FALSE(central.apps.at(1).is_enabled());
}

}  // namespace
}  // namespace velkin::config::testing
