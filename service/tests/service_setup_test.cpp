// The service program as an administrator meets it when setting it up: wrong
// switches, and starts that fail, with file logging off as it is by default.
// Each failure must say why on standard error (what systemd's journal and a
// terminal show) and in the event log (syslog).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "EventLog.h"
#include "Process.h"
#include "Service.h"
#include "ServiceTesting.h"
#include "uDmKavrelo30.h"

using namespace std::chrono_literals;
using servicetesting::TGatewayRig;

namespace {

struct TRun {
  std::optional<int> ExitStatus;  // nullopt: did not end in time, or by a signal
  std::string Output;
  std::string Errors;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the program with the arguments to its end, its output and errors in files.
TRun RunProgram(const TGatewayRig& rig, const std::vector<std::string>& arguments,
                std::chrono::seconds timeout = 60s) {
  const auto output = rig.Root() / "program.out", errors = rig.Root() / "program.err";
  TRun run;
  platform::process::TChild child;
  {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::process::TStartOptions options;
    options.Output = out;
    options.Error = err;
    const auto started = child.Start(KAVRELO_SERVICE_PROGRAM, arguments, options);
    ::close(out);
    ::close(err);
    if (started.Result != platform::process::srStarted) return run;
  }
  pollfd ended{child.ExitDescriptor(), POLLIN, 0};
  const auto status = ::poll(&ended, 1, static_cast<int>(timeout.count() * 1000)) == 1 ? child.Wait() : child.Kill();
  if (status && WIFEXITED(*status) && ended.revents) run.ExitStatus = WEXITSTATUS(*status);
  run.Output = ReadFile(output);
  run.Errors = ReadFile(errors);
  return run;
}

class ServiceSetup : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1); }
  void TearDown() override {
    unsetenv("KAVRELO_CONTROL_PORT");
    unsetenv("KAVRELO_MODEM_WAIT_CYCLE_MS");
  }
  TGatewayRig FRig;
};

// Anything but its own switches is a mistake: the program says how to call
// it and neither runs the service nor registers it.
TEST_F(ServiceSetup, AnUnknownSwitchPrintsTheUsageAndExits2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"/INSTAL"}, {"-h"}, {"install"}, {"/SILENT", "--verbose"}, {"/INSTALL", "/bogus"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    const TRun run = RunProgram(FRig, arguments);
    EXPECT_EQ(run.ExitStatus, 2);
    EXPECT_NE(run.Errors.find("usage: KavreloService30"), std::string::npos) << run.Errors;
    EXPECT_NE(run.Errors.find(arguments.back()), std::string::npos) << run.Errors;
    EXPECT_FALSE(std::filesystem::exists(platform::service::StatusFilePath("Kavrelo30")));
    platform::service::TServiceRecord record;
    EXPECT_FALSE(platform::service::ReadServiceRecord("Kavrelo30", record));
  }
}

struct TStartFailure {
  const char* Name;
  std::function<void(TGatewayRig&, TSettings&)> BreakIt;
  std::vector<std::string> Reason;  // texts standard error must hold
};

void PrintTo(const TStartFailure& c, std::ostream* os) { *os << c.Name; }

const TStartFailure kStartFailures[] = {
    {"BadConnectionString",
     [](TGatewayRig&, TSettings& s) { s.ConnectionString = "Driver=NoSuchDriver;"; },
     {"Database: Critical error", "NoSuchDriver"}},
    {"NoConnectionString", [](TGatewayRig&, TSettings& s) { s.ConnectionString = ""; }, {"Database: Critical error"}},
    {"SmtpPortTaken", [](TGatewayRig&, TSettings& s) { s.SmtpServerPort = 1; },
     {"failed to start its internal SMTP (mail) server"}},
    {"SilentModem",
     [](TGatewayRig& rig, TSettings&) {
       rig.Modem().SetSilent(true);
       setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "20", 1);
     },
     {"failed to initialize the connected modem"}},
};

class ServiceStartFailures : public ServiceSetup, public ::testing::WithParamInterface<TStartFailure> {
 protected:
  void WriteBrokenSettings(servicetesting::TPortHolder& holder) {
    FRig.WriteSettings(servicetesting::FreePort(), [&](TSettings& s) {
      s.LogToFile = false;  // the default: nothing else would tell
      GetParam().BreakIt(FRig, s);
      if (s.SmtpServerPort == 1) s.SmtpServerPort = holder.Port();
    });
  }
};

TEST_P(ServiceStartFailures, TheProgramPrintsTheReasonOnStandardError) {
  servicetesting::TPortHolder holder;
  WriteBrokenSettings(holder);
  const TRun run = RunProgram(FRig, {}, 120s);
  EXPECT_EQ(run.ExitStatus, 1);
  for (const std::string& text : GetParam().Reason) EXPECT_NE(run.Errors.find(text), std::string::npos) << run.Errors;
  EXPECT_FALSE(std::filesystem::exists(FRig.LogFile()));
}

// The same start in this process, where the event log is caught: the reason
// is an error record there too.
TEST_P(ServiceStartFailures, TheReasonIsAnErrorInTheEventLog) {
  servicetesting::TPortHolder holder;
  WriteBrokenSettings(holder);
  std::mutex lock;
  std::vector<std::string> errors;
  platform::eventlog::SetEventSink([&](platform::eventlog::TEventType type, const std::string& text) {
    std::lock_guard guard(lock);
    if (type == platform::eventlog::TEventType::Error) errors.push_back(text);
  });
  TdmMain::TOptions options;
  options.ControlPortNumber = 0;
  if (getenv("KAVRELO_MODEM_WAIT_CYCLE_MS")) options.ModemWaitCycle = 20ms;
  std::string error;
  EXPECT_EQ(TKavrelo30(options).Run(&error), 1) << error;
  platform::eventlog::SetEventSink({});
  for (const std::string& text : GetParam().Reason) {
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.find(text) != std::string::npos; }))
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceStartFailures, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
