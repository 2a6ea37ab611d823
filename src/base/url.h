#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkin::base {

// A parsed URL or relative reference:
// [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque.
struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;  // set instead of path for "scheme:rootless"
  bool has_user = false;
  std::string user;      // raw userinfo, as written
  std::string host;      // host[:port], brackets kept for IPv6, escapes decoded
  std::string path;      // decoded
  std::string raw_path;  // the written path, kept only when it differs from the default encoding
  bool force_query = false;  // a '?' with nothing after it
  std::string raw_query;
  bool has_fragment = false;
  std::string fragment;  // decoded

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port digits, empty when there is none.
  std::string port() const;
};

// Parses absolute URLs and relative references; nullopt on malformed input
// (bad scheme, bad userinfo, bad host or port, bad %-escape, control bytes).
std::optional<Url> parse_url(std::string_view text);

// Escapes for use as one query-string value (space becomes '+').
std::string url_query_escape(std::string_view text);
// Decodes one query-string key or value ('+' is a space); nullopt for a
// broken %-escape.
std::optional<std::string> url_query_unescape(std::string_view text);
// A query string split at "&" into decoded (key, value) pairs in order,
// repeats kept. Empty pieces are skipped; a piece with ";" or a broken
// %-escape is left out and marks the whole query as not `ok`.
struct Query {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool ok = true;

  // The first value of `key`; empty when absent.
  std::string first(std::string_view key) const;
};
Query parse_query(std::string_view raw);

// Escapes for use as one path segment ('/' is escaped too).
std::string url_path_escape(std::string_view text);

}  // namespace velkin::base
