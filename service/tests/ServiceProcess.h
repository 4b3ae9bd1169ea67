#pragma once
// One run of the real KavreloService30 program as a child of the test, with
// the root and settings the test prepared (TGatewayRig sets KAVRELO_ROOT).
// Killed when the object goes while it still runs.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "Service.h"

namespace servicetesting {

class TServiceProcess {
 public:
  explicit TServiceProcess(const std::string& program, const std::vector<std::string>& arguments = {}) {
    auto exited = std::make_shared<std::promise<int>>();
    FExit = exited->get_future().share();
    FStarted = platform::process::StartProgram(program, arguments, 1,
                                               [exited](pid_t, int status) { exited->set_value(status); });
  }
#ifdef KAVRELO_SERVICE_PROGRAM
  // The program the test target names.
  explicit TServiceProcess(const std::vector<std::string>& arguments = {})
      : TServiceProcess(std::string(KAVRELO_SERVICE_PROGRAM), arguments) {}
#endif
  ~TServiceProcess() {
    if (Running()) {
      kill(FStarted.Pid, SIGKILL);
      FExit.wait();
    }
  }
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  bool Started() const { return FStarted.Result == platform::process::srStarted; }
  bool Running() const {
    return Started() && FExit.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  void Terminate() { kill(FStarted.Pid, SIGTERM); }
  void Kill() { kill(FStarted.Pid, SIGKILL); }
  void Signal(int number) { kill(FStarted.Pid, number); }
  pid_t Pid() const { return FStarted.Pid; }
  // The exit status, or nullopt when it has not ended in time or ended by a signal.
  std::optional<int> ExitStatus(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (FExit.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    int status = FExit.get();
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

 private:
  platform::process::TStarted FStarted;
  std::shared_future<int> FExit;
};

// The state as the program's status file has it, whoever holds the lock.
inline int StatusFileState() {
  std::ifstream file(platform::service::StatusFilePath("Kavrelo30"));
  int state = 0;
  file >> state;
  return state;
}

// The process id the status file names: after a killed run, the new run's
// state counts only once its own id is there.
inline pid_t StatusFilePid() {
  std::ifstream file(platform::service::StatusFilePath("Kavrelo30"));
  long state = 0, checkPoint = 0, waitHint = 0, pid = 0;
  file >> state >> checkPoint >> waitHint >> pid;
  return static_cast<pid_t>(pid);
}

// The status file says running, and names this very process: a run before
// it that ended on a kill or a failure may have left its own "running" there.
inline bool ReportsRunning(const TServiceProcess& service) {
  return StatusFilePid() == service.Pid() && StatusFileState() == platform::service::ssRunning;
}

}  // namespace servicetesting
