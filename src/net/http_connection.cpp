#include "net/http_connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <type_traits>
#include <utility>

#include "net/http_exchange.h"
#include "net/http_wire.h"

namespace velkin::net::serving {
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
using wire::has_folded_line;
using wire::has_token;
using wire::looks_like_http;
using wire::parse_target;
using wire::plain_error;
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
// Reads start small, so that a connection costs little until bytes arrive,
// and double while they fill their room.
constexpr std::size_t kMinRead = 512;
constexpr std::size_t kMaxRead = 16384;

// ---- Small helpers ----

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

SteadyClock::time_point deadline_after(SteadyClock::time_point from, std::chrono::milliseconds d) {
  return d > 0ms ? from + d : SteadyClock::time_point::max();
}

// The smallest of the timeouts that are set; bounds the TLS handshake.
std::chrono::milliseconds smallest_timeout(const ServerOptions& o) {
  std::chrono::milliseconds out = 0ms;
  for (const auto t : {o.read_header_timeout, o.read_timeout, o.write_timeout, o.idle_timeout}) {
    if (t > 0ms && (out == 0ms || t < out)) out = t;
  }
  return out;
}

// One accepted connection. Everything below runs on its strand; the public
// members only post there.
//
// Requests are handled one at a time, in order: the handler gets each one
// when its header section is in, and the next is read only after the answer
// has been written. While an answer is owed the connection holds itself, so
// that neither pipelined input nor a handler on another thread can make it
// go before the answer is out.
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

  void start() override {
    asio::post(executor_, [self = self()] { self->begin(); });
  }
  void deliver(std::uint64_t exchange, std::optional<Response> response) override {
    asio::post(executor_, [self = self(), exchange, r = std::move(response)]() mutable {
      self->on_finish(exchange, std::move(r));
    });
  }
  void read_body(std::uint64_t exchange, std::size_t limit, BodyDone done) override {
    asio::post(executor_, [self = self(), exchange, limit, done = std::move(done)]() mutable {
      self->start_body(exchange, limit, std::move(done));
    });
  }
  void close_if_idle() override {
    asio::post(executor_, [self = self()] { self->close_idle(); });
  }
  void abort() override {
    asio::post(executor_, [self = self()] { self->close_now(); });
  }

