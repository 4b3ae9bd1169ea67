// The record of listed received SMS on a real file: what one run records and
// has not finished is what the next run reads back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TempFolder.h"
#include "uListedSms.h"

namespace {

class ListedSmsTest : public ::testing::Test {
 protected:
  std::set<TListedSms::TSms> Reopen() {
    TListedSms next;
    std::string error;
    EXPECT_TRUE(next.Open(FFile, error)) << error;
    std::set<TListedSms::TSms> found;
    for (const auto& sms : {kFirst, kSecond, kSameIndex})
      if (next.Contains(sms)) found.insert(sms);
    EXPECT_EQ(next.Count(), found.size());
    return found;
  }
  const TListedSms::TSms kFirst{1, "0791448720003023240DD0E474D81C0EBB010000111011315214000BE474D81C0EBB5DE3771B"};
  const TListedSms::TSms kSecond{2, "07914400000000F0040B915419000010F100006210123100000003C1F91C"};
  const TListedSms::TSms kSameIndex{1, "07914400000000F0040B915419000010F100006210123100000003C1F91D"};
  kavrelo::testing::TTempFolder FFolder{"listed"};
  std::filesystem::path FFile = FFolder.Path() / "Kavrelo30.listed";
};

// Added SMS are on the disk at once; those a whole listing no longer shows
// leave the record; an index alone never stands for another PDU.
TEST_F(ListedSmsTest, TheNextRunGetsWhatWasListedAndNotDeleted) {
  TListedSms listed;
  std::string error;
  ASSERT_TRUE(listed.Open(FFile, error)) << error;  // no file yet: nothing listed
  EXPECT_EQ(listed.Count(), 0u);
  ASSERT_TRUE(listed.Add(kFirst, error)) << error;
  ASSERT_TRUE(listed.Add(kSecond, error)) << error;
  ASSERT_TRUE(listed.Add(kSecond, error)) << error;
  EXPECT_EQ(Reopen(), (std::set<TListedSms::TSms>{kFirst, kSecond}));

  ASSERT_TRUE(listed.KeepOnly({kSecond, kSameIndex}, error)) << error;
  EXPECT_FALSE(listed.Contains(kFirst));
  EXPECT_FALSE(listed.Contains(kSameIndex));
  EXPECT_EQ(Reopen(), (std::set<TListedSms::TSms>{kSecond}));
  ASSERT_TRUE(listed.KeepOnly({}, error)) << error;
  EXPECT_EQ(Reopen(), (std::set<TListedSms::TSms>{}));
}

// A file that is no such record is refused with the file, its owner, its mode
// and the reason, and stays as it was.
TEST_F(ListedSmsTest, AFileThatIsNoRecordIsRefusedAndKept) {
  for (const char* text : {"1 0791\nnot a record\n", "1\n", "x 0791\n", "1 0791 2\n", "1 07Z1\n"}) {
    SCOPED_TRACE(text);
    std::ofstream(FFile) << text;
    std::filesystem::permissions(FFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    TListedSms listed;
    std::string error;
    EXPECT_FALSE(listed.Open(FFile, error));
    EXPECT_EQ(listed.Count(), 0u);
    EXPECT_NE(error.find("File: " + FFile.string()), std::string::npos) << error;
    EXPECT_NE(error.find("Owner: "), std::string::npos) << error;
    EXPECT_NE(error.find("Mode: 0600"), std::string::npos) << error;
    EXPECT_NE(error.find("is not an index and a PDU"), std::string::npos) << error;
    std::ifstream kept(FFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text);
  }
}

}  // namespace
