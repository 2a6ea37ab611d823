/*
 * Wraps POSIX signal handling. set_signal_action installs an action with an empty mask and no
 * flags, and ignore_write_signals uses it for SIGPIPE and SIGXFSZ. ShutdownSignals blocks SIGINT
 * and SIGTERM in the constructing thread, takes them with sigtimedwait in wait, and restores the
 * earlier mask in stop.
 */
#include "base/signals.h"

#include <pthread.h>

namespace velkin::base {

void set_signal_action(int sig, void (*action)(int)) {
  struct sigaction setting {};
  setting.sa_handler = action;
  sigemptyset(&setting.sa_mask);
  ::sigaction(sig, &setting, nullptr);
}

void ignore_write_signals() {
  set_signal_action(SIGPIPE, SIG_IGN);
  set_signal_action(SIGXFSZ, SIG_IGN);
}

ShutdownSignals::ShutdownSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

ShutdownSignals::~ShutdownSignals() {
  stop();
}

void ShutdownSignals::stop() {
  if (stopped_) return;
  stopped_ = true;
  const timespec now{0, 0};
  // A zero timeout drains pending signals before unblocking, so unblocking does not deliver them
  // with their default action.
  while (sigtimedwait(&set_, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int ShutdownSignals::wait(std::chrono::milliseconds timeout) {
  // The milliseconds split into seconds and nanoseconds: 1500 gives {1, 500000000}.
  timespec ts{static_cast<time_t>(timeout.count() / 1000),
              static_cast<long>(timeout.count() % 1000) * 1000000};
  const int sig = sigtimedwait(&set_, nullptr, &ts);
  // A timeout or error returns -1 from sigtimedwait, reported as 0.
  return sig > 0 ? sig : 0;
}

}  // namespace velkin::base
