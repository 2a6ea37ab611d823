#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "net/trust_store.h"
#include "support/temp_dir.h"

namespace velkin::net {
namespace {

using base::Context;
using base::ContextError;
using base::Error;

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Deleter so that std::unique_ptr releases an SSL_CTX with SSL_CTX_free instead of delete; SslFree
// below does the same for SSL.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// One accepted connection, plain or TLS; closed when dropped.
struct Connection {
  // -1 means no descriptor; the destructor closes only values of 0 or more, so a moved-from
  // Connection closes nothing.
  int fd = -1;
  // Null for plain TCP; read and write_all choose between the OpenSSL calls and recv/send on this
  // pointer.
  std::unique_ptr<SSL, SslFree> ssl;
  Connection(int f, std::unique_ptr<SSL, SslFree> s) : fd(f), ssl(std::move(s)) {}
  // Leaves the source's fd at -1 so that exactly one object closes the descriptor.
  Connection(Connection&& o) noexcept : fd(std::exchange(o.fd, -1)), ssl(std::move(o.ssl)) {}
  // Swaps instead of overwriting, so the target's old descriptor and SSL move into the source and
  // are released when the source is destroyed.
  Connection& operator=(Connection&& o) noexcept {
    std::swap(fd, o.fd);
    std::swap(ssl, o.ssl);
    return *this;
  }
  // Frees the SSL object before closing the descriptor it was bound to with SSL_set_fd.
  ~Connection() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }
  // Returns the byte count, 0 at end of stream, or a negative value on error, including the
  // 2-second receive timeout that serve sets; read_request treats anything not positive as no
  // request.
  long read(char* buf, int n) { return ssl ? SSL_read(ssl.get(), buf, n) : ::recv(fd, buf, n, 0); }
  // Loops because send and SSL_write may take only part of the data; MSG_NOSIGNAL keeps a plain
  // send to a closed peer from raising SIGPIPE. Returns false at the first failed write, leaving
  // the rest unsent.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl ? SSL_write(ssl.get(), data.data(), static_cast<int>(data.size()))
                         : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// A one-thread HTTP/1.1 server on 127.0.0.1. Each request is answered with
// the bytes `reply` returns; a nullopt reply leaves the connection open and
// silent until the server stops. The connection closes after its answer, or
// with `keep_alive` waits for the client's next request. Every wait is
// bounded so that a failing test cannot hang.
class LoopbackServer {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string& request)>;

