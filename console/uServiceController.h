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

// The state of the service as its status file tells: 1 stopped ... 7
// paused, -1 when it does not run and is not installed or its state cannot be
// read. TServiceController::QueryState also knows the systemd unit.
int QueryServiceState(const std::string& serviceName);

// "Stopped", "Start Pending", "Stop Pending", "Running", "Continue Pending",
// "Pause Pending", "Paused"; "Unknown" for any other value.
QString ServiceStateText(int state);

// How long a worker waits: each pause is the service's wait hint, at least
// MinPause; the whole wait ends after Total. A started service that still
// reads as stopped after StartGrace has failed to start. One systemctl call
// may take Systemctl before it is ended.
struct TServiceWait {
  std::chrono::milliseconds MinPause{100};
  std::chrono::milliseconds Total{std::chrono::minutes(2)};
  std::chrono::milliseconds StartGrace{std::chrono::seconds(10)};
  std::chrono::milliseconds Systemctl{std::chrono::seconds(20)};
};

class TServiceController : public QObject {
  Q_OBJECT
 public:
  // Asks systemctl once whether the service's unit is installed (bounded).
  explicit TServiceController(TServiceWait wait = {}, QObject* parent = nullptr);
  // Ends a running wait, and a systemctl the worker runs, at once and joins
  // the worker.
  ~TServiceController() override;

  // The state as QueryServiceState reads it, except that a service that does
  // not run reads stopped (1) where its systemd unit is installed: systemctl
  // can start it though it was never registered.
  int QueryState() const;
  // The service's systemd unit was installed when last asked (at creation
  // and at each start or stop).
  bool UnitInstalled() const { return FUnitInstalled; }
  // Changes the bounds; only while no worker runs.
  void SetWait(const TServiceWait& wait);

  // Starts a worker that starts (stops) the service and waits for running
  // (stopped). False, and nothing started, while a worker still runs.
  bool RequestStart();
  bool RequestStop();
  // A worker is running.
  bool Busy() const { return FBusy; }
  // The result of the last worker: the service reached the state asked for.
  bool LastResult() const { return FLastResult; }
  // Why the last worker's start or stop request was refused (systemctl's own
  // words, or why the program could not be started or signalled); empty when
  // the request was made. A wait that ends in another state is no refusal.
  std::string LastError() const;
  // The last worker was asked to start the service (else to stop it).
  bool LastRequestWasStart() const { return FLastStart; }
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

  // Sends the request: through systemctl where the unit is installed, else
  // by starting the program or signalling the service; false with the reason.
  bool Request(bool start, std::string& error);

  TServiceWait FWait;
  std::thread FWorker;
  std::atomic<bool> FBusy{false};
  std::atomic<bool> FLastResult{false};
  std::atomic<bool> FLastStart{false};
  std::atomic<bool> FUnitInstalled{false};
  std::atomic<int> FStatusQueries{0};
  // Set by the destructor: ends a systemctl the worker runs.
  std::atomic<bool> FCancel{false};
  mutable std::mutex FMutex;
  std::condition_variable FWake;
  bool FStopping = false;   // guarded by FMutex
  std::string FLastError;   // guarded by FMutex
};
