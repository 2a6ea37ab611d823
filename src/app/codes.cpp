/*
 * Brings promotion codes from the platform by paging through its list and registering each code
 * locally. PullCodes runs under pull_mu: it asks for the page after pull_cursor, checks it with
 * checkedPage and registers every item through RegisterCode. It then advances the cursor and
 * schedules the next pull 3 seconds later when more pages remain, or 60 seconds later when none
 * do. pullDue lets a caller test whether a pull is due without waiting for one that is running.
 */
#include "app/platform_request.h"
#include "app/service.h"
#include "base/business_errors.h"
#include "base/errors.h"
#include "base/json_decode.h"

namespace velkin::app {

namespace {

using base::json::Field;
using base::json::Value;
using namespace std::chrono_literals;

constexpr std::size_t kMaxPageItems = 100;

struct PageItem {
  std::int64_t id = 0;
  std::string code;
  bool enabled = false;
};

struct Page {
  std::vector<PageItem> items;
  std::int64_t next_after_id = 0;
  bool has_more = false;
};

void decode(const Value& v, PageItem& out) {
  static const Field<PageItem> fields[] = {
      {"id", [](const Value& v, PageItem& o) { base::json::decode(v, o.id); }},
      {"code", [](const Value& v, PageItem& o) { base::json::decode(v, o.code); }},
      {"enabled", [](const Value& v, PageItem& o) { base::json::decode(v, o.enabled); }},
  };
  // Unknown members in the platform's answer are ignored.
  base::json::decode_record<PageItem>(v, out, fields, /*ignore_unknown=*/true);
}

void decode(const Value& v, Page& out) {
  static const Field<Page> fields[] = {
      {"items", [](const Value& v, Page& o) { base::json::decode(v, o.items); }},
      {"nextAfterId", [](const Value& v, Page& o) { base::json::decode(v, o.next_after_id); }},
      {"hasMore", [](const Value& v, Page& o) { base::json::decode(v, o.has_more); }},
  };
  base::json::decode_record<Page>(v, out, fields, /*ignore_unknown=*/true);
}

// The page a 200 answer carries, checked against the cursor it was asked for.
Page checkedPage(const std::string& body, std::int64_t cursor) {
  Page page;
  const auto parsed = base::json::parse_whole(body);
  try {
    if (!parsed) throw base::json::DecodeError("json: malformed");
    decode(*parsed, page);
  } catch (const base::json::DecodeError&) {
    throw base::Error("invalid promotion code page");
  }
  // A page with more than 100 items, or one that claims more pages while holding no items, is
  // rejected.
  if (page.items.size() > kMaxPageItems || (page.has_more && page.items.empty())) {
    throw base::Error("invalid promotion code page");
  }
  // Ids must rise strictly from the requested cursor. With cursor 10, items 11, 14 and 20 pass,
  // but an item 10 or a repeated 14 fails.
  std::int64_t previous = cursor;
  for (const PageItem& item : page.items) {
    if (item.id <= previous || !valid(item.code, 128)) {
      throw base::Error("invalid promotion code ordering");
    }
    previous = item.id;
  }
  // The next cursor must be the last item's id when more pages remain, and 0 otherwise. For
  // example, items ending at id 20 with hasMore set require nextAfterId to be 20.
  const std::int64_t want = page.has_more ? page.items.back().id : 0;
  if (page.next_after_id != want) throw base::Error("invalid promotion code cursor");
  return page;
}

}  // namespace

void Service::PullCodes(const base::Context& ctx) {
  std::lock_guard lock(pull_mu);
  if (app.platform_url.empty()) return;
  const auto start = now->now();
  if (start < next_pull) return;
  // The next attempt is pushed 30 seconds ahead before the request is sent, so a failed request is
  // tried again only after that delay.
  next_pull = start + 30s;
  const auto request = platformRequest(
      *this, "GET", "/api/bounty/app/promotion-codes?afterId=" + std::to_string(pull_cursor), "",
      "");
  const net::ClientResponse response = client->send(ctx, request, kPlatformAnswerLimit);
  // A status other than 200, or a truncated body, ends the pull without moving the cursor.
  if (response.status != 200) {
    throw base::Error("App promotion code synchronization unavailable");
  }
  if (response.body_truncated) throw base::Error("invalid promotion code response");
  const Page page = checkedPage(response.body, pull_cursor);
  for (const PageItem& item : page.items) RegisterCode(ctx, item.code, item.enabled);
  // After the last page the cursor goes back to 0, so the next pull starts the list again from the
  // beginning.
  pull_cursor = page.next_after_id;
  next_pull = now->now() + (page.has_more ? 3s : 60s);
}

bool Service::pullDue() {
  // try_to_lock makes this return false while a pull holds the mutex, instead of blocking until it
  // ends.
  std::unique_lock lock(pull_mu, std::try_to_lock);
  return lock.owns_lock() && !app.platform_url.empty() && now->now() >= next_pull;
}

void Service::RegisterCode(const base::Context& ctx, std::string_view code, bool enabled) const {
  if (!valid(code, 128)) throw base::ErrInvalidRequest;
  const std::string text(code);
  transaction(ctx, [&](storage::Tx& tx) {
    // A code once disabled stays so. The disable command is found by the
    // table's unique key (App, command digest): one indexed lookup, however
    // many codes the App holds.
    if (enabled && tx.query_row(ctx, "SELECT 1 FROM code_commands WHERE app_id=? AND digest=?",
                                {app.id, hash(text + ":disable")})) {
      return;
    }
    // ON CONFLICT DO NOTHING keeps one command row per digest, so registering a code again in the
    // same state adds nothing.
    tx.exec(ctx,
            "INSERT INTO code_commands(app_id,code,enabled,digest) VALUES(?,?,?,?) ON CONFLICT DO "
            "NOTHING",
            {app.id, text, enabled, hash(text + (enabled ? ":enable" : ":disable"))});
    // Upsert: the code's enabled flag and updated_at follow the latest call that was not skipped
    // above.
    tx.exec(ctx,
            "INSERT INTO promotion_codes(code,enabled,updated_at) VALUES(?,?,?) ON CONFLICT(code) "
            "DO UPDATE SET enabled=excluded.enabled,updated_at=excluded.updated_at",
            {text, enabled, now->now_millis()});
  });
}

}  // namespace velkin::app
