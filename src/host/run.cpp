#include "host/run.h"

#include <chrono>
#include <iostream>

#include "base/context.h"
#include "base/errors.h"
#include "base/flags.h"
#include "config/config.h"
#include "storage/sqlite_open.h"

namespace velkin::host {

namespace {

constexpr auto kBackupDeadline = std::chrono::seconds(300);

void backup(const config::Config& cfg, const std::string& destination) {
  if (cfg.mode != "local") throw base::Error("central backups use PostgreSQL backup tools");
  auto [ctx, cancel] = base::Context::background().with_timeout(kBackupDeadline);
  auto db = storage::Open(ctx, cfg.database_path, cfg.apps.front().id);
  try {
    storage::Backup(ctx, *db, destination);
  } catch (...) {
    db->close();
    cancel();
    throw;
  }
  db->close();
  cancel();
}

}  // namespace

void Run(const std::string& program, const std::string& mode, const std::string& version,
         const std::vector<std::string>& args) {
  std::string config_path;
  bool print_version = false;
  std::string backup_path;
  base::FlagSet flags(program);
  flags.add_string("config", &config_path, "config." + mode + ".json", "App configuration");
  flags.add_bool("version", &print_version, false, "print version");
  flags.add_string("backup", &backup_path, "",
                   "local SDK consistent SQLite snapshot to new absolute path");
  switch (flags.parse(args, std::cerr)) {
    case base::FlagSet::Outcome::Ok:
      break;
    case base::FlagSet::Outcome::Help:
      throw Exit{0};
    case base::FlagSet::Outcome::Error:
      throw Exit{2};
  }

  if (print_version) {
    std::cout << version << "\n" << std::flush;
    return;
  }

  config::Config cfg = config::Load(config_path, config::process_env());
  if (cfg.mode != mode) throw base::Error("program and configuration modes differ");

  if (!backup_path.empty()) {
    backup(cfg, backup_path);
    return;
  }

  // The HTTP host is not part of this build yet.
  throw base::Error("serving is not available in this build; use -backup or -version");
}

int Main(const std::string& mode, const std::string& version, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    Run(argc > 0 ? argv[0] : "", mode, version, args);
    return 0;
  } catch (const Exit& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace velkin::host
