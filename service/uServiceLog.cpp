#include "uServiceLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "DurableFile.h"
#include "KavreloRoot.h"
#include "uDateTime.h"
#include "uLogFile.h"
#include "EventLog.h"

namespace {

// Between two records of the same error that the file did not take.
constexpr std::time_t kUnwrittenInterval = 60;
// Kinds followed one by one; further ones share the last slot's count.
constexpr size_t kUnwrittenKinds = 64;
const std::string kOtherKinds = "(other errors)";

std::string UnwrittenText(const std::string& message, const std::string& details) {
  return "Unable to write to logfile\r\nFollowing message could not be written:\r\n" + message + "\r\n" +
         "Message details:" + "\r\n" + details;
}

std::string MoreLikeIt(long count) {
  return std::to_string(count) + " more like it could not be written since the last record";
}

// The hints of a failed write, picked by the system's reason; the two general
// ones where the reason says nothing more.
std::string WriteFailureHints(int error) {
  const std::string permissions = "Hint: Make sure that you have write permissions to the specified location.\r\n";
  const std::string otherUser = "Hint: Make sure that no other aplication or service makes use of the file.\r\n";
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "Hint: Make sure that the disk holding the location has free space, or name another location.\r\n";
    case EFBIG:
      return "Hint: Make sure that the file may grow: it has reached the size the system allows for it.\r\n";
    case EACCES:
    case EPERM:
      return permissions;
    case EROFS:
      return "Hint: Make sure that the location is not on a file system mounted read-only.\r\n";
    case ELOOP:
      return "Hint: Make sure that the file's name is not a symbolic link: the log is never written through one.\r\n";
    case EIO:
      return "Hint: Check the disk holding the location: it reported an input/output error.\r\n";
    case EBUSY:
    case ETXTBSY:
      return otherUser;
    default:
      return permissions + otherUser;
  }
}

bool IsRootsLogFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  return (fs::path(folder) / "").lexically_normal() == (platform::LogFolder() / "").lexically_normal();
}

std::string FolderOf(const std::string& fileName) {
  const auto slash = fileName.rfind('/');
  return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

// Renames without ever replacing an existing file.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

TServiceLog::TServiceLog(const TSettings& Settings, TErrorBoxProc ErrorBox, TClock Clock)
    : FSettings(Settings),
      FErrorBox(std::move(ErrorBox)),
      FClock(Clock ? std::move(Clock) : TClock([] { return std::time(nullptr); })) {}

TServiceLog::~TServiceLog() {
  if (FLog >= 0) ::close(FLog);
}

bool TServiceLog::OpenHandle() {
  // The administrators' group reads the log (the console's log page), whatever
  // the service's umask.
  FLog = platform::OpenSharedFile(FLogFileName, O_WRONLY | O_APPEND, platform::kReadableFileMode);
  return FLog >= 0;
}

void TServiceLog::CloseHandle() {
  if (FLog < 0) return;
  const int handle = FLog;
  FLog = -1;
  // The descriptor is gone whatever close reports; a failure must not keep the
  // log from reopening.
  CloseLogHandle(handle);
}

bool TServiceLog::CloseLogHandle(int Handle) { return ::close(Handle) == 0; }

// The file was deleted or replaced under the service (the console may delete
// it): entries must go to a file at the configured name, not into an unlinked one.
bool TServiceLog::EnsureCurrentFile() {
  if (!FLogOpen) return false;
  if (FLog >= 0) {
    struct stat named {}, open {};
    if (::fstat(FLog, &open) != 0) {
      CloseHandle();
    } else if (::stat(FLogFileName.c_str(), &named) != 0) {
      if (errno == ENOENT) CloseHandle();
    } else if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
      CloseHandle();
    }
  }
  return FLog >= 0 || OpenHandle();
}

