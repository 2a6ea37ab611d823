#include "storage/postgres_hub.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "storage/postgres.h"
#include "storage/postgres_pool.h"
#include "storage/postgres_retire.h"

namespace velkin::storage::pg {

namespace {

// Limits of the connections shared across Apps.
std::atomic<int> shared_idle_limit{16};
std::atomic<int> shared_total_limit{16};
std::atomic<std::chrono::milliseconds> shared_surplus_grace{std::chrono::minutes(1)};

// How long a closed connection's slot stays counted at most while its server
// may still hold the session: the statement timeout of every App session and
// of the registry (12 s), plus a margin for the server to notice.
constexpr std::chrono::seconds kLetGoLimit{15};

// Moves the idle connections beyond max_idle (and beyond those that callers
// wait for), least recently used first, to `out` once the hub has not been
// crowded for its grace. The caller holds hub.mu.
void take_surplus(Hub& hub, std::deque<std::unique_ptr<Connection>>& out) REQUIRES(hub.mu) {
  if (crowded_lately(hub)) return;
  const auto keep = static_cast<std::size_t>(std::max(hub.max_idle, hub.waiting));
  while (hub.idle.size() > keep) {
    out.push_back(std::move(hub.idle.front()));
    hub.idle.pop_front();
  }
}

}  // namespace

std::shared_ptr<Hub> shared_hub(const std::string& conninfo) {
  static base::Mutex mu;
  static std::map<std::string, std::weak_ptr<Hub>> hubs GUARDED_BY(mu);
  base::MutexLock lock(mu);
  auto& slot = hubs[conninfo];
  auto hub = slot.lock();
  if (!hub) {
    hub = std::make_shared<Hub>(connection_params(conninfo, {}), shared_idle_limit.load(),
                                shared_total_limit.load(), shared_surplus_grace.load());
    slot = hub;
  }
  return hub;
}

void freed(Hub& hub, Pool* pool) {
  if (pool != nullptr) {
    // The pool's hub is `hub`, which the analysis cannot see through the
    // two names.
    pool->hub->mu.assert_held();
    if (pool->waiting > 0) pool->cv.notify_one();
  }
  if (hub.waiting > 0) hub.cv.notify_one();
}

void retire(const std::shared_ptr<Hub>& hub, std::shared_ptr<Pool> pool,
            std::unique_ptr<Connection> c) {
  int fd = -1;
  if (const int sock = PQsocket(c->conn.get()); sock >= 0) {
    fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
  }
  c.reset();  // sends the server its Terminate message
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
  watch_until_gone(fd, Clock::now() + kLetGoLimit, [hub, pool = std::move(pool)] {
    base::MutexLock lock(hub->mu);
    --hub->total;
    if (pool) {
      pool->hub->mu.assert_held();  // the same hub, under another name
      --pool->open;
    }
    freed(*hub, pool.get());
  });
}

void retire_all(const std::shared_ptr<Hub>& hub, std::deque<std::unique_ptr<Connection>> list) {
  for (auto& c : list) retire(hub, nullptr, std::move(c));
}

bool crowded_lately(const Hub& hub) {
  return hub.surplus_grace.count() > 0 && Clock::now() - hub.crowded < hub.surplus_grace;
}

void schedule_trim(const std::shared_ptr<Hub>& hub) {
  if (hub->trim_due) return;
  hub->trim_due = true;
  run_at(hub->crowded + hub->surplus_grace, [weak = std::weak_ptr<Hub>(hub)] {
    auto hub = weak.lock();
    if (!hub) return;
    std::deque<std::unique_ptr<Connection>> surplus;
    {
      base::MutexLock lock(hub->mu);
      hub->trim_due = false;
      take_surplus(*hub, surplus);
      // Crowded again meanwhile: look again once that grace is over.
      if (crowded_lately(*hub) && static_cast<int>(hub->idle.size()) > hub->max_idle) {
        schedule_trim(hub);
      }
    }
    retire_all(hub, std::move(surplus));
  });
}

}  // namespace velkin::storage::pg

namespace velkin::storage {

void set_shared_connection_limits(int idle, int total, std::chrono::milliseconds surplus_grace) {
  pg::shared_idle_limit = idle;
  pg::shared_total_limit = total;
  pg::shared_surplus_grace = surplus_grace;
}

}  // namespace velkin::storage
