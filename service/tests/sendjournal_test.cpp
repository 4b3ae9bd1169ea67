// The journal of queued SMS on a real file: what one run leaves unanswered is
// what the next run reads back, whatever way the first one ended.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TempFolder.h"
#include "uSendJournal.h"

namespace {

using TSends = std::vector<TSendJournal::TSend>;

TSends Parts(int32_t messageID, std::initializer_list<const char*> pdus) {
  TSends sends;
  for (const char* pdu : pdus) sends.push_back({messageID, "12", pdu});
  return sends;
}

std::vector<std::string> PdusOf(const TSends& sends) {
  std::vector<std::string> pdus;
  for (const auto& send : sends) pdus.push_back(std::to_string(send.MessageID) + ":" + send.Pdu);
  return pdus;
}

class SendJournalTest : public ::testing::Test {
 protected:
  TSends Reopen() {
    TSendJournal next;
    TSends left;
    std::string error;
    EXPECT_TRUE(next.Open(FFile, left, error)) << error;
    return left;
  }
  kavrelo::testing::TTempFolder FFolder{"journal"};
  std::filesystem::path FFile = FFolder.Path() / "Kavrelo30.sends";
};

// Answers take a message's oldest part; withdrawn parts its newest. The next
// run gets exactly the unanswered parts, and so does the run after it, until
// they are answered.
TEST_F(SendJournalTest, TheNextRunGetsExactlyWhatWasNotAnswered) {
  {
    TSendJournal journal;
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    EXPECT_TRUE(left.empty());
    ASSERT_TRUE(journal.Queued(7, Parts(7, {"A1", "A2", "A3"})));
    ASSERT_TRUE(journal.Queued(8, Parts(8, {"B1"})));
    ASSERT_TRUE(journal.Queued(9, Parts(9, {"C1", "C2"})));
    journal.Answered(7);
    journal.Answered(8);
    journal.Answered(8);   // nothing left for it: ignored
    journal.Answered(42);  // never queued: ignored
    journal.Withdrawn(9, 1);
    EXPECT_EQ(journal.PendingSends(), 3u);
    EXPECT_EQ(journal.PendingMessages(), (std::vector<int32_t>{7, 9}));
    // Ended without a close, as a kill would.
  }
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"7:A2", "7:A3", "9:C1"}));
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"7:A2", "7:A3", "9:C1"}));

  TSendJournal journal;
  TSends left;
  std::string error;
  ASSERT_TRUE(journal.Open(FFile, left, error));
  journal.Answered(7);
  journal.Answered(7);
  journal.Answered(9);
  EXPECT_EQ(journal.PendingSends(), 0u);
  EXPECT_EQ(std::filesystem::file_size(FFile), 0u);  // nothing kept, nothing to grow
  journal.Close();
  EXPECT_TRUE(Reopen().empty());
}

// A crash in mid-write leaves a last line without its end: it is no record,
// and the lines before it stand.
TEST_F(SendJournalTest, ALineCutShortByACrashIsNoRecord) {
  std::ofstream(FFile) << "Q 5 12 AA\nQ 6 12 BB\nA 5\nQ 7 12 C";
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"6:BB"}));
  std::ofstream(FFile) << "Q 5 12 AA\nnonsense\nQ x 12 BB\nQ 6 1a BB\nA 5";
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"5:AA"}));
}

// A journal that cannot be written says so and keeps nothing.
TEST_F(SendJournalTest, AFolderThatIsMissingIsAnError) {
  TSendJournal journal;
  TSends left;
  std::string error;
  EXPECT_FALSE(journal.Open(FFolder.Path() / "missing" / "Kavrelo30.sends", left, error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  EXPECT_FALSE(journal.Queued(1, Parts(1, {"AA"})));
  EXPECT_EQ(journal.PendingSends(), 0u);
}

}  // namespace
