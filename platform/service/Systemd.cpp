/*
 * Runs systemctl as a child process that is bounded in time and can be cancelled, and turns its
 * outcome into a yes or no with an error text. Systemctl finds the program on PATH and starts it
 * in a process group of its own, optionally with its standard error on a non-blocking pipe. It
 * then polls in slices of at most 100 ms for the child's exit, a cancel or the deadline, and kills
 * the child when it has not exited. SystemdUnitInstalled looks only at the exit status.
 * RunSystemctl builds its error from the cancel and kill flags, the trimmed standard error or the
 * exit status.
 */
#include "Systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <vector>

#include "FindProgram.h"
#include "Process.h"

namespace platform::service {

namespace {

// What a box can show of systemctl's complaint.
constexpr std::size_t kMaxErrorText = 4096;

// A cancel also leaves the child unfinished, so Cancelled comes with Killed set too; RunSystemctl
// therefore tests Cancelled first.
struct TSystemctlRun {
  int Status = -1;       // the exit status; -1 when it could not be run, was killed or ended by a signal
  bool Killed = false;   // still running at the bound or at a cancel
  bool Cancelled = false;
  std::string Error;     // its standard error, or why it could not be run
};

// Drains whatever the non-blocking descriptor holds now, keeping at most kMaxErrorText bytes in
// text. Bytes beyond that are still read and dropped, so the pipe keeps emptying. It returns at
// end of file, when no data is ready, or on any error other than EINTR.
void Append(int fd, std::string& text) {
  char chunk[1024];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      // For example, with 4000 bytes kept and 1024 read, room is 96 and only 96 are appended; once
      // 4096 are kept, room is 0.
      const std::size_t room = text.size() < kMaxErrorText ? kMaxErrorText - text.size() : 0;
      text.append(chunk, std::min(static_cast<std::size_t>(n), room));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // end, or nothing more for now
  }
}

TSystemctlRun Systemctl(const std::vector<std::string>& arguments, bool keepError, std::chrono::milliseconds limit,
                        const std::atomic<bool>* cancel) {
  TSystemctlRun run;
  const std::string program = process::FindProgram("systemctl");
  if (program.empty()) {
    run.Error = "systemctl was not found";
    return run;
  }
  int errorPipe[2] = {-1, -1};
  // Non-blocking, so Append returns as soon as the pipe is empty instead of waiting for systemctl
  // to write more.
  if (keepError && pipe2(errorPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    run.Error = "cannot make a pipe for systemctl";
    return run;
  }
  process::TStartOptions options;
  options.Output = process::stNull;
  options.Error = keepError ? errorPipe[1] : process::stNull;
  // Its own group, so a kill ends whatever it started too.
  options.NewProcessGroup = true;
  process::TChild child;
  const bool started = child.Start(program, arguments, options).Result == process::srStarted;
  // The parent's copy of the write end is closed at once; while it stays open, the read end would
  // never report a hang-up after systemctl exits.
  if (keepError) close(errorPipe[1]);
  if (!started) {
    if (keepError) close(errorPipe[0]);
    run.Error = "cannot start " + program;
    return run;
  }

  // The deadline is fixed once, so time spent reading standard error counts against the same
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool errorOpen = keepError;
  bool ended = false;
  for (;;) {
    if (cancel && *cancel) {
      run.Cancelled = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Short slices, so a cancel is seen soon.
    pollfd fds[2] = {{child.ExitDescriptor(), POLLIN, 0}, {errorOpen ? errorPipe[0] : -1, POLLIN, 0}};
    // A negative descriptor is ignored by poll, so a closed error pipe or a missing exit
    // descriptor drops out of the wait. With 250 ms left the slices are 100, 100 and 50 ms.
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) break;
    if (errorOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const std::size_t before = run.Error.size();
      Append(errorPipe[0], run.Error);
      // A hang-up with nothing more to read: the writers are gone.
      if ((fds[1].revents & POLLHUP) && run.Error.size() == before) errorOpen = false;
    }
    if (fds[0].fd >= 0 && (fds[0].revents & POLLIN)) {
      ended = true;
      break;
    }
    // Without an exit descriptor the end of its standard error stands for its end.
    if (fds[0].fd < 0 && keepError && !errorOpen) {
      ended = true;
      break;
    }
  }
  // Left empty when the child was killed, so Status stays -1.
  std::optional<int> status;
  if (ended) {
    status = child.Wait();
  } else {
    run.Killed = true;
    child.Kill();
  }
  // A last read after the end keeps anything written just before exit or kill.
  if (keepError) {
    Append(errorPipe[0], run.Error);
    close(errorPipe[0]);
  }
  // An end by a signal also leaves Status at -1.
  if (status && WIFEXITED(*status)) run.Status = WEXITSTATUS(*status);
  return run;
}

// Strips leading and trailing white space; text made only of white space becomes empty.
std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first);
}

// Whole seconds read as seconds: 20000 gives "20 s", 1500 gives "1500 ms".
std::string Seconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::string SystemdUnitName(const std::string& serviceName) {
  std::string unit = serviceName;
  // The character goes through unsigned char so that bytes above 127 reach tolower as non-negative
  // values.
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
  return unit + ".service";
}

bool SystemdUnitInstalled(const std::string& unit, std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
  // Standard error is not kept here, so a missing systemctl, a failed start, a timeout and an
  // unknown unit all give the same false.
  return Systemctl({"cat", unit}, false, limit, cancel).Status == 0;
}

bool RunSystemctl(const std::string& verb, const std::string& unit, std::string* error,
                  std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
  const std::vector<std::string> arguments{verb, "--no-block", unit};
  const TSystemctlRun run = Systemctl(arguments, true, limit, cancel);
  if (run.Status == 0) return true;
  if (error) {
    const std::string call = "systemctl " + verb + " --no-block " + unit;
    const std::string said = Trimmed(run.Error);
    // Cancelled is checked before Killed, because a cancelled run is marked killed as well.
    if (run.Cancelled) {
      *error = call + " was stopped";
    } else if (run.Killed) {
      *error = call + " did not end within " + Seconds(limit) + " and was stopped";
    } else if (!said.empty()) {
      *error = said;
    } else if (run.Status > 0) {
      *error = call + " exited with " + std::to_string(run.Status);
    } else {
      *error = call + " ended abnormally";
    }
  }
  return false;
}

}  // namespace platform::service
