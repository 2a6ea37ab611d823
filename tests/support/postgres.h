#pragma once

#include <string>

namespace velkin::testing {

// The test server's connection URL from VELKIN_TEST_PG_URL; empty when unset,
// and tests that need PostgreSQL then skip.
std::string test_pg_url();

// A database of its own on the test server, so that tests can run side by
// side; dropped with everything in it (open connections too) on destruction.
// Throws std::runtime_error when the server cannot make it.
class TestDatabase {
 public:
  TestDatabase();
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
