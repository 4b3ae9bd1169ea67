#pragma once
// How the service's modules report: one entry point with a message, a level
// and a details text. The main data module owns the log and hands this to the
// modules it creates.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "uUtf8.h"

// Log levels of the service log.
enum TLogLevel : int {
  llInformation = 0,
  llWarning = 1,
  llError = 2,
  llModemDetail = 4,  // written to the file as 0, never to the event log
};

using TLogProc = std::function<void(const std::string& message, int level, const std::string& details)>;

inline const std::string kNoDetails = "No details";

// The most characters of a mail's text that one log entry holds: the log must
// not grow with the size of the mail.
inline constexpr std::size_t kLoggedCharacters = 1000;

// The text for a log entry: whole when short, else its head and its full length.
inline std::string LogHead(std::string_view Text) {
  const std::size_t length = Utf8Length(Text);
  if (length <= kLoggedCharacters) return std::string(Text);
  return Utf8Left(Text, kLoggedCharacters) + " [... " + std::to_string(length) + " characters in all]";
}
