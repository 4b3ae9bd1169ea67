/*
 * Tests the service layer end to end: switch parsing, records in the registry store, the status
 * line and run folder permissions, TServiceApplication's state sequence, and the controller's
 * calls against a real probe program. Each fixture test works in a temporary root, and the
 * assertions look for the registry, run/ and marker files under it. Tests that need a separate
 * process start the probe at SERVICE_PROBE, which marks its start and stop in that root. Most
 * tests run TServiceApplication in the test thread itself, which becomes the service thread until
 * Run returns.
 */
#include "Service.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "KavreloRoot.h"
#include "Process.h"
#include "Registry.h"
#include "TempFolder.h"

using namespace std::chrono_literals;
namespace svc = platform::service;

namespace {

class ServiceTest : public ::testing::Test {
 protected:
  // StopService is true only when a live probe holds the lock; waiting for stopped lets it end
  // before the temporary root is removed.
  void TearDown() override {
    // A probe left running by a failed test is stopped before its root goes.
    if (svc::StopService("ProbeService")) WaitForState("ProbeService", svc::ssStopped);
  }

  std::string ReadStatusFile(const std::string& name) {
    std::ifstream file(svc::StatusFilePath(name));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Polls the controller's view until the state is reached or 10 s have passed.
  int WaitForState(const std::string& name, int state) {
    // Up to 1000 polls 10 ms apart, about 10 s. The last state read is returned, so a failed
    // assertion shows where the service got stuck.
    int now = svc::QueryServiceStatus(name).State;
    for (int i = 0; i < 1000 && now != state; ++i) {
      std::this_thread::sleep_for(10ms);
      now = svc::QueryServiceStatus(name).State;
    }
    return now;
  }

  void InstallProbe() {
    std::string error;
    // Installed with AutomaticStart false and the probe program as its image path.
    ASSERT_TRUE(svc::InstallService("ProbeService", {"Probe", SERVICE_PROBE, false}, &error)) << error;
  }

  // temp is declared before root, so it is built first and root can take its path.
  kavrelo::testing::TTempRoot temp{"service"};
  std::filesystem::path root = temp.Path();
};

struct TSwitchCase {
  std::vector<const char*> Arguments;
  bool Install, Uninstall, Silent;
  std::vector<std::string> Unknown;
};

// Only the exact words after a single "/" or "-" count: "--install", "/INSTAL", "/installed", a
// bare "-" and an empty argument all go to Unknown, in order.
TEST(ServiceSwitches, ParsesSlashOrDashInAnyCaseAndCollectsTheRest) {
  const TSwitchCase cases[] = {
      {{"/INSTALL"}, true, false, false, {}},
      {{"-install"}, true, false, false, {}},
      {{"/Install", "/SILENT"}, true, false, true, {}},
      {{"-UnInstall", "-silent"}, false, true, true, {}},
      {{"install"}, false, false, false, {"install"}},
      {{"/installed"}, false, false, false, {"/installed"}},
      {{"/INSTAL"}, false, false, false, {"/INSTAL"}},
      {{"--install"}, false, false, false, {"--install"}},
      {{"--help", "/SILENT", "-"}, false, false, true, {"--help", "-"}},
      {{""}, false, false, false, {""}},
      {{}, false, false, false, {}},
  };
  for (const auto& c : cases) {
    // argv[0] is the program name; no expectation includes it, so the parser skips it.
    std::vector<const char*> argv{"KavreloService30"};
    argv.insert(argv.end(), c.Arguments.begin(), c.Arguments.end());
    auto switches = svc::ParseServiceSwitches(static_cast<int>(argv.size()), argv.data());
    SCOPED_TRACE(c.Arguments.empty() ? "(none)" : c.Arguments[0]);
    EXPECT_EQ(switches.Install, c.Install);
    EXPECT_EQ(switches.Uninstall, c.Uninstall);
    EXPECT_EQ(switches.Silent, c.Silent);
    EXPECT_EQ(switches.Unknown, c.Unknown);
  }
}

TEST_F(ServiceTest, InstallWritesTheRecordInTheRegistryStoreAndUninstallRemovesIt) {
  EXPECT_EQ(svc::QueryServiceStatus("Kavrelo30").State, svc::ssUnknown);
  std::string error;
  ASSERT_TRUE(svc::InstallService("Kavrelo30", {"Kavrelo 3.0", "/opt/kavrelo/bin/KavreloService30", true}, &error))
      << error;
  EXPECT_TRUE(std::filesystem::exists(root / "registry/SYSTEM/CurrentControlSet/Services/Kavrelo30.ini"));

  platform::registry::Key key("SYSTEM\\CurrentControlSet\\Services\\Kavrelo30");
  EXPECT_EQ(key.Read("Service", "DisplayName").value_or(""), "Kavrelo 3.0");
  EXPECT_EQ(key.Read("Service", "ImagePath").value_or(""), "/opt/kavrelo/bin/KavreloService30");
  // AutomaticStart true is stored as Start "2".
  EXPECT_EQ(key.Read("Service", "Start").value_or(""), "2");

  svc::TServiceRecord record;
  ASSERT_TRUE(svc::ReadServiceRecord("Kavrelo30", record));
  EXPECT_EQ(record.DisplayName, "Kavrelo 3.0");
  EXPECT_TRUE(record.AutomaticStart);

  // Installed, never run: stopped.
  EXPECT_EQ(svc::QueryServiceStatus("Kavrelo30").State, svc::ssStopped);

  ASSERT_TRUE(svc::UninstallService("Kavrelo30", &error)) << error;
  EXPECT_EQ(svc::QueryServiceStatus("Kavrelo30").State, svc::ssUnknown);
  // A second uninstall fails, since the record is already gone.
  EXPECT_FALSE(svc::UninstallService("Kavrelo30", &error));
  EXPECT_NE(error.find("not installed"), std::string::npos) << error;
}

TEST_F(ServiceTest, StatusLineIsWrittenWhole) {
  ASSERT_TRUE(svc::ReportServiceStatus("Kavrelo30", svc::ssStartPending, 3, 5000));
  // The line is "state checkpoint waithint pid": start pending is 2 and the pid is this test
  // process.
  EXPECT_EQ(ReadStatusFile("Kavrelo30"), "2 3 5000 " + std::to_string(getpid()) + "\n");
  ASSERT_TRUE(svc::ReportServiceStatus("Kavrelo30", svc::ssRunning, 0, 0));
  EXPECT_EQ(ReadStatusFile("Kavrelo30"), "4 0 0 " + std::to_string(getpid()) + "\n");
  // No temporary file is left beside it.
  int files = 0;
  // Only the status file is in run/: the temporary file was renamed over it, and no lock exists
  // because Run was never called.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root / "run")) ++files;
  EXPECT_EQ(files, 1);
}

// The console runs as an administrator, a member of the root folder's group:
// it must read the status and take the lock's shared side whatever the
// service's umask.
TEST_F(ServiceTest, TheRunFolderIsTheGroupsAndStatusAndLockAreGroupReadable) {
  // 02770 makes run/ inherit the root's group; umask 077 would otherwise strip every group bit
  // from what the service creates.
  ASSERT_EQ(::chmod(root.c_str(), 02770), 0);
  const mode_t previous = ::umask(077);
  svc::TServiceApplication application("Kavrelo30");
  std::string error;
  EXPECT_EQ(application.Run(
                [&] {
                  // The stop runs only after the start handler returns, so Run still goes through
                  // running before stopping.
                  application.RequestStop();
                  return true;
                },
                [] {}, &error),
            0)
      << error;
  ::umask(previous);
  const auto mode = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root / "run"), 02770u);
  EXPECT_EQ(mode(svc::StatusFilePath("Kavrelo30")), 0640u);
  EXPECT_EQ(mode(root / "run/Kavrelo30.lock"), 0640u);
}

