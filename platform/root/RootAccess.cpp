#include "RootAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "KavreloRoot.h"

namespace platform {

std::string RootGroupName() {
  struct stat info {};
  if (::stat(KavreloRoot().c_str(), &info) != 0) return {};
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(info.st_gid);
}

std::string CurrentUserName() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

int FileAccessError(const std::filesystem::path& file, bool write) {
  // The effective ids decide, as they do for the open that follows.
  return ::eaccess(file.c_str(), write ? (R_OK | W_OK) : R_OK) == 0 ? 0 : errno;
}

}  // namespace platform
