// The emulator program as a demonstration starts it: without a terminal, its
// standard input /dev/null (under a unit, with nohup). It serves until a
// signal ends it, and takes its COM link away when it ends. Commands then
// come through the named pipe --commands names, and --send-delay sets the
// network's time to answer a send.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ModemEmulator.h"
#include "Process.h"
#include "Serial.h"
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

// Starts the program with its output to `output` and standard input /dev/null.
platform::process::TStarted StartProgram(platform::process::TChild& child, const std::filesystem::path& output,
                                         const std::vector<std::string>& arguments) {
  platform::process::TStartOptions options;
  options.Output = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(options.Output, 0);
  options.Error = options.Output;
  const auto started = child.Start(KAVRELO_EMULATOR_PROGRAM, arguments, options);
  ::close(options.Output);
  return started;
}

// Waits for the condition, up to 10 s.
template <typename Condition>
bool WaitFor(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return condition();
}

// One writer, as `echo TEXT >PIPE` is: opens, writes, closes.
void WriteToPipe(const std::filesystem::path& pipe, const std::string& text) {
  const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void SendToPort(const std::string& bytes) {
  namespace sio = platform::serial;
  ASSERT_EQ(sio::SioPuts(0, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
}

TEST(EmulatorProgram, RunsWithoutInputUntilSigtermAndRemovesItsLink) {
  kavrelo::testing::TTempRoot root("emulator-program");
  const auto output = root.Path() / "emulator.out";
  const auto link = root.Path() / "devices" / "COM1";
  platform::process::TChild child;
  ASSERT_EQ(StartProgram(child, output, {"--com", "1", "--unlocked"}).Result, platform::process::srStarted);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_symlink(link); })) << ReadFile(output);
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

// Under a unit nobody can type a command: a received SMS is stored and
// announced through the pipe, each line from a writer of its own (one inside
// the echo of a PDU), and a send is taken at once while its answer waits for
// the network's time. "hangup"
// through the pipe ends the program, which removes the pipe it made.
TEST(EmulatorProgram, TakesCommandsFromItsPipeAndHoldsTheSendAnswer) {
  namespace sio = platform::serial;
  kavrelo::testing::TTempRoot root("emulator-program");
  const auto output = root.Path() / "emulator.out";
  const auto link = root.Path() / "devices" / "COM1";
  const auto pipe = root.Path() / "modem-commands";
  platform::process::TChild child;
  ASSERT_EQ(StartProgram(child, output,
                         {"--com", "1", "--unlocked", "--send-delay", "600000", "--commands", pipe.string()})
                .Result,
            platform::process::srStarted);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_symlink(link); })) << ReadFile(output);
  struct stat made {};
  ASSERT_EQ(::stat(pipe.c_str(), &made), 0);
  EXPECT_TRUE(S_ISFIFO(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0660u) << "the administrators' group writes the commands";
  ASSERT_EQ(sio::SioReset(0, 2048, 512), sio::kOk) << sio::SioLastError(0);

  const std::string received = "07912143658709F1040A91740900001000006210123100000012C8329BFD0699E5EF36280C82A3DFEE32";
  WriteToPipe(pipe, "store " + received + "\n");
  WriteToPipe(pipe, "cmti 1\n");
  EXPECT_EQ(emulator::ReadPortUntil(0, "+CMTI: \"SM\",1\r\n"), "\r\n+CMTI: \"SM\",1\r\n");
  EXPECT_NE(ReadFile(output).find("stored as 1\n"), std::string::npos) << ReadFile(output);

  // The PDU is taken and printed; within the network's ten minutes nothing
  // answers it, however long this waits for the answer's quiet. Its echo
  // carries the announcement asked for.
  const std::string pdu = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
  WriteToPipe(pipe, "in-pdu-echo 10 +CMTI: \"SM\",1\n");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find("queued for an echo: +CMTI") != std::string::npos; }))
      << ReadFile(output);
  SendToPort("AT+CMGS=" + std::to_string(pdu.size() / 2 - 1) + "\r\r");
  EXPECT_NE(emulator::ReadPortUntil(0, "> ").find("> "), std::string::npos);
  SendToPort(pdu + "\x1a\r");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(output).find("sent PDU " + pdu) != std::string::npos; }))
      << ReadFile(output);
  EXPECT_EQ(emulator::ReadPortUntil(0, "OK\r\n", std::chrono::milliseconds(1500)),
            pdu.substr(0, 10) + "\r\n+CMTI: \"SM\",1\r\n" + pdu.substr(10));

  WriteToPipe(pipe, "hangup\n");
  ASSERT_TRUE(Ended(child.ExitDescriptor(), 10'000)) << ReadFile(output);
  sio::SioDone(0);
  const auto status = child.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pipe))) << "the pipe was left behind";
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// A value it cannot use is a usage error, and a file in the pipe's place is
// left as it is.
TEST(EmulatorProgram, RefusesAnAnswerTimeOrPipeItCannotUse) {
  kavrelo::testing::TTempRoot root("emulator-program");
  const auto output = root.Path() / "emulator.out";
  const auto plain = root.Path() / "plain-file";
  std::ofstream(plain) << "kept\n";
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } cases[] = {
      {{"--send-delay", "soon"}, "usage:"},
      {{"--send-delay", "-5"}, "usage:"},
      {{"--send-delay", "90000000"}, "usage:"},
      {{"--send-delay"}, "usage:"},
      {{"--commands", plain.string()}, "not a named pipe"},
      {{"--commands", (root.Path() / "missing" / "pipe").string()}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    platform::process::TChild child;
    ASSERT_EQ(StartProgram(child, output, c.arguments).Result, platform::process::srStarted);
    ASSERT_TRUE(Ended(child.ExitDescriptor(), 10'000)) << c.arguments[0];
    const auto status = child.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2) << c.arguments[0];
    EXPECT_NE(ReadFile(output).find(c.says), std::string::npos) << ReadFile(output);
  }
  EXPECT_EQ(ReadFile(plain), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(root.Path() / "devices" / "COM1"));
}

}  // namespace