// Without a process holding the lock, a running line is treated as stale. StopService must then
// refuse, or it would send SIGTERM to this test process.
TEST_F(ServiceTest, AStaleStatusLineIsReadAsStoppedAndItsProcessIsNeverSignalled) {
  ASSERT_TRUE(svc::InstallService("Kavrelo30", {"Kavrelo 3.0", "/nonexistent", true}));
  // Claims running with this very test's process id, as after a crash and a reused id.
  ASSERT_TRUE(svc::ReportServiceStatus("Kavrelo30", svc::ssRunning, 0, 0));
  EXPECT_EQ(svc::QueryServiceStatus("Kavrelo30").State, svc::ssStopped);
  std::string error;
  EXPECT_FALSE(svc::StopService("Kavrelo30", &error));
  EXPECT_NE(error.find("not running"), std::string::npos) << error;
}

TEST_F(ServiceTest, RunReportsEachStateAndServesTimersPostsAndAStopRequest) {
  ASSERT_TRUE(svc::InstallService("Kavrelo30", {"Kavrelo 3.0", "/nonexistent", true}));
  // The 3000 ms wait hint shows up in the start-pending line as "2 1 3000", with check point 1.
  svc::TServiceApplication application("Kavrelo30", 3000ms);
  std::string duringStart, whileRunning;
  int queriedWhileRunning = 0;
  int ticks = 0, stops = 0;
  std::string error;
  int result = application.Run(
      [&] {
        duringStart = ReadStatusFile("Kavrelo30");
        // Posted work runs only after the start handler returns and running has been reported, so
        // it reads "4 0 0".
        application.Post([&] {
          whileRunning = ReadStatusFile("Kavrelo30");
          queriedWhileRunning = svc::QueryServiceStatus("Kavrelo30").State;
        });
        // The third 5 ms tick asks to stop twice; stops must still be 1.
        application.SetTimer(5ms, [&] {
          if (++ticks == 3) {
            application.RequestStop();
            application.RequestStop();  // a second request changes nothing
          }
        });
        return true;
      },
      [&] { ++stops; }, &error);
  EXPECT_EQ(result, 0) << error;
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(duringStart, "2 1 3000 " + pid + "\n");
  EXPECT_EQ(whileRunning, "4 0 0 " + pid + "\n");
  EXPECT_EQ(queriedWhileRunning, svc::ssRunning);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(ReadStatusFile("Kavrelo30"), "1 0 0 " + pid + "\n");
  EXPECT_EQ(svc::QueryServiceStatus("Kavrelo30").State, svc::ssStopped);
}

