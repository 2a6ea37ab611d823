#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/thread_annotations.h"

namespace velkin::base {

// A std::mutex that clang's thread safety analysis can follow: fields marked
// GUARDED_BY(mu) are checked against it. Not reentrant. Take it with
// MutexLock; lock() and unlock() are there for the condition variables and
// for the rare hand-over that no scope can express.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the mutex where it cannot see
  // so (code called back under the lock). Checks nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. unlock() lets go of it for
// a while (to run a callback or a task outside the lock) and lock() takes it
// back; the destructor gives it back only if it is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for a Mutex the caller holds (std::condition_variable
// inside). A wait gives the mutex back while it sleeps and holds it again when
// it returns. Waits without a predicate may end without a notification.
//
// A predicate runs with the mutex held, but the analysis cannot see that
// through the call: annotate it when it reads guarded fields,
//   cv_.wait(mu_, [&]() REQUIRES(mu_) { return !queue_.empty(); });
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(Mutex& mu) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.lock);
  }
  template <class Predicate>
  void wait(Mutex& mu, Predicate pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu);
    cv_.wait(lock.lock, std::move(pred));
  }

  template <class C, class D>
  std::cv_status wait_until(Mutex& mu, const std::chrono::time_point<C, D>& t) REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.lock, t);
  }
  // Whether `pred` holds at the end.
  template <class C, class D, class Predicate>
  bool wait_until(Mutex& mu, const std::chrono::time_point<C, D>& t, Predicate pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu);
    return cv_.wait_until(lock.lock, t, std::move(pred));
  }

  template <class R, class P>
  std::cv_status wait_for(Mutex& mu, const std::chrono::duration<R, P>& d) REQUIRES(mu) {
    return wait_until(mu, after(d));
  }
  // Whether `pred` holds at the end.
  template <class R, class P, class Predicate>
  bool wait_for(Mutex& mu, const std::chrono::duration<R, P>& d, Predicate pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(mu, after(d), std::move(pred));
  }

 private:
  // The caller's hold on `mu`, lent to std::condition_variable for one wait
  // and left held (never unlocked here) when the wait returns or throws.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  // Waits for a time are waits until a steady clock time, as in the standard
  // library, so a shifted wall clock cannot stretch them.
  template <class R, class P>
  static std::chrono::steady_clock::time_point after(const std::chrono::duration<R, P>& d) {
    return std::chrono::steady_clock::now() +
           std::chrono::ceil<std::chrono::steady_clock::duration>(d);
  }

  std::condition_variable cv_;
};

// A condition variable for a Mutex whose waits can also end with a
// std::stop_token (std::condition_variable_any inside). As CondVar otherwise.
class CondVarAny {
 public:
  CondVarAny() = default;
  CondVarAny(const CondVarAny&) = delete;
  CondVarAny& operator=(const CondVarAny&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Until `pred` holds or a stop is requested; whether `pred` holds at the
  // end.
  template <class Predicate>
  bool wait(Mutex& mu, std::stop_token stop, Predicate pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait(mu, std::move(stop), std::move(pred));
  }
  template <class Predicate>
  void wait(Mutex& mu, Predicate pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(mu, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace velkin::base
