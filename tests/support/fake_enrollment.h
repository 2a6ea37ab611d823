#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http.h"
#include "support/fake_server.h"

namespace velkin::testing {

// A stand-in for the platform's enrollment service on 127.0.0.1: plain HTTP,
// or HTTPS with a certificate of the trusted test CA. A request must carry
// "Authorization: Bearer <token>" with the token of the identity file at
// `state_path` and "Content-Type: application/json"; one that does not is
// answered 401. The others are answered by the rule: by default a GET is
// 404 and a POST is "pending" at revision 1. Thread-safe.
class FakeEnrollment {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string body;
    bool authorized = false;
  };
  using Rule = std::function<FakeReply(const Seen&)>;

  explicit FakeEnrollment(std::string state_path, bool tls = false);

  // "http://127.0.0.1:<port>" (or https), without a trailing "/".
  std::string url() const;
  void on(Rule rule);
  std::vector<Seen> requests() const;
  void clear();

  // The identity file's "externalApplicationId" and "token"; empty before
  // the file exists.
  std::string id() const;
  std::string token() const;

  // An answer about the identity in the state file, for `category`.
  std::string result(const std::string& category, const std::string& status, std::int64_t revision,
                     const std::string& integrated = "", const std::string& sdk_path = "") const;

 private:
  void serve(std::shared_ptr<net::Exchange> exchange);
  std::string member(const char* name) const;

  const std::string state_path_;
  mutable std::mutex mu_;
  Rule rule_;
  std::vector<Seen> seen_;
  FakeServer server_;
};

}  // namespace velkin::testing
