// The real KavreloService30 program and the order of the modem's work: an SMS
// received while many sends wait is read in its turn, not after them; a start
// reads the SIM before it sends what the last run left; and an announcement
// that lands inside the echo of an SMS being sent holds no send up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServiceProcess.h"
#include "ServiceTesting.h"

using namespace std::chrono_literals;
using servicetesting::DeliverPdu;
using servicetesting::Eventually;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;

namespace {

class ModemQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
    FRig.WriteSettings(FSmtpPort, [](TSettings& s) { s.MaxMailRecipients = 100; });
    // Rows of others that the cases must leave as they are.
    FRig.Execute(
        "INSERT INTO OutgoingMessages (ID, MessageID, FromAddress, PhoneNumber, Body, Status) "
        "VALUES (40, 40, 'ann@example.org', '4790000072', 'sent by mail', 1)");
    FRig.Execute(
        "INSERT INTO IncommingMessages (ID, PhoneNumber, Body) VALUES (7, '4591000007', 'received earlier')");
  }
  void TearDown() override {
    if (FService && FService->Running()) {
      FService->Terminate();
      EXPECT_EQ(FService->ExitStatus(), 0);
    }
    unsetenv("KAVRELO_CONTROL_PORT");
  }

  void Start() {
    FService = std::make_unique<TServiceProcess>();
    ASSERT_TRUE(FService->Started());
    ASSERT_TRUE(Eventually([&] { return servicetesting::ReportsRunning(*FService) || !FService->Running(); }, 60s));
    ASSERT_TRUE(FService->Running()) << FRig.ReadLog();
  }
  void Stop() {
    FService->Terminate();
    EXPECT_EQ(FService->ExitStatus(), 0);
  }

  // Mails to `count` numbers from 4790001000 on, twenty to a mail (a header
  // line stays short): one SMS each. "0 ok" once all were taken.
  std::string QueueSends(int count) {
    for (int first = 0; first < count; first += 20) {
      std::vector<std::string> to;
      std::string header;
      for (int i = first; i < std::min(count, first + 20); ++i) {
        to.push_back(std::to_string(4790001000LL + i) + "@localhost");
        header += (header.empty() ? "" : ", ") + to.back();
      }
      const std::string result =
          FRig.SendMailAs(FSmtpPort, TGatewayRig::Mail(header, "", "queued"), "ann@example.org", to);
      if (result != "0 ok") return result;
    }
    return "0 ok";
  }
  std::size_t Sent() { return FRig.Modem().SentPdus().size(); }
  bool Stored(const std::string& text) {
    const auto rows = FRig.IncomingRows();
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
      return row.size() >= text.size() && row.compare(row.size() - text.size(), text.size(), text) == 0;
    });
  }

  TGatewayRig FRig;
  std::uint16_t FSmtpPort = servicetesting::FreePort();
  std::unique_ptr<TServiceProcess> FService;
};

// Forty SMS queued on a modem that answers each in 0.3 s: an SMS announced
// while they go out is stored after at most the send under way and the one
// after it (the store takes its turn beside it), and every send goes out.
TEST_F(ModemQueue, AnSmsAnnouncedWhileSendsWaitIsStoredInItsTurn) {
  FRig.Modem().SetSendDelay(300ms);
  Start();
  ASSERT_EQ(QueueSends(40), "0 ok");
  ASSERT_TRUE(FRig.Modem().WaitUntil([&] { return Sent() >= 3; }, 30s)) << FRig.ReadLog();
  const std::size_t announcedAt = Sent();
  const auto announced = std::chrono::steady_clock::now();
  FRig.Modem().AnnounceMessage(FRig.Modem().StoreMessage(DeliverPdu("4591000011", "while sending")));
  std::size_t storedAt = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        storedAt = Sent();
        return Stored("while sending");
      },
      90s))
      << FRig.ReadLog();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - announced);
  EXPECT_LE(storedAt, announcedAt + 3) << "announced after " << announcedAt << " sends, stored after " << storedAt
                                       << ", in " << took.count() << " ms";
  RecordProperty("AnnouncedAfterSends", static_cast<int>(announcedAt));
  RecordProperty("StoredAfterSends", static_cast<int>(storedAt));
  RecordProperty("StoredAfterMs", static_cast<int>(took.count()));
  ASSERT_TRUE(FRig.WaitForPdus(40, 60s)) << Sent();
  ASSERT_TRUE(Eventually([&] { return FRig.Modem().Messages().empty(); }));
  Stop();
  EXPECT_EQ(FRig.IncomingRows().size(), 2u);
  EXPECT_EQ(Sent(), 40u);
  EXPECT_EQ(FRig.StatusOf(40), 1);
}

