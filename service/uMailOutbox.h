#pragma once
// Mail that the modem's event handlers send (notices, forwarded SMS) goes out
// through this queue, on a thread of its own, one mail after another in the
// order posted. A slow or unreachable mail server then never holds up the
// reading of the modem's lines.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TMailOutbox {
 public:
  // Sends one mail and reports its own failure; runs on the outbox's thread.
  using TSendProc = std::function<void(const std::string& To, const std::string& Subject, const std::string& Body)>;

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

  // Waits until every mail posted so far has been handed to the send routine
  // and that routine has returned.
  void WaitIdle();

  // Mails queued and not yet sent, the one being sent included.
  std::size_t Pending();

 private:
  struct TMail {
    std::string To, Subject, Body;
  };
  void Run();

  const TSendProc FSend;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TMail> FQueue;
  std::size_t FBusy = 0;  // 1 while the thread is inside FSend
  bool FStopping = false;
  std::thread FThread;
};
