/*
 * Turns an argument vector and TStartOptions into a posix_spawn call, with no shell in between.
 * Spawn checks the arguments, builds argv, fills a file-actions object and an attribute object
 * (each owning its own libc structure), and maps any errno to a TStartResult. StartProgram hands a
 * started child to Reap, whose detached thread waits for it and calls the exit handler. TChild
 * instead keeps the pid and a pidfd, and reaps the child itself in Wait, Kill, End or its
 * destructor.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform::process {

namespace {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Maps a spawn errno to a start result. ENOENT is split by whether the program's folder exists:
// for "/opt/app/tool", an existing "/opt/app" gives srFileNotFound and a missing one gives
// srPathNotFound. A bare name was searched in PATH and gives srFileNotFound.
TStartResult ResultOfError(const std::string& program, int error) {
  switch (error) {
    case ENOENT: {
      const auto slash = program.rfind('/');
      if (slash == std::string::npos) return srFileNotFound;
      const std::string folder = slash == 0 ? "/" : program.substr(0, slash);
      return IsFolder(folder) ? srFileNotFound : srPathNotFound;
    }
    case ENOTDIR:
      return srPathNotFound;
    case ENOEXEC:
      return srBadFormat;
    case EACCES:
    case EPERM:
      return srAccessDenied;
    case ENOMEM:
    case EAGAIN:
      return srOutOfResources;
    default:
      return srOtherFailure;
  }
}

// Owns the spawn attributes for one start.
class TSpawnActions {
 public:
  TSpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~TSpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  TSpawnActions(const TSpawnActions&) = delete;
  TSpawnActions& operator=(const TSpawnActions&) = delete;

  // The standard streams as asked; every descriptor above stderr closed in the
  // child, so it holds neither the modem's port nor a listening socket.
  int Prepare(const TStartOptions& options) {
    if (!ok_) return ENOMEM;
    if (int e = SetStream(STDIN_FILENO, options.Input, O_RDONLY)) return e;
    if (int e = SetStream(STDOUT_FILENO, options.Output, O_WRONLY)) return e;
    if (int e = SetStream(STDERR_FILENO, options.Error, O_WRONLY)) return e;
    // Added last, so the dup2 steps above have already copied a stream given as a high descriptor
    // into 0 to 2 before descriptor 3 and up are closed.
    return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  int SetStream(int target, int stream, int mode) {
    if (stream == stInherited || stream == target) return 0;
    if (stream == stNull) return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0);
    if (stream < 0) return EBADF;
    return posix_spawn_file_actions_adddup2(&actions_, stream, target);
  }

  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The child starts with no blocked signals and every signal at its default:
// the service blocks its stop signals and ignores SIGPIPE, and a command must
// not inherit either.
class TSpawnAttributes {
 public:
  TSpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~TSpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  TSpawnAttributes(const TSpawnAttributes&) = delete;
  TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;

  int Prepare(const TStartOptions& options) {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int e = posix_spawnattr_setsigmask(&attributes_, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attributes_, &all)) return e;
    // Both signal flags are always set. NewSession wins over NewProcessGroup, because setsid
    // already makes the child the leader of a new group.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.NewSession) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (options.NewProcessGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      if (int e = posix_spawnattr_setpgroup(&attributes_, 0)) return e;
    }
    return posix_spawnattr_setflags(&attributes_, flags);
  }
  posix_spawnattr_t* Get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// The one spawn routine behind StartProgram and TChild.
TStarted Spawn(const std::string& program, const std::vector<std::string>& arguments,
               const TStartOptions& options) {
  TStarted started;
  // A NUL inside an argument would silently cut it short.
  bool hasNul = program.find('\0') != std::string::npos;
  for (const auto& a : arguments) hasNul = hasNul || a.find('\0') != std::string::npos;
  if (hasNul) {
    started.Error = EINVAL;
    return started;
  }

  // argv[0] is Program as given. The pointers borrow the strings' buffers, which outlive the spawn
  // call, and the list ends with the null pointer exec needs.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  TSpawnActions actions;
  TSpawnAttributes attributes;
  int prepared = actions.Prepare(options);
  // Attributes are prepared only when the file actions succeeded; the first failing errno becomes
  // both Error and Result.
  if (prepared == 0) prepared = attributes.Prepare(options);
  if (int e = prepared) {
    started.Error = e;
    started.Result = ResultOfError(program, e);
    return started;
  }
  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  const int e = search ? posix_spawnp(&pid, program.c_str(), actions.Get(), attributes.Get(), argv.data(), environ)
                       : posix_spawn(&pid, program.c_str(), actions.Get(), attributes.Get(), argv.data(), environ);
  if (e != 0) {
    started.Error = e;
    started.Result = ResultOfError(program, e);
    return started;
  }
  started.Result = srStarted;
  started.Pid = pid;
  return started;
}

// Blocks until the child has ended and reaps it; false when it is not ours to reap.
bool WaitForEnd(pid_t pid, int& status) {
  pid_t done;
  do {
    // Retries only on EINTR. Any other failure, such as ECHILD when the pid is not a child of this
    // process, ends the wait with false.
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  return done == pid;
}

void Reap(pid_t pid, TExitHandler onExit) {
  // The handler is moved into the lambda, which owns it for the thread's life; the handler gets
  // the wait status only when this waitpid reaped the child.
  auto wait = [pid, onExit = std::move(onExit)] {
    int status = 0;
    if (WaitForEnd(pid, status) && onExit) onExit(pid, status);
  };
  try {
    std::thread(std::move(wait)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here rather than leave a zombie behind.
    wait();
  }
}

}  // namespace

TStarted StartProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                      int /*ShowCommand*/, TExitHandler OnExit) {
  return StartProgram(Program, Arguments, TStartOptions{}, std::move(OnExit));
}

