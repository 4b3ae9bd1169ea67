// The console's log cache on real files in the service's entry format, and on
// the log the running service writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "LogFolder.h"
#include "RunningService.h"
#include "TempFolder.h"
#include "uLogCache.h"
#include "uLogFile.h"

namespace {

using consoletesting::Moment;

class LogCacheTest : public ::testing::Test {
 protected:
  std::string Folder() const { return FFolder.Path().string(); }
  std::string File() const { return LogFileNameIn(Folder()); }
  void Append(const std::string& bytes) { std::ofstream(File(), std::ios::binary | std::ios::app) << bytes; }
  void Entry(const std::string& message, int level = 0, const std::string& details = "No details") {
    Append(LogEntryText(Moment(), level, message, details));
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& record : FCache.Records()) out.push_back(record->MessageText);
    return out;
  }

  kavrelo::testing::TTempFolder FFolder{"logcache"};
  TLogCache FCache;
};

// No folder set: the log is read from the root's log/ folder, where the
// service writes it by default.
TEST_F(LogCacheTest, AnEmptyFolderSettingReadsTheRootsLogFolder) {
  kavrelo::testing::TTempRoot root("logcache-root");
  std::filesystem::create_directory(root.Path() / "log");
  std::ofstream(root.Path() / "log" / "KavreloLog.txt", std::ios::binary)
      << LogEntryText(Moment(), 1, "from the root", "No details");
  const auto refresh = FCache.Refresh("");
  EXPECT_EQ(refresh.State, TLogCache::TRefreshState::Read);
  EXPECT_EQ(Messages(), std::vector<std::string>{"from the root"});
}

TEST_F(LogCacheTest, NewestFirstAndAPartEntryWaitsUntilComplete) {
  Entry("one", 0, "first\r\ndetails");
  Entry("two", 1);
  Entry("three", 2);
  const std::string fourth = LogEntryText(Moment(), 0, "four", "d");
  // Two of its four fields written.
  const size_t cut = fourth.find("four") - 1;
  Append(fourth.substr(0, cut));
  auto refresh = FCache.Refresh(Folder());
  EXPECT_EQ(refresh.State, TLogCache::TRefreshState::Read);
  EXPECT_EQ(refresh.Added, 3u);
  EXPECT_FALSE(refresh.Cleared);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"three", "two", "one"}));
  const auto& oldest = *FCache.Records().back();
  EXPECT_EQ(oldest.TimeText, "2026-03-04 05:06:07");
  EXPECT_EQ(oldest.EventType, 0);
  EXPECT_EQ(oldest.Details, "first\r\ndetails");
  EXPECT_EQ(FCache.Records().front()->EventType, 2);

  Append(fourth.substr(cut));
  refresh = FCache.Refresh(Folder());
  EXPECT_EQ(refresh.Added, 1u);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"four", "three", "two", "one"}));
  // Just past the last 0x03; the entry's closing CR LF and empty line follow.
  EXPECT_EQ(FCache.Position(), static_cast<off_t>(std::filesystem::file_size(File()) - 4));
  EXPECT_EQ(FCache.Refresh(Folder()).Added, 0u);
}

TEST_F(LogCacheTest, ReadsOnlyWhatWasAddedSinceTheLastRefresh) {
  Entry("a");
  FCache.Refresh(Folder());
  const off_t before = FCache.Position();
  Entry("b");
  Entry("c");
  const auto refresh = FCache.Refresh(Folder());
  EXPECT_EQ(refresh.Added, 2u);
  EXPECT_FALSE(refresh.Cleared);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_GT(FCache.Position(), before);
}

TEST_F(LogCacheTest, AFileReplacedOrCutIsReadFromItsStart) {
  Entry("old one");
  Entry("old two");
  FCache.Refresh(Folder());
  // Cleared by the service: deleted and begun again, shorter.
  std::filesystem::remove(File());
  Entry("new");
  auto refresh = FCache.Refresh(Folder());
  EXPECT_TRUE(refresh.Cleared);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"new"}));

  // Rotated: renamed away and a new file begun that is already longer than
  // what was read of the old one.
  std::filesystem::rename(File(), Folder() + "/KavreloLog 2026-03-04.txt");
  for (int i = 0; i < 5; ++i) Entry("day " + std::to_string(i));
  refresh = FCache.Refresh(Folder());
  EXPECT_TRUE(refresh.Cleared);
  EXPECT_EQ(refresh.Added, 5u);
  EXPECT_EQ(FCache.Records().back()->MessageText, "day 0");

  // Truncated in place and written again past the old length, same inode:
  // the first bytes differ.
  {
    std::ofstream(File(), std::ios::binary | std::ios::trunc);
  }
  for (int i = 0; i < 8; ++i) Append(LogEntryText(Moment(60), 1, "other " + std::to_string(i), "x"));
  refresh = FCache.Refresh(Folder());
  EXPECT_TRUE(refresh.Cleared);
  EXPECT_EQ(refresh.Added, 8u);
  EXPECT_EQ(FCache.Records().back()->MessageText, "other 0");
}

