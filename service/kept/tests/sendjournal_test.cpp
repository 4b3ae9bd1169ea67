// The journal of queued SMS on a real file: what one run leaves unanswered is
// what the next run reads back, whatever way the first one ended.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>

#include "RecordFile.h"
#include "RunAs.h"
#include "TempFolder.h"
#include "uSendJournal.h"

namespace {

using TSends = std::vector<TSendJournal::TSend>;

const std::string kFirstLine = "#kavrelo-records 1\n";

// A record as the file frames it: its CRC-32 and the record, one line.
std::string Framed(const std::string& record) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(platform::files::Crc32(record)));
  return std::string(crc) + " " + record + "\n";
}

// Sound sends whose PDUs are "00" (no service-centre address) and the octets
// given, so each is known by them.
TSends Parts(int32_t messageID, std::initializer_list<const char*> octets) {
  TSends sends;
  for (const std::string tpdu : octets) sends.push_back({messageID, std::to_string(tpdu.size() / 2), "00" + tpdu});
  return sends;
}

std::vector<std::string> PdusOf(const TSends& sends) {
  std::vector<std::string> pdus;
  for (const auto& send : sends) pdus.push_back(std::to_string(send.MessageID) + ":" + send.Pdu.substr(2));
  return pdus;
}

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SendJournalTest : public ::testing::Test {
 protected:
  TSends Reopen(TSendJournal::TReadReport* report = nullptr) {
    TSendJournal next;
    TSends left;
    std::string error;
    EXPECT_TRUE(next.Open(FFile, left, error, report)) << error;
    return left;
  }
  // Opens the journal at FFile with its failures collected, and queues two
  // parts for message 7.
  void OpenWithTwoParts(TSendJournal& journal, std::vector<std::string>& failures) {
    journal.OnFailed = [&failures](const std::string& error) { failures.push_back(error); };
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    ASSERT_TRUE(journal.Queued(7, Parts(7, {"A1", "A2"})));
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
    journal.Answered(7, 1, 1);
    journal.Answered(8, 1, 1);
    journal.Answered(8, 1, 1);   // nothing left for it: ignored
    journal.Answered(42, 1, 1);  // never queued: ignored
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
  journal.Answered(7, 1, 1);
  journal.Answered(7, 1, 1);
  journal.Answered(9, 1, 1);
  EXPECT_EQ(journal.PendingSends(), 0u);
  // Owed until done: the two the first run never finished, and these three.
  EXPECT_EQ(journal.Owed().size(), 5u);
  for (const TSendJournal::TAnswer& answer : journal.Owed()) journal.Done(answer.MessageID);
  EXPECT_EQ(ReadAll(FFile), kFirstLine);  // nothing kept, nothing to grow
  journal.Close();
  EXPECT_TRUE(Reopen().empty());
}

// Each record read back is taken only when it is whole, undamaged and every
// field is one the journal writes; any other line is set aside, as it was, in
// one file beside the journal, and never sent. A record of several sends goes
// aside whole. The sound records around them stand, in their order.
TEST_F(SendJournalTest, RecordsThatAreNotSoundAreSetAsideNotSent) {
  const std::string tpdu = "11000B919471123456F70000AA05E8329BFD06";  // 19 octets
  const std::string pdu = "00" + tpdu;
  const std::string centre = "07915404950000F0" + tpdu;  // behind a centre address of 8 octets
  const std::string longest = "0B" + std::string(22, '9') + std::string(2 * 164, 'A');  // 12 + 164 octets
  struct Case {
    std::string line;    // as it stands in the file, its line feed included
    std::string reason;  // empty: sound
  };
  const std::vector<Case> cases = {
      {Framed("Q 1 19 " + pdu), ""},
      {Framed("Q 2 19 " + centre), ""},
      {Framed("Q 2147483647 164 " + longest), ""},  // the largest id and PDU there are
      {Framed("Q 3 19 " + pdu).replace(9, 1, "q"), "with a checksum that does not match"},
      {"Q 3 19 " + pdu + "\n", "not a framed record"},
      {"\x01\xff garbage \x7f\n", "not a framed record"},
      {Framed("Q 999 999999999 03AABBCC"), "the PDU holds nothing after its service-centre part"},
      {Framed("Q 999 1 41AA"), "the service-centre part of the PDU is longer than 12 octets"},
      {Framed("Q 3 19 " + pdu.substr(1)), "the PDU has an odd number of digits"},
      {Framed("Q 4 20 " + pdu), "the length 20 is not the PDU's 19 octets after its service-centre part"},
      {Framed("Q 5 19 " + centre.substr(0, 16) + "XY"), "the PDU is not hexadecimal"},
      {Framed("Q 5 165 00" + std::string(330, 'A')),
       "the PDU is longer than an SMS can be (165 octets after its service-centre part, at most 164)"},
      {Framed("Q 5 19 0C" + std::string(24, '9') + tpdu),
       "the service-centre part of the PDU is longer than 12 octets"},
      {Framed("Q 105 100000 00" + std::string(200000, 'A')),
       "the PDU is longer than an SMS can be (100000 octets after its service-centre part, at most 164)"},
      {Framed("Q 0 19 " + pdu), "the message id 0 is not a number from 1 to 2147483647"},
      {Framed("Q 2147483648 19 " + pdu), "the message id 2147483648 is not a number from 1 to 2147483647"},
      {Framed("Q -5 19 " + pdu), "the message id -5 is not a number from 1 to 2147483647"},
      {Framed("Q 007 19 " + pdu), "the message id 007 is not a number from 1 to 2147483647"},
      {Framed("Q 6 19 " + pdu + " 7 19"), "the record is incomplete"},
      {Framed("Q 8 19 " + pdu + " 9 20 " + pdu), "the length 20 is not the PDU's 19 octets after its service-centre part"},
      {Framed("Q"), "the record holds no send"},
      {Framed("Q 10 19  " + pdu), "the record is incomplete"},
      {Framed("A 1 1"), "the record has not the fields of its kind"},
      {Framed("W 2 0"), "the count 0 is not a number of PDUs a record can hold"},
      {Framed("W 2 99999999999"), "the count 99999999999 is not a number of PDUs a record can hold"},
      {Framed("A 99999999999"), "the message id 99999999999 is not a number from 1 to 2147483647"},
      {Framed("X 1"), "no record of the journal"},
      {Framed("Q 10 19 " + pdu), ""},
      {"0badc0de Q 11 19 " + pdu, "cut short"},  // the last line, without its end
  };
  std::string file = kFirstLine, aside;
  for (const Case& c : cases) {
    file += c.line;
    if (!c.reason.empty()) aside += c.line;
  }
  std::ofstream(FFile, std::ios::binary) << file;
  TSendJournal journal;
  TSends left;
  std::string error;
  TSendJournal::TReadReport report;
  ASSERT_TRUE(journal.Open(FFile, left, error, &report)) << error;
  std::vector<int32_t> ids;
  for (const auto& send : left) ids.push_back(send.MessageID);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 2147483647, 10}));
  std::map<std::string, std::size_t> reasons;
  for (const Case& c : cases)
    if (!c.reason.empty()) ++reasons[c.reason];
  EXPECT_EQ(report.SetAside, reasons);
  EXPECT_EQ(report.SetAsideLines, cases.size() - 4);
  EXPECT_FALSE(report.Legacy);
  EXPECT_EQ(ReadAll(report.SetAsideIn), aside);
  EXPECT_FALSE(std::filesystem::exists(FFile.string() + ".rejected"));
  journal.Close();

  // Only once: the journal no longer holds them, and what was set aside stays.
  TSendJournal next;
  TSendJournal::TReadReport again;
  left.clear();
  ASSERT_TRUE(next.Open(FFile, left, error, &again)) << error;
  EXPECT_EQ(left.size(), 4u);
  EXPECT_EQ(again.SetAsideLines, 0u);
  EXPECT_EQ(ReadAll(report.SetAsideIn), aside);
}

