#pragma once

#include <signal.h>

#include <chrono>

namespace velkin::host {

// Interrupt and termination, taken synchronously by the thread that waits
// for them. Construction blocks both in the calling thread, so every thread
// started afterwards inherits the mask and none of them ever receives one;
// a signal that arrives from then on, during start-up too, stays pending
// until `wait` takes it.
class ShutdownSignals {
 public:
  ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Waits up to `timeout` for a signal; true when one came.
  bool wait(std::chrono::milliseconds timeout);

 private:
  sigset_t set_;
  sigset_t previous_;
};

}  // namespace velkin::host
