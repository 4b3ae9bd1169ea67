#pragma once
// Mail that the modem's event handlers send (notices, forwarded SMS) goes out
// through this queue, on a thread of its own, one mail after another in the
// order posted. A slow or unreachable mail server then never holds up the
// reading of the modem's lines, and the queue is bounded: while the server
// does not take mail, the oldest queued mails make room for new ones.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uThreadAnnotations.h"

class TMailOutbox {
 public:
  // Sends one mail and reports its own failure; runs on the outbox's thread.
  // Cancel turns true when a bounded Stop runs out of time: the send should
  // then end as soon as it can.
  using TSendProc = std::function<void(const std::string& To, const std::string& Subject, const std::string& Body,
                                       const std::atomic<bool>& Cancel)>;

  struct TMail {
    std::string To, Subject, Body;
  };

  // The most mails, and the most bytes of their texts, queued at once.
  static constexpr std::size_t kMaxQueued = 1000;
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

  explicit TMailOutbox(TSendProc Send, std::size_t MaxQueued = kMaxQueued,
                       std::size_t MaxQueuedBytes = kMaxQueuedBytes);
  // Stop.
  ~TMailOutbox();
  TMailOutbox(const TMailOutbox&) = delete;
  TMailOutbox& operator=(const TMailOutbox&) = delete;

  // Queues one mail and returns at once; the thread starts with the first
  // mail, and again with the first after a Stop. Returns the oldest queued
  // mails it dropped to stay within the bounds, oldest first, for the caller
  // to report; the mail just posted is always kept.
  // The texts are taken over: a long body is queued without a copy.
  std::vector<TMail> Post(std::string To, std::string Subject, std::string Body);

  // Sends what is queued, then ends the thread. Later posts start a new one.
  void Stop();
  // Stop, given at most Budget: then the mail being sent is cancelled, the
  // rest is not sent, and those are returned, oldest first.
  std::vector<TMail> Stop(std::chrono::milliseconds Budget);

  // Waits until every mail posted so far has been handed to the send routine
  // and that routine has returned.
  void WaitIdle();

  // Mails queued and not yet sent, the one being sent included.
  std::size_t Pending();

 private:
  void Run() EXCLUDES(FLock);
  // Ends the thread once the queue is empty or, with a deadline, once the
  // deadline has passed; returns what was left.
  std::vector<TMail> StopBy(const std::chrono::steady_clock::time_point* Deadline) EXCLUDES(FLock);

  static std::size_t SizeOf(const TMail& Mail);

  const TSendProc FSend;
  const std::size_t FMaxQueued;
  const std::size_t FMaxQueuedBytes;
  TMutex FLock;
  std::size_t FQueuedBytes GUARDED_BY(FLock) = 0;  // SizeOf every mail in FQueue
  std::condition_variable FChanged;
  std::deque<TMail> FQueue GUARDED_BY(FLock);
  std::size_t FBusy GUARDED_BY(FLock) = 0;  // 1 while the thread is inside FSend
  bool FStopping GUARDED_BY(FLock) = false;
  std::atomic<bool> FCancel{false};  // the send in progress should end
  std::thread FThread GUARDED_BY(FLock);
};