// A file written before records were framed is read once as it stands (its
// lines cut short or holding no record set aside), and written afresh in the
// framed form; a 10-digit id within 32 bits is sound.
TEST_F(SendJournalTest, AFileOfTheOldFormIsReadOnceAndWrittenAfresh) {
  std::ofstream(FFile) << "Q 5 1 00AA\nQ 1234567890 1 00BB\nnonsense\n\nA x\nW 5 y\nQ 6 1 00CC 7 1 00DD\nA 6\nQ 8 1 00E";
  TSendJournal journal;
  TSends left;
  std::string error;
  TSendJournal::TReadReport report;
  ASSERT_TRUE(journal.Open(FFile, left, error, &report)) << error;
  EXPECT_EQ(PdusOf(left), (std::vector<std::string>{"5:AA", "1234567890:BB", "7:DD"}));
  EXPECT_TRUE(report.Legacy);
  EXPECT_EQ(report.SetAsideLines, 4u);
  EXPECT_EQ(report.SetAside["cut short"], 1u);
  EXPECT_EQ(ReadAll(FFile), kFirstLine + Framed("Q 5 1 00AA") + Framed("Q 1234567890 1 00BB") + Framed("Q 7 1 00DD"));
  journal.Close();
  TSendJournal::TReadReport again;
  EXPECT_EQ(PdusOf(Reopen(&again)), (std::vector<std::string>{"5:AA", "1234567890:BB", "7:DD"}));
  EXPECT_FALSE(again.Legacy);
}

