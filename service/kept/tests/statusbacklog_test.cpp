// The status changes the database has not taken, on a real file: what one run
// kept and did not write is what the next run reads back, in its order,
// whatever way the first one ended.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "RecordFile.h"
#include "RunAs.h"
#include "TempFolder.h"
#include "uStatusBacklog.h"

namespace {

using TChange = TStatusBacklog::TChange;
using TChanges = std::vector<TChange>;

const std::string kFirstLine = "#kavrelo-records 1\n";

// A record as the file frames it: its CRC-32 and the record, one line.
std::string Framed(const std::string& record) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(platform::files::Crc32(record)));
  return std::string(crc) + " " + record + "\n";
}

// Runs Body with the process's file size limit at Bytes, a write beyond it
// failing instead of ending the process.
template <class F>
void WithFileSizeLimit(std::size_t Bytes, F&& Body) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* const oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  limit.rlim_cur = Bytes;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Body();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldHandler);
}

std::string Text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StatusBacklogTest : public ::testing::Test {
 protected:
  // The changes a new run finds, and what it set aside.
  TChanges Reopen(TStatusBacklog::TReadReport* report = nullptr) {
    TStatusBacklog next;
    TChanges left;
    TStatusBacklog::TReadReport read;
    std::string error;
    EXPECT_TRUE(next.Open(FFile, left, read, error)) << error;
    if (report) *report = read;
    EXPECT_EQ(next.Pending(), left);
    return left;
  }
  void Open(TStatusBacklog& backlog) {
    TChanges left;
    TStatusBacklog::TReadReport report;
    std::string error;
    ASSERT_TRUE(backlog.Open(FFile, left, report, error)) << error;
  }
  kavrelo::testing::TTempFolder FFolder{"backlog"};
  std::filesystem::path FFile = FFolder.Path() / "Kavrelo30.statuses";
};

// Written changes leave from the front; the next run gets exactly the rest,
// in their order, and so does the run after it, until they are written.
TEST_F(StatusBacklogTest, TheNextRunGetsTheChangesNotWrittenInTheirOrder) {
  const TChanges changes = {{7, 171, 1}, {8, 172, 1}, {-1, 171, 2}, {9, -1, 1515}};
  {
    TStatusBacklog backlog;
    Open(backlog);
    for (const TChange& change : changes) EXPECT_TRUE(backlog.Keep(change));
    backlog.Written(1);
    EXPECT_EQ(backlog.Count(), 3u);
    EXPECT_EQ(backlog.Pending().front(), changes[1]);
    // Ended without a close, as a kill would.
  }
  const TChanges rest(changes.begin() + 1, changes.end());
  EXPECT_EQ(Reopen(), rest);
  EXPECT_EQ(Reopen(), rest);

  {
    TStatusBacklog backlog;
    Open(backlog);
    backlog.Written(2);
  }
  EXPECT_EQ(Reopen(), TChanges{changes[3]});
  TStatusBacklog backlog;
  Open(backlog);
  backlog.Written(5);  // more than are kept: all of them
  EXPECT_EQ(backlog.Count(), 0u);
  EXPECT_EQ(Text(FFile), kFirstLine) << "the file is emptied once all are written";
  EXPECT_TRUE(backlog.Pending().empty());
  EXPECT_TRUE(Reopen().empty());
}

