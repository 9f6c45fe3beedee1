#pragma once

// Clang's thread-safety analysis (-Wthread-safety): which lock guards which data,
// and which functions need or take it, checked at compile time. Other compilers
// see nothing.

#if defined(__clang__)
#define OVC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OVC_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) OVC_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY OVC_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only while the lock is held.
#define GUARDED_BY(lock) OVC_THREAD_ANNOTATION(guarded_by(lock))
// A function called only with the lock held.
#define REQUIRES(...) OVC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the lock (it takes it itself).
#define EXCLUDES(...) OVC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes or releases the lock.
#define ACQUIRE(...) OVC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OVC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function after which the lock is known to be held (taken by someone else,
// such as a library that calls back with its own lock held).
#define ASSERT_CAPABILITY(lock) OVC_THREAD_ANNOTATION(assert_capability(lock))
