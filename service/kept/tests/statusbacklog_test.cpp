// The status changes the database has not taken, on a real file: what one run
// kept and did not write is what the next run reads back, in its order,
// whatever way the first one ended.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TempFolder.h"
#include "uStatusBacklog.h"

namespace {

using TChange = TStatusBacklog::TChange;
using TChanges = std::vector<TChange>;

std::string Text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StatusBacklogTest : public ::testing::Test {
 protected:
  // The changes a new run finds, and how many lines it dropped.
  TChanges Reopen(std::size_t* dropped = nullptr) {
    TStatusBacklog next;
    TChanges left;
    std::size_t count = 0;
    std::string error;
    EXPECT_TRUE(next.Open(FFile, left, count, error)) << error;
    if (dropped) *dropped = count;
    EXPECT_EQ(next.Pending(), left);
    return left;
  }
  void Open(TStatusBacklog& backlog) {
    TChanges left;
    std::size_t dropped = 0;
    std::string error;
    ASSERT_TRUE(backlog.Open(FFile, left, dropped, error)) << error;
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
  EXPECT_EQ(Text(FFile), "") << "the file is emptied once all are written";
  EXPECT_TRUE(backlog.Pending().empty());
  EXPECT_TRUE(Reopen().empty());
}

// A line cut short by a crash and lines that are no sound record are dropped
// and counted; the sound ones around them stay, in order.
TEST_F(StatusBacklogTest, LinesThatAreNoSoundRecordAreDroppedAndCounted) {
  std::ofstream(FFile, std::ios::binary) << "K 1 171 1\n"
                                            "K 2 x 1\n"           // not a number
                                            "K 3 173 1 9\n"       // a field too many
                                            "K -2 174 1\n"        // no such message id
                                            "K 4 175 -1\n"        // no such status
                                            "Q 5 12 0011\n"       // no such record
                                            "W 0\n"               // nothing written
                                            "K 6 176 1\n"
                                            "K 99999999999 1 1\n"  // beyond 32 bits
                                            "W 1\n"
                                            "K 7 -1 1500\n"
                                            "K 8 178";            // cut short
  std::size_t dropped = 0;
  EXPECT_EQ(Reopen(&dropped), (TChanges{{6, 176, 1}, {7, -1, 1500}}));
  EXPECT_EQ(dropped, 8u);
  EXPECT_EQ(Text(FFile), "K 6 176 1\nK 7 -1 1500\n") << "written afresh with the sound records";
  EXPECT_EQ(Reopen(&dropped).size(), 2u);
  EXPECT_EQ(dropped, 0u);
}

// A file that cannot be read is neither replaced nor taken as empty.
TEST_F(StatusBacklogTest, AFileThatCannotBeReadIsLeftAsItIs) {
  std::filesystem::create_directories(FFile / "inside");
  TStatusBacklog backlog;
  TChanges left;
  std::size_t dropped = 0;
  std::string error;
  EXPECT_FALSE(backlog.Open(FFile, left, dropped, error));
  EXPECT_NE(error.find(FFile.string()), std::string::npos) << error;
  EXPECT_NE(error.find("directory"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::exists(FFile / "inside"));
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(backlog.Count(), 0u);
}

// A write that fails keeps the change in memory and empties the file, so the
// next start cannot bring back a change that a newer one has since replaced
// in the database.
TEST_F(StatusBacklogTest, AWriteThatFailsKeepsInMemoryAndEmptiesTheFile) {
  TStatusBacklog backlog;
  Open(backlog);
  ASSERT_TRUE(backlog.Keep({7, 171, 1}));
  const auto kept = std::filesystem::file_size(FFile);

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* const oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  limit.rlim_cur = kept + 4;  // room for part of the next record only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool second = backlog.Keep({8, 172, 1});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(second);
  EXPECT_TRUE(backlog.Failed());
  EXPECT_NE(backlog.FailedReason().find("File too large"), std::string::npos) << backlog.FailedReason();
  EXPECT_FALSE(backlog.Keep({-1, 171, 2}));
  EXPECT_EQ(backlog.Pending(), (TChanges{{7, 171, 1}, {8, 172, 1}, {-1, 171, 2}}));
  EXPECT_EQ(Text(FFile), "");
  backlog.Written(1);
  EXPECT_EQ(backlog.Count(), 2u);
  EXPECT_TRUE(Reopen().empty());
}

// A large file is written afresh with just the kept changes.
TEST_F(StatusBacklogTest, ALargeFileIsWrittenAfreshWithWhatIsKept) {
  TStatusBacklog backlog;
  backlog.RewriteSize = 50;
  Open(backlog);
  for (int32_t id = 1; id <= 6; ++id) ASSERT_TRUE(backlog.Keep({id, 100 + id, 1}));
  backlog.Written(5);
  EXPECT_EQ(Text(FFile), "K 6 106 1\n");
  EXPECT_EQ(Reopen(), (TChanges{{6, 106, 1}}));
}

}  // namespace
