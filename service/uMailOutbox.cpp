/*
 * Queues mails and sends them one at a time, oldest first, on a worker thread that Post starts.
 * The queue is bounded by mail count and by total text bytes. Stop lets the worker drain the queue
 * and then joins it. A bounded Stop instead clears the queue, returns what was left, and sets
 * FCancel for the send in progress. FLock guards the queue, FBusy, FStopping and the thread, and
 * FChanged wakes the worker, stoppers and WaitIdle.
 */
#include "uMailOutbox.h"

#include <algorithm>
#include <utility>

// A MaxQueued of 0 becomes 1.
TMailOutbox::TMailOutbox(TSendProc Send, std::size_t MaxQueued, std::size_t MaxQueuedBytes)
    : FSend(std::move(Send)), FMaxQueued(std::max<std::size_t>(MaxQueued, 1)), FMaxQueuedBytes(MaxQueuedBytes) {}

std::size_t TMailOutbox::SizeOf(const TMail& Mail) { return Mail.To.size() + Mail.Subject.size() + Mail.Body.size(); }

TMailOutbox::~TMailOutbox() {
  // StopBy restarts the thread if mail arrived while it joined, so the loop repeats until no
  // thread is left.
  for (;;) {
    Stop();
    TLockGuard guard(FLock);
    if (!FThread.joinable()) return;
  }
}

std::vector<TMailOutbox::TMail> TMailOutbox::Post(std::string To, std::string Subject, std::string Body) {
  std::vector<TMail> dropped;
  TLockGuard guard(FLock);
  FQueue.push_back({std::move(To), std::move(Subject), std::move(Body)});
  FQueuedBytes += SizeOf(FQueue.back());
  // With a limit of 2 and A, B queued, posting C drops A. A single mail over the byte bound is
  // still kept.
  while (FQueue.size() > 1 && (FQueue.size() > FMaxQueued || FQueuedBytes > FMaxQueuedBytes)) {
    FQueuedBytes -= SizeOf(FQueue.front());
    dropped.push_back(std::move(FQueue.front()));
    FQueue.pop_front();
  }
  // While a Stop waits, its thread is still draining the queue and takes this one too.
  if (!FThread.joinable() && !FStopping) FThread = std::thread(&TMailOutbox::Run, this);
  FChanged.notify_all();
  return dropped;
}

void TMailOutbox::Stop() { StopBy(nullptr); }

std::vector<TMailOutbox::TMail> TMailOutbox::Stop(std::chrono::milliseconds Budget) {
  const auto deadline = std::chrono::steady_clock::now() + Budget;
  return StopBy(&deadline);
}

std::vector<TMailOutbox::TMail> TMailOutbox::StopBy(const std::chrono::steady_clock::time_point* Deadline) {
  std::vector<TMail> left;
  std::thread thread;
  {
    TUniqueLock guard(FLock);
    FStopping = true;
    FChanged.notify_all();
    // The wait fails only if the queue is not idle at the deadline.
    if (Deadline != nullptr &&
        !FChanged.wait_until(guard.Native(), *Deadline,
                             [this]() REQUIRES(FLock) { return FQueue.empty() && FBusy == 0; })) {
      left.assign(FQueue.begin(), FQueue.end());
      FQueue.clear();
      FQueuedBytes = 0;
      FCancel = true;
    }
    // The thread is joined outside the lock because Run must take FLock to finish.
    thread = std::move(FThread);
  }
  if (thread.joinable()) thread.join();
  TLockGuard guard(FLock);
  FStopping = false;
  FCancel = false;
  // Posted after the old thread had found the queue empty.
  if (!FQueue.empty()) FThread = std::thread(&TMailOutbox::Run, this);
  return left;
}

void TMailOutbox::WaitIdle() {
  TUniqueLock guard(FLock);
  FChanged.wait(guard.Native(), [this]() REQUIRES(FLock) { return FQueue.empty() && FBusy == 0; });
}

std::size_t TMailOutbox::Pending() {
  TLockGuard guard(FLock);
  return FQueue.size() + FBusy;
}

void TMailOutbox::Run() {
  TUniqueLock guard(FLock);
  for (;;) {
    FChanged.wait(guard.Native(), [this]() REQUIRES(FLock) { return !FQueue.empty() || FStopping; });
    // While stopping, the worker still sends everything queued before it returns.
    if (FQueue.empty()) return;  // stopping, and everything has been sent
    TMail mail = std::move(FQueue.front());
    FQueue.pop_front();
    FQueuedBytes -= SizeOf(mail);
    FBusy = 1;
    // The lock is released so that a slow send does not block Post, Pending or Stop.
    guard.Unlock();
    try {
      FSend(mail.To, mail.Subject, mail.Body, FCancel);
    } catch (...) {
      // The send routine reports its own failures; one bad mail must not end the thread.
    }
    guard.Lock();
    FBusy = 0;
    FChanged.notify_all();
  }
}
