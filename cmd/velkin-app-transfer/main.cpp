#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/flags.h"
#include "base/interruptible.h"
#include "base/json_writer.h"
#include "base/signals.h"
#include "config/config.h"
#include "storage/postgres.h"
#include "storage/sqlite_open.h"
#include "storage/staged_store.h"
#include "storage/transfer.h"
#include "storage/transfer_progress.h"

// velkin-app-transfer: moves one stopped App's store between its SQLite file
// and its PostgreSQL schema, then reads the copy back and compares.

namespace {

using velkin::base::Error;

constexpr auto kRunDeadline = std::chrono::seconds(1800);
const std::string kToPostgres = "sqlite-to-postgres";
const std::string kToSqlite = "postgres-to-sqlite";

// Ends the run with an exit status and nothing more to print.
struct Exit {
  int status;
};

struct Options {
  std::string direction;
  std::string config_path;
  std::string database_url_env;
  bool offline_confirm = false;
  bool print_version = false;
};

Options parse(const char* program, const std::vector<std::string>& args) {
  Options o;
  velkin::base::FlagSet flags(program);
  flags.add_string("direction", &o.direction, "", "sqlite-to-postgres or postgres-to-sqlite");
  flags.add_string("config", &o.config_path, "config.local.json", "single app configuration");
  flags.add_string("database-url-env", &o.database_url_env, "VELKIN_APP_DATABASE_URL",
                   "PostgreSQL URL environment variable");
  flags.add_bool("offline-confirm", &o.offline_confirm, false,
                 "confirm app, SDK, public routes, callbacks and workers are stopped for this app");
  flags.add_bool("version", &o.print_version, false, "print version");
  switch (flags.parse(args, std::cerr)) {
    case velkin::base::FlagSet::Outcome::Ok:
      return o;
    case velkin::base::FlagSet::Outcome::Help:
      throw Exit{0};
    case velkin::base::FlagSet::Outcome::Error:
      break;
  }
  throw Exit{2};
}

// The SQLite file must be new when it receives the copy and must be there
// when it gives it.
void check_sqlite_file(const std::string& path, bool destination) {
  struct stat st {};
  if (destination) {
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
      throw Error("SQLite destination must be a new file");
    }
  } else if (::stat(path.c_str(), &st) != 0) {
    throw Error("SQLite source must exist");
  }
}

// Opens the App's schema as the service does. An unset URL variable is an
// unusable URL, not the library's default server.
std::unique_ptr<velkin::storage::Db> open_postgres(const velkin::base::Context& ctx,
                                                   const std::string& url_env,
                                                   const std::string& app_id, bool source) {
  const Error unusable("cannot initialize PostgreSQL app storage");
  const char* env = std::getenv(url_env.c_str());
  const std::string url = env != nullptr ? env : "";
  if (url.empty()) throw unusable;
  // Opening creates a missing schema; a source must not be conjured up
  // empty (a wrong App id or URL would otherwise copy nothing and pass).
  if (source) {
    bool exists = false;
    try {
      exists = velkin::storage::postgres_schema_exists(ctx, url, app_id);
    } catch (...) {
      throw unusable;
    }
    if (!exists) throw Error("PostgreSQL source must exist");
  }
  try {
    return velkin::storage::OpenPostgres(ctx, url, app_id);
  } catch (...) {
    throw unusable;
  }
}

std::string report_json(const std::string& app_id, const std::string& direction,
                        const velkin::storage::TransferReport& report) {
  velkin::base::json::Writer w;
  w.begin_object().member("appId", app_id).member("direction", direction);
  w.key("tables").begin_object();
  for (const auto& [table, snapshot] : report) {
    w.key(table).begin_object();
    w.member("rows", snapshot.rows).member("sha256", snapshot.sha256);
    w.end_object();
  }
  w.end_object();
  w.member("verified", true).end_object();
  return w.take();
}

// Copies `source` into `destination` and reads the copy back; the report
// of what was copied. Each phase is shown on `progress` when there is one.
velkin::storage::TransferReport verified_copy(
    const velkin::base::Context& ctx, velkin::storage::Db& source, velkin::storage::Db& destination,
    const std::string& app_id, bool to_postgres,
    std::optional<velkin::storage::ProgressLine>& progress) {
  auto phase = [&](const char* name) {
    return progress ? progress->start(name) : velkin::storage::RowProgress{};
  };
  auto copied =
      velkin::storage::Transfer(ctx, source, destination, app_id, to_postgres, phase("copy"));
  if (progress) progress->finish();
  const auto read_back = velkin::storage::Inspect(ctx, destination, phase("verify"));
  if (progress) progress->finish();
  if (copied != read_back) throw Error("destination verification failed; keep routes stopped");
  return copied;
}

// The report goes out whole or the run fails: a reader that went away
// (SIGPIPE is ignored) is a failure to report, not a success.
void write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(velkin::base::path_error("write", "/dev/stdout", errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void run(const char* program, const std::vector<std::string>& args) {
  const Options o = parse(program, args);
  if (o.print_version) {
    std::cout << "0.6.6\n" << std::flush;
    return;
  }
  if (!o.offline_confirm || (o.direction != kToPostgres && o.direction != kToSqlite)) {
    throw Error("explicit direction and --offline-confirm are required");
  }
  const bool to_postgres = o.direction == kToPostgres;

  const velkin::config::Config cfg =
      velkin::config::Load(o.config_path, velkin::config::process_env());
  if (cfg.mode != "local" || cfg.apps.size() != 1) {
    throw Error("one-App local configuration required");
  }
  const std::string& app_id = cfg.apps.front().id;
  check_sqlite_file(cfg.database_path, !to_postgres);

  // An interrupt or a termination stops the copy, which removes what it
  // made on the way out, and ends the run by that signal.
  velkin::base::run_interruptible(kRunDeadline, [&](const velkin::base::Context& ctx) {
    // Progress only for a person watching: standard output stays the report.
    std::optional<velkin::storage::ProgressLine> progress;
    if (::isatty(STDERR_FILENO) == 1) progress.emplace(STDERR_FILENO);
    velkin::storage::TransferReport copied;
    if (to_postgres) {
      auto sqlite = velkin::storage::Open(ctx, cfg.database_path, app_id);
      auto postgres = open_postgres(ctx, o.database_url_env, app_id, false);
      copied = verified_copy(ctx, *sqlite, *postgres, app_id, true, progress);
    } else {
      // The PostgreSQL source is checked before the new SQLite file is
      // made, so that a missing source leaves nothing behind.
      auto postgres = open_postgres(ctx, o.database_url_env, app_id, true);
      // The copy takes the file's name only once verified: a failed or
      // interrupted run leaves no store there for an agent to start on.
      velkin::storage::StagedStore sqlite(ctx, cfg.database_path, app_id);
      copied = verified_copy(ctx, *postgres, sqlite.db(), app_id, false, progress);
      if (!sqlite.publish(ctx)) throw Error("SQLite destination must be a new file");
    }
    write_stdout(report_json(app_id, o.direction, copied) + "\n");
  });
}

}  // namespace

int main(int argc, char** argv) {
  velkin::base::ignore_write_signals();
  try {
    run(argc > 0 ? argv[0] : "", std::vector<std::string>(argv + 1, argv + argc));
    return 0;
  } catch (const Exit& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
