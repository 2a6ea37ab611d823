#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "support/fake_server.h"
#include "support/test_ca.h"

namespace velkin::testing {

// Certificates of one throwaway test CA for the whole test program, made on
// first use. The CA file is also put into SSL_CERT_FILE so that the
// program's outbound client trusts servers that use them; call this before
// the first outbound request of the program.
const TestCertificates& trusted_test_certificates();

// A stand-in for the WeChat and TapTap code-to-session endpoints: an HTTPS
// server on 127.0.0.1 whose certificate comes from the trusted test CA.
// Every request is answered by the rule set for its "js_code" parameter; a
// code without a rule is refused with errcode 40029. Thread-safe.
class FakeMiniapp {
 public:
  using Reply = FakeReply;
  // One request as it arrived.
  struct Seen {
    std::string path;
    std::map<std::string, std::string> query;  // decoded
    std::string raw_query;
  };

  FakeMiniapp();
  FakeMiniapp(const FakeMiniapp&) = delete;
  FakeMiniapp& operator=(const FakeMiniapp&) = delete;

  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;

  void on(const std::string& code, Reply reply);
  // {"openid":openid,"session_key":"sk-<openid>"}.
  void accept(const std::string& code, const std::string& openid);
  // {"errcode":errcode,"errmsg":"refused"}.
  void refuse(const std::string& code, long long errcode);
  // Answers every exchange held under `key` (Reply::held) as accept() would
  // for `openid`; returns how many.
  std::size_t release(const std::string& key, const std::string& openid);

  std::vector<Seen> requests() const;

 private:
  void serve(std::shared_ptr<net::Exchange> exchange);

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  FakeServer server_;
};

}  // namespace velkin::testing
