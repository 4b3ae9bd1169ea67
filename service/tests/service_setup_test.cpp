// The service program as an administrator meets it when setting it up: wrong
// switches, and starts that fail, with file logging off as it is by default.
// Each failure must say why on standard error (what systemd's journal and a
// terminal show) and in the event log (syslog).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "EventLog.h"
#include "Odbc.h"
#include "OdbcTesting.h"
#include "Process.h"
#include "Service.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"
#include "TempFolder.h"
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

// Runs a program with the arguments to its end, its output and errors in files.
TRun RunCommand(const TGatewayRig& rig, const std::string& program, const std::vector<std::string>& arguments,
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
    const auto started = child.Start(program, arguments, options);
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

// The service program with the arguments.
TRun RunProgram(const TGatewayRig& rig, const std::vector<std::string>& arguments,
                std::chrono::seconds timeout = 60s) {
  return RunCommand(rig, KAVRELO_SERVICE_PROGRAM, arguments, timeout);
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
    // (No connection string at all is the embedded default, which starts.)
    // A data source that is not defined names the setting to mend.
    {"UndefinedDataSource", [](TGatewayRig&, TSettings& s) { s.ConnectionString = "DSN=nosuchsource;"; },
     {"Database: Critical error", "Data source name not found", "the setting ConnectionString in section [Database]"}},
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

// Under systemd standard error and syslog both end in the journal: a failed
// start's reasons go there once, through syslog (ident Kavrelo30, with their
// level), and standard error stays quiet.
TEST_P(ServiceStartFailures, UnderTheJournalTheReasonIsNotPrintedTwice) {
  servicetesting::TPortHolder holder;
  WriteBrokenSettings(holder);
  const auto errors = FRig.Root() / "program.err";
  std::ofstream(errors).flush();
  struct stat stream {};
  ASSERT_EQ(::stat(errors.c_str(), &stream), 0);
  setenv("JOURNAL_STREAM", (std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino)).c_str(), 1);
  const TRun run = RunProgram(FRig, {}, 120s);
  unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(run.ExitStatus, 1);
  EXPECT_EQ(run.Errors, "");
}

// The same start in this process, where the event log is caught: the reason
// is an error record there too, one for the failed start.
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
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("Start failed: ", 0), 0u) << errors[0];
  for (const std::string& text : GetParam().Reason) {
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.find(text) != std::string::npos; }))
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceStartFailures, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.Name); });

