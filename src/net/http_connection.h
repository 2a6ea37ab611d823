#pragma once

// What the HTTP server shares with its connections, and how a connection is
// made for an accepted socket. Internal to the server.
//
// Thread safety: Shared's connection list is guarded by its mutex, its flag
// is atomic and the rest is set before serving starts; a connection's members
// may be called from any thread and only post to its strand.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/mutex.h"
#include "net/http.h"
#include "net/http_server.h"

namespace velkin::net::serving {

// Lets exchanges that outlive the server find out that their connection is
// gone; its mutex is held while an exchange hands work to its connection.
struct Core {
  base::Mutex mu;
  bool alive GUARDED_BY(mu) = true;
};

// What reading a request body gave.
struct BodyRead {
  std::string body;
  bool over_limit = false;
  bool failed = false;
};
using BodyDone = std::function<void(BodyRead)>;

// The outcome for a reader whose body cannot be read (any more).
inline BodyRead broken_body() {
  BodyRead out;
  out.failed = true;
  return out;
}

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  // Begins serving; called once, after the server has counted it.
  virtual void start() = 0;
  // All hand the work to the connection's strand; callable from any thread.
  // An empty response closes the connection without an answer.
  virtual void deliver(std::uint64_t exchange, std::optional<Response> response) = 0;
  virtual void read_body(std::uint64_t exchange, std::size_t limit, BodyDone done) = 0;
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

  base::Mutex mu;
  base::CondVar cv;  // a connection went, or the server's accepting state changed
  std::unordered_map<const ConnectionBase*, std::weak_ptr<ConnectionBase>> connections
      GUARDED_BY(mu);

  void remove(const ConnectionBase* c) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    connections.erase(c);
    cv.notify_all();
  }
};

// "1.2.3.4:80" or "[::1]:80"; an IPv4-mapped address shows as IPv4.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

// A connection for an accepted socket, over TLS with `tls` when that is not
// null; it does nothing until started.
std::shared_ptr<ConnectionBase> make_connection(Shared& shared, boost::asio::ip::tcp::socket socket,
                                                boost::asio::ssl::context* tls);

}  // namespace velkin::net::serving
