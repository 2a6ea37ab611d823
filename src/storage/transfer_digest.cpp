#include "storage/transfer_digest.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <type_traits>

#include "base/encoding.h"
#include "base/json_writer.h"

namespace velkin::storage {

namespace {

std::string_view bytes_of(const RowDigest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

void normalize(const std::vector<std::string>& columns, std::vector<Value>& values) {
  const std::size_t n = std::min(columns.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (columns[i] != "enabled") continue;
    if (const auto* v = std::get_if<std::int64_t>(&values[i].raw())) values[i] = Value(*v != 0);
  }
}

RowDigest RowDigester::rowDigest(const std::vector<Value>& values) {
  json_.clear();
  json_.push_back('[');
  bool first = true;
  for (const Value& value : values) {
    if (!first) json_.push_back(',');
    first = false;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            json_ += "null";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
            json_.append(digits, end);
          } else if constexpr (std::is_same_v<T, bool>) {
            json_ += v ? "true" : "false";
          } else {
            base::json::append_string(json_, v);
          }
        },
        value.raw());
  }
  json_.push_back(']');
  hash_.update(json_);
  return hash_.finish();
}

TableSnapshot summarize(std::vector<RowDigest>& digests) {
  std::sort(digests.begin(), digests.end());
  base::Sha256 hash;
  // Hexadecimal digits and the separator, written in place: a table may
  // have millions of rows.
  static constexpr char kDigits[] = "0123456789abcdef";
  char line[1 + 2 * sizeof(RowDigest)];
  line[0] = '\n';
  for (std::size_t i = 0; i < digests.size(); ++i) {
    for (std::size_t j = 0; j < digests[i].size(); ++j) {
      line[1 + 2 * j] = kDigits[digests[i][j] >> 4];
      line[2 + 2 * j] = kDigits[digests[i][j] & 0xf];
    }
    hash.update(i == 0 ? std::string_view(line + 1, sizeof line - 1)
                       : std::string_view(line, sizeof line));
  }
  const RowDigest total = hash.finish();
  return {static_cast<std::int64_t>(digests.size()), base::hex_encode(bytes_of(total))};
}

}  // namespace velkin::storage