  // Binds to port 0 so the kernel picks a free port, read back with getsockname; the wake_ pipe
  // lets the destructor interrupt poll. Any failing step throws, and the serving thread starts
  // last, once every field is set.
  explicit LoopbackServer(Reply reply, SSL_CTX* tls = nullptr, bool keep_alive = false)
      : reply_(std::move(reply)), tls_(tls), keep_alive_(keep_alive) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe(wake_) != 0) {
      throw std::runtime_error("loopback server set-up failed");
    }
    // sin_port is in network byte order, hence ntohs.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Writes one byte to the wake pipe so that poll in serve returns with fds[1] readable, then
  // joins before closing the descriptors so the thread never polls a closed one; the (void)! form
  // discards write's result.
  ~LoopbackServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under mu_, because the serving thread appends to requests_ while tests
  // read it.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // TCP connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  // Each pass polls the listening socket, the wake pipe and every kept-alive connection. It
  // returns when woken, when poll fails, or after 10 seconds without an event; the local vectors
  // are then destroyed, closing every connection still held. Silent connections are never polled,
  // so they stay open and unanswered until then.
  void serve() {
    std::vector<Connection> silent;
    std::vector<Connection> open;  // kept alive, waiting for a next request
    for (;;) {
      // fds[0] is the listener, fds[1] the wake pipe and fds[2 + i] belongs to open[i]; the loops
      // below depend on this order.
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10'000) <= 0 || (fds[1].revents & POLLIN) != 0) return;
      // Walks open backwards so that erasing entry i does not shift the lower entries still to be
      // visited, which keep matching fds[2 + i]. A connection that answer_one pushes back lands
      // past every index still to be visited. Any event, hang-up included, counts: a peer that
      // closed makes read_request fail and the connection is dropped.
      for (std::size_t i = open.size(); i-- > 0;) {
        if (fds[2 + i].revents == 0) continue;
        Connection conn = std::move(open[i]);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        answer_one(std::move(conn), open, silent);
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      // Two-second receive and send timeouts bound every read and write on this connection, the
      // TLS handshake included, so a stalled client cannot hold the single thread for long.
      const timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      Connection conn(fd, nullptr);
      if (tls_) {
        conn.ssl.reset(SSL_new(tls_));
        SSL_set_fd(conn.ssl.get(), fd);
        // A failed handshake drops the connection, which closes it; it still counts in accepted_
        // but records no request.
        if (SSL_accept(conn.ssl.get()) != 1) continue;
      }
      // New connections are read inline: the thread waits here until a whole request arrives or a
      // read times out.
      answer_one(std::move(conn), open, silent);
    }
  }

  // Reads one request from `conn` and answers it; a connection that stays
  // open moves to `open` or `silent`.
  void answer_one(Connection conn, std::vector<Connection>& open, std::vector<Connection>& silent) {
    // On a close, timeout or error before a whole request arrives, the connection is dropped and
    // closed, and nothing is recorded.
    const auto request = read_request(conn);
    if (!request) return;
    {
      // Recorded before reply_ runs, so requests() lists even requests that are never answered.
      std::lock_guard lock(mu_);
      requests_.push_back(*request);
    }
    // A nullopt reply parks the connection in silent. A written answer keeps it only with
    // keep_alive_ and a successful write; otherwise conn is destroyed here, closing the connection
    // after its answer.
    if (auto answer = reply_(*request)) {
      if (conn.write_all(*answer) && keep_alive_) open.push_back(std::move(conn));
    } else {
      silent.push_back(std::move(conn));
    }
  }

  // Reads until the blank line that ends the header section, then until Content-Length more bytes
  // have arrived. The length is looked up in a lowercased copy, so any case of the name matches.
  // With the blank line at offset 40 and a length of 2000, want becomes 44 + 2000 and reading
  // stops once data holds 2044 bytes. Without Content-Length the request ends at the header
  // section.
  static std::optional<std::string> read_request(Connection& conn) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (head_end == std::string::npos || data.size() < want) {
      const long n = conn.read(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos &&
          (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        // The 4 counts the "\r\n\r\n" itself.
        want = head_end + 4;
        std::string head = data.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading "\r\n" makes the name match only at the start of a header line; 17 is the
        // length of "\r\ncontent-length:", and stoul skips the spaces after the colon and stops at
        // the "\r".
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          want += std::stoul(head.substr(at + 17));
        }
      }
    }
    return data;
  }

