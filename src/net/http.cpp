/*
 * Keeps header fields as an ordered vector of name/value pairs and answers lookups by scanning it
 * with equal_fold, so get yields the earliest match and set moves the name to the end.
 */
#include "net/http.h"

namespace velkin::net {

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII A–Z fold (adding 32 maps 'A' to 'a'); bytes outside that range must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equal_fold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equal_fold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Erasing first leaves a single field for the name, placed after all others.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equal_fold(f.first, name); });
}

}  // namespace velkin::net
