#include <gtest/gtest.h>

#include <set>
#include <string>

#include "storage/postgres.h"

namespace velkin::storage {
namespace {

TEST(PostgresSQL, Rewrites) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"", ""},
      {"UPDATE events SET state=state WHERE app_id=? AND 0",
       "UPDATE events SET state=state WHERE app_id=$1 AND FALSE"},
      {"INSERT INTO t(a,b,c) VALUES(?,?,?)", "INSERT INTO t(a,b,c) VALUES($1,$2,$3)"},
      {"SELECT ?,?,?,?,?,?,?,?,?,?", "SELECT $1,$2,$3,$4,$5,$6,$7,$8,$9,$10"},
      // A "?" inside a literal stays and is not counted.
      {"SELECT '?',?", "SELECT '?',$1"},
      {"SELECT 'it''s?',? WHERE x=?", "SELECT 'it''s?',$1 WHERE x=$2"},
      {"SELECT '''?',?", "SELECT '''?',$1"},
      {"SELECT '',?,''''", "SELECT '',$1,''''"},
      {"SELECT 'a',?,'b?',?", "SELECT 'a',$1,'b?',$2"},
      // An unclosed literal runs to the end.
      {"SELECT ?,'?", "SELECT $1,'?"},
      // The boolean rewrite applies to the text everywhere, before placeholders.
      {"WHERE a=? AND 0 AND b=? AND 0", "WHERE a=$1 AND FALSE AND b=$2 AND FALSE"},
      {"SELECT 'AND 0'", "SELECT 'AND FALSE'"},
      {"WHERE x=1 AND 00", "WHERE x=1 AND FALSE0"},
      {"WHERE x=1 and 0", "WHERE x=1 and 0"},
      {"WHERE k COLLATE BINARY>? ORDER BY k COLLATE BINARY",
       "WHERE k COLLATE \"C\">$1 ORDER BY k COLLATE \"C\""},
      {"SELECT $1", "SELECT $1"},
  };
  for (const auto& c : cases) EXPECT_EQ(postgresSQL(c.in), c.out) << c.in;
}

TEST(SchemaName, ShapeAndStability) {
  // Pinned: every process and every release must find the same schema.
  EXPECT_EQ(SchemaName("demo"), "vkn_2a97516c354b68848cdbd8f54a226a0a");
  EXPECT_EQ(SchemaName(""), "vkn_e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(SchemaName("\xc3\xbc"
                       "ber-app"),
            "vkn_c94d16f45197a56be0505a73cd4c37b7");

  std::set<std::string> seen;
  const std::string ids[] = {"a", "A", "app-one", std::string(300, 'x'), std::string("a\0b", 3)};
  for (const auto& id : ids) {
    const std::string name = SchemaName(id);
    EXPECT_EQ(name.size(), 36u) << id;
    EXPECT_EQ(name.substr(0, 4), "vkn_") << id;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 4), std::string::npos) << name;
    EXPECT_EQ(SchemaName(id), name);
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(LockKey, Pinned) {
  struct Case {
    const char* schema;
    std::int64_t key;
  } cases[] = {
      {"vkn_2a97516c354b68848cdbd8f54a226a0a", -1775649222353082858},  // top bit set
      {"vkn_e3b0c44298fc1c149afbf4c8996fb924", 1673444998412858485},
      {"a", -3848465438864589366},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_key(c.schema), c.key) << c.schema;
  EXPECT_EQ(lock_key(SchemaName("demo")), -1775649222353082858);
}

}  // namespace
}  // namespace velkin::storage
