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

void TMailOutbox::Stop() { StopBy(nullptr); }

std::vector<TMailOutbox::TMail> TMailOutbox::Stop(std::chrono::milliseconds Budget) {
  const auto deadline = std::chrono::steady_clock::now() + Budget;
  return StopBy(&deadline);
}

std::vector<TMailOutbox::TMail> TMailOutbox::StopBy(const std::chrono::steady_clock::time_point* Deadline) {
  std::vector<TMail> left;
  std::thread thread;
  {
    std::unique_lock guard(FLock);
    FStopping = true;
    FChanged.notify_all();
    if (Deadline != nullptr &&
        !FChanged.wait_until(guard, *Deadline, [this] { return FQueue.empty() && FBusy == 0; })) {
      left.assign(FQueue.begin(), FQueue.end());
      FQueue.clear();
      FCancel = true;
    }
    thread = std::move(FThread);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard guard(FLock);
  FStopping = false;
  FCancel = false;
  // Posted after the old thread had found the queue empty.
  if (!FQueue.empty()) FThread = std::thread(&TMailOutbox::Run, this);
  return left;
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
      FSend(mail.To, mail.Subject, mail.Body, FCancel);
    } catch (...) {
      // The send routine reports its own failures; one bad mail must not end the thread.
    }
    guard.lock();
    FBusy = 0;
    FChanged.notify_all();
  }
}
