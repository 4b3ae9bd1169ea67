#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "LocalTime.h"
#include "TempFolder.h"
#include "uLogFile.h"

// The exact bytes of one entry: four framed fields on their own CR LF lines,
// then an empty line.
TEST(LogFile, WritesEntryBytes) {
  const std::time_t moment = LocalTime(2024, 3, 9, 14, 5, 7);
  EXPECT_EQ(LogEntryText(moment, 1, "Modem: no answer", "No details"),
            "\x02" "2024-03-09 14:05:07\x03\r\n"
            "\x02" "1\x03\r\n"
            "\x02" "Modem: no answer\x03\r\n"
            "\x02" "No details\x03\r\n"
            "\r\n");
}

// At exactly midnight the blank and the time are left out.
TEST(LogFile, TimeTextDropsMidnight) {
  EXPECT_EQ(LogTimeText(LocalTime(2024, 12, 31, 0, 0, 0)), "2024-12-31");
  EXPECT_EQ(LogTimeText(LocalTime(2024, 12, 31, 0, 0, 1)), "2024-12-31 00:00:01");
  EXPECT_EQ(LogTimeText(LocalTime(2024, 12, 31, 23, 59, 59)), "2024-12-31 23:59:59");
}

TEST(LogFile, LevelTexts) {
  const std::pair<int, const char*> cases[] = {{0, "0"}, {1, "1"}, {2, "2"}, {4, "0"}, {3, "3"}, {-5, "-5"}, {17, "17"}};
  for (const auto& [level, text] : cases) EXPECT_EQ(LogLevelText(level), text) << level;
}

TEST(LogFile, FileNameInFolder) {
  EXPECT_EQ(LogFileNameIn("/var/log/kavrelo/"), "/var/log/kavrelo/KavreloLog.txt");
  EXPECT_EQ(LogFileNameIn("/var/log/kavrelo"), "/var/log/kavrelo/KavreloLog.txt");
}

// No folder set: the root's log/ folder, the one both programs use.
TEST(LogFile, AnEmptyFolderIsTheRootsLogFolder) {
  kavrelo::testing::TTempRoot root("logfolder");
  EXPECT_EQ(LogFolderOf(""), root.Path().string() + "/log/");
  EXPECT_EQ(LogFolderOf("/srv/logs"), "/srv/logs");
  EXPECT_EQ(LogFileNameIn(""), root.Path().string() + "/log/KavreloLog.txt");
}

// Entries read back as written: line breaks inside fields stay, framing bytes
// inside fields are replaced so they cannot shift or forge fields.
TEST(LogFile, RoundTripsFields) {
  const struct {
    std::string message, details;
    std::string readMessage, readDetails;
  } cases[] = {
      {"plain", "No details", "plain", "No details"},
      {"two\r\nlines", "a\r\n\r\nb\r\n", "two\r\nlines", "a\r\n\r\nb\r\n"},
      {"", "", "", ""},
      {"euro \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9", "euro \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9"},
      {"stx\x02" "etx\x03", "\x03\r\n\x02" "0\x03\r\n\x02" "forged\x03",
       "stx\u2402etx\u2403", "\u2403\r\n\u24020\u2403\r\n\u2402forged\u2403"},
      {"bad \xFF utf8", "No details", "bad \uFFFD utf8", "No details"},
  };
  std::string file;
  const std::time_t moment = LocalTime(2024, 1, 2, 3, 4, 5);
  for (const auto& c : cases) file += LogEntryText(moment, 2, c.message, c.details);
  const TLogParseResult parsed = ParseLogEntries(file);
  EXPECT_FALSE(parsed.Malformed);
  EXPECT_EQ(parsed.End, file.size() - 4);  // the CR LF and the empty line follow the last 0x03
  ASSERT_EQ(parsed.Entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(parsed.Entries[i].TimeText, "2024-01-02 03:04:05");
    EXPECT_EQ(parsed.Entries[i].Level, 2);
    EXPECT_EQ(parsed.Entries[i].Message, cases[i].readMessage) << i;
    EXPECT_EQ(parsed.Entries[i].Details, cases[i].readDetails) << i;
  }
}

// An entry still being written is left for the next read, which resumes at End.
TEST(LogFile, ResumesAfterIncompleteEntry) {
  const std::time_t moment = LocalTime(2024, 1, 2, 3, 4, 5);
  const std::string first = LogEntryText(moment, 0, "first", "d1");
  const std::string second = LogEntryText(moment, 1, "second", "d2");
  for (size_t cut = 0; cut < second.size() - 4; ++cut) {
    const std::string partial = first + second.substr(0, cut);
    const TLogParseResult a = ParseLogEntries(partial);
    ASSERT_EQ(a.Entries.size(), 1u) << cut;
    const std::string whole = first + second;
    const TLogParseResult b = ParseLogEntries(whole, a.End);
    ASSERT_EQ(b.Entries.size(), 1u) << cut;
    EXPECT_EQ(b.Entries[0].Message, "second");
  }
}

// A level that is not a whole number stops the parse past the bad entry, so a
// reader can skip it instead of failing on it for ever.
TEST(LogFile, StopsAtMalformedLevel) {
  const std::time_t moment = LocalTime(2024, 1, 2, 3, 4, 5);
  const std::string good = LogEntryText(moment, 0, "good", "d");
  for (const std::string level : {"x", "", "1x", " 1"}) {
    const std::string bad = "\x02t\x03\r\n\x02" + level + "\x03\r\n\x02m\x03\r\n\x02" "d\x03\r\n\r\n";
    const std::string file = good + bad + good;
    const TLogParseResult first = ParseLogEntries(file);
    EXPECT_TRUE(first.Malformed) << level;
    ASSERT_EQ(first.Entries.size(), 1u);
    const TLogParseResult rest = ParseLogEntries(file, first.End);
    EXPECT_FALSE(rest.Malformed);
    EXPECT_EQ(rest.Entries.size(), 1u);
  }
}
