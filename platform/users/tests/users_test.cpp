#include "Users.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "TempFolder.h"

using namespace platform::users;

// Against the machine's own user database: root and nobody exist on every Debian system.
TEST(Users, NamesAndGroupsFromTheUserDatabase) {
  EXPECT_EQ(UserName(0), "root");
  EXPECT_EQ(UserName(65534), "nobody");
  EXPECT_EQ(UserName(4000000000u), "");
  EXPECT_EQ(ProcessUser(), static_cast<std::uint32_t>(::geteuid()));

  struct Case {
    std::uint32_t uid, gid;
    bool member;
  };
  const Case cases[] = {
      {0, 0, true},               // root's primary group
      {65534, 65534, true},       // nobody's primary group, nogroup
      {65534, 0, false},
      {4000000000u, 0, false},    // an unknown user is in no group
  };
  for (const auto& c : cases) EXPECT_EQ(IsMemberOf(c.uid, c.gid), c.member) << c.uid << " in " << c.gid;
}

TEST(Users, TheGroupThatOwnsAFolder) {
  kavrelo::testing::TTempFolder folder("users");
  ASSERT_EQ(OwningGroup(folder.Path()), static_cast<std::uint32_t>(::getegid()));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.Path().c_str(), static_cast<uid_t>(-1), 65534), 0);
    EXPECT_EQ(OwningGroup(folder.Path()), 65534u);
  }
  EXPECT_EQ(OwningGroup(folder.Path() / "missing"), std::nullopt);
}
