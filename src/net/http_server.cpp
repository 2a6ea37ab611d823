#include "net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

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
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/netaddr.h"
#include "net/http_tls.h"
#include "net/http_wire.h"

namespace velkin::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using wire::Answering;
using wire::compose;
using wire::has_token;
using wire::parse_target;
using wire::plain_error;
using wire::system_text;
using wire::trim;
using wire::valid_host_header;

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
constexpr std::size_t kReadChunk = 4096;

// ---- Small helpers ----

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

SteadyClock::time_point deadline_after(SteadyClock::time_point from, std::chrono::milliseconds d) {
  return d > 0ms ? from + d : SteadyClock::time_point::max();
}

// ---- Connections and exchanges ----

// Lets exchanges that outlive the server find out that their connection is
// gone; its mutex is held while an exchange hands over its response.
struct Core {
  std::mutex mu;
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
  base::Context ctx = base::Context::background();
  base::Context::Canceller cancel;
  std::atomic<bool> in_shutdown{false};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<const ConnectionBase*, std::weak_ptr<ConnectionBase>> connections;

  void remove(const ConnectionBase* c) {
    std::lock_guard lock(mu);
    connections.erase(c);
    cv.notify_all();
  }
};

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Core> core, std::weak_ptr<ConnectionBase> connection,
               std::uint64_t id, base::Context::Canceller cancel)
      : core_(std::move(core)), connection_(std::move(connection)), id_(id), cancel_(cancel) {}
  ~ExchangeImpl() override {
    if (!done_.exchange(true)) send(std::nullopt);
  }
  void finish() override {
    if (done_.exchange(true)) return;
    send(std::move(response));
    cancel_();
  }
  // The handler failed; finish() becomes a no-op.
  void abandon() { done_ = true; }

 private:
  void send(std::optional<Response> r) {
    std::lock_guard lock(core_->mu);
    if (!core_->alive) return;
    if (auto c = connection_.lock()) c->deliver(id_, std::move(r));
  }
  std::shared_ptr<Core> core_;
  std::weak_ptr<ConnectionBase> connection_;
  std::uint64_t id_;
  base::Context::Canceller cancel_;
  std::atomic<bool> done_{false};
};

