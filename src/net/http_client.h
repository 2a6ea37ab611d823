#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "net/http.h"

namespace velkin::net {

class TransferPool;

// An exchange that failed once the answer's status line and header section
// had arrived: the peer took the request and answered, but the body broke
// off (connection closed or reset early, the total timeout). Callers that
// judge answers tell this from a failure to connect or send; its text is
// that of any other failed exchange.
class BodyError : public base::Error {
 public:
  using base::Error::Error;
};

struct ClientRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // http or https only
  Headers headers;     // sent as given; an empty value is sent empty
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;             // at most the caller's limit
  bool body_truncated = false;  // more came than the limit; the rest was not read
};

// Outbound HTTP for calls to outside services. Each exchange is bounded by
// the total timeout and by the caller's Context; redirects are never
// followed (a 3xx is the answer). HTTPS peers are verified against the
// process's trust store (see net/trust_store.h): the system's certificates
// and, when SSL_CERT_FILE names a PEM bundle, that bundle's too, loaded once
// and again when a file changes.
//
// Connections are kept open after an exchange that completed, up to
// `max_idle_connections` of them (the least recently used go first), and
// reused by later calls to the same origin; a connection whose exchange
// failed in any way is closed. Copies share their connections.
//
// Thread-safe: send() may run on any number of threads at once; a connection
// serves one exchange at a time.
class Client {
 public:
  static constexpr std::size_t kDefaultIdleConnections = 8;

  // `total_timeout` covers one exchange from resolving the host (or taking a
  // kept connection) to the last body byte.
  explicit Client(std::chrono::milliseconds total_timeout = std::chrono::seconds(10),
                  std::size_t max_idle_connections = kDefaultIdleConnections);

  // Throws the Context's ContextError when it ends the exchange (also while
  // in progress), and Error with a short text, free of URL and headers, for
  // invalid requests, network and TLS failures and the total timeout;
  // BodyError when that failure came while the body was being read.
  ClientResponse send(const base::Context& ctx, const ClientRequest& request,
                      std::size_t max_body_bytes) const;

 private:
  std::chrono::milliseconds total_timeout_;
  std::shared_ptr<TransferPool> pool_;
};

}  // namespace velkin::net
