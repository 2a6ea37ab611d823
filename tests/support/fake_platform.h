#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "net/http.h"
#include "net/http_server.h"
#include "support/fake_server.h"

namespace velkin::testing {

// A stand-in for the promotion platform on 127.0.0.1: plain HTTP, or HTTPS
// with a certificate of the trusted test CA. Every request's signature is
// checked with the App's secret and machine ID against the fake's clock; one
// that fails is recorded and answered 401 {"code":"INVALID_SIGNATURE"}.
// Signed requests are answered by the rule for their path; ad reports are
// accepted with a matching receipt unless a rule says otherwise, any other
// path without a rule is answered 404. Thread-safe.
class FakePlatform {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string raw_query;
    net::Headers headers;
    std::string body;
    bool signature_ok = false;
    std::string remote_address;  // "ip:port": one per connection
  };
  using Reply = FakeReply;
  using Rule = std::function<Reply(const Seen&)>;

  static constexpr const char* kAdvertisementsPath = "/api/bounty/app/advertisements";

  FakePlatform(std::string secret, std::string machine_id, bool tls = false,
               std::shared_ptr<const base::Clock> clock = base::system_clock());

  // "http://127.0.0.1:<port>" (or https), without a trailing "/".
  std::string url() const;

  // Also accepts requests signed for `machine_id` with `secret`, for tests
  // with several Apps.
  void add_identity(const std::string& machine_id, const std::string& secret);

  // Answers the requests held under `key` (Reply::held) with `reply`.
  std::size_t release(const std::string& key, const Reply& reply);

  // How requests to `path` (the query left out) are answered from now on.
  void on(const std::string& path, Rule rule);
  void on(const std::string& path, Reply reply);

  // Every request so far, in arrival order.
  std::vector<Seen> requests() const;
  // The bodies of the signed requests to `path`, in arrival order.
  std::vector<std::string> bodies(const std::string& path) const;

  // The receipt that accepts an ad report as sent, with its version moved
  // by `version_shift`.
  static Reply ad_receipt(const Seen& report, std::int64_t version_shift = 0);

 private:
  void serve(std::shared_ptr<net::Exchange> exchange);
  void answer(const std::shared_ptr<net::Exchange>& exchange);

  const std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  // Machine ID -> platform secret.
  std::map<std::string, std::string> identities_;
  std::map<std::string, Rule> rules_;
  std::vector<Seen> seen_;
  FakeServer server_;
};

}  // namespace velkin::testing
