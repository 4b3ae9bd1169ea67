// The controller's systemctl calls against stand-in systemctl programs first
// on PATH: one that obeys, one that refuses as polkit does, one that fails
// without a word, one that never ends.
#include "Systemd.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "TempFolder.h"

using namespace std::chrono_literals;
namespace svc = platform::service;

namespace {

class SystemctlTest : public ::testing::Test {
 protected:
  void SetUp() override { FOldPath = std::getenv("PATH"); }
  void TearDown() override { setenv("PATH", FOldPath.c_str(), 1); }

  // A systemctl that logs its arguments and then runs `body`.
  void StandIn(const std::string& body) {
    const auto program = temp.Path() / "systemctl";
    // The script appends "$*" (its arguments joined by spaces) to the log before running the body.
    // Each call therefore adds one line, and Calls() shows the exact order and arguments. A second
    // StandIn overwrites the script but keeps the log.
    std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> '" << Log().string() << "'\n" << body << "\n";
    chmod(program.c_str(), 0700);
    // The temp folder goes ahead of the saved PATH, so this script is found before any real
    // systemctl.
    setenv("PATH", (temp.Path().string() + ":" + FOldPath).c_str(), 1);
  }
  std::filesystem::path Log() const { return temp.Path() / "calls"; }
  std::filesystem::path PidFile() const { return temp.Path() / "pid"; }
  std::string Calls() const {
    std::stringstream text;
    text << std::ifstream(Log()).rdbuf();
    return text.str();
  }
  pid_t HangingPid() const {
    pid_t pid = 0;
    // Stays 0 when the pid file is missing or holds no number.
    std::ifstream(PidFile()) >> pid;
    return pid;
  }
  // exec replaces the shell with sleep in the same process, so the pid written by $$ is the pid of
  // the process that hangs.
  std::string HangingBody() const { return "echo $$ > '" + PidFile().string() + "'\nexec sleep 600"; }

  kavrelo::testing::TTempFolder temp{"systemctl"};
  std::string FOldPath;
};

TEST_F(SystemctlTest, StartAndStopAskSystemdWithoutWaitingForTheJob) {
  StandIn("exit 0");
  std::string error;
  EXPECT_TRUE(svc::RunSystemctl("start", "kavrelo30.service", &error)) << error;
  EXPECT_TRUE(svc::RunSystemctl("stop", "kavrelo30.service", &error)) << error;
  EXPECT_TRUE(svc::SystemdUnitInstalled("kavrelo30.service"));
  // Each call is logged with --no-block before the unit, and SystemdUnitInstalled is seen asking
  // through "cat".
  EXPECT_EQ(Calls(), "start --no-block kavrelo30.service\nstop --no-block kavrelo30.service\ncat kavrelo30.service\n");
}

// What a failing systemctl says reaches the caller as it said it.
TEST_F(SystemctlTest, AFailureCarriesSystemctlsOwnWords) {
  // Three ways to fail. Lines on standard error come back without their last line end. A silent
  // exit code is named in the message. A death by signal is reported as "ended abnormally".
  struct TCase {
    const char* Body;
    const char* Error;
  } cases[] = {
      {"echo 'Failed to start kavrelo30.service: Interactive authentication required.' >&2\n"
       "echo \"See system logs and 'systemctl status kavrelo30.service' for details.\" >&2\nexit 1",
       "Failed to start kavrelo30.service: Interactive authentication required.\n"
       "See system logs and 'systemctl status kavrelo30.service' for details."},
      {"exit 3", "systemctl start --no-block kavrelo30.service exited with 3"},
      {"kill -KILL $$", "systemctl start --no-block kavrelo30.service ended abnormally"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    StandIn(c.Body);
    std::string error;
    EXPECT_FALSE(svc::RunSystemctl("start", "kavrelo30.service", &error));
    EXPECT_EQ(error, c.Error);
    // The same failing body answers "cat" too, so the unit counts as not installed.
    EXPECT_FALSE(svc::SystemdUnitInstalled("kavrelo30.service"));
  }
}

TEST_F(SystemctlTest, NoSystemctlAtAll) {
  // PATH now names only the temp folder, which holds no systemctl program because StandIn was not
  // called.
  setenv("PATH", temp.Path().string().c_str(), 1);
  std::string error;
  EXPECT_FALSE(svc::RunSystemctl("stop", "kavrelo30.service", &error));
  EXPECT_EQ(error, "systemctl was not found");
  EXPECT_FALSE(svc::SystemdUnitInstalled("kavrelo30.service"));
}

// A systemctl that never ends is killed at the bound; nothing of it is left.
TEST_F(SystemctlTest, AHangingSystemctlIsEndedAtTheBound) {
  StandIn(HangingBody());
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(svc::RunSystemctl("start", "kavrelo30.service", &error, 300ms));
  // The 10 s bound is far above 300 ms. It only catches a call that waits for the script to end by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(error, "systemctl start --no-block kavrelo30.service did not end within 300 ms and was stopped");
  const pid_t pid = HangingPid();
  ASSERT_GT(pid, 0);
  // ESRCH means no such process. A zombie still answers kill(pid, 0), so the sleep was both killed
  // and reaped.
  EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH);
  EXPECT_FALSE(svc::SystemdUnitInstalled("kavrelo30.service", 300ms));
}

// A cancel from another thread ends the call at once, long before its bound.
TEST_F(SystemctlTest, ACancelEndsTheCallAtOnce) {
  StandIn(HangingBody());
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    for (int i = 0; i < 6000 && !std::filesystem::exists(PidFile()); ++i) std::this_thread::sleep_for(10ms);
    cancel = true;
  });
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  // With a 10 min bound, only the cancel can end this call within the 60 s checked below.
  EXPECT_FALSE(svc::RunSystemctl("stop", "kavrelo30.service", &error, 10min, &cancel));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(error, "systemctl stop --no-block kavrelo30.service was stopped");
  const pid_t pid = HangingPid();
  EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH);
}

}  // namespace
