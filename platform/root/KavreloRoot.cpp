#include "KavreloRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "RecordFile.h"

namespace platform {

std::filesystem::path KavreloRoot() {
  const char* root = std::getenv("KAVRELO_ROOT");
  if (root != nullptr && *root != '\0') return std::filesystem::path(root);
  return "/var/lib/kavrelo";
}

std::filesystem::path LogFolder() { return KavreloRoot() / "log"; }

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

int CreateSharedFolders(const std::filesystem::path& folder) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), kSharedFolderMode) == 0) {
      // mkdir took the umask off; the set-group-id bit came from the parent.
      struct stat made {};
      if (::stat(path.c_str(), &made) != 0) return errno;
      if (::chmod(path.c_str(), kSharedFolderMode | (made.st_mode & S_ISGID)) != 0) return errno;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int OpenSharedFile(const std::filesystem::path& file, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  for (;;) {
    int fd = ::open(file.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    // What is there is opened only when it is a regular file: never through
    // a link someone planted at the name.
    fd = platform::files::OpenRegularFile(file, flags & ~(O_CREAT | O_EXCL));
    // Gone between the two calls: try creating it again.
    if (fd >= 0 || errno != ENOENT) return fd;
  }
}

}  // namespace platform
