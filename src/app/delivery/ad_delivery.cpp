#include <algorithm>
#include <optional>
#include <string>

#include "app/delivery/delivery.h"
#include "app/platform_request.h"
#include "app/service.h"
#include "base/business_errors.h"
#include "base/json_decode.h"
#include "net/http_client.h"

namespace velkin::app {

namespace {

constexpr std::int64_t kLeaseMs = 60'000;
constexpr std::int64_t kMaxBackoffExponent = 10;
constexpr std::string_view kAdvertisementsPath = "/api/bounty/app/advertisements";

struct Receipt {
  bool accepted = false;
  std::string context_id;
  std::int64_t version = 0;
};

// The platform's receipt as an ordinary decoder reads it: members matched
// by name (exactly, else ignoring case), others ignored, wrong types refused.
std::optional<Receipt> parse_receipt(std::string_view body) {
  using base::json::Value;
  const auto parsed = base::json::parse_whole(body);
  if (!parsed) return std::nullopt;
  Receipt r;
  if (parsed->kind == Value::Kind::Null) return r;
  if (parsed->kind != Value::Kind::Object) return std::nullopt;
  const auto is = [](std::string_view member, std::string_view name) {
    return member == name || base::json::name_folds_to(member, name);
  };
  try {
    for (const auto& m : parsed->members) {
      if (is(m.key, "accepted")) {
        decode(m.value, r.accepted);
      } else if (is(m.key, "contextId")) {
        decode(m.value, r.context_id);
      } else if (is(m.key, "version")) {
        decode(m.value, r.version);
      }
    }
  } catch (const base::json::DecodeError&) {
    return std::nullopt;
  }
  return r;
}

struct Lease {
  std::string context_id;
  std::int64_t version = 0;
  std::string payload;
  std::int64_t attempts = 0;  // this attempt included
  std::int64_t until = 0;
};

}  // namespace

bool Delivery::deliverAd(const base::Context& ctx) const {
  if (service_.app.platform_url.empty()) return false;

  const auto next_due = [&](storage::Executor& ex, std::int64_t now_ms) {
    return ex.query_row(ctx,
                        "SELECT context_id,version,payload,attempts FROM ad_reports WHERE "
                        "state IN ('pending','sending') AND next_at<=? AND lease_until<=? "
                        "ORDER BY next_at,context_id,version LIMIT 1",
                        {now_ms, now_ms});
  };
  // Deliveries alternate, so an App with only events to send would otherwise
  // take its write lock for nothing on every other item. The lease below
  // reads again under the lock.
  if (!next_due(*service_.db, service_.now->now_millis())) return false;

  const auto leased = service_.transaction(ctx, [&](storage::Tx& tx) -> std::optional<Lease> {
    const std::int64_t now_ms = service_.now->now_millis();
    auto row = next_due(tx, now_ms);
    if (!row) return std::nullopt;
    Lease l{(*row)[0].as_text(), (*row)[1].as_int(), (*row)[2].as_text(), (*row)[3].as_int() + 1,
            now_ms + kLeaseMs};
    tx.exec(ctx,
            "UPDATE ad_reports SET state='sending',lease_until=?,attempts=attempts+1 WHERE "
            "context_id=? AND version=?",
            {l.until, l.context_id, l.version});
    return l;
  });
  if (!leased) return false;
  const Lease& lease = *leased;

  const auto request = platformRequest(
      service_, "POST", kAdvertisementsPath,
      "ad:" + lease.context_id + ":" + std::to_string(lease.version), lease.payload);

  std::string last_error = "PLATFORM_RECEIPT";
  try {
    const net::ClientResponse response =
        service_.client->send(ctx, request, kPlatformAnswerLimit + 1);
    const auto receipt = response.body_truncated || response.body.size() > kPlatformAnswerLimit
                             ? std::nullopt
                             : parse_receipt(response.body);
    if (response.status == 200 && receipt && receipt->accepted &&
        receipt->context_id == lease.context_id && receipt->version >= lease.version) {
      last_error.clear();
    }
  } catch (const net::BodyError&) {
    // The platform answered, but its receipt broke off: not a receipt.
    last_error = "PLATFORM_RECEIPT";
  } catch (const std::exception&) {
    last_error = "PLATFORM_NETWORK";
  }

  // Only the holder of this very lease records: a send that outlived it
  // leaves the newer attempt's outcome alone.
  const std::int64_t delay_ms =
      (std::int64_t{1} << std::min(lease.attempts, kMaxBackoffExponent)) * 1000;
  service_.transaction(ctx, [&](storage::Tx& tx) {
    tx.exec(ctx,
            "UPDATE ad_reports SET state=?,last_error=?,next_at=?,lease_until=0 WHERE "
            "context_id=? AND version=? AND state='sending' AND lease_until=?",
            {last_error.empty() ? "delivered" : "pending", last_error,
             service_.now->now_millis() + delay_ms, lease.context_id, lease.version, lease.until});
  });
  return true;
}

}  // namespace velkin::app