  // Called on the serving thread only.
  Reply reply_;
  // Not owned; tests keep the SslCtxPtr alive in the scope that outlives the server.
  SSL_CTX* tls_;
  const bool keep_alive_;
  int listen_fd_ = -1;
  // Index 0 is polled by serve, index 1 is written by the destructor.
  int wake_[2] = {-1, -1};
  int port_ = 0;
  // Atomic because tests read it on their own thread while serve increments it; it counts
  // connections before any TLS handshake.
  std::atomic<int> accepted_{0};
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A Reply that never answers: the connection is held open and silent until the server stops, so
// the client can only time out or be cancelled.
std::optional<std::string> silent(const std::string&) {
  return std::nullopt;
}

// Answers every request with the same bytes, whatever it asks for.
LoopbackServer::Reply answer(std::string bytes) {
  return [bytes = std::move(bytes)](const std::string&) { return bytes; };
}

// A 200 answer whose Content-Length matches the body: ok("hi") gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nhi".
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The header lines of a raw request, without the request line.
std::vector<std::string> header_lines(const std::string& request) {
  // Starts after the first "\r\n", skipping the request line, and stops at the blank line. "GET /
  // HTTP/1.1\r\nA: 1\r\n\r\n" gives {"A: 1"}; "GET / HTTP/1.1\r\n\r\n" gives an empty list, since
  // the start is then past the end.
  std::vector<std::string> out;
  std::size_t at = request.find("\r\n") + 2;
  const std::size_t end = request.find("\r\n\r\n");
  while (at < end) {
    const std::size_t next = request.find("\r\n", at);
    out.push_back(request.substr(at, next - at));
    at = next + 2;
  }
  return out;
}

// A case-insensitive prefix match through equal_fold, so "x-game-id: machine-42" also matches
// "X-Game-Id: machine-42"; the value part is compared without case as well.
bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.size() >= prefix.size() &&
        equal_fold(std::string_view(l).substr(0, prefix.size()), prefix)) {
      return true;
    }
  }
  return false;
}

// A port on which nothing listens.
int closed_port() {
  // Binds to port 0 to get a free port from the kernel and closes the socket without listening, so
  // a connection to the port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Self-signed certificates for 127.0.0.1; the first is put in the bundle
// named by SSL_CERT_FILE before any request of this program, the second not.
struct TestCert {
  // PEM text, which server_tls parses back into a server context.
  std::string cert_pem, key_pem;
};

TestCert make_cert(const char* common_name, long serial) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject because it signs itself.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), key.get(), EVP_sha256());

  // Writes into a memory BIO and copies its bytes into a string before the BIO is freed.
  const auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  return {pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }), pem([&](BIO* b) {
            PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

// Parses the PEM back and loads it into a new server context; throws if OpenSSL rejects the
// certificate or the key, for instance when they do not match.
SslCtxPtr server_tls(const TestCert& c) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    throw std::runtime_error("server TLS set-up failed");
  }
  return ctx;
}

class TlsEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test, so SSL_CERT_FILE names the bundle before any client can load its
  // trust store; setenv's last argument 1 replaces any value already set.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // the servers write to clients that went away
    trusted = make_cert("velkin trusted test", 1);
    untrusted = make_cert("velkin untrusted test", 2);
    ::setenv("SSL_CERT_FILE", dir_.write("bundle.pem", trusted.cert_pem).c_str(), 1);
  }
  // Static so that tests can reach the certificates without the environment object, which gtest
  // owns.
  static inline TestCert trusted, untrusted;

 private:
  // Holds the bundle file for the whole run; ClientsShareOneTrustStoreThatFollowsItsFiles rewrites
  // it and puts it back.
  testing::TempDir dir_;
};
// gtest takes ownership of the environment; the variable exists so that registration runs during
// static initialisation.
const auto* const kTlsEnvironment = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

// A GET with no headers and no body; limit caps the bytes of the answer body kept.
ClientResponse get(const Client& client, const std::string& url, std::size_t limit = 65536,
                   const Context& ctx = Context::background()) {
  return client.send(ctx, {"GET", url, {}, ""}, limit);
}

// The interim 100 Continue and its header are dropped, the two X-A lines become two values with "
// 2 " trimmed to "2", and a 2000-byte body goes out without an Expect header.
TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
  LoopbackServer server(
      answer("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
             "HTTP/1.1 201 Created\r\nX-A: 1\r\nx-a:  2 \r\nContent-Length: 2\r\n\r\nok"));
  ClientRequest request{"POST", server.url("/api/report?x=1"), {}, std::string(2000, 'b')};
  request.headers.add("Content-Type", "application/json");
  request.headers.add("X-Event-Id", "");
  request.headers.add("X-Game-Id", "machine-42");
  const auto response = Client().send(Context::background(), request, 100);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.headers.values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(response.headers.has("X-Interim"));
  EXPECT_EQ(response.body, "ok");
  EXPECT_FALSE(response.body_truncated);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /api/report?x=1 HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + request.body));
  const auto lines = header_lines(requests[0]);
  EXPECT_TRUE(has_line(lines, "Content-Type: application/json"));
  EXPECT_TRUE(has_line(lines, "X-Game-Id: machine-42"));
  EXPECT_TRUE(has_line(lines, "X-Event-Id:"));  // an empty value is still sent
  EXPECT_FALSE(has_line(lines, "Expect:"));
}

