#pragma once
// Mail that the modem's event handlers send (notices, forwarded SMS) goes out
// through this queue, on a thread of its own, one mail after another in the
// order posted. A slow or unreachable mail server then never holds up the
// reading of the modem's lines.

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

  explicit TMailOutbox(TSendProc Send);
  // Stop.
  ~TMailOutbox();
  TMailOutbox(const TMailOutbox&) = delete;
  TMailOutbox& operator=(const TMailOutbox&) = delete;

  // Queues one mail and returns at once; the thread starts with the first
  // mail, and again with the first after a Stop.
  void Post(const std::string& To, const std::string& Subject, const std::string& Body);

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
  void Run();
  // Ends the thread once the queue is empty or, with a deadline, once the
  // deadline has passed; returns what was left.
  std::vector<TMail> StopBy(const std::chrono::steady_clock::time_point* Deadline);

  const TSendProc FSend;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TMail> FQueue;
  std::size_t FBusy = 0;  // 1 while the thread is inside FSend
  bool FStopping = false;
  std::atomic<bool> FCancel{false};  // the send in progress should end
  std::thread FThread;
};
