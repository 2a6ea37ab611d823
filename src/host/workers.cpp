#include <algorithm>
#include <limits>

#include "base/errors.h"
#include "host/host.h"
#include "storage/postgres.h"

namespace velkin::host {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWorkers = 4;
constexpr std::size_t kQueueCapacity = 32;
constexpr auto kTick = 1s;
constexpr auto kTurnDeadline = 15s;
constexpr std::int64_t kRestMillis = 3000;
constexpr int kStepsPerTurn = 10;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// An App with no known work is asked again after this long anyway: another
// process sharing the database may have given it some (and that process's
// own workers deliver it first). In central mode each asking is a statement
// of its own text that PostgreSQL plans afresh: once a minute for 2,000 used
// Apps it was most of PostgreSQL's time at rest.
constexpr std::int64_t kIdleRecheckMillis = 300000;
// The longest the scheduler trusts its view of which App schemas exist.
constexpr auto kCatalogRecheck = 60s;

bool has_outbound_work(const config::App& app) {
  return !app.platform_url.empty() || !app.ad_placements.empty();
}

// When the App next has delivery work, in Unix ms: the earliest retry or
// lease end of a waiting event or report, at once for a context never
// reported, and 24 hours after completion for a verification still open.
// `p` qualifies the tables ("" or "<schema>.").
std::string due_query(const std::string& p) {
  const std::string later = "MIN(CASE WHEN next_at>lease_until THEN next_at ELSE lease_until END)";
  return "SELECT MIN(t) FROM (SELECT " + later + " AS t FROM " + p +
         "events WHERE state IN ('pending','accepted','sending') UNION ALL SELECT " + later +
         " FROM " + p +
         "ad_reports WHERE state IN ('pending','sending') UNION ALL SELECT 0 WHERE EXISTS(SELECT 1 "
         "FROM " +
         p +
         "ad_contexts WHERE report_version=0) UNION ALL SELECT MIN(completed_at)+86400000 FROM " +
         p + "ad_contexts WHERE verification='pending' AND completed_at IS NOT NULL) due";
}

}  // namespace

void Host::start_workers() {
  for (std::size_t i = 0; i < kWorkers; ++i) background_.emplace_back([this] { work(); });
  background_.emplace_back([this] { schedule(); });
}

// Whether the scheduler should queue `tenant` now.
bool Host::eligible(Tenant& tenant, std::int64_t now) {
  if (tenant.working || now < tenant.next) return false;
  if (tenant.touched.load() || now >= tenant.idle_until) {
    if (tenant.service || !registry_) return true;
    // An App whose schema does not exist has never served a request; the
    // workers never create it.
    base::MutexLock lock(schemas_mu_);
    return schemas_.contains(tenant.schema);
  }
  // No delivery work is known before `idle_until`: only a due pull counts.
  return tenant.service && tenant.service->promotions.pullDue();
}

void Host::scan(const std::vector<Tenant*>& list, std::size_t& cursor) {
  if (list.empty()) return;
  if (registry_) refresh_schemas(ctx_);
  const std::int64_t now = clock_->now_millis();
  for (std::size_t visited = 0; visited < list.size(); ++visited) {
    Tenant& t = *list[cursor];
    cursor = (cursor + 1) % list.size();
    {
      base::MutexLock lock(t.mu);
      if (!eligible(t, now)) continue;
      t.working = true;
    }
    base::MutexLock queue(queue_mu_);
    if (queue_.size() >= kQueueCapacity) {
      queue.unlock();
      base::MutexLock lock(t.mu);
      t.working = false;
      break;  // the Apps not yet visited come first next tick
    }
    queue_.push_back(&t);
    queue.unlock();
    queue_cv_.notify_one();
  }
}

void Host::schedule() {
  std::vector<Tenant*> list;
  for (auto& [id, t] : tenants_) {
    if (has_outbound_work(t->config)) list.push_back(t.get());
  }
  std::size_t cursor = 0;
  auto tick = std::chrono::steady_clock::now();
  while (!ctx_.done()) {
    try {
      scan(list, cursor);
    } catch (...) {
      // No failure ends the scheduler (a busy registry, an allocation);
      // the next tick tries again.
      incidents_->record("worker.schedule", std::current_exception());
    }
    // Ticks missed while a scan ran are not made up.
    tick += kTick;
    const auto now = std::chrono::steady_clock::now();
    if (tick < now) tick = now;
    if (!ctx_.sleep_for(tick - now)) break;
  }
}

// Reading which App schemas exist costs a catalog probe per schema (about
// 40 ms with 2,000 of them), so it is read again only when the catalog may
// have changed: when its newest relation is not the one seen at the last
// reading (a table was created somewhere), and once a minute anyway for what
// that misses (a creation not yet committed at the last reading, a dropped
// schema, object identifiers starting over).
void Host::refresh_schemas(const base::Context& ctx) {
  std::set<std::string, std::less<>> with_events, migrated;
  std::int64_t newest = 0;
  const auto now = std::chrono::steady_clock::now();
  try {
    const auto row =
        registry_->db().query_row(ctx, "SELECT max(oid)::int8 FROM pg_catalog.pg_class");
    newest = row && !(*row)[0].is_null() ? (*row)[0].as_int() : 0;
    if (catalog_read_ && newest == catalog_newest_ && now < catalog_read_at_ + kCatalogRecheck) {
      return;
    }
    for (const auto& row : registry_->db().query(
             ctx,
             "SELECT n.nspname,c.relname FROM pg_class c JOIN pg_namespace n ON "
             "n.oid=c.relnamespace WHERE c.relname IN ('events','ad_reports') AND n.nspname LIKE "
             "'vkn\\_%'")) {
      (row[1].as_text() == "events" ? with_events : migrated).insert(row[0].as_text());
    }
  } catch (...) {
    // The registry did not answer (busy, restarting, the host closing): keep
    // the last view; the next tick asks again.
    return;
  }
  catalog_read_ = true;
  catalog_newest_ = newest;
  catalog_read_at_ = now;
  base::MutexLock lock(schemas_mu_);
  schemas_ = std::move(with_events);
  migrated_schemas_ = std::move(migrated);
}

