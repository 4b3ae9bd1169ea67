#include <gtest/gtest.h>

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
    return [this](const std::string& To, const std::string& Subject, const std::string& Body) {
      std::unique_lock guard(FLock);
      FOpened.wait(guard, [this] { return FOpen; });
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

 private:
  std::mutex FLock;
  std::condition_variable FOpened;
  bool FOpen = true;
  std::vector<std::string> FSent;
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
