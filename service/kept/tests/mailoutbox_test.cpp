#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "RecordFile.h"
#include "TempFolder.h"
#include "uMailOutbox.h"

namespace {

// A send routine that records what it got and can be held shut.
class Recorder {
 public:
  TMailOutbox::TSendProc Proc() {
    return [this](const std::string& To, const std::string& Subject, const std::string& Body,
                  const TMailOutbox::TTry& Try, const std::atomic<bool>& Cancel) {
      std::unique_lock guard(FLock);
      ++FStarted;
      FTries.push_back(Try);
      // Polls the cancel flag as a mail client polls its connection.
      while (!FOpened.wait_for(guard, std::chrono::milliseconds(5), [this] { return FOpen; })) {
        if (Cancel) {
          FCancelled.push_back(To);
          return TMailOutbox::TSendResult::TryLater;
        }
      }
      if (FRefusing > 0 || FRefusedTo.count(To) > 0) {
        if (FRefusedTo.count(To) == 0) --FRefusing;
        FRefused.push_back(To);
        return TMailOutbox::TSendResult::TryLater;
      }
      FSent.push_back(To + "|" + Subject + "|" + Body);
      if (Subject == "throw") throw std::runtime_error("send failed");
      return TMailOutbox::TSendResult::Done;
    };
  }
  void SetOpen(bool open) {
    std::lock_guard guard(FLock);
    FOpen = open;
    FOpened.notify_all();
  }
  std::vector<std::string> Sent() {
    std::lock_guard guard(FLock);
    return FSent;
  }
  // Sends begun so far.
  int Started() {
    std::lock_guard guard(FLock);
    return FStarted;
  }
  std::vector<std::string> Cancelled() {
    std::lock_guard guard(FLock);
    return FCancelled;
  }
  // The next `count` sends say "try later".
  void Refuse(int count) {
    std::lock_guard guard(FLock);
    FRefusing = count;
  }
  // Every send to this recipient says "try later".
  void RefuseTo(const std::string& To) {
    std::lock_guard guard(FLock);
    FRefusedTo.insert(To);
  }
  std::vector<std::string> Refused() {
    std::lock_guard guard(FLock);
    return FRefused;
  }
  std::vector<TMailOutbox::TTry> Tries() {
    std::lock_guard guard(FLock);
    return FTries;
  }