TEST_F(ServiceTest, AStopRequestFromAnotherThreadRunsTheStopInTheServiceThread) {
  svc::TServiceApplication application("Kavrelo30");
  const auto serviceThread = std::this_thread::get_id();
  std::thread::id stoppedIn;
  std::thread requester;
  EXPECT_EQ(application.Run(
                [&] {
                  // The request comes from a second thread, which is joined only after Run
                  // returns.
                  requester = std::thread([&] { application.RequestStop(); });
                  return true;
                },
                [&] { stoppedIn = std::this_thread::get_id(); }),
            0);
  requester.join();
  EXPECT_EQ(stoppedIn, serviceThread);
}

// Work or a timer that throws does not end the service loop: the timers go on
// and the stop sequence still runs and is reported.
TEST_F(ServiceTest, ThrowingWorkLeavesTheLoopRunning) {
  svc::TServiceApplication application("Kavrelo30");
  int ticks = 0, stops = 0;
  EXPECT_EQ(application.Run(
                [&] {
                  // Both the posted work and every tick throw; the loop must keep serving ticks
                  // until the third one asks to stop.
                  application.Post([] { throw std::runtime_error("posted work failed"); });
                  application.SetTimer(5ms, [&] {
                    if (++ticks == 3) application.RequestStop();
                    throw std::runtime_error("timer failed");
                  });
                  return true;
                },
                [&] { ++stops; }),
            0);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(ReadStatusFile("Kavrelo30"), "1 0 0 " + std::to_string(getpid()) + "\n");
}

