/*
 * Verifies a rewarded-ad network's server callback for one ad context and records the verdict.
 * VerifyAd looks up the named placement, and read_callback pulls the network's parameters from the
 * raw query by the provider's names. context_of then turns the reference into a context ID, and
 * signature_valid checks the SHA-256 hex signature. One transaction matches the callback against
 * the stored context and its snapshot and, when proven, claims the transaction ID for this
 * context. It then marks the context valid or invalid and queues a report version. A bad signature
 * is still recorded before ErrInvalidCredentials is thrown.
 */
#include <map>
#include <string>

#include "app/ad_snapshot.h"
#include "app/ads.h"
#include "app/service.h"
#include "base/business_errors.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_value.h"
#include "base/nul.h"
#include "base/url.h"

namespace velkin::app {

namespace {

constexpr std::size_t kMaxQueryBytes = 8192;
constexpr std::size_t kContextIdBytes = 32;
constexpr std::size_t kTransactionMaxBytes = 128;
// 64 hex characters decode to the 32 bytes of a SHA-256 digest, which is the length
// signature_valid requires.
constexpr std::size_t kSignatureChars = 64;

// One forwarded callback, read by the network's parameter names.
struct Callback {
  std::string transaction;
  std::string signature;
  std::string player;
  std::string reference;
  std::string network_app_id;  // "gdt" only
  std::string ad_unit_id;      // "gdt" only
};

// The context ID a reference names: the ID itself, or the object
// {"velkinContextId": "<id>"} and nothing else.
std::string context_of(const std::string& reference) {
  // A reference not starting with '{' is returned unchanged as the ID; VerifyAd checks its length
  // afterwards.
  if (reference.empty() || reference.front() != '{') return reference;
  using base::json::Value;
  const auto parsed = base::json::parse_whole(reference);
  // For example, {"velkinContextId":"x","y":1} fails the single-member check, and a numeric value
  // fails the string check.
  if (!parsed || parsed->kind != Value::Kind::Object || parsed->members.size() != 1 ||
      parsed->members[0].key != "velkinContextId" ||
      parsed->members[0].value.kind != Value::Kind::String) {
    throw base::ErrInvalidRequest;
  }
  return parsed->members[0].value.text;
}

// The parameters of a raw query, each name exactly once.
std::map<std::string, std::string> parameters(std::string_view raw_query) {
  if (raw_query.size() > kMaxQueryBytes) throw base::ErrInvalidRequest;
  const base::Query query = base::parse_query(raw_query);
  if (!query.ok) throw base::ErrInvalidRequest;
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : query.pairs) {
    // A repeated name makes the whole query invalid rather than letting the first or last value
    // win, so a=1&a=2 throws.
    if (!out.emplace(name, value).second) throw base::ErrInvalidRequest;
  }
  return out;
}

Callback read_callback(const config::AdPlacement& placement, std::string_view raw_query) {
  const auto params = parameters(raw_query);
  // Absent parameters read as empty strings; for the signature, VerifyAd's 64-character check then
  // rejects them.
  const auto param = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  Callback c;
  // csj callbacks carry no network app or ad unit, so those fields stay empty and no placement
  // match is done for csj.
  if (placement.provider == "csj") {
    c = {param("trans_id"), param("sign"), param("user_id"), param("extra"), "", ""};
    return c;
  }
  c = {param("transid"),   param("sig"),   param("userid"),
       param("extrainfo"), param("appid"), param("pid")};
  // user_custom_data is another name for the reference. Carrying both it and extrainfo is refused,
  // so the reference is never ambiguous.
  if (params.contains("user_custom_data")) {
    if (params.contains("extrainfo")) throw base::ErrInvalidRequest;
    c.reference = param("user_custom_data");
  }
  // A gdt callback must name the configured app and ad unit. A gdt placement without both
  // configured refuses every callback.
  if (placement.network_app_id.empty() || placement.ad_unit_id.empty() ||
      c.network_app_id != placement.network_app_id || c.ad_unit_id != placement.ad_unit_id) {
    throw base::ErrConflict;
  }
  return c;
}

// Whether the signature is the network's digest of key and transaction, in
// time that does not depend on where they differ.
bool signature_valid(const config::AdPlacement& placement, const Callback& c) {
  // The key and transaction are joined in provider order: key k and transaction t hash "k:t" for
  // csj and "t:k" for gdt.
  const std::string signed_text = placement.provider == "csj" ? placement.key + ":" + c.transaction
                                                              : c.transaction + ":" + placement.key;
  const auto expected = base::sha256(signed_text);
  const auto given = base::hex_decode(c.signature);
  // Malformed hex or a wrong length fails before the loop. The loop ORs byte differences, so any
  // mismatch leaves diff nonzero.
  if (!given || given->size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>((*given)[i]) ^ expected[i];
  }
  return diff == 0;
}

}  // namespace

