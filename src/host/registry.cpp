#include "host/registry.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "storage/postgres.h"

namespace velkin::host {

namespace {

using storage::BatchResult;
using storage::Rows;
using storage::Statement;
using storage::Tx;
using storage::Value;

// One key for the whole registry, so that processes register one at a time.
constexpr std::string_view kLock = "SELECT pg_advisory_xact_lock(698803423)";

// Apps whose statements go to the server in one batch: enough that round
// trips stop mattering, few enough to keep a batch's memory modest.
constexpr std::size_t kAppsPerBatch = 500;

// How long one status read may take at most; the server's statement
// timeout (12 s) ends it first unless the connection itself is stuck.
constexpr auto kReadLimit = std::chrono::seconds(15);

// The status read of every App waiting for one, as one prepared statement.
constexpr std::string_view kStatusQuery =
    "SELECT app_id,enabled,config_digest FROM apps WHERE app_id = ANY($1)";

// `ids` as a PostgreSQL text array literal.
std::string text_array(const std::set<std::string>& ids) {
  std::string out = "{";
  for (const std::string& id : ids) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : id) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::string token_hash(const std::string& token) {
  return base::sha256_hex(token);
}

// What a statement's answer means for the registration.
enum class Check {
  Binding,  // a stored platform identity must be the App's
  Prefix,   // a stored prefix must be the App's
  Plain,    // a failure passes through unchanged
  Fixed,    // any failure becomes the fixed message
};

struct Step {
  const config::App* app;
  Check check;
  const char* message;  // for Check::Fixed
};

// Appends the statements that register `app`, in the order they run.
void add_app(const config::App& app, const std::string& app_digest,
             std::vector<Statement>& statements, std::vector<Step>& steps) {
  auto add = [&](std::string sql, storage::Params params, Check check, bool query = false,
                 const char* message = nullptr) {
    statements.push_back({std::move(sql), std::move(params), query});
    steps.push_back({&app, check, message});
  };
  const bool bound = !app.platform_machine_id.empty();
  add("SELECT machine_id,platform_id FROM apps WHERE app_id=$1", {app.id}, Check::Binding, true);
  add("INSERT INTO apps(app_id,machine_id,platform_id,config_digest,enabled) "
      "VALUES($1,$2,$3,$4,$5) ON CONFLICT(app_id) DO UPDATE SET "
      "machine_id=COALESCE(apps.machine_id,excluded.machine_id),"
      "platform_id=COALESCE(apps.platform_id,excluded.platform_id),"
      "config_digest=excluded.config_digest,enabled=excluded.enabled",
      {app.id, bound ? Value(app.platform_machine_id) : Value(),
       bound ? Value(app.platform_application_id) : Value(), app_digest, app.is_enabled()},
      Check::Fixed, false, "App registry identity conflict");
  add("SELECT prefix FROM apps WHERE app_id=$1", {app.id}, Check::Prefix, true);
  add("UPDATE apps SET prefix=$1 WHERE app_id=$2", {app.prefix, app.id}, Check::Fixed, false,
      "App prefix is assigned to another App");
  add("DELETE FROM credentials WHERE app_id=$1", {app.id}, Check::Plain);
  for (const std::string* token : {&app.token, &app.previous_token, &app.management_token}) {
    if (token->empty()) continue;
    add("INSERT INTO credentials(token_hash,app_id) VALUES($1,$2)", {token_hash(*token), app.id},
        Check::Fixed, false, "App credential already assigned");
  }
}

void check_binding(const config::App& app, const Rows& rows) {
  if (rows.empty()) return;
  const Value& machine = rows.front()[0];
  const Value& platform = rows.front()[1];
  if (!machine.is_null() || !platform.is_null()) {
    const std::string stored_machine = machine.is_null() ? "" : machine.as_text();
    const std::int64_t stored_platform = platform.is_null() ? 0 : platform.as_int();
    if (stored_machine != app.platform_machine_id ||
        stored_platform != app.platform_application_id) {
      throw base::Error("App platform binding cannot change");
    }
  }
}

void check_prefix(const config::App& app, const Rows& rows) {
  if (!rows.empty() && !rows.front()[0].is_null() && rows.front()[0].as_text() != app.prefix) {
    throw base::Error("App prefix cannot be rebound");
  }
}

// Judges one answer as a registration waiting for each answer in turn would
// have, and throws what it would have thrown.
void check(const Step& step, const BatchResult& result) {
  if (step.check == Check::Fixed) {
    if (result.error) throw base::Error(step.message);
    return;
  }
  if (result.error) std::rethrow_exception(result.error);
  if (step.check == Check::Binding) check_binding(*step.app, result.rows);
  if (step.check == Check::Prefix) check_prefix(*step.app, result.rows);
}

// A count from the environment variable `name` (1 to 1000), or `fallback`
// when it is unset.
int connection_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value = text;
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1000) {
    throw base::Error("invalid " + std::string(name));
  }
  return n;
}