TEST_F(ServiceTest, AFailedStartEndsStoppedWithoutTheStopHandler) {
  struct TCase {
    const char* Intent;
    std::function<bool()> OnStart;
    const char* ErrorHolds;
  };
  const TCase cases[] = {
      {"start returns false", [] { return false; }, ""},
      {"start throws", []() -> bool { throw std::runtime_error("database gone"); }, "database gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Intent);
    svc::TServiceApplication application("Kavrelo30");
    int stops = 0;
    std::string error;
    EXPECT_EQ(application.Run(c.OnStart, [&] { ++stops; }, &error), 1);
    EXPECT_EQ(stops, 0);
    EXPECT_NE(error.find(c.ErrorHolds), std::string::npos) << error;
    // Even a failed start leaves the status file reading stopped.
    EXPECT_EQ(ReadStatusFile("Kavrelo30").substr(0, 2), "1 ");
  }
}

TEST_F(ServiceTest, ASecondInstanceRefusesToRun) {
  svc::TServiceApplication first("Kavrelo30");
  int secondResult = -1;
  std::string secondError;
  first.Run(
      [&] {
        // The second instance runs inside the first one's posted work, while the first holds the
        // lock, so it must return 2. The first is stopped afterwards so its Run can return.
        first.Post([&] {
          svc::TServiceApplication second("Kavrelo30");
          secondResult = second.Run([] { return true; }, [] {}, &secondError);
          first.RequestStop();
        });
        return true;
      },
      [] {});
  EXPECT_EQ(secondResult, 2);
  EXPECT_NE(secondError.find("already running"), std::string::npos) << secondError;
}

TEST_F(ServiceTest, TheControllerStartsAndStopsARealServiceProcess) {
  InstallProbe();
  std::string error;
  ASSERT_EQ(svc::QueryServiceStatus("ProbeService").State, svc::ssStopped);
  ASSERT_TRUE(svc::StartService("ProbeService", &error)) << error;
  ASSERT_EQ(WaitForState("ProbeService", svc::ssRunning), svc::ssRunning);
  EXPECT_TRUE(std::filesystem::exists(root / "started"));

  auto status = svc::QueryServiceStatus("ProbeService");
  ASSERT_GT(status.ProcessId, 0);
  EXPECT_NE(status.ProcessId, getpid());
  // Detached: a session of its own.
  EXPECT_EQ(getsid(status.ProcessId), status.ProcessId);

  // A running service is refused with "not stopped" rather than started a second time.
  EXPECT_FALSE(svc::StartService("ProbeService", &error));
  EXPECT_NE(error.find("not stopped"), std::string::npos) << error;

  ASSERT_TRUE(svc::StopService("ProbeService", &error)) << error;
  ASSERT_EQ(WaitForState("ProbeService", svc::ssStopped), svc::ssStopped);
  EXPECT_TRUE(std::filesystem::exists(root / "stopped"));
  EXPECT_FALSE(svc::StopService("ProbeService", &error));

  // And again: a stopped service starts anew.
  ASSERT_TRUE(svc::StartService("ProbeService", &error)) << error;
  ASSERT_EQ(WaitForState("ProbeService", svc::ssRunning), svc::ssRunning);
  ASSERT_TRUE(svc::StopService("ProbeService", &error)) << error;
  EXPECT_EQ(WaitForState("ProbeService", svc::ssStopped), svc::ssStopped);
}

// A service that runs without a record (under a systemd unit, by hand) is
// shown as it runs and can be stopped; once ended it reads unknown again.
TEST_F(ServiceTest, AServiceRunWithoutARecordIsReportedAndStoppable) {
  platform::process::TChild probe;
  // Started directly, with no record: the controller must still see it through the lock and its
  // status line.
  ASSERT_EQ(probe.Start(SERVICE_PROBE, {}, {}).Result, platform::process::srStarted);
  ASSERT_EQ(WaitForState("ProbeService", svc::ssRunning), svc::ssRunning);
  EXPECT_EQ(svc::QueryServiceStatus("ProbeService").ProcessId, probe.Pid());
  std::string error;
  EXPECT_FALSE(svc::StartService("ProbeService", &error));
  EXPECT_NE(error.find("not installed"), std::string::npos) << error;
  ASSERT_TRUE(svc::StopService("ProbeService", &error)) << error;
  const auto status = probe.Wait();
  ASSERT_TRUE(status.has_value());
  // The probe returns Run's result, and exit status 0 shows that it went through a regular stop.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(std::filesystem::exists(root / "stopped"));
  // Once the process has ended and no record exists, the state is unknown and not stopped.
  EXPECT_EQ(svc::QueryServiceStatus("ProbeService").State, svc::ssUnknown);
  EXPECT_FALSE(svc::StopService("ProbeService", &error));
  EXPECT_NE(error.find("not running"), std::string::npos) << error;
}

TEST_F(ServiceTest, StartFailuresAreReported) {
  std::string error;
  EXPECT_FALSE(svc::StartService("ProbeService", &error));
  EXPECT_NE(error.find("not installed"), std::string::npos) << error;

  // Installed with a program that does not exist: the start fails, and the state stays stopped.
  ASSERT_TRUE(svc::InstallService("ProbeService", {"Probe", root / "no-such-program", false}));
  EXPECT_FALSE(svc::StartService("ProbeService", &error));
  EXPECT_NE(error.find("cannot start"), std::string::npos) << error;
  EXPECT_EQ(svc::QueryServiceStatus("ProbeService").State, svc::ssStopped);
}

TEST_F(ServiceTest, AServiceWhoseStartFailsEndsStopped) {
  InstallProbe();
  // With this marker present, the probe's start handler returns false, so it reports stopped and
  // exits without running.
  std::ofstream(root / "fail-start") << "\n";
  std::string error;
  ASSERT_TRUE(svc::StartService("ProbeService", &error)) << error;
  // The probe writes start pending, then stopped, then exits.
  for (int i = 0; i < 1000 && ReadStatusFile("ProbeService").substr(0, 2) != "1 "; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadStatusFile("ProbeService").substr(0, 2), "1 ");
  EXPECT_EQ(WaitForState("ProbeService", svc::ssStopped), svc::ssStopped);
  EXPECT_FALSE(std::filesystem::exists(root / "started"));
}

}  // namespace
