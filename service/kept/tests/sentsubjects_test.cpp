// The mails whose subject numbers were sent, on a real file: remembered for a
// day, across a reopen, whatever their sender and Message-Id hold.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "RunAs.h"
#include "TempFolder.h"
#include "uSentSubjects.h"

namespace {

class SentSubjectsTest : public ::testing::Test {
 protected:
  TSentSubjects::TClock Clock() {
    return [this] { return FNow.load(); };
  }
  std::string ReadFile() {
    std::ifstream in(FFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  kavrelo::testing::TTempFolder FFolder{"subjects"};
  std::filesystem::path FFile = FFolder.Path() / "Kavrelo30.subjects";
  std::atomic<std::time_t> FNow{1'800'000'000};
  platform::files::TRecordFile::TReadReport FReport;
};

// A mail is known by sender, Message-Id and subject numbers together; one
// without a Message-Id or without subject numbers has no key.
TEST_F(SentSubjectsTest, KeysTellMailsApart) {
  const std::string key = TSentSubjects::Key("ann@example.org", "t-1@example.org", {"4797771099"});
  struct Case {
    const char* intent;
    std::string other;
  };
  const Case cases[] = {
      {"another sender", TSentSubjects::Key("bob@example.org", "t-1@example.org", {"4797771099"})},
      {"a bounce", TSentSubjects::Key("", "t-1@example.org", {"4797771099"})},
      {"another Message-Id", TSentSubjects::Key("ann@example.org", "t-2@example.org", {"4797771099"})},
      {"other subject numbers", TSentSubjects::Key("ann@example.org", "t-1@example.org", {"4797771098"})},
      {"one more subject number", TSentSubjects::Key("ann@example.org", "t-1@example.org", {"4797771099", "4711"})},
  };
  for (const Case& c : cases) EXPECT_NE(c.other, key) << c.intent;
  EXPECT_EQ(TSentSubjects::Key("ann@example.org", "", {"4797771099"}), "");
  EXPECT_EQ(TSentSubjects::Key("ann@example.org", "t-1@example.org", {}), "");
}

// What one run records the next one knows, sender and Message-Id with blanks,
// line breaks and "%" in them included; a line cut short by a crash is no record.
TEST_F(SentSubjectsTest, RemembersAcrossAReopen) {
  const std::string plain = TSentSubjects::Key("ann@example.org", "t-1@example.org", {"4797771099"});
  const std::string odd = TSentSubjects::Key("a b\r\n%41@x", "id with blanks\n2 <x> 3", {"4711", "4712"});
  {
    TSentSubjects subjects(Clock());
    std::string error;
    ASSERT_TRUE(subjects.Open(FFile, FReport, error)) << error;
    EXPECT_FALSE(subjects.Sent(plain));
    EXPECT_TRUE(subjects.Record(plain));
    EXPECT_TRUE(subjects.Record(odd));
    EXPECT_TRUE(subjects.Sent(plain));
    EXPECT_TRUE(subjects.Sent(odd));
  }
  const std::string file = ReadFile();
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3) << file;  // the form's first line and two mails
  std::ofstream(FFile, std::ios::binary | std::ios::app) << "1800000000 <c@x> <cut@x> 4713";

  TSentSubjects next(Clock());
  std::string error;
  ASSERT_TRUE(next.Open(FFile, FReport, error)) << error;
  EXPECT_TRUE(next.Sent(plain));
  EXPECT_TRUE(next.Sent(odd));
  EXPECT_FALSE(next.Sent(TSentSubjects::Key("c@x", "cut@x", {"4713"})));
  EXPECT_FALSE(next.Sent(TSentSubjects::Key("ann@example.org", "t-2@example.org", {"4797771099"})));
  EXPECT_EQ(FReport.SetAside["cut short"], 1u) << FReport.Describe();
}

// Lines that are no sound record (damaged on the disk, garbage, absurd
// values) are set aside and named; the mails around them are still known.
TEST_F(SentSubjectsTest, DamagedLinesAreSetAsideAndTheRestRemembered) {
  const std::string first = TSentSubjects::Key("ann@example.org", "t-1@x", {"4711"});
  const std::string second = TSentSubjects::Key("ann@example.org", "t-2@x", {"4711"});
  {
    TSentSubjects subjects(Clock());
    std::string error;
    ASSERT_TRUE(subjects.Open(FFile, FReport, error)) << error;
    ASSERT_TRUE(subjects.Record(first));
    ASSERT_TRUE(subjects.Record(second));
  }
  std::string text = ReadFile();
  text[text.find(first) + 3] ^= 1;  // one bit of the first key flipped on the disk
  std::ofstream(FFile, std::ios::binary) << text << "garbage\n";
  TSentSubjects next(Clock());
  std::string error;
  ASSERT_TRUE(next.Open(FFile, FReport, error)) << error;
  EXPECT_FALSE(next.Sent(first));
  EXPECT_TRUE(next.Sent(second));
  EXPECT_EQ(FReport.SetAsideLines, 2u) << FReport.Describe();
  EXPECT_TRUE(std::filesystem::exists(FReport.SetAsideIn));
}

// A mail is remembered for a day, in the running service and at a reopen, and
// then dropped from the file too.
TEST_F(SentSubjectsTest, ForgetsAfterADay) {
  const std::string early = TSentSubjects::Key("ann@example.org", "early@x", {"4711"});
  const std::string late = TSentSubjects::Key("ann@example.org", "late@x", {"4711"});
  TSentSubjects subjects(Clock());
  std::string error;
  ASSERT_TRUE(subjects.Open(FFile, FReport, error)) << error;
  ASSERT_TRUE(subjects.Record(early));
  FNow += 3600;
  ASSERT_TRUE(subjects.Record(late));
  FNow += TSentSubjects::kRemembered - 3601;
  EXPECT_TRUE(subjects.Sent(early));
  FNow += 1;
  EXPECT_FALSE(subjects.Sent(early));
  EXPECT_TRUE(subjects.Sent(late));

  TSentSubjects next(Clock());
  ASSERT_TRUE(next.Open(FFile, FReport, error)) << error;
  EXPECT_FALSE(next.Sent(early));
  EXPECT_TRUE(next.Sent(late));
  EXPECT_EQ(ReadFile().find("early"), std::string::npos);
  FNow += 3600;
  EXPECT_FALSE(next.Sent(late));
}

// The file does not grow without bound: once it holds far more than the
// mails still remembered, it is written afresh with just those.
TEST_F(SentSubjectsTest, FileIsWrittenAfreshWhenItGrows) {
  TSentSubjects subjects(Clock());
  std::string error;
  ASSERT_TRUE(subjects.Open(FFile, FReport, error)) << error;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(subjects.Record(TSentSubjects::Key("ann@example.org", "m" + std::to_string(i) + "@x", {"4711"})));
    FNow += 60;  // 1440 a day
  }
  EXPECT_LT(std::filesystem::file_size(FFile), 3 * 1441 * 40 + 64 * 1024);
  EXPECT_TRUE(subjects.Sent(TSentSubjects::Key("ann@example.org", "m4999@x", {"4711"})));
  EXPECT_FALSE(subjects.Sent(TSentSubjects::Key("ann@example.org", "m3000@x", {"4711"})));
}

// The key of a mail takes the same small room whatever its Message-Id holds,
// and so does its line in the file.
TEST_F(SentSubjectsTest, AKeyIsSmallWhateverTheMessageIdHolds) {
  const std::string huge(8 * 1024 * 1024, 'a');
  const std::string key = TSentSubjects::Key("ann@example.org", huge, {"4797771099"});
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(key, TSentSubjects::Key("ann@example.org", huge + "b", {"4797771099"}));
  TSentSubjects subjects(Clock());
  std::string error;
  ASSERT_TRUE(subjects.Open(FFile, FReport, error)) << error;
  ASSERT_TRUE(subjects.Record(key));
  const std::string line = " 1800000000 " + key + "\n";
  const std::string file = ReadFile();
  ASSERT_GT(file.size(), line.size());
  EXPECT_EQ(file.substr(file.size() - line.size()), line);
  EXPECT_LT(file.size(), 128u);
}

// A file written when a key was the text itself is still read: each old line
// counts as the mail it names, and the file is written afresh, small.
TEST_F(SentSubjectsTest, AFileOfTextKeysIsStillRead) {
  const std::string huge(2 * 1024 * 1024, 'b');
  std::ofstream(FFile, std::ios::binary) << "1800000000 <ann@example.org> <t-1@example.org> 4797771099\n"
                                         << "1800000000 <a%20b%0D%0A%2541@x> <id%20with%20blanks%0A2%20<x>%203> "
                                            "4711,4712\n"
                                         << "1800000000 <ann@example.org> <" << huge << "> 4711\n";
  TSentSubjects subjects(Clock());
  std::string error;
  ASSERT_TRUE(subjects.Open(FFile, FReport, error)) << error;
  EXPECT_TRUE(subjects.Sent(TSentSubjects::Key("ann@example.org", "t-1@example.org", {"4797771099"})));
  EXPECT_TRUE(subjects.Sent(TSentSubjects::Key("a b\r\n%41@x", "id with blanks\n2 <x> 3", {"4711", "4712"})));
  EXPECT_TRUE(subjects.Sent(TSentSubjects::Key("ann@example.org", huge, {"4711"})));
  EXPECT_FALSE(subjects.Sent(TSentSubjects::Key("ann@example.org", huge, {"4712"})));
  EXPECT_TRUE(FReport.Legacy);
  EXPECT_EQ(std::filesystem::file_size(FFile), 19 + 3 * (9 + 11 + 64 + 1u));
}

// A file that cannot be read is set aside whole, named, and a new one kept
// from then on. Run as an ordinary user: root reads any file.
TEST_F(SentSubjectsTest, AnUnreadableFileIsSetAsideWhole) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!kavrelo::testing::OrdinaryUser(uid, gid)) GTEST_SKIP() << "no ordinary user to run as";
  const std::string line = "1800000000 <ann@example.org> <t-1@example.org> 4797771099\n";
  std::ofstream(FFile, std::ios::binary) << line;
  ASSERT_EQ(::chmod(FFile.c_str(), 0), 0);
  ASSERT_EQ(::chown(FFolder.Path().c_str(), uid, gid), 0);
  const int result = kavrelo::testing::InChildAs(uid, gid, [&] {
    TSentSubjects subjects(Clock());
    std::string error;
    if (!subjects.Open(FFile, FReport, error) || !subjects.IsOpen()) return 1;
    if (FReport.Unreadable.empty() || !std::filesystem::exists(FReport.SetAsideIn)) return 2;
    const std::string key = TSentSubjects::Key("ann@example.org", "t-2@x", {"4711"});
    return subjects.Record(key) && subjects.Sent(key) ? 0 : 3;
  });
  if (result == 77) GTEST_SKIP() << "cannot become an ordinary user (not root)";
  EXPECT_EQ(result, 0);
  // What it held is kept aside as it was.
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FFolder.Path())) {
    if (entry.path().filename().string().rfind("Kavrelo30.subjects.damaged-", 0) != 0) continue;
    ASSERT_EQ(::chmod(entry.path().c_str(), 0600), 0);
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), line);
    ++kept;
  }
  EXPECT_EQ(kept, 1);
}

