#pragma once
// The service log: every module reports through Log, which writes an entry to
// the log file "KavreloLog.txt" while LogToFile is on and hands it to the event
// log while LogToEventLog is on and an event-log writer is assigned. The main
// data module owns one and forwards its log operations to it.
//
// Log, RotateLogFile, ClearLogFile, OpenLogFile and CloseLogFile may be called
// from any thread: one lock keeps entries whole and never lets one fall between
// a close and a reopen. Callbacks (event log, error box) run outside that lock,
// so they may log themselves.

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "uLogProc.h"
#include "uSettings.h"
#include "uThreadAnnotations.h"

class TServiceLog {
 public:
  // Writes one event-log record (the service module's LogEvent).
  using TLogEventProc = std::function<void(const std::string& text, int level)>;
  // Shows an error box with an OK button.
  using TErrorBoxProc = std::function<void(const std::string& text)>;
  using TClock = std::function<std::time_t()>;

  // Settings are read on every call, so the owner can switch file logging off
  // for the run. ErrorBox may be empty. Clock defaults to the system clock.
  explicit TServiceLog(const TSettings& Settings, TErrorBoxProc ErrorBox = {}, TClock Clock = {});
  virtual ~TServiceLog();
  TServiceLog(const TServiceLog&) = delete;
  TServiceLog& operator=(const TServiceLog&) = delete;

  // Opens "KavreloLog.txt" in LogFilePath for appending, creating it when
  // missing (0640, whatever the umask: the administrators' group reads it).
  // The root's log folder (an empty LogFilePath) is made when missing, as the
  // run folder is; a folder the settings name must exist. True when it is
  // open, or when LogToFile is off (nothing is done).
  bool OpenLogFile();
  // Why the last OpenLogFile failed: the file's name and the system's reason.
  // Empty after one that succeeded.
  std::string OpenFailure() const;

  // Writes one entry. Never throws. A failed write is reported once per run
  // (error box, then an event-log record) and the entry is lost. An error
  // the file did not take still goes to the event log when the entry would
  // not reach it anyway: the first of each kind (message) at once, later ones
  // counted and told at most once a minute, and when the file takes entries
  // again.
  void Log(const std::string& Message, int Level, const std::string& Details);
  void Log(const std::string& Message, int Level);  // details "No details"

  // Begins a new file (at a day change): the old one is kept under
  // "KavreloLog yyyy-mm-dd.txt" (the date of the rotation; " (2)", " (3)"...
  // added rather than overwriting a file) when ChangeLogFile is on, else
  // deleted. Nothing when LogToFile is off.
  void RotateLogFile();

  // Empties the log: deletes the file and starts a new one. The log date stays.
  // Nothing when LogToFile is off.
  void ClearLogFile();

  // Closes the file for good (stop of the service). False when the close failed.
  bool CloseLogFile();

  // True when the day of the month now differs from that of the log date: the
  // timer's signal to rotate.
  bool LogDayChanged() const;

  // Assigns the event-log writer; an empty one stops event-log records.
  void SetOnLog(TLogEventProc OnLog);
  // Assigns a watcher that sees every entry, whatever the settings, in the
  // logging thread after the entry was written (the service module watches
  // its start with it, to say why a start failed). Empty: none.
  void SetOnEntry(TLogProc OnEntry);

  // Log as the entry point handed to other modules.
  TLogProc LogProc();

  std::string LogFileName() const;
  std::time_t LogDate() const;
  bool LogWriteFailed() const;

 protected:
  // Closes the file's descriptor; false when the close reported an error.
  virtual bool CloseLogHandle(int Handle);

 private:
  bool OpenHandle() REQUIRES(FLock);
  void CloseHandle() REQUIRES(FLock);
  bool EnsureCurrentFile() REQUIRES(FLock);
  bool WriteEntry(const std::string& Message, int Level, const std::string& Details) REQUIRES(FLock);
  std::string FreeRotatedName() const REQUIRES(FLock);
  // Records to write for an error entry the file did not take, and the
  // counts still untold once it takes entries again.
  std::vector<std::string> UnwrittenRecords(const std::string& Message, const std::string& Details) REQUIRES(FLock);
  std::vector<std::string> UntoldCounts() REQUIRES(FLock);

  // Errors lost with the file, by message: when the last was told, and how
  // many were lost since without a record.
  struct TUnwritten {
    std::time_t Told = 0;
    long Untold = 0;
  };

  const TSettings& FSettings;
  const TErrorBoxProc FErrorBox;
  const TClock FClock;

  mutable TMutex FLock;
  std::string FLogFileName GUARDED_BY(FLock);      // full name of the active log file
  int FLog GUARDED_BY(FLock) = -1;                 // its descriptor, opened for appending
  bool FLogOpen GUARDED_BY(FLock) = false;         // opened by OpenLogFile and not closed by CloseLogFile
  std::time_t FLogDate GUARDED_BY(FLock) = 0;      // when the active file was opened
  bool FLogWriteFailed GUARDED_BY(FLock) = false;  // a failed write has been reported
  std::string FOpenFailure GUARDED_BY(FLock);
  std::map<std::string, TUnwritten> FUnwritten GUARDED_BY(FLock);
  TLogEventProc OnLog GUARDED_BY(FLock);
  TLogProc OnEntry GUARDED_BY(FLock);
};
