#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "net/http.h"

namespace velkin::net {

struct ServerOptions {
  std::string address;  // "127.0.0.1:8080" or "[::1]:0": an IP literal and a port
  // Both empty: plain HTTP. Both set: HTTPS, TLS 1.2 or newer.
  std::string tls_cert_file, tls_key_file;
  // From the first byte of a request to the end of its header section.
  std::chrono::milliseconds read_header_timeout{5000};
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds read_timeout{15000};
  // From the end of the request header to the end of the response; a handler
  // that finishes later gets the connection closed instead of an answer.
  std::chrono::milliseconds write_timeout{20000};
  // The request Context's deadline comes this long before the write
  // deadline, so that work it cuts short (a database that stopped answering)
  // still has time to be answered. Zero, or not shorter than write_timeout:
  // the Context has no deadline.
  std::chrono::milliseconds answer_reserve{4000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  // The request line and header fields; 4096 bytes of read-ahead are allowed
  // on top, as the clients of this service have always seen.
  std::size_t max_header_bytes = 16384;
  // Body bytes kept per request; a longer body is never read further and its
  // connection is closed after the response.
  std::size_t body_limit = 65537;
  // The TLS handshake is bound by the smallest of the timeouts above.
  int io_threads = 2;
};

// An HTTP/1.1 server, plain or over TLS, that answers each request through
// `handler`.
//
// The handler gets each request once its header section is in; it reads the
// body with Exchange::read_body() if it needs it, and answers without
// waiting for a body it does not. It runs on an I/O thread and must return
// quickly; it calls Exchange::finish() then or later from any thread. An
// Exchange dropped without finish() closes its connection without an answer,
// and so does a handler that throws. The request Context ends when the
// client disconnects while the handler runs, when the exchange finishes, on
// close(), and at its deadline (see answer_reserve).
//
// Requests on one connection are answered one at a time and in order; the
// connection stays while an answer is owed, whatever else the client sent.
//
// Malformed requests (folded header lines among them), oversized headers and
// unsupported transfer codings are answered by the server itself (400, 431,
// 501), as are 505 for other HTTP versions and 417 for expectations other
// than 100-continue.
//
// Thread safety: shutdown() and close() may be called from any thread while
// serve() runs on another; the other members belong to one thread.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Closes everything and waits for the I/O threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens, then loads the TLS files. Throws Error with the
  // system's text ("listen tcp 127.0.0.1:8080: bind: address already in
  // use") or the file/TLS reason ("open /x/cert.pem: no such file or
  // directory").
  void listen();
  // The bound port; 0 before listen().
  int port() const;
  // Listens first when listen() has not been called, then accepts
  // connections until shutdown() or close() and returns normally; the
  // listener is closed by then. Returns at once when either already ran.
  void serve();
  // Stops accepting, closes idle keep-alive connections (and connections
  // that have sent nothing for 5 seconds), and waits for requests in flight;
  // their answers carry "Connection: close". True once every connection is
  // gone; false when `ctx` ends first, leaving the rest as they are.
  bool shutdown(const base::Context& ctx);
  // Drops every connection, cancels every request Context and makes serve()
  // return.
  void close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkin::net