TEST_F(LogCacheTest, MissingFolderChangesNothingMissingFileClears) {
  Entry("kept");
  FCache.Refresh(Folder());
  EXPECT_EQ(FCache.Refresh(Folder() + "/absent").State, TLogCache::TRefreshState::NoFolder);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"kept"}));
  std::filesystem::remove(File());
  const auto refresh = FCache.Refresh(Folder());
  EXPECT_EQ(refresh.State, TLogCache::TRefreshState::NoFile);
  EXPECT_TRUE(refresh.Cleared);
  EXPECT_TRUE(FCache.Records().empty());
  // The same text written again under the name is shown again.
  Entry("kept");
  EXPECT_EQ(FCache.Refresh(Folder()).Added, 1u);
}

TEST_F(LogCacheTest, AnUnreadableFileFailsQuietlyAndKeepsTheRecords) {
  Entry("kept");
  FCache.Refresh(Folder());
  // A folder in the file's place opens but cannot be read, not even by root.
  std::filesystem::remove(File());
  std::filesystem::create_directory(File());
  EXPECT_EQ(FCache.Refresh(Folder()).State, TLogCache::TRefreshState::Failed);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"kept"}));
}

TEST_F(LogCacheTest, BadLevelsAndStrayFramingBytesAreSkippedOnce) {
  // Entries as a foreign or damaged file may hold them: a level that is no
  // number, a stray 0x03 between entries, a 0x02 inside a message.
  Entry("before");
  Append("\x02t\x03\r\n\x02x\x03\r\n\x02" "bad level\x03\r\n\x02" "d\x03\r\n\r\n");
  Append("\x03\x03\r\n");
  Entry("after", 1);
  Append("\x02t\x03\r\n\x02" "0\x03\r\n\x02mes\x02sage\x03\r\n\x02" "d\x03\r\n\r\n");
  Entry("last", 2);
  const auto refresh = FCache.Refresh(Folder());
  EXPECT_EQ(refresh.Skipped, 1u);
  const auto messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "last");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "after"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "before"), messages.end());
  // Nothing is read again: the next refresh takes nothing.
  const auto again = FCache.Refresh(Folder());
  EXPECT_EQ(again.Added, 0u);
  EXPECT_EQ(again.Skipped, 0u);
  EXPECT_FALSE(again.Cleared);
}

TEST_F(LogCacheTest, TheCacheKeepsTheNewestRecordsWithinItsBound) {
  TLogCache cache(3);
  for (int i = 0; i < 5; ++i) Entry("e" + std::to_string(i));
  auto refresh = cache.Refresh(Folder());
  EXPECT_EQ(refresh.Added, 3u);
  ASSERT_EQ(cache.Records().size(), 3u);
  EXPECT_EQ(cache.Records().front()->MessageText, "e4");
  EXPECT_EQ(cache.Records().back()->MessageText, "e2");
  Entry("e5");
  refresh = cache.Refresh(Folder());
  EXPECT_EQ(refresh.Added, 1u);
  EXPECT_EQ(refresh.Dropped, 1u);
  EXPECT_EQ(cache.Records().back()->MessageText, "e3");
}

TEST_F(LogCacheTest, ALargeLogIsReadFromItsNewestEntries) {
  // More than the 4 MB that is read whole; a small bound reaches back only
  // into the last piece, the default bound across several.
  std::string big;
  int count = 0;
  while (big.size() < (6u << 20)) {
    big += LogEntryText(Moment(), count % 3, "m" + std::to_string(count), "d");
    ++count;
  }
  const std::string partial = LogEntryText(Moment(), 0, "partial", "d");
  Append(big + partial.substr(0, 10));
  TLogCache small(10);
  auto refresh = small.Refresh(Folder());
  ASSERT_EQ(refresh.Added, 10u);
  EXPECT_EQ(small.Records().front()->MessageText, "m" + std::to_string(count - 1));
  EXPECT_EQ(small.Records().back()->MessageText, "m" + std::to_string(count - 10));
  EXPECT_EQ(small.Position(), static_cast<off_t>(big.size() - 4));
  TLogCache all(200000);
  refresh = all.Refresh(Folder());
  ASSERT_EQ(refresh.Added, static_cast<size_t>(count));
  EXPECT_EQ(all.Records().back()->MessageText, "m0");
  Append(partial.substr(10));
  EXPECT_EQ(small.Refresh(Folder()).Added, 1u);
  EXPECT_EQ(small.Records().front()->MessageText, "partial");
  EXPECT_EQ(small.Records().size(), 10u);
}

TEST(LogCacheService, ReadsTheLogTheRunningServiceWrites) {
  consoletesting::TRunningService service;
  ASSERT_TRUE(service.Running());
  ASSERT_TRUE(service.Rig().WaitForLog("Kavrelo Service started"));
  TLogCache cache;
  const std::string folder = service.Rig().LogFile().parent_path().string();
  cache.Refresh(folder);
  const auto written = service.Rig().LogEntries();
  ASSERT_EQ(cache.Records().size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    const auto& record = *cache.Records()[written.size() - 1 - i];
    EXPECT_EQ(record.TimeText, written[i].TimeText);
    EXPECT_EQ(record.EventType, written[i].Level);
    EXPECT_EQ(record.MessageText, written[i].Message);
    EXPECT_EQ(record.Details, written[i].Details);
  }
  // A refused control command is logged as a warning and shows up next.
  ASSERT_TRUE(servicetesting::SendControlCommand(service.ControlPort(), "xx"));
  ASSERT_TRUE(servicetesting::Eventually([&] {
    cache.Refresh(folder);
    return cache.Records().size() > written.size();
  }));
  EXPECT_EQ(cache.Records().front()->EventType, 1);
}

}  // namespace