// Nothing is opened through a link: a link at the journal's name refuses the
// start, naming it, and its target is neither read nor written; a link at the
// name of the file written afresh is removed, not written through.
TEST_F(SendJournalTest, NoLinkIsFollowed) {
  const auto target = FFolder.Path() / "target";
  std::ofstream(target) << "not the journal's\n";
  std::filesystem::create_symlink(target, FFile);
  TSendJournal journal;
  TSends left;
  std::string error;
  EXPECT_FALSE(journal.Open(FFile, left, error));
  EXPECT_NE(error.find("it is a link"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(FFile));

  std::filesystem::remove(FFile);
  std::filesystem::create_symlink(target, FFile.string() + ".new");
  ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
  ASSERT_TRUE(journal.Queued(7, Parts(7, {"A1"})));
  EXPECT_FALSE(std::filesystem::exists(FFile.string() + ".new"));
  EXPECT_FALSE(std::filesystem::is_symlink(FFile));
  EXPECT_EQ(ReadAll(target), "not the journal's\n");
  journal.Close();
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"7:A1"}));
}

// A record longer than the journal reads back is refused, not kept: the
// journal goes on, and the sends of it are not sent. One just within the
// bound is kept whole and read back.
TEST_F(SendJournalTest, ARecordBeyondTheBoundIsRefusedAndTheJournalGoesOn) {
  TSendJournal journal;
  std::vector<std::string> failures;
  journal.OnFailed = [&failures](const std::string& error) { failures.push_back(error); };
  TSends left;
  std::string error;
  ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
  // The most a mail makes by default: 300 recipients of 99 parts of the
  // longest PDU, with the longest ids.
  const TSendJournal::TSend longest{2147483647, "164", "0B" + std::string(22, '9') + std::string(328, 'A')};
  const TSends most(300 * 99, longest);
  EXPECT_LE(TSendJournal::RecordSize(most), TSendJournal::kMaxRecord);
  ASSERT_TRUE(journal.Queued(most));
  const TSends beyond(TSendJournal::kMaxRecord / 360, longest);
  ASSERT_GT(TSendJournal::RecordSize(beyond), TSendJournal::kMaxRecord);
  EXPECT_FALSE(journal.Queued(beyond));
  EXPECT_NE(journal.Refused().find("more than the 16777216"), std::string::npos) << journal.Refused();
  EXPECT_FALSE(journal.Failed());
  EXPECT_TRUE(failures.empty());
  ASSERT_TRUE(journal.Queued(7, Parts(7, {"A1"})));
  EXPECT_TRUE(journal.Refused().empty());
  EXPECT_EQ(journal.PendingSends(), most.size() + 1);
  journal.Close();
  EXPECT_EQ(Reopen().size(), most.size() + 1);
}

// A journal that cannot be read is not replaced: Open says why, naming the
// file's owner and mode, and leaves it as it was. A folder in its place is
// refused the same way. Run as an ordinary user: root reads any file.
TEST_F(SendJournalTest, AFileThatCannotBeReadIsLeftAsItWas) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!kavrelo::testing::OrdinaryUser(uid, gid)) GTEST_SKIP() << "no ordinary user";
  std::ofstream(FFile) << kFirstLine << Framed("Q 5 1 00AA");
  ASSERT_EQ(::chmod(FFile.c_str(), 0), 0);
  ASSERT_EQ(::chown(FFolder.Path().c_str(), uid, gid), 0);
  const int result = kavrelo::testing::InChildAs(uid, gid, [&] {
    TSendJournal journal;
    TSends left;
    std::string error;
    if (journal.Open(FFile, left, error) || journal.IsOpen()) return 1;
    if (error.find("cannot read " + FFile.string() + ": Permission denied") == std::string::npos) return 2;
    return error.find("mode 0000") == std::string::npos ? 3 : 0;
  });
  if (result == 77) GTEST_SKIP() << "cannot become the ordinary user";
  EXPECT_EQ(result, 0);
  ASSERT_EQ(::chmod(FFile.c_str(), 0600), 0);
  EXPECT_EQ(ReadAll(FFile), kFirstLine + Framed("Q 5 1 00AA"));
}

