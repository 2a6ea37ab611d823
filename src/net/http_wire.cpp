/*
 * Turns the parts of an HTTP/1.x exchange into and out of text. Request targets are checked and
 * split into a decoded path and a raw query, header values are searched for tokens, and the
 * server's own short error answers are built. compose is the main path. It takes a handler's
 * Response and the Answering flags derived from the request, then canonicalises and filters the
 * handler's fields. It derives Content-Length, Date, Content-Type and Connection, and writes the
 * status line, fields and body into one string, together with whether the connection must close
 * afterwards. The anonymous helpers keep no state between calls.
 */
#include "net/http_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "base/url.h"

namespace velkin::net::wire {
namespace {

// ---- Texts and small syntax helpers ----

const char* status_text(int code) {
  // Reason phrases for the status line. The scan below returns the first entry with an equal code,
  // or nullptr for a code not listed, which compose then replaces with a generic phrase.
  static constexpr std::pair<int, const char*> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return nullptr;
}

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; no locale involved.
std::string http_date(std::chrono::system_clock::time_point t) {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), as gmtime_r fills them.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Sub-second parts are cut off first, so 08:49:37.9 is written as 08:49:37.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  // gmtime_r gives UTC fields, which the GMT suffix requires, and writes into the local tm rather
  // than shared static storage.
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  // A four-digit year gives 29 characters, well inside the 64-byte buffer.
  return buf;
}

// Only ASCII letters change; other bytes, including those of multi-byte UTF-8 sequences, pass
// through unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating NUL, so the explicit check keeps byte 0 from counting as a
  // token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// "content-type" -> "Content-Type"; names with bytes outside the token set
// stay as they are.
std::string canonical_key(std::string_view name) {
  std::string out(name);
  // An invalid name is returned unchanged, so compose can recognise it later and drop it.
  if (!valid_field_name(name)) return out;
  // Example: "x-REQUEST-id" becomes "X-Request-Id". The first letter and each letter after '-' are
  // upper-cased, and the rest are lower-cased.
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii_upper(c) : ascii_lower(c);
    upper = c == '-';
  }
  return out;
}

// Header values never break the header section: line breaks become spaces.
std::string clean_value(std::string_view v) {
  // Example: " a\r\nX: y " becomes "a  X: y", so a handler value cannot start a new field line.
  std::string out(trim(v));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trim(out));
}

// Only the data side is upper-cased, so callers must pass upper-case prefixes such as "<HTML".
bool starts_with_fold(std::string_view data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_upper(data[i]) != prefix[i]) return false;
  }
  return true;
}