// Content-Length is sent for POST and PUT even when the body is empty, and not for GET or DELETE
// without a body.
TEST(HttpClient, MethodsAndBodies) {
  struct Case {
    std::string method, body, request_line;
    bool content_length;
  };
  const Case cases[] = {
      {"GET", "", "GET /p HTTP/1.1", false},
      {"POST", "", "POST /p HTTP/1.1", true},
      {"PUT", "{}", "PUT /p HTTP/1.1", true},
      {"DELETE", "", "DELETE /p HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    LoopbackServer server(answer(ok("")));
    const auto response =
        Client().send(Context::background(), {c.method, server.url("/p"), {}, c.body}, 10);
    EXPECT_EQ(response.status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with(c.request_line + "\r\n"));
    EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + c.body));
    const auto lines = header_lines(requests[0]);
    EXPECT_EQ(has_line(lines, "Content-Length: " + std::to_string(c.body.size())),
              c.content_length);
    EXPECT_FALSE(has_line(lines, "Content-Type:"));  // none unless asked for
  }
}

// The client does not follow redirects: the 302 itself is the result, and only one request reaches
// the server.
TEST(HttpClient, RedirectIsTheAnswer) {
  LoopbackServer server(
      answer("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved"));
  const auto response = get(Client(), server.url("/start"));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.headers.get("Location"), "/elsewhere");
  EXPECT_EQ(response.body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

// A body exactly at the limit is not truncated; one byte more is. Limit 0 with an empty body is
// not truncated, and a 4 MiB body with limit 16 keeps 16 bytes and still reports status 200.
TEST(HttpClient, BodyIsReadUpToTheLimit) {
  struct Case {
    std::string body;
    std::size_t limit;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {"hello", 5, "hello", false},
      {"hello!", 5, "hello", true},
      {"", 0, "", false},
      {"x", 0, "", true},
      {std::string(4 << 20, 'a'), 16, std::string(16, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body.size()) + " bytes, limit " + std::to_string(c.limit));
    LoopbackServer server(answer(ok(c.body)));
    const auto response = get(Client(), server.url("/"), c.limit);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.want);
    EXPECT_EQ(response.body_truncated, c.truncated);
  }
}

// The client's own 300 ms total timeout against a silent server must surface as a plain Error, not
// a ContextError; the 250 ms to 3 s window allows for scheduling.
TEST(HttpClient, TotalTimeoutIsAnErrorNotTheContexts) {
  LoopbackServer server(silent);
  const auto start = SteadyClock::now();
  try {
    get(Client(300ms), server.url("/"));
    FAIL() << "no error";
  } catch (const ContextError& e) {
    FAIL() << "context error: " << e.what();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "http request failed: Timeout was reached");
  }
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