// The App stores' connections: VELKIN_APP_PG_IDLE_CONNECTIONS kept idle
// (16 by default) and VELKIN_APP_PG_CONNECTIONS at once (as many as are kept
// by default, at least that many). Those beyond the idle count close a
// minute after the process last needed them, not as each comes back, since
// a new one costs the server a backend start and its statements are
// prepared anew. More than are kept did not raise the grant rate measured
// here (docs/benchmarks.md), so by default none are.
void configure_shared_connections() {
  const int idle = connection_count("VELKIN_APP_PG_IDLE_CONNECTIONS", 16);
  const int total = connection_count("VELKIN_APP_PG_CONNECTIONS", idle);
  if (total < idle) throw base::Error("invalid VELKIN_APP_PG_CONNECTIONS");
  storage::set_shared_connection_limits(idle, total);
}

}  // namespace

std::string digest(const config::App& app) {
  base::Sha256 h;
  h.update(config::app_json(app));
  auto field = [&](std::string_view value) {
    h.update(std::string_view("\0", 1));
    h.update(value);
  };
  field(app.token);
  field(app.previous_token);
  field(app.management_token);
  field(app.platform_secret);
  for (std::string_view method : {"wechat", "taptap"}) {
    auto it = app.miniapp_login.find(std::string(method));
    if (it == app.miniapp_login.end()) continue;
    field(method);
    field(it->second.secret);
  }
  // std::map orders names by unsigned bytes.
  for (const auto& [name, placement] : app.ad_placements) {
    field(name);
    field(placement.key);
  }
  auto sum = h.finish();
  return base::hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

Registry::Registry(const std::string& database_url) {
  if (!storage::valid_conninfo(database_url)) {
    throw base::Error("invalid App PostgreSQL configuration");
  }
  configure_shared_connections();
  storage::PgSettings settings;
  settings.conninfo = database_url;
  settings.session = {{"search_path", "velkin_app_control"}, {"statement_timeout", "12000"}};
  // All four stay open: the workers read through this pool too, and a
  // connection closed when returned costs a new server process at the next
  // read (at rest with 2,000 used Apps, most of PostgreSQL's time).
  settings.max_open = 4;
  settings.max_idle = 4;
  settings.prepare = true;
  db_ = storage::ConnectPostgres(settings);
  reads_ = std::make_unique<Reads>(*db_);
}

Registry::~Registry() {
  close();
}

// One thread reads the rows of every App asked about since its last read.
// Callers wait with their own Context; the read itself runs under the
// registry's, so that a caller that gives up takes no one else's answer
// with it.
struct Registry::Reads {
  struct Row {
    bool enabled;
    std::string digest;
  };
  struct Call {
    explicit Call(std::string id) : app_id(std::move(id)) {}
    const std::string app_id;
    // Both under Reads::mu, which the annotations cannot name from here.
    bool done = false;
    std::optional<Row> row;  // none: missing or unreadable
    // Wakes this caller only: waking every waiting caller after each read
    // would cost each of them a thread switch per read.
    base::CondVar answered;
  };

  explicit Reads(storage::Db& store) : db(store) {
    auto [c, cancel_reads] = base::Context::background().with_cancel();
    ctx = c;
    cancel = cancel_reads;
  }

  // The row of `app_id` as read after this call began; none when it is
  // missing, cannot be read, or `caller` ends first.
  std::optional<Row> read(const base::Context& caller, const std::string& app_id) EXCLUDES(mu) {
    auto call = std::make_shared<Call>(app_id);
    std::atomic<bool> gave_up{false};
    // Never touch the Context while holding mu: a passed deadline runs the
    // callback on this thread, and it takes mu.
    auto wake = caller.on_done([&] {
      gave_up = true;
      { base::MutexLock lock(mu); }
      call->answered.notify_all();
    });
    base::MutexLock lock(mu);
    if (stopping) return std::nullopt;
    if (!thread.joinable()) thread = std::thread([this] { loop(); });
    pending.push_back(call);
    work.notify_one();
    call->answered.wait(mu, [&] { return call->done || gave_up.load(); });
    auto row = call->row;
    lock.unlock();
    return row;
  }

  void loop() EXCLUDES(mu) {
    for (;;) {
      std::vector<std::shared_ptr<Call>> batch;
      {
        base::MutexLock lock(mu);
        work.wait(mu, [&]() REQUIRES(mu) { return stopping || !pending.empty(); });
        if (stopping) break;
        batch.swap(pending);
      }
      std::set<std::string> ids;
      for (const auto& call : batch) ids.insert(call->app_id);
      std::map<std::string, Row, std::less<>> rows;
      try {
        auto [read_ctx, cancel_read] = ctx.with_timeout(kReadLimit);
        for (const auto& r : db.query(read_ctx, kStatusQuery, {text_array(ids)})) {
          rows.emplace(r[0].as_text(), Row{r[1].as_bool(), r[2].as_text()});
        }
        cancel_read();
      } catch (...) {
        rows.clear();  // every caller of this read answers 503
      }
      ++queries;
      {
        base::MutexLock lock(mu);
        for (const auto& call : batch) {
          if (auto it = rows.find(call->app_id); it != rows.end()) call->row = it->second;
        }
      }
      answer(batch);
    }
    // Calls still waiting get no row.
    std::vector<std::shared_ptr<Call>> left;
    {
      base::MutexLock lock(mu);
      left.swap(pending);
    }
    answer(left);
  }

  void answer(const std::vector<std::shared_ptr<Call>>& calls) EXCLUDES(mu) {
    {
      base::MutexLock lock(mu);
      for (const auto& call : calls) call->done = true;
    }
    for (const auto& call : calls) call->answered.notify_one();
  }

  void stop() noexcept EXCLUDES(mu) {
    std::thread reader;
    {
      base::MutexLock lock(mu);
      stopping = true;
      // No call starts the thread once `stopping` is set.
      reader = std::move(thread);
    }
    cancel();
    work.notify_all();
    if (reader.joinable()) reader.join();
  }

  storage::Db& db;
  base::Context ctx = base::Context::background();
  base::Context::Canceller cancel;
  base::Mutex mu;
  base::CondVar work;  // calls are pending, or stopping
  std::vector<std::shared_ptr<Call>> pending GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread thread GUARDED_BY(mu);  // started by the first call
  std::atomic<std::int64_t> queries{0};
};

void Registry::register_apps(const base::Context& ctx, const std::vector<config::App>& apps) {
  // The lock comes first: PostgreSQL's IF NOT EXISTS does not stop two
  // sessions creating the same object at once, and the loser fails on the
  // catalogs' unique keys; under the lock the second finds it made. The
  // schema gets a transaction of its own because ALTER TABLE keeps `apps`
  // from every reader until commit, and the status reads of running
  // processes must not wait for a long registration.
  storage::with_transaction(*db_, ctx, {}, [&](Tx& tx) {
    tx.query(ctx, kLock);
    tx.exec(ctx, "CREATE SCHEMA IF NOT EXISTS velkin_app_control");
    tx.exec(ctx,
            "CREATE TABLE IF NOT EXISTS apps(app_id TEXT PRIMARY KEY,machine_id TEXT "
            "UNIQUE,platform_id BIGINT UNIQUE,config_digest TEXT NOT NULL,enabled BOOLEAN NOT "
            "NULL);CREATE TABLE IF NOT EXISTS credentials(token_hash TEXT PRIMARY KEY,app_id "
            "TEXT NOT NULL REFERENCES apps(app_id))");
    tx.exec(ctx, "ALTER TABLE apps ADD COLUMN IF NOT EXISTS prefix TEXT");
    tx.exec(ctx, "CREATE UNIQUE INDEX IF NOT EXISTS apps_prefix ON apps(prefix)");
    // Registration deletes each App's credential rows by app_id; without an
    // index every delete scans the whole table, which makes a start with
    // thousands of Apps quadratic and overruns the start-up deadline.
    tx.exec(ctx, "CREATE INDEX IF NOT EXISTS credentials_app_id ON credentials(app_id)");
  });
  std::vector<std::string> digests;
  digests.reserve(apps.size());
  for (const config::App& app : apps) digests.push_back(digest(app));
  storage::with_transaction(*db_, ctx, {}, [&](Tx& tx) {
    tx.query(ctx, kLock);
    // Each App's statements run unconditionally and in a fixed order, so a
    // batch runs exactly what waiting for each answer would have run, up to
    // the first failure in that order, which is judged first. What ran
    // after it is undone with everything else by the rollback.
    for (std::size_t first = 0; first < apps.size(); first += kAppsPerBatch) {
      const std::size_t end = std::min(apps.size(), first + kAppsPerBatch);
      std::vector<Statement> statements;
      std::vector<Step> steps;
      for (std::size_t i = first; i < end; ++i) add_app(apps[i], digests[i], statements, steps);
      const std::vector<BatchResult> results = tx.exec_batch(ctx, statements);
      for (std::size_t i = 0; i < steps.size(); ++i) check(steps[i], results[i]);
    }
  });
  base::MutexLock lock(digests_mu_);
  for (std::size_t i = 0; i < apps.size(); ++i) digests_[apps[i].id] = std::move(digests[i]);
}

std::string Registry::digest_of(const config::App& app) {
  {
    base::MutexLock lock(digests_mu_);
    if (auto it = digests_.find(app.id); it != digests_.end()) return it->second;
  }
  return digest(app);
}

int Registry::status(const base::Context& ctx, const config::App& app) {
  if (!app.is_enabled()) return 403;
  try {
    auto row = reads_->read(ctx, app.id);
    if (!row) return 503;
    if (!row->enabled) return 403;
    return row->digest == digest_of(app) ? 0 : 503;
  } catch (...) {
    return 503;
  }
}

std::int64_t Registry::status_queries() const {
  return reads_->queries.load();
}

void Registry::ping(const base::Context& ctx) {
  db_->ping(ctx);
}

void Registry::close() noexcept {
  if (reads_) reads_->stop();
  if (db_) db_->close();
}

}  // namespace velkin::host