bool TServiceLog::WriteEntry(const std::string& Message, int Level, const std::string& Details) {
  if (!EnsureCurrentFile()) return false;
  struct stat before {};
  const bool sized = ::fstat(FLog, &before) == 0;
  if (platform::files::WriteAll(FLog, LogEntryText(FClock(), Level, Message, Details))) return true;
  // A full disk may take part of an entry: cut it off again, or the entries
  // after it could not be read apart.
  const int error = errno;
  if (sized) (void)::ftruncate(FLog, before.st_size);
  errno = error;
  return false;
}

bool TServiceLog::OpenLogFile() {
  if (!FSettings.LogToFile) return true;
  TLockGuard guard(FLock);
  CloseHandle();
  FLogFileName = LogFileNameIn(FSettings.LogFilePath);
  // The root's log folder is the service's to make, like its run folder.
  const int made = IsRootsLogFolder(FolderOf(FLogFileName)) ? platform::CreateSharedFolders(platform::LogFolder()) : 0;
  FLogOpen = made == 0 && OpenHandle();
  if (FLogOpen) {
    FOpenFailure.clear();
    FLogDate = FClock();
  } else {
    FOpenFailure = FLogFileName + ": " + std::strerror(made != 0 ? made : errno);
  }
  return FLogOpen;
}

std::string TServiceLog::OpenFailure() const {
  TLockGuard guard(FLock);
  return FOpenFailure;
}

std::vector<std::string> TServiceLog::UnwrittenRecords(const std::string& Message, const std::string& Details) {
  const std::time_t now = FClock();
  const bool known = FUnwritten.count(Message) != 0;
  const std::string& kind = known || FUnwritten.size() < kUnwrittenKinds ? Message : kOtherKinds;
  auto [at, first] = FUnwritten.try_emplace(kind);
  TUnwritten& unwritten = at->second;
  if (!first && now - unwritten.Told < kUnwrittenInterval) {
    ++unwritten.Untold;
    return {};
  }
  std::string text = UnwrittenText(Message, Details);
  if (unwritten.Untold > 0) text += "\r\n" + MoreLikeIt(unwritten.Untold);
  unwritten = {now, 0};
  return {text};
}

std::vector<std::string> TServiceLog::UntoldCounts() {
  std::vector<std::string> records;
  for (const auto& [message, unwritten] : FUnwritten) {
    if (unwritten.Untold > 0) records.push_back("Unable to write to logfile\r\n" + MoreLikeIt(unwritten.Untold) + ":\r\n" + message);
  }
  FUnwritten.clear();
  return records;
}

void TServiceLog::Log(const std::string& Message, int Level, const std::string& Details) {
  const bool toFile = FSettings.LogToFile;
  const bool toEventLog = FSettings.LogToEventLog;
  TLogEventProc onLog;
  TLogProc onEntry;
  {
    TLockGuard guard(FLock);
    if (toEventLog) onLog = OnLog;
    onEntry = OnEntry;
  }
  if (toFile) {
    bool written = false;
    int error = 0;  // the system's reason for a failed write, 0 when none is known
    std::string location = FSettings.LogFilePath;
    try {
      if (onLog && Level != llModemDetail) {
        onLog("\r\nMessage:\r\n" + Message + "\r\nDetails:\r\n" + Details, Level);
      }
      TLockGuard guard(FLock);
      errno = 0;
      written = WriteEntry(Message, Level, Details);
      if (!written) error = errno;
    } catch (...) {
      written = false;
    }
    bool report = false;
    // An error the event log does not get anyway must not vanish with the
    // file: the administrator would not learn why the service fails.
    const bool errorOutsideEventLog = !onLog && Level != llInformation && Level != llWarning && Level != llModemDetail;
    std::vector<std::string> toEventLog;
    {
      TLockGuard guard(FLock);
      if (!written) {
        report = !FLogWriteFailed;
        // With no folder set, the one in use (the root's log folder), so the
        // entry says where the file is.
        if (report && location.empty()) location = FolderOf(FLogFileName);
        FLogWriteFailed = true;
        if (errorOutsideEventLog) toEventLog = UnwrittenRecords(Message, Details);
      } else if (!FUnwritten.empty()) {
        toEventLog = UntoldCounts();
      }
    }
    for (const std::string& record : toEventLog) platform::eventlog::LogEvent(record, llError);
    if (report) {
      try {
        if (FErrorBox) {
          const std::string reason = error != 0 ? "Reason: " + std::string(std::strerror(error)) + "\r\n" : "";
          FErrorBox("Kavrelo was unable to write to the log file.\r\n\r\nLocation: " + location +
                    "\r\n" + "Filename: " + kLogFileName + "\r\n" + reason + "\r\n" + WriteFailureHints(error) +
                    "The following message could not be written:" + "\r\n" + Message + "\r\n" +
                    "With the following details:" + "\r\n" + Details);
        }
        if (onLog) {
          onLog("Unable to write to logfile\r\nFollowing message could not be written:\r\n" + Message + "\r\n" +
                    "Message details:" + "\r\n" + Details,
                2);
        }
      } catch (...) {
      }
    }
  }
  try {
    if (onLog) onLog(Message, Level);
    if (onEntry) onEntry(Message, Level, Details);
  } catch (...) {
  }
}