TEST_F(SendJournalTest, AFolderInItsPlaceIsRefused) {
  std::filesystem::create_directories(FFile / "inside");
  TSendJournal journal;
  TSends left;
  std::string error;
  EXPECT_FALSE(journal.Open(FFile, left, error));
  EXPECT_NE(error.find("cannot read " + FFile.string() + ": Is a directory"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::exists(FFile / "inside"));
}

// A run recorded step by step; after each step the file and what the journal
// holds. Then the file is cut at every byte offset, as a crash in mid-write
// would leave it: the next start gets each send whose record was complete and
// that was not answered, once, in the order queued, and nothing answered.
TEST_F(SendJournalTest, AFileCutAtAnyByteGivesEachUnansweredSendOnceAndNoAnsweredOne) {
  struct TStep {
    std::string File;
    std::vector<std::string> Pending;
  };
  std::vector<TStep> steps;
  {
    TSendJournal journal;
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    auto record = [&] {
      steps.push_back({ReadAll(FFile), PdusOf(journal.Pending())});
    };
    record();
    ASSERT_TRUE(journal.Queued(7, Parts(7, {"A1", "A2", "A3"})));
    record();
    ASSERT_TRUE(journal.Queued(Parts(8, {"B1"})));
    record();
    ASSERT_TRUE(journal.Answered(7, 1, 1));
    record();
    ASSERT_TRUE(journal.Queued(9, Parts(9, {"C1", "C2"})));
    record();
    ASSERT_TRUE(journal.Queued(7, Parts(7, {"A4"})));  // a resend after message 9
    record();
    ASSERT_TRUE(journal.Answered(8, 1, 1));
    record();
    ASSERT_TRUE(journal.Withdrawn(9, 1));
    record();
    ASSERT_TRUE(journal.Answered(7, 1, 1));
    record();
    ASSERT_TRUE(journal.Answered(9, 1, 1));
    record();
  }
  ASSERT_EQ(steps.back().Pending, (std::vector<std::string>{"7:A3", "7:A4"}));

  // Each step only adds to the file; a cut before the end of a step's bytes
  // leaves the state before it.
  const std::string whole = steps.back().File;
  size_t cuts = 0;
  for (size_t k = 1; k < steps.size(); ++k) {
    ASSERT_EQ(steps[k].File.compare(0, steps[k - 1].File.size(), steps[k - 1].File), 0) << k;
    for (size_t cut = steps[k - 1].File.size(); cut <= steps[k].File.size(); ++cut, ++cuts) {
      SCOPED_TRACE("step " + std::to_string(k) + ", cut at " + std::to_string(cut));
      std::ofstream(FFile, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
      const TSends left = Reopen();
      const auto& expected = cut == steps[k].File.size() ? steps[k].Pending : steps[k - 1].Pending;
      EXPECT_EQ(PdusOf(left), expected);
      // The next start's file holds just what it sends, and a second start
      // sends it again only because it was not answered in between.
      EXPECT_EQ(PdusOf(Reopen()), expected);
    }
  }
  EXPECT_EQ(cuts, whole.size() - steps.front().File.size() + steps.size() - 1);
}

// Queue order, not message-id order, across the rewrites: at the start and
// when the file grows past its size limit.
TEST_F(SendJournalTest, TheQueueOrderIsKeptAcrossRewrites) {
  const std::string big = "00" + std::string(400, 'F');
  {
    TSendJournal journal;
    journal.RewriteSize = 4096;
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    ASSERT_TRUE(journal.Queued(9, Parts(9, {"C1"})));
    ASSERT_TRUE(journal.Queued(5, Parts(5, {"A1", "A2"})));
    ASSERT_TRUE(journal.Queued(9, Parts(9, {"C2"})));
    std::uintmax_t largest = 0;
    bool rewritten = false;
    for (int i = 0; i < 40 && !rewritten; ++i) {
      ASSERT_TRUE(journal.Queued(100, {{100, "200", big}}));
      ASSERT_TRUE(journal.Answered(100, 1, 1));
      const auto size = std::filesystem::file_size(FFile);
      rewritten = size < largest;
      largest = std::max(largest, size);
    }
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(PdusOf(journal.Pending()), (std::vector<std::string>{"9:C1", "5:A1", "5:A2", "9:C2"}));
  }
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"9:C1", "5:A1", "5:A2", "9:C2"}));
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"9:C1", "5:A1", "5:A2", "9:C2"}));
}

