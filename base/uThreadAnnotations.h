#pragma once
// Locks the compiler can check. Under clang the macros below are its
// thread-safety attributes, and a build with -Wthread-safety (the CMake option
// KAVRELO_THREAD_SAFETY_ANALYSIS) rejects a guarded member used without its
// lock, a call to a function without the lock it requires, and a lock taken
// twice or left held. Other compilers see nothing.
//
// The standard library's mutexes carry no attributes, so a member guarded by
// a lock uses the mutexes below, and the scoped locks below take them: a
// std::lock_guard is invisible to the analysis.
//
// What the analysis cannot see: a lambda's body is a function of its own, so
// a lambda that touches guarded members names the lock it runs under
// ([&]() REQUIRES(FLock) {...}); and a condition variable's wait lets go of
// the lock and takes it again inside the call, which the analysis reads as
// held throughout, as the caller does.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KAVRELO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KAVRELO_THREAD_ATTRIBUTE(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(x) KAVRELO_THREAD_ATTRIBUTE(capability(x))
// A class whose objects take a lock for their lifetime.
#define SCOPED_CAPABILITY KAVRELO_THREAD_ATTRIBUTE(scoped_lockable)
// A member read and written only with the lock held.
#define GUARDED_BY(x) KAVRELO_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer member whose target is used only with the lock held.
#define PT_GUARDED_BY(x) KAVRELO_THREAD_ATTRIBUTE(pt_guarded_by(x))
// Lock order: this lock is taken before (after) the ones named. For the
// reader: clang checks the order only with -Wthread-safety-beta.
#define ACQUIRED_BEFORE(...) KAVRELO_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KAVRELO_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
// The caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) KAVRELO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KAVRELO_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// The function takes the lock and returns with it held.
#define ACQUIRE(...) KAVRELO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KAVRELO_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
// The function lets go of a lock the caller held.
#define RELEASE(...) KAVRELO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KAVRELO_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the value given.
#define TRY_ACQUIRE(...) KAVRELO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) KAVRELO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) KAVRELO_THREAD_ATTRIBUTE(lock_returned(x))
// The function is not checked: for the lock types' own insides only.
#define NO_THREAD_SAFETY_ANALYSIS KAVRELO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

// std::mutex or std::recursive_mutex as a lock the analysis knows. Still a
// standard lockable (lock, unlock, try_lock), and Native gives the standard
// mutex itself for a std::condition_variable.
template <class TStdMutex>
class CAPABILITY("mutex") TBasicMutex {
 public:
  TBasicMutex() = default;
  TBasicMutex(const TBasicMutex&) = delete;
  TBasicMutex& operator=(const TBasicMutex&) = delete;

  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { FMutex.lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return FMutex.try_lock(); }
  TStdMutex& Native() { return FMutex; }

 private:
  TStdMutex FMutex;
};

using TMutex = TBasicMutex<std::mutex>;
// The analysis takes a second lock of a held recursive mutex for a mistake:
// a function that runs with it held calls the private ...Locked forms.
using TRecursiveMutex = TBasicMutex<std::recursive_mutex>;

// std::shared_mutex: many readers or one writer.
class CAPABILITY("shared mutex") TSharedMutex {
 public:
  TSharedMutex() = default;
  TSharedMutex(const TSharedMutex&) = delete;
  TSharedMutex& operator=(const TSharedMutex&) = delete;

  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { FMutex.lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { FMutex.unlock(); }
  void lock_shared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS { FMutex.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS { FMutex.unlock_shared(); }

 private:
  std::shared_mutex FMutex;
};

// Holds a TMutex, TRecursiveMutex or TSharedMutex (exclusively) from its
// creation to its end, as std::lock_guard does.
template <class TLockable>
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TLockable& Mutex) ACQUIRE(Mutex) : FMutex(Mutex) { FMutex.lock(); }
  ~TLockGuard() RELEASE() { FMutex.unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TLockable& FMutex;
};

// Holds a TSharedMutex shared from its creation to its end, as std::shared_lock does.
class SCOPED_CAPABILITY TSharedLockGuard {
 public:
  explicit TSharedLockGuard(TSharedMutex& Mutex) ACQUIRE_SHARED(Mutex) : FMutex(Mutex) { FMutex.lock_shared(); }
  ~TSharedLockGuard() RELEASE() { FMutex.unlock_shared(); }
  TSharedLockGuard(const TSharedLockGuard&) = delete;
  TSharedLockGuard& operator=(const TSharedLockGuard&) = delete;

 private:
  TSharedMutex& FMutex;
};

// Holds a TMutex like std::unique_lock: it may let go and take it again, and
// Native is the std::unique_lock a std::condition_variable waits with.
class SCOPED_CAPABILITY TUniqueLock {
 public:
  explicit TUniqueLock(TMutex& Mutex) ACQUIRE(Mutex) NO_THREAD_SAFETY_ANALYSIS : FLock(Mutex.Native()) {}
  ~TUniqueLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
  TUniqueLock(const TUniqueLock&) = delete;
  TUniqueLock& operator=(const TUniqueLock&) = delete;

  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { FLock.unlock(); }
  void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { FLock.lock(); }
  std::unique_lock<std::mutex>& Native() { return FLock; }

 private:
  std::unique_lock<std::mutex> FLock;
};
