#include "net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/mutex.h"
#include "base/netaddr.h"
#include "net/http_connection.h"
#include "net/http_tls.h"
#include "net/http_wire.h"

namespace velkin::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using serving::ConnectionBase;
using serving::endpoint_text;
using serving::make_connection;
using serving::Shared;
using wire::system_text;

}  // namespace

namespace serving {

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace serving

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
      // Connections close on their I/O threads, those that owe answers
      // too; the threads stop only once every one is gone.
      base::MutexLock lock(shared_.mu);
      shared_.cv.wait(shared_.mu, [&]() REQUIRES(shared_.mu) {
        return (!serving_ || accept_stopped_) && shared_.connections.empty();
      });
    }
    {
      base::MutexLock lock(shared_.core->mu);
      shared_.core->alive = false;
    }
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  void listen() EXCLUDES(shared_.mu) {
    base::MutexLock lock(shared_.mu);
    listen_locked();
  }

  int port() const { return port_; }

  void serve() EXCLUDES(shared_.mu) {
    base::MutexLock lock(shared_.mu);
    if (serving_) throw base::Error("http: server is already serving");
    if (stopping_) return;
    if (!listening_) listen_locked();
    serving_ = true;
    work_.emplace(ioc_.get_executor());
    const int n = std::max(1, shared_.options.io_threads);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
    asio::post(acceptor_.get_executor(), [this] { accept(); });
    shared_.cv.wait(shared_.mu, [&]() REQUIRES(shared_.mu) { return accept_stopped_; });
  }

  bool shutdown(const base::Context& ctx) EXCLUDES(shared_.mu) {
    {
      base::MutexLock lock(shared_.mu);
      stop_accepting_locked();
    }
    std::atomic<bool> ended{false};
    auto subscription = ctx.on_done([&] {
      ended = true;
      base::MutexLock lock(shared_.mu);
      shared_.cv.notify_all();
    });
    auto interval = 1ms;
    for (;;) {
      for (auto& c : snapshot()) c->close_if_idle();
      base::MutexLock lock(shared_.mu);
      shared_.cv.wait_for(shared_.mu, interval, [&]() REQUIRES(shared_.mu) {
        return shared_.connections.empty() || ended.load();
      });
      if (shared_.connections.empty()) return true;
      if (ended) return false;
      interval = std::min<std::chrono::milliseconds>(interval * 2, 500ms);
    }
  }

  void close() EXCLUDES(shared_.mu) {
    std::vector<std::shared_ptr<ConnectionBase>> connections;
    {
      base::MutexLock lock(shared_.mu);
      stop_accepting_locked();
      connections = snapshot_locked();
    }
    shared_.cancel();
    for (auto& c : connections) c->abort();
  }

 private:
  void listen_locked() REQUIRES(shared_.mu) {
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

  void stop_accepting_locked() REQUIRES(shared_.mu) {
    if (stopping_) return;
    stopping_ = true;
    shared_.in_shutdown = true;
    if (serving_) {
      asio::post(acceptor_.get_executor(), [this] {
        error_code ec;
        acceptor_.close(ec);
        accept_retry_.cancel();
        base::MutexLock lock(shared_.mu);
        accept_stopped_ = true;
        shared_.cv.notify_all();
      });
    } else {
      error_code ec;
      acceptor_.close(ec);
      accept_stopped_ = true;
    }
  }

  std::vector<std::shared_ptr<ConnectionBase>> snapshot_locked() REQUIRES(shared_.mu) {
    std::vector<std::shared_ptr<ConnectionBase>> out;
    for (auto& [key, weak] : shared_.connections) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  std::vector<std::shared_ptr<ConnectionBase>> snapshot() EXCLUDES(shared_.mu) {
    base::MutexLock lock(shared_.mu);
    return snapshot_locked();
  }

  // Runs on the acceptor's strand.
  void accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
      on_accept(ec, std::move(socket));
    });
  }

  void on_accept(error_code ec, tcp::socket socket) EXCLUDES(shared_.mu) {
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
    std::shared_ptr<ConnectionBase> connection =
        make_connection(shared_, std::move(socket), tls_.get());
    bool accepted = false;
    {
      base::MutexLock lock(shared_.mu);
      if (!stopping_) {
        shared_.connections.emplace(connection.get(), connection);
        accepted = true;
      }
    }
    if (!accepted) return;  // dropping it closes the socket
    connection->start();
    accept();
  }

  Shared shared_;  // first: connections still reach it while the io_context goes
  // The serving state, guarded by the mutex that guards the connections.
  bool listening_ GUARDED_BY(shared_.mu) = false;
  bool serving_ GUARDED_BY(shared_.mu) = false;
  bool stopping_ GUARDED_BY(shared_.mu) = false;
  bool accept_stopped_ GUARDED_BY(shared_.mu) = false;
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