// A write the disk refuses (here the process's file size limit): the call
// says so, the journal reports it once, the record that failed is no record
// in the file, and the journal goes on in memory: the answer taken then is
// never lost to this run, and no new PDU is kept while the file cannot be
// written. Once the disk takes it again, the next send or the stop writes
// the file afresh with all the journal holds.
TEST_F(SendJournalTest, AFailedWriteIsReportedOnceAndTheFileWrittenAfreshOnceThereIsRoom) {
  for (const bool send : {true, false}) {
    SCOPED_TRACE(send ? "by the next send" : "by the stop");
    std::filesystem::remove(FFile);
    TSendJournal journal;
    std::vector<std::string> failures;
    int keptAgain = 0;
    journal.OnKeptAgain = [&keptAgain] { ++keptAgain; };
    ASSERT_NO_FATAL_FAILURE(OpenWithTwoParts(journal, failures));
    const auto kept = std::filesystem::file_size(FFile);

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto* const oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    limit.rlim_cur = kept + 20;  // room for part of the next record only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool queued = journal.Queued(8, Parts(8, {"B1", "B2", "B3"}));
    limit.rlim_cur = kept;  // and no room for the file written afresh
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool answered = journal.Answered(7, 1, 1);
    const bool queuedLater = journal.Queued(9, Parts(9, {"C1"}));
    const bool begun = journal.MailBegun({10});
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(queued);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(queuedLater);
    EXPECT_FALSE(begun);
    EXPECT_TRUE(journal.Failed());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("File too large"), std::string::npos) << failures[0];
    EXPECT_EQ(std::filesystem::file_size(FFile), kept);
    EXPECT_EQ(PdusOf(journal.Pending()), (std::vector<std::string>{"7:A2"}));
    EXPECT_EQ(journal.Owed().size(), 1u);
    EXPECT_EQ(keptAgain, 0);
    if (send) {
      EXPECT_TRUE(journal.Queued(9, Parts(9, {"C1"})));
      EXPECT_FALSE(journal.Failed());
      EXPECT_EQ(keptAgain, 1);
    }
    EXPECT_TRUE(journal.Close());
    EXPECT_EQ(keptAgain, 1);
    EXPECT_EQ(failures.size(), 1u);
    TSendJournal next;
    TSends left;
    std::string error;
    ASSERT_TRUE(next.Open(FFile, left, error)) << error;
    EXPECT_EQ(PdusOf(left), send ? (std::vector<std::string>{"7:A2", "9:C1"}) : (std::vector<std::string>{"7:A2"}));
    ASSERT_EQ(next.Owed().size(), 1u);
    EXPECT_EQ(next.Owed()[0].MessageID, 7);
    EXPECT_TRUE(next.UnfinishedMails().empty());
  }
}

// A rewrite that cannot put its new file in place (a folder stands where the
// new file goes) leaves the journal not kept on disk, said once; it is tried
// again at the next call, and takes new PDUs once it succeeds.
TEST_F(SendJournalTest, ARewriteThatFailsIsTriedAgainAtTheNextCall) {
  TSendJournal journal;
  journal.RewriteSize = 1;
  std::vector<std::string> failures;
  int keptAgain = 0;
  journal.OnKeptAgain = [&keptAgain] { ++keptAgain; };
  ASSERT_NO_FATAL_FAILURE(OpenWithTwoParts(journal, failures));
  std::filesystem::create_directories(FFile.string() + ".new/in-the-way");
  EXPECT_FALSE(journal.Answered(7, 1, 1));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(".new"), std::string::npos) << failures[0];
  EXPECT_TRUE(journal.IsOpen());
  EXPECT_FALSE(journal.Queued(8, Parts(8, {"B1"})));
  EXPECT_EQ(failures.size(), 1u);
  std::filesystem::remove_all(FFile.string() + ".new");
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"7:A2"}));
  EXPECT_TRUE(journal.Queued(8, Parts(8, {"B1"})));
  EXPECT_EQ(keptAgain, 1);
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"7:A2", "8:B1"}));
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