// Each record read back is taken only when it is whole, undamaged and every
// field is one the service writes; any other line is set aside, as it was, in
// one file beside it. The sound ones around them stay, in order, and the
// file is written afresh with them.
TEST_F(StatusBacklogTest, RecordsThatAreNotSoundAreSetAside) {
  struct Case {
    std::string line;
    std::string reason;  // empty: sound
  };
  const std::vector<Case> cases = {
      {Framed("K 1 171 1"), ""},
      {Framed("K 2 x 1"), "the reference x is not a number from -1 to 2147483647"},
      {Framed("K 3 173 1 9"), "the record has not the fields of its kind"},
      {Framed("K -2 174 1"), "the message id -2 is not a number from -1 to 2147483647"},
      {Framed("K 4 -7 1"), "the reference -7 is not a number from -1 to 2147483647"},
      {Framed("K -1 -1 2"), "the record names no message"},
      {Framed("K 4 175 -1"), "the status -1 is none the service records"},
      {Framed("K 101 42 9999999"), "the status 9999999 is none the service records"},
      {Framed("K 101 42 0"), "the status 0 is none the service records"},
      {Framed("K 101 42 3"), "the status 3 is none the service records"},
      {Framed("K 99999999999 1 1"), "the message id 99999999999 is not a number from -1 to 2147483647"},
      {Framed("K 2147483647 2147483647 66535"), ""},  // the largest there are
      {Framed("K 5 -1 10"), ""},
      {Framed("K -1 180 2"), ""},
      {Framed("K 7 -1 999"), ""},   // a CMS error the modem gave no number for
      {Framed("K 7 -1 2255"), ""},  // not delivered
      {Framed("K 7 -1 3000"), ""},  // not built
      {Framed("Q 5 12 0011"), "no record of the kept status changes"},
      {Framed("W 0"), "the count 0 is not a number of the changes kept before it"},
      {Framed("W 99"), "the count 99 is not a number of the changes kept before it"},
      {Framed("K 6 176 1").replace(12, 1, "7"), "with a checksum that does not match"},
      {"K 6 176 1\n", "not a framed record"},
      {"\x01\xfe\xff\n", "not a framed record"},
      {Framed("W 1"), ""},
      {Framed("K 8 178 1").substr(0, 14), "cut short"},
  };
  std::string file = kFirstLine, aside;
  for (const Case& c : cases) {
    file += c.line;
    if (!c.reason.empty()) aside += c.line;
  }
  std::ofstream(FFile, std::ios::binary) << file;
  TStatusBacklog::TReadReport report;
  const TChanges expected = {{2147483647, 2147483647, 66535}, {5, -1, 10}, {-1, 180, 2},
                             {7, -1, 999},                    {7, -1, 2255}, {7, -1, 3000}};
  EXPECT_EQ(Reopen(&report), expected);
  std::map<std::string, std::size_t> reasons;
  for (const Case& c : cases)
    if (!c.reason.empty()) ++reasons[c.reason];
  EXPECT_EQ(report.SetAside, reasons);
  EXPECT_EQ(Text(report.SetAsideIn), aside);
  std::string afresh = kFirstLine;
  for (const TChange& c : expected)
    afresh += Framed("K " + std::to_string(c.MessageID) + " " + std::to_string(c.RefID) + " " + std::to_string(c.Status));
  EXPECT_EQ(Text(FFile), afresh) << "written afresh with the sound records";
  EXPECT_EQ(Reopen(&report), expected);
  EXPECT_EQ(report.SetAsideLines, 0u);
}

// A file written before records were framed is read once as it stands, and
// written afresh in the framed form.
TEST_F(StatusBacklogTest, AFileOfTheOldFormIsReadOnceAndWrittenAfresh) {
  std::ofstream(FFile, std::ios::binary) << "K 1 171 1\nK 2 172 1\nW 1\nK 101 42 9999999\nK -1 171 2\nK 8 178";
  TStatusBacklog::TReadReport report;
  EXPECT_EQ(Reopen(&report), (TChanges{{2, 172, 1}, {-1, 171, 2}}));
  EXPECT_TRUE(report.Legacy);
  EXPECT_EQ(report.SetAsideLines, 2u);
  EXPECT_EQ(Text(FFile), kFirstLine + Framed("K 2 172 1") + Framed("K -1 171 2"));
  EXPECT_EQ(Reopen(&report), (TChanges{{2, 172, 1}, {-1, 171, 2}}));
  EXPECT_FALSE(report.Legacy);
}

// What cannot be read at all (a folder, a link) is set aside whole, and the
// backlog starts empty; a link's target is neither read nor written, nor is
// one at the name of the file written afresh.
TEST_F(StatusBacklogTest, WhatCannotBeReadIsSetAsideWholeAndNoLinkIsFollowed) {
  const auto target = FFolder.Path() / "target";
  std::ofstream(target) << "not the backlog's\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string unreadable;  // empty: read
  };
  const std::vector<Case> cases = {
      {"a folder", [&] { std::filesystem::create_directories(FFile / "inside"); }, "Is a directory"},
      {"a link", [&] { std::filesystem::create_symlink(target, FFile); }, "it is a link"},
      {"a link at .new", [&] { std::filesystem::create_symlink(target, FFile.string() + ".new"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(FFile);
    c.plant();
    TStatusBacklog backlog;
    TChanges left;
    TStatusBacklog::TReadReport report;
    std::string error;
    ASSERT_TRUE(backlog.Open(FFile, left, report, error)) << error;
    EXPECT_EQ(report.Unreadable, c.unreadable);
    if (!c.unreadable.empty()) {
      const auto aside = std::filesystem::symlink_status(report.SetAsideIn).type();
      EXPECT_EQ(aside, c.name == std::string("a folder") ? std::filesystem::file_type::directory
                                                         : std::filesystem::file_type::symlink);
    }
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(backlog.Keep({7, 171, 1}));
    EXPECT_FALSE(backlog.Failed());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(FFile.string() + ".new")));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(FFile)));
    backlog.Close();
    EXPECT_EQ(Text(target), "not the backlog's\n");
    EXPECT_EQ(Reopen(), (TChanges{{7, 171, 1}}));
  }
}

