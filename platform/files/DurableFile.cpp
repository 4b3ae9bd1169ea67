#include "DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform::files {

bool WriteAll(int handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress and no reason: never spin on it
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReplaceFile(const std::filesystem::path& path, std::string_view text) {
  const std::string temporary = path.string() + ".new";
  const int handle = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (handle < 0) return false;
  bool done = WriteAll(handle, text) && ::fsync(handle) == 0;
  int error = errno;
  if (::close(handle) != 0 && done) {
    done = false;
    error = errno;
  }
  if (done && ::rename(temporary.c_str(), path.c_str()) != 0) {
    done = false;
    error = errno;
  }
  if (!done) {
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  // The rename is kept only once the folder is on the disk.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool flushed = ::fsync(folder) == 0;
  error = errno;
  ::close(folder);
  errno = error;
  return flushed;
}

bool TAppendFile::Replace(const std::filesystem::path& path, std::string_view text) {
  if (!ReplaceFile(path, text)) return false;
  const int handle = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (handle < 0) return false;
  Close();
  FHandle = handle;
  FSize = text.size();
  return true;
}

bool TAppendFile::Append(std::string_view bytes) {
  if (FHandle < 0) {
    errno = EBADF;
    return false;
  }
  if (!WriteAll(FHandle, bytes) || ::fdatasync(FHandle) != 0) return false;
  FSize += bytes.size();
  return true;
}

bool TAppendFile::CutTo(std::size_t size) {
  if (FHandle < 0) {
    errno = EBADF;
    return false;
  }
  if (::ftruncate(FHandle, static_cast<off_t>(size)) != 0 || ::fdatasync(FHandle) != 0) return false;
  FSize = size;
  return true;
}

void TAppendFile::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FSize = 0;
}

int ReadLines(const std::filesystem::path& path, const std::function<void(std::string_view, bool)>& Line) {
  // Not held up by a pipe in the file's place; a regular file ignores it.
  const int handle = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (handle < 0) return errno == ENOENT ? 0 : errno;
  struct stat info {};
  const int kind = ::fstat(handle, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : S_ISREG(info.st_mode) ? 0 : EINVAL;
  if (kind != 0) {
    ::close(handle);
    return kind;
  }
  FILE* in = ::fdopen(handle, "rb");
  if (in == nullptr) {
    const int error = errno;
    ::close(handle);
    return error;
  }
  char* buffer = nullptr;
  std::size_t capacity = 0;
  int error = 0;
  try {
    for (ssize_t size; (size = ::getline(&buffer, &capacity, in)) > 0;) {
      const bool whole = buffer[size - 1] == '\n';
      Line(std::string_view(buffer, static_cast<std::size_t>(whole ? size - 1 : size)), whole);
    }
    if (std::ferror(in)) error = errno != 0 ? errno : EIO;
  } catch (...) {
    std::free(buffer);
    std::fclose(in);
    throw;
  }
  std::free(buffer);
  std::fclose(in);
  return error;
}

}  // namespace platform::files
