/*
 * Writes event records either to a replaceable sink or, when none is set, to syslog. The sink
 * lives in a function-local static with its own mutex; WriteEvent copies it under that lock and
 * calls the copy after releasing it, so a sink can itself call SetEventSink without deadlock.
 * syslog is opened once, on the first record that reaches it.
 */
#include "EventLog.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <mutex>

namespace platform::eventlog {

namespace {

std::mutex& SinkLock() {
  static std::mutex lock;
  return lock;
}

TEventSink& Sink() {
  static TEventSink sink;
  return sink;
}

void WriteSyslog(TEventType type, const std::string& text) {
  // openlog keeps the ident pointer, so it must outlive every record.
  static const char kIdent[] = "Kavrelo30";
  static std::once_flag opened;
  std::call_once(opened, [] { openlog(kIdent, LOG_PID, LOG_DAEMON); });
  // The text is passed as the argument of "%s", so percent signs in it are never read as
  // conversions; the facility is or-ed into the priority.
  syslog(LOG_DAEMON | SyslogPriority(type), "%s", text.c_str());
}

}  // namespace

int SyslogPriority(TEventType type) {
  switch (type) {
    case TEventType::Information:
      return LOG_INFO;
    case TEventType::Warning:
      return LOG_WARNING;
    case TEventType::Error:
      break;
  }
  return LOG_ERR;
}

void WriteEvent(TEventType type, const std::string& text) {
  TEventSink sink;
  {
    std::lock_guard<std::mutex> guard(SinkLock());
    sink = Sink();
  }
  if (sink) {
    sink(type, text);
  } else {
    WriteSyslog(type, text);
  }
}

void LogEvent(const std::string& text, int level) {
  switch (level) {
    case 4:
      return;
    case 0:
      WriteEvent(TEventType::Information, text);
      return;
    case 1:
      WriteEvent(TEventType::Warning, text);
      return;
    default:
      WriteEvent(TEventType::Error, text);
  }
}

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  // The %c makes trailing text count: "8:123" scans two fields, "8:123x" three, so only an exact
  // device:inode pair passes.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  // A child whose standard error was redirected inherits the variable too.
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0) return false;
  return static_cast<unsigned long long>(err.st_dev) == device && static_cast<unsigned long long>(err.st_ino) == inode;
}

void SetEventSink(TEventSink sink) {
  std::lock_guard<std::mutex> guard(SinkLock());
  Sink() = std::move(sink);
}

}  // namespace platform::eventlog
