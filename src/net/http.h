#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace velkin::net {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, if present.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of `name`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equal_fold(std::string_view a, std::string_view b);

// One received request.
struct Request {
  std::string method;
  std::string target;     // the request target as sent
  std::string path;       // its path, percent-decoded
  std::string raw_query;  // its query, as sent, without "?"
  Headers headers;
  // The body, once Exchange::read_body() has read it: at most the limit it
  // was read with.
  std::string body;
  bool body_over_limit = false;  // the client sent more than `body` holds; the rest was not read
  // The body broke off (read timeout, connection lost, malformed chunking);
  // `body` holds what arrived. Readers treat it as a read error.
  bool body_read_failed = false;
  std::string remote_address;  // "ip:port", IPv6 in brackets
  // Cancelled when the client goes away, when the exchange finishes, or when
  // the server closes.
  base::Context ctx = base::Context::background();
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// One request and its response, shared by the server and the handler. The
// handler gets the request as soon as its header section is in; it reads the
// body only if it needs it. It fills `response` and calls finish() exactly
// once, from any thread, possibly after the handler function has returned
// (work may move to a pool).
class Exchange {
 public:
  static constexpr std::size_t kWholeBody = static_cast<std::size_t>(-1);

  virtual ~Exchange() = default;
  Request request;
  Response response;

  // Reads the body into `request` (body, body_over_limit, body_read_failed),
  // keeping at most `limit` bytes and never more than the server's body
  // limit, within the server's read timeout; then calls `done` on an I/O
  // thread, or before returning when there is nothing to read. A client that
  // asked to hear "100 Continue" first hears it now. The body is read once:
  // later calls just call `done`. Until `done` runs, the body members belong
  // to the server. A body left unread is skipped when it has arrived already;
  // otherwise the connection closes after the answer.
  virtual void read_body(std::function<void()> done, std::size_t limit = kWholeBody) = 0;
  // Whether read_body() has completed, or the request announced no body.
  virtual bool body_read() const = 0;
  virtual void finish() = 0;
};

using Handler = std::function<void(std::shared_ptr<Exchange>)>;

}  // namespace velkin::net
