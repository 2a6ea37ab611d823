#include "host/host.h"

#include <stop_token>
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

// Hands an admitted request to the App's handler; its errors become answers.
void serve(const httpapi::Router& handler, Exchange& ex) {
  try {
    handler.serve(ex.request, ex.response);
  } catch (...) {
    ex.response = {};
    httpapi::businessError(ex.response, std::current_exception());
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

  ~Admission() {
    // Whatever the request wrote is committed by now: the workers look again.
    tenant->touched = true;
    if (app_slot) tenant->active.give_back();
    if (process_slot) host->active_.give_back();
    presence.release();
    exchange->finish();
  }

  Host* const host;
  Tenant* const tenant;
  const std::shared_ptr<Exchange> exchange;
  const bool platform_route;
  Presence presence;
  bool process_slot = false;
  bool app_slot = false;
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
  {
    base::MutexLock lock(tenant.mu);
    if (tenant.service) return;
  }
  // The wait for another caller's initialisation ends with this caller's
  // Context, so a client that gives up frees its worker at once.
  std::stop_source given_up;
  const auto subscription = ctx.on_done([&given_up] { given_up.request_stop(); });
  {
    base::MutexLock lock(tenant.mu);
    tenant.initialized.wait(tenant.mu, given_up.get_token(),
                            [&]() REQUIRES(tenant.mu) { return !tenant.initializing; });
    if (tenant.service) return;
    ctx.check();
    tenant.initializing = true;
  }
  struct Claim {
    Tenant& tenant;
    ~Claim() {
      {
        base::MutexLock lock(tenant.mu);
        tenant.initializing = false;
      }
      tenant.initialized.notify_all();
    }
  } claim{tenant};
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
    service->BindPrefix(ctx);
    service->BindFields(ctx);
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

void Host::leave() {
  base::MutexLock lock(life_mu_);
  if (--in_flight_ == 0) life_cv_.notify_all();
}

void Host::ServeHTTP(std::shared_ptr<Exchange> ex) {
  auto& req = ex->request;
  if (!enter()) return answer(*ex, 503, "NOT_READY");
  Presence presence(this);

  if (req.method == "GET" && req.path == "/readyz") {
    auto held = std::make_shared<Presence>(std::move(presence));
    pool_.post([this, ex, held] { ready(*ex, *held); });
    return;
  }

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
  if (found == tenants_.end()) return refuse(401, "UNAUTHORIZED");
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
  } else {
    auto header = req.headers.get("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    const bool bearer = header && header->rfind(kScheme, 0) == 0;
    std::string_view presented = bearer ? std::string_view(*header).substr(kScheme.size()) : "";
    const bool management = parts[4] == "management" ||
                            (parts.size() >= 6 && parts[4] == "ads" && parts[5] == "callbacks");
    bool ok = false;
    if (bearer) {
      if (management) {
        ok = httpapi::Match(presented, app.management_token);
      } else {
        // Both comparisons always run, so timing tells nothing about which matched.
        bool current = httpapi::Match(presented, app.token);
        bool previous = httpapi::Match(presented, app.previous_token);
        ok = current || previous;
      }
    }
    if (!ok) return refuse(401, "UNAUTHORIZED");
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
  Tenant& tenant = *admission->tenant;
  const base::Context& ctx = ex.request.ctx;
  if (int refused = status(ctx, tenant)) {
    httpapi::Error(ex.response, refused, "APP_DISABLED_OR_CONFIGURATION_CHANGED");
    return;
  }
  try {
    initialize(ctx, tenant);
  } catch (...) {
    httpapi::Error(ex.response, 503, "APP_STORAGE_UNAVAILABLE");
    return;
  }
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
      httpapi::businessError(ex.response, std::current_exception());
    }
    return;
  }
  // The body is asked for only now that the request is let in, so that a
  // client waiting for "100 Continue" sends it only then; the App's handler
  // runs on the pool again once it is in.
  if (!ex.body_read()) {
    return ex.read_body([this, admission, handler] {
      pool_.post([admission, handler] { serve(*handler, *admission->exchange); });
    });
  }
  serve(*handler, ex);
}

int Host::status(const base::Context& ctx, const Tenant& tenant) {
  if (registry_) return registry_->status(ctx, tenant.config);
  return tenant.config.is_enabled() ? 0 : 403;
}

void Host::ready(Exchange& ex, Presence& presence) {
  auto [ctx, cancel] = ex.request.ctx.with_timeout(kReadyDeadline);
  bool ok = true;
  try {
    if (registry_) {
      registry_->ping(ctx);
    } else {
      Tenant& only = *tenant(config_.apps.front().id);
      std::shared_ptr<storage::Db> db;
      {
        base::MutexLock lock(only.mu);
        db = only.db;
      }
      if (!db) throw base::Error("store not open");
      db->ping(ctx);
    }
  } catch (...) {
    ok = false;
  }
  cancel();
  if (ok) {
    write_ready(ex.response, version_);
  } else {
    httpapi::Error(ex.response, 503, "NOT_READY");
  }
  presence.release();
  ex.finish();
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