// A file that cannot be written: Open says why, and the mails are remembered
// for the run all the same.
TEST_F(SentSubjectsTest, AnUnwritableFileStillRemembersForTheRun) {
  const std::filesystem::path missing = FFolder.Path() / "no such folder" / "Kavrelo30.subjects";
  TSentSubjects subjects(Clock());
  std::string error;
  EXPECT_FALSE(subjects.Open(missing, FReport, error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  EXPECT_FALSE(subjects.IsOpen());
  const std::string key = TSentSubjects::Key("ann@example.org", "t-1@x", {"4711"});
  EXPECT_FALSE(subjects.Record(key));
  EXPECT_TRUE(subjects.Sent(key));
}

// A write that fails for want of room (here the file size limit) keeps what
// the file held; the mail is remembered for the run, and the next Record
// that the file takes writes it afresh with it, or else the stop (Close)
// does, so a reopen knows them.
TEST_F(SentSubjectsTest, AFailedWriteIsMadeGoodByTheNextRecordOrTheStop) {
  for (const bool another : {true, false}) {
    SCOPED_TRACE(another ? "another record" : "the stop");
    std::filesystem::remove(FFile);
    const std::string first = TSentSubjects::Key("ann@example.org", "t-1@x", {"4711"});
    const std::string second = TSentSubjects::Key("ann@example.org", "t-2@x", {"4712"});
    {
      TSentSubjects subjects(Clock());
      std::string error;
      ASSERT_TRUE(subjects.Open(FFile, FReport, error)) << error;
      const std::string before = ReadFile();
      rlimit saved{};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
      const auto previous = ::signal(SIGXFSZ, SIG_IGN);
      rlimit small = saved;
      small.rlim_cur = before.size() + 50;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      const bool recorded = subjects.Record(first);
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, previous);
      EXPECT_FALSE(recorded);
      EXPECT_EQ(ReadFile(), before);
      EXPECT_TRUE(subjects.Sent(first));
      if (another) {
        EXPECT_TRUE(subjects.Record(second));
      }
      subjects.Close();
    }
    TSentSubjects again(Clock());
    std::string error;
    ASSERT_TRUE(again.Open(FFile, FReport, error)) << error;
    EXPECT_EQ(FReport.SetAsideLines, 0u);
    EXPECT_TRUE(again.Sent(first));
    EXPECT_EQ(again.Sent(second), another);
  }
}

}  // namespace
