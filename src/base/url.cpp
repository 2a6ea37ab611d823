/*
 * Parses URL text into Url's fields and escapes or unescapes single components. parse_url refuses
 * control bytes and splits off the fragment. parse_reference then separates scheme, query, opaque
 * part or authority, and path, with parse_authority and parse_host checking userinfo and host.
 * should_escape, keyed by Mode, drives escape and also the checks in unescape, so a host passes
 * unescape only with characters that escape would leave alone. The query helpers decode
 * '&'-separated pairs, reading '+' as a space.
 */
#include "base/url.h"

#include <algorithm>

#include "base/netaddr.h"

namespace velkin::base {

namespace {

// Names the URL component whose escaping rules apply; Host and Zone also limit what unescape
// accepts.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `c` must be %-escaped in a component of the given kind.
bool should_escape(unsigned char c, Mode mode) {
  // Letters and digits are never escaped in any mode.
  if (is_alnum(c)) return false;
  const auto in = [c](std::string_view set) {
    return set.find(static_cast<char>(c)) != std::string_view::npos;
  };
  // Sub-delims, plus ':' and brackets because the host carries
  // "[ipv6]:port"; '<', '>', '"' because escaping them would make the host
  // unparseable (ASCII may not be escaped there).
  if ((mode == Mode::Host || mode == Mode::Zone) && in("!$&'()*+,;=:[]<>\"")) return false;
  if (in("-_.~")) return false;
  // Reserved characters depend on the mode: '/' stays in Path but PathSegment turns "a/b" into
  // "a%2Fb".
  if (in("$&+,/:;=?@")) {
    switch (mode) {
      case Mode::Path:
        return c == '?';
      case Mode::PathSegment:
        return c == '/' || c == ';' || c == ',' || c == '?';
      case Mode::UserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::Fragment:
        return false;
      default:
        // This covers QueryComponent, and Host or Zone for the members not already allowed ('/',
        // '?', '@'): all are escaped.
        return true;
    }
  }
  // Everything else, such as space, '%' or '#', is escaped, except "!()*" in a fragment.
  return !(mode == Mode::Fragment && in("!()*"));
}

// Decodes %-escapes after checking every one of them. In a host only
// non-ASCII bytes (and "%25") may be escaped, and unescaped ASCII must be a
// legal host character; a zone may escape only what it could hold plainly.
std::optional<std::string> unescape(std::string_view s, Mode mode) {
  // A first pass checks every escape; a second pass decodes only if there is something to decode,
  // so plain text is returned unchanged.
  bool needs_decoding = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // i + 2 >= s.size() refuses an escape cut off at the end, such as a final "%4".
      if (i + 2 >= s.size() || hex_digit(s[i + 1]) < 0 || hex_digit(s[i + 2]) < 0) {
        return std::nullopt;
      }
      const bool is_25 = s.substr(i, 3) == "%25";
      // A first hex digit below 8 means an ASCII byte, so "%41" fails in a host while "%C3"
      // passes.
      if (mode == Mode::Host && hex_digit(s[i + 1]) < 8 && !is_25) return std::nullopt;
      if (mode == Mode::Zone) {
        // In a zone the decoded byte must be one the zone could hold plainly, or a space, or come
        // from "%25".
        const auto v = static_cast<unsigned char>(hex_digit(s[i + 1]) << 4 | hex_digit(s[i + 2]));
        if (!is_25 && v != ' ' && should_escape(v, Mode::Host)) return std::nullopt;
      }
      needs_decoding = true;
      i += 3;
    } else {
      if (c == '+' && mode == Mode::QueryComponent) needs_decoding = true;
      // Unescaped ASCII in a host or zone must be a character should_escape leaves alone;
      // non-ASCII bytes pass unchanged.
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && should_escape(c, mode)) {
        return std::nullopt;
      }
      ++i;
    }
  }
  if (!needs_decoding) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits were already checked in the first pass.
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) << 4 | hex_digit(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A space becomes '+' only in query components; other modes give "%20".
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (should_escape(c, mode)) {
      out.push_back('%');
      // Hex is uppercase: byte 0xE9 gives "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Empty, or ':' followed by digits only (possibly none).
bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes as an empty port.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_userinfo(std::string_view s) {
  // '@' is allowed because the authority splits at its last '@', so earlier ones stay in the
  // userinfo.
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return is_alnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

// Checks the host[:port] part and returns it with escapes decoded.
std::optional<std::string> parse_host(std::string_view host) {
  // For "[fe80::1%25eth0]:8080", close is 15 and zone is 8, so the address is "fe80::1". The three
  // pieces decode separately, giving "[fe80::1%eth0]:8080".
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!valid_optional_port(host.substr(close + 1))) return std::nullopt;
    const std::size_t zone = host.substr(0, close).find("%25");
    // Brackets hold an IPv6 literal and nothing else; a plain IPv4 literal
    // there would let two parsers disagree about the host.
    const std::size_t address_end = zone == std::string_view::npos ? close : zone;
    const auto address = parse_ip(host.substr(1, address_end - 1));
    if (!address || address->is_v4) return std::nullopt;
    // In Host mode, '[', ']' and ':' pass unescape, so the whole bracketed text with its port is
    // checked at once.
    if (zone == std::string_view::npos) return unescape(host, Mode::Host);
    auto head = unescape(host.substr(0, zone), Mode::Host);
    auto zone_text = unescape(host.substr(zone, close - zone), Mode::Zone);
    auto tail = unescape(host.substr(close), Mode::Host);
    if (!head || !zone_text || !tail) return std::nullopt;
    return *head + *zone_text + *tail;
  }
  // Brackets belong only around a leading IPv6 literal.
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  // Text after the last ':' must be digits: "a:b" fails, while "host:" passes.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!valid_optional_port(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Mode::Host);
}

bool parse_authority(std::string_view authority, Url& url) {
  const std::size_t at = authority.rfind('@');
  auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  url.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!valid_userinfo(userinfo)) return false;
  // The name ends at the first ':'; each side must hold valid escapes.
  const std::size_t colon = userinfo.find(':');
  // Both sides are only validated here; the user field keeps the escaped text as written.
  if (!unescape(userinfo.substr(0, colon), Mode::UserPassword)) return false;
  if (colon != std::string_view::npos &&
      !unescape(userinfo.substr(colon + 1), Mode::UserPassword)) {
    return false;
  }
  url.has_user = true;
  url.user = std::string(userinfo);
  return true;
}

