#pragma once

#include <signal.h>

#include <chrono>

namespace velkin::base {

// Sets the process-wide action of `sig` to `action` (SIG_IGN or SIG_DFL).
void set_signal_action(int sig, void (*action)(int));

// Makes the signals that a failed write raises harmless for the whole
// process, so that the write fails with its error instead: SIGPIPE (the
// reader of standard output or standard error went away) and SIGXFSZ (a
// write past the file-size limit, which then fails as on a full disk).
// Called first thing by every program; sockets need it too, whatever
// flags they send with.
void ignore_write_signals();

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

  // Waits up to `timeout` for a signal; its number when one came, else 0.
  int wait(std::chrono::milliseconds timeout);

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

}  // namespace velkin::base
