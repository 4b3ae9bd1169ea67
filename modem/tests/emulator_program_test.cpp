// The emulator program as a demonstration starts it: without a terminal, its
// standard input /dev/null (under a unit, with nohup). It serves until a
// signal ends it, and takes its COM link away when it ends.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Process.h"
#include "TempFolder.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Ended(int exitDescriptor, int milliseconds) {
  pollfd ended{exitDescriptor, POLLIN, 0};
  return ::poll(&ended, 1, milliseconds) == 1;
}

TEST(EmulatorProgram, RunsWithoutInputUntilSigtermAndRemovesItsLink) {
  kavrelo::testing::TTempRoot root("emulator-program");
  const auto output = root.Path() / "emulator.out";
  const auto link = root.Path() / "devices" / "COM1";
  platform::process::TChild child;
  platform::process::TStartOptions options;  // standard input: /dev/null
  options.Output = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(options.Output, 0);
  const auto started = child.Start(KAVRELO_EMULATOR_PROGRAM, {"--com", "1", "--unlocked"}, options);
  ::close(options.Output);
  ASSERT_EQ(started.Result, platform::process::srStarted);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::is_symlink(link) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::is_symlink(link)) << ReadFile(output);
  // The end of its input came at once; it still serves the modem.
  EXPECT_FALSE(Ended(child.ExitDescriptor(), 1500)) << ReadFile(output);
  EXPECT_TRUE(std::filesystem::exists(link));

  ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
  ASSERT_TRUE(Ended(child.ExitDescriptor(), 10'000));
  const auto status = child.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the COM link was left behind";
}

}  // namespace
