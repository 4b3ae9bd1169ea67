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
    ASSERT_TRUE(record.Reset("240990000000001", {kFirst, kSecond}, {}, error)) << error;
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
  EXPECT_TRUE(next.Noted());
  EXPECT_EQ(next.Note(kFirst), TLeftAloneSms::TNote::None);
}

// Each SMS stored is noted, that very one (not another alike at another
// index): about to be stored, stored while its forwards are under way, then
// done. The notes of the SMS present are kept when the record is written
// afresh, the others go; a store that failed takes its note back.
TEST_F(LeftAloneSmsTest, EachStoredSmsIsNotedUntilItIsGone) {
  using TNote = TLeftAloneSms::TNote;
  const TLeftAloneSms::TSms alike{3, kFirst.second};
  const TLeftAloneSms::TSms refused{4, kSecond.second};
  {
    TLeftAloneSms record;
    Open(record);
    std::string error;
    // Before the record is first written a note is held for it.
    ASSERT_TRUE(record.BeginHandling(kSameIndex, 2, error)) << error;
    ASSERT_TRUE(record.Reset("", {kSecond}, {kSecond, kSameIndex}, error)) << error;
    ASSERT_TRUE(record.BeginHandling(kFirst, 0, error)) << error;
    ASSERT_TRUE(record.Stored(kFirst, error)) << error;
    ASSERT_TRUE(record.EndHandling(kFirst, error)) << error;
    ASSERT_TRUE(record.BeginHandling(alike, 1, error)) << error;
    ASSERT_TRUE(record.Stored(alike, error)) << error;
    ASSERT_TRUE(record.BeginHandling(refused, 0, error)) << error;
    record.NotStored(refused);
    EXPECT_EQ(record.Note(refused), TNote::None);
  }
  TLeftAloneSms next;
  Open(next);
  EXPECT_TRUE(next.Noted());
  EXPECT_EQ(next.Note(kSameIndex), TNote::Handling);
  // With the rows alike the table held before its store.
  EXPECT_EQ(next.AlikeBefore(kSameIndex), 2);
  EXPECT_EQ(next.AlikeBefore(alike), -1);
  EXPECT_EQ(next.Note(kFirst), TNote::Done);
  EXPECT_EQ(next.Note(alike), TNote::Stored);
  EXPECT_EQ(next.Note(kSecond), TNote::None);
  // Its store failed in that run; on the disk it stays about to be stored.
  EXPECT_EQ(next.Note(refused), TNote::Handling);
  EXPECT_TRUE(next.Contains(kSecond));
  EXPECT_EQ(next.Sim(), "");
  EXPECT_TRUE(next.HasSim());
  // The next run ends the handling it does again; a listing without it
  // drops its note.
  std::string error;
  ASSERT_TRUE(next.EndHandling(alike, error)) << error;
  ASSERT_TRUE(next.KeepOnly({kSecond, kFirst, alike}, error)) << error;
  TLeftAloneSms third;
  Open(third);
  EXPECT_EQ(third.Note(alike), TNote::Done);
  EXPECT_EQ(third.Note(kFirst), TNote::Done);
  EXPECT_EQ(third.Note(kSameIndex), TNote::None);
  ASSERT_TRUE(third.Reset("240990000000001", {}, {kFirst}, error)) << error;
  TLeftAloneSms fourth;
  Open(fourth);
  EXPECT_EQ(fourth.Note(kFirst), TNote::Done);
  EXPECT_EQ(fourth.Note(alike), TNote::None);
}

// The forwards by SMS noted of an SMS are read back with its note, and a
// delete of its index ends both (the SMS left alone there stay), also for
// the next run.
TEST_F(LeftAloneSmsTest, ADeleteEndsTheNotesAndForwardsOfItsIndex) {
  using TNote = TLeftAloneSms::TNote;
  std::string error;
  {
    TLeftAloneSms record;
    Open(record);
    ASSERT_TRUE(record.Reset("240990000000001", {kSameIndex}, {kSameIndex}, error)) << error;
    for (const auto& sms : {kFirst, kSecond}) {
      ASSERT_TRUE(record.BeginHandling(sms, 0, error)) << error;
      ASSERT_TRUE(record.Stored(sms, error)) << error;
      ASSERT_TRUE(record.Forward(sms, sms.first * 10, error)) << error;
      ASSERT_TRUE(record.Forward(sms, 2147483647, error)) << error;
    }
  }
  TLeftAloneSms next;
  Open(next);
  EXPECT_EQ(next.Note(kFirst), TNote::Stored);
  EXPECT_EQ(next.Forwards(kFirst), (std::vector<int32_t>{10, 2147483647}));
  EXPECT_EQ(next.Forwards(kSecond), (std::vector<int32_t>{20, 2147483647}));
  EXPECT_FALSE(next.Doubtful());
  ASSERT_TRUE(next.Deleted(1, error)) << error;
  EXPECT_EQ(next.Note(kFirst), TNote::None);
  EXPECT_TRUE(next.Forwards(kFirst).empty());
  // Handled again from its start, an SMS has no forwards yet.
  ASSERT_TRUE(next.BeginHandling(kSecond, 0, error)) << error;
  EXPECT_TRUE(next.Forwards(kSecond).empty());
  TLeftAloneSms third;
  Open(third);
  EXPECT_EQ(third.Note(kFirst), TNote::None);
  EXPECT_TRUE(third.Forwards(kFirst).empty());
  EXPECT_EQ(third.Note(kSecond), TNote::Handling);
  EXPECT_TRUE(third.HandlingNoted(kFirst));
  EXPECT_FALSE(third.HandlingNoted(kSecond));
  EXPECT_TRUE(third.Forwards(kSecond).empty());
  EXPECT_TRUE(third.Contains(kSameIndex));
  EXPECT_FALSE(third.Doubtful());
}

