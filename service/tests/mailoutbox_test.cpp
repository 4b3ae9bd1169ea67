#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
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
  std::vector<std::string> Cancelled() {
    std::lock_guard guard(FLock);
    return FCancelled;
  }

 private:
  std::mutex FLock;
  std::condition_variable FOpened;
  bool FOpen = true;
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
