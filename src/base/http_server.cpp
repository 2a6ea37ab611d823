/*
 * Runs an HTTP/1.1 server on Boost.Asio and Beast, optionally over TLS with OpenSSL. Server::Impl
 * binds the listener, runs a pool of io_context threads and accepts on a strand. Each socket gets
 * a Connection on its own strand, recorded weakly in Shared so that shutdown and close can reach
 * it. A connection steps through phases: an optional TLS peek and handshake, reading the header,
 * reading the body into a bounded buffer, handing an Exchange to the handler, writing the composed
 * answer, then either waiting for the next request or closing after a short linger. Handlers may
 * finish on any thread; ExchangeImpl posts the response back under Core's mutex, which the
 * destructor uses to cut off deliveries once the io_context is going away.
 */
#include "base/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/netaddr.h"
#include "base/url.h"

namespace velkin::base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Read-ahead allowed on top of the header limit; clients have always been
// able to send this much more before getting 431.
constexpr std::size_t kHeaderReadAhead = 4096;
// How long a closing connection keeps reading when request bytes may still
// be arriving.
constexpr auto kLinger = 500ms;
// Bound on the TLS close_notify exchange of an ordinary close.
constexpr auto kCloseNotifyWait = 100ms;
// Shutdown treats a connection that has not completed a request header for
// this long as idle.
constexpr auto kNewConnectionGrace = 5s;
// The largest single read watch() asks for while a request is being handled or the connection is
// idle.
constexpr std::size_t kReadChunk = 4096;

// ---- Texts and small syntax helpers ----

const char* status_text(int code) {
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
  // A linear search over the table; an unlisted code yields nullptr, and compose then writes
  // "status code <n>" as the reason phrase.
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return nullptr;
}

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; no locale involved.
std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The sub-second part is dropped before conversion, and gmtime_r yields UTC, which is why the
  // fixed "GMT" suffix is right.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