// A record written before the stored SMS were noted tells nothing of them:
// its note of the SMS the last version was handling is read, and a read SMS
// it does not note may still have been stored.
TEST_F(LeftAloneSmsTest, ARecordWithoutNotesSaysSo) {
  {
    platform::files::TRecordFile file;
    platform::files::TRecordFile::TReadReport report;
    ASSERT_TRUE(file.Open(FFile, [](std::string_view) { return std::string(); },
                          platform::files::TRecordFile::TUnreadable::Refuse, report));
    ASSERT_TRUE(file.Rewrite([&](const auto& Put) {
      Put("sim 240990000000001");
      Put("handling " + std::to_string(kFirst.first) + " " + kFirst.second);
    }));
  }
  TLeftAloneSms record;
  Open(record);
  EXPECT_FALSE(record.Doubtful());
  EXPECT_FALSE(record.Noted());
  EXPECT_EQ(record.Note(kFirst), TLeftAloneSms::TNote::Handling);
  EXPECT_EQ(record.AlikeBefore(kFirst), -1);
}

// A forward noted after its SMS's note was lost (that note's write failed,
// a later one's did not) is dropped: the record stays sound. A forward line
// that is damaged is still set aside.
TEST_F(LeftAloneSmsTest, AForwardWithoutItsSmsNoteIsDroppedAndDamageIsNot) {
  struct TCase {
    const char* Name;
    std::string Line;
    std::size_t SetAside;
  };
  const std::string sms = std::to_string(kSecond.first) + " " + kSecond.second;
  for (const TCase& test : {TCase{"its note lost", "forward 42 " + sms, 0},
                            TCase{"no MessageID", "forward 0 " + sms, 1},
                            TCase{"its PDU cut", "forward 42 " + sms.substr(0, 8), 1}}) {
    SCOPED_TRACE(test.Name);
    {
      TLeftAloneSms record;
      Open(record);
      std::string error;
      ASSERT_TRUE(record.Reset("240990000000001", {}, {}, error)) << error;
      ASSERT_TRUE(record.BeginHandling(kFirst, 0, error)) << error;
      ASSERT_TRUE(record.Stored(kFirst, error)) << error;
      ASSERT_TRUE(record.Forward(kFirst, 41, error)) << error;
    }
    {
      // Appended after the rest, framed as every record is.
      std::vector<std::string> lines;
      platform::files::TRecordFile file;
      platform::files::TRecordFile::TReadReport report;
      ASSERT_TRUE(file.Open(
          FFile,
          [&](std::string_view Record) {
            lines.emplace_back(Record);
            return std::string();
          },
          platform::files::TRecordFile::TUnreadable::Refuse, report));
      lines.push_back(test.Line);
      ASSERT_TRUE(file.Rewrite([&](const auto& Put) {
        for (const std::string& line : lines) Put(line);
      }));
    }
    TLeftAloneSms record;
    const auto opened = Open(record);
    EXPECT_EQ(opened.Report.SetAsideLines, test.SetAside);
    EXPECT_EQ(record.Doubtful(), test.SetAside > 0);
    EXPECT_EQ(record.Forwards(kFirst), std::vector<int32_t>{41});
    EXPECT_TRUE(record.Forwards(kSecond).empty());
    EXPECT_EQ(record.Note(kSecond), TLeftAloneSms::TNote::None);
    std::filesystem::remove(FFile);
    if (!opened.Report.SetAsideIn.empty()) std::filesystem::remove_all(opened.Report.SetAsideIn);
  }
}

// Damage of every kind is set aside and makes the record doubtful; what is
// sound is still read. A PDU cut short is no record.
TEST_F(LeftAloneSmsTest, DamageIsSetAsideAndMakesTheRecordDoubtful) {
  {
    TLeftAloneSms record;
    Open(record);
    std::string error;
    ASSERT_TRUE(record.Reset("240990000000001", {kFirst, kSecond}, {}, error)) << error;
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
  ASSERT_TRUE(record.Reset("240990000000001", {kFirst}, {}, error)) << error;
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
  ASSERT_TRUE(record.Reset("240990000000001", {}, {}, error)) << error;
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
    ASSERT_TRUE(record.Reset("240990000000001", {kSecond}, {}, error)) << error;
  }
  EXPECT_FALSE(std::filesystem::exists(FLegacy));
  std::ofstream(FLegacy) << kSecond.first << " " << kSecond.second << "\n";
  TLeftAloneSms next;
  Open(next);
  EXPECT_FALSE(next.Legacy());
  EXPECT_TRUE(next.Contains(kSecond));
}

}  // namespace
