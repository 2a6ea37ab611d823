#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "storage/store.h"

namespace velkin::host {

// Lower-case hexadecimal SHA-256 over the App's JSON form followed by its
// secrets (tokens, platform secret, miniapp login secrets, ad keys), each
// after a zero byte. Every process sharing a registry must produce the same
// bytes for the same configuration, so the order here is fixed.
std::string digest(const config::App& app);

// The central App registry: the control schema "velkin_app_control" beside
// the App schemas, recording each App's platform identity, prefix, enabled
// flag, configuration digest and token hashes.
//
// Thread safety: `status` and `ping` may run concurrently from any thread;
// they share a pool of at most 4 connections. `register_apps` runs once
// before serving; `close` runs after every other call has returned.
class Registry {
 public:
  // Makes the pool; no connection is opened yet. Throws
  // base::Error("invalid App PostgreSQL configuration") when `database_url`
  // cannot be parsed. The URL never appears in an error.
  explicit Registry(const std::string& database_url);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Under a registry-wide advisory lock taken before anything else, creates
  // the control schema when missing; then registers every App in one
  // transaction under the same lock: all Apps or none. Throws
  // base::Error with a fixed text when an App would rebind its platform
  // identity or prefix or reuse another App's identity, prefix or token;
  // server errors of the other steps pass through unchanged. Keeps each
  // App's digest for `status`.
  void register_apps(const base::Context& ctx, const std::vector<config::App>& apps)
      EXCLUDES(digests_mu_);

  // 0 when the App may be served, 403 when it is disabled (in the
  // configuration or in its row), 503 when its row is missing, carries
  // another configuration's digest, or cannot be read. Never throws; a
  // Context that ends first gives 503.
  //
  // The row is read after the call began, never from a cache; calls that
  // arrive while a read is in flight wait for the next one, which reads all
  // their Apps at once, so one query answers many calls under load. The
  // digest compared is the one kept by register_apps for an App of that id
  // (the host's configuration never changes), else computed from `app`.
  int status(const base::Context& ctx, const config::App& app);

  // Throws when the database cannot be reached.
  void ping(const base::Context& ctx);

  // The pool on the control schema, for queries about App schemas.
  storage::Db& db() { return *db_; }

  // Status queries sent so far; for tests and measurements.
  std::int64_t status_queries() const;

  // Stops the status reads and closes the pool. Idempotent.
  void close() noexcept;

  struct Reads;

 private:
  std::string digest_of(const config::App& app) EXCLUDES(digests_mu_);

  std::unique_ptr<storage::Db> db_;
  base::Mutex digests_mu_;
  std::unordered_map<std::string, std::string> digests_ GUARDED_BY(digests_mu_);
  std::unique_ptr<Reads> reads_;
};

}  // namespace velkin::host
