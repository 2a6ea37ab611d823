/*
 * Checks the signature of each request against identities_ and the injected clock. It then chooses
 * a reply: 401 on a bad signature, otherwise the path's rule, the built-in ad receipt, or 404.
 * Finally it records the request. Rules and identities can be changed from test threads while
 * requests arrive, all under mu_. A request is recorded only after its reply has been chosen.
 */
#include "support/fake_platform.h"

#include "base/json_value.h"
#include "base/json_writer.h"
#include "transport/signature.h"

namespace velkin::testing {

FakePlatform::FakePlatform(std::string secret, std::string machine_id, bool tls,
                           std::shared_ptr<const base::Clock> clock)
    : clock_(std::move(clock)),
      identities_{{std::move(machine_id), std::move(secret)}},
      server_(tls, [this](std::shared_ptr<net::Exchange> ex) { serve(std::move(ex)); }) {}

std::string FakePlatform::url() const {
  return server_.url();
}

void FakePlatform::add_identity(const std::string& machine_id, const std::string& secret) {
  std::lock_guard lock(mu_);
  identities_.insert_or_assign(machine_id, secret);
}

std::size_t FakePlatform::release(const std::string& key, const Reply& reply) {
  return server_.release(key, reply);
}

void FakePlatform::on(const std::string& path, Rule rule) {
  std::lock_guard lock(mu_);
  rules_.insert_or_assign(path, std::move(rule));
}

void FakePlatform::on(const std::string& path, Reply reply) {
  // The reply is captured by value, so every matching request gets a copy of the same answer,
  // including a held one.
  on(path, [reply](const Seen&) { return reply; });
}

std::vector<FakePlatform::Seen> FakePlatform::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> FakePlatform::bodies(const std::string& path) const {
  std::vector<std::string> out;
  for (const Seen& s : requests()) {
    if (s.path == path && s.signature_ok) out.push_back(s.body);
  }
  return out;
}

// Reads "contextId" and "version" from the first JSON value of the body, defaulting to "" and 0.
// For version "7" and version_shift -1, the receipt says version 6.
FakePlatform::Reply FakePlatform::ad_receipt(const Seen& report, std::int64_t version_shift) {
  const auto parsed = base::json::parse_first(report.body);
  std::string context_id;
  std::int64_t version = 0;
  for (const auto& m : parsed.value.members) {
    if (m.key == "contextId") context_id = m.value.text;
    if (m.key == "version") version = std::stoll(m.value.text);
  }
  base::json::Writer w;
  w.begin_object()
      .member("accepted", true)
      .member("contextId", context_id)
      .member("version", version + version_shift)
      .end_object();
  return Reply(200, w.take());
}

void FakePlatform::serve(std::shared_ptr<net::Exchange> exchange) {
  exchange->read_body([this, exchange] { answer(exchange); });
}

void FakePlatform::answer(const std::shared_ptr<net::Exchange>& exchange) {
  const net::Request& request = exchange->request;
  Seen seen{request.method, request.path, request.raw_query,     request.headers,
            request.body,   false,        request.remote_address};
  // A request without X-Game-Id looks up the empty machine ID and fails unless an identity was
  // added under it.
  const std::string machine_id = request.headers.get("X-Game-Id").value_or("");
  std::string secret;
  Rule rule;
  {
    std::lock_guard lock(mu_);
    if (auto it = identities_.find(machine_id); it != identities_.end()) secret = it->second;
    if (auto it = rules_.find(seen.path); it != rules_.end()) rule = it->second;
  }
  // Verified outside the lock; an empty secret fails without Verify being called.
  seen.signature_ok = !secret.empty() && transport::Verify(request.headers, secret, machine_id,
                                                           "self_app", request.body, *clock_);
  Reply reply(404, R"({"code":"NOT_FOUND"})");
  if (!seen.signature_ok) {
    reply = Reply(401, R"({"code":"INVALID_SIGNATURE"})");
  } else if (rule) {
    reply = rule(seen);
  } else if (seen.path == kAdvertisementsPath) {
    reply = ad_receipt(seen);
  }
  {
    // Recorded after the rule ran, so a rule that calls requests() does not see its own request.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
  }
  server_.answer(std::move(exchange), std::move(reply));
}

}  // namespace velkin::testing
