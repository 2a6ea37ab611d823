/*
 * Serves a fake enrollment endpoint over FakeServer and checks each request against the identity
 * file at state_path_. That file is reread on every request, so the expected token and the
 * reported id follow the file as the code under test writes it. serve() records every request,
 * authorized or not, then answers through a rule copied out under mu_. Tests swap the rule with
 * on() and read the log with requests().
 */
#include "support/fake_enrollment.h"

#include "base/json_value.h"
#include "base/json_writer.h"
#include "support/temp_dir.h"

namespace velkin::testing {

FakeEnrollment::FakeEnrollment(std::string state_path, bool tls)
    : state_path_(std::move(state_path)),
      rule_([this](const Seen& seen) {
        // The default rule calls result() when it answers, so a POST reports the id that is in the
        // state file at the time of that request.
        return seen.method == "GET" ? FakeReply(404, "{}")
                                    : FakeReply(200, result("games", "pending", 1));
      }),
      server_(tls, [this](std::shared_ptr<net::Exchange> ex) { serve(std::move(ex)); }) {}

std::string FakeEnrollment::url() const {
  return server_.url();
}

void FakeEnrollment::on(Rule rule) {
  std::lock_guard lock(mu_);
  rule_ = std::move(rule);
}

std::vector<FakeEnrollment::Seen> FakeEnrollment::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeEnrollment::clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

std::string FakeEnrollment::member(const char* name) const {
  const auto parsed = base::json::parse_whole(read_file(state_path_));
  // A file that does not parse as one whole JSON value reads as empty, the same as a missing
  // member.
  if (!parsed) return "";
  for (const auto& m : parsed->members) {
    if (m.key == name) return m.value.text;
  }
  return "";
}

std::string FakeEnrollment::id() const {
  return member("externalApplicationId");
}

std::string FakeEnrollment::token() const {
  return member("token");
}

std::string FakeEnrollment::result(const std::string& category, const std::string& status,
                                   std::int64_t revision, const std::string& integrated,
                                   const std::string& sdk_path) const {
  base::json::Writer w;
  w.begin_object()
      .member("applicationCategoryCode", category)
      .member("externalApplicationId", id())
      .member("enrollmentStatus", status)
      .member("enrollmentRevision", revision)
      .member("integratedApplicationId", integrated)
      .member("feedback", "looks fine")
      .member("sdkPath", sdk_path)
      .member("reviewer", "unknown members are ignored")
      .end_object();
  return w.take();
}

void FakeEnrollment::serve(std::shared_ptr<net::Exchange> ex) {
  ex->read_body([this, ex] {
    const net::Request& req = ex->request;
    // While the file has no token, no request can be authorized, so every request is answered 401.
    const std::string token = this->token();
    Seen seen{req.method, req.path, req.body,
              !token.empty() && req.headers.get("Authorization") == "Bearer " + token &&
                  req.headers.get("Content-Type") == "application/json"};
    // The rule is copied so that it runs after mu_ is released; a rule may then call on(),
    // requests() or result() without deadlock.
    Rule rule;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      rule = rule_;
    }
    server_.answer(ex, seen.authorized ? rule(seen) : FakeReply(401, R"({"code":"UNAUTHORIZED"})"));
  });
}

}  // namespace velkin::testing