// A file that can be neither read nor set aside (a file of root's, read as an
// ordinary user in a folder it may not change) is never read later as
// current: the changes it holds are not written, and as soon as the folder
// lets it, this run's changes take its place, so a later start that can read
// the file finds only those.
TEST_F(StatusBacklogTest, AFileNeitherReadNorSetAsideIsReplacedByThisRunsChangesOnceItCan) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!kavrelo::testing::OrdinaryUser(uid, gid)) GTEST_SKIP() << "no ordinary user to run as";
  std::ofstream(FFile, std::ios::binary) << kFirstLine + Framed("K 7 -1 2");
  ASSERT_EQ(::chmod(FFile.c_str(), 0), 0);
  ASSERT_EQ(::chown(FFolder.Path().c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(FFolder.Path().c_str(), 0555), 0);
  const int result = kavrelo::testing::InChildAs(uid, gid, [&] {
    TStatusBacklog backlog;
    TChanges left;
    TStatusBacklog::TReadReport report;
    std::string error;
    if (backlog.Open(FFile, left, report, error) || !left.empty()) return 1;
    if (!backlog.Failed() || error.find(FFile.string()) == std::string::npos) return 2;
    if (backlog.Keep({8, -1, 1})) return 3;  // nothing can be put in its place yet
    if (::chmod(FFolder.Path().c_str(), 0755) != 0) return 4;
    if (!backlog.KeepOnDisk() || backlog.Failed()) return 5;
    return 0;
  });
  ::chmod(FFolder.Path().c_str(), 0755);
  if (result == 77) GTEST_SKIP() << "cannot become an ordinary user (not root)";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Reopen(), (TChanges{{8, -1, 1}}));
}

// A write the disk refuses (here the process's file size limit) leaves the
// file holding the changes it took, and keeps the newer ones in memory; the
// next call that finds room puts them all on the disk, in order.
TEST_F(StatusBacklogTest, AWriteThatFailsKeepsWhatTheFileTookAndTheRestOnceThereIsRoom) {
  TStatusBacklog backlog;
  Open(backlog);
  ASSERT_TRUE(backlog.Keep({7, 171, 1}));
  const auto kept = std::filesystem::file_size(FFile);

  bool second = true, third = true;
  WithFileSizeLimit(kept + 4, [&] {  // room for part of the next record only
    second = backlog.Keep({8, 172, 1});
    third = backlog.Keep({-1, 171, 2});
  });
  EXPECT_FALSE(second);
  EXPECT_FALSE(third);
  EXPECT_TRUE(backlog.Failed());
  EXPECT_NE(backlog.FailedReason().find("File too large"), std::string::npos) << backlog.FailedReason();
  EXPECT_EQ(backlog.Pending(), (TChanges{{7, 171, 1}, {8, 172, 1}, {-1, 171, 2}}));
  EXPECT_EQ(backlog.OnDisk(), 1u);
  EXPECT_EQ(Text(FFile), kFirstLine + Framed("K 7 171 1")) << "what the file took stays, whole";
  EXPECT_EQ(Reopen(), (TChanges{{7, 171, 1}}));

  // Room again: the next change puts all of them on the disk.
  EXPECT_TRUE(backlog.Keep({9, 173, 1}));
  EXPECT_FALSE(backlog.Failed());
  EXPECT_EQ(Reopen(), (TChanges{{7, 171, 1}, {8, 172, 1}, {-1, 171, 2}, {9, 173, 1}}));
}

// Once the database has taken a change the file does not hold, the file is
// emptied (no room needed): written again at the next start, what it held
// would go over that newer change.
TEST_F(StatusBacklogTest, TheFileIsEmptiedOnceTheDatabaseTookAChangeItDoesNotHold) {
  TStatusBacklog backlog;
  Open(backlog);
  ASSERT_TRUE(backlog.Keep({7, 171, 1}));
  const auto kept = std::filesystem::file_size(FFile);
  WithFileSizeLimit(kept + 4, [&] {
    EXPECT_FALSE(backlog.Keep({-1, 171, 2}));  // delivered, newer than "sent"
    backlog.Written(2);                        // the database took both
    EXPECT_FALSE(backlog.Failed());
    EXPECT_EQ(Text(FFile), kFirstLine);
  });
  EXPECT_TRUE(backlog.Keep({8, 172, 1}));
  EXPECT_EQ(Reopen(), (TChanges{{8, 172, 1}}));
}

// A large file is written afresh with just the kept changes.
TEST_F(StatusBacklogTest, ALargeFileIsWrittenAfreshWithWhatIsKept) {
  TStatusBacklog backlog;
  backlog.RewriteSize = 100;
  Open(backlog);
  for (int32_t id = 1; id <= 6; ++id) ASSERT_TRUE(backlog.Keep({id, 100 + id, 1}));
  backlog.Written(5);
  EXPECT_EQ(Text(FFile), kFirstLine + Framed("K 6 106 1"));
  EXPECT_EQ(Reopen(), (TChanges{{6, 106, 1}}));
}

}  // namespace
