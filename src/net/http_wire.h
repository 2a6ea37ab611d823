#pragma once

// The text side of the HTTP server: request targets, header value helpers,
// the server's own error answers and the composition of a response.

#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace velkin::net::wire {

// Whether a comma/space separated header value holds `token` (any case).
bool has_token(std::string_view v, std::string_view token);
std::string_view trim(std::string_view s);
bool valid_host_header(std::string_view host);
// Whether a header section continues a line on the next one (a line break
// followed by white space).
bool has_folded_line(std::string_view header);
// Whether the first five bytes of a connection are those of a plain HTTP
// request (one sent to the TLS port).
bool looks_like_http(std::string_view first5);

struct Target {
  std::string path, raw_query;
};

// The request target as origin form ("/p?q"), absolute form, "*", or the
// authority of CONNECT.
std::optional<Target> parse_target(std::string_view target, std::string_view method);

// An answer the server gives on its own before closing the connection.
std::string plain_error(std::string_view status, std::string_view body);
std::string plain_error(std::string_view status);

// What a request decides about the form of its answer.
struct Answering {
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
                                bool must_close);

// A system error message with its first letter in lower case.
std::string system_text(const std::string& message);

}  // namespace velkin::net::wire
