/*
 * Blocking HTTP and HTTPS clients for tests, built on Boost.Beast. Every asynchronous step is
 * started and then run to completion before the next, so handlers may capture locals by reference.
 * http_request and tls_handshake_error make one connection per call. RawConnection keeps one
 * connection open across calls, holding its context, stream and leftover read buffer in State.
 * Responses come back as HttpResult with lowercased header names.
 */
#include "support/http_client.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/json_value.h"
#include "base/netaddr.h"

namespace velkin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kExchangeTimeout = std::chrono::seconds(10);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

HttpResult to_result(const bhttp::response<bhttp::string_body>& res) {
  HttpResult out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    // Repeated fields share one lowercased key, joined by ", ": "X-A: 1" followed by "x-a: 2"
    // gives headers["x-a"] == "1, 2".
    auto& slot = out.headers[lower({f.name_string().data(), f.name_string().size()})];
    if (!slot.empty()) slot += ", ";
    slot.append(f.value().data(), f.value().size());
  }
  out.body = res.body();
  return out;
}

// Runs the operations started on `ioc` to completion; `ec` is what they left.
void run(asio::io_context& ioc) {
  // A context that ran out of work is stopped, and run() on it would return at once without
  // restart().
  ioc.restart();
  ioc.run();
}

void check(const error_code& ec, const char* what) {
  if (ec) throw std::runtime_error(std::string(what) + ": " + ec.message());
}

tcp::endpoint endpoint(const std::string& host, int port) {
  // Only literal addresses and "localhost" are accepted; no name lookup is done.
  return {asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host),
          static_cast<unsigned short>(port)};
}

template <class Stream>
HttpResult exchange(asio::io_context& ioc, Stream& stream, const std::string& host, int port,
                    const std::string& method, const std::string& target,
                    const std::map<std::string, std::string>& headers, const std::string& body) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, host + ":" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets Content-Length from the body; a POST or PUT with an empty body still gets Content-Length:
  // 0.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();

  error_code ec;
  bhttp::async_write(stream, req, [&](error_code e, std::size_t) { ec = e; });
  run(ioc);
  check(ec, "write");

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Removes the parser's default body size limit, so large responses are read whole.
  parser.body_limit(boost::none);
  // A HEAD response has headers such as Content-Length but no body, so the parser must not wait
  // for one.
  parser.skip(method == "HEAD");
  bhttp::async_read(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
  run(ioc);
  check(ec, "read");
  return to_result(parser.get());
}

// Connects `stream` within the exchange timeout; the error, if any.
error_code connect(asio::io_context& ioc, beast::tcp_stream& stream, const std::string& host,
                   int port) {
  stream.expires_after(kExchangeTimeout);
  error_code ec;
  stream.async_connect(endpoint(host, port), [&](error_code e) { ec = e; });
  run(ioc);
  return ec;
}

}  // namespace