// A part the modem gave up is over: its record closes as an answer would,
// so the next answer to its message closes the message's next part, and the
// next start does not send it. A file cut inside that record leaves the part
// where it was; a message with nothing pending is ignored.
TEST_F(SendJournalTest, APartGivenUpIsOverAndNotSentAgain) {
  std::string before;
  {
    TSendJournal journal;
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    ASSERT_TRUE(journal.Queued(7, Parts(7, {"A1", "A2", "A3"})));
    ASSERT_TRUE(journal.Queued(8, Parts(8, {"B1"})));
    before = ReadAll(FFile);
    ASSERT_TRUE(journal.Answered(7, -1, 1515));
    ASSERT_TRUE(journal.Answered(42, -1, 1515));  // never queued: ignored
    EXPECT_EQ(PdusOf(journal.Pending()), (std::vector<std::string>{"7:A2", "7:A3", "8:B1"}));
    ASSERT_TRUE(journal.Answered(7, 1, 1));
  }
  const std::string whole = ReadAll(FFile);
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"7:A3", "8:B1"}));
  EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"7:A3", "8:B1"}));

  const std::string record = Framed("A 7 -1 1515");
  ASSERT_EQ(whole.compare(before.size(), record.size(), record), 0) << whole;
  for (size_t cut = before.size(); cut < before.size() + record.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::ofstream(FFile, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    EXPECT_EQ(PdusOf(Reopen()), (std::vector<std::string>{"7:A1", "7:A2", "7:A3", "8:B1"}));
  }

  // The last part of a message given up leaves nothing to keep.
  TSendJournal journal;
  TSends left;
  std::string error;
  ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(journal.Answered(7, -1, 1515));
  ASSERT_TRUE(journal.Answered(8, -1, 1515));
  EXPECT_EQ(journal.PendingSends(), 0u);
  for (const int32_t id : {7, 7, 7, 8}) ASSERT_TRUE(journal.Done(id));
  EXPECT_EQ(ReadAll(FFile), kFirstLine);
}

