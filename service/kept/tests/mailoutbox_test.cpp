#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
      if (FRefusing > 0) {
        --FRefusing;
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
      {"by bytes", 100, 2 * (3 + 1 + 100), {"b", big, big, big, big}, {"to1", "to2"}, {"to0", "to3", "to4"}},
      {"one mail beyond the bytes is still kept", 100, 10, {"b", big}, {}, {"to0", "to1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    Recorder recorder;
    TMailOutbox outbox(recorder.Proc(), c.maxQueued, c.maxBytes);
    recorder.SetOpen(false);
    std::vector<std::string> dropped;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      for (const auto& mail : outbox.Post("to" + std::to_string(i), "s", c.bodies[i])) dropped.push_back(mail.To);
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
    EXPECT_TRUE(opened.KeptAside.empty());
    outbox.Post("c@example.org", "later", "3");
    outbox.WaitIdle();
    EXPECT_EQ(recorder.Sent(), (std::vector<std::string>{"sent@example.org|first|1", "a@example.org|s\tt|" + body,
                                                         "b@example.org||", "c@example.org|later|3"}));
    outbox.Stop();
    EXPECT_EQ(ReadFile(c.file), "");  // nothing left to keep

    TMailOutbox again(recorder.Proc());
    ASSERT_TRUE(again.Open(c.file, opened = {}, error)) << error;
    EXPECT_EQ(opened.Kept, 0u);
  }
}

// A file with lines that are no record, or that cannot be read, is set aside
// whole, not dropped, and what could be read of it is sent; a last line cut
// short (a crash in mid-write) is no damage.
TEST(MailOutbox, ADamagedFileIsSetAsideAndWhatCanBeReadIsSent) {
  kavrelo::testing::TTempFolder folder("outbox");
  const std::string damaged = "M 1 a\ts\tb\ngarbage\nM 2 c\ts\td\nD 1\nM 3 e\ts\tf\\q\nM 4 cut";
  struct Case {
    const char* intent;
    std::function<std::filesystem::path()> make;
    std::size_t damagedLines;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"damaged lines", [&] { return std::filesystem::path(folder.Write("damaged", damaged)); }, 2, {"c|s|d"}},
      {"cut short only", [&] { return std::filesystem::path(folder.Write("cut", "M 1 a\ts\tb\nM 2 cut")); }, 0,
       {"a|s|b"}},
      {"not readable (a folder)",
       [&] {
         std::filesystem::create_directory(folder.Path() / "folder");
         return folder.Path() / "folder";
       },
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const auto file = c.make();
    const std::string before = std::filesystem::is_regular_file(file) ? ReadFile(file) : "";
    Recorder recorder;
    TMailOutbox outbox(recorder.Proc());
    TMailOutbox::TOpened opened;
    std::string error;
    ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
    outbox.WaitIdle();
    EXPECT_EQ(recorder.Sent(), c.sent);
    EXPECT_EQ(opened.DamagedLines, c.damagedLines);
    const bool setAside = c.damagedLines > 0 || before.empty();
    EXPECT_EQ(opened.KeptAside.empty(), !setAside) << opened.KeptAside;
    if (setAside) {
      EXPECT_FALSE(opened.Problem.empty());
      EXPECT_TRUE(std::filesystem::exists(opened.KeptAside));
      if (!before.empty()) {
        EXPECT_EQ(ReadFile(opened.KeptAside), before);
      }
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
  }
}

// A write that fails (here the file size limit) gives the file up: it is
// removed, so nothing in it is sent twice, the failure is reported once, and
// the mails are still sent from memory.
TEST(MailOutbox, AFailedWriteGivesTheFileUpAndGoesOnInMemory) {
  kavrelo::testing::TTempFolder folder("outbox");
  const auto file = folder.Path() / "mails";
  Recorder recorder;
  TMailOutbox outbox(recorder.Proc());
  std::vector<std::string> failures;
  outbox.OnKeepFailed = [&](const std::string& error) { failures.push_back(error); };
  TMailOutbox::TOpened opened;
  std::string error;
  ASSERT_TRUE(outbox.Open(file, opened, error)) << error;
  recorder.SetOpen(false);
  outbox.Post("a", "s", "small");

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  outbox.Post("b", "s", std::string(8192, 'x'));
  outbox.Post("c", "s", "after");
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(file.string()), std::string::npos) << failures[0];
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(outbox.Keeping());
  recorder.SetOpen(true);
  outbox.WaitIdle();
  EXPECT_EQ(recorder.Sent().size(), 3u);
}
