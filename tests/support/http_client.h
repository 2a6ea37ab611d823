#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace velkin::testing {

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; repeats joined with ", "
  std::string body;
};

// One HTTP/1.1 exchange on a fresh connection, bounded by 10 seconds. A
// non-empty `ca_file` means HTTPS, with the server verified against that CA
// and the host name. Throws std::runtime_error when there is no answer.
HttpResult http_request(const std::string& host, int port, const std::string& method,
                        const std::string& target,
                        const std::map<std::string, std::string>& headers = {},
                        const std::string& body = "", const std::string& ca_file = "");

// The text of member `name` of the JSON object `body`; "" when absent.
std::string json_member(const std::string& body, const std::string& name);

// Whether a server on 127.0.0.1:`port` answers GET /healthz with 200 within
// about five seconds (HTTPS when `ca_file` is given).
bool wait_ready(int port, const std::string& ca_file = "");

// Performs a TLS handshake offering only the protocol versions from
// `min_version` to `max_version` (OpenSSL constants such as TLS1_1_VERSION)
// and, below TLS 1.3, only the suites of `tls12_ciphers` (an OpenSSL cipher
// list). Returns "" on success, else the failure text.
std::string tls_handshake_error(const std::string& host, int port, const std::string& ca_file,
                                int min_version, int max_version,
                                const std::string& tls12_ciphers = "DEFAULT");

// A TCP connection, plain or over TLS, for sending arbitrary bytes and
// looking at what comes back. Not thread-safe.
class RawConnection {
 public:
  // Connects at once, over TLS verified against `ca_file` when that is not
  // empty; throws std::runtime_error when it cannot.
  RawConnection(const std::string& host, int port, const std::string& ca_file = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Throws std::runtime_error when the bytes cannot be sent.
  void send(std::string_view bytes);
  // Reads one response (the body of a HEAD answer is not expected); throws
  // std::runtime_error on timeout or when the connection ends first.
  HttpResult read_response(std::chrono::milliseconds timeout, bool head = false);
  // Everything that arrives until the server closes the connection or
  // `timeout` passes; closed() tells which.
  std::string read_until_closed(std::chrono::milliseconds timeout);
  // Whether the server has closed (end of input or reset seen).
  bool closed() const;
  // Ends our sending side (plain TCP only); reading goes on.
  void shutdown_send();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velkin::testing
