#pragma once
// The real KavreloService30 for the console's tests: a gateway rig (temporary
// root, SQLite database, modem emulator as COM1, settings) and the program
// started on it as a child, with its control port moved to a free port that
// the console's client finds through KAVRELO_CONTROL_PORT.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Process.h"
#include "Service.h"
#include "ServiceTesting.h"

namespace consoletesting {

// The state the status file holds (the service need not be installed).
inline int StatusFileState() {
  std::ifstream file(platform::service::StatusFilePath("Kavrelo30"));
  int state = 0;
  file >> state;
  return state;
}

class TRunningService {
 public:
  // Writes the test settings (after `change`) and starts the service; Running()
  // tells whether it reached the running state.
  explicit TRunningService(const std::function<void(TSettings&)>& change = {}) {
    FControlPort = servicetesting::FreePort();
    setenv("KAVRELO_CONTROL_PORT", std::to_string(FControlPort).c_str(), 1);
    FRig.WriteSettings(servicetesting::FreePort(), change);
    const auto started = FChild.Start(KAVRELO_SERVICE_PROGRAM, {}, platform::process::TStartOptions{});
    FPid = started.Result == platform::process::srStarted ? started.Pid : -1;
    FRunning = FPid > 0 && servicetesting::Eventually([] { return StatusFileState() == platform::service::ssRunning; },
                                                      std::chrono::seconds(30));
  }
  ~TRunningService() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      FChild.Wait();
    }
    unsetenv("KAVRELO_CONTROL_PORT");
  }
  TRunningService(const TRunningService&) = delete;
  TRunningService& operator=(const TRunningService&) = delete;

  bool Running() const { return FRunning; }
  std::uint16_t ControlPort() const { return FControlPort; }
  servicetesting::TGatewayRig& Rig() { return FRig; }

 private:
  servicetesting::TGatewayRig FRig;
  std::uint16_t FControlPort = 0;
  platform::process::TChild FChild;
  pid_t FPid = -1;
  bool FRunning = false;
};

}  // namespace consoletesting
