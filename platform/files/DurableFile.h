#pragma once
// Writes whose every byte must reach the file: the log, and the record files
// (RecordFile.h) that a stop, a kill or a crash must not lose.

#include <string_view>

namespace platform::files {

// Writes all of bytes to the descriptor, retrying short writes; false on a
// failure (errno tells which).
bool WriteAll(int handle, std::string_view bytes);

}  // namespace platform::files
