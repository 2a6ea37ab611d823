#pragma once

#include <string>

namespace velkin::testing {

// The test server's connection URL from VELKIN_TEST_PG_URL; empty when unset,
// and tests that need PostgreSQL then skip.
std::string test_pg_url();

// The server port that `conninfo` names (5432 when it names none).
int pg_port(const std::string& conninfo);
// `conninfo` in key/value form with its server moved to 127.0.0.1:`port`,
// for reaching the server through a relay.
std::string pg_at_port(const std::string& conninfo, int port);

// A database of its own on the test server, so that tests can run side by
// side; dropped with everything in it (open connections too) on destruction.
// Throws std::runtime_error when the server cannot make it. `options` end
// its CREATE DATABASE statement (a template, a locale).
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& options = "");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // The test server's connection string with this database in it.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string url_;
};

}  // namespace velkin::testing