char ascii_lower(char c) {
  // ASCII only: bytes outside A–Z pass through unchanged, so no case mapping depends on the
  // locale.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the string's terminating NUL when c is 0, hence the extra c != 0 test.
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
  // A name with a byte outside the token set comes back unchanged; compose later drops such names.
  std::string out(name);
  if (!valid_field_name(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii_upper(c) : ascii_lower(c);
    // Uppercases the first byte and every byte after a '-', lowercases the rest: "x-REQUEST-id"
    // becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

// Whether a comma/space separated header value holds `token` (any case).
bool has_token(std::string_view v, std::string_view token) {
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  if (token.empty() || token.size() > v.size()) return false;
  // A match must start at the beginning or after a space, comma or tab, and end at the end or
  // before one. In "keep-alive, Close" the token "close" matches at offset 12, while "closed"
  // would not match because 'd' follows.
  for (std::size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
    if (sp > 0 && !boundary(v[sp - 1])) continue;
    if (sp + token.size() < v.size() && !boundary(v[sp + token.size()])) continue;
    if (equal_fold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Header values never break the header section: line breaks become spaces.
std::string clean_value(std::string_view v) {
  // Trimming first removes surrounding line breaks; breaks inside the value become spaces, so
  // "a\r\nb" is sent as "a  b".
  std::string out(trim(v));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trim(out));
}

bool valid_host_header(std::string_view host) {
  // Letters, digits and the listed punctuation cover names, bracketed IPv6 literals and ":port".
  // An empty value passes, since all_of is true on an empty range.
  return std::all_of(host.begin(), host.end(), [](char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr;
  });
}

bool starts_with_fold(std::string_view data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the data side is uppercased, so the prefix must already be in upper case, as every
    // kHtml entry is.
    if (ascii_upper(data[i]) != prefix[i]) return false;
  }
  return true;
}

// The media type of an answer whose handler named none, from its first bytes.
std::string sniff_content_type(std::string_view data) {
  // At most the first 512 bytes decide the type.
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
  for (auto tag : kHtml) {
    // The tag must be followed by a space or '>', so "<b>" matches "<B", while "<br/>" matches
    // neither "<B" nor "<BR".
    if (lead.size() > tag.size() && starts_with_fold(lead, tag) &&
        (lead[tag.size()] == ' ' || lead[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  // Unlike the HTML tags, this comparison is case-sensitive.
  if (lead.starts_with("<?xml")) return "text/xml; charset=utf-8";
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
  // Twelve bytes are needed because the kind is read at offset 8, after "RIFF" and four more
  // bytes.
  if (data.size() >= 12 && data.starts_with("RIFF")) {
    const auto kind = data.substr(8);
    if (kind.starts_with("WEBPVP")) return "image/webp";
    if (kind.starts_with("WAVE")) return "audio/wave";
    if (kind.starts_with("AVI ")) return "video/avi";
  }
  for (unsigned char c : lead) {
    // Bytes 0x09, 0x0A, 0x0C, 0x0D and 0x1B, and everything from 0x20 up, do not count as binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, e.g. "/a%20b" to "/a b". '+' stays as it is, and a truncated or non-hex
// escape such as "%2" or "%zz" yields nullopt, which the caller answers with 400.
std::optional<std::string> unescape_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The escape needs two more bytes: for "%41" at i = 0 the size is 3, so 2 >= 3 fails and the
    // digits are read.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

struct Target {
  std::string path, raw_query;
};

// The request target as origin form ("/p?q"), absolute form, "*", or the
// authority of CONNECT.
std::optional<Target> parse_target(std::string_view target, std::string_view method) {
  // Control bytes anywhere reject the target before its form is even considered.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (target.empty()) return std::nullopt;
  // CONNECT with an authority such as "host:443" yields an empty path and query.
  if (method == "CONNECT" && target.front() != '/') return Target{};
  if (target == "*") return Target{"*", ""};
  if (target.front() == '/') {
    std::string_view path = target, query;
    // The split is at the first '?'; only the path part is percent-decoded, and the query is kept
    // raw.
    if (auto q = target.find('?'); q != std::string_view::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    auto decoded = unescape_path(path);
    if (!decoded) return std::nullopt;
    return Target{std::move(*decoded), std::string(query)};
  }
  auto url = parse_url(target);
  if (!url || url->scheme.empty()) return std::nullopt;
  return Target{url->path, url->raw_query};
}

// An answer the server gives on its own before closing the connection.
std::string plain_error(std::string_view status, std::string_view body) {
  // There is no Content-Length: the connection closes after this answer, and the close marks the
  // end of the body.
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string plain_error(std::string_view status) {
  // The status doubles as the body, e.g. "400 Bad Request".
  return plain_error(status, status);
}

// What a request decides about the form of its answer.
struct Answering {
  // Beast's version number: 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version = 11;
  bool head = false;
  bool wants_close = false;
  bool wants10_keep_alive = false;
};

struct Composed {
  std::string bytes;
  bool close = false;
};

// Serialises a handler's response: handler fields sorted by canonical name,
// then Date, Content-Length, sniffed Content-Type and Connection. nullopt for
// a status that cannot be sent.
std::optional<Composed> compose(const Response& r, const Answering& a, bool keep_alives,
                                bool must_close) {
  const int code = r.status;
  // Only three-digit codes can be written; anything else makes the connection close without an
  // answer.
  if (code < 100 || code > 999) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> fields;
  // Names are canonicalised first so that the lookups below match however the handler spelled
  // them.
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

  const bool body_allowed = !((code >= 100 && code < 200) || code == 204 || code == 304);
  bool close = must_close;
  std::string content_length, content_type, connection;
  // Bodies always go out whole with a length; chunking is never used.
  erase("Transfer-Encoding");
  erase("Trailer");
  bool has_length = false;
  // For HEAD, a Content-Length set by the handler is kept, since no body goes out to contradict
  // it; otherwise the length comes from a non-empty body.
  if (a.head) {
    has_length = find("Content-Length") != nullptr;
    if (!has_length && body_allowed && !r.body.empty()) {
      content_length = std::to_string(r.body.size());
      has_length = true;
    }
  } else {
    // For other methods the handler's Content-Length is always replaced by the real body size.
    erase("Content-Length");
    if (body_allowed) {
      content_length = std::to_string(r.body.size());
      has_length = true;
    }
  }

  // An HTTP/1.0 keep-alive is honoured only when the client can tell where the answer ends, and it
  // is echoed unless the handler set Connection itself. Otherwise HTTP/1.0, or an explicit close
  // request, closes the connection.
  if (a.wants10_keep_alive && (a.head || has_length || !body_allowed)) {
    if (!find("Connection")) connection = "keep-alive";
  } else if (a.version < 11 || a.wants_close) {
    close = true;
  }
  // Here the handler's value must be exactly "close", whereas the check further down looks for the
  // token anywhere. A server in shutdown always closes.
  if (const std::string* c = find("Connection"); (c && *c == "close") || !keep_alives) close = true;

  if (body_allowed) {
    const std::string* encoding = find("Content-Encoding");
    // Sniffing happens only when there is no Content-Type, no non-empty Content-Encoding and a
    // non-empty body.
    if (!find("Content-Type") && !(encoding && !encoding->empty()) && !r.body.empty()) {
      content_type = sniff_content_type(r.body);
    }
  } else {
    // A 304 loses Content-Type, and every bodiless status loses Content-Length, HEAD included.
    if (code == 304) erase("Content-Type");
    erase("Content-Length");
  }
  std::string date;
  if (!find("Date")) date = http_date(std::chrono::system_clock::now());

  if (close) {
    const std::string* c = find("Connection");
    // A handler Connection that already holds "close" is kept while keep-alives are on; otherwise
    // it is replaced. HTTP/1.0 gets no Connection header, because closing is its default.
    if (!keep_alives || !(c && has_token(*c, "close"))) {
      erase("Connection");
      if (a.version >= 11) connection = "close";
    }
  }

  Composed out;
  out.close = close;
  std::string& s = out.bytes;
  s.reserve(256 + r.body.size());
  s += a.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char code_text[8];
  std::snprintf(code_text, sizeof code_text, "%03d", code);
  s += code_text;
  if (const char* text = status_text(code)) {
    s += ' ';
    s += text;
  } else {
    s += " status code ";
    s += std::to_string(code);
  }
  s += "\r\n";
  // stable_sort keeps repeated fields in the handler's order. The added Date, Content-Length,
  // Content-Type and Connection lines follow the sorted list rather than being merged into it.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [k, v] : fields) {
    if (!valid_field_name(k)) continue;  // cannot be sent; dropped
    s += k;
    s += ": ";
    s += clean_value(v);
    s += "\r\n";
  }
  auto extra = [&](std::string_view name, const std::string& value) {
    // An empty value means the field was not chosen above and is left out.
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
  // HEAD and the bodiless statuses send only the header section.
  if (!a.head && body_allowed) s += r.body;
  return out;
}

// Lowercases only the first letter of an OS message, e.g. "Permission denied" becomes "permission
// denied".
std::string system_text(const std::string& message) {
  std::string out = message;
  if (!out.empty()) out[0] = ascii_lower(out[0]);
  return out;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4-mapped IPv6 peer is shown in plain dotted IPv4 form; other IPv6 addresses are
  // bracketed before ":port".
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// ---- TLS files ----

std::string read_whole_file(const std::string& path) {
  // The unique_ptr closes the file on every exit, including the throws below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) throw Error("open " + path + ": " + system_text(std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // A short read means end of file or an error; ferror below tells the two apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) throw Error("read " + path + ": " + system_text(std::strerror(errno)));
  return out;
}

std::vector<std::string> pem_block_types(std::string_view pem) {
  std::vector<std::string> types;
  constexpr std::string_view kBegin = "-----BEGIN ";
  // Collects the label between "-----BEGIN " and the next "-----", e.g. "CERTIFICATE". Searching
  // resumes from the label, so every block is visited in order.
  for (auto pos = pem.find(kBegin); pos != std::string_view::npos; pos = pem.find(kBegin, pos)) {
    pos += kBegin.size();
    const auto end = pem.find("-----", pos);
    if (end == std::string_view::npos) break;
    types.emplace_back(pem.substr(pos, end - pos));
  }
  return types;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// Runs before OpenSSL sees the data, so the message can name the block types actually found,
// including when the two files were given the wrong way round.
void check_pem_inputs(const std::string& cert, const std::string& key) {
  const auto cert_types = pem_block_types(cert);
  if (cert_types.empty()) throw Error("tls: failed to find any PEM data in certificate input");
  if (std::find(cert_types.begin(), cert_types.end(), "CERTIFICATE") == cert_types.end()) {
    if (cert_types.size() == 1 && cert_types[0].ends_with("PRIVATE KEY")) {
      throw Error("tls: found a key rather than a certificate in the PEM for the certificate");
    }
    throw Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        list_text(cert_types));
  }
  const auto key_types = pem_block_types(key);
  if (key_types.empty()) throw Error("tls: failed to find any PEM data in key input");
  const bool has_key = std::any_of(key_types.begin(), key_types.end(), [](const std::string& t) {
    return t == "PRIVATE KEY" || t.ends_with(" PRIVATE KEY");
  });
  if (!has_key) {
    if (key_types.size() == 1 && key_types[0] == "CERTIFICATE") {
      throw Error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    throw Error(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        list_text(key_types));
  }
}

// Offers HTTP/1.1 only; a client that proposes nothing we speak goes on
// without ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // The list is in ALPN wire form, one length byte followed by the name; sizeof - 1 drops the
  // string's terminating NUL.
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  // NOACK lets the handshake go on without any ALPN protocol selected.
  return SSL_TLSEXT_ERR_NOACK;
}

std::unique_ptr<ssl::context> load_tls(const std::string& cert_file, const std::string& key_file) {
  const std::string cert = read_whole_file(cert_file);
  const std::string key = read_whole_file(key_file);
  check_pem_inputs(cert, key);
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* handle = ctx->native_handle();
  // Handshakes below TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  error_code ec;
  // The certificate PEM may hold the leaf followed by intermediates; all of them are loaded as the
  // chain.
  ctx->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) throw Error("tls: failed to parse certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(key), ssl::context::pem, ec);
  if (ec) throw Error("tls: failed to parse private key");
  // A key that parses but does not match the certificate is rejected here rather than at the first
  // handshake.
  if (SSL_CTX_check_private_key(handle) != 1) {
    throw Error("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(handle, &select_alpn, nullptr);
  return ctx;
}

SteadyClock::time_point deadline_after(SteadyClock::time_point from, std::chrono::milliseconds d) {
  // A zero or negative duration means no deadline; max() makes arm() disarm the timer instead.
  return d > 0ms ? from + d : SteadyClock::time_point::max();
}

// ---- Connections and exchanges ----

// Lets exchanges that outlive the server find out that their connection is
// gone; its mutex is held while an exchange hands over its response.
struct Core {
  std::mutex mu;
  // Set to false by ~Impl before the io_context stops; send() then drops responses instead of
  // posting to a dying executor.
  bool alive = true;
};

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  // All three hand the work to the connection's strand; callable from any
  // thread. An empty response closes the connection without an answer.
  virtual void deliver(std::uint64_t exchange, std::optional<Response> response) = 0;
  virtual void close_if_idle() = 0;
  virtual void abort() = 0;
};

// State shared by the server and its connections; outlives all of them.
struct Shared {
  ServerOptions options;
  Handler handler;
  std::shared_ptr<Core> core = std::make_shared<Core>();
  Context ctx = Context::background();
  Context::Canceller cancel;
  std::atomic<bool> in_shutdown{false};

  std::mutex mu;
  std::condition_variable cv;
  // Keyed by raw pointer, with weak entries so that the registry never keeps a connection alive;
  // ~Connection erases its own entry.
  std::unordered_map<const ConnectionBase*, std::weak_ptr<ConnectionBase>> connections;

  // The notify lets shutdown() and ~Impl re-check their waits as soon as a connection goes.
  void remove(const ConnectionBase* c) {
    std::lock_guard lock(mu);
    connections.erase(c);
    cv.notify_all();
  }
};

// done_ lets exactly one of finish(), abandon() or the destructor act. Only finish sends the
// handler's response; the destructor sends an empty one, and abandon sends nothing.
class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Core> core, std::weak_ptr<ConnectionBase> connection,
               std::uint64_t id, Context::Canceller cancel)
      : core_(std::move(core)), connection_(std::move(connection)), id_(id), cancel_(cancel) {}
  ~ExchangeImpl() override {
    // A handler that drops the exchange without finishing it makes the connection close without an
    // answer.
    if (!done_.exchange(true)) send(std::nullopt);
  }
  void finish() override {
    if (done_.exchange(true)) return;
    send(std::move(response));
    // The request's context is cancelled only after the response has been handed over.
    cancel_();
  }
  // The handler failed; finish() becomes a no-op.
  void abandon() { done_ = true; }

 private:
  void send(std::optional<Response> r) {
    std::lock_guard lock(core_->mu);
    if (!core_->alive) return;
    // The connection may already be gone, in which case the response is dropped.
    if (auto c = connection_.lock()) c->deliver(id_, std::move(r));
  }
  std::shared_ptr<Core> core_;
  std::weak_ptr<ConnectionBase> connection_;
  std::uint64_t id_;
  Context::Canceller cancel_;
  std::atomic<bool> done_{false};
};

bool looks_like_http(std::string_view first5) {
  // Tested against the five bytes peeked before a TLS handshake, to spot a plain-text request sent
  // to the TLS port.
  return first5 == "GET /" || first5 == "HEAD " || first5 == "POST " || first5 == "PUT /" ||
         first5 == "OPTIO";
}

// One accepted connection. Everything below runs on its strand; the public
// members only post there.
template <bool Tls>
class Connection final : public ConnectionBase {
  using Stream = std::conditional_t<Tls, ssl::stream<tcp::socket>, tcp::socket>;
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

 public:
  Connection(Shared& shared, tcp::socket socket, ssl::context* tls)
      : shared_(shared),
        executor_(socket.get_executor()),
        stream_(make_stream(std::move(socket), tls)),
        timer_(executor_),
        buffer_(shared.options.max_header_bytes + kHeaderReadAhead + 65536) {}
  ~Connection() override { shared_.remove(this); }

  void start() {
    asio::post(executor_, [self = self()] { self->begin(); });
  }
  void deliver(std::uint64_t exchange, std::optional<Response> response) override {
    asio::post(executor_, [self = self(), exchange, r = std::move(response)]() mutable {
      self->on_finish(exchange, std::move(r));
    });
  }
  void close_if_idle() override {
    asio::post(executor_, [self = self()] { self->close_idle(); });
  }
  void abort() override {
    asio::post(executor_, [self = self()] { self->close_now(); });
  }

 private:
  enum class Phase { Handshake, Waiting, Header, Body, Handling, Writing, Closing, Closed };

  static Stream make_stream(tcp::socket socket, ssl::context* tls) {
    if constexpr (Tls) {
      return Stream(std::move(socket), *tls);
    } else {
      (void)tls;
      return socket;
    }
  }
  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }
  tcp::socket& socket() {
    if constexpr (Tls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }
  const ServerOptions& options() const { return shared_.options; }
  std::size_t header_bytes_limit() const {
    // Capped because Beast's header_limit takes a 32-bit value.
    return std::min<std::size_t>(options().max_header_bytes + kHeaderReadAhead, UINT32_MAX);
  }

  // ---- deadlines ----

  void arm(SteadyClock::time_point when) {
    if (when == SteadyClock::time_point::max()) return disarm();
    timer_.expires_at(when);
    timer_.async_wait([self = self()](error_code ec) {
      if (!ec) self->on_timer();
    });
  }
  void disarm() { timer_.expires_at(SteadyClock::time_point::max()); }
  void on_timer() {
    // A stale expiry that fires after the timer was re-armed is ignored.
    if (timer_.expiry() > SteadyClock::now()) return;  // re-armed meanwhile
    switch (phase_) {
      case Phase::Body: {
        // The body stops here; the handler still gets the request.
        error_code ec;
        // In the Body phase the read is cancelled rather than the connection closed. on_body then
        // gets an error, marks body_read_failed and dispatches what arrived.
        socket().cancel(ec);
        break;
      }
      // Handling has no deadline of its own; the handler decides when to answer.
      case Phase::Handling:
      case Phase::Closed:
        break;
      default:
        // Expiry in Handshake, Header, Waiting, Writing or Closing closes the connection outright.
        close_now();
    }
  }

  // ---- the first bytes ----

  void begin() {
    accepted_ = SteadyClock::now();
    // An abort posted before begin runs leaves nothing to start.
    if (phase_ == Phase::Closed) return;
    remote_ = [&] {
      error_code ec;
      auto ep = socket().remote_endpoint(ec);
      return ec ? std::string() : endpoint_text(ep);
    }();
    if constexpr (Tls) {
      phase_ = Phase::Handshake;
      arm(deadline_after(accepted_, options().read_timeout));
      // Exactly five bytes are read under the read timeout. They are handed to the handshake below
      // as already-received data, so nothing is lost.
      asio::async_read(socket(), asio::buffer(peek_),
                       [self = self()](error_code ec, std::size_t) { self->on_peek(ec); });
    } else {
      begin_request();
    }
  }

  void on_peek(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) return close_now();
    if (looks_like_http(std::string_view(peek_.data(), peek_.size()))) {
      phase_ = Phase::Writing;
      // A bare HTTP/1.0 answer without Content-Length, since the connection closes after it.
      out_ = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      asio::async_write(socket(), asio::buffer(out_), [self = self()](error_code ec, std::size_t) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->close_now();
        // No TLS session exists, so no close_notify is sent; the linger still lets the unread
        // request drain.
        self->close_after_answer(false, true);
      });
      return;
    }
    if constexpr (Tls) {
      stream_.async_handshake(ssl::stream_base::server, asio::buffer(peek_),
                              [self = self()](error_code ec, std::size_t) {
                                if (self->phase_ == Phase::Closed) return;
                                if (ec) return self->close_now();
                                self->begin_request();
                              });
    }
  }

  // ---- reading a request ----

  void begin_request() {
    phase_ = Phase::Header;
    request_start_ = SteadyClock::now();
    // With no header timeout configured, the whole read timeout applies to the header.
    const auto header_timeout = options().read_header_timeout > 0ms ? options().read_header_timeout
                                                                    : options().read_timeout;
    arm(deadline_after(request_start_, header_timeout));
    request_ = Request{};
    answering_ = Answering{};
    must_close_ = false;
    // A fresh parser for each request, emplaced into the optional.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(header_bytes_limit()));
    // The parser imposes no body limit; the body buffer's fixed size enforces options().body_limit
    // instead.
    parser_->body_limit(boost::none);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = self()](error_code ec, std::size_t size) {
                               // The parser bounds the fields and the start line
                               // each; the limit is on both together.
                               if (!ec && size > self->header_bytes_limit()) {
                                 ec = bhttp::error::header_limit;
                               }
                               self->on_header(ec);
                             });
  }

  void on_header(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        return send_final(plain_error("431 Request Header Fields Too Large"));
      }
      // A timeout or a client gone before sending a whole request gets no answer.
      if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
          ec == bhttp::error::end_of_stream) {
        return close_now();
      }
      return send_final(plain_error("400 Bad Request"));
    }
    // From here on close_idle counts this connection as having served a request.
    fresh_ = false;
    auto& req = parser_->get();
    const std::string method(sv(req.method_string()));
    const std::string target(sv(req.target()));
    auto parsed = parse_target(target, method);
    if (!parsed) return send_final(plain_error("400 Bad Request"));

    auto codings = req.equal_range(bhttp::field::transfer_encoding);
    const auto coding_count = std::distance(codings.first, codings.second);
    // More than one Transfer-Encoding field, or any value other than "chunked", is refused with
    // 501.
    if (coding_count > 1 ||
        (coding_count == 1 && !equal_fold(trim(sv(codings.first->value())), "chunked"))) {
      return send_final(plain_error("501 Not Implemented", "Unsupported transfer encoding"));
    }
    // version / 10 must be 1, so HTTP/0.9 (9) and 2.0 (20) both get 505.
    if (req.version() / 10 != 1) {
      return send_final(
          plain_error("505 HTTP Version Not Supported: unsupported protocol version"));
    }
    const auto hosts = req.count(bhttp::field::host);
    if (req.version() >= 11 && hosts == 0 && method != "CONNECT") {
      return send_final(plain_error("400 Bad Request: missing required Host header"));
    }
    if (hosts == 1 && !valid_host_header(sv(req[bhttp::field::host]))) {
      return send_final(plain_error("400 Bad Request: malformed Host header"));
    }
    if (hosts > 1) return send_final(plain_error("400 Bad Request: too many Host headers"));

    request_.method = method;
    request_.target = target;
    request_.path = std::move(parsed->path);
    request_.raw_query = std::move(parsed->raw_query);
    request_.remote_address = remote_;
    std::string connection, expect;
    bool have_expect = false;
    // Every Connection field is joined with ", " so that has_token sees all of them, while only
    // the first Expect field counts.
    for (const auto& f : req) {
      request_.headers.add(sv(f.name_string()), sv(f.value()));
      if (f.name() == bhttp::field::connection) {
        if (!connection.empty()) connection += ", ";
        connection += sv(f.value());
      } else if (f.name() == bhttp::field::expect && !have_expect) {
        expect = sv(f.value());
        have_expect = true;
      }
    }
    answering_.version = req.version();
    answering_.head = method == "HEAD";
    // HTTP/1.1 stays open unless the client sends "close". HTTP/1.0 closes unless the client sends
    // "keep-alive" without "close".
    if (req.version() >= 11) {
      answering_.wants_close = has_token(connection, "close");
    } else {
      answering_.wants10_keep_alive = has_token(connection, "keep-alive");
      answering_.wants_close = has_token(connection, "close") || !answering_.wants10_keep_alive;
    }

    const auto length = parser_->content_length();
    const bool has_body = parser_->chunked() || (length && *length > 0);
    const auto now = SteadyClock::now();
    // The write deadline starts when the header is complete, so handler time counts against it.
    write_deadline_ = deadline_after(now, options().write_timeout);

    bool send_continue = false;
    // 100 Continue goes out only to HTTP/1.1 clients that actually send a body. Any other
    // non-empty Expect gets 417 and a close, with the body left unread.
    if (has_token(expect, "100-continue")) {
      send_continue = req.version() >= 11 && has_body;
    } else if (!expect.empty()) {
      Response refusal;
      refusal.status = 417;
      refusal.headers.set("Connection", "close");
      must_close_ = true;
      phase_ = Phase::Handling;
      return write_response(refusal);
    }
    if (!has_body) return dispatch();

    phase_ = Phase::Body;
    // The body deadline is measured from the request start, so time spent on the header counts
    // too.
    arm(deadline_after(request_start_, options().read_timeout));
    const std::size_t keep = options().body_limit + 1;  // one more tells that there is more
    // The buffer is sized from Content-Length capped at limit+1, or limit+1 for chunked bodies.
    // With a limit of 10 and a length of 100, reading stops at 11 bytes, body_over_limit is set,
    // the handler gets 10 bytes and the connection closes.
    body_.assign(length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, keep)) : keep,
                 '\0');
    body_len_ = 0;
    if (send_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // The body is read only after the 100 Continue has been written; a write error goes straight
      // to body_done.
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = self()](error_code ec, std::size_t) {
                          if (self->phase_ == Phase::Closed) return;
                          if (ec) return self->body_done(ec);
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    auto& b = parser_->get().body();
    // buffer_body makes the parser write directly into body_ after the bytes already read.
    b.data = body_.data() + body_len_;
    b.size = body_.size() - body_len_;
    b.more = true;
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = self()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(error_code ec) {
    if (phase_ == Phase::Closed) return;
    // The parser shrinks the remaining size as it writes, so the difference is the number of bytes
    // received so far.
    body_len_ = body_.size() - parser_->get().body().size;
    // need_buffer only means the supplied space is full, which the checks below handle.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return body_done(ec);
    // Reads continue until the parser reports the message complete or the buffer is full.
    if (!parser_->is_done() && body_len_ < body_.size()) return read_body();
    body_done({});
  }

  void body_done(error_code ec) {
    if (ec) request_.body_read_failed = true;
    // One byte past the limit is all it takes; the rest stays unread.
    if (body_len_ > options().body_limit) request_.body_over_limit = true;
    if (ec || request_.body_over_limit) must_close_ = true;
    // The handler never sees more than body_limit bytes.
    request_.body.assign(body_.data(), std::min(body_len_, options().body_limit));
    // Swapping with an empty string releases the buffer's memory, which clear() would keep.
    std::string().swap(body_);
    dispatch();
  }

  // ---- handing over to the handler ----

  void dispatch() {
    phase_ = Phase::Handling;
    disarm();
    // The request context derives from the server's, so close() cancelling the server context also
    // cancels every request in flight.
    auto [ctx, cancel] = shared_.ctx.with_cancel();
    cancel_request_ = cancel;
    request_.ctx = ctx;
    auto exchange =
        std::make_shared<ExchangeImpl>(shared_.core, weak_from_this(), ++exchange_id_, cancel);
    exchange->request = std::move(request_);
    request_ = Request{};
    // The client leaving shows up as end of input; only watch when nothing
    // else is due to arrive first.
    if (!must_close_ && buffer_.size() == 0) watch();
    try {
      // Even a handler that finishes inside this call only posts to the strand, so on_finish runs
      // after dispatch returns.
      shared_.handler(exchange);
    } catch (...) {
      // abandon keeps the exchange's destructor from sending anything once the connection is
      // closed here.
      exchange->abandon();
      close_now();
    }
  }

  void watch() {
    // When the buffer is at its maximum no watch read starts, so a peer leaving during handling
    // then goes unnoticed until the write.
    const std::size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    if (reading_ || room == 0) return;
    reading_ = true;
    // Reads into buffer_, so bytes of a pipelined next request stay there for the next parser.
    stream_.async_read_some(buffer_.prepare(room), [self = self()](error_code ec, std::size_t n) {
      self->on_watch(ec, n);
    });
  }

  void on_watch(error_code ec, std::size_t n) {
    reading_ = false;
    if (phase_ == Phase::Closed) return;
    // close_after_answer cancelled this read in order to begin closing; the close resumes here
    // once the read has ended.
    if (linger_pending_) {
      linger_pending_ = false;
      return close_after_answer(linger_tls_, linger_wait_);
    }
    buffer_.commit(n);
    // A peer that leaves mid-handling cancels the request's context, but the connection stays open
    // for the answer. While Waiting it closes at once.
    if (ec) {
      peer_closed_ = true;
      if (phase_ == Phase::Handling) {
        cancel_request_();
      } else if (phase_ == Phase::Waiting) {
        close_now();
      }
      return;
    }
    // Bytes that arrive while idle start the next request; bytes that arrive during Handling stay
    // buffered for on_written.
    if (phase_ == Phase::Waiting) begin_request();
  }

  // ---- answering ----

  void on_finish(std::uint64_t exchange, std::optional<Response> response) {
    // Late or duplicate deliveries, and deliveries after the connection moved on, are dropped.
    if (phase_ != Phase::Handling || exchange != exchange_id_) return;
    if (!response) return close_now();
    write_response(*response);
  }

  void write_response(const Response& response) {
    phase_ = Phase::Writing;
    // Once the deadline set at the header has passed, nothing is written and the connection
    // closes.
    if (SteadyClock::now() >= write_deadline_) return close_now();
    // During shutdown keep-alives are off, so every answer carries a close.
    auto composed = compose(response, answering_, !shared_.in_shutdown, must_close_);
    if (!composed) return close_now();
    close_after_ = composed->close;
    out_ = std::move(composed->bytes);
    arm(write_deadline_);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = self()](error_code ec, std::size_t) { self->on_written(ec); });
  }

  // An answer of the server's own, after which the connection closes.
  void send_final(std::string bytes) {
    phase_ = Phase::Writing;
    close_after_ = true;
    must_close_ = true;  // whatever follows the bad request stays unread
    out_ = std::move(bytes);
    arm(deadline_after(SteadyClock::now(), options().write_timeout));
    asio::async_write(stream_, asio::buffer(out_),
                      [self = self()](error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(error_code ec) {
    if (phase_ == Phase::Closed) return;
    std::string().swap(out_);
    if (ec) return close_now();
    if (close_after_ || peer_closed_ || shared_.in_shutdown) {
      // Lingers only when request bytes may still be arriving unread and the peer has not already
      // gone.
      return close_after_answer(true, must_close_ && !peer_closed_);
    }
    phase_ = Phase::Waiting;
    // Pipelined bytes already buffered are parsed at once, without waiting on the socket.
    if (buffer_.size() > 0) return begin_request();
    const auto idle =
        options().idle_timeout > 0ms ? options().idle_timeout : options().read_timeout;
    arm(deadline_after(SteadyClock::now(), idle));
    watch();
  }

  // ---- closing ----

  void close_idle() {
    if (phase_ == Phase::Closed) return;
    // Idle means between requests, including a later request's header that is still incomplete. A
    // connection that has never completed a header counts only after kNewConnectionGrace, so new
    // clients get a chance to send their first request.
    const bool waiting = phase_ == Phase::Waiting || (phase_ == Phase::Header && !fresh_);
    const bool stale_new = fresh_ && (phase_ == Phase::Header || phase_ == Phase::Handshake) &&
                           SteadyClock::now() - accepted_ >= kNewConnectionGrace;
    if (waiting || stale_new) close_now();
  }

  // Closes once the answer is out: TLS says close_notify first, and when
  // request bytes may still be arriving (`wait`), the connection ends its
  // sending side and reads on for a moment, so that closing with unread
  // input does not reset the connection and destroy the answer in flight.
  void close_after_answer(bool tls_notify, bool wait) {
    // The deadline is set only on the first entry, so a resumed call does not extend it.
    if (phase_ != Phase::Closing) {
      phase_ = Phase::Closing;
      arm(SteadyClock::now() + (wait ? kLinger : kCloseNotifyWait));
    }
    // A watch read is still pending. It is cancelled and the close resumes from on_watch, so two
    // reads never run at once.
    if (reading_) {
      linger_pending_ = true;
      linger_tls_ = tls_notify;
      linger_wait_ = wait;
      error_code ec;
      socket().cancel(ec);
      return;
    }
    if constexpr (Tls) {
      if (tls_notify) {
        // The close_notify result does not matter; the sending side is shut down either way.
        stream_.async_shutdown([self = self(), wait](error_code) { self->end_sending(wait); });
        return;
      }
    }
    end_sending(wait);
  }

  void end_sending(bool wait) {
    if (phase_ == Phase::Closed) return;
    error_code ec;
    // shutdown_send lets the client see the end of the answer while input can still be read.
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!wait) return close_now();
    drain();
  }

  void drain() {
    // Discards input until the peer closes or the linger timer closes the connection.
    socket().async_read_some(asio::buffer(drain_), [self = self()](error_code ec, std::size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->close_now();
      self->drain();
    });
  }

  void close_now() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    cancel_request_();
    timer_.cancel();
    error_code ec;
    // Closing the socket ends pending operations; their handlers find Phase::Closed and return.
    socket().close(ec);
  }

  Shared& shared_;
  asio::any_io_executor executor_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Phase phase_ = Phase::Handshake;
  bool fresh_ = true;  // no request header completed yet
  SteadyClock::time_point accepted_ = SteadyClock::now();
  SteadyClock::time_point request_start_, write_deadline_;
  bool reading_ = false;
  bool peer_closed_ = false;
  // A close requested while a watch read was pending, and the arguments to resume it with.
  bool linger_pending_ = false, linger_tls_ = false, linger_wait_ = false;
  bool close_after_ = false;
  bool must_close_ = false;
  // The first five bytes of a TLS connection, examined by looks_like_http.
  std::array<char, 5> peek_{};
  std::array<char, 4096> drain_{};
  std::string remote_;
  Request request_;
  Answering answering_;
  std::string body_;
  std::size_t body_len_ = 0;
  std::uint64_t exchange_id_ = 0;
  Context::Canceller cancel_request_;
  std::string out_;
};

}  // namespace

// ---- The server ----

class Server::Impl {
 public:
  Impl(ServerOptions options, Handler handler)
      : acceptor_(asio::make_strand(ioc_)), accept_retry_(acceptor_.get_executor()) {
    shared_.options = std::move(options);
    shared_.handler = std::move(handler);
    // The server-wide context that close() cancels; every request context derives from it.
    auto [ctx, cancel] = Context::background().with_cancel();
    shared_.ctx = ctx;
    shared_.cancel = cancel;
  }

  // Order matters: stop accepting and abort connections, wait for the accept loop if serving, mark
  // the core dead so late finish() calls post nothing, then let the threads run out and join them.
  ~Impl() {
    close();
    {
      std::unique_lock lock(shared_.mu);
      shared_.cv.wait(lock, [&] { return !serving_ || accept_stopped_; });
    }
    {
      std::lock_guard lock(shared_.core->mu);
      shared_.core->alive = false;
    }
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  void listen() {
    std::lock_guard lock(shared_.mu);
    listen_locked();
  }

  int port() const { return port_; }

  // Blocks the caller until accepting stops. A second call throws, and a call after shutdown or
  // close returns at once.
  void serve() {
    std::unique_lock lock(shared_.mu);
    if (serving_) throw Error("http: server is already serving");
    if (stopping_) return;
    if (!listening_) listen_locked();
    serving_ = true;
    work_.emplace(ioc_.get_executor());
    // At least one I/O thread, even when io_threads is zero or negative.
    const int n = std::max(1, shared_.options.io_threads);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
    asio::post(acceptor_.get_executor(), [this] { accept(); });
    shared_.cv.wait(lock, [&] { return accept_stopped_; });
  }

  // Returns true once every connection is gone, or false when ctx ends first; connections still
  // open after a false return keep running.
  bool shutdown(const Context& ctx) {
    {
      std::lock_guard lock(shared_.mu);
      stop_accepting_locked();
    }
    std::atomic<bool> ended{false};
    // on_done wakes the wait below so that a cancelled ctx is noticed without sleeping out the
    // interval.
    auto subscription = ctx.on_done([&] {
      ended = true;
      std::lock_guard lock(shared_.mu);
      shared_.cv.notify_all();
    });
    auto interval = 1ms;
    for (;;) {
      // Every round asks each connection to close if it is idle; busy ones finish their answers,
      // which now carry a close.
      for (auto& c : snapshot()) c->close_if_idle();
      std::unique_lock lock(shared_.mu);
      shared_.cv.wait_for(lock, interval,
                          [&] { return shared_.connections.empty() || ended.load(); });
      if (shared_.connections.empty()) return true;
      if (ended) return false;
      // The polling interval doubles from 1 ms up to a 500 ms cap: 1, 2, 4, …, 256, then 500.
      interval = std::min<std::chrono::milliseconds>(interval * 2, 500ms);
    }
  }

  void close() {
    std::vector<std::shared_ptr<ConnectionBase>> connections;
    {
      std::lock_guard lock(shared_.mu);
      stop_accepting_locked();
      connections = snapshot_locked();
    }
    // Cancelling the server context signals every handler; abort then closes each connection on
    // its strand.
    shared_.cancel();
    for (auto& c : connections) c->abort();
  }

 private:
  void listen_locked() {
    if (listening_) return;
    if (stopping_) throw Error("http: Server closed");
    const std::string& address = shared_.options.address;
    auto hp = split_host_port(address);
    auto ip = hp ? parse_ip(hp->host) : std::nullopt;
    int port = -1;
    // The port must be one to five digits and no more than 65535. Port 0 lets the system choose,
    // and port() reports the chosen one.
    if (hp && !hp->port.empty() && hp->port.size() <= 5 &&
        std::all_of(hp->port.begin(), hp->port.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      port = std::stoi(hp->port);
    }
    if (!ip || port < 0 || port > 65535) throw Error("listen tcp " + address + ": invalid address");
    asio::ip::address addr;
    // For IPv4 the address sits in the last four of the sixteen bytes.
    if (ip->is_v4) {
      asio::ip::address_v4::bytes_type b{ip->bytes[12], ip->bytes[13], ip->bytes[14],
                                         ip->bytes[15]};
      addr = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy(ip->bytes.begin(), ip->bytes.end(), b.begin());
      addr = asio::ip::address_v6(b);
    }
    const tcp::endpoint endpoint(addr, static_cast<unsigned short>(port));
    const std::string shown = "listen tcp " + endpoint_text(endpoint);
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) throw Error(shown + ": socket: " + system_text(ec.message()));
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    // Clears IPv6-only so an IPv6 listener can accept IPv4 clients too; a failure here is ignored.
    if (addr.is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      throw Error(shown + ": bind: " + system_text(ec.message()));
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      throw Error(shown + ": listen: " + system_text(ec.message()));
    }
    const auto& o = shared_.options;
    // TLS is enabled when either file is set. A load failure closes the acceptor, and listening_
    // stays false.
    if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
      try {
        tls_ = load_tls(o.tls_cert_file, o.tls_key_file);
      } catch (...) {
        error_code ignored;
        acceptor_.close(ignored);
        throw;
      }
    }
    // port_ is atomic because port() may be called from other threads while serving.
    port_ = acceptor_.local_endpoint(ec).port();
    listening_ = true;
  }

  // Idempotent. It turns off keep-alives for answers still to be written, and closes the acceptor
  // on its own strand when the accept loop is running.
  void stop_accepting_locked() {
    if (stopping_) return;
    stopping_ = true;
    shared_.in_shutdown = true;
    if (serving_) {
      asio::post(acceptor_.get_executor(), [this] {
        error_code ec;
        acceptor_.close(ec);
        accept_retry_.cancel();
        std::lock_guard lock(shared_.mu);
        accept_stopped_ = true;
        shared_.cv.notify_all();
      });
    } else {
      error_code ec;
      acceptor_.close(ec);
      accept_stopped_ = true;
    }
  }

  std::vector<std::shared_ptr<ConnectionBase>> snapshot_locked() {
    std::vector<std::shared_ptr<ConnectionBase>> out;
    for (auto& [key, weak] : shared_.connections) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  std::vector<std::shared_ptr<ConnectionBase>> snapshot() {
    std::lock_guard lock(shared_.mu);
    return snapshot_locked();
  }

  // Runs on the acceptor's strand.
  void accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
      on_accept(ec, std::move(socket));
    });
  }

  void on_accept(error_code ec, tcp::socket socket) {
    // An aborted accept or a closed acceptor ends the loop for good.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      accept_backoff_ = accept_backoff_ == 0ms
                            ? 5ms
                            : std::min<std::chrono::milliseconds>(accept_backoff_ * 2, 1000ms);
      accept_retry_.expires_after(accept_backoff_);
      accept_retry_.async_wait([this](error_code wait_error) {
        if (!wait_error) accept();
      });
      return;
    }
    accept_backoff_ = 0ms;
    // Small answers go out at once, and dead peers are noticed by probes
    // after 15 idle seconds.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // Sets both the idle time and the probe interval to 15 seconds; failures are ignored.
    const int probe_after = 15;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &probe_after,
                 sizeof probe_after);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &probe_after,
                 sizeof probe_after);
    std::shared_ptr<ConnectionBase> connection;
    if (tls_) {
      connection = std::make_shared<Connection<true>>(shared_, std::move(socket), tls_.get());
    } else {
      connection = std::make_shared<Connection<false>>(shared_, std::move(socket), nullptr);
    }
    bool accepted = false;
    {
      std::lock_guard lock(shared_.mu);
      // Registration happens under the same mutex as stop_accepting_locked, so a connection is
      // either seen by close() and shutdown() or never started.
      if (!stopping_) {
        shared_.connections.emplace(connection.get(), connection);
        accepted = true;
      }
    }
    if (!accepted) return;  // dropping it closes the socket
    if (tls_) {
      std::static_pointer_cast<Connection<true>>(connection)->start();
    } else {
      std::static_pointer_cast<Connection<false>>(connection)->start();
    }
    accept();
  }

  Shared shared_;  // first: connections still reach it while the io_context goes
  bool listening_ = false, serving_ = false, stopping_ = false, accept_stopped_ = false;
  std::atomic<int> port_{0};
  std::chrono::milliseconds accept_backoff_{0};
  // Declared before acceptor_ and accept_retry_, which the constructor builds from it.
  asio::io_context ioc_;
  std::unique_ptr<ssl::context> tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  // Keeps the io_context's run() from returning while no work is pending; ~Impl resets it before
  // stopping.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}
Server::~Server() = default;
// Binds without serving, so port() can be read before serve(); serve() also listens if this was
// not called.
void Server::listen() {
  impl_->listen();
}
int Server::port() const {
  return impl_->port();
}
void Server::serve() {
  impl_->serve();
}
bool Server::shutdown(const Context& ctx) {
  return impl_->shutdown(ctx);
}
void Server::close() {
  impl_->close();
}

}  // namespace velkin::base::http
