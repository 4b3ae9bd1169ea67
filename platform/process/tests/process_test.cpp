#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using namespace platform::process;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  fs::path WriteFile(const std::string& name, const std::string& text, fs::perms perms) {
    const fs::path path = dir / name;
    std::ofstream(path) << text;
    fs::permissions(path, perms);
    return path;
  }

  // A script that writes each of its arguments, NUL-terminated, to `out`.
  fs::path RecorderScript() {
    return WriteFile("record.sh",
                     "#!/bin/sh\n"
                     "out=\"$(dirname \"$0\")/out\"\n"
                     "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out\"\n",
                     fs::perms::owner_all);
  }

  std::vector<std::string> RecordedArguments() {
    std::ifstream in(dir / "out", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
  }

  // Starts a program and waits for it to end; returns its wait status.
  int RunToEnd(const std::string& program, const std::vector<std::string>& args) {
    std::promise<int> ended;
    auto future = ended.get_future();
    const TStarted started =
        StartProgram(program, args, 1, [&ended](pid_t, int status) { ended.set_value(status); });
    EXPECT_EQ(started.Result, srStarted) << program;
    if (started.Result != srStarted) return -1;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  kavrelo::testing::TTempFolder folder{"process"};
  fs::path dir = folder.Path();
};

}  // namespace

// Arguments arrive one by one, exactly as given: nothing is split, quoted,
// expanded or run by a shell.
TEST_F(ProcessTest, PassesArgumentsLiterally) {
  const fs::path script = RecorderScript();
  const fs::path marker = dir / "x";
  const std::vector<std::string> args = {
      "plain",  "two words",  "; touch " + marker.string(), "$(touch " + marker.string() + ")",
      "`id`",   "\"quoted\"", "%1",                          "",
      "a\nb",   "*",          "\xE2\x82\xAC",
  };
  const int status = RunToEnd(script, args);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(RecordedArguments(), args);
  EXPECT_FALSE(fs::exists(marker));
}

// Once the exit handler has run the child is reaped: it is no longer in the
// process table, not even as a zombie.
TEST_F(ProcessTest, ReapsChildrenAndReportsExitStatus) {
  pid_t pid = -1;
  std::promise<int> ended;
  auto future = ended.get_future();
  const TStarted started = StartProgram("/bin/sh", {"-c", "exit 7"}, 0, [&](pid_t p, int status) {
    pid = p;
    ended.set_value(status);
  });
  ASSERT_EQ(started.Result, srStarted);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const int status = future.get();
  EXPECT_EQ(pid, started.Pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(started.Pid)));
}

// The child reads /dev/null and inherits no descriptor beyond the standard three.
TEST_F(ProcessTest, ChildGetsNoInheritedDescriptors) {
  const int file = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  const int high = ::fcntl(file, F_DUPFD, 60);  // no close-on-exec flag
  ASSERT_GE(high, 60);
  const fs::path out = dir / "fd";
  const std::string check = "test -e /proc/self/fd/" + std::to_string(high) +
                            " && echo inherited > " + out.string() + " || { cat > " + out.string() +
                            "; echo closed >> " + out.string() + "; }";
  EXPECT_TRUE(WIFEXITED(RunToEnd("/bin/sh", {"-c", check})));
  ::close(high);
  ::close(file);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "closed\n");
}