// A start that cannot write its run files fails with status 1, which the
// unit starts again, since a disk with room again or a folder put right
// mends it; only another copy holding the service is status 2, which no
// restart mends. Each says why on standard error.
TEST_F(ServiceSetup, AStartThatCannotWriteItsRunFilesExits1AndAnotherCopyExits2) {
  const bool canMount = std::system("unshare --mount --map-root-user true >/dev/null 2>&1") == 0;
  struct TCase {
    const char* Name;
    std::function<void(const std::filesystem::path& run)> BreakIt;
    bool FullDisk;  // run/ is a full file system of its own
    int Result;
    std::vector<std::string> Reason;  // texts standard error must hold
  };
  int held = -1;
  const TCase cases[] = {
      {"run/ is a file", [](const std::filesystem::path& run) { std::ofstream(run) << "x"; }, false, 1,
       {"cannot create", "/run"}},
      {"the status file's place is a folder",
       [](const std::filesystem::path& run) { std::filesystem::create_directories(run / "Kavrelo30.status" / "x"); },
       false, 1, {"Kavrelo30.status"}},
      {"a full disk", [](const std::filesystem::path& run) { std::filesystem::create_directories(run); }, true, 1,
       {"Kavrelo30.status", "No space left on device"}},
      {"another copy holds the service",
       [&held](const std::filesystem::path& run) {
         std::filesystem::create_directories(run);
         held = ::open((run / "Kavrelo30.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
       },
       false, 2, {"already running"}},
  };
  FRig.WriteSettings(servicetesting::FreePort(), [](TSettings& s) { s.LogToFile = false; });
  const auto run = FRig.Root() / "run";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(run);
    c.BreakIt(run);
    TRun result;
    if (c.FullDisk) {
      if (!canMount) {
        std::printf("skipped \"%s\": no mount namespaces here\n", c.Name);
        continue;
      }
      // A small file system of its own on run/, filled before the start.
      result = RunCommand(FRig, "/usr/bin/unshare",
                          {"--mount", "--map-root-user", "sh", "-c",
                           "mount -t tmpfs -o size=64k tmpfs \"$1\" && { cat /dev/zero >\"$1/filler\"; exec \"$2\"; }",
                           "sh", run.string(), KAVRELO_SERVICE_PROGRAM});
    } else {
      result = RunProgram(FRig, {});
    }
    EXPECT_EQ(result.ExitStatus, c.Result) << result.Errors;
    for (const std::string& text : c.Reason) EXPECT_NE(result.Errors.find(text), std::string::npos) << result.Errors;
    if (held >= 0) ::close(held);
    held = -1;
  }
}

// A site whose mail server holds port 25 writes the gateway's port by hand
// before the first start: the folders 2770, the file 0660, that one line in
// it. The store takes the file as it stands: the service listens on that
// port, and the first start keeps the line and writes its own values beside it.
TEST_F(ServiceSetup, ASettingsFileWrittenByHandBeforeTheFirstStartIsTaken) {
  const auto smtpPort = servicetesting::FreePort();
  std::filesystem::remove_all(FRig.Root() / "registry");
  std::filesystem::path folder = FRig.Root();
  for (const char* part : {"registry", "SOFTWARE", "Ovrak"}) {
    folder /= part;
    ASSERT_EQ(::mkdir(folder.c_str(), 02770), 0) << folder;
    ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
  }
  const auto file = folder / "Kavrelo.ini";
  std::ofstream(file) << "[MailServer]\nSmtpServerPort=" << smtpPort << "\n";
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);

  servicetesting::TServiceProcess service;
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(servicetesting::Eventually(
      [] {
        std::ifstream status(platform::service::StatusFilePath("Kavrelo30"));
        int state = 0;
        status >> state;
        return state == platform::service::ssRunning;
      },
      30s));
  EXPECT_EQ(FRig.SendMail(smtpPort, TGatewayRig::Mail("4790000001@localhost", "", "By hand", "sender@example.com"),
                          "4790000001@localhost"),
            "0 ok");
  EXPECT_TRUE(FRig.WaitForPdus(1));
  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);

  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("[MailServer]\nSmtpServerPort=" + std::to_string(smtpPort) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ConnectionString="), std::string::npos) << text;
  struct stat kept {};
  ASSERT_EQ(::stat(file.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0660u);
}

// ---------------------------------------------------------------- the systemd unit

std::map<std::string, std::string> UnitSettings(const std::filesystem::path& unit) {
  std::map<std::string, std::string> settings;
  std::ifstream in(unit);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

// cmake --install puts the unit beside the program it installs, naming that
// program, and systemd takes the unit as it stands. (The service's component
// alone: the rest of the build tree need not be built.)
TEST(SystemdUnit, IsInstalledWithTheInstalledProgramsPathAndVerifies) {
  kavrelo::testing::TTempFolder prefix("install");
  const std::string command = std::string("'") + KAVRELO_CMAKE_COMMAND + "' --install '" + KAVRELO_BUILD_FOLDER +
                              "' --component service --prefix '" + prefix.Path().string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto unit = prefix.Path() / "lib/systemd/system/kavrelo30.service";
  const auto program = prefix.Path() / "bin/KavreloService30";
  ASSERT_TRUE(std::filesystem::exists(unit));
  ASSERT_EQ(::access(program.c_str(), X_OK), 0);

  auto settings = UnitSettings(unit);
  EXPECT_EQ(settings["ExecStart"], program.string());
  EXPECT_EQ(settings["AmbientCapabilities"], "CAP_NET_BIND_SERVICE");
  EXPECT_EQ(settings["Restart"], "on-failure");
  EXPECT_NE(settings["After"].find("network-online.target"), std::string::npos);
  EXPECT_NE(settings["After"].find("postgresql.service"), std::string::npos);
  // Notices go to the local mail server from the first start on.
  EXPECT_NE(settings["After"].find("postfix.service"), std::string::npos);
  // A cause that passes is waited for at a calm pace, however long it lasts,
  // and no number of starts trips a limit; another copy (2) is not retried.
  EXPECT_EQ(settings["StartLimitIntervalSec"], "0");
  EXPECT_GE(std::stoi(settings["RestartSec"]), 15);
  EXPECT_LE(std::stoi(settings["RestartSec"]), 60);
  EXPECT_EQ(settings["RestartPreventExitStatus"], "2");
  EXPECT_EQ(settings["Environment"].rfind("KAVRELO_ROOT=", 0), 0u);
  // Longer than the service's bounded stop.
  EXPECT_GE(std::stoi(settings["TimeoutStopSec"]), 60);

  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze here";
  const std::string verify = "systemd-analyze verify '" + unit.string() + "' 2>&1";
  FILE* pipe = ::popen(verify.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << said;
  EXPECT_EQ(said, "");
}

// The unit runs the program as an unprivileged user whose only capability is
// CAP_NET_BIND_SERVICE: with it the default SMTP port 25 binds and the
// service runs; without it the start fails on that port. Each run has a
// network of its own (a new namespace), so port 25 is free whatever this
// machine runs.
TEST_F(ServiceSetup, TheUnitsUserBindsPort25WithItsOneCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and change user";
  if (std::system("unshare --net true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
  FRig.WriteSettings(25, [](TSettings& s) { s.LogToFile = false; });
  // The service's user owns its files, as under the unit.
  const uid_t user = 65534;
  const std::string database = platform::odbc::ConnectionStringValue(FRig.ConnectionString(), "Database");
  for (const auto& folder : {FRig.Root(), std::filesystem::path(database).parent_path()}) {
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0) << folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
  ASSERT_EQ(::chown(FRig.Modem().SlavePath().c_str(), user, user), 0);
  ASSERT_EQ(::chmod(platform::odbc::testing::ConfigurationFolder().c_str(), 0755), 0);

  struct TCase {
    const char* Name;
    const char* Capabilities;
    int Result;  // 0: runs, then stops on SIGTERM
  } cases[] = {
      {"with CAP_NET_BIND_SERVICE", "+net_bind_service", 0},
      {"without", "-all", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(platform::service::StatusFilePath("Kavrelo30"));
    const std::string capabilities = c.Capabilities;
    const bool granted = capabilities[0] == '+';
    platform::process::TChild child;
    platform::process::TStartOptions options;
    const auto errors = FRig.Root() / "setup.err";
    options.Error = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::vector<std::string> arguments = {
        "--net", "--", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
        "--bounding-set=-all" + std::string(granted ? ",+net_bind_service" : ""),
        "--inh-caps=" + capabilities, "--ambient-caps=" + std::string(granted ? "+net_bind_service" : "-all"),
        "--", KAVRELO_SERVICE_PROGRAM};
    const auto started = child.Start("/usr/bin/unshare", arguments, options);
    ASSERT_EQ(started.Result, platform::process::srStarted);
    ::close(options.Error);
    pollfd ended{child.ExitDescriptor(), POLLIN, 0};
    if (c.Result == 0) {
      EXPECT_TRUE(servicetesting::Eventually(
          [] {
            std::ifstream status(platform::service::StatusFilePath("Kavrelo30"));
            int state = 0;
            status >> state;
            return state == platform::service::ssRunning;
          },
          30s))
          << ReadFile(errors);
      ::kill(started.Pid, SIGTERM);  // unshare and setpriv became the program
    }
    ASSERT_EQ(::poll(&ended, 1, 60'000), 1);
    const auto status = child.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.Result) << ReadFile(errors);
    if (c.Result != 0) {
      EXPECT_NE(ReadFile(errors).find("port 25"), std::string::npos) << ReadFile(errors);
    }
  }
}

}  // namespace
