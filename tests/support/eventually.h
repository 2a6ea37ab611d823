#pragma once

#include <chrono>
#include <thread>

namespace velkin::testing {

// Polls `done` every 10 ms for up to `limit`; its last answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (done()) return true;
  }
  return done();
}

}  // namespace velkin::testing
