/*
 * Answers code-to-session requests from the "js_code" query parameter alone, without reading a
 * body. serve() decodes the query, looks up the reply set by on(), accept() or refuse() for that
 * code, logs the request and answers through FakeServer. replies_ and seen_ share mu_. The reply
 * is copied out, so FakeServer::answer runs unlocked. trusted_test_certificates() supplies the CA
 * that FakeServer's HTTPS mode uses.
 */
#include "support/fake_miniapp.h"

#include <cstdlib>

#include "base/json_writer.h"
#include "base/url.h"
#include "support/temp_dir.h"

namespace velkin::testing {

namespace {

// Splits on "&" and splits each pair at its first "=", so "a=1&b&a=2" gives {a:"2", b:""}. A later
// duplicate key overwrites an earlier one, a key without "=" gets an empty value, and a pair whose
// key or value fails to unescape is dropped.
std::map<std::string, std::string> parse_query(std::string_view raw) {
  std::map<std::string, std::string> out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    const auto eq = pair.find('=');
    const auto key = base::url_query_unescape(pair.substr(0, eq));
    const auto value = base::url_query_unescape(eq == std::string_view::npos ? std::string_view()
                                                                             : pair.substr(eq + 1));
    if (key && value) out[*key] = *value;
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
  }
  return out;
}

// Text members come in the order given; then, if number_key is set, one integer member comes last.
std::string json_object(std::initializer_list<std::pair<const char*, std::string>> texts,
                        const char* number_key = nullptr, long long number = 0) {
  base::json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : texts) w.member(k, v);
  if (number_key != nullptr) w.member(number_key, static_cast<std::int64_t>(number));
  w.end_object();
  return w.take();
}

FakeReply accepted(const std::string& openid) {
  return {200, json_object({{"openid", openid}, {"session_key", "sk-" + openid}})};
}

}  // namespace

const TestCertificates& trusted_test_certificates() {
  static const TempDir dir;  // removed when the program ends
  // Initialized once, even under concurrent first calls; setenv overwrites any SSL_CERT_FILE that
  // was set before.
  static const TestCertificates certs = [] {
    TestCertificates made = make_test_certificates(dir.path());
    ::setenv("SSL_CERT_FILE", made.ca_file.c_str(), 1);
    return made;
  }();
  return certs;
}

FakeMiniapp::FakeMiniapp()
    : server_(true, [this](std::shared_ptr<net::Exchange> ex) { serve(std::move(ex)); }) {}

std::string FakeMiniapp::url(const std::string& path) const {
  return server_.url() + path;
}

void FakeMiniapp::on(const std::string& code, Reply reply) {
  std::lock_guard lock(mu_);
  replies_.insert_or_assign(code, std::move(reply));
}

void FakeMiniapp::accept(const std::string& code, const std::string& openid) {
  on(code, accepted(openid));
}

std::size_t FakeMiniapp::release(const std::string& key, const std::string& openid) {
  return server_.release(key, accepted(openid));
}

void FakeMiniapp::refuse(const std::string& code, long long errcode) {
  on(code, {200, json_object({{"errmsg", "refused"}}, "errcode", errcode)});
}

std::vector<FakeMiniapp::Seen> FakeMiniapp::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeMiniapp::serve(std::shared_ptr<net::Exchange> exchange) {
  const net::Request& request = exchange->request;
  Seen seen{request.path, parse_query(request.raw_query), request.raw_query};
  Reply reply{200, json_object({{"errmsg", "invalid code"}}, "errcode", 40029)};
  {
    std::lock_guard lock(mu_);
    // A request without "js_code" is looked up under the empty code.
    const auto it = replies_.find(seen.query["js_code"]);
    if (it != replies_.end()) reply = it->second;
    seen_.push_back(std::move(seen));
  }
  server_.answer(std::move(exchange), std::move(reply));
}

}  // namespace velkin::testing
