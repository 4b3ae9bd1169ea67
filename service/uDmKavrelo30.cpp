#include "uDmKavrelo30.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "EventLog.h"
#include "Prompt.h"

TKavrelo30::TKavrelo30(TdmMain::TOptions Options) : FOptions(std::move(Options)), FApplication(Name) {
  FOptions.Timers.SetTimer = [this](std::chrono::milliseconds interval, std::function<void()> onTimer) {
    return FApplication.SetTimer(interval, std::move(onTimer));
  };
  FOptions.Timers.StopTimer = [this](int id) { FApplication.StopTimer(id); };
}

TKavrelo30::~TKavrelo30() = default;

int TKavrelo30::Run(std::string* error) {
  FStoppedByFailure = false;
  const int status = FApplication.Run(
      [this] {
        bool started = false;
        ServiceStart(started);
        return started;
      },
      [this] {
        bool stopped = false;
        ServiceStop(stopped);
      },
      error);
  return status == 0 && FStoppedByFailure ? 1 : status;
}

void TKavrelo30::ServiceStart(bool& Started) {
  Started = false;
  // The errors of the start: a failed database connect, for one, is only
  // logged, and with file logging off (the default) would be seen nowhere.
  std::mutex reasonsLock;  // modem events may log while the start runs
  std::vector<std::string> reasons;
  auto watchStart = [&](const std::string& message, int level, const std::string& details) {
    if (level != llError) return;
    std::lock_guard guard(reasonsLock);
    reasons.push_back(details.empty() || details == kNoDetails ? message : message + ": " + details);
  };
  try {
    FdmMain = std::make_unique<TdmMain>(FOptions);
    FdmMain->ServiceLog().SetOnEntry(watchStart);
    Started = FdmMain->StartService();
    FdmMain->ServiceLog().SetOnEntry({});
  } catch (const std::exception& e) {
    std::lock_guard guard(reasonsLock);
    reasons.push_back(std::string("Service failed on start: ") + e.what());
  } catch (...) {
    std::lock_guard guard(reasonsLock);
    reasons.push_back("Service failed on start: unknown exception");
  }
  if (Started) {
    FdmMain->SetOnLog([this](const std::string& text, int level) { LogEvent(text, level); });
    FdmMain->SetOnStopRequest([this](bool& Stopped) { RequestStop(Stopped); });
    // A PIN entry cancelled while the start ran asked for a stop nobody heard.
    if (FdmMain->FatalStopRequested()) FApplication.RequestStop();
    return;
  }
  // Releases what the start opened; the service then ends.
  if (FdmMain) FdmMain->ServiceLog().SetOnEntry({});
  FdmMain.reset();  // the destructor runs the stop sequence first
  std::lock_guard guard(reasonsLock);
  if (reasons.empty()) reasons.push_back("the start did not succeed");
  for (const std::string& reason : reasons) ReportFailure("Start failed: " + reason);
}

void TKavrelo30::ReportFailure(const std::string& Reason) {
  platform::prompt::ShowMessage(std::string(DisplayName) + " Service", Reason, llError,
                                [](const std::string& text, int level) { platform::eventlog::LogEvent(text, level); });
}

void TKavrelo30::ServiceStop(bool& Stopped) {
  if (FdmMain && (FdmMain->ModemLostStop() || FdmMain->JournalLostStop())) FStoppedByFailure = true;
  if (FdmMain) FdmMain->StopService();
  FdmMain.reset();
  Stopped = true;
}

void TKavrelo30::LogEvent(const std::string& text, int level) { platform::eventlog::LogEvent(text, level); }

void TKavrelo30::RequestStop(bool& Stopped) {
  FApplication.RequestStop();
  Stopped = true;
}
