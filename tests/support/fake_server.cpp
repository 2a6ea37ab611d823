/*
 * Runs a net::Server on its own thread at a port chosen by the system and finishes exchanges with
 * JSON replies. Exchanges whose reply hangs are parked in held_ until release() answers them or
 * the destructor drops them.
 */
#include "support/fake_server.h"

#include <algorithm>
#include <iterator>

#include "support/fake_miniapp.h"

namespace velkin::testing {

FakeServer::FakeServer(bool tls, net::Handler handler) : tls_(tls) {
  net::ServerOptions options;
  options.address = "127.0.0.1:0";
  if (tls_) {
    const TestCertificates& certs = trusted_test_certificates();
    options.tls_cert_file = certs.cert_file;
    options.tls_key_file = certs.key_file;
  }
  options.write_timeout = std::chrono::minutes(5);  // held answers stay held
  server_ = std::make_unique<net::Server>(options, std::move(handler));
  // Listening before the thread starts means url() already has the real port once the constructor
  // returns.
  server_->listen();
  serving_ = std::thread([this] { server_->serve(); });
}

FakeServer::~FakeServer() {
  server_->close();
  serving_.join();
  std::lock_guard lock(mu_);
  held_.clear();
}

std::string FakeServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port());
}

void FakeServer::answer(std::shared_ptr<net::Exchange> exchange, FakeReply reply) {
  if (reply.hang) {
    std::lock_guard lock(mu_);
    held_.push_back({std::move(reply.hold_key), std::move(exchange)});
    return;
  }
  exchange->response.status = reply.status;
  exchange->response.headers.set("Content-Type", "application/json");
  if (!reply.location.empty()) exchange->response.headers.set("Location", reply.location);
  exchange->response.body = std::move(reply.body);
  exchange->finish();
}

std::size_t FakeServer::release(const std::string& key, const FakeReply& reply) {
  std::vector<Held> released;
  {
    std::lock_guard lock(mu_);
    auto kept = std::stable_partition(held_.begin(), held_.end(),
                                      [&](const Held& h) { return h.key.empty() || h.key != key; });
    std::move(kept, held_.end(), std::back_inserter(released));
    held_.erase(kept, held_.end());
  }
  // Answered after the lock is released, since answer() takes mu_ again to hold a reply that
  // hangs.
  for (Held& h : released) answer(std::move(h.exchange), reply);
  return released.size();
}

}  // namespace velkin::testing