 private:
  std::mutex FLock;
  std::condition_variable FOpened;
  bool FOpen = true;
  int FStarted = 0;
  std::vector<std::string> FSent;
  std::vector<std::string> FCancelled;
  int FRefusing = 0;
  std::set<std::string> FRefusedTo;
  std::vector<std::string> FRefused;
  std::vector<TMailOutbox::TTry> FTries;
};

// Pauses short enough for a test, in the ratio of the real ones.
TMailOutbox::TRetry QuickRetry(std::chrono::milliseconds tryFor = std::chrono::seconds(30)) {
  TMailOutbox::TRetry retry;
  retry.FirstPause = std::chrono::milliseconds(20);
  retry.LongestPause = std::chrono::milliseconds(80);
  retry.TryFor = tryFor;
  return retry;
}

// Waits, up to a generous bound, until the condition holds.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// From its making, a file may not grow past Bytes: a write beyond fails, as
// on a full disk (SIGXFSZ ignored), until Lift or the end of the scope.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t Bytes) : FPrevious(signal(SIGXFSZ, SIG_IGN)) {
    rlimit small{};
    FSet = getrlimit(RLIMIT_FSIZE, &FSaved) == 0;
    small = FSaved;
    small.rlim_cur = Bytes;
    FSet = FSet && setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~TFileSizeLimit() {
    Lift();
    signal(SIGXFSZ, FPrevious);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  bool Set() const { return FSet; }
  void Lift() {
    if (FSet) setrlimit(RLIMIT_FSIZE, &FSaved);
  }

 private:
  rlimit FSaved{};
  bool FSet = false;
  void (*FPrevious)(int);
};

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Posting never waits for the mail server, and mails leave in the order posted.
TEST(MailOutbox, PostReturnsAtOnceAndSendsInOrder) {
  Recorder recorder;
  TMailOutbox outbox(recorder.Proc());
  recorder.SetOpen(false);
  for (int i = 0; i < 5; ++i) outbox.Post("to" + std::to_string(i), "s", "b");
  EXPECT_EQ(outbox.Pending(), 5u);
  EXPECT_TRUE(recorder.Sent().empty());
  recorder.SetOpen(true);
  outbox.WaitIdle();
  EXPECT_EQ(recorder.Sent(), (std::vector<std::string>{"to0|s|b", "to1|s|b", "to2|s|b", "to3|s|b", "to4|s|b"}));
  EXPECT_EQ(outbox.Pending(), 0u);
}

// A send that throws loses only its own mail; Stop sends what is queued; a post
// after Stop is still sent.
TEST(MailOutbox, SurvivesAFailedSendAndDrainsOnStop) {
  Recorder recorder;
  TMailOutbox outbox(recorder.Proc());
  recorder.SetOpen(false);
  outbox.Post("a", "throw", "1");
  outbox.Post("b", "s", "2");
  recorder.SetOpen(true);
  outbox.Stop();
  EXPECT_EQ(recorder.Sent(), (std::vector<std::string>{"a|throw|1", "b|s|2"}));
  outbox.Post("c", "s", "3");
  outbox.WaitIdle();
  EXPECT_EQ(recorder.Sent().back(), "c|s|3");
}

// A stop with a budget sends what it can in that time; then the mail being
// sent is cancelled and it and the rest are handed back unsent, so a mail
// server that never answers cannot hold the stop.
TEST(MailOutbox, ABoundedStopCancelsAndHandsBackWhatItCouldNotSend) {
  Recorder recorder;
  TMailOutbox outbox(recorder.Proc());
  recorder.SetOpen(false);
  for (int i = 0; i < 3; ++i) outbox.Post("to" + std::to_string(i), "s", "b");
  const auto left = outbox.Stop(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.Cancelled(), std::vector<std::string>{"to0"});
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].To, "to0");
  EXPECT_EQ(left[1].To, "to1");
  EXPECT_EQ(left[2].To, "to2");
  EXPECT_EQ(outbox.Pending(), 0u);

  // Within its budget a stop sends everything, as an unbounded one does.
  recorder.SetOpen(true);
  outbox.Post("to3", "s", "b");
  EXPECT_TRUE(outbox.Stop(std::chrono::seconds(30)).empty());
  EXPECT_EQ(recorder.Sent(), std::vector<std::string>{"to3|s|b"});
}

