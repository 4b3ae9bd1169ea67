#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

  // stdin from /dev/null; every descriptor above stderr closed in the child, so
  // it holds neither the modem's port nor a listening socket.
  int Prepare() {
    if (!ok_) return ENOMEM;
    if (int e = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return e;
    return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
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

  int Prepare() {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int e = posix_spawnattr_setsigmask(&attributes_, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attributes_, &all)) return e;
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  posix_spawnattr_t* Get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

void Reap(pid_t pid, TExitHandler onExit) {
  auto wait = [pid, onExit = std::move(onExit)] {
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done == pid && onExit) onExit(pid, status);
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
  TStarted started;
  // A NUL inside an argument would silently cut it short.
  bool hasNul = Program.find('\0') != std::string::npos;
  for (const auto& a : Arguments) hasNul = hasNul || a.find('\0') != std::string::npos;
  if (hasNul) {
    started.Error = EINVAL;
    return started;
  }

  std::vector<char*> argv;
  argv.reserve(Arguments.size() + 2);
  argv.push_back(const_cast<char*>(Program.c_str()));
  for (const auto& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  TSpawnActions actions;
  TSpawnAttributes attributes;
  int prepared = actions.Prepare();
  if (prepared == 0) prepared = attributes.Prepare();
  if (int e = prepared) {
    started.Error = e;
    started.Result = ResultOfError(Program, e);
    return started;
  }
  pid_t pid = -1;
  const bool search = Program.find('/') == std::string::npos;
  const int e = search ? posix_spawnp(&pid, Program.c_str(), actions.Get(), attributes.Get(), argv.data(), environ)
                       : posix_spawn(&pid, Program.c_str(), actions.Get(), attributes.Get(), argv.data(), environ);
  if (e != 0) {
    started.Error = e;
    started.Result = ResultOfError(Program, e);
    return started;
  }
  started.Result = srStarted;
  started.Pid = pid;
  Reap(pid, std::move(OnExit));
  return started;
}

bool OpenUrl(const std::string& Url) {
  return StartProgram("xdg-open", {Url}, 1).Result == srStarted;
}

}  // namespace platform::process
