// Lock rules the compiler checks. Clang's -Wthread-safety reads these
// attributes and rejects a guarded field touched without its lock, a
// function that needs a lock called without it, a lock taken twice or left
// held; other compilers see nothing. The top CMakeLists.txt turns the
// warnings into errors in clang builds.
//
//   Mutex mu;                             a capability (base/mutex.hh)
//   int count GUARDED_BY(mu);             read or written only with mu held
//   Record* record PT_GUARDED_BY(mu);     what it points to: only with mu held
//   void bump() REQUIRES(mu);             the caller holds mu
//   void refresh() EXCLUDES(mu);          the caller must not hold mu (it takes it)
//
// Capabilities are named by expression: a field (`seg->mutex`), a global,
// or a function returning one (`linkMutex()`).
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// On a class: an RAII guard that holds what its constructor acquires.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)

// On data: read or written only with the capability held.
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
// On a pointer: what it points to only with the capability held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order, on a capability's declaration.
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On functions: the caller holds (exclusively, or at least shared) ...
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// ... the function takes and keeps, or lets go of, ...
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// ... takes it when it returns the first argument (true, or a number) ...
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// ... the caller must not hold it (the function takes it itself).
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function returning a capability: which one.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
// On a function: tells the analysis the capability is held from here on.
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))

// Turns the analysis off for one function. Only where the rule cannot be
// said in these terms (a lock's own implementation, state read under
// either of two locks); say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)