HttpResult http_request(const std::string& host, int port, const std::string& method,
                        const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body,
                        const std::string& ca_file) {
  asio::io_context ioc;
  beast::tcp_stream tcp_stream(ioc);
  error_code ec = connect(ioc, tcp_stream, host, port);
  check(ec, "connect");
  if (ca_file.empty()) return exchange(ioc, tcp_stream, host, port, method, target, headers, body);

  ssl::context ctx(ssl::context::tls_client);
  // Only this CA file is trusted; the peer must present a chain to it and a name that matches
  // host.
  ctx.load_verify_file(ca_file);
  ssl::stream<beast::tcp_stream> stream(std::move(tcp_stream), ctx);
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(host));
  // SNI carries host names only, so it is left out when host is an IP literal.
  if (!base::parse_ip(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.async_handshake(ssl::stream_base::client, [&](error_code e) { ec = e; });
  run(ioc);
  check(ec, "handshake");
  return exchange(ioc, stream, host, port, method, target, headers, body);
}

// A failed handshake is returned as its error text rather than thrown, and "" means success. Only
// the chain is checked, not the host name.
std::string tls_handshake_error(const std::string& host, int port, const std::string& ca_file,
                                int min_version, int max_version,
                                const std::string& tls12_ciphers) {
  asio::io_context ioc;
  beast::tcp_stream tcp_stream(ioc);
  error_code ec = connect(ioc, tcp_stream, host, port);
  if (ec) return "connect: " + ec.message();
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(ca_file);
  // Old protocol versions and weak suites need the lowest security level on
  // the client side.
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  SSL_CTX_set_cipher_list(ctx.native_handle(), (tls12_ciphers + ":@SECLEVEL=0").c_str());
  SSL_CTX_set_min_proto_version(ctx.native_handle(), min_version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  ssl::stream<beast::tcp_stream> stream(std::move(tcp_stream), ctx);
  stream.set_verify_mode(ssl::verify_peer);
  stream.async_handshake(ssl::stream_base::client, [&](error_code e) { ec = e; });
  run(ioc);
  return ec ? ec.message() : "";
}

// One ssl::stream serves both modes. When tls is false, bytes go through its next layer, the plain
// socket, and the SSL layer is never used.
struct RawConnection::State {
  asio::io_context ioc;
  ssl::context tls_context{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{ioc, tls_context};
  bool tls = false;
  beast::flat_buffer buffer;
  bool closed = false;

  tcp::socket& socket() { return stream.next_layer(); }

  // Calls `f` with the stream the bytes go through.
  template <class F>
  void with_stream(F&& f) {
    if (tls) {
      f(stream);
    } else {
      f(socket());
    }
  }

  // Runs the operation just started until it completes or `timeout` passes;
  // a late operation is cancelled, the connection stays usable.
  void run_for(std::chrono::milliseconds timeout) {
    ioc.restart();
    ioc.run_for(timeout);
    if (ioc.stopped()) return;
    error_code ec;
    // On timeout the pending operation is cancelled and the context is run again. Its handler then
    // completes with operation_aborted before the caller's locals that it refers to go away.
    socket().cancel(ec);
    ioc.restart();
    ioc.run();
  }
};

RawConnection::RawConnection(const std::string& host, int port, const std::string& ca_file)
    : state_(std::make_unique<State>()) {
  error_code ec = asio::error::timed_out;
  state_->socket().async_connect(endpoint(host, port), [&](error_code e) { ec = e; });
  state_->run_for(kExchangeTimeout);
  check(ec, "connect");
  if (ca_file.empty()) return;
  state_->tls = true;
  state_->tls_context.load_verify_file(ca_file);
  // The handshake checks the chain against ca_file but sets no SNI and checks no host name.
  state_->stream.set_verify_mode(ssl::verify_peer);
  ec = asio::error::timed_out;
  state_->stream.async_handshake(ssl::stream_base::client, [&](error_code e) { ec = e; });
  state_->run_for(kExchangeTimeout);
  check(ec, "handshake");
}

RawConnection::~RawConnection() = default;

void RawConnection::send(std::string_view bytes) {
  error_code ec = asio::error::timed_out;
  state_->with_stream([&](auto& stream) {
    asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                      [&](error_code e, std::size_t) { ec = e; });
  });
  state_->run_for(kExchangeTimeout);
  check(ec, "send");
}

HttpResult RawConnection::read_response(std::chrono::milliseconds timeout, bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  error_code ec = asio::error::timed_out;
  state_->with_stream([&](auto& stream) {
    bhttp::async_read(stream, state_->buffer, parser, [&](error_code e, std::size_t) { ec = e; });
  });
  state_->run_for(timeout);
  // A read cut off by the timeout reports timed_out and leaves the connection open. Any other
  // error, such as the peer closing, marks it closed.
  if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  if (ec && ec != asio::error::timed_out) state_->closed = true;
  check(ec, "read response");
  return to_result(parser.get());
}

std::string RawConnection::read_until_closed(std::chrono::milliseconds timeout) {
  // Bytes already buffered by an earlier read_response come first.
  std::string out(static_cast<const char*>(state_->buffer.data().data()), state_->buffer.size());
  state_->buffer.clear();
  std::array<char, 4096> chunk;
  state_->with_stream([&](auto& stream) {
    // Reads chunk after chunk until an error. next and chunk live in this lambda, which is why
    // run_for is called inside it rather than after it.
    std::function<void()> next = [&] {
      stream.async_read_some(asio::buffer(chunk), [&](error_code e, std::size_t n) {
        out.append(chunk.data(), n);
        if (!e) return next();
        // End of stream or a reset marks the connection closed; a timeout does not.
        if (e != asio::error::operation_aborted) state_->closed = true;
      });
    };
    next();
    state_->run_for(timeout);
  });
  return out;
}

bool RawConnection::closed() const {
  return state_->closed;
}

void RawConnection::shutdown_send() {
  error_code ec;
  // Half-closes: the peer sees end of stream while responses can still be read; errors are
  // ignored.
  state_->socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The member's text from the first JSON value in body, or "" when the member is absent.
std::string json_member(const std::string& body, const std::string& name) {
  for (const auto& m : base::json::parse_first(body).value.members) {
    if (m.key == name) return m.value.text;
  }
  return "";
}

bool wait_ready(int port, const std::string& ca_file) {
  // Up to 250 tries 20 ms apart, about 5 s plus request time; a request that is refused or fails
  // counts as not ready.
  for (int i = 0; i < 250; ++i) {
    try {
      if (http_request("127.0.0.1", port, "GET", "/healthz", {}, "", ca_file).status == 200) {
        return true;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace velkin::testing
