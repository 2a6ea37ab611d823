#pragma once

// Lock annotations for clang's thread safety analysis (-Wthread-safety): they
// say which mutex guards a field and which mutexes a function needs, takes or
// gives back, and clang checks every access at compile time. They expand to
// nothing for other compilers. The build configured with
// -DVELKIN_THREAD_SAFETY=ON compiles the libraries with clang and turns every
// finding into an error.
//
// std::mutex carries no annotations under libstdc++, so annotated state uses
// base::Mutex and base::MutexLock (base/mutex.h):
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   std::unique_ptr<Item> item_ PT_GUARDED_BY(mu_);  // the pointee is guarded
//   void add() EXCLUDES(mu_);                       // takes mu_ itself
//   void add_locked() REQUIRES(mu_);                // caller holds mu_
//
// NO_THREAD_SAFETY_ANALYSIS switches the check off for one function: use it
// only with a comment that says why the access is safe.

#if defined(__clang__)
#define VELKIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELKIN_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (mutexes) named `x` in messages.
#ifndef CAPABILITY
#define CAPABILITY(x) VELKIN_THREAD_ANNOTATION(capability(x))
#endif

// On a class: an RAII object that holds a capability for its lifetime.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY VELKIN_THREAD_ANNOTATION(scoped_lockable)
#endif

// On a field: read and written only while `x` is held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) VELKIN_THREAD_ANNOTATION(guarded_by(x))
#endif

// On a pointer field: what it points to is used only while `x` is held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) VELKIN_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// On a mutex field: the lock order between mutexes.
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) VELKIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) VELKIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

// On a function: the caller must hold the capabilities (exclusively, or at
// least shared).
#ifndef REQUIRES
#define REQUIRES(...) VELKIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) VELKIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

// On a function: takes the capabilities and returns holding them; on a
// member function without arguments, the object itself.
#ifndef ACQUIRE
#define ACQUIRE(...) VELKIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) VELKIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif

// On a function: gives back capabilities the caller held.
#ifndef RELEASE
#define RELEASE(...) VELKIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) VELKIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif

// On a function: takes the capabilities when it returns `success`.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) VELKIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE_SHARED
#define TRY_ACQUIRE_SHARED(...) VELKIN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#endif

// On a function: the caller must not hold the capabilities (the function
// takes them itself, and they are not reentrant).
#ifndef EXCLUDES
#define EXCLUDES(...) VELKIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// On a function: from its call on, the analysis takes the capability as held
// (for code that holds it where the analysis cannot see, such as a callback).
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) VELKIN_THREAD_ANNOTATION(assert_capability(x))
#endif
#ifndef ASSERT_SHARED_CAPABILITY
#define ASSERT_SHARED_CAPABILITY(x) VELKIN_THREAD_ANNOTATION(assert_shared_capability(x))
#endif

// On a function: it returns (a reference to) the capability `x`.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) VELKIN_THREAD_ANNOTATION(lock_returned(x))
#endif

// On a function: not checked.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS VELKIN_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