// While the mail server takes nothing, the queue stays within its bounds: a
// post beyond them drops the oldest queued mails and hands them back, oldest
// first; the mail being sent and the one just posted are kept.
TEST(MailOutbox, AFullQueueDropsItsOldestMails) {
  struct Case {
    const char* intent;
    std::size_t maxQueued, maxBytes;
    std::vector<std::string> bodies;  // to0 is taken by the thread, the rest queue
    std::vector<std::string> dropped, sent;
  };
  const std::string big(100, 'x');
  const Case cases[] = {
      {"by count", 2, 1 << 20, {"b", "b", "b", "b", "b"}, {"to1", "to2"}, {"to0", "to3", "to4"}},
      {"by bytes, the mail being sent among them", 100, (3 + 1 + 1) + 2 * (3 + 1 + 100), {"b", big, big, big, big},
       {"to1", "to2"}, {"to0", "to3", "to4"}},
      {"one mail beyond the bytes is still kept", 100, 10, {"b", big}, {}, {"to0", "to1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    Recorder recorder;
    TMailOutbox outbox(recorder.Proc(), c.maxQueued, c.maxBytes);
    recorder.SetOpen(false);
    std::vector<std::string> dropped;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      for (const auto& mail : outbox.Post("to" + std::to_string(i), "s", c.bodies[i])) {
        dropped.push_back(mail.To);
        EXPECT_TRUE(mail.Body.empty());
      }
      // The thread takes the first mail before the next is posted.
      while (i == 0 && recorder.Started() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(outbox.Pending(), c.sent.size());
    recorder.SetOpen(true);
    outbox.WaitIdle();
    std::vector<std::string> sent;
    for (const std::string& line : recorder.Sent()) sent.push_back(line.substr(0, line.find('|')));
    EXPECT_EQ(sent, c.sent);
  }
}

// A mail the server does not take for now is tried again after a pause, the
// pause growing; the mails after it are sent meanwhile.
TEST(MailOutbox, AMailNotTakenForNowIsTriedAgainWhileTheOthersGoOn) {
  Recorder recorder;
  TMailOutbox outbox(recorder.Proc(), TMailOutbox::kMaxQueued, TMailOutbox::kMaxQueuedBytes, QuickRetry());
  recorder.SetOpen(false);
  recorder.Refuse(3);
  outbox.Post("a", "s", "1");
  outbox.Post("b", "s", "2");
  recorder.SetOpen(true);
  outbox.WaitIdle();
  EXPECT_EQ(recorder.Refused(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(recorder.Sent(), (std::vector<std::string>{"b|s|2", "a|s|1"}));
  const auto tries = recorder.Tries();
  ASSERT_EQ(tries.size(), 5u);
  // a: 1, 2, 3; b: 1, 2.
  EXPECT_EQ(tries[0].Number, 1);
  EXPECT_EQ(tries[0].NextPause, std::chrono::milliseconds(20));
  EXPECT_EQ(tries[4].Number, 3);
  EXPECT_EQ(tries[4].NextPause, std::chrono::milliseconds(80));
  for (const auto& t : tries) EXPECT_FALSE(t.Last);
}

// A mail is tried for a bounded time: its last try says so, and after it the
// mail is done with, whatever the answer.
TEST(MailOutbox, AMailIsGivenUpAfterItsTime) {
  Recorder recorder;
  TMailOutbox outbox(recorder.Proc(), TMailOutbox::kMaxQueued, TMailOutbox::kMaxQueuedBytes,
                     QuickRetry(std::chrono::milliseconds(150)));
  recorder.Refuse(1000);
  outbox.Post("a", "s", "1");
  outbox.WaitIdle();
  const auto tries = recorder.Tries();
  ASSERT_GE(tries.size(), 2u);
  for (size_t i = 0; i < tries.size(); ++i) {
    EXPECT_EQ(tries[i].Number, static_cast<int>(i) + 1);
    EXPECT_EQ(tries[i].Last, i + 1 == tries.size()) << i;
  }
  EXPECT_EQ(outbox.Pending(), 0u);
  EXPECT_TRUE(recorder.Sent().empty());
}

// Mails kept in the file are sent by the next outbox on it, in order, texts
// whole; what was done with is not sent again. The file as a crash leaves it
// (copied while mails wait) holds exactly the mails not yet done with.
TEST(MailOutbox, KeptMailsAreSentByTheNextOpenAndNoneTwice) {
  kavrelo::testing::TTempFolder folder("outbox");
  const auto file = folder.Path() / "mails";
  const auto crash = folder.Path() / "crash";
  const std::string body = "line one\r\n\ttabbed \\ back\\slash\nend\\";
  {
    Recorder recorder;
    TMailOutbox outbox(recorder.Proc());
    TMailOutbox::TOpened opened;
    std::string error;
    ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
    EXPECT_EQ(opened.Kept, 0u);
    EXPECT_TRUE(outbox.Keeping());
    recorder.Refuse(1);
    outbox.Post("sent@example.org", "first", "1");
    while (recorder.Refused().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recorder.SetOpen(false);
    outbox.Post("a@example.org", "s\tt", body);
    outbox.Post("b@example.org", "", "");
    std::filesystem::copy_file(file, crash);
    const auto left = outbox.Stop(std::chrono::milliseconds(50));
    EXPECT_EQ(left.size(), 3u);
    EXPECT_FALSE(outbox.Keeping());
  }
  struct Case {
    const char* intent;
    std::filesystem::path file;
  };
  for (const Case& c : {Case{"after a stop", file}, Case{"after a crash", crash}}) {
    SCOPED_TRACE(c.intent);
    Recorder recorder;
    TMailOutbox outbox(recorder.Proc());
    TMailOutbox::TOpened opened;
    std::string error;
    ASSERT_TRUE(outbox.Open(c.file, opened, error)) << error;
    EXPECT_EQ(opened.Kept, 3u);
    EXPECT_EQ(opened.Read.SetAsideLines, 0u);
    outbox.Post("c@example.org", "later", "3");
    outbox.WaitIdle();
    EXPECT_EQ(recorder.Sent(), (std::vector<std::string>{"sent@example.org|first|1", "a@example.org|s\tt|" + body,
                                                         "b@example.org||", "c@example.org|later|3"}));
    outbox.Stop();
    EXPECT_EQ(ReadFile(c.file), "#kavrelo-records 1\n");  // nothing left to keep

    TMailOutbox again(recorder.Proc());
    ASSERT_TRUE(again.Open(c.file, opened = {}, error)) << error;
    EXPECT_EQ(opened.Kept, 0u);
  }
}

// A write that fails for want of room (here the file size limit) keeps what
// the file held, is reported once, and the queue waits in memory: the file
// is written afresh with all of it once there is room, by the outbox's own
// tries or by the stop, so the next Open sends every mail.
TEST(MailOutbox, AFailedWriteKeepsTheFileAndWritesItAfreshOnceThereIsRoom) {
  struct TCase {
    const char* Name;
    std::chrono::milliseconds KeepAgain;
    bool WaitForTheFile;  // else the stop comes at once
  };
  const TCase cases[] = {
      {"written afresh by the outbox's next try", std::chrono::milliseconds(20), true},
      {"written afresh by the stop", std::chrono::hours(1), false},
  };
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    kavrelo::testing::TTempFolder folder("outbox");
    const auto file = folder.Path() / "mails";
    std::mutex lock;
    std::vector<std::string> failures;
    int keptAgain = 0;
    {
      Recorder recorder;
      TMailOutbox::TRetry retry = QuickRetry();
      retry.KeepAgain = each.KeepAgain;
      TMailOutbox outbox(recorder.Proc(), TMailOutbox::kMaxQueued, TMailOutbox::kMaxQueuedBytes, retry);
      outbox.OnKeepFailed = [&](const std::string& error) {
        std::lock_guard guard(lock);
        failures.push_back(error);
      };
      outbox.OnKeptAgain = [&] {
        std::lock_guard guard(lock);
        ++keptAgain;
      };
      TMailOutbox::TOpened opened;
      std::string error;
      ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
      recorder.Refuse(1'000'000);  // the mail server says "try later" to every mail
      outbox.Post("a", "s", "small");
      ASSERT_TRUE(Eventually([&] { return recorder.Refused().size() >= 1; }));
      const std::string before = ReadFile(file);  // "a" and its tries so far

      TFileSizeLimit limit(4096);
      ASSERT_TRUE(limit.Set());
      outbox.Post("b", "s", std::string(8192, 'x'));
      const std::string whileFull = ReadFile(file);
      outbox.Post("c", "s", "after");
      const std::string stillFull = ReadFile(file);
      const bool keepingWhileFull = outbox.Keeping();
      limit.Lift();

      // As it was: what it held before, and nothing added since the failure.
      EXPECT_EQ(whileFull.rfind(before, 0), 0u);
      EXPECT_EQ(whileFull.find(" b\ts\t"), std::string::npos);
      EXPECT_EQ(stillFull, whileFull);
      EXPECT_FALSE(keepingWhileFull);
      {
        std::lock_guard guard(lock);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find(file.string()), std::string::npos) << failures[0];
      }
      if (each.WaitForTheFile) {
        EXPECT_TRUE(Eventually([&] { return outbox.Keeping(); }));
      }
      EXPECT_EQ(outbox.Stop(std::chrono::milliseconds(0)).size(), 3u);
      std::lock_guard guard(lock);
      EXPECT_EQ(failures.size(), 1u);
      EXPECT_EQ(keptAgain, 1);
    }

    Recorder recorder;
    TMailOutbox outbox(recorder.Proc());
    TMailOutbox::TOpened opened;
    std::string error;
    ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
    EXPECT_EQ(opened.Kept, 3u);
    outbox.WaitIdle();
    EXPECT_EQ(recorder.Sent(), (std::vector<std::string>{"a|s|small", "b|s|" + std::string(8192, 'x'), "c|s|after"}));
  }
}

// A stop while the file still cannot be written tries again for the time
// given to it, and tells which mails the file holds and which only memory
// held: the next Open sends exactly the kept ones, and those sent since the
// failed write whose done records the file could not take.
TEST(MailOutbox, AStopOnAnUnwritableFileTellsWhatIsKeptAndWhatIsLost) {
  using TNames = std::vector<std::string>;
  struct TCase {
    const char* Name;
    bool SendFirst;       // "a" is taken after the failed write
    bool RoomAtTheStop;   // the disk takes the file again while the stop tries
    TNames Kept, Lost, SentAgain, NextSends;
  };
  const TCase cases[] = {
      {"the disk stays full", false, false, {"a"}, {"b", "c"}, {}, {"a"}},
      {"a kept mail is sent meanwhile", true, false, {}, {"b", "c"}, {"a"}, {"a"}},
      {"the disk has room within the stop's tries", false, true, {"a", "b", "c"}, {}, {}, {"a", "b", "c"}},
  };
  auto names = [](const std::vector<TMailOutbox::TMail>& Mails) {
    TNames to;
    for (const auto& mail : Mails) to.push_back(mail.To);
    return to;
  };
  const std::string big(8192, 'x');
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    kavrelo::testing::TTempFolder folder("outbox");
    const auto file = folder.Path() / "mails";
    {
      Recorder recorder;
      TMailOutbox::TRetry retry = QuickRetry();
      retry.KeepAgain = std::chrono::milliseconds(20);
      retry.KeepAtStop = each.RoomAtTheStop ? std::chrono::seconds(30) : std::chrono::milliseconds(200);
      TMailOutbox outbox(recorder.Proc(), TMailOutbox::kMaxQueued, TMailOutbox::kMaxQueuedBytes, retry);
      TMailOutbox::TOpened opened;
      std::string error;
      ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
      recorder.RefuseTo("b");
      recorder.RefuseTo("c");
      if (each.SendFirst) {
        recorder.Refuse(1);
      } else {
        recorder.RefuseTo("a");
      }
      outbox.Post("a", "s", "small");
      ASSERT_TRUE(Eventually([&] { return recorder.Refused().size() >= 1; }));

      TFileSizeLimit limit(4096);
      ASSERT_TRUE(limit.Set());
      outbox.Post("b", "s", big);  // more than the file may take
      outbox.Post("c", "s", "after");
      EXPECT_FALSE(outbox.Keeping());
      if (each.SendFirst) {
        EXPECT_TRUE(Eventually([&] { return !recorder.Sent().empty(); }));
      }
      std::thread room;
      if (each.RoomAtTheStop) {
        room = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          limit.Lift();
        });
      }
      TMailOutbox::TLeft left;
      const auto unsent = outbox.Stop(std::chrono::milliseconds(0), &left);
      if (room.joinable()) room.join();
      limit.Lift();

      EXPECT_EQ(names(unsent), each.SendFirst ? (TNames{"b", "c"}) : (TNames{"a", "b", "c"}));
      EXPECT_EQ(names(left.Kept), each.Kept);
      EXPECT_EQ(names(left.Lost), each.Lost);
      EXPECT_EQ(names(left.SentAgain), each.SentAgain);
      EXPECT_EQ(left.Why.empty(), each.Lost.empty()) << left.Why;
      for (const auto& mail : left.Lost) EXPECT_EQ(mail.Subject, "s");
    }

    Recorder recorder;
    TMailOutbox outbox(recorder.Proc());
    TMailOutbox::TOpened opened;
    std::string error;
    ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
    EXPECT_EQ(opened.Kept, each.NextSends.size());
    outbox.WaitIdle();
    TNames sent;
    for (const std::string& mail : recorder.Sent()) sent.push_back(mail.substr(0, mail.find('|')));
    EXPECT_EQ(sent, each.NextSends);
  }
}

namespace {

// A line of the file as the outbox writes it: the record framed with its CRC-32.
std::string Framed(const std::string& record) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(platform::files::Crc32(record)));
  return std::string(crc) + " " + record + "\n";
}
const std::string kFirstLine = "#kavrelo-records 1\n";