// Splits off a leading "scheme:". A text whose first character cannot start
// a scheme has none; a ':' in first position is an error.
bool split_scheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  // rest starts as the whole text, so when no scheme is found the caller gets everything.
  rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or "+-." first means no scheme: "1a:b" has none and is then refused below for the
      // ':' in its first segment.
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme.assign(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    // Any other character ends the scan, so "/a:b" stops at '/' with no scheme.
    return true;
  }
  return true;
}

// Everything before the fragment.
bool parse_reference(std::string_view text, Url& url) {
  if (text == "*") {
    url.path = "*";
    return true;
  }
  std::string_view rest;
  if (!split_scheme(text, url.scheme, rest)) return false;
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });

  // A single trailing '?' sets force_query with an empty query; otherwise everything after the
  // first '?' is the raw query, so "a?b?" gives "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // A scheme with no leading '/' makes the rest opaque: "mailto:x@y" gives "x@y", with the query
    // already removed.
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return true;
    }
    // "a:b/c" without a scheme would be mistaken for one.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return false;
  }

  // "//" starts an authority; without a scheme, "///a" is read as a path instead.
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    // The authority ends at its first '/', and rest keeps that slash.
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parse_authority(authority, url)) return false;
  }

  auto path = unescape(rest, Mode::Path);
  if (!path) return false;
  url.path = std::move(*path);
  // raw_path is kept only when re-escaping would not give back the input: "/a%2Fb" decodes to
  // "/a/b", which escapes to "/a/b".
  if (escape(url.path, Mode::Path) != rest) url.raw_path = std::string(rest);
  return true;
}

// The host and port of "host:port"; a malformed port stays part of the host.
std::pair<std::string_view, std::string_view> split_url_host(std::string_view host) {
  std::string_view port;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && valid_optional_port(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // Brackets are removed only after the port is split off.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string Url::hostname() const {
  return std::string(split_url_host(host).first);
}

std::string Url::port() const {
  return std::string(split_url_host(host).second);
}

std::optional<Url> parse_url(std::string_view text) {
  // Control bytes are refused everywhere, the fragment included.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return std::nullopt;
  }
  Url url;
  // The fragment starts at the first '#'.
  const std::size_t hash = text.find('#');
  if (!parse_reference(text.substr(0, hash), url)) return std::nullopt;
  if (hash != std::string_view::npos) {
    auto fragment = unescape(text.substr(hash + 1), Mode::Fragment);
    if (!fragment) return std::nullopt;
    url.has_fragment = true;
    url.fragment = std::move(*fragment);
  }
  return url;
}

std::string url_query_escape(std::string_view text) {
  return escape(text, Mode::QueryComponent);
}

std::optional<std::string> url_query_unescape(std::string_view text) {
  return unescape(text, Mode::QueryComponent);
}

Query parse_query(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A piece with ';' or a bad escape clears ok and is skipped, while later pieces still parse.
    if (piece.find(';') != std::string_view::npos) {
      q.ok = false;
      continue;
    }
    // Empty pieces, as in "a=1&&b=2", are skipped without clearing ok.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    auto key = url_query_unescape(piece.substr(0, eq));
    // A key with no '=' gets an empty value: "flag" gives ("flag", "").
    auto value = url_query_unescape(eq == std::string_view::npos ? std::string_view()
                                                                 : piece.substr(eq + 1));
    if (!key || !value) {
      q.ok = false;
      continue;
    }
    q.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

// The first pair with the key in order wins; a missing key and an empty value both give "".
std::string Query::first(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

std::string url_path_escape(std::string_view text) {
  return escape(text, Mode::PathSegment);
}

}  // namespace velkin::base
