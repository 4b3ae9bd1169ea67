#pragma once
// Files whose every write must be on the disk before the caller goes on:
// records that a stop, a kill or a crash must not lose.

#include <filesystem>
#include <string_view>

namespace platform::files {

// Writes all of bytes to the descriptor, retrying short writes; false on a
// failure (errno tells which).
bool WriteAll(int handle, std::string_view bytes);

// Puts a file holding text in path's place: written beside it, flushed, then
// renamed over it and the folder flushed, so a crash leaves either the old
// file or the new one whole. False on a failure (errno tells which); the old
// file then stays as it was.
bool ReplaceFile(const std::filesystem::path& path, std::string_view text);

}  // namespace platform::files