// What the files set aside beside `file` hold, together.
std::string SetAsideBeside(const std::filesystem::path& file) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(file.filename().string() + ".damaged-", 0) != 0) continue;
    // A link, a folder or a file no one may read can only be the file moved aside whole.
    const bool readable = entry.is_regular_file() && !entry.is_symlink() && std::ifstream(entry.path()).good();
    text += readable ? ReadFile(entry.path()) : "(whole)";
  }
  return text;
}

}  // namespace

// What a file holds is read record by record: a record that is cut short,
// damaged, garbage or no sound mail (a recipient holding a line break could
// add a recipient to the mail server's dialogue) is set aside beside the file,
// as it was, and the sound ones are sent; a file that cannot be read at all
// (a link, a folder) is moved aside whole and the outbox starts empty. Nothing
// is read or written through a link. After the start the file is a regular
// file in the framed form.
TEST(MailOutbox, WhatIsNoSoundMailIsSetAsideAndTheRestIsSent) {
  const std::string evil = "M 2 evil@example.org>\\r\\nRCPT TO:<victim@example.net\ts\tb";
  struct Case {
    const char* intent;
    std::string content;                 // of the file; unused when make is set
    std::string aside;                   // what is set aside, "(whole)" for the file itself
    std::vector<std::string> sent;
    std::function<void(const std::filesystem::path& file)> make = nullptr;
  };
  kavrelo::testing::TTempFolder outside("outbox-outside");
  const auto target = outside.Path() / "target";
  const std::string targetText = "M 1 x@example.org\ts\tthrough the link\n";
  const Case cases[] = {
      {"a cut last line", kFirstLine + Framed("M 1 a\ts\tb") + Framed("M 2 c\ts\td").substr(0, 14), 
       Framed("M 2 c\ts\td").substr(0, 14), {"a|s|b"}},
      {"a cut last line, old form", "M 1 a\ts\tb\nM 2 cut", "M 2 cut", {"a|s|b"}},
      {"garbage", kFirstLine + Framed("M 1 a\ts\tb") + "garbage\n" + Framed("M 3 c\ts\td"), "garbage\n",
       {"a|s|b", "c|s|d"}},
      {"a checksum that does not match", kFirstLine + "0badc0de M 1 a\ts\tb\n" + Framed("M 2 c\ts\td"),
       "0badc0de M 1 a\ts\tb\n", {"c|s|d"}},
      {"a bad escape", kFirstLine + Framed("M 1 a\ts\tb\\q") + Framed("M 2 c\ts\td"),
       Framed("M 1 a\ts\tb\\q"), {"c|s|d"}},
      {"a recipient holding CR LF", kFirstLine + Framed("M 1 a\ts\tb") + Framed(evil), Framed(evil), {"a|s|b"}},
      {"a recipient holding CR LF, old form", "M 1 a\ts\tb\n" + evil + "\n", evil + "\n", {"a|s|b"}},
      {"an id out of range", kFirstLine + Framed("M 0 a\ts\tb") + Framed("M 99999999999999999999 c\ts\td") +
           Framed("M 3 e\ts\tf"),
       Framed("M 0 a\ts\tb") + Framed("M 99999999999999999999 c\ts\td"), {"e|s|f"}},
      {"an old-form file", "M 1 a\ts\tb\nM 2 c\ts\td\nD 1\n", "", {"c|s|d"}},
      {"a link at the name", "", "(whole)", {},
       [&](const std::filesystem::path& file) { std::filesystem::create_symlink(target, file); }},
      {"a link at the new file", kFirstLine + Framed("M 1 a\ts\tb"), "", {"a|s|b"},
       [&](const std::filesystem::path& file) {
         std::ofstream(file, std::ios::binary) << kFirstLine + Framed("M 1 a\ts\tb");
         std::filesystem::create_symlink(target, file.string() + ".new");
       }},
      {"a folder in its place", "", "(whole)", {},
       [&](const std::filesystem::path& file) { std::filesystem::create_directory(file); }},
      {"a file no one may read", "", "(whole)", {},
       [&](const std::filesystem::path& file) {
         std::ofstream(file, std::ios::binary) << "M 1 a\ts\tb\n";
         std::filesystem::permissions(file, std::filesystem::perms::none);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    if (std::string(c.intent) == "a file no one may read" && ::geteuid() == 0) {
      std::cout << "skipped as root, who reads any file: " << c.intent << "\n";
      continue;
    }
    kavrelo::testing::TTempFolder folder("outbox");
    const auto file = folder.Path() / "mails";
    std::ofstream(target, std::ios::binary) << targetText;
    if (c.make) {
      c.make(file);
    } else {
      std::ofstream(file, std::ios::binary) << c.content;
    }
    Recorder recorder;
    TMailOutbox outbox(recorder.Proc());
    TMailOutbox::TOpened opened;
    std::string error;
    ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
    outbox.WaitIdle();
    EXPECT_EQ(recorder.Sent(), c.sent);
    EXPECT_EQ(SetAsideBeside(file), c.aside);
    // What the start reports: the whole file, or how many lines.
    EXPECT_EQ(!opened.Read.Unreadable.empty(), c.aside == "(whole)");
    EXPECT_EQ(opened.Read.SetAsideLines > 0, !c.aside.empty() && c.aside != "(whole)");
    EXPECT_EQ(ReadFile(target), targetText);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(ReadFile(file).substr(0, kFirstLine.size()), kFirstLine);
    outbox.Stop();
  }
}

// A mail not taken for now keeps its tries across a stop: the next run goes
// on counting them (so the first-try warning is not given again at every
// start), and the time it is tried for runs from its very first try.
TEST(MailOutbox, AKeptMailKeepsItsTriesAcrossARestart) {
  kavrelo::testing::TTempFolder folder("outbox");
  const auto file = folder.Path() / "mails";
  const auto retry = QuickRetry(std::chrono::milliseconds(400));
  {
    Recorder recorder;
    TMailOutbox outbox(recorder.Proc(), TMailOutbox::kMaxQueued, TMailOutbox::kMaxQueuedBytes, retry);
    TMailOutbox::TOpened opened;
    std::string error;
    ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
    recorder.Refuse(2);
    outbox.Post("a", "s", "1");
    while (recorder.Refused().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(outbox.Stop(std::chrono::milliseconds(0)).size(), 1u);
  }
  // Past the time it is tried for: the next run's only try is its last.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Recorder recorder;
  recorder.Refuse(1);
  TMailOutbox outbox(recorder.Proc(), TMailOutbox::kMaxQueued, TMailOutbox::kMaxQueuedBytes, retry);
  TMailOutbox::TOpened opened;
  std::string error;
  ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
  EXPECT_EQ(opened.Tried, 1u);
  outbox.WaitIdle();
  const auto tries = recorder.Tries();
  ASSERT_EQ(tries.size(), 1u);
  EXPECT_EQ(tries[0].Number, 3);
  EXPECT_TRUE(tries[0].Last);
  EXPECT_EQ(outbox.Pending(), 0u);
}

// The file stays within about twice the byte bound while the mail server
// takes nothing, also while a send is in progress the whole time: it is
// written afresh once done records fill most of it.
TEST(MailOutbox, TheFileStaysBoundedWhileASendRuns) {
  kavrelo::testing::TTempFolder folder("outbox");
  const auto file = folder.Path() / "mails";
  const std::size_t bound = 2 << 20;
  const std::string body(200 * 1024, 'x');
  Recorder recorder;
  TMailOutbox outbox(recorder.Proc(), TMailOutbox::kMaxQueued, bound);
  TMailOutbox::TOpened opened;
  std::string error;
  ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
  recorder.SetOpen(false);
  std::uintmax_t largest = 0;
  for (int i = 0; i < 60; ++i) {
    outbox.Post("to" + std::to_string(i), "s", body);
    while (recorder.Started() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    largest = std::max(largest, std::filesystem::file_size(file));
  }
  EXPECT_LE(largest, 2 * bound + 2 * body.size());
  recorder.SetOpen(true);
  outbox.WaitIdle();
  // The mail in flight and the newest within the bound were sent, nothing more.
  EXPECT_LE(recorder.Sent().size(), bound / body.size() + 2);
  EXPECT_EQ(ReadFile(file), kFirstLine);
}
