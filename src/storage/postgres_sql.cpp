#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "storage/postgres.h"

namespace velkin::storage {

std::string postgresSQL(std::string_view sql) {
  std::string text(sql);
  // SQLite takes an integer as a condition; PostgreSQL wants a boolean. Byte
  // order is SQLite's BINARY and PostgreSQL's "C", whatever the database's
  // default collation.
  constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"AND 0", "AND FALSE"}, {"COLLATE BINARY", "COLLATE \"C\""}};
  for (const auto& [from, to] : kWords) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }

  std::string out;
  out.reserve(text.size() + 16);
  bool in_literal = false;
  int placeholders = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      // A doubled quote inside a literal is an escaped quote, not its end.
      if (in_literal && i + 1 < text.size() && text[i + 1] == '\'') {
        out += "''";
        ++i;
        continue;
      }
      in_literal = !in_literal;
      out += c;
    } else if (c == '?' && !in_literal) {
      out += '$';
      out += std::to_string(++placeholders);
    } else {
      out += c;
    }
  }
  return out;
}

std::string SchemaName(std::string_view app_id) {
  auto digest = base::sha256(app_id);
  return "vkn_" +
         base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

std::int64_t lock_key(std::string_view schema_name) {
  auto digest = base::sha256(schema_name);
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(key);
}

}  // namespace velkin::storage