// The media type of an answer whose handler named none, from its first bytes.
std::string sniff_content_type(std::string_view data) {
  // Only the first 512 bytes are examined, so the cost does not grow with the body.
  data = data.substr(0, std::min<std::size_t>(data.size(), 512));
  std::size_t ws = 0;
  while (ws < data.size() && std::strchr("\t\n\x0c\r ", data[ws]) != nullptr && data[ws] != 0) ++ws;
  const std::string_view lead = data.substr(ws);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  // A tag counts only when followed by a space or '>'. "<p>hi" matches "<P", while "<BODY>" passes
  // over "<B" (the next byte is 'O') and then matches "<BODY". lead.size() > tag.size() guarantees
  // that the byte after the tag exists.
  for (auto tag : kHtml) {
    if (lead.size() > tag.size() && starts_with_fold(lead, tag) &&
        (lead[tag.size()] == ' ' || lead[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  // Case-sensitive and without the space-or-'>' rule, unlike the HTML tags.
  if (lead.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Each signature is a case-sensitive prefix of the untrimmed data, and the first match in table
  // order wins. Signatures holding NUL bytes are built with explicit lengths so the NUL takes part
  // in the comparison.
  static const std::pair<std::string_view, const char*> kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& [sig, type] : kExact) {
    if (data.starts_with(sig)) return type;
  }
  // The container kind sits after an 8-byte header, so at least 12 bytes are required; an unknown
  // kind falls through to the text check.
  if (data.size() >= 12 && data.starts_with("RIFF")) {
    const auto kind = data.substr(8);
    if (kind.starts_with("WEBPVP")) return "image/webp";
    if (kind.starts_with("WAVE")) return "audio/wave";
    if (kind.starts_with("AVI ")) return "video/avi";
  }
  // Any control byte other than tab, LF, FF, CR and 0x1B marks the data as binary. Bytes from 0x20
  // up, including non-ASCII ones, count as text.
  for (unsigned char c : lead) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Returns -1 for anything that is not a hexadecimal digit, which unescape_path treats as
// malformed.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX sequences and copies every other byte as is. A '%' not followed by two hex digits,
// as in "/a%2" or "/a%zz", makes the whole path invalid rather than being kept literally.
std::optional<std::string> unescape_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both i+1 and i+2 must exist: for "%41" (size 3), i is 0 and 2 < 3 passes.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%2f" gives 2*16 + 15 = 47, the byte '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

// Whether a comma/space separated header value holds `token` (any case).
bool has_token(std::string_view v, std::string_view token) {
  // Example: in "keep-alive, Close" the token "close" matches at offset 12, after ", ". In
  // "closed" it would not match, since the following 'd' is no boundary.
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  // An empty token never matches, and neither does a token longer than the value.
  if (token.empty() || token.size() > v.size()) return false;
  for (std::size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
    // A candidate needs the value start or a space, comma or tab before it, and the value end or
    // such a byte after it.
    if (sp > 0 && !boundary(v[sp - 1])) continue;
    if (sp + token.size() < v.size() && !boundary(v[sp + token.size()])) continue;
    if (equal_fold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

// Strips only space, tab, CR and LF from both ends; other control bytes stay.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// An empty host passes, since all_of holds over no bytes. Otherwise only letters, digits and the
// listed punctuation are allowed, and c != 0 keeps NUL from matching strchr's terminator.
bool valid_host_header(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr;
  });
}

// Only CRLF followed by space or tab counts; a bare LF, or a CRLF at the very end, does not.
bool has_folded_line(std::string_view header) {
  for (auto pos = header.find("\r\n"); pos != std::string_view::npos;
       pos = header.find("\r\n", pos + 2)) {
    if (pos + 2 < header.size() && (header[pos + 2] == ' ' || header[pos + 2] == '\t')) {
      return true;
    }
  }
  return false;
}

// Only these five exact prefixes are recognised, so a plain request with another method, such as
// DELETE, is not detected.
bool looks_like_http(std::string_view first5) {
  return first5 == "GET /" || first5 == "HEAD " || first5 == "POST " || first5 == "PUT /" ||
         first5 == "OPTIO";
}

// The request target as origin form ("/p?q"), absolute form, "*", or the
// authority of CONNECT.
std::optional<Target> parse_target(std::string_view target, std::string_view method) {
  // A control byte or DEL anywhere makes the target invalid before any form is considered.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (target.empty()) return std::nullopt;
  // A CONNECT target not starting with '/' yields an empty Target: it is accepted, but neither
  // path nor query is filled.
  if (method == "CONNECT" && target.front() != '/') return Target{};
  // The asterisk form keeps "*" as its path.
  if (target == "*") return Target{"*", ""};
  // Origin form: the target is split at the first '?', only the path is percent-decoded, and the
  // query stays raw. "/a%20b?x=%41" gives path "/a b" and raw_query "x=%41".
  if (target.front() == '/') {
    std::string_view path = target, query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    auto decoded = unescape_path(path);
    if (!decoded) return std::nullopt;
    return Target{std::move(*decoded), std::string(query)};
  }
  // Anything else must parse as a URL with a scheme. Its path and raw query are taken as
  // base::parse_url returns them, and the authority is not kept in Target.
  auto url = base::parse_url(target);
  if (!url || url->scheme.empty()) return std::nullopt;
  return Target{url->path, url->raw_query};
}

// An answer the server gives on its own before closing the connection.
std::string plain_error(std::string_view status, std::string_view body) {
  // No Content-Length is sent; with Connection: close, the body ends where the connection closes.
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// The status text doubles as the body.
std::string plain_error(std::string_view status) {
  return plain_error(status, status);
}

// Serialises a handler's response: handler fields sorted by canonical name,
// then Date, Content-Length, sniffed Content-Type and Connection. nullopt for
// a status that cannot be sent.
std::optional<Composed> compose(const Response& r, const Answering& a, bool keep_alives,
                                bool must_close) {
  const int code = r.status;
  // Codes outside 100..999 cannot be written as three digits and are refused. Codes from 600 to
  // 999 pass, with a generic reason phrase.
  if (code < 100 || code > 999) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> fields;
  // Names are canonicalised first, so "content-type" and "Content-Type" set by a handler compare
  // equal in find and erase; find returns the first match.
  for (const auto& [k, v] : r.headers.all()) fields.emplace_back(canonical_key(k), v);
  auto find = [&](std::string_view name) -> const std::string* {
    for (const auto& f : fields) {
      if (f.first == name) return &f.second;
    }
    return nullptr;
  };
  auto erase = [&](std::string_view name) {
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
  };

  // 1xx, 204 and 304 answers carry no body, whatever the handler put in r.body.
  const bool body_allowed = !((code >= 100 && code < 200) || code == 204 || code == 304);
  bool close = must_close;
  std::string content_length, content_type, connection;
  // Bodies always go out whole with a length; chunking is never used.
  erase("Transfer-Encoding");
  erase("Trailer");
  bool has_length = false;
  // A HEAD answer keeps a Content-Length the handler set, and only when there is none and a body
  // was written is the body's size used. Otherwise the handler's value is replaced by the real
  // size, so a 5-byte body goes out as Content-Length: 5 and an empty one as 0.
  if (a.head) {
    has_length = find("Content-Length") != nullptr;
    if (!has_length && body_allowed && !r.body.empty()) {
      content_length = std::to_string(r.body.size());
      has_length = true;
    }
  } else {
    erase("Content-Length");
    if (body_allowed) {
      content_length = std::to_string(r.body.size());
      has_length = true;
    }
  }

  // An HTTP/1.0 client asking for keep-alive stays open when the answer's end is known (HEAD, a
  // length, or no body). It is told so by Connection: keep-alive unless the handler set Connection
  // itself. Any other request below HTTP/1.1, or one asking to close, closes.
  if (a.wants10_keep_alive && (a.head || has_length || !body_allowed)) {
    if (!find("Connection")) connection = "keep-alive";
  } else if (a.version < 11 || a.wants_close) {
    close = true;
  }
  // The handler's Connection must be exactly "close" here, compared case-sensitively; with server
  // keep-alives off, every answer closes.
  if (const std::string* c = find("Connection"); (c && *c == "close") || !keep_alives) close = true;

  if (body_allowed) {
    const std::string* encoding = find("Content-Encoding");
    // Sniffing runs only when the handler named no Content-Type, no non-empty Content-Encoding is
    // set, and there is a body. Otherwise gzip-compressed text, for instance, would be sniffed as
    // application/x-gzip.
    if (!find("Content-Type") && !(encoding && !encoding->empty()) && !r.body.empty()) {
      content_type = sniff_content_type(r.body);
    }
  } else {
    // A 304 drops any Content-Type, and every bodiless status drops a handler's Content-Length.
    if (code == 304) erase("Content-Type");
    erase("Content-Length");
  }
  std::string date;
  // The clock is read only when the handler set no Date; a handler's own Date stays among the
  // sorted fields.
  if (!find("Date")) date = http_date(std::chrono::system_clock::now());

  if (close) {
    const std::string* c = find("Connection");
    // On close, the handler's Connection survives only when keep-alives are on and it already
    // lists close. Otherwise it is replaced: by "close" for HTTP/1.1, and by no field for
    // HTTP/1.0.
    if (!keep_alives || !(c && has_token(*c, "close"))) {
      erase("Connection");
      if (a.version >= 11) connection = "close";
    }
  }

  Composed out;
  out.close = close;
  std::string& s = out.bytes;
  s.reserve(256 + r.body.size());
  // The status line follows the request's version: anything below 11 is answered as HTTP/1.0.
  s += a.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char code_text[8];
  std::snprintf(code_text, sizeof code_text, "%03d", code);
  s += code_text;
  // An unlisted code such as 299 gives "HTTP/1.1 299 status code 299".
  if (const char* text = status_text(code)) {
    s += ' ';
    s += text;
  } else {
    s += " status code ";
    s += std::to_string(code);
  }
  s += "\r\n";
  // A stable sort by byte order of the canonical names, so repeated fields with one name, such as
  // two Set-Cookie lines, keep the handler's order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [k, v] : fields) {
    if (!valid_field_name(k)) continue;  // cannot be sent; dropped
    s += k;
    s += ": ";
    s += clean_value(v);
    s += "\r\n";
  }
  // Computed fields go after the sorted handler fields in this fixed order; an empty value means
  // the field was not computed and is skipped.
  auto extra = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    s += name;
    s += ": ";
    s += value;
    s += "\r\n";
  };
  extra("Date", date);
  extra("Content-Length", content_length);
  extra("Content-Type", content_type);
  extra("Connection", connection);
  s += "\r\n";
  // A HEAD answer keeps its Content-Length but never its body.
  if (!a.head && body_allowed) s += r.body;
  return out;
}

std::string system_text(const std::string& message) {
  std::string out = message;
  // Only an ASCII capital is lowered; an empty message is returned as is.
  if (!out.empty()) out[0] = ascii_lower(out[0]);
  return out;
}

}  // namespace velkin::net::wire
