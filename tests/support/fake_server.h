#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/http_server.h"

namespace velkin::testing {

// One answer of a fake: a JSON body with its status, or no answer at all.
struct FakeReply {
  FakeReply(int status = 200, std::string body = "", std::string location = "")
      : status(status), body(std::move(body)), location(std::move(location)) {}
  // Never answered; the connection stays open until the fake stops.
  static FakeReply silent() {
    FakeReply r;
    r.hang = true;
    return r;
  }
  // Held unanswered until FakeServer::release with `key` (or the fake stops).
  static FakeReply held(std::string key) {
    FakeReply r = silent();
    r.hold_key = std::move(key);
    return r;
  }
  int status;
  std::string body;
  std::string location;  // sent as Location when not empty
  bool hang = false;
  std::string hold_key;
};

// The loopback server under a fake of an outside service: plain HTTP, or
// HTTPS with a certificate of the trusted test CA (see
// trusted_test_certificates()). Serves `handler` until destroyed; declare it
// after everything the handler uses, so that it stops first.
class FakeServer {
 public:
  FakeServer(bool tls, net::Handler handler);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://...", without a trailing "/".
  std::string url() const;
  // Answers the exchange with "Content-Type: application/json", or keeps
  // it unanswered until the server stops. Thread-safe.
  void answer(std::shared_ptr<net::Exchange> exchange, FakeReply reply);
  // Answers every exchange held under `key` with `reply`; returns how many.
  std::size_t release(const std::string& key, const FakeReply& reply);

 private:
  struct Held {
    std::string key;
    std::shared_ptr<net::Exchange> exchange;
  };
  const bool tls_;
  std::mutex mu_;
  std::vector<Held> held_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

}  // namespace velkin::testing
