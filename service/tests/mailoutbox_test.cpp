#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "uMailOutbox.h"

namespace {

// A send routine that records what it got and can be held shut.
class Recorder {
 public:
  TMailOutbox::TSendProc Proc() {
    return [this](const std::string& To, const std::string& Subject, const std::string& Body,
                  const std::atomic<bool>& Cancel) {
      std::unique_lock guard(FLock);
      ++FStarted;
      // Polls the cancel flag as a mail client polls its connection.
      while (!FOpened.wait_for(guard, std::chrono::milliseconds(5), [this] { return FOpen; })) {
        if (Cancel) {
          FCancelled.push_back(To);
          return;
        }
      }
      FSent.push_back(To + "|" + Subject + "|" + Body);
      if (Subject == "throw") throw std::runtime_error("send failed");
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

 private:
  std::mutex FLock;
  std::condition_variable FOpened;
  bool FOpen = true;
  int FStarted = 0;
  std::vector<std::string> FSent;
  std::vector<std::string> FCancelled;
};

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
// sent is cancelled and the rest is handed back unsent, so a mail server that
// never answers cannot hold the stop.
TEST(MailOutbox, ABoundedStopCancelsAndHandsBackWhatItCouldNotSend) {
  Recorder recorder;
  TMailOutbox outbox(recorder.Proc());
  recorder.SetOpen(false);
  for (int i = 0; i < 3; ++i) outbox.Post("to" + std::to_string(i), "s", "b");
  const auto left = outbox.Stop(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.Cancelled(), std::vector<std::string>{"to0"});
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].To, "to1");
  EXPECT_EQ(left[1].To, "to2");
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