AdContext Service::VerifyAd(const base::Context& ctx, std::string_view placement_name,
                            std::string_view raw_query) const {
  // Only rewarded placements from csj or gdt are served; any other name, type or provider is an
  // invalid request.
  auto configured = app.ad_placements.find(std::string(placement_name));
  if (configured == app.ad_placements.end() || configured->second.type != "rewarded" ||
      (configured->second.provider != "csj" && configured->second.provider != "gdt")) {
    throw base::ErrInvalidRequest;
  }
  const config::AdPlacement& placement = configured->second;
  const Callback c = read_callback(placement, raw_query);
  const std::string context_id = context_of(c.reference);
  if (context_id.size() != kContextIdBytes || base::has_nul(context_id) ||
      !valid(c.transaction, kTransactionMaxBytes) || c.signature.size() != kSignatureChars ||
      placement.key.empty()) {
    throw base::ErrInvalidRequest;
  }
  // Computed before the transaction so that an unproven callback still writes the invalid verdict
  // inside it.
  const bool proven = signature_valid(placement, c);

  AdContext recorded = transaction(ctx, [&](storage::Tx& tx) {
    std::string definition;
    AdContext ad = readAd(ctx, tx, context_id, &definition);
    const auto snapshot = parseSnapshot(definition);
    if (!snapshot) throw base::ErrInvalidRequest;
    // The stored context must belong to this placement and player, and its snapshot to this
    // provider. For gdt, the app and ad unit must also match.
    if (ad.placement != placement_name || ad.app_user_id != c.player ||
        snapshot->placement.provider != placement.provider ||
        (placement.provider == "gdt" && (snapshot->placement.network_app_id != c.network_app_id ||
                                         snapshot->placement.ad_unit_id != c.ad_unit_id))) {
      throw base::ErrConflict;
    }
    auto state = tx.query_row(
        ctx,
        "SELECT client_transaction,verification,completed_at FROM ad_contexts WHERE context_id=?",
        {context_id});
    const std::string client = (*state)[0].as_text();
    const std::string verification = (*state)[1].as_text();
    const bool completed = !(*state)[2].is_null();
    // A transaction ID the client reported must equal the callback's; an empty one binds nothing.
    if (!client.empty() && client != c.transaction) throw base::ErrConflict;
    // Expiry counts only until completion, so a completed context still accepts a late callback.
    if (!completed && ad.expires_at < now->now_millis()) throw base::ErrConflict;
    // An unproven retry never downgrades a context that is already valid; the context is returned
    // unchanged.
    if (verification == "valid" && !proven) return ad;

    // A proven transaction ID proves one context. What clients claimed at
    // completion is not evidence and does not count here: a client naming
    // another player's transaction must not block that player's genuine
    // proof (its own context then times out unverified, as it should).
    auto owner = tx.query_row(
        ctx, "SELECT context_id FROM ad_transactions WHERE provider=? AND transaction_id=?",
        {placement.provider, c.transaction});
    // A transaction ID already owned by another context is refused, whether this callback is
    // proven or not.
    if (owner && (*owner)[0].as_text() != context_id) throw base::ErrConflict;
    if (proven && !owner) {
      auto other = tx.query_row(
          ctx, "SELECT transaction_id FROM ad_transactions WHERE context_id=?", {context_id});
      // Each context keeps one proven transaction, so a second, different proven one for the same
      // context conflicts.
      if (other && (*other)[0].as_text() != c.transaction) throw base::ErrConflict;
      tx.exec(ctx,
              "INSERT INTO ad_transactions(provider,transaction_id,context_id,digest,created_at) "
              "VALUES(?,?,?,?,?) ON CONFLICT DO NOTHING",
              {placement.provider, c.transaction, context_id, hash(raw_query), now->now_millis()});
    }

    // Writing the same verdict again is skipped, so identical repeated callbacks queue no new
    // report version.
    const std::string target = proven ? "valid" : "invalid";
    if (verification == target) return ad;
    tx.exec(ctx,
            "UPDATE ad_contexts SET verification=?,verification_reason=?,verified_at=? WHERE "
            "context_id=?",
            {target, proven ? "" : "SIGNATURE_INVALID_NOT_PROOF_OF_USER_FRAUD", now->now_millis(),
             context_id});
    // The report version is queued in the same transaction, so the verdict and its report commit
    // together.
    queueAdTx(ctx, tx, context_id);
    return readAd(ctx, tx, context_id);
  });
  // Thrown only after the transaction returns, so the invalid verdict persists while the caller
  // still sees the failure.
  if (!proven) throw base::ErrInvalidCredentials;
  return recorded;
}

}  // namespace velkin::app