// The client's timeout is 10 s, so only the Context can end these exchanges: a 300 ms deadline
// gives DeadlineExceeded, a cancel 200 ms in gives Canceled, and a cancel before the call gives
// Canceled without any connection.
TEST(HttpClient, ContextEndsTheExchange) {
  struct Case {
    std::string name;
    std::function<std::pair<Context, Context::Canceller>()> make;
    std::chrono::milliseconds cancel_after;  // negative: never
    ContextError::Kind kind;
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      {"deadline", [] { return Context::background().with_timeout(300ms); }, -1ms,
       ContextError::Kind::DeadlineExceeded, 250ms, 3s},
      {"cancelled in flight", [] { return Context::background().with_cancel(); }, 200ms,
       ContextError::Kind::Canceled, 150ms, 800ms},
      {"cancelled before", [] { return Context::background().with_cancel(); }, 0ms,
       ContextError::Kind::Canceled, 0ms, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(silent);
    auto [ctx, cancel] = c.make();
    if (c.cancel_after == 0ms) cancel();
    std::thread canceller;
    if (c.cancel_after > 0ms) {
      // The thread takes its own copy of cancel; it is joined only after took is measured, so the
      // join is not timed.
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.cancel_after);
        cancel();
      });
    }
    const auto start = SteadyClock::now();
    try {
      get(Client(10s), server.url("/"), 100, ctx);
      ADD_FAILURE() << "no error";
    } catch (const ContextError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
    const auto took = SteadyClock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    if (c.cancel_after == 0ms) {
      // A Context cancelled before the call stops the client before it connects.
      EXPECT_EQ(server.accepted(), 0);
    }
  }
}

