#include "uMailOutbox.h"

#include <utility>

TMailOutbox::TMailOutbox(TSendProc Send) : FSend(std::move(Send)) {}

TMailOutbox::~TMailOutbox() {
  for (;;) {
    Stop();
    std::lock_guard guard(FLock);
    if (!FThread.joinable()) return;
  }
}

void TMailOutbox::Post(const std::string& To, const std::string& Subject, const std::string& Body) {
  std::lock_guard guard(FLock);
  FQueue.push_back({To, Subject, Body});
  // While a Stop waits, its thread is still draining the queue and takes this one too.
  if (!FThread.joinable() && !FStopping) FThread = std::thread(&TMailOutbox::Run, this);
  FChanged.notify_all();
}

void TMailOutbox::Stop() {
  std::thread thread;
  {
    std::lock_guard guard(FLock);
    FStopping = true;
    FChanged.notify_all();
    thread = std::move(FThread);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard guard(FLock);
  FStopping = false;
  // Posted after the old thread had found the queue empty.
  if (!FQueue.empty()) FThread = std::thread(&TMailOutbox::Run, this);
}

void TMailOutbox::WaitIdle() {
  std::unique_lock guard(FLock);
  FChanged.wait(guard, [this] { return FQueue.empty() && FBusy == 0; });
}

std::size_t TMailOutbox::Pending() {
  std::lock_guard guard(FLock);
  return FQueue.size() + FBusy;
}

void TMailOutbox::Run() {
  std::unique_lock guard(FLock);
  for (;;) {
    FChanged.wait(guard, [this] { return !FQueue.empty() || FStopping; });
    if (FQueue.empty()) return;  // stopping, and everything has been sent
    TMail mail = std::move(FQueue.front());
    FQueue.pop_front();
    FBusy = 1;
    guard.unlock();
    try {
      FSend(mail.To, mail.Subject, mail.Body);
    } catch (...) {
      // The send routine reports its own failures; one bad mail must not end the thread.
    }
    guard.lock();
    FBusy = 0;
    FChanged.notify_all();
  }
}
