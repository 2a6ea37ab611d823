#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <string>

#include "base/errors.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace velkin::config::testing {

namespace bj = boost::json;

inline std::string secret(char c, std::size_t n = 40) { return std::string(n, c); }

// A configuration directory with its environment. `object` starts as a valid
// local configuration with one App and can be changed before load().
class ConfigFixture : public ::testing::Test {
 public:
  ConfigFixture() {
    env = {{"APP_TOKEN", secret('t')}, {"DB_URL", "postgres://localhost/velkin"}};
    object = {{"mode", "local"},
              {"listen", "127.0.0.1:8080"},
              {"databasePath", "data/app.db"},
              {"apps", bj::array{bj::object{{"id", "demo"}, {"prefix", "dm"}, {"tokenEnv", "APP_TOKEN"}}}}};
  }

  bj::object& app(std::size_t i = 0) { return object["apps"].as_array()[i].as_object(); }

  EnvLookup lookup() const {
    return [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
  }

  Config load_text(const std::string& text) {
    return Load(dir.write("config.json", text), lookup());
  }
  Config load() { return load_text(bj::serialize(object)); }

  // The message of the failure of load(), or "" when it loads.
  std::string failure() {
    try {
      load();
      return "";
    } catch (const base::Error& e) {
      return e.what();
    }
  }
  std::string failure_text(const std::string& text) {
    try {
      load_text(text);
      return "";
    } catch (const base::Error& e) {
      return e.what();
    }
  }

  velkin::testing::TempDir dir;
  std::map<std::string, std::string> env;
  bj::object object;
};

}  // namespace velkin::config::testing