TStarted StartProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                      const TStartOptions& Options, TExitHandler OnExit) {
  TStarted started = Spawn(Program, Arguments, Options);
  // Only a started child gets a reaper; on failure OnExit is dropped uncalled.
  if (started.Result == srStarted) Reap(started.Pid, std::move(OnExit));
  return started;
}

// ---------------------------------------------------------------- TChild

TChild::~TChild() { Kill(); }

TStarted TChild::Start(const std::string& Program, const std::vector<std::string>& Arguments,
                       const TStartOptions& Options) {
  // Result keeps its default srOtherFailure here, so a caller tells a busy object by Error being
  // EBUSY.
  if (FPid > 0) {
    TStarted busy;
    busy.Error = EBUSY;
    return busy;
  }
  TStarted started = Spawn(Program, Arguments, Options);
  if (started.Result != srStarted) return started;
  FPid = started.Pid;
  // Remembered so Signal knows whether -pid names a group this child leads.
  FGroupLeader = Options.NewSession || Options.NewProcessGroup;
  // A pidfd is always close-on-exec.
  FExitFd = static_cast<int>(::syscall(SYS_pidfd_open, FPid, 0));
  return started;
}

std::optional<int> TChild::Wait() {
  if (FPid <= 0) return std::nullopt;
  int status = 0;
  const bool reaped = WaitForEnd(FPid, status);
  // The pid and pidfd are dropped even when waitpid failed, so the object is ready for a new Start
  // either way.
  Forget();
  if (!reaped) return std::nullopt;
  return status;
}

void TChild::Signal(int Number) {
  if (FPid <= 0) return;
  if (FGroupLeader && ::kill(-FPid, Number) == 0) return;
  ::kill(FPid, Number);
}

std::optional<int> TChild::Kill() {
  if (FPid <= 0) return std::nullopt;
  Signal(SIGKILL);
  return Wait();
}

std::optional<int> TChild::End(std::chrono::milliseconds Grace) {
  if (FPid <= 0) return std::nullopt;
  Signal(SIGTERM);
  // Without a pidfd there is nothing to poll, and End goes straight to SIGKILL with no grace.
  if (FExitFd >= 0) {
    pollfd ended{FExitFd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + Grace;
    for (;;) {
      // The time left is recomputed on each pass, so a poll cut short by a signal resumes with the
      // remainder: with a 500 ms grace interrupted after 200 ms, the next poll waits about 300 ms.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int r = ::poll(&ended, 1, static_cast<int>(left.count()));
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
  }
  // Also when the child itself ended: what it started may linger in its group.
  return Kill();
}

void TChild::Forget() {
  if (FExitFd >= 0) ::close(FExitFd);
  FExitFd = -1;
  FPid = -1;
  FGroupLeader = false;
}

bool OpenUrl(const std::string& Url) {
  // Runs xdg-open through PATH with the URL as its only argument and no exit handler, so the
  // reaper thread just discards the status.
  return StartProgram("xdg-open", {Url}, 1).Result == srStarted;
}

}  // namespace platform::process
