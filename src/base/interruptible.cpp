#include "base/interruptible.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <thread>

#include "base/signals.h"

namespace velkin::base {

namespace {

using namespace std::chrono_literals;

// How long the watcher waits between two looks at whether the work is over;
// it bounds how long a finished run waits for the watcher to end.
constexpr auto kWatchStep = 20ms;

// Ends the process by `sig` with the default action, as if it had never been
// caught.
[[noreturn]] void end_by(int sig) {
  set_signal_action(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the signal's default action was changed under us
}

}  // namespace

void run_interruptible(Context::Clock::duration timeout,
                       const std::function<void(const Context&)>& work) {
  // Blocked before the Context exists: its deadline may start a thread.
  ShutdownSignals signals;
  auto [ctx, cancel] = Context::background().with_timeout(timeout);
  std::atomic<bool> over{false};
  std::atomic<int> taken{0};
  std::thread watcher([&, cancel = cancel] {
    while (!over.load()) {
      if (const int sig = signals.wait(kWatchStep)) {
        taken = sig;
        cancel();
        return;
      }
    }
  });
  std::exception_ptr failure;
  try {
    work(ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  over = true;
  watcher.join();
  cancel();
  signals.stop();
  if (!failure) return;
  if (const int sig = taken.load()) end_by(sig);
  std::rethrow_exception(failure);
}

}  // namespace velkin::base
