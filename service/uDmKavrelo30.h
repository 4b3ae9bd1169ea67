#pragma once
// The service module: runs the gateway as the service "Kavrelo30" on the
// platform's service application (status file, timers, SIGTERM and SIGINT as
// the stop control). Start, stop and both timers run in the calling thread,
// which becomes the service thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Service.h"
#include "uDmMain.h"

class TKavrelo30 {
 public:
  static constexpr const char* Name = "Kavrelo30";
  static constexpr const char* DisplayName = "Kavrelo 3.0";

  // Options go to the main data module made at each start; its timers are
  // always this service's.
  explicit TKavrelo30(TdmMain::TOptions Options = {});
  ~TKavrelo30();
  TKavrelo30(const TKavrelo30&) = delete;
  TKavrelo30& operator=(const TKavrelo30&) = delete;

  // Serves the service until it stops: 0 after a stop, 1 when the start
  // failed (also when a run file cannot be written) or the service stopped
  // because the modem was lost (so a supervisor that restarts on failure
  // brings it back), 2 when another instance runs (the reason in error, as
  // for a run file that cannot be written).
  int Run(std::string* error = nullptr);

  // Creates the main data module and starts it; an exception counts as a
  // failed start. After a failed start the module is stopped and freed, and
  // every error logged during the start is reported (ReportFailure), so the
  // reason is seen whatever the log settings.
  void ServiceStart(bool& Started);
  // Stops and frees the main data module.
  void ServiceStop(bool& Stopped);
  // One event-log record for a log entry of the level (4 is dropped).
  void LogEvent(const std::string& text, int level);
  // Asks the service thread to stop; the stop runs there, once, after the
  // caller has returned. Safe from any thread.
  void RequestStop(bool& Stopped);

  // Why the service could not start or run: one line on standard error and an
  // error record in the event log. Safe from any thread.
  static void ReportFailure(const std::string& Reason);

  // The running main data module, or null.
  TdmMain* dmMain() const { return FdmMain.get(); }

 private:
  // Shows a box through the options' own hook, else on standard error and
  // in the event log.
  static void ShowBox(const TBoxProc& Shown, const std::string& Text, int Level);

  TdmMain::TOptions FOptions;
  TMutex FStartBoxesLock;  // boxes may come from the modem's thread
  bool FHoldStartBoxes GUARDED_BY(FStartBoxesLock) = false;
  std::vector<std::string> FStartBoxes GUARDED_BY(FStartBoxesLock);
  platform::service::TServiceApplication FApplication;
  std::unique_ptr<TdmMain> FdmMain;
  bool FStoppedByFailure = false;  // service thread only
};
