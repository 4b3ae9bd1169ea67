#pragma once
// Files whose every write must be on the disk before the caller goes on:
// records that a stop, a kill or a crash must not lose.

#include <filesystem>
#include <functional>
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

// Reads the regular file at path line by line, calling Line with each line
// without its line feed and whether it had one (only the last may lack it).
// 0 when every line was read, or when there is no such file; else the errno
// of the failure (EISDIR for a folder, or anything else that is not a file).
int ReadLines(const std::filesystem::path& path, const std::function<void(std::string_view, bool)>& Line);

}  // namespace platform::files