// A stop with thirty SMS queued leaves the rest for the next start; two SMS
// reach the SIM meanwhile. The next start stores them before the fifth SMS it
// sends, then sends all it took over.
TEST_F(ModemQueue, AStartReadsTheSimBeforeItSendsWhatTheLastRunLeft) {
  FRig.Modem().SetSendDelay(2s);
  Start();
  ASSERT_EQ(QueueSends(30), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(1));
  Stop();
  const std::size_t before = Sent();
  ASSERT_LT(before, 30u);
  ASSERT_TRUE(FRig.LogEntry("Stop: " + std::to_string(30 - before) + " queued SMS left for the next start"))
      << FRig.ReadLog();
  FRig.Modem().StoreMessage(DeliverPdu("4591000021", "first while stopped"));
  FRig.Modem().StoreMessage(DeliverPdu("4591000022", "second while stopped"));

  FRig.Modem().SetSendDelay(300ms);
  Start();
  std::size_t storedAt = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        storedAt = Sent() - before;
        return Stored("first while stopped") && Stored("second while stopped");
      },
      90s))
      << FRig.ReadLog();
  EXPECT_LT(storedAt, 5u) << "stored after " << storedAt << " of the sends the start took over";
  RecordProperty("StoredAfterSends", static_cast<int>(storedAt));
  ASSERT_TRUE(FRig.WaitForPdus(30, 60s)) << Sent();
  Stop();
  EXPECT_EQ(Sent(), 30u);
  EXPECT_EQ(FRig.IncomingRows().size(), 3u);
}

// Mail from two threads at once while an SMS is announced every 0.3 s, every
// other announcement inside the echo of the next SMS being sent: the sends go
// on without a gap of the driver's 50 s wait, no wait runs out, and every SMS
// announced is stored. KAVRELO_STREAM_SECONDS sets how long it streams.
TEST_F(ModemQueue, AnnouncementsInsideEchoesHoldUpNoSend) {
  const char* seconds = std::getenv("KAVRELO_STREAM_SECONDS");
  const auto streamFor = std::chrono::seconds(seconds ? std::atoi(seconds) : 12);
  Start();
  std::atomic<bool> streaming{true};
  std::atomic<int> mails{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; streaming; ++i) {
        const std::string number = std::to_string(4790002000LL + t * 1000 + i % 1000);
        if (FRig.SendMail(FSmtpPort, TGatewayRig::Mail(number + "@localhost", "", "stream"), number + "@localhost") ==
            "0 ok")
          ++mails;
      }
    });
  }
  int announcedCount = 0;
  threads.emplace_back([&] {
    for (int i = 0; streaming; ++i) {
      const int index = FRig.Modem().StoreMessage(DeliverPdu("45920" + std::to_string(10000 + i), "echo " + std::to_string(i)));
      ++announcedCount;
      if (i % 2 == 0)
        FRig.Modem().UnsolicitedInEcho("+CMTI: \"SM\"," + std::to_string(index), 10, true);
      else
        FRig.Modem().AnnounceMessage(index);
      std::this_thread::sleep_for(300ms);
    }
  });
  // The longest time without a new send while the stream runs.
  const auto start = std::chrono::steady_clock::now();
  auto lastSend = start;
  std::size_t seen = Sent();
  std::chrono::milliseconds longestGap{0};
  while (std::chrono::steady_clock::now() - start < streamFor) {
    std::this_thread::sleep_for(10ms);
    const auto now = std::chrono::steady_clock::now();
    if (const std::size_t sent = Sent(); sent != seen) {
      seen = sent;
      lastSend = now;
    }
    longestGap = std::max(longestGap, std::chrono::duration_cast<std::chrono::milliseconds>(now - lastSend));
  }
  streaming = false;
  for (auto& thread : threads) thread.join();
  EXPECT_LT(longestGap, 5s) << "longest gap between sends " << longestGap.count() << " ms, " << seen << " sent";
  ASSERT_TRUE(FRig.WaitForPdus(static_cast<std::size_t>(mails.load()), 60s)) << Sent() << " of " << mails.load();
  // An announcement queued for an echo that no send came to give is made now.
  FRig.Modem().AnnounceMessage(1);
  ASSERT_TRUE(Eventually([&] { return FRig.IncomingRows().size() == static_cast<std::size_t>(announcedCount) + 1; },
                         60s))
      << FRig.IncomingRows().size() << " of " << announcedCount + 1;
  Stop();
  EXPECT_FALSE(FRig.LogEntry("Modem: Modem error")) << FRig.LogEntry("Modem: Modem error")->Details;
  RecordProperty("LongestGapMs", static_cast<int>(longestGap.count()));
  RecordProperty("Sent", static_cast<int>(Sent()));
}

}  // namespace
