#include "uDmKavrelo30.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "EventLog.h"
#include "Prompt.h"

TKavrelo30::TKavrelo30(TdmMain::TOptions Options) : FOptions(std::move(Options)), FApplication(Name) {
  // The error boxes of a start are held back while it runs: a start that
  // fails tells them once, as its reason, and one that goes on shows them.
  FOptions.Box = [this, shown = std::move(FOptions.Box)](const std::string& text, int level) {
    {
      TLockGuard guard(FStartBoxesLock);
      if (FHoldStartBoxes && level == llError) {
        FStartBoxes.push_back(text);
        return;
      }
    }
    ShowBox(shown, text, level);
  };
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
  {
    TLockGuard guard(FStartBoxesLock);
    FHoldStartBoxes = true;
    FStartBoxes.clear();
  }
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
  std::vector<std::string> boxes;
  {
    TLockGuard guard(FStartBoxesLock);
    FHoldStartBoxes = false;
    boxes.swap(FStartBoxes);
  }
  if (Started) {
    for (const std::string& box : boxes) FOptions.Box(box, llError);
    FdmMain->SetOnLog([this](const std::string& text, int level) { LogEvent(text, level); });
    FdmMain->SetOnStopRequest([this](bool& Stopped) { RequestStop(Stopped); });
    // A PIN entry cancelled while the start ran asked for a stop nobody heard.
    if (FdmMain->FatalStopRequested()) FApplication.RequestStop();
    return;
  }
  // Releases what the start opened; the service then ends.
  if (FdmMain) FdmMain->ServiceLog().SetOnEntry({});
  FdmMain.reset();  // the destructor runs the stop sequence first
  // One record for the failed start: the box's text, in the words the
  // administrator knows, then the errors logged beside it that it does not
  // already say (the mail module's own reason, for one). Without a box (a
  // database that cannot be opened shows none) the logged errors are it.
  std::lock_guard guard(reasonsLock);
  std::string told;
  for (const std::string& box : boxes) told += (told.empty() ? "" : "\r\n") + box;
  for (const std::string& reason : reasons) {
    const bool boxSaysIt = std::any_of(boxes.begin(), boxes.end(), [&](const std::string& box) {
      return reason.compare(0, box.find('\r'), box, 0, box.find('\r')) == 0;
    });
    if (!boxSaysIt && told.find(reason) == std::string::npos) told += (told.empty() ? "" : "\r\n") + reason;
  }
  if (told.empty()) told = "the start did not succeed";
  ReportFailure("Start failed: " + told);
}

void TKavrelo30::ShowBox(const TBoxProc& Shown, const std::string& Text, int Level) {
  if (Shown) {
    Shown(Text, Level);
    return;
  }
  platform::prompt::ShowMessage(std::string(DisplayName) + " Service", Text, Level,
                                [](const std::string& text, int level) { platform::eventlog::LogEvent(text, level); });
}

void TKavrelo30::ReportFailure(const std::string& Reason) {
  platform::prompt::ShowMessage(std::string(DisplayName) + " Service", Reason, llError,
                                [](const std::string& text, int level) { platform::eventlog::LogEvent(text, level); });
}

void TKavrelo30::ServiceStop(bool& Stopped) {
  if (FdmMain && FdmMain->ModemLostStop()) FStoppedByFailure = true;
  if (FdmMain) FdmMain->StopService();
  FdmMain.reset();
  Stopped = true;
}

void TKavrelo30::LogEvent(const std::string& text, int level) { platform::eventlog::LogEvent(text, level); }

void TKavrelo30::RequestStop(bool& Stopped) {
  FApplication.RequestStop();
  Stopped = true;
}
