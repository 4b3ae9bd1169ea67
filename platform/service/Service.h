#pragma once
// The service control manager of this platform: a service is a program that
// runs in the foreground and reports its state to KavreloRoot()/run/<name>.status,
// one line "state checkpoint waithint pid", written atomically. While it runs it
// holds an exclusive lock on run/<name>.lock, which is how others tell a live
// service from a stale status line or a reused process id. It is installed
// when its record exists under the registry key
// SYSTEM\CurrentControlSet\Services\<name>.
//
// The service's side: TServiceApplication, ReportServiceStatus, InstallService,
// UninstallService, ParseServiceSwitches. The controller's side (the console):
// QueryServiceStatus, StartService, StopService.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::service {

// States as the service control manager numbers them.
enum TServiceState : int {
  ssUnknown = -1,  // not installed, or the state cannot be read
  ssStopped = 1,
  ssStartPending = 2,
  ssStopPending = 3,
  ssRunning = 4,
  ssContinuePending = 5,
  ssPausePending = 6,
  ssPaused = 7,
};

struct TServiceStatus {
  int State = ssUnknown;
  int CheckPoint = 0;
  int WaitHint = 0;  // milliseconds until the next check point is due
  pid_t ProcessId = 0;
};

// The registry key of a service's record, e.g. "SYSTEM\\CurrentControlSet\\Services\\Kavrelo30".
std::string ServiceKeyPath(const std::string& serviceName);
// KavreloRoot()/run/<name>.status
std::filesystem::path StatusFilePath(const std::string& serviceName);

// ---------------------------------------------------------------- installing

struct TServiceRecord {
  std::string DisplayName;
  std::filesystem::path ImagePath;  // the program started by StartService
  bool AutomaticStart = true;
};

// Writes the record (replacing an earlier one). False with the reason in error.
bool InstallService(const std::string& serviceName, const TServiceRecord& record, std::string* error = nullptr);
// Removes the record; a service that is not installed is an error.
bool UninstallService(const std::string& serviceName, std::string* error = nullptr);
// The record, or false when the service is not installed.
bool ReadServiceRecord(const std::string& serviceName, TServiceRecord& record);

// The service program's switches: "INSTALL", "UNINSTALL" and "SILENT", each
// after "/" or "-", in any letter case. Every other argument is collected in
// Unknown, in order.
struct TServiceSwitches {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
  std::vector<std::string> Unknown;
};
TServiceSwitches ParseServiceSwitches(int argc, const char* const argv[]);

// ---------------------------------------------------------------- the service's side

// Writes the status line atomically (temporary file, fsync, rename), creating
// run/ when needed. The process id is the caller's. run/ is made for the
// administrators' group and the status and lock files are readable by it
// (KavreloRoot.h), so a console can follow the service.
bool ReportServiceStatus(const std::string& serviceName, int state, int checkPoint, int waitHint,
                         std::string* error = nullptr);

// Runs a service in the calling thread, which becomes the service thread:
// start, timers and stop all run in it.
class TServiceApplication {
 public:
  // Runs in the service thread. True when the service may run.
  using TStartHandler = std::function<bool()>;
  // Runs in the service thread after a stop request or a failed start.
  using TStopHandler = std::function<void()>;

  explicit TServiceApplication(std::string serviceName, std::chrono::milliseconds waitHint = std::chrono::seconds(5));
  ~TServiceApplication();
  TServiceApplication(const TServiceApplication&) = delete;
  TServiceApplication& operator=(const TServiceApplication&) = delete;

  // Blocks SIGTERM and SIGINT for the process (call it before any other
  // thread is made, so they all inherit the mask), takes the service lock,
  // reports start pending, runs onStart and, when it succeeds, reports
  // running and serves timers, posted work and stop requests until SIGTERM,
  // SIGINT or RequestStop; then reports stop pending, runs onStop and reports
  // stopped. A failed start reports stopped without calling onStop (the start
  // handler cleans up after itself). Returns 0 after a stop, 1 when the start
  // failed, also when run/ or the status cannot be written (a cause that may
  // pass), and 2 when another instance holds the lock; the reason of 2, and
  // of a 1 before the start handler ran, in error.
  int Run(const TStartHandler& onStart, const TStopHandler& onStop, std::string* error = nullptr);

  // Asks the service thread to stop; safe from any thread, including the
  // service thread itself. The stop runs once, after the caller has returned.
  void RequestStop();
  // Runs work in the service thread, after the current handler has returned.
  void Post(std::function<void()> work);

  // A repeating timer served by the service thread; returns its id. The first
  // tick comes one interval after SetTimer. Ticks stop at StopTimer and when
  // Run returns.
  int SetTimer(std::chrono::milliseconds interval, std::function<void()> onTimer);
  void StopTimer(int id);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// ---------------------------------------------------------------- the controller's side

// The service's state: while a live process holds the service lock, the
// status line as written (ssStartPending while there is none yet), whether or
// not the service is installed; otherwise ssStopped when it is installed,
// whatever the status line says, and ssUnknown (-1) when it is not.
TServiceStatus QueryServiceStatus(const std::string& serviceName);

// Starts the installed program in a session of its own, with no arguments,
// standard streams on /dev/null and none of the caller's other descriptors
// (a console's sockets and database handles stay its own), and returns once it is started (not yet
// running: follow it with QueryServiceStatus). False when the service is not
// installed, is not stopped, or the program cannot be started.
bool StartService(const std::string& serviceName, std::string* error = nullptr);

// Sends SIGTERM to the running service, installed or not. False when no live
// service process is found.
bool StopService(const std::string& serviceName, std::string* error = nullptr);

}  // namespace platform::service
