#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/incidents.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_pool.h"
#include "config/config.h"
#include "host/registry.h"
#include "host/turns.h"
#include "httpapi/router.h"
#include "net/http.h"
#include "net/http_client.h"
#include "storage/postgres.h"
#include "storage/store.h"

namespace velkin::host {

// One App of the host. `mu` guards initialisation (store, service, handler);
// `rate_mu` guards the rate-limit window. They are apart so that a slow
// first store open never stalls the gate's cheap steps on the I/O threads.
// `mu` is held only briefly: the store is opened outside it while
// `initializing` marks the one caller doing so, and the others queue their
// waits in `opening_waits`, each for as long as its own Context lasts.
struct Tenant {
  explicit Tenant(config::App app)
      : config(std::move(app)), schema(storage::SchemaName(config.id)) {}

  const config::App config;
  // The App's PostgreSQL schema name, worked out once for the scheduler.
  const std::string schema;
  base::Mutex mu;
  bool initializing GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<Wait>> opening_waits GUARDED_BY(mu);
  std::shared_ptr<storage::Db> db GUARDED_BY(mu);
  std::shared_ptr<app::Service> service GUARDED_BY(mu);
  std::shared_ptr<const httpapi::Router> handler GUARDED_BY(mu);
  // Rate-limit window.
  base::Mutex rate_mu;
  std::int64_t count GUARDED_BY(rate_mu) = 0;
  std::chrono::steady_clock::time_point start GUARDED_BY(rate_mu) = {};
  bool window_started GUARDED_BY(rate_mu) = false;
  base::Slots active{16};

  // Background work: `working` from queuing until a worker is done with the
  // App; `next` (wall-clock Unix ms) the earliest next turn.
  bool working GUARDED_BY(mu) = false;
  std::int64_t next GUARDED_BY(mu) = 0;
  // Until this time (wall-clock Unix ms) the App is known to have no
  // delivery work, unless a request came in since (`touched`).
  std::int64_t idle_until GUARDED_BY(mu) = 0;
  std::atomic<bool> touched{true};
};

// Serves every App of the process: owns the tenants, puts each request
// through the gate and hands admitted ones to the App's router. Thread-safe;
// ServeHTTP is called concurrently by the server.
class Host {
 public:
  // Builds the host; `ctx` bounds start-up work only. In local mode the App's
  // store is opened, migrated and bound before this returns; in central mode
  // every App is registered, and each App's store is opened on first need.
  // `clock` is the wall clock of the gate and of every App's service.
  static std::unique_ptr<Host> New(const base::Context& ctx, const std::string& version,
                                   const config::Config& cfg,
                                   std::shared_ptr<const base::Clock> clock = base::system_clock());
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The gate. Cheap refusals are answered on the calling thread; work that
  // may block (stores, registry, handlers) moves to the host's pool.
  void ServeHTTP(std::shared_ptr<net::Exchange> exchange);

  // Waits for requests in progress, stops background work and closes every
  // App store, then the registry. Later requests are answered "NOT_READY".
  // Idempotent.
  void Close();

  // Opens the tenant's store and builds its service and router when not yet
  // done. While another caller does so, waits for its outcome (and tries
  // again after a failure), and waits for one of the process's opening turns
  // before opening, until `ctx` ends, which throws its error. The caller
  // does not hold `tenant.mu`; the calling thread blocks.
  void initialize(const base::Context& ctx, Tenant& tenant) EXCLUDES(tenant.mu);

  // Stores opened at once, process-wide: openings beyond wait their turn.
  static constexpr int kOpenings = 4;

  // The tenant of an App, or null; for workers and tests.
  Tenant* tenant(std::string_view app_id) const;

  // Failures that reached the 503 fallback of any App's requests or that a
  // background worker swallowed, for the metrics and the error log.
  const base::Incidents& incidents() const { return *incidents_; }

 private:
  Host(const std::string& version, const config::Config& cfg,
       std::shared_ptr<const base::Clock> clock);
  class Presence;
  struct Admission;
  struct ReadyWaiter;
  struct ReadyPing;
  bool enter() EXCLUDES(life_mu_);
  // One more presence for work that a request in progress starts.
  void stay() EXCLUDES(life_mu_);
  void leave() EXCLUDES(life_mu_);

