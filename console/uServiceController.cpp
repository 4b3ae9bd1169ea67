/*
 * Starts and stops the service on a worker thread and polls its status until the state asked for
 * is reached or the wait is given up. FBusy lets only one worker run at a time, and the next Run
 * joins the ended thread before starting another. The destructor ends a running wait in two ways:
 * FStopping under FMutex wakes Pause, and FCancel ends a running systemctl. It then joins the
 * worker. FLastError is shared under FMutex, and the other results are atomics read from the
 * user-interface thread.
 */
#include "uServiceController.h"

#include "Service.h"
#include "Systemd.h"

namespace service = platform::service;

int QueryServiceState(const std::string& serviceName) { return service::QueryServiceStatus(serviceName).State; }

QString ServiceStateText(int state) {
  switch (state) {
    case 1: return QStringLiteral("Stopped");
    case 2: return QStringLiteral("Start Pending");
    case 3: return QStringLiteral("Stop Pending");
    case 4: return QStringLiteral("Running");
    case 5: return QStringLiteral("Continue Pending");
    case 6: return QStringLiteral("Pause Pending");
    case 7: return QStringLiteral("Paused");
    default: return QStringLiteral("Unknown");
  }
}

TServiceController::TServiceController(TServiceWait wait, QObject* parent)
    : QObject(parent),
      FWait(wait),
      FUnitInstalled(service::SystemdUnitInstalled(service::SystemdUnitName(kServiceName))) {}

TServiceController::~TServiceController() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    // Setting FStopping under the mutex means a Pause cannot miss the wake-up between checking the
    // flag and starting to wait.
    FStopping = true;
  }
  FCancel = true;
  FWake.notify_all();
  // The worker uses this object, so it must end before the members are destroyed.
  if (FWorker.joinable()) FWorker.join();
}

int TServiceController::QueryState() const {
  const int state = QueryServiceState(kServiceName);
  // A service that reads unknown counts as stopped when its unit is installed, since systemctl can
  // start it.
  return state == service::ssUnknown && FUnitInstalled ? int(service::ssStopped) : state;
}

void TServiceController::SetWait(const TServiceWait& wait) {
  // The worker reads FWait, so a change while it runs is ignored.
  if (!FBusy) FWait = wait;
}

std::string TServiceController::LastError() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FLastError;
}

bool TServiceController::RequestStart() { return Run(true); }
bool TServiceController::RequestStop() { return Run(false); }

bool TServiceController::Run(bool start) {
  if (FBusy) return false;
  if (FWorker.joinable()) FWorker.join();  // the last worker has ended: it cleared FBusy last
  FBusy = true;
  FLastStart = start;
  FWorker = std::thread([this, start] {
    FLastResult = start ? StartServiceAndWait() : StopServiceAndWait();
    // FBusy is cleared before Done is emitted, so a Done handler may request again. That Run then
    // only waits for this thread to return.
    FBusy = false;
    emit Done();
  });
  return true;
}

bool TServiceController::Request(bool start, std::string& error) {
  const std::string unit = service::SystemdUnitName(kServiceName);
  // The unit's presence is asked again on every request, within the systemctl bound and
  // cancellable by the destructor.
  FUnitInstalled = service::SystemdUnitInstalled(unit, FWait.Systemctl, &FCancel);
  bool requested = false;
  if (FUnitInstalled)
    requested = service::RunSystemctl(start ? "start" : "stop", unit, &error, FWait.Systemctl, &FCancel);
  else
    requested = start ? service::StartService(kServiceName, &error) : service::StopService(kServiceName, &error);
  std::lock_guard<std::mutex> lock(FMutex);
  // A successful request clears the error left by an earlier one.
  FLastError = requested ? std::string() : error;
  return requested;
}

bool TServiceController::StartServiceAndWait() {
  std::string error;
  // When the request is refused, there is no wait and the result is false.
  return Request(true, error) && WaitForState(service::ssRunning);
}

bool TServiceController::StopServiceAndWait() {
  std::string error;
  return Request(false, error) && WaitForState(service::ssStopped);
}

bool TServiceController::WaitForState(int target) {
  const auto now = std::chrono::steady_clock::now;
  const auto deadline = now() + FWait.Total;
  // A spawned service reads as stopped until its process has taken the
  // service lock; after the first other state, or after this grace, a stopped
  // service means that the start failed.
  const auto startGrace = now() + FWait.StartGrace;
  bool seenOtherState = false;
  service::TServiceStatus status = Query();
  // A service that was never registered and runs under no unit reads unknown
  // once it has ended: for a stop, that is the end asked for.
  if (target == service::ssStopped && status.State == service::ssUnknown) status.State = service::ssStopped;
  // An unknown state means the status could not be read, and it ends the wait.
  while (status.State != service::ssUnknown && status.State != target) {
    if (target == service::ssRunning && status.State == service::ssStopped) {
      if (seenOtherState || now() >= startGrace) break;
    } else {
      seenOtherState = true;
    }
    const int lastCheckPoint = status.CheckPoint;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
    if (remaining.count() <= 0) break;
    // The pause is the wait hint clamped between MinPause and the time left. A hint of 0 with
    // MinPause 100 ms gives 100 ms, and a hint of 3000 ms with 1 s left gives 1000 ms.
    const auto pause = std::min(std::max(std::chrono::milliseconds(status.WaitHint), FWait.MinPause), remaining);
    if (!Pause(pause)) break;
    status = Query();
    if (target == service::ssStopped && status.State == service::ssUnknown) status.State = service::ssStopped;
    // A check point lower than the last one ends the wait.
    if (status.CheckPoint < lastCheckPoint) break;
  }
  return status.State == target;
}

service::TServiceStatus TServiceController::Query() {
  service::TServiceStatus status = service::QueryServiceStatus(kServiceName);
  // Applies the same mapping as QueryState, and counts each query so a test can see the worker's
  // progress.
  if (status.State == service::ssUnknown && FUnitInstalled) status.State = service::ssStopped;
  ++FStatusQueries;
  return status;
}

bool TServiceController::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(FMutex);
  // The predicate is true once FStopping is set, even before the wait starts. Negated, that yields
  // false when the controller is being destroyed and true when the full pause has passed.
  return !FWake.wait_for(lock, pause, [this] { return FStopping; });
}