namespace {

std::vector<std::string> OwedOf(TSendJournal& journal) {
  std::vector<std::string> owed;
  for (const auto& a : journal.Owed())
    owed.push_back(std::to_string(a.MessageID) + ":" + std::to_string(a.Reference) + ":" + std::to_string(a.Status));
  return owed;
}

// An answer is the journal's before anything else learns of it: a run that
// ends before its Done leaves it owed to the next start, never its PDU to
// send. A failed part keeps its message failed while the send is under way,
// across starts and the rewrites, and no longer.
TEST_F(SendJournalTest, AnAnswerIsOwedUntilDoneAndAFailureLastsWhileItsSendIsUnderWay) {
  {
    TSendJournal journal;
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    ASSERT_TRUE(journal.Queued(7, Parts(7, {"A1", "A2", "A3"})));
    ASSERT_TRUE(journal.Answered(7, 11, 1));
    ASSERT_TRUE(journal.Done(7));
    ASSERT_TRUE(journal.Answered(7, -1, 1515));  // given up; ended before its Done
  }
  for (int start = 0; start < 2; ++start) {
    TSendJournal journal;
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    EXPECT_EQ(PdusOf(left), (std::vector<std::string>{"7:A3"}));
    EXPECT_EQ(OwedOf(journal), (std::vector<std::string>{"7:-1:1515"}));
    EXPECT_EQ(journal.Failures(), (std::map<int32_t, int32_t>{{7, 1515}}));
  }
  {
    TSendJournal journal;
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    ASSERT_TRUE(journal.Done(7));
  }
  TSendJournal journal;
  TSends left;
  std::string error;
  ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
  EXPECT_TRUE(journal.Owed().empty());
  EXPECT_EQ(journal.Failures(), (std::map<int32_t, int32_t>{{7, 1515}}));  // the last part is still to come
  ASSERT_TRUE(journal.Answered(7, 12, 1515));
  ASSERT_TRUE(journal.Done(7));
  EXPECT_TRUE(journal.Failures().empty());
  EXPECT_EQ(ReadAll(FFile), kFirstLine);
  // A resend is a send of its own.
  ASSERT_TRUE(journal.Queued(7, Parts(7, {"A1"})));
  EXPECT_TRUE(journal.Failures().empty());
}

// The previous version's file: its queued PDUs ("Q") and answers without a
// status ("A", "G", their rows written) are read; the PDUs left stay marked
// as that version's across rewrites, since only the database may know they
// were answered, and new ones are not.
TEST_F(SendJournalTest, ThePreviousVersionsPdusStayMarkedAsItsUntilAnswered) {
  std::ofstream(FFile) << kFirstLine << Framed("Q 5 1 00AA 5 1 00AB 6 1 00BA") << Framed("A 5") << Framed("G 6")
                       << Framed("Q 8 1 00CA");
  for (int start = 0; start < 2; ++start) {
    TSendJournal journal;
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    ASSERT_EQ(PdusOf(left), (std::vector<std::string>{"5:AB", "8:CA"}));
    for (const auto& send : left) EXPECT_TRUE(send.FromOlderVersion);
    EXPECT_TRUE(journal.Owed().empty());
    if (start == 1) {
      ASSERT_TRUE(journal.Queued(9, Parts(9, {"DA"})));
      EXPECT_FALSE(journal.Pending().back().FromOlderVersion);
    }
  }
  EXPECT_EQ(ReadAll(FFile), kFirstLine + Framed("Q 5 1 00AB") + Framed("Q 8 1 00CA") + Framed("S 9 1 00DA"));
}

// A mail begun and not handled is read back as unfinished, also across the
// rewrites and the emptying of a file with nothing else to keep, with whether
// the modem answered one of its SMS; a mail handled is not.
TEST_F(SendJournalTest, AMailBegunAndNotHandledIsReadBackWithWhetherItWasAnswered) {
  {
    TSendJournal journal;
    journal.RewriteSize = 1;  // every record that may rewrites the file
    TSends left;
    std::string error;
    ASSERT_TRUE(journal.Open(FFile, left, error)) << error;
    ASSERT_TRUE(journal.MailBegun({3, 4}));
    ASSERT_TRUE(journal.MailHandled(3));
    ASSERT_TRUE(journal.MailBegun({5, 6}));  // never queued
    ASSERT_TRUE(journal.MailBegun({7}));     // queued, unanswered
    ASSERT_TRUE(journal.Queued(7, Parts(7, {"A1"})));
    ASSERT_TRUE(journal.MailBegun({8}));  // answered and done: its send is over
    ASSERT_TRUE(journal.Queued(8, Parts(8, {"B1"})));
    ASSERT_TRUE(journal.Answered(8, 12, 1));
    ASSERT_TRUE(journal.Done(8));
  }
  TSendJournal next;
  TSends left;
  std::string error;
  ASSERT_TRUE(next.Open(FFile, left, error)) << error;
  EXPECT_EQ(PdusOf(left), (std::vector<std::string>{"7:A1"}));
  std::vector<std::string> mails;
  for (const auto& mail : next.UnfinishedMails()) {
    std::string text = mail.Answered ? "answered" : "not answered";
    for (const int32_t id : mail.MessageIDs) text += " " + std::to_string(id);
    mails.push_back(text);
  }
  EXPECT_EQ(mails, (std::vector<std::string>{"not answered 5 6", "not answered 7", "answered 8"}));

  // Handled, withdrawn and over: the file keeps nothing more.
  for (const int32_t first : {5, 7, 8}) ASSERT_TRUE(next.MailHandled(first));
  ASSERT_TRUE(next.Withdrawn(7, 1));
  next.Close();
  TSendJournal last;
  left.clear();
  ASSERT_TRUE(last.Open(FFile, left, error)) << error;
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(last.UnfinishedMails().empty());
}

// A record set aside after a mail's M may have been the record of its SMS:
// the mail is read back Unsure (Handled when its N follows), with the rows
// that sound records after its M still name, and kept, as a mail whose rows
// stay, until MailHandled; a mail handled before the damage is over.
TEST_F(SendJournalTest, AMailWithARecordSetAsideAfterItsMIsKeptWithTheRowsRecordsName) {
  const auto damaged = [](const std::string& record) {
    std::string line = Framed(record);
    line[line.size() - 2] ^= 1;
    return line;
  };
  const std::string sends = "S 3 1 00A1 4 1 00A2";
  struct TCase {
    const char* Name;
    std::string Records;
    std::vector<std::string> Mails;  // how each is read back
    std::vector<std::string> Left;
    std::string NamedAfter;  // the rows the file written afresh names
  };
  const std::vector<TCase> cases{
      {"its S damaged, its N after", Framed("M 0 3 4") + damaged(sends) + Framed("N 3"),
       {"unsure handled 3 4, named"}, {}, ""},
      {"its S damaged, no N", Framed("M 0 3 4") + damaged(sends), {"unsure 3 4, named"}, {}, ""},
      {"another record damaged", Framed("M 0 3 4") + damaged("A 9 1 1") + Framed(sends) + Framed("N 3"),
       {"unsure handled 3 4, named 3 4"}, {"3:A1", "4:A2"}, " 3 4"},
      {"its S damaged, an answer of it sound", Framed("M 0 3 4") + damaged(sends) + Framed("A 3 12 1") + Framed("N 3"),
       {"unsure handled answered 3 4, named 3"}, {}, " 3"},
      {"damaged after its N", Framed("M 0 3 4") + Framed(sends) + Framed("N 3") + damaged("A 9 1 1"), {},
       {"3:A1", "4:A2"}, ""},
  };
  const auto mailsOf = [](TSendJournal& journal) {
    std::vector<std::string> mails;
    for (const auto& mail : journal.UnfinishedMails()) {
      std::string text = std::string(mail.Unsure ? "unsure " : "") + (mail.Handled ? "handled " : "") +
                         (mail.Answered ? "answered " : "");
      for (const int32_t id : mail.MessageIDs) text += std::to_string(id) + " ";
      text.back() = ',';
      text += " named";
      for (const int32_t id : mail.Named) text += " " + std::to_string(id);
      mails.push_back(text);
    }
    return mails;
  };
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    std::ofstream(FFile, std::ios::trunc) << kFirstLine << each.Records;
    {
      TSendJournal journal;
      TSends left;
      std::string error;
      TSendJournal::TReadReport report;
      ASSERT_TRUE(journal.Open(FFile, left, error, &report)) << error;
      EXPECT_EQ(report.SetAsideLines, 1u);
      std::filesystem::remove(report.SetAsideIn);
      EXPECT_EQ(PdusOf(left), each.Left);
      EXPECT_EQ(mailsOf(journal), each.Mails);
    }
    if (each.Mails.empty()) continue;
    // A kill before the start was done with it: read back as a mail whose
    // rows stay, with the rows its sends still name.
    TSendJournal again;
    TSends left;
    std::string error;
    ASSERT_TRUE(again.Open(FFile, left, error)) << error;
    EXPECT_EQ(PdusOf(left), each.Left);
    EXPECT_EQ(mailsOf(again), std::vector<std::string>{"answered 3 4, named" + each.NamedAfter});
    ASSERT_TRUE(again.MailHandled(3));
    again.Close();
    TSendJournal last;
    left.clear();
    ASSERT_TRUE(last.Open(FFile, left, error)) << error;
    EXPECT_TRUE(last.UnfinishedMails().empty());
  }
}