 private:
  enum class Phase { Handshake, Waiting, Header, Handling, Writing, Closing, Closed };
  // The body of the request in hand: none announced, not asked for, being
  // read, or done with (read, skipped, or left unread for the close).
  enum class Body { None, Unread, Reading, Done };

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
  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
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
      case Phase::Handling:
        // A body still arriving stops here; its reader gets what came.
        if (body_ == Body::Reading) {
          error_code ec;
          socket().cancel(ec);
        }
        break;
      case Phase::Closed:
        break;
      default:
        close_now();
    }
  }

  // ---- reading ----

  // Reads what arrives into the buffer, then calls `next` with the outcome
  // unless the connection has closed meanwhile. One read at a time.
  template <class Next>
  void read_some(Next next) {
    const std::size_t room = std::min(read_size_, buffer_.max_size() - buffer_.size());
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(room), [self = self(), room, next = std::move(next)](
                                                       error_code ec, std::size_t n) mutable {
      self->reading_ = false;
      self->buffer_.commit(n);
      if (n == room) self->read_size_ = std::min(self->read_size_ * 2, kMaxRead);
      if (self->phase_ == Phase::Closed) return;
      next(ec);
    });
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
      arm(deadline_after(accepted_, smallest_timeout(options())));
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

  // ---- reading a request header ----

  void begin_request() {
    phase_ = Phase::Header;
    request_start_ = SteadyClock::now();
    const auto header_timeout = options().read_header_timeout > 0ms ? options().read_header_timeout
                                                                    : options().read_timeout;
    arm(deadline_after(request_start_, header_timeout));
    answering_ = Answering{};
    must_close_ = false;
    expects_continue_ = false;
    body_ = Body::None;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(header_bytes_limit()));
    parser_->body_limit(boost::none);
    read_header();
  }

  // Parses the header section once all of it is in.
  void read_header() {
    // Empty lines before a request line are ignored; some clients end a
    // body with one more line break than it counts.
    const std::string_view before = buffered();
    buffer_.consume(std::min(before.find_first_not_of("\r\n"), before.size()));
    const std::string_view head = buffered();
    const auto end = head.find("\r\n\r\n");
    if (end == std::string_view::npos && head.size() < header_bytes_limit()) {
      // What can never become a request is refused at once; anything else
      // waits for the whole header section.
      if (!head.empty()) {
        Parser probe;
        probe.header_limit(static_cast<std::uint32_t>(header_bytes_limit()));
        error_code ec;
        probe.put(buffer_.data(), ec);
        if (ec && ec != bhttp::error::need_more) return refuse_header(ec);
      }
      return read_some([self = self()](error_code ec) { self->on_header_bytes(ec); });
    }
    if (end == std::string_view::npos || end + 4 > header_bytes_limit()) {
      return refuse_header(bhttp::error::header_limit);
    }
    // A folded line is refused rather than unfolded: something in front that
    // does not unfold it would see other header fields, and frame the
    // request otherwise.
    if (has_folded_line(head.substr(0, end + 4))) return send_final(plain_error("400 Bad Request"));
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec || !parser_->is_header_done()) return refuse_header(ec);
    on_header();
  }

  // The server's own answer to a header section that does not parse.
  void refuse_header(error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return send_final(plain_error("431 Request Header Fields Too Large"));
    }
    send_final(plain_error("400 Bad Request"));
  }

  void on_header_bytes(error_code ec) {
    if (!ec) return read_header();
    // A client that ends its side in the middle of a request hears so; a
    // timeout, or a client gone before sending anything, gets no answer.
    if (ec == asio::error::eof && buffer_.size() > 0) {
      return send_final(plain_error("400 Bad Request"));
    }
    close_now();
  }

  void on_header() {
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

    Request request;
    request.method = method;
    request.target = target;
    request.path = std::move(parsed->path);
    request.raw_query = std::move(parsed->raw_query);
    request.remote_address = remote_;
    std::string connection, expect;
    bool have_expect = false;
    for (const auto& f : req) {
      request.headers.add(sv(f.name_string()), sv(f.value()));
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

    // The parser goes on with the body alone; the fields live on in `request`.
    req.clear();
    const auto length = parser_->content_length();
    const bool has_body = parser_->chunked() || (length && *length > 0);
    body_ = has_body ? Body::Unread : Body::None;
    write_deadline_ = deadline_after(SteadyClock::now(), options().write_timeout);

    if (has_token(expect, "100-continue")) {
      expects_continue_ = req.version() >= 11 && has_body;
    } else if (!expect.empty()) {
      Response refusal;
      refusal.status = 417;
      refusal.headers.set("Connection", "close");
      must_close_ = true;
      return write_response(refusal);
    }
    dispatch(std::move(request));
  }

  // ---- handing over to the handler ----

  void dispatch(Request request) {
    phase_ = Phase::Handling;
    disarm();
    auto [ctx, cancel] = shared_.ctx.with_deadline(handler_deadline());
    cancel_request_ = cancel;
    request.ctx = ctx;
    auto exchange = std::make_shared<ExchangeImpl>(shared_.core, weak_from_this(), ++exchange_id_,
                                                   cancel, body_ != Body::None);
    exchange->request = std::move(request);
    owed_ = self();
    // The client leaving shows up as end of input; only watch when nothing
    // else is due to arrive first.
    if (body_ == Body::None && buffer_.size() == 0) watch();
    try {
      shared_.handler(exchange);
    } catch (...) {
      exchange->abandon();
      close_now();
    }
  }

  // When the handler's work must end so that its answer still makes the
  // write deadline; none without a reserve that leaves it time.
  SteadyClock::time_point handler_deadline() const {
    const auto reserve = options().answer_reserve;
    if (reserve <= 0ms || reserve >= options().write_timeout) return SteadyClock::time_point::max();
    return write_deadline_ - reserve;
  }

  void watch() {
    if (reading_ || buffer_.size() == buffer_.max_size()) return;
    read_some([self = self()](error_code ec) { self->on_watch(ec); });
  }

  void on_watch(error_code ec) {
    if (linger_pending_) {
      linger_pending_ = false;
      return close_after_answer(linger_tls_, linger_wait_);
    }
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

  // ---- the body, when the handler asks for it ----

  void start_body(std::uint64_t exchange, std::size_t limit, BodyDone done) {
    if (phase_ != Phase::Handling || exchange != exchange_id_ || body_ != Body::Unread) {
      return done(broken_body());
    }
    body_ = Body::Reading;
    body_done_ = std::move(done);
    body_keep_ = std::min(limit, options().body_limit);
    arm(deadline_after(request_start_, options().read_timeout));
    if (!expects_continue_) return pump_body();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = self()](error_code ec, std::size_t) {
                        if (self->phase_ == Phase::Closed) return;
                        if (ec) return self->body_finished(ec);
                        self->pump_body();
                      });
  }

  // Hands the buffered bytes to the parser: body bytes go to `into`, which
  // grows with them up to `keep` bytes, or are skipped when `into` is null.
  // need_more when the body goes on beyond what is buffered.
  error_code parse_body(std::string* into, std::size_t keep) {
    std::array<char, 1024> skipped;
    auto& room = parser_->get().body();
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) return bhttp::error::need_more;
      if (into && into->size() >= keep) return {};
      if (into) {
        const std::size_t start = into->size();
        into->resize(start + std::min(keep - start, buffer_.size()));
        room.data = into->data() + start;
        room.size = into->size() - start;
      } else {
        room.data = skipped.data();
        room.size = skipped.size();
      }
      room.more = true;
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (into) into->resize(into->size() - room.size);
      if (ec && ec != bhttp::error::need_buffer) return ec;
    }
    return {};
  }

  void pump_body() {
    // One byte past the limit is all it takes to know the body is too long.
    const error_code ec = parse_body(&body_text_, body_keep_ + 1);
    if (parser_->is_done() || body_text_.size() > body_keep_) return body_finished({});
    if (ec != bhttp::error::need_more) return body_finished(ec);
    read_some([self = self()](error_code ec) {
      if (!ec) return self->pump_body();
      // Not stopped here (timeout, early answer): the client has gone.
      if (ec != asio::error::operation_aborted) {
        self->peer_closed_ = true;
        self->cancel_request_();
      }
      self->body_finished(ec);
    });
  }

  void body_finished(error_code ec) {
    disarm();
    BodyRead read;
    read.failed = static_cast<bool>(ec);
    read.over_limit = body_text_.size() > body_keep_;
    if (read.over_limit) body_text_.resize(body_keep_);
    // What is left of a body that broke off or goes on too long stays unread.
    if (read.failed || read.over_limit) must_close_ = true;
    read.body = std::exchange(body_text_, std::string());
    body_ = Body::Done;
    if (auto done = std::exchange(body_done_, nullptr)) done(std::move(read));
    if (pending_) {
      const Response response = *std::exchange(pending_, std::nullopt);
      return write_response(response);
    }
    if (!must_close_ && buffer_.size() == 0) watch();
  }

  // A body the handler never asked for: what of it has arrived is skipped,
  // and if more is to come, the connection ends after the answer instead of
  // waiting for it.
  void skip_body() {
    parse_body(nullptr, 0);
    if (!parser_->is_done()) must_close_ = true;
    body_ = Body::Done;
  }

  // ---- answering ----

  void on_finish(std::uint64_t exchange, std::optional<Response> response) {
    if (phase_ != Phase::Handling || exchange != exchange_id_) return;
    if (!response) return close_now();
    if (body_ == Body::Reading) {
      // Answered while the body is still being read: the read stops, and the
      // answer goes out once it has.
      pending_ = std::move(response);
      must_close_ = true;
      error_code ec;
      socket().cancel(ec);
      return;
    }
    if (body_ == Body::Unread) skip_body();
    write_response(*response);
  }

  void write_response(const Response& response) {
    phase_ = Phase::Writing;
    owed_.reset();  // the write, or the close, keeps the connection from here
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
    parser_.reset();
    if (buffer_.size() > 0) return begin_request();
    // Between requests a connection keeps little more than its socket,
    // whatever the last one took.
    if (!reading_) {
      buffer_.shrink_to_fit();
      read_size_ = kMinRead;
    }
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

  // Reads and drops whatever still comes, until the peer closes or the
  // linger ends.
  void drain() {
    buffer_.clear();
    socket().async_read_some(buffer_.prepare(kMinRead),
                             [self = self()](error_code ec, std::size_t) {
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
    // A reader waiting for the body learns that it broke off.
    if (auto done = std::exchange(body_done_, nullptr)) {
      asio::post(executor_, [done = std::move(done)]() mutable { done(broken_body()); });
    }
    pending_.reset();
    owed_.reset();
  }

  Shared& shared_;
  asio::any_io_executor executor_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::size_t read_size_ = kMinRead;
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
  bool expects_continue_ = false;
  std::array<char, 5> peek_{};
  std::string remote_;
  Answering answering_;
  std::uint64_t exchange_id_ = 0;
  base::Context::Canceller cancel_request_;
  // Held from the handing over of a request until its answer is being
  // written or the connection closes.
  std::shared_ptr<Connection> owed_;
  Body body_ = Body::None;
  std::string body_text_;
  std::size_t body_keep_ = 0;
  BodyDone body_done_;
  std::optional<Response> pending_;  // an answer that waits for its body read to stop
  std::string out_;
};

}  // namespace

std::shared_ptr<ConnectionBase> make_connection(Shared& shared, tcp::socket socket,
                                                ssl::context* tls) {
  if (tls) return std::make_shared<Connection<true>>(shared, std::move(socket), tls);
  return std::make_shared<Connection<false>>(shared, std::move(socket), nullptr);
}

}  // namespace velkin::net::serving
