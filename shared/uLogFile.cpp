/*
 * Writes and reads the log entry format. LogEntryText frames time, level, message and details
 * between 0x02 and 0x03 after making the free texts valid UTF-8 with no framing bytes.
 * ParseLogEntries finds the same framing again to rebuild entries. The folder helpers turn the
 * LogFilePath setting into the file's full name.
 */
#include "uLogFile.h"

#include <charconv>

#include "KavreloRoot.h"
#include "uDateTime.h"
#include "uUtf8.h"

namespace {

constexpr char kStart = '\x02';
constexpr char kEnd = '\x03';

}  // namespace

std::string LogFolderOf(std::string_view setting) {
  if (!setting.empty()) return std::string(setting);
  return platform::LogFolder().string() + "/";
}

std::string LogFileNameIn(std::string_view folder) {
  std::string name = LogFolderOf(folder);
  // LogFolderOf never returns empty text, so back() always has a character to read.
  if (name.back() != '/') name += '/';
  return name + kLogFileName;
}

std::string LogTimeText(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  if (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0) return ShortDateText(moment);
  return DateTimeText(moment);
}

std::string LogLevelText(int level) { return std::to_string(level == 4 ? 0 : level); }

std::string LogFieldText(std::string_view text) {
  // Invalid input is decoded to code points and encoded again, which is where malformed bytes
  // become U+FFFD.
  std::string valid = IsValidUtf8(text) ? std::string(text) : CodePointsToUtf8(Utf8ToCodePoints(text));
  // A text with neither framing byte is returned without the byte-by-byte copy below.
  if (valid.find_first_of("\x02\x03") == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size() + 8);
  for (char c : valid) {
    if (c == kStart) {
      out += "\u2402";
    } else if (c == kEnd) {
      out += "\u2403";
    } else {
      out += c;
    }
  }
  return out;
}

std::string LogEntryText(std::time_t moment, int level, std::string_view message,
                         std::string_view details) {
  std::string entry;
  auto field = [&entry](std::string_view text) {
    entry += kStart;
    entry += text;
    entry += kEnd;
    entry += "\r\n";
  };
  field(LogTimeText(moment));
  field(LogLevelText(level));
  field(LogFieldText(message));
  field(LogFieldText(details));
  // The extra CR LF leaves an empty line between entries; the parser ignores it, since it searches
  // only for framing bytes.
  entry += "\r\n";
  return entry;
}

TLogParseResult ParseLogEntries(std::string_view bytes, size_t from) {
  TLogParseResult result;
  result.End = from;
  size_t pos = from;
  while (true) {
    std::string_view fields[4];
    size_t at = pos;
    bool complete = true;
    // Each field is found by searching for the next 0x02 and then the 0x03 after it, so the line
    // ends between fields are skipped.
    for (auto& f : fields) {
      const size_t start = bytes.find(kStart, at);
      const size_t end = start == std::string_view::npos ? start : bytes.find(kEnd, start + 1);
      if (end == std::string_view::npos) {
        complete = false;
        break;
      }
      f = bytes.substr(start + 1, end - start - 1);
      at = end + 1;
    }
    // An incomplete entry returns without moving End, so the next read starts at that entry again
    // once it is written.
    if (!complete) return result;
    TLogEntry entry;
    const std::string_view level = fields[1];
    const auto [rest, error] = std::from_chars(level.data(), level.data() + level.size(), entry.Level);
    result.End = at;
    // The level must be decimal digits with an optional leading '-', so '1a' or ' 1' marks the
    // entry as malformed.
    if (level.empty() || error != std::errc() || rest != level.data() + level.size()) {
      result.Malformed = true;
      return result;
    }
    entry.TimeText = fields[0];
    entry.Message = fields[2];
    entry.Details = fields[3];
    result.Entries.push_back(std::move(entry));
    pos = at;
  }
}
