#pragma once
// Runs a piece of a test as another user, in a forked child, for tests of
// access checks made by a server in the test's own process.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kavrelo::testing {

// The exit code of a child that became `uid` and `gid` (real, effective and
// saved) and returned `body`'s result; 77 when it could not become them
// (the test is not root), -1 when it could not run or did not end normally.
// A child that is that user already stays as it is.
inline int InChildAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
  const bool already = ::geteuid() == uid && ::getegid() == gid && uid != 0;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!already &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A user without root's powers, for a check that root would pass: this
// process's own when it is not root, else nobody. False when there is none.
inline bool OrdinaryUser(uid_t& uid, gid_t& gid) {
  uid = ::geteuid();
  gid = ::getegid();
  if (uid != 0) return true;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return false;
  uid = nobody->pw_uid;
  gid = nobody->pw_gid;
  return true;
}

}  // namespace kavrelo::testing
