#include "host/run.h"

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/flags.h"
#include "base/interruptible.h"
#include "base/signals.h"
#include "config/config.h"
#include "host/host.h"
#include "net/http_server.h"
#include "storage/sqlite_open.h"

namespace velkin::host {

namespace {

constexpr auto kBackupDeadline = std::chrono::seconds(300);
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kShutdownGrace = std::chrono::seconds(15);

void serve(const config::Config& cfg, const std::string& version) {
  base::ShutdownSignals signals;
  std::unique_ptr<Host> host;
  {
    auto [ctx, cancel] = base::Context::background().with_timeout(kStartDeadline);
    try {
      host = Host::New(ctx, version, cfg);
    } catch (...) {
      cancel();
      throw;
    }
    cancel();
  }
  // On every path from here, once serving has ended: the signal
  // registration goes, so that a signal while the host closes ends the
  // process at once; then the host closes, its own error discarded.
  struct CloseHost {
    base::ShutdownSignals& signals;
    Host* host;
    ~CloseHost() {
      signals.stop();
      try {
        host->Close();
      } catch (...) {
        // A store that would not close cleanly: the process ends anyway, and
        // what serving ended with is what it reports.
      }
    }
  } close_host{signals, host.get()};

  net::ServerOptions options;
  options.address = cfg.listen;
  options.tls_cert_file = cfg.tls_cert_file;
  options.tls_key_file = cfg.tls_key_file;
  net::Server server(options, [h = host.get()](std::shared_ptr<net::Exchange> ex) {
    h->ServeHTTP(std::move(ex));
  });

  // The serving call's outcome, delivered once.
  std::promise<std::exception_ptr> served;
  auto result = served.get_future();
  std::thread serving([&] {
    try {
      server.listen();
      server.serve();
      served.set_value(nullptr);
    } catch (...) {
      served.set_value(std::current_exception());
    }
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{serving};

  for (;;) {
    if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      if (auto error = result.get()) std::rethrow_exception(error);
      return;
    }
    if (!signals.wait(std::chrono::milliseconds(100))) continue;
    // Further signals stay pending until serving has ended, so a second
    // Ctrl+C cannot cut the grace period short.
    auto [ctx, cancel] = base::Context::background().with_timeout(kShutdownGrace);
    bool graceful = server.shutdown(ctx);
    cancel();
    if (!graceful) {
      server.close();
      throw base::ContextError(base::ContextError::Kind::DeadlineExceeded);
    }
    return;
  }
}

void backup(const config::Config& cfg, const std::string& destination) {
  if (cfg.mode != "local") throw base::Error("central backups use PostgreSQL backup tools");
  // An interrupt or a termination stops the copy, whose half-written file
  // then goes with it, and ends the run by that signal.
  base::run_interruptible(kBackupDeadline, [&](const base::Context& ctx) {
    auto db = storage::Open(ctx, cfg.database_path, cfg.apps.front().id);
    try {
      storage::Backup(ctx, *db, destination);
    } catch (...) {
      db->close();
      throw;
    }
    db->close();
  });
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

  serve(cfg, version);
}

int Main(const std::string& mode, const std::string& version, int argc, char** argv) {
  base::ignore_write_signals();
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