void Host::work() {
  std::stop_source stop;
  const auto subscription = ctx_.on_done([&] {
    stop.request_stop();
    queue_cv_.notify_all();
  });
  for (;;) {
    Tenant* tenant = nullptr;
    {
      base::MutexLock lock(queue_mu_);
      queue_cv_.wait(queue_mu_, stop.get_token(),
                     [this]() REQUIRES(queue_mu_) { return !queue_.empty(); });
      if (queue_.empty()) return;  // the host is closing
      tenant = queue_.front();
      queue_.pop_front();
    }
    turn(*tenant);
  }
}

void Host::turn(Tenant& tenant) {
  auto [work, cancel] = ctx_.with_timeout(kTurnDeadline);
  try {
    if (status(work, tenant) == 0 && prepare_delivery(work, tenant)) {
      std::shared_ptr<app::Service> service;
      {
        base::MutexLock lock(tenant.mu);
        service = tenant.service;
      }
      try {
        service->promotions.PullCodes(work);
      } catch (const base::ContextError&) {
        // The turn's time ran out or the host is closing: routine, and the
        // pull's own schedule retries it.
      } catch (...) {
        // A failed pull (platform, store) does not keep delivery from
        // running; the pull's own schedule retries it.
        incidents_->record("worker.pull", std::current_exception());
      }
      bool delivered = false;
      {
        base::MutexLock lock(tenant.mu);
        delivered = tenant.idle_until <= clock_->now_millis();
      }
      for (int i = 0; delivered && i < kStepsPerTurn && !work.done(); ++i) {
        try {
          if (!service->delivery.Deliver(work, ctx_)) break;
        } catch (const base::ContextError&) {
          // The turn's time is up or the host is closing: routine.
          break;
        } catch (...) {
          // A failed step (the store, a full backlog) ends the turn; the
          // work stays due and the next turn tries again.
          incidents_->record("worker.deliver", std::current_exception());
          break;
        }
      }
      if (delivered) {
        base::MutexLock lock(tenant.mu);
        tenant.idle_until = 0;  // ask again next turn
      }
    }
  } catch (const base::ContextError&) {
    // The turn's time ran out or the host is closing: routine.
  } catch (...) {
    // The App's store or the registry failed to answer (busy, unavailable):
    // the App rests and is asked again.
    incidents_->record("worker.turn", std::current_exception());
  }
  cancel();
  std::int64_t next = 0;
  try {
    next = clock_->now_millis() + kRestMillis;
  } catch (...) {
    // Without a clock reading the App is due again at the next tick.
  }
  base::MutexLock lock(tenant.mu);
  tenant.working = false;
  tenant.next = next;
}

// Whether the App's service exists (or was created because work is due),
// with `idle_until` set to when delivery work is next due.
bool Host::prepare_delivery(const base::Context& ctx, Tenant& tenant) {
  bool initialised;
  std::int64_t idle_until;
  {
    base::MutexLock lock(tenant.mu);
    initialised = tenant.service != nullptr;
    idle_until = tenant.idle_until;
  }
  const bool touched = tenant.touched.exchange(false);
  // Queued for its code pull alone: what is known about delivery work still
  // holds, so the store is not asked again.
  if (initialised && !touched && clock_->now_millis() < idle_until) return true;
  if (!initialised) {
    if (!registry_) return false;
    const std::string& schema = tenant.schema;
    bool migrated;
    {
      base::MutexLock lock(schemas_mu_);
      if (!schemas_.contains(schema)) return false;
      migrated = migrated_schemas_.contains(schema);
    }
    // A schema from before the ad reports is brought up to date by opening it.
    if (!migrated) {
      initialize(ctx, tenant);
      return true;
    }
  }
  std::int64_t due = kNever;
  try {
    due = next_due(ctx, tenant);
  } catch (...) {
    // The check failed (a busy store, a timeout): the request that made the
    // App worth asking still counts, so the App is asked again after its rest
    // instead of at its idle recheck minutes later.
    if (touched) tenant.touched = true;
    throw;
  }
  const std::int64_t now = clock_->now_millis();
  {
    base::MutexLock lock(tenant.mu);
    tenant.idle_until = std::min(due, now + kIdleRecheckMillis);
  }
  if (initialised) return true;
  if (due > now) return false;
  initialize(ctx, tenant);
  return true;
}

std::int64_t Host::next_due(const base::Context& ctx, Tenant& tenant) {
  std::optional<storage::Row> row;
  if (registry_) {
    row = registry_->db().query_row(ctx, due_query(tenant.schema + "."));
  } else {
    std::shared_ptr<storage::Db> db;
    {
      base::MutexLock lock(tenant.mu);
      db = tenant.db;
    }
    row = db->query_row(ctx, due_query(""));
  }
  if (!row || (*row)[0].is_null()) return kNever;
  return (*row)[0].as_int();
}

}  // namespace velkin::host
