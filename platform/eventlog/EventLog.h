#pragma once
// The machine's event log: syslog(3) with the ident "Kavrelo30" and the
// facility LOG_DAEMON. A record is one text of one type.

#include <functional>
#include <string>

namespace platform::eventlog {

enum class TEventType {
  Information,  // LOG_INFO
  Warning,      // LOG_WARNING
  Error,        // LOG_ERR
};

// Writes one record. Safe from any thread.
void WriteEvent(TEventType type, const std::string& text);

// The service's event-log writer: level 0 information, 1 warning, 4 dropped,
// 2 and any other level an error.
void LogEvent(const std::string& text, int level);

// The syslog priority a type is written with.
int SyslogPriority(TEventType type);

// True when standard error is a stream into systemd's journal (the unit's
// JOURNAL_STREAM names its device and inode): what is written there lands in
// the same journal as the syslog records, so one of the two is enough.
bool StandardErrorIsJournal();

// Replaces syslog for every later record (tests); an empty sink restores syslog.
using TEventSink = std::function<void(TEventType type, const std::string& text)>;
void SetEventSink(TEventSink sink);

}  // namespace platform::eventlog
