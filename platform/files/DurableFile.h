#pragma once
// Files whose every write must be on the disk before the caller goes on:
// records that a stop, a kill or a crash must not lose.

#include <cstddef>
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

// A file of records appended one write at a time, each on the disk before
// the call returns, and written afresh when it has grown. False on a failure
// (errno tells which). Its owner guards it: one thread at a time.
class TAppendFile {
 public:
  TAppendFile() = default;
  ~TAppendFile() { Close(); }
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // Puts text in path's place (ReplaceFile) and holds the new file open for
  // appending. On a failure the file held before, if any, stays open.
  bool Replace(const std::filesystem::path& path, std::string_view text);
  bool Append(std::string_view bytes);
  // Cuts the file back to size bytes.
  bool CutTo(std::size_t size);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  // Bytes in the file.
  std::size_t Size() const { return FSize; }

 private:
  int FHandle = -1;
  std::size_t FSize = 0;
};

// Reads the regular file at path line by line, calling Line with each line
// without its line feed and whether it had one (only the last may lack it).
// 0 when every line was read, or when there is no such file; else the errno
// of the failure (EISDIR for a folder, or anything else that is not a file).
int ReadLines(const std::filesystem::path& path, const std::function<void(std::string_view, bool)>& Line);

}  // namespace platform::files
