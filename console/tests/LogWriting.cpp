/*
 * Forwards unchanged to LogEntryText, so tests get the service's exact entry bytes.
 */
#include "LogWriting.h"

#include "uLogFile.h"

std::string ServiceLogEntry(std::time_t moment, int level, const std::string& message, const std::string& details) {
  return LogEntryText(moment, level, message, details);
}
