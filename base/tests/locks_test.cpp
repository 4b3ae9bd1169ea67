#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "uThreadAnnotations.h"

namespace {

// A counter that threads add to, under each kind of exclusive lock.
template <class TLockable>
class TCounter {
 public:
  void Add() {
    TLockGuard guard(FLock);
    ++FValue;
  }
  int Value() {
    TLockGuard guard(FLock);
    return FValue;
  }

 private:
  TLockable FLock;
  int FValue GUARDED_BY(FLock) = 0;
};

template <class TLockable>
int CountFromThreads(int threads, int each) {
  TCounter<TLockable> counter;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (int i = 0; i < each; ++i) counter.Add();
    });
  }
  for (std::thread& thread : running) thread.join();
  return counter.Value();
}

}  // namespace

// Every lock kind keeps the other threads out while it is held: no addition is lost.
TEST(Locks, EachKindKeepsOtherThreadsOut) {
  EXPECT_EQ(CountFromThreads<TMutex>(4, 20000), 80000);
  EXPECT_EQ(CountFromThreads<TRecursiveMutex>(4, 20000), 80000);
  EXPECT_EQ(CountFromThreads<TSharedMutex>(4, 20000), 80000);
}

// Readers hold a shared lock together: the second reader gets in while the
// first still holds it (the first waits for it inside its lock).
TEST(Locks, ReadersShareTheLock) {
  TSharedMutex lock;
  std::mutex seenLock;
  std::condition_variable seen;
  bool secondIn = false;
  std::thread first([&] {
    TSharedLockGuard guard(lock);
    std::unique_lock wait(seenLock);
    seen.wait(wait, [&] { return secondIn; });
  });
  std::thread second([&] {
    TSharedLockGuard guard(lock);
    std::lock_guard in(seenLock);
    secondIn = true;
    seen.notify_all();
  });
  second.join();
  first.join();
  EXPECT_TRUE(secondIn);
}

// A unique lock lets go and takes the lock again, and a condition variable
// waits with it, as the outbox's thread does.
TEST(Locks, AUniqueLockWaitsLetsGoAndRelocks) {
  TMutex lock;
  std::condition_variable changed;
  int value = 0;
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i) {
      TLockGuard guard(lock);
      value = i;
      changed.notify_all();
    }
  });
  TUniqueLock guard(lock);
  changed.wait(guard.Native(), [&] { return value == 3; });
  guard.Unlock();
  if (lock.try_lock()) {  // free while let go
    lock.unlock();
  } else {
    ADD_FAILURE() << "the lock was still held after Unlock";
  }
  guard.Lock();
  EXPECT_EQ(value, 3);
  guard.Unlock();
  producer.join();
  guard.Lock();  // held again for its end
}
