#pragma once
// The service's log file "KavreloLog.txt": its name, and the format of its
// entries, shared by the service that writes it and the console that reads it.
//
// An entry is four fields, each framed by the bytes 0x02 and 0x03 and ended by
// CR LF, then an empty line:
//   0x02 time 0x03 CR LF  0x02 level 0x03 CR LF  0x02 message 0x03 CR LF
//   0x02 details 0x03 CR LF  CR LF
// Message and details keep their own line breaks, so only the framing bytes
// delimit the fields. The text is UTF-8 without a byte-order mark.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kLogFileName[] = "KavreloLog.txt";

// The folder the LogFilePath setting names: the setting itself, or, when it
// is empty, the root's log/ folder with a trailing "/" (the programs' own
// folder is not writable by the service here, so both programs use that one).
std::string LogFolderOf(std::string_view setting);

// The log file in a folder: the folder (LogFolderOf), a "/" when it does not
// end with one, then "KavreloLog.txt".
std::string LogFileNameIn(std::string_view folder);

// The time field: the date-time text of the moment, or its date alone when the
// time is exactly 00:00:00.
std::string LogTimeText(std::time_t moment);

// The level field: 4 (modem detail) is written as 0, any other level as its
// decimal text.
std::string LogLevelText(int level);

// A field's text as written: 0x02 and 0x03 become U+2402 and U+2403, so no
// text can end a field early or forge an entry; malformed UTF-8 becomes U+FFFD.
std::string LogFieldText(std::string_view text);

// The bytes of one entry.
std::string LogEntryText(std::time_t moment, int level, std::string_view message,
                         std::string_view details);

// One entry as read back.
struct TLogEntry {
  std::string TimeText;
  int Level = 0;
  std::string Message;
  std::string Details;
};

struct TLogParseResult {
  std::vector<TLogEntry> Entries;  // complete entries, in file order
  // Offset just past the 0x03 that closed the last entry taken (or the
  // malformed one); a later read resumes here.
  size_t End = 0;
  // The entry after the last one taken has a level that is not a whole number.
  // End is past it, so a reader that wants to go on can skip it.
  bool Malformed = false;
};

// Takes the complete entries from `from` on. An entry still being written (a
// delimiter missing) is left for a later read; the parse stops at a malformed
// entry.
TLogParseResult ParseLogEntries(std::string_view bytes, size_t from = 0);
