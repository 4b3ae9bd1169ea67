// The record of the SIM's read SMS that are not the gateway's, on real files:
// what one run records is what the next reads back, damage is set aside, and
// the last version's list is read once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TempFolder.h"
#include "uLeftAloneSms.h"

namespace {

const TLeftAloneSms::TSms kFirst{1, "0791448720003023240DD0E474D81C0EBB010000111011315214000BE474D81C0EBB5DE3771B"};
const TLeftAloneSms::TSms kSecond{2, "07914400000000F0040B915419000010F100006210123100000003C1F91C"};
const TLeftAloneSms::TSms kSameIndex{1, "07914400000000F0040B915419000010F100006210123100000003C1F91D"};

class LeftAloneSmsTest : public ::testing::Test {
 protected:
  TLeftAloneSms::TOpened Open(TLeftAloneSms& Record) {
    TLeftAloneSms::TOpened opened;
    Record.Open(FFile, FLegacy, opened);
    EXPECT_EQ(opened.Error, "");
    return opened;
  }
  std::string Text(const std::filesystem::path& File) {
    std::ifstream in(File);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  kavrelo::testing::TTempFolder FFolder{"leftalone"};
  std::filesystem::path FFile = FFolder.Path() / "Kavrelo30.leftalone";
  std::filesystem::path FLegacy = FFolder.Path() / "Kavrelo30.listed";
};

TEST_F(LeftAloneSmsTest, TheNextRunGetsTheSimAndItsSmsLeftAlone) {
  {
    TLeftAloneSms record;
    Open(record);
    EXPECT_FALSE(record.HasSim());
    EXPECT_FALSE(record.Doubtful());
    std::string error;
    ASSERT_TRUE(record.Reset("240990000000001", {kFirst, kSecond}, error)) << error;
    ASSERT_TRUE(record.KeepOnly({kSecond, kSameIndex}, error)) << error;
  }
  TLeftAloneSms next;
  Open(next);
  EXPECT_TRUE(next.HasSim());
  EXPECT_EQ(next.Sim(), "240990000000001");
  EXPECT_TRUE(next.Contains(kSecond));
  EXPECT_FALSE(next.Contains(kFirst));
  EXPECT_FALSE(next.Contains(kSameIndex));
  EXPECT_EQ(next.Count(), 1u);
  EXPECT_FALSE(next.Handling());
}

// The note of the SMS being handled is read back only when its handling did
// not end; the SMS left alone stay as they were.
TEST_F(LeftAloneSmsTest, TheSmsBeingHandledIsReadBackOnlyWhenItsHandlingDidNotEnd) {
  {
    TLeftAloneSms record;
    Open(record);
    std::string error;
    ASSERT_TRUE(record.Reset("", {kSecond}, error)) << error;
    ASSERT_TRUE(record.BeginHandling(kFirst, error)) << error;
    ASSERT_TRUE(record.EndHandling(error)) << error;
    ASSERT_TRUE(record.BeginHandling(kSameIndex, error)) << error;
  }
  TLeftAloneSms next;
  Open(next);
  ASSERT_TRUE(next.Handling());
  EXPECT_EQ(*next.Handling(), kSameIndex);
  EXPECT_TRUE(next.Contains(kSecond));
  EXPECT_EQ(next.Sim(), "");
  EXPECT_TRUE(next.HasSim());
  // Kept across the next run's own notes, until the record is written afresh.
  std::string error;
  ASSERT_TRUE(next.BeginHandling(kFirst, error)) << error;
  ASSERT_TRUE(next.EndHandling(error)) << error;
  TLeftAloneSms third;
  Open(third);
  ASSERT_TRUE(third.Handling());
  EXPECT_EQ(*third.Handling(), kSameIndex);
}

// Damage of every kind is set aside and makes the record doubtful; what is
// sound is still read. A PDU cut short is no record.
TEST_F(LeftAloneSmsTest, DamageIsSetAsideAndMakesTheRecordDoubtful) {
  {
    TLeftAloneSms record;
    Open(record);
    std::string error;
    ASSERT_TRUE(record.Reset("240990000000001", {kFirst, kSecond}, error)) << error;
  }
  std::string text = Text(FFile);
  text = text.substr(0, text.size() - 30);  // the last line cut
  std::ofstream(FFile, std::ios::trunc) << text;
  TLeftAloneSms record;
  const auto opened = Open(record);
  EXPECT_TRUE(record.Doubtful());
  EXPECT_EQ(opened.Report.SetAsideLines, 1u);
  EXPECT_EQ(record.Count(), 1u);
  EXPECT_EQ(record.Sim(), "240990000000001");
  // Written afresh, it is sound again.
  std::string error;
  ASSERT_TRUE(record.Reset("240990000000001", {kFirst}, error)) << error;
  TLeftAloneSms next;
  Open(next);
  EXPECT_FALSE(next.Doubtful());
  EXPECT_TRUE(next.Contains(kFirst));
}

TEST_F(LeftAloneSmsTest, AFileThatCannotBeReadIsSetAsideWhole) {
  std::filesystem::create_directory(FFile);
  TLeftAloneSms record;
  const auto opened = Open(record);
  EXPECT_TRUE(record.Doubtful());
  EXPECT_FALSE(record.HasSim());
  EXPECT_NE(opened.Report.Unreadable, "");
  EXPECT_TRUE(std::filesystem::is_directory(opened.Report.SetAsideIn));
  std::string error;
  ASSERT_TRUE(record.Reset("240990000000001", {}, error)) << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(FFile));
}

// The last version's list of the gateway's SMS is read when there is no
// record, with a cut last line set aside, and removed once the record is
// written; a record present wins over it.
TEST_F(LeftAloneSmsTest, TheLastVersionsListIsReadOnceAndThenRemoved) {
  std::ofstream(FLegacy) << kFirst.first << " " << kFirst.second << "\n" << "3 0691";
  {
    TLeftAloneSms record;
    const auto opened = Open(record);
    EXPECT_TRUE(opened.Legacy);
    EXPECT_TRUE(record.Legacy());
    EXPECT_TRUE(record.InLegacyList(kFirst));
    EXPECT_FALSE(record.InLegacyList(kSecond));
    EXPECT_EQ(opened.LegacyReport.SetAsideLines, 1u);
    EXPECT_TRUE(record.Doubtful());
    std::string error;
    ASSERT_TRUE(record.Reset("240990000000001", {kSecond}, error)) << error;
  }
  EXPECT_FALSE(std::filesystem::exists(FLegacy));
  std::ofstream(FLegacy) << kSecond.first << " " << kSecond.second << "\n";
  TLeftAloneSms next;
  Open(next);
  EXPECT_FALSE(next.Legacy());
  EXPECT_TRUE(next.Contains(kSecond));
}

}  // namespace
