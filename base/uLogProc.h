#pragma once
// How the service's modules report: one entry point with a message, a level
// and a details text. The main data module owns the log and hands this to the
// modules it creates.

#include <functional>
#include <string>

// Log levels of the service log.
enum TLogLevel : int {
  llInformation = 0,
  llWarning = 1,
  llError = 2,
  llModemDetail = 4,  // written to the file as 0, never to the event log
};

using TLogProc = std::function<void(const std::string& message, int level, const std::string& details)>;

inline const std::string kNoDetails = "No details";
