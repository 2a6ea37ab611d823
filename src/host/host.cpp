#include "host/host.h"

#include <utility>

#include "base/errors.h"
#include "enrollment/worker.h"
#include "httpapi/app_router.h"
#include "httpapi/callback.h"
#include "httpapi/conventions.h"
#include "httpapi/path.h"
#include "net/http_client.h"
#include "storage/postgres.h"
#include "storage/sqlite_open.h"
#include "transport/signature.h"

namespace velkin::host {

namespace {

using net::Exchange;

constexpr std::size_t kPlatformBodyLimit = 8192;
constexpr auto kRateWindow = std::chrono::seconds(60);
constexpr auto kReadyDeadline = std::chrono::seconds(1);

void write_ready(net::Response& response, const std::string& version) {
  base::json::Writer w;
  w.begin_object().member("status", "ready").member("version", version).end_object();
  httpapi::Write(response, 200, w.str());
}

void answer(Exchange& ex, int status, std::string_view code) {
  httpapi::Error(ex.response, status, code);
  ex.finish();
}

// Stand-in tokens for an App ID that is not configured: the token check runs
// against them as for a known App, so that the time of the refusal does not
// tell which IDs exist. Whatever it finds, the request is refused.
const config::App& unknown_app() {
  static const config::App stand_in = [] {
    config::App a;
    a.token = std::string(40, 'u');
    a.previous_token = std::string(40, 'v');
    a.management_token = std::string(40, 'w');
    return a;
  }();
  return stand_in;
}

// Whether the request's bearer token is one the route takes: the App's
// management token on management and ad-callback routes, its token or the
// previous one elsewhere.
bool authorized(const config::App& app, const std::vector<std::string>& parts,
                const net::Request& request) {
  auto header = request.headers.get("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  const bool bearer = header && header->rfind(kScheme, 0) == 0;
  if (!bearer) return false;
  std::string_view presented = std::string_view(*header).substr(kScheme.size());
  const bool management = parts[4] == "management" ||
                          (parts.size() >= 6 && parts[4] == "ads" && parts[5] == "callbacks");
  if (management) return httpapi::Match(presented, app.management_token);
  // Both comparisons always run, so timing tells nothing about which matched.
  const bool current = httpapi::Match(presented, app.token);
  const bool previous = httpapi::Match(presented, app.previous_token);
  return current || previous;
}

// Hands an admitted request to the App's handler; its errors become answers.
void serve(const httpapi::Router& handler, Exchange& ex, base::Incidents& incidents) {
  try {
    handler.serve(ex.request, ex.response);
  } catch (...) {
    ex.response = {};
    httpapi::businessError(ex.response, std::current_exception(), incidents);
  }
}

}  // namespace

// A request's share of `life`, taken by the gate's first step. Given back
// exactly once: just before the answer goes out, or, on a path that throws,
// when the guard goes away.
class Host::Presence {
 public:
  explicit Presence(Host* host) : host_(host) {}
  Presence(Presence&& other) noexcept : host_(std::exchange(other.host_, nullptr)) {}
  Presence& operator=(Presence&&) = delete;
  ~Presence() { release(); }
  void release() {
    if (host_ != nullptr) std::exchange(host_, nullptr)->leave();
  }

 private:
  Host* host_;
};

// Everything a request admitted past the slots holds; released when the
// request is done, before its answer goes out.
struct Host::Admission {
  Admission(Host* host, Tenant* tenant, std::shared_ptr<Exchange> exchange, bool platform_route,
            Presence presence)
      : host(host),
        tenant(tenant),
        exchange(std::move(exchange)),
        platform_route(platform_route),
        presence(std::move(presence)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  ~Admission() { end(); }

  // Gives back what the request holds and sends what its response holds;
  // the first call does, later ones do nothing.
  void end() {
    if (ended.exchange(true)) return;
    // Whatever the request wrote is committed by now: the workers look again.
    tenant->touched = true;
    if (app_slot) tenant->active.give_back();
    if (process_slot) host->active_.give_back();
    presence.release();
    exchange->finish();
  }

  void refuse(int status, std::string_view code) {
    httpapi::Error(exchange->response, status, code);
    end();
  }

  // A request that waits for what is not the process's work (its body, a
  // store that another request opens, a turn to open one) holds its App's
  // slot but no process slot; it takes one again to go on.
  void step_out() {
    if (std::exchange(process_slot, false)) host->active_.give_back();
  }
  bool step_in() { return process_slot = host->active_.try_take(); }

  Host* const host;
  Tenant* const tenant;
  const std::shared_ptr<Exchange> exchange;
  const bool platform_route;
  Presence presence;
  bool process_slot = false;
  bool app_slot = false;
  std::atomic<bool> ended{false};
  // While the request waits for its store: held while the wait is set up,
  // so that its resumption finds it complete; and the wait's end when the
  // client goes.
  base::Mutex waiting_mu;
  base::Context::Subscription given_up GUARDED_BY(waiting_mu);
};

// A /readyz request waiting for the ping in flight: answered once, by that
// ping or at its own deadline, whichever comes first.
struct Host::ReadyWaiter {
  ReadyWaiter(std::shared_ptr<Exchange> exchange, Presence presence, const std::string& version)
      : exchange(std::move(exchange)), presence(std::move(presence)), version(version) {}

