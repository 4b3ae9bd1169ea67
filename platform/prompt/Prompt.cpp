#include "Prompt.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "EventLog.h"
#include "Process.h"

namespace platform::prompt {
namespace {

constexpr std::size_t kMaxAnswer = 4096;
// What an agent that is cut off gets to remove its question before it is killed.
constexpr std::chrono::seconds kEndGrace{1};

void Report(const Sink& sink, const std::string& text, int level) {
  if (sink) sink(text, level);
}

// One line on standard error, or nothing when it cannot take it now.
void ToStandardError(const std::string& text) {
  pollfd fds{STDERR_FILENO, POLLOUT, 0};
  if (poll(&fds, 1, 0) != 1 || !(fds.revents & POLLOUT)) return;
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nowhere left to report it.
  }
}

// Under systemd the sink's syslog record and standard error both end in the
// journal; the record keeps its level, so the line is left off there.
void ToStandardErrorUnlessReported(const Sink& sink, const std::string& text) {
  if (sink && eventlog::StandardErrorIsJournal()) return;
  ToStandardError(text);
}

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

// The read end of the agent's standard output.
struct Pipe {
  int fd = -1;
  ~Pipe() {
    if (fd >= 0) close(fd);
  }
};

// Reads what the pipe holds now, without waiting.
void Drain(int fd, std::string& answer) {
  char buffer[512];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, kMaxAnswer - std::min(kMaxAnswer, answer.size()))));
    std::fill(buffer, buffer + sizeof buffer, '\0');
  }
}

// The terminal the program was started from, lent to the agent's process
// group while it runs so the agent may ask there, and taken back after.
class TTerminalLoan {
 public:
  explicit TTerminalLoan(pid_t group) {
    if (isatty(STDIN_FILENO) != 1 || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    if (tcsetpgrp(STDIN_FILENO, group) != 0) return;
    FLent = true;
    kill(-group, SIGCONT);  // in case it tried the terminal before it was its own
  }
  ~TTerminalLoan() {
    if (!FLent) return;
    // A background group taking the terminal back would be stopped by SIGTTOU.
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  TTerminalLoan(const TTerminalLoan&) = delete;
  TTerminalLoan& operator=(const TTerminalLoan&) = delete;

 private:
  bool FLent = false;
};

}  // namespace

TCancel::TCancel() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TCancel::~TCancel() {
  if (FFd >= 0) close(FFd);
}

void TCancel::Cancel() {
  std::uint64_t one = 1;
  if (FFd >= 0 && write(FFd, &one, sizeof one) < 0) {
    // Only an overflow fails, far beyond any count of cancels.
  }
}

void TCancel::Reset() {
  std::uint64_t count = 0;
  if (FFd >= 0 && read(FFd, &count, sizeof count) < 0) {
    // Nothing was cancelled.
  }
}

bool TCancel::Cancelled() const {
  pollfd fds{FFd, POLLIN, 0};
  return FFd >= 0 && poll(&fds, 1, 0) == 1 && (fds.revents & POLLIN);
}

void ShowMessage(const std::string& caption, const std::string& text, int level, const Sink& sink) {
  Report(sink, text, level);
  ToStandardErrorUnlessReported(sink, OneLine(caption + ": " + text) + "\n");
}

bool AskYesNo(const std::string& caption, const std::string& question, bool goOnAnswer, const Sink& sink) {
  const std::string text = question + " (answered \"" + (goOnAnswer ? "Yes" : "No") + "\": no desktop to ask)";
  Report(sink, text, 1);
  ToStandardErrorUnlessReported(sink, OneLine(caption + ": " + text) + "\n");
  return goOnAnswer;
}

std::string PasswordAgent() {
  const char* agent = std::getenv("KAVRELO_ASK_PASSWORD");
  if (agent != nullptr && *agent != '\0') return agent;
  return "systemd-ask-password";
}

std::optional<std::string> AskSecret(const std::string& caption, const std::string& text,
                                     std::chrono::milliseconds timeout, const Sink& sink, const TCancel* cancel) {
  const std::string agent = PasswordAgent();
  const long seconds = std::max<long>(1, static_cast<long>((timeout.count() + 999) / 1000));
  const std::vector<std::string> args = {"--timeout=" + std::to_string(seconds), "--id=kavrelo:" + caption, text};

  auto cancelled = [&](const std::string& reason) -> std::optional<std::string> {
    Report(sink, caption + ": cancelled, " + reason, 1);
    return std::nullopt;
  };

  if (cancel != nullptr && cancel->Cancelled()) return cancelled("the question was withdrawn");
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) < 0) return cancelled(std::string("no pipe: ") + std::strerror(errno));
  Pipe out{pipeFds[0]};
  // The agent keeps the caller's standard input and error: an agent may ask
  // on the terminal the service was started from.
  platform::process::TStartOptions options;
  options.Input = platform::process::stInherited;
  options.Output = pipeFds[1];
  options.NewProcessGroup = true;
  platform::process::TChild child;
  const auto started = child.Start(agent, args, options);
  close(pipeFds[1]);
  if (started.Result != platform::process::srStarted)
    return cancelled("cannot start the password agent " + agent + ": " + std::strerror(started.Error));
  Report(sink, caption + ": asked through the password agent " + agent, 0);
  std::optional<TTerminalLoan> terminal;
  terminal.emplace(started.Pid);

  fcntl(out.fd, F_SETFL, fcntl(out.fd, F_GETFL) | O_NONBLOCK);

  // Read until the agent ends (a helper it left behind may hold the pipe
  // open) or the time is up.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int exitFd = child.ExitDescriptor();
  const int cancelFd = cancel != nullptr ? cancel->Descriptor() : -1;
  bool exited = false;
  bool withdrawn = false;
  bool pipeOpen = true;
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3] = {{pipeOpen ? out.fd : -1, POLLIN, 0}, {exitFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int r = poll(fds, 3, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[512];
      ssize_t n = read(out.fd, buffer, sizeof buffer);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, kMaxAnswer - std::min(kMaxAnswer, answer.size()))));
        std::fill(buffer, buffer + sizeof buffer, '\0');
      } else if (n == 0) {
        pipeOpen = false;
        if (exitFd < 0) exited = true;  // no process handle: the pipe's end stands for the exit
      }
    }
    if (exitFd >= 0 && (fds[1].revents & POLLIN)) exited = true;
    if (!exited && (fds[2].revents & POLLIN)) {
      withdrawn = true;
      break;
    }
  }

  if (!exited) {
    child.End(kEndGrace);
    terminal.reset();
    Wipe(answer);
    if (withdrawn) return cancelled("the question was withdrawn");
    return cancelled("the password agent gave no answer within " + std::to_string(seconds) + " s");
  }
  const int status = child.Wait().value_or(0);
  terminal.reset();
  if (pipeOpen) Drain(out.fd, answer);
  if (WIFSIGNALED(status)) {
    Wipe(answer);
    return cancelled("the password agent ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Wipe(answer);
    return cancelled("the password agent exited with code " + std::to_string(WEXITSTATUS(status)));
  }
  std::string secret = answer.substr(0, answer.find_first_of("\r\n"));
  Wipe(answer);
  return secret;
}

}  // namespace platform::prompt
