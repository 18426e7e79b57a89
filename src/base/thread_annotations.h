// Clang's thread-safety annotations: which lock guards a field, which lock a
// function expects held or not held. The clang builds check them as errors;
// other compilers see nothing. Header-only and free of any other header, so
// that the pass-thru library can use it too.
#pragma once

#if defined(__clang__)
#define VANTREL_TSA(x) __attribute__((x))
#else
#define VANTREL_TSA(x)
#endif

// A type that is a lock (base::Mutex), or a scoped holder of one.
#define VANTREL_CAPABILITY(name) VANTREL_TSA(capability(name))
#define VANTREL_SCOPED_CAPABILITY VANTREL_TSA(scoped_lockable)
// The field is read and written only with the lock held.
#define VANTREL_GUARDED_BY(lock) VANTREL_TSA(guarded_by(lock))
// What the pointer points to is read and written only with the lock held.
#define VANTREL_PT_GUARDED_BY(lock) VANTREL_TSA(pt_guarded_by(lock))
// Lock order: this lock is taken after (before) the named ones.
#define VANTREL_ACQUIRED_AFTER(...) VANTREL_TSA(acquired_after(__VA_ARGS__))
#define VANTREL_ACQUIRED_BEFORE(...) VANTREL_TSA(acquired_before(__VA_ARGS__))
// The caller holds (does not hold) the lock.
#define VANTREL_REQUIRES(...) VANTREL_TSA(requires_capability(__VA_ARGS__))
#define VANTREL_EXCLUDES(...) VANTREL_TSA(locks_excluded(__VA_ARGS__))
// The function takes, tries to take, or gives up the lock.
#define VANTREL_ACQUIRE(...) VANTREL_TSA(acquire_capability(__VA_ARGS__))
#define VANTREL_TRY_ACQUIRE(...) VANTREL_TSA(try_acquire_capability(__VA_ARGS__))
#define VANTREL_RELEASE(...) VANTREL_TSA(release_capability(__VA_ARGS__))
// The function checks at run time that the lock is held (or says so).
#define VANTREL_ASSERT_CAPABILITY(x) VANTREL_TSA(assert_capability(x))
// The function returns a reference to the lock named.
#define VANTREL_RETURN_CAPABILITY(x) VANTREL_TSA(lock_returned(x))
// The analysis is off for this function: for the few places it cannot
// follow (a lock handed between threads, a wrapper of the standard locks).
#define VANTREL_NO_THREAD_SAFETY_ANALYSIS VANTREL_TSA(no_thread_safety_analysis)
