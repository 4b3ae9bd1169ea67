#include "uDmKavrelo30.h"

#include <exception>
#include <utility>

#include "EventLog.h"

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
  try {
    FdmMain = std::make_unique<TdmMain>(FOptions);
    Started = FdmMain->StartService();
  } catch (const std::exception& e) {
    LogEvent(std::string("Service failed on start: ") + e.what(), 2);
  } catch (...) {
    LogEvent("Service failed on start: unknown exception", 2);
  }
  if (Started) {
    FdmMain->SetOnLog([this](const std::string& text, int level) { LogEvent(text, level); });
    FdmMain->SetOnStopRequest([this](bool& Stopped) { RequestStop(Stopped); });
    // A PIN entry cancelled while the start ran asked for a stop nobody heard.
    if (FdmMain->FatalStopRequested()) FApplication.RequestStop();
    return;
  }
  // Releases what the start opened; the service then ends.
  FdmMain.reset();  // the destructor runs the stop sequence first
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
