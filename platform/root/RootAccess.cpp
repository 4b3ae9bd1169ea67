/*
 * Answers the questions behind a message about a file of the root that cannot be used: which group
 * owns the root, who this process runs as, who owns a file with what mode, and whether the file
 * may be read or written. User and group numbers become names through the reentrant lookups with a
 * 16 KiB buffer. When a lookup fails, finds no entry or needs a bigger buffer, the decimal number
 * is used.
 */
#include "RootAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "KavreloRoot.h"

namespace platform {

namespace {

// Names, or numbers where the user database has none.
std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

std::string RootGroupName() {
  struct stat info {};
  // stat follows links, so a root that is a link reports the group of the folder it points at.
  if (::stat(KavreloRoot().c_str(), &info) != 0) return {};
  return GroupName(info.st_gid);
}

std::string CurrentUserName() { return UserName(::geteuid()); }

std::string FileOwnership(const std::filesystem::path& file) {
  const std::string runsAs = "this program runs as " + CurrentUserName();
  struct stat info {};
  // lstat describes a link itself rather than its target.
  if (::lstat(file.c_str(), &info) != 0) return runsAs;
  char mode[8];
  // "%04o" of a mode within 07777 takes at most four digits plus the terminator, for example
  // "0660".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "owner " + UserName(info.st_uid) + ", group " + GroupName(info.st_gid) + ", mode " + mode + "; " + runsAs;
}

int FileAccessError(const std::filesystem::path& file, bool write) {
  // The effective ids decide, as they do for the open that follows.
  return ::eaccess(file.c_str(), write ? (R_OK | W_OK) : R_OK) == 0 ? 0 : errno;
}

}  // namespace platform
