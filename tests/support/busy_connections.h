#pragma once

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "storage/store.h"

namespace velkin::testing {

// Threads that each keep one connection of an App store busy with a long
// statement, run again whenever the server's statement timeout ends it,
// until release(): the way a few Apps' slow statements can take every
// connection that a process shares among its Apps.
class BusyConnections {
 public:
  // `threads` threads; thread i runs `statement` on stores[i % stores.size()].
  BusyConnections(const std::vector<storage::Db*>& stores, int threads,
                  const std::string& statement) {
    auto [hold, cancel] = base::Context::background().with_cancel();
    cancel_ = cancel;
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([db = stores[i % stores.size()], hold = hold, statement] {
        while (!hold.done()) {
          try {
            db->query(hold, statement);
          } catch (const std::exception&) {
            // Released, or ended by the statement timeout.
          }
        }
      });
    }
  }
  ~BusyConnections() { release(); }
  BusyConnections(const BusyConnections&) = delete;
  BusyConnections& operator=(const BusyConnections&) = delete;

  // Ends the statements and waits for the threads.
  void release() {
    cancel_();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  base::Context::Canceller cancel_;
  std::vector<std::thread> threads_;
};

}  // namespace velkin::testing
