/*
 * Runs a program as a background service and gives a controller the calls to install, start, stop
 * and query it. Installing writes a registry record of display name, image path and start mode; a
 * running instance holds an exclusive flock on run/<name>.lock for its whole life and reports its
 * state by replacing run/<name>.status with one line of state, checkpoint, wait hint and process
 * id. TServiceApplication::Run owns the loop: posted work, timers and stop requests from other
 * threads are queued under one mutex and wake a poll through an eventfd, while SIGTERM and SIGINT
 * arrive through a signalfd. The controller takes the lock as proof of a live instance and reads
 * the status file only then, so a left-over status file never makes a stopped service look
 * running.
 */
#include "Service.h"

#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "KavreloRoot.h"
#include "Process.h"
#include "Registry.h"

namespace platform::service {

namespace {

// Section that holds every value of the service's record in its registry key.
constexpr char kRecordSection[] = "Service";
// Stored as text under "Start"; ReadServiceRecord counts only the text of kAutomaticStart as
// automatic, so any other stored value reads as a demand start.
constexpr int kAutomaticStart = 2;
constexpr int kDemandStart = 3;

// error may be null, for callers that want only the boolean result.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string ErrnoText(const std::string& what, int code) { return what + ": " + std::strerror(code); }

std::filesystem::path RunFolder() { return platform::KavreloRoot() / "run"; }

std::filesystem::path LockFilePath(const std::string& serviceName) { return RunFolder() / (serviceName + ".lock"); }

bool EnsureRunFolder(std::string* error) {
  // CreateSharedFolders gives an errno value, 0 on success, which ErrnoText turns into the
  // system's text.
  if (int code = platform::CreateSharedFolders(RunFolder()); code != 0) {
    SetError(error, ErrnoText("cannot create " + RunFolder().string(), code));
    return false;
  }
  return true;
}

// True while some process holds the service lock.
bool ServiceLockHeld(const std::string& serviceName) {
  int fd = open(LockFilePath(serviceName).c_str(), O_RDONLY | O_CLOEXEC);
  // A lock file that cannot be opened counts as not held.
  if (fd < 0) return false;
  // A shared non-blocking try fails with EWOULDBLOCK only while another open holds the lock
  // exclusively; any other failure counts as not held.
  bool held = flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;
  close(fd);  // releases a lock taken just now
  return held;
}

// Takes the service lock for good. A controller's look (ServiceLockHeld)
// holds it shared for a moment, so a lock still taken after a second belongs
// to a running instance; a look never makes a start fail.
bool TakeServiceLock(int fd) {
  // A controller's look lasts only the time of one open, flock and close, so retrying every 5 ms
  // for up to a second (about 200 tries) outlasts it; a failure other than EWOULDBLOCK ends the
  // tries at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads four whitespace-separated integers in the order ReportServiceStatus writes them; a missing
// file, a short line or a non-number gives false, and status is changed only after all four were
// read.
bool ReadStatusLine(const std::string& serviceName, TServiceStatus& status) {
  std::ifstream file(StatusFilePath(serviceName));
  long long values[4];
  for (auto& value : values)
    if (!(file >> value)) return false;
  status.State = static_cast<int>(values[0]);
  status.CheckPoint = static_cast<int>(values[1]);
  status.WaitHint = static_cast<int>(values[2]);
  status.ProcessId = static_cast<pid_t>(values[3]);
  return true;
}

// Different lengths give false before any character is compared.
bool EqualsNoCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) &&
         std::equal(a.begin(), a.end(), b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string ServiceKeyPath(const std::string& serviceName) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
}

std::filesystem::path StatusFilePath(const std::string& serviceName) {
  return RunFolder() / (serviceName + ".status");
}

// ---------------------------------------------------------------- installing

bool InstallService(const std::string& serviceName, const TServiceRecord& record, std::string* error) {
  try {
    // Opening the key or writing may throw; every exception becomes false with its text in error.
    platform::registry::Key key(ServiceKeyPath(serviceName));
    key.Write({
        {kRecordSection, "DisplayName", record.DisplayName},
        {kRecordSection, "ImagePath", record.ImagePath.string()},
        {kRecordSection, "Start", std::to_string(record.AutomaticStart ? kAutomaticStart : kDemandStart)},
    });
    return true;
  } catch (const std::exception& failure) {
    SetError(error, failure.what());
    return false;
  }
}

bool UninstallService(const std::string& serviceName, std::string* error) {
  try {
    platform::registry::Key key(ServiceKeyPath(serviceName));
    std::error_code code;
    // remove gives false without an error code when the file is absent, which is reported as not
    // installed; with a code set it is a file system failure.
    if (!std::filesystem::remove(key.FilePath(), code)) {
      SetError(error, code ? code.message() : "the service " + serviceName + " is not installed");
      return false;
    }
    return true;
  } catch (const std::exception& failure) {
    SetError(error, failure.what());
    return false;
  }
}

bool ReadServiceRecord(const std::string& serviceName, TServiceRecord& record) {
  try {
    platform::registry::Key key(ServiceKeyPath(serviceName));
    // Checked first, so an uninstalled service gives false rather than a record of empty values.
    if (!std::filesystem::exists(key.FilePath())) return false;
    auto values = key.Read();
    record.DisplayName = values.Get(kRecordSection, "DisplayName").value_or("");
    record.ImagePath = values.Get(kRecordSection, "ImagePath").value_or("");
    // A missing value reads as empty, so a record without Start is a demand start.
    record.AutomaticStart = values.Get(kRecordSection, "Start").value_or("") == std::to_string(kAutomaticStart);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TServiceSwitches ParseServiceSwitches(int argc, const char* const argv[]) {
  TServiceSwitches switches;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    // A switch needs a leading '/' or '-' and at least one more character: "/install" and
    // "-INSTALL" both set Install, while "install" or a lone "-" goes into Unknown as given.
    std::string name = arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') ? arg.substr(1) : "";
    if (EqualsNoCase(name, "install"))
      switches.Install = true;
    else if (EqualsNoCase(name, "uninstall"))
      switches.Uninstall = true;
    else if (EqualsNoCase(name, "silent"))
      switches.Silent = true;
    else
      switches.Unknown.push_back(arg);
  }
  return switches;
}

// ---------------------------------------------------------------- status

bool ReportServiceStatus(const std::string& serviceName, int state, int checkPoint, int waitHint,
                         std::string* error) {
  if (!EnsureRunFolder(error)) return false;
  const auto target = StatusFilePath(serviceName);
  // The line goes to a temporary file in the same folder that is then renamed over the target, so
  // a reader sees the old line or the whole new one, never part of it.
  std::string temporary = target.string() + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    SetError(error, ErrnoText("cannot write " + target.string(), errno));
    return false;
  }
  // mkstemp creates the file readable by its owner only; this widens it to kReadableFileMode so a
  // controller under another user can read the status.
  fchmod(fd, platform::kReadableFileMode);
  std::string line = std::to_string(state) + " " + std::to_string(checkPoint) + " " + std::to_string(waitHint) + " " +
                     std::to_string(getpid()) + "\n";
  // fsync before the rename, so the file that replaces the old status already holds its line.
  bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
  int code = errno;
  close(fd);
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    if (written) code = errno;
    unlink(temporary.c_str());
    SetError(error, ErrnoText("cannot write " + target.string(), code));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- TServiceApplication

struct TServiceApplication::TImpl {
  // A repeating timer; OnTimer is shared so RunPending can call it outside the lock even when
  // StopTimer erases the entry meanwhile.
  struct TTimer {
    std::chrono::milliseconds Interval;
    std::chrono::steady_clock::time_point Due;
    std::shared_ptr<std::function<void()>> OnTimer;
  };

  std::string ServiceName;
  std::chrono::milliseconds WaitHint;
  // Any thread bumps its counter to wake Run's poll; it stays -1 when the constructor could not
  // create it, which Run reports as a failed start.
  int Wake = -1;  // eventfd

  std::mutex Lock;  // guards the fields below
  bool StopRequested = false;
  std::vector<std::function<void()>> Posted;
  std::map<int, TTimer> Timers;
  int NextTimerId = 1;

  void Signal() {
    std::uint64_t one = 1;
    // The result of the write is ignored.
    if (Wake >= 0) (void)!write(Wake, &one, sizeof one);
  }

  // Runs posted work and due timers; returns how long poll may sleep.
  int RunPending() {
    std::vector<std::function<void()>> work;
    std::vector<std::shared_ptr<std::function<void()>>> due;
    {
      std::lock_guard guard(Lock);
      // Takes every posted item at once; work posted while these run lands in the emptied Posted
      // and makes this call return 0, so the loop runs it next round.
      work.swap(Posted);
      auto now = std::chrono::steady_clock::now();
      for (auto& [id, timer] : Timers) {
        if (timer.Due <= now) {
          due.push_back(timer.OnTimer);
          // The next due time counts from now, not from the old Due: a 100 ms timer reached 350 ms
          // late fires once, then again 100 ms later, with no backlog.
          timer.Due = now + timer.Interval;
        }
      }
    }
    // The owner's work guards itself; an exception that still gets here must
    // not end the loop, or the stop sequence and its status would never run.
    auto run = [](const std::function<void()>& f) {
      try {
        f();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Service work failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "Service work failed\n");
      }
    };
    for (auto& w : work) run(w);
    for (auto& d : due) run(*d);
    std::lock_guard guard(Lock);
    // 0 lets Run check the stop flag and run new work without sleeping; -1 lets poll wait until a
    // wake-up or a signal.
    if (!Posted.empty() || StopRequested) return 0;
    if (Timers.empty()) return -1;
    auto next = std::min_element(Timers.begin(), Timers.end(), [](const auto& a, const auto& b) {
                  return a.second.Due < b.second.Due;
                })->second.Due;
    // The + 1 rounds past the truncation, so poll does not wake just before the timer and spin:
    // 2.7 ms left gives 2 + 1 = 3. The clamp turns an overdue timer into 0 and keeps any sleep
    // within a minute.
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
  }
};

// An eventfd failure is only remembered here, as Wake of -1; Run reports it.
TServiceApplication::TServiceApplication(std::string serviceName, std::chrono::milliseconds waitHint)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->ServiceName = std::move(serviceName);
  FImpl->WaitHint = waitHint;
  FImpl->Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TServiceApplication::~TServiceApplication() {
  if (FImpl->Wake >= 0) close(FImpl->Wake);
}

// Callable from any thread, including posted work; the loop sees the flag right after RunPending
// returns.
void TServiceApplication::RequestStop() {
  {
    std::lock_guard guard(FImpl->Lock);
    FImpl->StopRequested = true;
  }
  FImpl->Signal();
}

void TServiceApplication::Post(std::function<void()> work) {
  {
    std::lock_guard guard(FImpl->Lock);
    FImpl->Posted.push_back(std::move(work));
  }
  FImpl->Signal();
}

// Ids start at 1 and are not reused by this object; the first call comes one interval after this
// one. The wake-up lets poll recompute its sleep when this timer is due sooner than the one it
// waits for.
int TServiceApplication::SetTimer(std::chrono::milliseconds interval, std::function<void()> onTimer) {
  int id;
  {
    std::lock_guard guard(FImpl->Lock);
    id = FImpl->NextTimerId++;
    FImpl->Timers[id] = {interval, std::chrono::steady_clock::now() + interval,
                         std::make_shared<std::function<void()>>(std::move(onTimer))};
  }
  FImpl->Signal();
  return id;
}

// A callback already collected as due by a RunPending in progress still runs that once.
void TServiceApplication::StopTimer(int id) {
  std::lock_guard guard(FImpl->Lock);
  FImpl->Timers.erase(id);
}

int TServiceApplication::Run(const TStartHandler& onStart, const TStopHandler& onStop, std::string* error) {
  const std::string& name = FImpl->ServiceName;
  const int waitHint = static_cast<int>(FImpl->WaitHint.count());
  // Only another instance holding the lock is 2, which no second try mends;
  // a failure to make a descriptor or to write a run file (a full disk, a
  // folder in the way) is a failed start, 1, which may pass.
  if (FImpl->Wake < 0) {
    SetError(error, ErrnoText("cannot create the service's wake-up descriptor", errno));
    return 1;
  }

  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // With both signals blocked in this thread they wait on the signalfd instead of ending the
  // process; finish restores the previous mask.
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

  int lock = -1;
  // Every exit after this point goes through finish: it drops timers and queued work and clears
  // the stop flag so the object can Run again, and closing the lock descriptor releases the flock.
  auto finish = [&](int result) {
    {
      std::lock_guard guard(FImpl->Lock);
      FImpl->Timers.clear();
      FImpl->Posted.clear();
      FImpl->StopRequested = false;
    }
    if (lock >= 0) close(lock);
    if (signals >= 0) close(signals);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
  };
  if (signals < 0) {
    SetError(error, ErrnoText("cannot watch for stop signals", errno));
    return finish(1);
  }
  if (!EnsureRunFolder(error)) return finish(1);
  lock = platform::OpenSharedFile(LockFilePath(name), O_RDWR, platform::kReadableFileMode);
  if (lock < 0) {
    SetError(error, ErrnoText("cannot open " + LockFilePath(name).string(), errno));
    return finish(1);
  }
  if (!TakeServiceLock(lock)) {
    SetError(error, "the service " + name + " is already running");
    return finish(2);
  }
  // Written before onStart, so a controller sees start pending with checkpoint 1 and the wait hint
  // while the start runs.
  if (!ReportServiceStatus(name, ssStartPending, 1, waitHint, error)) return finish(1);

  bool started = false;
  try {
    // A null onStart counts as a successful start.
    started = onStart ? onStart() : true;
  } catch (const std::exception& failure) {
    SetError(error, std::string("start failed: ") + failure.what());
  } catch (...) {
    SetError(error, "start failed");
  }
  if (!started) {
    // No error pointer here, so the start failure's text is not overwritten.
    ReportServiceStatus(name, ssStopped, 0, 0);
    return finish(1);
  }
  // A failure to write the running status is recorded in error but does not stop the service.
  ReportServiceStatus(name, ssRunning, 0, 0, error);

  for (;;) {
    // Pending work runs before the stop flag is checked, so work posted before RequestStop still
    // runs.
    int timeout = FImpl->RunPending();
    {
      std::lock_guard guard(FImpl->Lock);
      if (FImpl->StopRequested) break;
    }
    pollfd waiters[2] = {{signals, POLLIN, 0}, {FImpl->Wake, POLLIN, 0}};
    // An interrupted poll loops again; any other poll failure leaves the loop for the usual stop
    // sequence.
    if (poll(waiters, 2, timeout) < 0 && errno != EINTR) break;
    if (waiters[0].revents & POLLIN) {
      signalfd_siginfo info;
      // Drains every queued signal; any SIGTERM or SIGINT ends the loop.
      while (read(signals, &info, sizeof info) > 0) {
      }
      break;
    }
    if (waiters[1].revents & POLLIN) {
      // Reading resets the eventfd counter, so the next poll can sleep again.
      std::uint64_t count;
      (void)!read(FImpl->Wake, &count, sizeof count);
    }
  }

  {
    std::lock_guard guard(FImpl->Lock);
    // Work still posted is never run; finish drops it.
    FImpl->Timers.clear();
  }
  // Stop pending is written before onStop runs, and stopped only after it returns or throws.
  ReportServiceStatus(name, ssStopPending, 1, waitHint);
  try {
    if (onStop) onStop();
  } catch (...) {
    // The service ends either way; the stop handler reports its own failures.
  }
  ReportServiceStatus(name, ssStopped, 0, 0);
  return finish(0);
}

// ---------------------------------------------------------------- the controller's side

TServiceStatus QueryServiceStatus(const std::string& serviceName) {
  // Returned as it is when no lock is held and no record exists.
  TServiceStatus status;
  // A running service is what it reports, however it was started (the
  // systemd unit, by hand) and whether or not it was ever registered.
  if (!ServiceLockHeld(serviceName)) {
    TServiceRecord record;
    if (ReadServiceRecord(serviceName, record)) status.State = ssStopped;
    return status;
  }
  // A process that holds the lock but has not written its first line yet is starting.
  if (!ReadStatusLine(serviceName, status)) status = TServiceStatus{ssStartPending, 0, 0, 0};
  return status;
}

bool StartService(const std::string& serviceName, std::string* error) {
  TServiceRecord record;
  if (!ReadServiceRecord(serviceName, record)) {
    SetError(error, "the service " + serviceName + " is not installed");
    return false;
  }
  // With a record present an unlocked service reads as stopped, so this refuses only while an
  // instance holds the lock.
  if (QueryServiceStatus(serviceName).State != ssStopped) {
    SetError(error, "the service " + serviceName + " is not stopped");
    return false;
  }
  const std::string program = record.ImagePath.string();

  // Its own session: a terminal hang-up or Ctrl-C of the console does not reach it.
  platform::process::TStartOptions options;
  options.Output = platform::process::stNull;
  options.Error = platform::process::stNull;
  options.NewSession = true;
  // The controller outlives the service's runs: the child is reaped when it ends.
  const auto started = platform::process::StartProgram(program, {}, options);
  if (started.Result != platform::process::srStarted) {
    SetError(error, ErrnoText("cannot start " + program, started.Error));
    return false;
  }
  return true;
}

bool StopService(const std::string& serviceName, std::string* error) {
  TServiceStatus status = QueryServiceStatus(serviceName);
  // Only a process that holds the service lock is signalled, never a stale id.
  if (status.State == ssUnknown || status.State == ssStopped || status.ProcessId <= 0) {
    SetError(error, "the service " + serviceName + " is not running");
    return false;
  }
  // Sends SIGTERM and returns at once; the service's own loop writes its stop statuses.
  if (kill(status.ProcessId, SIGTERM) != 0) {
    SetError(error, ErrnoText("cannot stop the service " + serviceName, errno));
    return false;
  }
  return true;
}

}  // namespace platform::service