// Failed starts report what went wrong in the values a Windows start gives.
TEST_F(ProcessTest, FailedStartsGiveResultCodes) {
  const fs::path noShebang = WriteFile("plain.txt", "just text\n", fs::perms::owner_all);
  const fs::path notExecutable = WriteFile("script.sh", "#!/bin/sh\n", fs::perms::owner_read);
  const struct {
    std::string program;
    TStartResult result;
  } cases[] = {
      {(dir / "missing").string(), srFileNotFound},
      {(dir / "no-folder" / "missing").string(), srPathNotFound},
      {(dir / "plain.txt" / "below").string(), srPathNotFound},
      {noShebang.string(), srBadFormat},
      {notExecutable.string(), srAccessDenied},
      {dir.string(), srAccessDenied},
      {"kavrelo-no-such-program-in-path", srFileNotFound},
      {"", srFileNotFound},
  };
  // A name without a folder is looked up in PATH; a folder in it that this
  // user may not search (root's, when the test runs as another user) would
  // answer "access denied" for a program that is nowhere.
  const char* path = std::getenv("PATH");
  const std::string savedPath = path ? path : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  for (const auto& c : cases) {
    const TStarted started = StartProgram(c.program, {"arg"}, 5);
    EXPECT_EQ(started.Result, c.result) << c.program;
    EXPECT_NE(started.Error, 0) << c.program;
    EXPECT_EQ(started.Pid, -1) << c.program;
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}

// An argument holding a NUL byte would reach the program cut short: refused.
TEST_F(ProcessTest, RefusesArgumentWithNul) {
  const fs::path script = RecorderScript();
  const TStarted started = StartProgram(script, {std::string("a\0b", 3)}, 1);
  EXPECT_EQ(started.Result, srOtherFailure);
  EXPECT_EQ(started.Error, EINVAL);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Every window state is accepted on a machine without a desktop.
TEST_F(ProcessTest, AcceptsEveryWindowState) {
  for (int show : {0, 1, 2, 3, 5, 99}) {
    std::promise<void> ended;
    auto future = ended.get_future();
    const TStarted started = StartProgram("/bin/true", {}, show, [&](pid_t, int) { ended.set_value(); });
    ASSERT_EQ(started.Result, srStarted) << show;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

// xdg-open gets the URL as its one argument, wherever it is found in PATH.
TEST_F(ProcessTest, OpenUrlStartsXdgOpen) {
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  WriteFile("bin/xdg-open",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" + (dir / "out.tmp").string() +
                "\"\nmv \"" + (dir / "out.tmp").string() + "\" \"" + (dir / "out").string() + "\"\n",
            fs::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  const bool opened = OpenUrl("https://example.org/a b?c=1&d=$(x)");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened);
  // The program ends on its own; wait for its atomic rename.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir / "out") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(RecordedArguments(), std::vector<std::string>{"https://example.org/a b?c=1&d=$(x)"});
}

// The service blocks its stop signals and ignores SIGPIPE; a command it starts
// must still be stoppable and see default signal handling.
TEST_F(ProcessTest, ChildStartsWithDefaultSignals) {
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
  struct sigaction ignore {}, oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

  const fs::path out = dir / "signals";
  const int status = RunToEnd("/bin/sh", {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status > " + out.string()});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_TRUE(WIFEXITED(status));
  std::ifstream in(out);
  std::string name, mask;
  int lines = 0;
  while (in >> name >> mask) {
    ++lines;
    const unsigned long long bits = std::stoull(mask, nullptr, 16);
    EXPECT_EQ(bits & (1ull << (SIGTERM - 1)), 0u) << name << mask;
    EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << name << mask;
  }
  EXPECT_EQ(lines, 2);
}

// Each standard stream is /dev/null, the caller's own, or a descriptor the
// caller gives; whatever the options, nothing else reaches the child.
TEST_F(ProcessTest, StandardStreamsAreAsAsked) {
  const int file = ::open((dir / "given").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  const std::string given = fs::canonical(dir / "given").string();
  auto own = [](int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); };
  const struct {
    const char* name;
    TStartOptions options;
    std::vector<std::string> streams;  // what fds 0, 1 and 2 of the child are
  } cases[] = {
      {"default", {}, {"/dev/null", own(1), own(2)}},
      {"all null", {stNull, stNull, stNull, false}, {"/dev/null", "/dev/null", "/dev/null"}},
      {"output to a file", {stNull, file, stInherited, false}, {"/dev/null", given, own(2)}},
      {"all inherited", {stInherited, stInherited, stInherited, false}, {own(0), own(1), own(2)}},
  };
  const fs::path out = dir / "streams";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<int> ended;
    auto future = ended.get_future();
    const TStarted started = StartProgram(
        "/bin/sh",
        {"-c", "test -e /proc/self/fd/" + std::to_string(file) +
                   " && leak=leaked; r0=$(readlink /proc/$$/fd/0); r1=$(readlink /proc/$$/fd/1);"
                   " r2=$(readlink /proc/$$/fd/2); printf '%s\\n' \"$r0\" \"$r1\" \"$r2\" \"${leak:-none}\" > " +
                   out.string()},
        c.options, [&ended](pid_t, int status) { ended.set_value(status); });
    ASSERT_EQ(started.Result, srStarted);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), c.streams);
    EXPECT_EQ(lines[3], "none");
  }
  ::close(file);
}

// A child in a session of its own leads it; otherwise it stays in the caller's.
TEST_F(ProcessTest, NewSessionDetachesTheChild) {
  for (bool newSession : {true, false}) {
    SCOPED_TRACE(newSession);
    TStartOptions options;
    options.NewSession = newSession;
    TChild child;
    const TStarted started = child.Start("/bin/sleep", {"30"}, options);
    ASSERT_EQ(started.Result, srStarted);
    EXPECT_EQ(::getsid(started.Pid), newSession ? started.Pid : ::getsid(0));
    const auto status = child.Kill();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
}

// A child in a process group of its own is ended with what it started: Kill
// at once, End after a grace period it can use to clean up.
TEST_F(ProcessTest, AGroupLeaderIsEndedWithItsGroup) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "End" : "Kill");
    const fs::path pidFile = dir / "sleep.pid";
    fs::remove(pidFile);
    TStartOptions options;
    options.NewProcessGroup = true;
    TChild child;
    const std::string script = "trap 'echo cleaned > \"" + (dir / "cleaned").string() +
                               "\"; exit 0' TERM; sleep 300 & echo $! > \"" + pidFile.string() +
                               ".tmp\"; mv \"" + pidFile.string() + ".tmp\" \"" + pidFile.string() + "\"; wait";
    const TStarted started = child.Start("/bin/sh", {"-c", script}, options);
    ASSERT_EQ(started.Result, srStarted);
    EXPECT_EQ(::getpgid(started.Pid), started.Pid);
    EXPECT_EQ(::getsid(started.Pid), ::getsid(0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t sleeper = 0;
    std::ifstream(pidFile) >> sleeper;
    ASSERT_GT(sleeper, 0);
    const auto status = graceful ? child.End(std::chrono::seconds(10)) : child.Kill();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(graceful, fs::exists(dir / "cleaned"));
    // The grandchild got the signal too; it is reaped by whoever adopted it.
    std::string state;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
      std::string line;
      state = std::getline(stat, line) ? line.substr(line.rfind(')') + 2, 1) : "gone";
      if (state == "gone" || state == "Z") break;
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
    fs::remove(dir / "cleaned");
  }
}

// A child its owner waits for: its exit descriptor turns readable when it
// ends, Wait reaps it with its status, and a second start waits its turn.
TEST_F(ProcessTest, OwnedChildIsWatchedAndReaped) {
  TChild child;
  EXPECT_EQ(child.ExitDescriptor(), -1);
  EXPECT_FALSE(child.Wait().has_value());
  const TStarted started = child.Start("/bin/sh", {"-c", "read line; exit 3"}, {stNull, stNull, stNull, false});
  ASSERT_EQ(started.Result, srStarted);
  EXPECT_EQ(child.Start("/bin/true", {}, {}).Error, EBUSY);
  const int exitFd = child.ExitDescriptor();
  ASSERT_GE(exitFd, 0);
  pollfd end{exitFd, POLLIN, 0};
  ASSERT_EQ(::poll(&end, 1, 30'000), 1);
  const auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(child.ExitDescriptor(), -1);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(started.Pid)));
}

// An owner that goes away takes its running child with it, reaped.
TEST_F(ProcessTest, OwnedChildEndsWithItsOwner) {
  pid_t pid = -1;
  {
    TChild child;
    const TStarted started = child.Start("/bin/sleep", {"30"}, {});
    ASSERT_EQ(started.Result, srStarted);
    pid = started.Pid;
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}
