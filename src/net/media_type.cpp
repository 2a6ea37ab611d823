/*
 * Parses Content-Type style values by hand. The part before the first ';' must be a token or
 * token/token, and each following parameter must be ';' name '=' value, with a token or
 * quoted-string value. Helpers take a string_view by reference and advance it past what they
 * consume, so parse_media_type walks the input once. It lower-cases the type and parameter names
 * but keeps values as written.
 */
#include "net/media_type.h"

#include <cstring>

namespace velkin::net {

namespace {

bool tspecial(char c) {
  return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr;
}

bool token_char(char c) {
  auto b = static_cast<unsigned char>(c);
  // Printable ASCII except space and the separators; controls, DEL and non-ASCII bytes end a
  // token.
  return b > 0x20 && b < 0x7f && !tspecial(c);
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_left(s);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Splits off the leading token.
std::string_view consume_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && token_char(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; nullopt when neither stands there.
std::optional<std::string> consume_value(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = consume_token(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Only a special character is taken as escaped; before anything else the
    // backslash is literal, as in unescaped Windows file paths.
    if (c == '\\' && i + 1 < s.size() && tspecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    // A raw line break inside quotes makes the value invalid.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

bool valid_type(std::string_view s) {
  std::string_view rest = s;
  if (consume_token(rest).empty()) return false;
  // A lone token such as "text" passes. With a '/', both sides must be non-empty tokens and
  // nothing may follow.
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  rest.remove_prefix(1);
  if (consume_token(rest).empty()) return false;
  return rest.empty();
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view value) {
  std::string_view base = value.substr(0, value.find(';'));
  MediaType out;
  out.type = lower(trim(base));
  if (!valid_type(out.type)) return std::nullopt;
  // Parameters start at the first ';', found using the untrimmed length of base.
  std::string_view v = value.substr(base.size());
  while (true) {
    v = trim_left(v);
    if (v.empty()) break;
    std::string_view rest = v;
    if (rest.front() != ';') return std::nullopt;
    rest = trim_left(rest.substr(1));
    std::string name = lower(consume_token(rest));
    if (name.empty()) {
      // Example: "text/plain; charset=utf-8; " ends on a bare ';' and is accepted, but
      // "text/plain; ; a=b" is refused.
      if (trim(v) == ";") break;  // a trailing semicolon is tolerated
      return std::nullopt;
    }
    rest = trim_left(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trim_left(rest.substr(1));
    auto param = consume_value(rest);
    if (!param) return std::nullopt;
    // Names are lower-cased first, so "Charset" and "charset" count as a repeat and refuse the
    // whole value.
    if (!out.params.emplace(name, *param).second) return std::nullopt;
    v = rest;
  }
  return out;
}

}  // namespace velkin::net
