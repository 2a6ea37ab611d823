/*
 * Loads the service configuration from a file. It reads the file under a size cap, decodes exactly
 * one JSON object into a Config, and checks the listener and mode. It then resolves relative paths
 * against the file's directory and validates each App in file order. Credentials are fetched
 * through an EnvLookup by the variable names the file gives. One Sets value is shared by every App
 * check, so prefixes, ids, platform ids and every secret must be unique across the whole file, not
 * just within one App. Each failure throws base::Error with a fixed message.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/json_decode.h"
#include "base/netaddr.h"
#include "base/paths.h"
#include "config/config.h"
#include "config/decode.h"
#include "config/enrollment.h"
#include "config/patterns.h"
#include "config/safe_url.h"

namespace velkin::config {

namespace {

// Reading stops without error once this many bytes (16 MiB) are held, and the rest of a larger
// file is never read.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

[[noreturn]] void fail(const char* message) {
  throw base::Error(message);
}

// Reads at most kMaxFileBytes. An open failure is reported as the system
// reports it; a read failure counts as an unreadable configuration.
std::string read_capped(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error(base::path_error("open", path, errno));
  std::string data;
  bool failed = false;
  char buf[65536];
  while (data.size() < kMaxFileBytes) {
    // Each read asks only for the room left under the cap: with 10 bytes of room, want is 10 even
    // though the buffer holds 65536.
    std::size_t want = std::min(sizeof buf, kMaxFileBytes - data.size());
    ssize_t n = ::read(fd, buf, want);
    // A read interrupted by a signal is retried rather than counted as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The descriptor is already closed here, so the throw leaves nothing open.
  if (failed) fail("invalid App service configuration");
  return data;
}

Config decode_file(const std::string& data) {
  // parse_first reads one JSON value and reports how many bytes it consumed; the text after that
  // value is checked further down.
  auto parsed = base::json::parse_first(data);
  if (parsed.status != base::json::ParseResult::Status::Ok) {
    fail("invalid App service configuration");
  }
  Config cfg;
  // A decode error gets the same fixed message as a syntax error.
  try {
    decode(parsed.value, cfg);
  } catch (const base::json::DecodeError&) {
    fail("invalid App service configuration");
  }
  // This runs after decoding, so a bad first object reports the decode message, while a valid
  // object followed by anything but white space, such as a second object, fails here.
  if (!base::json::only_whitespace(std::string_view(data).substr(parsed.consumed))) {
    fail("one configuration object required");
  }
  return cfg;
}

// An empty path stays empty so an unset path stays unset, an absolute path is kept as it is, and a
// relative one is taken from the configuration file's directory.
std::string joined(const std::string& dir, const std::string& path) {
  if (path.empty() || base::is_abs_path(path)) return path;
  return base::join_path({dir, path});
}

// Long enough and not met before in this file.
bool fresh_secret(const std::string& secret, const std::set<std::string>& secrets) {
  return secret.size() >= 32 && secrets.count(secret) == 0;
}

// A bearer credential also travels in a header, so it holds no white space.
bool credential_shape(const std::string& secret, const std::set<std::string>& secrets) {
  return fresh_secret(secret, secrets) && secret.find_first_of(" \t\r\n") == std::string::npos;
}

// Values already claimed by earlier Apps; Load keeps one instance for its whole loop, so each
// check sees every App before it.
struct Sets {
  std::set<std::string> prefixes, ids, secrets, machine_ids;
  std::set<std::int64_t> application_ids;
};

void check_app(App& app, const std::string& dir, const EnvLookup& env, Sets& sets) {
  ValidateEnrollment(app.enrollment.category, app.enrollment.url, app.enrollment.profile_path);
  if (!app.enrollment.url.empty()) {
    while (!app.enrollment.url.empty() && app.enrollment.url.back() == '/') {
      app.enrollment.url.pop_back();
    }
    app.enrollment.profile_path = joined(dir, app.enrollment.profile_path);
    app.enrollment.state_path =
        base::join_path({dir, "data", "velkin-app-enrollment-" + app.id + ".json"});
  }

  // The token is looked up before the checks, and an empty result is rejected by credential_shape
  // for being under 32 bytes.
  app.token = env(app.token_env);
  if (!is_prefix(app.prefix) || sets.prefixes.count(app.prefix) != 0 || !is_app_id(app.id) ||
      sets.ids.count(app.id) != 0 || !credential_shape(app.token, sets.secrets)) {
    fail("invalid or duplicate App identity/credential");
  }
  // Values are recorded only after all checks pass, and before the previous token is checked, so a
  // previous or management token equal to the current one is refused as reused.
  sets.prefixes.insert(app.prefix);
  sets.ids.insert(app.id);
  sets.secrets.insert(app.token);

  if (!app.previous_token_env.empty()) {
    app.previous_token = env(app.previous_token_env);
    if (!credential_shape(app.previous_token, sets.secrets))
      fail("invalid previous App credential");
    sets.secrets.insert(app.previous_token);
  }
  if (!app.management_token_env.empty()) {
    app.management_token = env(app.management_token_env);
    if (!credential_shape(app.management_token, sets.secrets)) {
      fail("invalid independent management credential");
    }
    sets.secrets.insert(app.management_token);
  }

  // Login runs after the App's own tokens are in secrets, so a login secret cannot repeat any of
  // them.
  validateLogin(app, env, sets.secrets);
  validateFeatures(app, env);

  for (const auto& [name, placement] : app.ad_placements) {
    // Placements without a key are skipped. Any key present must not repeat a secret seen anywhere
    // so far, though no minimum length applies.
    if (placement.key.empty()) continue;
    if (sets.secrets.count(placement.key) != 0) {
      fail("ad secret reused across applications or credentials");
    }
    sets.secrets.insert(placement.key);
  }

  // Zero means unset and becomes 24 hours or 6000 requests per minute before the range checks, so
  // only values below 1 or above 720 hours or 1000000 per minute fail.
  if (app.session_hours == 0) app.session_hours = 24;
  if (app.session_hours < 1 || app.session_hours > 720) fail("invalid session lifetime");
  if (app.requests_per_minute == 0) app.requests_per_minute = 6000;
  if (app.requests_per_minute < 1 || app.requests_per_minute > 1000000) {
    fail("invalid App rate limit");
  }

  // Without a platform URL the App has no platform link, and leaving any other platform field set
  // is an error.
  if (app.platform_url.empty()) {
    if (!app.platform_machine_id.empty() || app.platform_application_id != 0 ||
        !app.platform_secret_env.empty()) {
      fail("complete App platform configuration required");
    }
    return;
  }
  // With no secret variable named, the secret is empty and fails fresh_secret below, so all four
  // platform settings are required together. Unlike bearer credentials, the platform secret gets
  // no white-space check.
  app.platform_secret = app.platform_secret_env.empty() ? "" : env(app.platform_secret_env);
  // The machine id and the application id must also be unused by earlier Apps, and the application
  // id must be positive.
  if (!SafeURL(app.platform_url) || app.platform_machine_id.empty() ||
      sets.machine_ids.count(app.platform_machine_id) != 0 || app.platform_application_id <= 0 ||
      sets.application_ids.count(app.platform_application_id) != 0 ||
      !fresh_secret(app.platform_secret, sets.secrets) || app.platform_secret == app.token ||
      app.platform_secret == app.previous_token || app.platform_secret == app.management_token) {
    fail("invalid independent App platform credentials");
  }
  sets.secrets.insert(app.platform_secret);
  sets.machine_ids.insert(app.platform_machine_id);
  sets.application_ids.insert(app.platform_application_id);
}

}  // namespace

EnvLookup process_env() {
  // An empty name and an unset variable both give an empty string, so callers cannot tell them
  // apart; getenv is not called for an empty name.
  return [](const std::string& name) -> std::string {
    if (name.empty()) return "";
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? "" : value;
  };
}

Config Load(const std::string& path, const EnvLookup& env) {
  Config cfg = decode_file(read_capped(path));
  const std::string dir = base::dir_path(path);

  auto listen = base::parse_listen_address(cfg.listen);
  // Port 0 is refused, so the listener never lands on a system-chosen port.
  if (!listen || listen->port == 0) fail("explicit listener IP and port required");
  const base::IpAddress& ip = listen->ip;

  if (cfg.mode == "local") {
    // Local mode needs a loopback listener, exactly one App and a real SQLite file path, so an
    // empty path, :memory: and file: URIs are refused.
    if (!base::is_loopback(ip) || cfg.apps.size() != 1 || cfg.database_path.empty() ||
        cfg.database_path == ":memory:" || cfg.database_path.rfind("file:", 0) == 0) {
      fail("local mode requires one App, loopback and SQLite file");
    }
    cfg.database_path = joined(dir, cfg.database_path);
  } else if (cfg.mode == "central") {
    bool loopback = base::is_loopback(ip);
    // Central mode accepts loopback or private addresses, and only a non-loopback listener must
    // have both TLS files.
    if (!loopback && !base::is_private(ip)) fail("central requires private or loopback listener");
    if (!loopback && (cfg.tls_cert_file.empty() || cfg.tls_key_file.empty())) {
      fail("private listener requires TLS");
    }
    // The database URL comes only from the environment, and an empty or unset value is fatal.
    cfg.database_url = cfg.database_url_env.empty() ? "" : env(cfg.database_url_env);
    if (cfg.database_url.empty()) fail("App PostgreSQL URL environment required");
  } else {
    fail("mode must be local or central");
  }

  // Either both TLS files are given or neither; this holds in both modes and is checked after the
  // mode checks.
  if (cfg.tls_cert_file.empty() != cfg.tls_key_file.empty()) fail("both TLS files required");
  cfg.tls_cert_file = joined(dir, cfg.tls_cert_file);
  cfg.tls_key_file = joined(dir, cfg.tls_key_file);
  if (cfg.apps.empty() || cfg.apps.size() > 20000) fail("apps count must be 1..20000");

  Sets sets;
  // Apps are checked in file order, so with a duplicate it is the later App that fails.
  for (App& app : cfg.apps) check_app(app, dir, env, sets);
  return cfg;
}

}  // namespace velkin::config
