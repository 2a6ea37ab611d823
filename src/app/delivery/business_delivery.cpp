#include "app/delivery/delivery.h"
#include "app/platform_request.h"
#include "app/service.h"
#include "base/errors.h"
#include "base/json_decode.h"
#include "net/http_client.h"

namespace velkin::app {

namespace {

// The platform's report request for one event: its labels and one player.
std::string reportBody(const events::Event& e) {
  base::json::Writer w;
  w.begin_object().key("fieldLabels").begin_object();
  for (const auto& [name, label] : e.labels) w.member(name, label);
  w.end_object();
  w.key("players").begin_array().begin_object().member("cdkey", e.code);
  if (!e.data.empty()) {
    w.key("data").begin_object();
    for (const auto& [name, value] : e.data) {
      w.key(name);
      events::write_canonical(w, value);
    }
    w.end_object();
  }
  w.member("playerId", e.app_user_id);
  if (e.redeemed_at) w.member("redeemedAt", e.redeemed_at->format());
  w.end_object().end_array().end_object();
  return w.take();
}

// Whether `body` is a receipt that accounts for exactly this one event.
bool validReceipt(const std::string& body, const events::Event& e) {
  const auto parsed = base::json::parse_whole(body);
  if (!parsed || parsed->kind != base::json::Value::Kind::Object) return false;
  std::map<std::string, std::int64_t> counters;
  try {
    base::json::decode(*parsed, counters);
  } catch (const base::json::DecodeError&) {
    return false;
  }
  for (const char* key : {"total", "redemptions", "matched", "skipped", "invalid"}) {
    if (!counters.contains(key)) return false;
  }
  // Each counter is 0 or 1 before any sum, so that huge counters cannot
  // overflow into a sum of 1.
  const auto zero_or_one = [](std::int64_t n) { return n == 0 || n == 1; };
  const std::int64_t redemptions = counters["redemptions"];
  const std::int64_t matched = counters["matched"], skipped = counters["skipped"],
                     invalid = counters["invalid"];
  return counters["total"] == 1 && zero_or_one(redemptions) &&
         (!e.redeemed_at || redemptions == 1) && zero_or_one(matched) && zero_or_one(skipped) &&
         zero_or_one(invalid) && matched + skipped + invalid == 1;
}

struct Outcome {
  std::string state;
  std::string result;
  std::string error;
};

Outcome judge(const net::ClientResponse& response, const events::Event& e) {
  if (response.body_truncated) return {"pending", "", "PLATFORM_RESPONSE"};
  const std::string http = "PLATFORM_HTTP_" + std::to_string(response.status);
  if (response.status == 200) {
    if (validReceipt(response.body, e)) return {"delivered", response.body, ""};
    return {"pending", "", "INVALID_RECEIPT"};
  }
  if (response.status == 429 || response.status >= 500) return {"pending", "", http};
  return {"failed", "", http};
}

}  // namespace

bool Delivery::deliverBusiness(const base::Context& turn, const base::Context& life) const {
  if (service_.app.platform_url.empty()) return false;
  // A send started later could not end, and be recorded, within the turn:
  // it would stay leased for a minute and cost an attempt for nothing.
  if (auto left = turn.remaining(); left && *left < kSendTimeout) {
    throw base::ContextError(base::ContextError::Kind::DeadlineExceeded);
  }
  const auto leased = events::Claim(turn, *service_.db, service_.app.id, *service_.now);
  if (!leased) return false;
  const events::Lease& lease = *leased;
  const events::Event& e = lease.record.event;
  const auto request =
      platformRequest(service_, "POST", "/api/bounty/app/report", e.id, reportBody(e));
  Outcome outcome;
  try {
    outcome = judge(service_.client->send(turn, request, kPlatformAnswerLimit), e);
  } catch (const base::ContextError&) {
    // Shutdown: nothing is recorded, the lease runs out and the event is
    // sent again later.
    if (life.done()) throw;
    outcome = {"pending", "", "PLATFORM_NETWORK"};
  } catch (const net::BodyError&) {
    // The platform answered, but its answer broke off.
    outcome = {"pending", "", "PLATFORM_RESPONSE"};
  } catch (const std::exception&) {
    outcome = {"pending", "", "PLATFORM_NETWORK"};
  }
  auto [record, cancel] = life.with_timeout(kRecordTimeout);
  events::Finish(record, *service_.db, outcome.state, outcome.result, lease, outcome.error,
                 *service_.now);
  cancel();
  return true;
}

}  // namespace velkin::app