  // Where a caller stands on its way to the tenant's open store.
  enum class Opening { Open, Claimed, Waiting };
  // One step of that way, for a caller that holds an opening turn (`turn`)
  // or not: Open when the store is open (a turn held is given back);
  // Claimed when this caller is to open it, holding a turn and the tenant's
  // `initializing`; Waiting when `wait` was queued, for the opening in
  // progress or for a turn.
  Opening step_open(Tenant& tenant, bool turn, const std::shared_ptr<Wait>& wait)
      EXCLUDES(tenant.mu);
  // Opens a Claimed tenant, then lets its turn and claim go.
  void open_claimed(const base::Context& ctx, Tenant& tenant) EXCLUDES(tenant.mu);
  void open_tenant(const base::Context& ctx, Tenant& tenant) EXCLUDES(tenant.mu);

  void admitted(std::shared_ptr<Admission> admission);
  // The admission's way to the open store, on the pool; a wait on it holds
  // no thread and no process slot.
  void open_then_serve(std::shared_ptr<Admission> admission, bool turn);
  void resumed(std::shared_ptr<Admission> admission, bool turn);
  void serve_admitted(std::shared_ptr<Admission> admission);
  bool serve_nonblocking(Admission& admission);
  // 0 to serve the App, else the HTTP status that refuses it.
  int status(const base::Context& ctx, const Tenant& tenant);
  void ready(std::shared_ptr<net::Exchange> exchange, Presence presence);
  void run_ping(std::shared_ptr<ReadyPing> ping);
  void ping_store(const base::Context& ctx);

  const config::Config config_;
  const std::string version_;
  // Central mode only; set before any request and closed last.
  std::unique_ptr<Registry> registry_;
  // Filled before any request or worker, then only read.
  std::map<std::string, std::unique_ptr<Tenant>, std::less<>> tenants_;
  base::Context ctx_ = base::Context::background();
  base::Context::Canceller cancel_;
  const std::shared_ptr<const base::Clock> clock_;
  // Shared with every App's service, which records its routes' fallbacks.
  const std::shared_ptr<base::Incidents> incidents_ = std::make_shared<base::Incidents>(clock_);
  // Every App's platform exchanges: one pool of kept connections for the
  // process, since most Apps talk to the same platform.
  const std::shared_ptr<const net::Client> platform_client_ =
      std::make_shared<net::Client>(std::chrono::seconds(10));

  // `life`: requests in progress, and whether the host is closing.
  base::Mutex life_mu_;
  base::CondVar life_cv_;  // `in_flight_` reached 0
  std::int64_t in_flight_ GUARDED_BY(life_mu_) = 0;
  bool closed_ GUARDED_BY(life_mu_) = false;

  // Background work (host/workers.cpp). A tenant's `mu` may be held while
  // taking `schemas_mu_`, never the other way round; `queue_mu_` is taken
  // alone.
  void start_workers();
  void schedule();
  void scan(const std::vector<Tenant*>& list, std::size_t& cursor) EXCLUDES(queue_mu_);
  void work() EXCLUDES(queue_mu_);
  void turn(Tenant& tenant) EXCLUDES(tenant.mu);
  bool prepare_delivery(const base::Context& ctx, Tenant& tenant) EXCLUDES(tenant.mu, schemas_mu_);
  bool eligible(Tenant& tenant, std::int64_t now) REQUIRES(tenant.mu) EXCLUDES(schemas_mu_);
  void refresh_schemas(const base::Context& ctx) EXCLUDES(schemas_mu_);
  std::int64_t next_due(const base::Context& ctx, Tenant& tenant) EXCLUDES(tenant.mu);
  // The workers, the scheduler and one enrollment loop per enrolling App;
  // started before any request, joined by Close.
  std::vector<std::thread> background_;
  base::Mutex queue_mu_;
  base::CondVarAny queue_cv_;  // a tenant was queued, or the host is closing
  std::deque<Tenant*> queue_ GUARDED_BY(queue_mu_);
  // Central mode: App schemas that hold `events`, and those that also hold
  // `ad_reports`, as the last scheduler tick found them.
  base::Mutex schemas_mu_;
  std::set<std::string, std::less<>> schemas_ GUARDED_BY(schemas_mu_);
  std::set<std::string, std::less<>> migrated_schemas_ GUARDED_BY(schemas_mu_);
  // The scheduler's last full reading of them: when, and the newest
  // relation of the catalog then. Used by the scheduler thread alone.
  bool catalog_read_ = false;
  std::int64_t catalog_newest_ = 0;
  std::chrono::steady_clock::time_point catalog_read_at_{};

  // The readiness ping in flight, shared by every /readyz that arrives
  // while it runs.
  base::Mutex ready_mu_;
  std::shared_ptr<ReadyPing> ready_ping_ GUARDED_BY(ready_mu_);

  base::Slots active_{64};
  Turns openings_{kOpenings};
  base::ThreadPool pool_{96};
};

}  // namespace velkin::host
