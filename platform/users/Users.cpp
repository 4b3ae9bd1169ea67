/*
 * Looks up users and groups through the reentrant passwd call and reads a path's owning group with
 * stat. UserName and IsMemberOf share FindUser for a user's name and primary group. IsMemberOf
 * checks the primary group first, then the supplementary list from getgrouplist.
 */
#include "Users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace platform::users {

namespace {

// The user's entry through the reentrant call; false when unknown.
bool FindUser(std::uint32_t uid, std::string& name, gid_t& primaryGroup) {
  passwd entry{};
  passwd* found = nullptr;
  // An entry whose strings need more than 16384 bytes fails with ERANGE and is reported as
  // unknown.
  std::vector<char> buffer(16384);
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  name = found->pw_name;
  primaryGroup = found->pw_gid;
  return true;
}

}  // namespace

std::uint32_t ProcessUser() { return static_cast<std::uint32_t>(geteuid()); }

std::string UserName(std::uint32_t uid) {
  std::string name;
  gid_t group = 0;
  return FindUser(uid, name, group) ? name : std::string();
}

bool IsMemberOf(std::uint32_t uid, std::uint32_t gid) {
  std::string name;
  gid_t primary = 0;
  if (!FindUser(uid, name, primary)) return false;
  if (primary == static_cast<gid_t>(gid)) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    // Too small: count now says how many there are.
    groups.resize(static_cast<std::size_t>(std::max(count, static_cast<int>(groups.size()) * 2)));
  }
  return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

std::optional<std::uint32_t> OwningGroup(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link reports its target's group.
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(info.st_gid);
}

}  // namespace platform::users