void TServiceLog::Log(const std::string& Message, int Level) { Log(Message, Level, kNoDetails); }

std::string TServiceLog::FreeRotatedName() const {
  const std::string stem = FolderOf(FLogFileName) + "KavreloLog " + ShortDateText(FClock());
  std::string name = stem + ".txt";
  for (int n = 2; n < 10000 && ::access(name.c_str(), F_OK) == 0; ++n) {
    name = stem + " (" + std::to_string(n) + ").txt";
  }
  return name;
}

void TServiceLog::RotateLogFile() {
  if (!FSettings.LogToFile) return;
  TLockGuard guard(FLock);
  if (FLogFileName.empty()) return;
  CloseHandle();
  if (FSettings.ChangeLogFile) {
    // Between the free name's test and the rename another file may appear;
    // the rename then refuses, and the next free name is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (RenameNoReplace(FLogFileName, FreeRotatedName()) || errno != EEXIST) break;
    }
  } else {
    ::unlink(FLogFileName.c_str());
  }
  if (FLogOpen) OpenHandle();
  FLogDate = FClock();
}

void TServiceLog::ClearLogFile() {
  if (!FSettings.LogToFile) return;
  TLockGuard guard(FLock);
  if (FLogFileName.empty()) return;
  CloseHandle();
  ::unlink(FLogFileName.c_str());
  if (FLogOpen) OpenHandle();
}

bool TServiceLog::CloseLogFile() {
  TLockGuard guard(FLock);
  FLogOpen = false;
  if (FLog < 0) return true;
  const int handle = FLog;
  FLog = -1;
  return CloseLogHandle(handle);
}

bool TServiceLog::LogDayChanged() const {
  std::time_t logDate;
  {
    TLockGuard guard(FLock);
    logDate = FLogDate;
  }
  const std::time_t now = FClock();
  std::tm a{}, b{};
  localtime_r(&logDate, &a);
  localtime_r(&now, &b);
  return a.tm_mday != b.tm_mday;
}

void TServiceLog::SetOnLog(TLogEventProc OnLog) {
  TLockGuard guard(FLock);
  this->OnLog = std::move(OnLog);
}

void TServiceLog::SetOnEntry(TLogProc OnEntry) {
  TLockGuard guard(FLock);
  this->OnEntry = std::move(OnEntry);
}

TLogProc TServiceLog::LogProc() {
  return [this](const std::string& message, int level, const std::string& details) { Log(message, level, details); };
}

std::string TServiceLog::LogFileName() const {
  TLockGuard guard(FLock);
  return FLogFileName;
}

std::time_t TServiceLog::LogDate() const {
  TLockGuard guard(FLock);
  return FLogDate;
}

bool TServiceLog::LogWriteFailed() const {
  TLockGuard guard(FLock);
  return FLogWriteFailed;
}
