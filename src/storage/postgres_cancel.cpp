#include "storage/postgres_cancel.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace velkin::storage::pg {

namespace {

// Cancel requests in flight at most. Each may hold a thread for as long as
// an unresponsive server keeps it (for ever, for one that accepts and never
// answers); past this many a cancel is skipped, and the statement still
// ends with its closed connection or its statement timeout.
constexpr int kMaxCancelsInFlight = 16;
std::atomic<int> cancels_in_flight{0};

struct FreeCancel {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
using CancelHandle = std::unique_ptr<PGcancel, FreeCancel>;

}  // namespace

void request_cancel(PGconn* conn) noexcept {
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  CancelHandle handle(PQgetCancel(conn));
  if (handle) {
    try {
      std::thread([handle = std::move(handle)] {
        char reason[256];
        PQcancel(handle.get(), reason, sizeof reason);
        cancels_in_flight.fetch_sub(1);
      }).detach();
      return;
    } catch (...) {
      // No thread, no cancel: the connection is closed all the same.
    }
  }
  cancels_in_flight.fetch_sub(1);
}

}  // namespace velkin::storage::pg
