/*
 * Blocks interrupt and termination in the constructing thread and keeps its earlier mask; wait
 * takes one with sigtimedwait, and stop drains any still pending before restoring that mask.
 */
#include "host/signals.h"

#include <pthread.h>

namespace velkin::host {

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
  while (sigtimedwait(&set_, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool ShutdownSignals::wait(std::chrono::milliseconds timeout) {
  // 100 ms becomes 0 s and 100,000,000 ns.
  timespec ts{static_cast<time_t>(timeout.count() / 1000),
              static_cast<long>(timeout.count() % 1000) * 1000000};
  return sigtimedwait(&set_, nullptr, &ts) > 0;
}

}  // namespace velkin::host
