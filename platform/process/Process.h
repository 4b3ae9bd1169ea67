#pragma once
// Starting programs. A program is started from an argument vector with
// posix_spawn: no shell ever parses any of it, so an argument reaches the
// program exactly as given, blanks, quotes and "$(...)" included. The caller
// does not wait; every child is reaped by a thread of its own, so none is left
// a zombie.

#include <sys/types.h>

#include <functional>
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

// Opens a URL in the desktop's web browser through xdg-open; the URL is one
// argument. True when xdg-open was started.
bool OpenUrl(const std::string& Url);

}  // namespace platform::process
