/*
 * Builds a Host from a configuration and the clock in `clock`, then serves it over HTTP on a
 * background thread from a loopback port picked at bind time. start() must run before port().
 * stop() checks each member before touching it, so the destructor can call it even when start()
 * never ran or stop() already did.
 */
#pragma once

#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "host/host.h"
#include "net/http_server.h"

namespace velkin::host {

// A host built from a configuration and served over a loopback socket.
struct ServedHost {
  ~ServedHost() { stop(); }

  void start(const config::Config& cfg, const base::Context& ctx = base::Context::background()) {
    host = Host::New(ctx, "0.6.6", cfg, clock);
    net::ServerOptions options;
    // Port 0 lets the system choose a free port; port() reads back the one it chose.
    options.address = "127.0.0.1:0";
    server = std::make_unique<net::Server>(
        options, [h = host.get()](std::shared_ptr<net::Exchange> ex) { h->ServeHTTP(ex); });
    server->listen();
    serving = std::thread([this] { server->serve(); });
  }

  // Order matters: closing the server first lets serve() return so the join can finish, and the
  // host is closed only once no handler thread can still reach it.
  void stop() {
    if (server) server->close();
    if (serving.joinable()) serving.join();
    if (host) host->Close();
  }

  // Valid only after start(), since `server` is null until then.
  int port() const { return server->port(); }

  std::shared_ptr<const base::Clock> clock = base::system_clock();
  std::unique_ptr<Host> host;
  std::unique_ptr<net::Server> server;
  std::thread serving;
};

}  // namespace velkin::host
