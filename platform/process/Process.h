#pragma once
// Starting programs: the one place in the system that starts a process. A
// program is started from an argument vector with posix_spawn: no shell ever
// parses any of it, so an argument reaches the program exactly as given,
// blanks, quotes and "$(...)" included. Every child starts with no blocked
// signals, every signal at its default, and no descriptor of the caller's
// beyond its standard streams. StartProgram's caller does not wait: the child
// is reaped by a thread of its own, so none is left a zombie. A TChild is
// awaited by its owner instead.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

// How a start went, with the values a Windows program start reports, so a
// caller can keep that call's result codes.
enum TStartResult : int {
  srOutOfResources = 0,  // no memory or no process slots (ENOMEM, EAGAIN)
  srFileNotFound = 2,    // the folder exists, the file does not
  srPathNotFound = 3,    // a folder of the path does not exist
  srAccessDenied = 5,    // not executable, or a folder not searchable
  srBadFormat = 11,      // the file is not a program the system can run
  srOtherFailure = 31,   // anything else
  srStarted = 33,        // running; every success value is 32 or more
};

struct TStarted {
  TStartResult Result = srOtherFailure;
  pid_t Pid = -1;  // the child's process id when Result is srStarted
  int Error = 0;   // the errno of a failed start
};

// What a child's standard stream is.
enum TStream : int {
  stNull = -1,       // /dev/null
  stInherited = -2,  // the caller's own
  // Any descriptor of the caller's (0 or more) becomes the stream itself.
};

struct TStartOptions {
  int Input = stNull;
  int Output = stInherited;
  int Error = stInherited;
  // A session of its own: a hang-up or Ctrl-C at the caller's terminal does
  // not reach the child, and it outlives the caller's process group.
  bool NewSession = false;
  // A process group of its own (implied by NewSession): a TChild is then
  // ended together with every process it started and that stayed in its
  // group, not only the program itself.
  bool NewProcessGroup = false;
};

// Called on the reaper thread once the child has ended, with its wait status.
using TExitHandler = std::function<void(pid_t pid, int waitStatus)>;

// Starts Program with Arguments (argv[0] is Program itself). A Program without
// "/" is looked up in PATH. The child's standard input is /dev/null, its
// standard output and error are the caller's, and no other descriptor of the
// caller reaches it.
//
// ShowCommand is the window state a desktop would give the program's main
// window (0 hidden, 1 normal, 2 minimized, 3 maximized, 5 shown). A headless
// machine has no windows, so it is accepted and has no effect.
TStarted StartProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                      int ShowCommand, TExitHandler OnExit = {});

// As above, with the child's streams and session as Options say.
TStarted StartProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                      const TStartOptions& Options, TExitHandler OnExit = {});

// A child its owner watches and waits for, for a program whose answer is
// awaited with a time-out. The child is not reaped until Wait or Kill, so its
// process id stays its own until then; the destructor kills and reaps a child
// still running, so none outlives its owner or is left a zombie. Not shared
// between threads.
class TChild {
 public:
  TChild() = default;
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // Starts Program as StartProgram does. Refused (srOtherFailure, EBUSY) while
  // an earlier child has not been reaped.
  TStarted Start(const std::string& Program, const std::vector<std::string>& Arguments,
                 const TStartOptions& Options);

  // A descriptor that polls readable once the child has ended, owned by this
  // object; -1 when none is running or the system gives no such descriptor
  // (then the owner must tell the end some other way, e.g. from a pipe).
  int ExitDescriptor() const { return FExitFd; }

  // Blocks until the child has ended, reaps it and returns its wait status;
  // nullopt when no child is running.
  std::optional<int> Wait();

  // Kills the child (SIGKILL), with its process group when it leads one, and
  // reaps it; returns its wait status, nullopt when no child is running.
  std::optional<int> Kill();

  // Asks the child to end (SIGTERM, to its process group when it leads one),
  // gives it `Grace` to clean up, then kills what is left as Kill does and
  // reaps it. Returns its wait status, nullopt when no child is running.
  std::optional<int> End(std::chrono::milliseconds Grace);

  // The child's process id, -1 when none is running.
  pid_t Pid() const { return FPid; }

 private:
  void Forget();

  // Signals the child, or its whole group when it leads one. Only before it
  // is reaped: until then its id cannot name another process or group.
  void Signal(int Number);

  pid_t FPid = -1;
  int FExitFd = -1;
  bool FGroupLeader = false;
};

// Opens a URL in the desktop's web browser through xdg-open; the URL is one
// argument. True when xdg-open was started.
bool OpenUrl(const std::string& Url);

}  // namespace platform::process
