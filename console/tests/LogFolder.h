#pragma once
// A log folder of a test's own, with entries written as the service writes
// them, for the log page's tests.

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempFolder.h"
#include "uLogFile.h"
#include "uSettings.h"

namespace consoletesting {

inline constexpr char kLogName[] = "KavreloLog.txt";

// 2026-03-04 05:06:07 local time plus `seconds`.
inline std::time_t Moment(int seconds = 0) {
  std::tm local{};
  local.tm_year = 126;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 5;
  local.tm_min = 6;
  local.tm_sec = 7 + seconds;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// Points the settings' log folder at a temporary folder of its own.
class TLogFolder {
 public:
  TLogFolder() { GlobalSettings.LogFilePath = FFolder.Path().string() + "/"; }
  std::string File() const { return (FFolder.Path() / kLogName).string(); }
  void Append(const std::string& bytes) const { std::ofstream(File(), std::ios::binary | std::ios::app) << bytes; }
  void Entry(int second, int level, const std::string& message, const std::string& details = "No details") const {
    Append(LogEntryText(Moment(second), level, message, details));
  }
  const std::filesystem::path& Path() const { return FFolder.Path(); }

 private:
  kavrelo::testing::TTempFolder FFolder{"logpage"};
};

}  // namespace consoletesting