  void answer(bool ready) {
    if (answered.exchange(true)) return;
    if (ready) {
      write_ready(exchange->response, version);
    } else {
      httpapi::Error(exchange->response, 503, "NOT_READY");
    }
    presence.release();
    exchange->finish();
  }

  const std::shared_ptr<Exchange> exchange;
  Presence presence;
  const std::string& version;
  std::atomic<bool> answered{false};
  base::Context::Subscription deadline;
};

// The one readiness ping in flight and the requests that wait for it.
struct Host::ReadyPing {
  // Under the host's `ready_mu_` until the ping is done.
  std::vector<std::shared_ptr<ReadyWaiter>> waiters;
};

Host::Host(const std::string& version, const config::Config& cfg,
           std::shared_ptr<const base::Clock> clock)
    : config_(cfg), version_(version), clock_(std::move(clock)) {
  auto [ctx, cancel] = base::Context::background().with_cancel();
  ctx_ = ctx;
  cancel_ = cancel;
}

Host::~Host() {
  Close();
}

std::unique_ptr<Host> Host::New(const base::Context& ctx, const std::string& version,
                                const config::Config& cfg,
                                std::shared_ptr<const base::Clock> clock) {
  std::unique_ptr<Host> host(new Host(version, cfg, std::move(clock)));
  if (cfg.mode == "central") {
    try {
      host->registry_ = std::make_unique<Registry>(cfg.database_url);
      host->registry_->register_apps(ctx, cfg.apps);
    } catch (...) {
      host->Close();
      throw;
    }
  }
  for (const config::App& a : cfg.apps) host->tenants_.emplace(a.id, std::make_unique<Tenant>(a));
  if (cfg.mode == "local") {
    Tenant& only = *host->tenant(cfg.apps.front().id);
    try {
      host->initialize(ctx, only);
    } catch (...) {
      host->Close();
      throw;
    }
  }
  host->start_workers();
  for (const config::App& a : cfg.apps) {
    if (a.enrollment.url.empty()) continue;
    // Joined by Close with the workers, once the lifetime context is cancelled.
    host->background_.emplace_back(
        [ctx = host->ctx_, settings = a.enrollment] { enrollment::Run(ctx, settings); });
  }
  return host;
}

void Host::initialize(const base::Context& ctx, Tenant& tenant) {
  bool turn = false;
  for (;;) {
    BlockingWait blocking;
    switch (step_open(tenant, turn, blocking.wait())) {
      case Opening::Open:
        return;
      case Opening::Claimed:
        return open_claimed(ctx, tenant);
      case Opening::Waiting:
        turn = blocking.until_resumed(ctx);
        break;
    }
  }
}

Host::Opening Host::step_open(Tenant& tenant, bool turn, const std::shared_ptr<Wait>& wait) {
  Opening step = Opening::Waiting;
  bool spare_turn = false;
  {
    base::MutexLock lock(tenant.mu);
    if (tenant.service) {
      step = Opening::Open;
      spare_turn = turn;
    } else if (tenant.initializing) {
      tenant.opening_waits.push_back(wait);
      spare_turn = turn;
    } else if (turn || openings_.take_or_queue(wait)) {
      tenant.initializing = true;
      step = Opening::Claimed;
    }
  }
  if (spare_turn) openings_.give_back();
  return step;
}

void Host::open_claimed(const base::Context& ctx, Tenant& tenant) {
  // Whatever the outcome, the claim and the turn go, and those who waited
  // for this opening look again: after a failure one of them tries anew.
  struct Release {
    Host& host;
    Tenant& tenant;
    ~Release() {
      std::vector<std::shared_ptr<Wait>> waits;
      {
        base::MutexLock lock(tenant.mu);
        tenant.initializing = false;
        waits.swap(tenant.opening_waits);
      }
      host.openings_.give_back();
      for (const auto& wait : waits) wait->resume(false);
    }
  } release{*this, tenant};
  open_tenant(ctx, tenant);
}

// Run by the one caller that holds the tenant's `initializing` claim.
void Host::open_tenant(const base::Context& ctx, Tenant& tenant) {
  std::shared_ptr<storage::Db> db =
      registry_ ? storage::OpenPostgres(ctx, config_.database_url, tenant.config.id)
                : storage::Open(ctx, config_.database_path, tenant.config.id);
  try {
    auto service = std::make_shared<app::Service>(db, tenant.config, clock_);
    service->client = platform_client_;
    service->incidents = incidents_;
    // Apps that share the process take one password slot at a time, so
    // that no App can hold both while another needs one.
    service->password_share.limit = tenants_.size() > 1 ? 1 : app::kPasswordSlots;
    service->accounts.BindPrefix(ctx);
    service->ledger.BindFields(ctx);
    auto handler = httpapi::New(service, version_, config_.mode);
    base::MutexLock lock(tenant.mu);
    tenant.handler = std::move(handler);
    tenant.service = std::move(service);
    tenant.db = std::move(db);
  } catch (...) {
    db->close();
    throw;
  }
}

Tenant* Host::tenant(std::string_view app_id) const {
  auto it = tenants_.find(app_id);
  return it == tenants_.end() ? nullptr : it->second.get();
}

bool Host::enter() {
  base::MutexLock lock(life_mu_);
  if (closed_) return false;
  ++in_flight_;
  return true;
}

void Host::stay() {
  // The caller holds a presence, so Close is still waiting for it.
  base::MutexLock lock(life_mu_);
  ++in_flight_;
}

void Host::leave() {
  base::MutexLock lock(life_mu_);
  if (--in_flight_ == 0) life_cv_.notify_all();
}

void Host::ServeHTTP(std::shared_ptr<Exchange> ex) {
  auto& req = ex->request;
  if (!enter()) return answer(*ex, 503, "NOT_READY");
  Presence presence(this);

  if (req.method == "GET" && req.path == "/readyz") return ready(ex, std::move(presence));

  // Answers given here go out after the presence is given back.
  auto reply = [&] {
    presence.release();
    ex->finish();
  };
  auto refuse = [&](int status, std::string_view code) {
    httpapi::Error(ex->response, status, code);
    reply();
  };
  if (req.method == "GET" && req.path == "/healthz") {
    write_ready(ex->response, version_);
    return reply();
  }

  // Split where the router splits, so that the App and the credential are
  // chosen from the very segments the router matches.
  const auto parts = httpapi::path_parts(req);
  if (parts.size() < 5 || parts[1] != "v1" || parts[2] != "apps") return refuse(404, "NOT_FOUND");
  auto found = tenants_.find(parts[3]);
  if (found == tenants_.end()) {
    // The same token work as for a known App, whose outcome is not used.
    [[maybe_unused]] const bool ignored = authorized(unknown_app(), parts, req);
    return refuse(401, "UNAUTHORIZED");
  }
  Tenant& tenant = *found->second;
  const config::App& app = tenant.config;

  const bool platform_route =
      parts.size() == 6 && parts[4] == "platform" && parts[5] == "promotion-codes";
  if (platform_route) {
    // The push is judged on its body: read it (at most 8192 bytes), then take
    // the gate again with the body in hand.
    if (!ex->body_read()) {
      presence.release();
      return ex->read_body([this, ex] { ServeHTTP(ex); }, kPlatformBodyLimit);
    }
    const bool read_ok =
        !req.body_read_failed && !req.body_over_limit && req.body.size() <= kPlatformBodyLimit;
    if (req.method != "POST" || !read_ok || app.platform_secret.empty() ||
        !transport::Verify(req.headers, app.platform_secret, app.platform_machine_id, "self_app",
                           req.body, *clock_)) {
      return refuse(401, "INVALID_SIGNATURE");
    }
  } else if (!authorized(app, parts, req)) {
    return refuse(401, "UNAUTHORIZED");
  }

  // From here the admission answers: every return below sends what the
  // response holds once the last reference to it goes.
  auto admission =
      std::make_shared<Admission>(this, &tenant, ex, platform_route, std::move(presence));
  if (!(admission->process_slot = active_.try_take())) {
    httpapi::Error(ex->response, 503, "SERVICE_BUSY");
    return;
  }
  if (!(admission->app_slot = tenant.active.try_take())) {
    httpapi::Error(ex->response, 429, "APP_CONCURRENCY_LIMIT");
    return;
  }
  {
    base::MutexLock lock(tenant.rate_mu);
    auto now = std::chrono::steady_clock::now();
    if (!tenant.window_started || now - tenant.start >= kRateWindow) {
      tenant.window_started = true;
      tenant.start = now;
      tenant.count = 0;
    }
    if (tenant.count >= app.requests_per_minute) {
      ex->response.headers.set("Retry-After", "60");
      httpapi::Error(ex->response, 429, "APP_RATE_LIMIT");
      return;
    }
    ++tenant.count;
  }
  tenant.touched = true;  // the request may bring delivery work
  if (serve_nonblocking(*admission)) return;
  pool_.post([this, admission] { admitted(admission); });
}

bool Host::serve_nonblocking(Admission& admission) {
  // Without a registry the status check reads only the configuration, and an
  // initialised tenant needs no store to route; so a nonblocking route (or a
  // router answer) is served here without the hop to the pool.
  if (config_.mode != "local") return false;
  Exchange& ex = *admission.exchange;
  Tenant& tenant = *admission.tenant;
  if (!tenant.config.is_enabled()) {
    httpapi::Error(ex.response, 403, "APP_DISABLED_OR_CONFIGURATION_CHANGED");
    return true;
  }
  if (admission.platform_route) return false;
  if (!tenant.mu.try_lock()) return false;
  std::shared_ptr<const httpapi::Router> handler = tenant.handler;
  tenant.mu.unlock();
  if (!handler) return false;
  return handler->try_serve_nonblocking(ex.request, ex.response);
}

void Host::admitted(std::shared_ptr<Admission> admission) {
  Exchange& ex = *admission->exchange;
  if (int refused = status(ex.request.ctx, *admission->tenant)) {
    httpapi::Error(ex.response, refused, "APP_DISABLED_OR_CONFIGURATION_CHANGED");
    return;
  }
  open_then_serve(std::move(admission), false);
}

void Host::open_then_serve(std::shared_ptr<Admission> admission, bool turn) {
  Tenant& tenant = *admission->tenant;
  const base::Context& ctx = admission->exchange->request.ctx;
  auto wait = std::make_shared<Wait>([this, admission](bool turn) {
    pool_.post([this, admission, turn] { resumed(admission, turn); });
  });
  base::MutexLock setup(admission->waiting_mu);
  switch (step_open(tenant, turn, wait)) {
    case Opening::Open:
      setup.unlock();
      return serve_admitted(std::move(admission));
    case Opening::Claimed:
      setup.unlock();
      try {
        open_claimed(ctx, tenant);
      } catch (...) {
        // Any failure to open, bind or migrate: the App's store is not
        // available, and the next request tries again.
        incidents_->record("app.open", std::current_exception());
        httpapi::Error(admission->exchange->response, 503, "APP_STORAGE_UNAVAILABLE");
        return;
      }
      return serve_admitted(std::move(admission));
    case Opening::Waiting:
      break;
  }
  admission->step_out();
  // A client that goes ends its wait; its request is refused as if its own
  // opening had failed.
  admission->given_up =
      ctx.on_done([weak_admission = std::weak_ptr(admission), weak_wait = std::weak_ptr(wait)] {
        auto waiting = weak_admission.lock();
        auto pending = weak_wait.lock();
        if (waiting && pending && pending->give_up()) {
          waiting->refuse(503, "APP_STORAGE_UNAVAILABLE");
        }
      });
}

void Host::resumed(std::shared_ptr<Admission> admission, bool turn) {
  {
    base::Context::Subscription given_up;
    base::MutexLock setup(admission->waiting_mu);
    given_up = std::move(admission->given_up);
  }
  if (!admission->step_in()) {
    if (turn) openings_.give_back();
    httpapi::Error(admission->exchange->response, 503, "SERVICE_BUSY");
    return;
  }
  open_then_serve(std::move(admission), turn);
}

void Host::serve_admitted(std::shared_ptr<Admission> admission) {
  Exchange& ex = *admission->exchange;
  Tenant& tenant = *admission->tenant;
  std::shared_ptr<const httpapi::Router> handler;
  std::shared_ptr<const app::Service> service;
  {
    base::MutexLock lock(tenant.mu);
    handler = tenant.handler;
    service = tenant.service;
  }
  // The platform's push was read and verified by the gate; it never reaches
  // the App's router.
  if (admission->platform_route) {
    try {
      httpapi::Callback(ex.request, ex.response, *service);
    } catch (...) {
      ex.response = {};
      httpapi::businessError(ex.response, std::current_exception(), *incidents_);
    }
    return;
  }
  // The body is asked for only now that the request is let in, so that a
  // client waiting for "100 Continue" sends it only then; the App's handler
  // runs on the pool again once it is in. Slow clients of one App can so
  // take that App's slots, never the process's.
  if (!ex.body_read()) {
    admission->step_out();
    return ex.read_body([this, admission, handler] {
      if (!admission->step_in()) {
        httpapi::Error(admission->exchange->response, 503, "SERVICE_BUSY");
        return;
      }
      pool_.post([admission, handler, incidents = incidents_] {
        serve(*handler, *admission->exchange, *incidents);
      });
    });
  }
  serve(*handler, ex, *incidents_);
}

int Host::status(const base::Context& ctx, const Tenant& tenant) {
  if (registry_) return registry_->status(ctx, tenant.config);
  return tenant.config.is_enabled() ? 0 : 403;
}

void Host::ready(std::shared_ptr<Exchange> ex, Presence presence) {
  auto waiter = std::make_shared<ReadyWaiter>(ex, std::move(presence), version_);
  // Answered at its own deadline when the ping has not answered by then. The
  // subscription keeps the deadline's Context alive.
  auto [deadline, cancel] = ex->request.ctx.with_timeout(kReadyDeadline);
  waiter->deadline = deadline.on_done([weak = std::weak_ptr(waiter)] {
    if (auto late = weak.lock()) late->answer(false);
  });
  std::shared_ptr<ReadyPing> started;
  {
    base::MutexLock lock(ready_mu_);
    if (!ready_ping_) started = ready_ping_ = std::make_shared<ReadyPing>();
    ready_ping_->waiters.push_back(waiter);
  }
  if (!started) return;
  stay();
  pool_.post([this, started] { run_ping(started); });
}

void Host::run_ping(std::shared_ptr<ReadyPing> ping) {
  Presence presence(this);  // taken by stay()
  auto [ctx, cancel] = ctx_.with_timeout(kReadyDeadline);
  bool ok = true;
  try {
    ping_store(ctx);
  } catch (...) {
    // Whatever failed, the store is not ready.
    ok = false;
  }
  cancel();
  {
    base::MutexLock lock(ready_mu_);
    ready_ping_.reset();
  }
  // No request joins this ping any more.
  for (const auto& waiter : ping->waiters) waiter->answer(ok);
}

void Host::ping_store(const base::Context& ctx) {
  if (registry_) return registry_->ping(ctx);
  Tenant& only = *tenant(config_.apps.front().id);
  std::shared_ptr<storage::Db> db;
  {
    base::MutexLock lock(only.mu);
    db = only.db;
  }
  if (!db) throw base::Error("store not open");
  db->ping(ctx);
}

void Host::Close() {
  {
    base::MutexLock lock(life_mu_);
    closed_ = true;
    life_cv_.wait(life_mu_, [this]() REQUIRES(life_mu_) { return in_flight_ == 0; });
  }
  cancel_();
  for (auto& t : background_) {
    if (t.joinable()) t.join();
  }
  for (auto& [id, tenant] : tenants_) {
    base::MutexLock lock(tenant->mu);
    if (tenant->db) tenant->db->close();
  }
  if (registry_) registry_->close();
}

}  // namespace velkin::host
