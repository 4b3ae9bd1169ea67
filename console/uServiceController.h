#pragma once
// Starting, stopping and watching the gateway service "Kavrelo30" from the
// console. A start or stop runs on a worker thread of its own, which waits
// until the service reaches the state asked for, a status query fails, the
// check point goes back, or the total wait bound passes; the window learns of
// its end through Done, delivered on the user-interface thread.

#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Service.h"

// The service's name as its program registers it.
inline constexpr const char* kServiceName = "Kavrelo30";

// The state of the service: 1 stopped ... 7 paused, -1 when it is not
// installed or its state cannot be read.
int QueryServiceState(const std::string& serviceName);

// "Stopped", "Start Pending", "Stop Pending", "Running", "Continue Pending",
// "Pause Pending", "Paused"; "Unknown" for any other value.
QString ServiceStateText(int state);

// How long a worker waits: each pause is the service's wait hint, at least
// MinPause; the whole wait ends after Total. A started service that still
// reads as stopped after StartGrace has failed to start.
struct TServiceWait {
  std::chrono::milliseconds MinPause{100};
  std::chrono::milliseconds Total{std::chrono::minutes(2)};
  std::chrono::milliseconds StartGrace{std::chrono::seconds(10)};
};

class TServiceController : public QObject {
  Q_OBJECT
 public:
  explicit TServiceController(TServiceWait wait = {}, QObject* parent = nullptr);
  // Ends a running wait at once and joins the worker.
  ~TServiceController() override;

  // Starts a worker that starts (stops) the service and waits for running
  // (stopped). False, and nothing started, while a worker still runs.
  bool RequestStart();
  bool RequestStop();
  // A worker is running.
  bool Busy() const { return FBusy; }
  // The result of the last worker: the service reached the state asked for.
  bool LastResult() const { return FLastResult; }
  // How many status queries the workers have made, so a test can tell that a
  // worker has seen a state.
  int StatusQueries() const { return FStatusQueries; }

 signals:
  // A worker ended; delivered on the thread this object lives in.
  void Done();

 private:
  bool Run(bool start);
  bool StartServiceAndWait();
  bool StopServiceAndWait();
  // Waits for the target state as the service reports it; true when reached.
  bool WaitForState(int target);
  // Sleeps for the pause or until the controller is destroyed; false then.
  bool Pause(std::chrono::milliseconds pause);
  platform::service::TServiceStatus Query();

  TServiceWait FWait;
  std::thread FWorker;
  std::atomic<bool> FBusy{false};
  std::atomic<bool> FLastResult{false};
  std::atomic<int> FStatusQueries{0};
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FStopping = false;  // guarded by FMutex
};