// A mail's N that the disk does not take leaves nothing of it in the file:
// the mail was not taken, and the next start reads it as begun and never
// handled.
TEST_F(SendJournalTest, AFailedMailHandledIsCutOffAgain) {
  TSendJournal journal;
  std::vector<std::string> failures;
  ASSERT_NO_FATAL_FAILURE(OpenWithTwoParts(journal, failures));
  ASSERT_TRUE(journal.MailBegun({8, 9}));
  ASSERT_TRUE(journal.Queued(Parts(8, {"B1"})));
  const auto kept = std::filesystem::file_size(FFile);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* const oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  limit.rlim_cur = kept + 12;  // room for part of the record only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool handled = journal.MailHandled(8);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(handled);
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(FFile), kept);
  TSendJournal next;
  TSends left;
  std::string error;
  ASSERT_TRUE(next.Open(FFile, left, error)) << error;
  ASSERT_EQ(next.UnfinishedMails().size(), 1u);
  EXPECT_FALSE(next.UnfinishedMails()[0].Unsure);
  EXPECT_EQ(next.UnfinishedMails()[0].MessageIDs, (std::vector<int32_t>{8, 9}));
}

// A mail record whose fields are not sound is set aside, and its mail is not
// read back.
TEST_F(SendJournalTest, AMailRecordThatIsNotSoundIsSetAside) {
  for (const std::string record : {"M 0", "M 2 5", "M 0 0", "M 1 x", "N", "N 0"}) {
    std::ofstream(FFile, std::ios::trunc) << kFirstLine << Framed(record);
    TSendJournal journal;
    TSends left;
    std::string error;
    TSendJournal::TReadReport report;
    ASSERT_TRUE(journal.Open(FFile, left, error, &report)) << record << ": " << error;
    EXPECT_EQ(report.SetAsideLines, 1u) << record;
    EXPECT_TRUE(journal.UnfinishedMails().empty()) << record;
    journal.Close();
    std::filesystem::remove(report.SetAsideIn);
  }
}

}  // namespace