// Each request is refused with a fixed text. The refused one carries a path and a bearer token,
// and the exact match shows neither appears in the message. The other requests are rejected before
// any connection: the live server accepts none.
TEST(HttpClient, RefusedAndInvalidRequestsAreErrors) {
  LoopbackServer server(answer(ok("")));
  ClientRequest refused{
      "GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/secret-path", {}, ""};
  refused.headers.add("Authorization", "Bearer token-123");
  ClientRequest injected{"GET", server.url("/"), {}, ""};
  injected.headers.add("X-A", "1\r\nX-Injected: 1");
  ClientRequest bad_name{"GET", server.url("/"), {}, ""};
  bad_name.headers.add("X A", "1");

  const std::vector<std::pair<ClientRequest, std::string>> cases = {
      {refused, "http request failed: Couldn't connect to server"},
      {injected, "invalid http request header"},
      {bad_name, "invalid http request header"},
      {{"GE T", server.url("/"), {}, ""}, "invalid http request method"},
      {{"", server.url("/"), {}, ""}, "invalid http request method"},
      {{"GET", "ftp://127.0.0.1:1/", {}, ""}, "http request failed: Unsupported protocol"},
      {{"GET", "file:///etc/hostname", {}, ""}, "http request failed: Unsupported protocol"},
      {{"GET", "http://exa mple/", {}, ""},
       "http request failed: URL using bad/illegal format or missing URL"},
  };
  for (const auto& [request, text] : cases) {
    SCOPED_TRACE(request.url);
    try {
      Client().send(Context::background(), request, 100);
      ADD_FAILURE() << "no error";
    } catch (const ContextError& e) {
      ADD_FAILURE() << "context error: " << e.what();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_EQ(server.accepted(), 0);
}

// The trusted certificate works; the untrusted one fails the handshake with a plain Error, so the
// server never reads a request.
TEST(HttpClient, HttpsTrustsTheExtraBundle) {
  const auto trusted = server_tls(TlsEnvironment::trusted);
  LoopbackServer server(answer(ok("secure")), trusted.get());
  const auto response = get(Client(), server.url("/"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secure");

  const auto untrusted = server_tls(TlsEnvironment::untrusted);
  LoopbackServer impostor(answer(ok("")), untrusted.get());
  try {
    get(Client(), impostor.url("/"));
    FAIL() << "an unknown certificate was accepted";
  } catch (const Error& e) {
    EXPECT_FALSE(dynamic_cast<const ContextError*>(&e));
    EXPECT_TRUE(std::string(e.what()).starts_with("http request failed: "));
  }
  EXPECT_TRUE(impostor.requests().empty());
}

// Every client verifies against one trust store, loaded once, that follows
// its files: a certificate added to the bundle is trusted from the next
// connection on, without a restart.
TEST(HttpClient, ClientsShareOneTrustStoreThatFollowsItsFiles) {
  const auto trusted = server_tls(TlsEnvironment::trusted);
  LoopbackServer server(answer(ok("secure")), trusted.get());
  ASSERT_EQ(get(Client(), server.url("/")).body, "secure");
  // Taken after the first request has loaded the store, so any later load by a new client would
  // raise the count.
  const int loads = process_trust_store().loads();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(Client(), server.url("/")).body, "secure");
  EXPECT_EQ(process_trust_store().loads(), loads) << "a new client loaded it again";

  // Both servers close each connection after its answer, so every get needs a fresh handshake
  // against the store as it is at that moment.
  const auto later = server_tls(TlsEnvironment::untrusted);
  LoopbackServer newcomer(answer(ok("newcomer")), later.get());
  EXPECT_THROW(get(Client(), newcomer.url("/")), Error);
  const std::string bundle = std::getenv("SSL_CERT_FILE");
  const std::string original = testing::read_file(bundle);
  // Adding the second certificate to the bundle makes the next connection trust it, at the cost of
  // exactly one reload.
  testing::replace_file(bundle, original + TlsEnvironment::untrusted.cert_pem);
  EXPECT_EQ(get(Client(), newcomer.url("/")).body, "newcomer");
  EXPECT_EQ(process_trust_store().loads(), loads + 1);
  // Putting the old bundle back makes the newcomer untrusted again, while the first server stays
  // trusted.
  testing::replace_file(bundle, original);
  EXPECT_THROW(get(Client(), newcomer.url("/")), Error);
  EXPECT_EQ(get(Client(), server.url("/")).body, "secure");
}

// What fails once the answer's header section is in fails while reading the
// body: BodyError, with the text any failure has. Anything earlier is not.
TEST(HttpClient, FailuresWhileReadingTheBodyAreBodyErrors) {
  struct Case {
    std::string name;
    std::string answer;
    bool keep_open;  // the server stays silent instead of closing
    bool body_error;
    std::string text;  // checked when not empty
  };
  const Case cases[] = {
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n123456789",
       false, true, "http request failed: Transferred a partial file"},
      {"error body shorter than announced", "HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nab",
       false, true, "http request failed: Transferred a partial file"},
      {"chunks cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false,
       true, ""},
      {"body never comes", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, true,
       "http request failed: Timeout was reached"},
      {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", false, false, ""},
      {"header section cut off", "HTTP/1.1 200 OK\r\nContent-Len", false, false, ""},
      {"nothing", "", false, false, ""},
      {"no answer", "", true, false, "http request failed: Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With keep_open and no answer the server stays silent; with keep_open and an answer it writes
    // the answer and holds the connection with nothing more to send. Without keep_open it writes
    // the answer, or nothing at all for an empty one, and closes.
    LoopbackServer server(
        c.keep_open && c.answer.empty() ? LoopbackServer::Reply(silent) : answer(c.answer), nullptr,
        c.keep_open);
    try {
      get(Client(300ms), server.url("/"));
      ADD_FAILURE() << "no error";
    } catch (const ContextError& e) {
      ADD_FAILURE() << "context error: " << e.what();
    } catch (const BodyError& e) {
      EXPECT_TRUE(c.body_error) << e.what();
      if (!c.text.empty()) {
        EXPECT_EQ(e.what(), c.text);
      }
    } catch (const Error& e) {
      EXPECT_FALSE(c.body_error) << e.what();
      if (!c.text.empty()) {
        EXPECT_EQ(e.what(), c.text);
      }
    }
  }
  // A refused connection fails before any answer arrives, so it is not a BodyError.
  try {
    get(Client(), "http://127.0.0.1:" + std::to_string(closed_port()) + "/");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(dynamic_cast<const BodyError*>(&e), nullptr) << e.what();
  }
}

TEST(HttpClient, ConcurrentCallsFromOneClient) {
  for (const bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "connections kept" : "connections closed by the server");
    LoopbackServer server(
        [](const std::string& request) {
          // Echoes the path from the request line, which begins with "GET ": "GET /2-1 HTTP/1.1"
          // gives "/2-1", so each thread can tell its own answer apart.
          return std::optional(ok(request.substr(4, request.find(' ', 4) - 4)));
        },
        nullptr, keep_alive);
    // One const Client shared by four threads, each making three calls, twelve in all.
    const Client client;
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          const std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
          if (get(client, server.url(path)).body == path) ++right;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right, 12);
    // A kept connection serves one exchange at a time.
    if (keep_alive) {
      EXPECT_LE(server.accepted(), 4);
    }
  }
}

// A keep-alive server serves all three calls on one connection, over TLS too; a server that closes
// after each answer forces three.
TEST(HttpClient, LaterCallsUseTheKeptConnection) {
  struct Case {
    std::string name;
    bool tls, keep_alive;
    int connections;
  };
  const Case cases[] = {
      {"http", false, true, 1},
      {"https", true, true, 1},
      {"http, closed by the server after each answer", false, false, 3},
      {"https, closed by the server after each answer", true, false, 3},
  };
  const auto trusted = server_tls(TlsEnvironment::trusted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(answer(ok("hi")), c.tls ? trusted.get() : nullptr, c.keep_alive);
    const Client client;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(get(client, server.url("/" + std::to_string(i))).body, "hi");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

// After a failed exchange the client opens a new connection for its next call, so the server
// counts exactly two. A body over the limit counts as failed: its unread rest is still on the
// connection.
TEST(HttpClient, NoConnectionIsKeptAfterAFailedExchange) {
  struct Case {
    std::string name;
    std::function<void(const Client&, const LoopbackServer&)> fail;
  };
  const Case cases[] = {
      {"total timeout",
       [](const Client& client, const LoopbackServer& server) {
         EXPECT_THROW(get(client, server.url("/hang")), Error);
       }},
      {"context deadline",
       [](const Client& client, const LoopbackServer& server) {
         auto [ctx, cancel] = Context::background().with_timeout(100ms);
         EXPECT_THROW(get(client, server.url("/hang"), 100, ctx), ContextError);
       }},
      {"body over the limit",
       [](const Client& client, const LoopbackServer& server) {
         EXPECT_TRUE(get(client, server.url("/big"), 10).body_truncated);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(
        [](const std::string& request) -> std::optional<std::string> {
          if (request.starts_with("GET /hang ")) return std::nullopt;
          if (request.starts_with("GET /big ")) return ok(std::string(100'000, 'x'));
          return ok("fine");
        },
        nullptr, /*keep_alive=*/true);
    // The client's 300 ms total timeout ends the "/hang" case.
    const Client client(300ms);
    EXPECT_EQ(get(client, server.url("/")).body, "fine");
    c.fail(client, server);  // on the connection the first call left open
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(get(client, server.url("/")).body, "fine");
    EXPECT_EQ(server.accepted(), 2);
  }
}

TEST(HttpClient, KeepsAtMostItsBoundOfIdleConnections) {
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<LoopbackServer>(answer(ok("")), nullptr, true));
  }
  // Room for two idle connections across three origins. The first round leaves all three idle, so
  // the connection to servers[0], idle longest, is closed. The second round reuses those to
  // servers[2] and servers[1] and must connect to servers[0] again, giving it 2 accepted
  // connections.
  const Client client(10s, /*max_idle_connections=*/2);
  for (const auto& s : servers) get(client, s->url("/"));
  // Three origins, room for two: the connection idle longest was closed.
  for (const int i : {2, 1, 0}) get(client, servers[i]->url("/"));
  EXPECT_EQ(servers[0]->accepted(), 2);
  EXPECT_EQ(servers[1]->accepted(), 1);
  EXPECT_EQ(servers[2]->accepted(), 1);
}

}  // namespace
}  // namespace velkin::net
