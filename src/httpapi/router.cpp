/*
 * Matches requests against routes registered as "METHOD /path" patterns; handle splits each
 * pattern into literal or {name} segments. dispatch first answers 301 for an unclean escaped path.
 * It then compares the decoded segments from path_parts with every route, picks the best match,
 * fills PathValues from its wildcards and runs its handler. When nothing matches it answers 405
 * with Allow or 404, in plain text. serve always answers, while try_serve_nonblocking declines a
 * matched route not marked nonblocking.
 */
#include "httpapi/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/paths.h"
#include "httpapi/path.h"

namespace velkin::httpapi {

namespace {

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  // Splits after the leading slash: "/a/b" gives "a" and "b", and "/" gives one empty segment,
  // which is also what path_parts gives for "/" once its first part is dropped.
  std::size_t i = 1;  // paths start with "/"
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool wildcard(std::string_view segment) {
  // Needs at least one character between the braces, so "{}" stays a literal.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The clean form of a path as the standard router computes it: rooted, "."
// and ".." folded, a trailing slash kept.
std::string clean(std::string_view path) {
  // A missing root is added first and a trailing slash is put back after cleaning, so "a/b/"
  // becomes "/a/b/".
  std::string rooted =
      path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  std::string out = base::clean_path(rooted);
  if (rooted.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Location values stay ASCII: other bytes become lower-case %xx escapes.
std::string hex_escape_non_ascii(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
  return out;
}

}  // namespace

const std::string& PathValues::get(std::string_view name) const {
  // An unknown name yields a reference to a shared static empty string, which stays valid.
  static const std::string empty;
  auto it = values_.find(name);
  return it == values_.end() ? empty : it->second;
}

void plain_error(net::Response& response, int status, std::string_view text) {
  response.headers.erase("Content-Length");
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(text);
  response.body.push_back('\n');
}

void Router::handle(std::string_view pattern, RouteHandler handler, bool nonblocking) {
  auto space = pattern.find(' ');
  // Rejects a pattern without a method, a space and a path starting with "/": "GET" or "GET users"
  // throws invalid_argument.
  if (space == std::string_view::npos || pattern.substr(space + 1).empty() ||
      pattern[space + 1] != '/') {
    throw std::invalid_argument("router: bad pattern");
  }
  Route route;
  route.method = std::string(pattern.substr(0, space));
  for (auto s : split(pattern.substr(space + 1))) route.segments.emplace_back(s);
  route.handler = std::move(handler);
  route.nonblocking = nonblocking;
  routes_.push_back(std::move(route));
}

void Router::serve(const net::Request& request, net::Response& response) const {
  dispatch(request, response, false);
}

bool Router::try_serve_nonblocking(const net::Request& request, net::Response& response) const {
  return dispatch(request, response, true);
}

bool Router::dispatch(const net::Request& request, net::Response& response,
                      bool nonblocking_only) const {
  std::string_view raw = raw_path(request);
  // CONNECT is never redirected, since its target is not a path to clean.
  if (request.method != "CONNECT") {
    // Cleaned in its escaped form, so that an escaped "/" or "." inside a
    // segment neither triggers a redirect nor gets lost in one.
    std::string cleaned = clean(raw);
    if (cleaned != raw) {
      std::string location = cleaned;
      if (!request.raw_query.empty()) location += "?" + request.raw_query;
      response.status = 301;
      // The redirect keeps the query and escapes non-ASCII bytes. Only GET and HEAD get the HTML
      // content type, and only GET gets a body.
      response.headers.set("Location", hex_escape_non_ascii(location));
      if (request.method == "GET" || request.method == "HEAD") {
        response.headers.set("Content-Type", "text/html; charset=utf-8");
      }
      if (request.method == "GET") {
        response.body = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
      }
      return true;
    }
  }
  // Matched segment by segment, decoded: the same segments the gate read.
  auto segments = path_parts(request);
  // Drops the empty part before the leading slash so that the indices line up with route.segments.
  segments.erase(segments.begin());
  std::set<std::string> allowed;
  const Route* best = nullptr;
  bool best_exact = false;
  std::size_t best_literals = 0;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::size_t literals = 0;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      if (wildcard(route.segments[i])) {
        // A wildcard matches any non-empty segment, so "/users//x" cannot fill {userId} with
        // nothing.
        ok = !segments[i].empty();
      } else {
        ok = segments[i] == route.segments[i];
        ++literals;
      }
    }
    if (!ok) continue;
    bool method_ok =
        route.method == request.method || (route.method == "GET" && request.method == "HEAD");
    // A path that matches under another method only records that method for Allow; a GET route
    // adds HEAD too.
    if (!method_ok) {
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
      continue;
    }
    // A pattern for the request's own method beats a GET pattern serving
    // HEAD; then the most specific pattern (most literal segments) wins.
    const bool exact = route.method == request.method;
    // Ties keep the earlier route. For "GET /users/me", "/users/{id}" has one literal and
    // "/users/me" has two, so the second wins.
    if (best == nullptr || (exact && !best_exact) ||
        (exact == best_exact && literals > best_literals)) {
      best = &route;
      best_exact = exact;
      best_literals = literals;
    }
  }
  if (best != nullptr) {
    // Nothing is written when declining, so serve can still handle the request later.
    if (nonblocking_only && !best->nonblocking) return false;
    PathValues values;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& s = best->segments[i];
      if (wildcard(s)) values.set(s.substr(1, s.size() - 2), segments[i]);
    }
    best->handler(request, response, values);
    return true;
  }
  // Reached only when no route serves the request's method; std::set sorts Allow, e.g. "GET, HEAD,
  // POST".
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    response.headers.set("Allow", allow);
    plain_error(response, 405, "Method Not Allowed");
    return true;
  }
  plain_error(response, 404, "404 page not found");
  return true;
}

}  // namespace velkin::httpapi