bool looks_like_http(std::string_view first5) {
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
    if (timer_.expiry() > SteadyClock::now()) return;  // re-armed meanwhile
    switch (phase_) {
      case Phase::Body: {
        // The body stops here; the handler still gets the request.
        error_code ec;
        socket().cancel(ec);
        break;
      }
      case Phase::Handling:
      case Phase::Closed:
        break;
      default:
        close_now();
    }
  }

  // ---- the first bytes ----

  void begin() {
    accepted_ = SteadyClock::now();
    if (phase_ == Phase::Closed) return;
    remote_ = [&] {
      error_code ec;
      auto ep = socket().remote_endpoint(ec);
      return ec ? std::string() : endpoint_text(ep);
    }();
    if constexpr (Tls) {
      phase_ = Phase::Handshake;
      arm(deadline_after(accepted_, options().read_timeout));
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
      out_ = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      asio::async_write(socket(), asio::buffer(out_), [self = self()](error_code ec, std::size_t) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->close_now();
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
    const auto header_timeout = options().read_header_timeout > 0ms ? options().read_header_timeout
                                                                    : options().read_timeout;
    arm(deadline_after(request_start_, header_timeout));
    request_ = Request{};
    answering_ = Answering{};
    must_close_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(header_bytes_limit()));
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
    fresh_ = false;
    auto& req = parser_->get();
    const std::string method(sv(req.method_string()));
    const std::string target(sv(req.target()));
    auto parsed = parse_target(target, method);
    if (!parsed) return send_final(plain_error("400 Bad Request"));

    auto codings = req.equal_range(bhttp::field::transfer_encoding);
    const auto coding_count = std::distance(codings.first, codings.second);
    if (coding_count > 1 ||
        (coding_count == 1 && !equal_fold(trim(sv(codings.first->value())), "chunked"))) {
      return send_final(plain_error("501 Not Implemented", "Unsupported transfer encoding"));
    }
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
    if (req.version() >= 11) {
      answering_.wants_close = has_token(connection, "close");
    } else {
      answering_.wants10_keep_alive = has_token(connection, "keep-alive");
      answering_.wants_close = has_token(connection, "close") || !answering_.wants10_keep_alive;
    }

    const auto length = parser_->content_length();
    const bool has_body = parser_->chunked() || (length && *length > 0);
    const auto now = SteadyClock::now();
    write_deadline_ = deadline_after(now, options().write_timeout);

    bool send_continue = false;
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
    arm(deadline_after(request_start_, options().read_timeout));
    const std::size_t keep = options().body_limit + 1;  // one more tells that there is more
    body_.assign(length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, keep)) : keep,
                 '\0');
    body_len_ = 0;
    if (send_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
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
    b.data = body_.data() + body_len_;
    b.size = body_.size() - body_len_;
    b.more = true;
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = self()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(error_code ec) {
    if (phase_ == Phase::Closed) return;
    body_len_ = body_.size() - parser_->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return body_done(ec);
    if (!parser_->is_done() && body_len_ < body_.size()) return read_body();
    body_done({});
  }

  void body_done(error_code ec) {
    if (ec) request_.body_read_failed = true;
    // One byte past the limit is all it takes; the rest stays unread.
    if (body_len_ > options().body_limit) request_.body_over_limit = true;
    if (ec || request_.body_over_limit) must_close_ = true;
    request_.body.assign(body_.data(), std::min(body_len_, options().body_limit));
    std::string().swap(body_);
    dispatch();
  }

  // ---- handing over to the handler ----

  void dispatch() {
    phase_ = Phase::Handling;
    disarm();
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
      shared_.handler(exchange);
    } catch (...) {
      exchange->abandon();
      close_now();
    }
  }

  void watch() {
    const std::size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    if (reading_ || room == 0) return;
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(room), [self = self()](error_code ec, std::size_t n) {
      self->on_watch(ec, n);
    });
  }

  void on_watch(error_code ec, std::size_t n) {
    reading_ = false;
    if (phase_ == Phase::Closed) return;
    if (linger_pending_) {
      linger_pending_ = false;
      return close_after_answer(linger_tls_, linger_wait_);
    }
    buffer_.commit(n);
    if (ec) {
      peer_closed_ = true;
      if (phase_ == Phase::Handling) {
        cancel_request_();
      } else if (phase_ == Phase::Waiting) {
        close_now();
      }
      return;
    }
    if (phase_ == Phase::Waiting) begin_request();
  }

  // ---- answering ----

  void on_finish(std::uint64_t exchange, std::optional<Response> response) {
    if (phase_ != Phase::Handling || exchange != exchange_id_) return;
    if (!response) return close_now();
    write_response(*response);
  }

  void write_response(const Response& response) {
    phase_ = Phase::Writing;
    if (SteadyClock::now() >= write_deadline_) return close_now();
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
      return close_after_answer(true, must_close_ && !peer_closed_);
    }
    phase_ = Phase::Waiting;
    if (buffer_.size() > 0) return begin_request();
    const auto idle =
        options().idle_timeout > 0ms ? options().idle_timeout : options().read_timeout;
    arm(deadline_after(SteadyClock::now(), idle));
    watch();
  }

  // ---- closing ----

  void close_idle() {
    if (phase_ == Phase::Closed) return;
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
    if (phase_ != Phase::Closing) {
      phase_ = Phase::Closing;
      arm(SteadyClock::now() + (wait ? kLinger : kCloseNotifyWait));
    }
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
        stream_.async_shutdown([self = self(), wait](error_code) { self->end_sending(wait); });
        return;
      }
    }
    end_sending(wait);
  }

  void end_sending(bool wait) {
    if (phase_ == Phase::Closed) return;
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!wait) return close_now();
    drain();
  }

  void drain() {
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
  bool linger_pending_ = false, linger_tls_ = false, linger_wait_ = false;
  bool close_after_ = false;
  bool must_close_ = false;
  std::array<char, 5> peek_{};
  std::array<char, 4096> drain_{};
  std::string remote_;
  Request request_;
  Answering answering_;
  std::string body_;
  std::size_t body_len_ = 0;
  std::uint64_t exchange_id_ = 0;
  base::Context::Canceller cancel_request_;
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
    auto [ctx, cancel] = base::Context::background().with_cancel();
    shared_.ctx = ctx;
    shared_.cancel = cancel;
  }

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

  void serve() {
    std::unique_lock lock(shared_.mu);
    if (serving_) throw base::Error("http: server is already serving");
    if (stopping_) return;
    if (!listening_) listen_locked();
    serving_ = true;
    work_.emplace(ioc_.get_executor());
    const int n = std::max(1, shared_.options.io_threads);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
    asio::post(acceptor_.get_executor(), [this] { accept(); });
    shared_.cv.wait(lock, [&] { return accept_stopped_; });
  }

  bool shutdown(const base::Context& ctx) {
    {
      std::lock_guard lock(shared_.mu);
      stop_accepting_locked();
    }
    std::atomic<bool> ended{false};
    auto subscription = ctx.on_done([&] {
      ended = true;
      std::lock_guard lock(shared_.mu);
      shared_.cv.notify_all();
    });
    auto interval = 1ms;
    for (;;) {
      for (auto& c : snapshot()) c->close_if_idle();
      std::unique_lock lock(shared_.mu);
      shared_.cv.wait_for(lock, interval,
                          [&] { return shared_.connections.empty() || ended.load(); });
      if (shared_.connections.empty()) return true;
      if (ended) return false;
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
    shared_.cancel();
    for (auto& c : connections) c->abort();
  }

 private:
  void listen_locked() {
    if (listening_) return;
    if (stopping_) throw base::Error("http: Server closed");
    const std::string& address = shared_.options.address;
    auto listen = base::parse_listen_address(address);
    if (!listen) throw base::Error("listen tcp " + address + ": invalid address");
    const base::IpAddress* ip = &listen->ip;
    const int port = listen->port;
    asio::ip::address addr;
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
    if (ec) throw base::Error(shown + ": socket: " + system_text(ec.message()));
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (addr.is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      throw base::Error(shown + ": bind: " + system_text(ec.message()));
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      throw base::Error(shown + ": listen: " + system_text(ec.message()));
    }
    const auto& o = shared_.options;
    if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
      try {
        tls_ = load_tls(o.tls_cert_file, o.tls_key_file);
      } catch (...) {
        error_code ignored;
        acceptor_.close(ignored);
        throw;
      }
    }
    port_ = acceptor_.local_endpoint(ec).port();
    listening_ = true;
  }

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
  asio::io_context ioc_;
  std::unique_ptr<ssl::context> tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}
Server::~Server() = default;
void Server::listen() {
  impl_->listen();
}
int Server::port() const {
  return impl_->port();
}
void Server::serve() {
  impl_->serve();
}
bool Server::shutdown(const base::Context& ctx) {
  return impl_->shutdown(ctx);
}
void Server::close() {
  impl_->close();
}

}  // namespace velkin::net
