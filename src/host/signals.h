#pragma once

#include <signal.h>

#include <chrono>

namespace velkin::host {

// Interrupt and termination, taken synchronously by the thread that waits
// for them. Construction blocks both in the calling thread, so every thread
// started afterwards inherits the mask and none of them ever receives one;
// a signal that arrives from then on, during start-up too, stays pending
// until `wait` takes it, and one that arrives after the first is left alone
// so that it cannot cut the graceful shutdown short.
class ShutdownSignals {
 public:
  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Waits up to `timeout` for a signal; true when one came.
  bool wait(std::chrono::milliseconds timeout);

  // Ends the registration: signals still pending are dropped and the calling
  // thread's mask is restored, so that from now on an interrupt or a
  // termination ends the process at once. Idempotent; also run by the
  // destructor.
  void stop();

 private:
  sigset_t set_;
  sigset_t previous_;
  bool stopped_ = false;
};

}  // namespace velkin::host
