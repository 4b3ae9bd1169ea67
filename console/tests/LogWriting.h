#pragma once
// The service's log entry format for the console's tests, in a unit of its
// own (the main window's header and the log file's header both name the log
// file, so one test unit cannot include both).

#include <ctime>
#include <string>

// The bytes the service writes for one entry.
std::string ServiceLogEntry(std::time_t moment, int level, const std::string& message, const std::string& details);
