#pragma once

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
  std::string body;              // at most the server's body limit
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
// handler fills `response` and calls finish() exactly once, from any thread,
// possibly after the handler function has returned (work may move to a pool).
class Exchange {
 public:
  virtual ~Exchange() = default;
  Request request;
  Response response;
  virtual void finish() = 0;
};

using Handler = std::function<void(std::shared_ptr<Exchange>)>;

}  // namespace velkin::net
