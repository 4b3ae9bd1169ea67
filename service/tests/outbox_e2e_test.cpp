// The real KavreloService30 program and the mail server it hands its notices
// to: a relay that is not there yet, or answers "try again later", gets every
// notice once it takes mail, and notices waiting for it survive a kill of the
// program. The relay is aiosmtpd on a fixed loopback port, started and stopped
// by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MailParser.h"
#include "MailTestSupport.h"
#include "OdbcTesting.h"
#include "RecordFile.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"
#include "SmallDisk.h"

using namespace std::chrono_literals;
using servicetesting::Eventually;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;

namespace {

// The numbers of the "was sent" notices the relay takes: until `expected`
// have come (or `timeout` passed), then whatever else comes within a few
// seconds, so a notice sent twice shows.
std::multiset<std::string> Notices(mailtest::SmtpSink& relay, size_t expected,
                                          std::chrono::seconds timeout = 60s) {
  std::multiset<std::string> numbers;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto wait = numbers.size() < expected && now < deadline
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                          : std::chrono::milliseconds(3000);
    const auto caught = relay.NextMail(wait);
    if (!caught) return numbers;
    std::string error;
    const auto mail = platform::mail::ParseMail(caught->data, error);
    const std::string prefix = "(Kavrelo) Message to ";
    if (mail && mail->subject.rfind(prefix, 0) == 0) numbers.insert(mail->subject.substr(prefix.size(), 10));
  }
}

class OutboxProgram : public ::testing::Test {
 protected:
  OutboxProgram() {
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
    FSmtpPort = servicetesting::FreePort();
    FRelayPort = servicetesting::FreePort();
    FRig.WriteSettings(FSmtpPort, [&](TSettings& s) {
      s.smtpClientHost = "127.0.0.1";
      s.smtpClientPort = FRelayPort;
      s.smtpClientHostName = "gateway.example.test";
      s.MailResponseOnSent = true;
    });
  }
  ~OutboxProgram() override {
    if (FService && FService->Running()) {
      FService->Terminate();
      EXPECT_EQ(FService->ExitStatus(), 0);
    }
    unsetenv("KAVRELO_CONTROL_PORT");
  }

  // Starts the program and waits for this run's own running state.
  void Start() {
    FService = std::make_unique<TServiceProcess>();
    ASSERT_TRUE(FService->Started());
    ASSERT_TRUE(Eventually(
        [&] {
          return servicetesting::ReportsRunning(*FService) || !FService->Running();
        },
        60s));
    ASSERT_TRUE(FService->Running()) << FRig.ReadLog();
  }

  // Sends an SMS to each number through the program and waits until the
  // modem has sent them all, so their notices are posted.
  void SendSms(const std::vector<std::string>& numbers) {
    for (const std::string& number : numbers) {
      ASSERT_EQ(FRig.SendMail(FSmtpPort, TGatewayRig::Mail(number + "@localhost", "", "to " + number),
                              number + "@localhost"),
                "0 ok");
    }
    FSent += numbers.size();
    ASSERT_TRUE(Eventually([&] {
      size_t sent = 0;
      for (const auto& row : FRig.OutgoingRows()) sent += row.Status == 1 ? 1 : 0;
      return sent == FSent;
    }, 30s));
  }

  // Sends one SMS to each number, the last one `longText` (sent as several),
  // and waits until the modem answered every part and each row holds the
  // reference of its last part, as the log names it: the row takes it a
  // moment after that entry. Gives those references by number.
  std::map<std::string, int> SendAndWaitForReferences(const std::vector<std::string>& numbers,
                                                      const std::string& longText) {
    const std::size_t submitsBefore = FRig.Submits().size();
    const int sentBefore = FRig.Logged("Modem: SMS message sent");
    for (const std::string& number : numbers) {
      const std::string text = number == numbers.back() ? longText : "to " + number;
      EXPECT_EQ(FRig.SendMail(FSmtpPort, TGatewayRig::Mail(number + "@localhost", "", text), number + "@localhost"),
                "0 ok");
    }
    // Every part sent and answered.
    EXPECT_TRUE(Eventually([&] {
      std::size_t longSent = 0, shortSent = 0;
      const auto submits = FRig.Submits();
      for (std::size_t i = submitsBefore; i < submits.size(); ++i) {
        if (submits[i].Destination.find(numbers.back()) == std::string::npos) ++shortSent;
        else longSent += std::count(submits[i].Text.begin(), submits[i].Text.end(), 'y');
      }
      return longSent == static_cast<std::size_t>(std::count(longText.begin(), longText.end(), 'y')) &&
             shortSent == numbers.size() - 1 &&
             FRig.Logged("Modem: SMS message sent") - sentBefore == static_cast<int>(submits.size() - submitsBefore);
    }, 60s));
    std::map<std::string, int> references;
    EXPECT_TRUE(Eventually([&] {
      std::map<int, std::string> logged;  // by MessageId, the last entry's
      for (const auto& entry : FRig.LogEntries()) {
        if (entry.Message != "Modem: SMS message sent") continue;
        const std::size_t id = entry.Details.find("MessageId: "), ref = entry.Details.find("MessageReference: ");
        if (id == std::string::npos || ref == std::string::npos) continue;
        logged[std::stoi(entry.Details.substr(id + 11))] = entry.Details.substr(ref + 18);
      }
      references.clear();
      for (const auto& row : FRig.OutgoingRows())
        if (row.Status == 1 && logged[row.MessageID] == row.RefId) references[row.PhoneNumber] = std::stoi(row.RefId);
      return references.size() == numbers.size();
    }, 30s));
    return references;
  }

  // A status report for the reference: its message's "delivered" notice.
  void ReportDelivered(int reference) {
    char octet[3];
    std::snprintf(octet, sizeof octet, "%02X", reference & 0xFF);
    FRig.Modem().SendStatusReport("07912143658709F106" + std::string(octet) +
                                  "0B918100551512F2111010214365001110102143650000");
  }

  // The settings of the tests whose run/ is a small disk: "delivered"
  // notices, a long SMS sent as several.
  void WriteDeliveredSettings() {
    FRig.WriteSettings(FSmtpPort, [&](TSettings& s) {
      s.smtpClientHost = "127.0.0.1";
      s.smtpClientPort = FRelayPort;
      s.smtpClientHostName = "gateway.example.test";
      s.MailResponseOnSent = false;
      s.MailResponseOnDelivered = true;
      s.SplitLargeMails = true;
      s.MaxSplitCount = 30;
    });
  }

  // Entries whose message begins with `prefix`.
  int LoggedBeginning(const std::string& prefix) {
    int count = 0;
    for (const auto& entry : FRig.LogEntries()) count += entry.Message.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  mailtest::SmtpSink::Options Relay(const std::string& refuseAt = "", const std::string& reply = "") const {
    return {.port = FRelayPort, .refuseAt = refuseAt, .reply = reply};
  }

  TGatewayRig FRig;
  std::uint16_t FSmtpPort = 0;
  int FRelayPort = 0;
  size_t FSent = 0;
  std::unique_ptr<TServiceProcess> FService;
};

// A notice the relay does not take for a reason that may pass (nothing
// listens yet, as at boot before the mail server; or "try again later") is
// tried again and reaches the relay once it takes mail, once each. A refusal
// for good is not tried again.
TEST_F(OutboxProgram, NoticesWaitForARelayThatIsNotReady) {
  struct Case {
    const char* intent;
    std::string refuseAt, reply;  // the relay before it takes mail; empty: none listens
    bool delivered;
  };
  const Case cases[] = {
      {"no relay yet", "", "", true},
      {"the relay says try again later", "rcpt", "451 4.3.0 Try again later", true},
      {"the relay refuses for good", "rcpt", "550 5.7.1 Relaying denied", false},
  };
  Start();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const int failedBefore = FRig.Logged("Failed to send mail message");
    const int sentLaterBefore = LoggedBeginning("Mail: Sent after ");
    std::vector<std::string> numbers;
    for (int i = 0; i < 3; ++i) numbers.push_back("47920001" + std::to_string(10 + number++));
    {
      std::unique_ptr<mailtest::SmtpSink> refusing;
      if (!c.refuseAt.empty()) refusing = std::make_unique<mailtest::SmtpSink>(Relay(c.refuseAt, c.reply));
      SendSms(numbers);
      if (refusing) {
        for (size_t i = 0; i < numbers.size(); ++i) ASSERT_TRUE(refusing->NextRefusal(20s)) << i;
      } else {
        ASSERT_TRUE(FRig.WaitForLog("Mail: The mail server did not take a mail, it is tried again", 20s))
            << FRig.ReadLog();
      }
    }
    mailtest::SmtpSink relay(Relay());
    const auto got = Notices(relay, c.delivered ? numbers.size() : 0);
    if (c.delivered) {
      EXPECT_EQ(got, std::multiset<std::string>(numbers.begin(), numbers.end()));
      EXPECT_EQ(FRig.Logged("Failed to send mail message"), failedBefore);
      EXPECT_EQ(LoggedBeginning("Mail: Sent after "), sentLaterBefore + 3);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(FRig.Logged("Failed to send mail message"), failedBefore + 3);
    }
  }
}

// Notices waiting for the relay when the program is killed are sent by the
// next run: each at least once, and at most twice (the SMS whose answer came
// as the kill fell has its notice posted again by the next start). The
// notices the relay took before the kill are not sent again, and a later
// clean restart sends none of them again either.
TEST_F(OutboxProgram, NoticesWaitingAtAKillAreSentByTheNextRun) {
  Start();
  {
    mailtest::SmtpSink relay(Relay());
    SendSms({"4792000201", "4792000202"});
    EXPECT_EQ(Notices(relay, 2), (std::multiset<std::string>{"4792000201", "4792000202"}));
  }
  SendSms({"4792000203", "4792000204", "4792000205"});
  ASSERT_TRUE(FRig.WaitForLog("Mail: The mail server did not take a mail, it is tried again", 20s));
  FService->Kill();
  EXPECT_EQ(FService->ExitStatus(), std::nullopt);

  mailtest::SmtpSink relay(Relay());
  Start();
  const std::multiset<std::string> sent = Notices(relay, 3);
  for (const std::string number : {"4792000203", "4792000204", "4792000205"}) {
    EXPECT_GE(sent.count(number), 1u) << number;
    EXPECT_LE(sent.count(number), 2u) << number;
  }
  EXPECT_EQ(sent.count("4792000201") + sent.count("4792000202"), 0u);
  FService->Terminate();
  ASSERT_EQ(FService->ExitStatus(), 0);
  Start();
  ASSERT_TRUE(FRig.WaitForLog("Kavrelo Service started"));
  EXPECT_TRUE(Notices(relay, 0).empty());
}

// run/ on a small disk of its own fills for a moment while six "delivered"
// notices wait for a relay that answers "try again later": the sixth, a
// long one, cannot be written to the outbox's file (ENOSPC). The file keeps
// the five it held, the six wait in memory, and once the disk has room
// again the file is written afresh with all six: a stop then (whose entry
// says they are kept), or a kill once the program says the outbox is kept
// on disk again, loses none. The next run sends each once.
TEST_F(OutboxProgram, NoticesKeptThroughAMomentOfFullDiskAreSentByTheNextRun) {
  if (const std::string why = kavrelo::testing::TSmallDisk::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct TCase {
    const char* Name;
    bool Kill;
  };
  for (const TCase& each : {TCase{"stopped at once", false}, TCase{"killed once kept again", true}}) {
    SCOPED_TRACE(each.Name);
    kavrelo::testing::TSmallDisk disk("run");
    std::filesystem::remove_all(FRig.Root() / "run");
    std::filesystem::create_directory_symlink(disk.Path(), FRig.Root() / "run");
    FRig.Execute("DELETE FROM OutgoingMessages");
    WriteDeliveredSettings();
    Start();
    // Five short SMS and one long one, sent as several, whose notice holds its whole text.
    const std::vector<std::string> numbers = {"4792000301", "4792000302", "4792000303", "4792000304",
                                              "4792000305", "4792000306"};
    const std::string longText = "Long " + std::string(30 * 140, 'y');  // its notice is over a page
    const std::map<std::string, int> references = SendAndWaitForReferences(numbers, longText);
    ASSERT_EQ(references.size(), numbers.size());
    auto report = [&](const std::string& number) { ReportDelivered(references.at(number)); };
    {
      mailtest::SmtpSink refusing(Relay("rcpt", "451 4.3.0 Try again later"));
      for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        report(numbers[i]);
        ASSERT_TRUE(refusing.NextRefusal(20s)) << i;
      }
      const int failedBefore = LoggedBeginning("Mail: The outbox ");
      const int keptBefore = FRig.Logged("Mail: The outbox is kept on disk again");
      disk.Fill();
      disk.Fill();  // what the first one's cut gave back
      report(numbers.back());
      // The outbox may write its file afresh meanwhile, which gives the old
      // file's pages back: the disk is filled again until a write fails.
      ASSERT_TRUE(Eventually([&] {
        disk.Fill();
        return LoggedBeginning("Mail: The outbox ") > failedBefore;
      }, 30s)) << FRig.ReadLog();
      const auto failed = FRig.LogEntry("Mail: The outbox cannot be written to disk for now");
      ASSERT_TRUE(failed);
      EXPECT_NE(failed->Details.find(std::strerror(ENOSPC)), std::string::npos) << failed->Details;
      disk.Free();
      if (each.Kill) {
        ASSERT_TRUE(Eventually([&] { return FRig.Logged("Mail: The outbox is kept on disk again") > keptBefore; }, 30s))
            << FRig.ReadLog();
        FService->Kill();
        EXPECT_EQ(FService->ExitStatus(), std::nullopt);
      } else {
        FService->Terminate();
        EXPECT_EQ(FService->ExitStatus(), 0);
        // The stop wrote the file afresh, if the outbox had not yet: its
        // entry says the six are kept, as they are.
        EXPECT_EQ(FRig.Logged("Stop: 6 mails in the outbox are kept for the next start"), 1) << FRig.ReadLog();
        EXPECT_EQ(LoggedBeginning("Stop: 6 mails in the outbox are kept for the next start, "), 0) << FRig.ReadLog();
      }
    }
    mailtest::SmtpSink relay(Relay());
    Start();
    const std::multiset<std::string> sent = Notices(relay, numbers.size());
    EXPECT_EQ(sent, std::multiset<std::string>(numbers.begin(), numbers.end()));
    FService->Terminate();
    EXPECT_EQ(FService->ExitStatus(), 0);
    std::filesystem::remove(FRig.Root() / "run");
  }
}

// run/ on a small disk of its own is full from before the stop until after
// it: of five "delivered" notices waiting for a relay that answers "try
// again later", three are in the outbox's file and the two posted after the
// disk filled are held by memory only. The stop tries to write the file
// again for its time, then says in one error entry that three are kept and
// two are lost, naming each lost one; the next start sends just the three.
TEST_F(OutboxProgram, AStopOnAFullDiskTellsWhichNoticesAreKeptAndWhichAreLost) {
  if (const std::string why = kavrelo::testing::TSmallDisk::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kavrelo::testing::TSmallDisk disk("run");
  std::filesystem::remove_all(FRig.Root() / "run");
  std::filesystem::create_directory_symlink(disk.Path(), FRig.Root() / "run");
  // Earlier rows: a mail's SMS sent and delivered, and a received SMS's forward.
  FRig.Execute("INSERT INTO OutgoingMessages (ID, MessageID, RefID, GroupID, IndexNumber, FromAddress, PhoneNumber, "
               "Body, SequenceCriteria, Status) VALUES (40, 40, 'OLD9', 40, 0, 'ann@example.org', '4790000072', "
               "'sent by mail', 0, 2), (41, 41, 'OLD10', 41, 0, 'Kavrelo', '4790000073', 'earlier', 0, 1)");
  WriteDeliveredSettings();
  Start();
  const std::vector<std::string> numbers = {"4792000601", "4792000602", "4792000603", "4792000604", "4792000605"};
  // The fourth one's notice holds its whole text: more than the disk has left.
  const std::string longText = "Long " + std::string(30 * 140, 'y');
  const std::vector<std::string> order = {numbers[0], numbers[1], numbers[2], numbers[4], numbers[3]};
  const std::map<std::string, int> references = SendAndWaitForReferences(order, longText);
  ASSERT_EQ(references.size(), numbers.size());
  const std::string notice = "Subject: (Kavrelo) Message to ";
  {
    mailtest::SmtpSink refusing(Relay("rcpt", "451 4.3.0 Try again later"));
    for (std::size_t i = 0; i < 3; ++i) {
      ReportDelivered(references.at(numbers[i]));
      ASSERT_TRUE(refusing.NextRefusal(20s)) << i;
    }
    const int failedBefore = FRig.Logged("Mail: The outbox cannot be written to disk for now");
    disk.Fill();
    disk.Fill();  // what the first one's cut gave back
    ReportDelivered(references.at(numbers[3]));
    ASSERT_TRUE(Eventually([&] {
      disk.Fill();
      return FRig.Logged("Mail: The outbox cannot be written to disk for now") > failedBefore;
    }, 30s)) << FRig.ReadLog();
    ReportDelivered(references.at(numbers[4]));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(refusing.NextRefusal(20s)) << i;
    // Full through the whole stop: what the other files give back is taken again.
    std::atomic<bool> stopped{false};
    std::thread filling([&] {
      while (!stopped) {
        disk.Fill();
        std::this_thread::sleep_for(50ms);
      }
    });
    FService->Terminate();
    EXPECT_EQ(FService->ExitStatus(), 0);
    stopped = true;
    filling.join();
  }
  const std::string stopEntry = "Stop: 3 mails in the outbox are kept for the next start, 2 are lost";
  const auto entry = FRig.LogEntry(stopEntry);
  ASSERT_TRUE(entry) << FRig.ReadLog();
  EXPECT_EQ(entry->Level, 2);
  EXPECT_EQ(LoggedBeginning("Stop: "), FRig.Logged(stopEntry) + LoggedBeginning("Stop: status changes") +
                                             LoggedBeginning("Stop: The list of queued SMS"))
      << FRig.ReadLog();
  const std::size_t lost = entry->Details.find("\r\nLost");
  ASSERT_NE(lost, std::string::npos) << entry->Details;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string subject = notice + numbers[i] + " has been delivered";
    const std::size_t at = entry->Details.find(subject);
    EXPECT_NE(at, std::string::npos) << subject << "\n" << entry->Details;
    EXPECT_EQ(at > lost, i >= 3) << subject << "\n" << entry->Details;
  }
  EXPECT_NE(entry->Details.find(std::strerror(ENOSPC)), std::string::npos) << entry->Details;

  disk.Free();
  mailtest::SmtpSink relay(Relay());
  Start();
  EXPECT_EQ(Notices(relay, 3), std::multiset<std::string>(numbers.begin(), numbers.begin() + 3));
  const auto sending = FRig.LogEntry("Mail: Sending the mails left by the last run");
  ASSERT_TRUE(sending);
  EXPECT_EQ(sending->Details.rfind("Mails: 3\r\n", 0), 0u) << sending->Details;
  FService->Terminate();
  EXPECT_EQ(FService->ExitStatus(), 0);
  EXPECT_EQ(FRig.OutgoingValue(40, "RefID"), "OLD9");
  EXPECT_EQ(FRig.OutgoingValue(41, "Status"), "1");
  std::filesystem::remove(FRig.Root() / "run");
}

// Notices the relay keeps answering "try again later" while the program is
// restarted (as a unit restarting every few seconds) keep their tries: the
// warning that a notice was not taken comes once per notice, not again at
// every start, and each start and each stop write one entry for all of them.
TEST_F(OutboxProgram, KeptNoticesAreNotLoggedAgainAtEveryStart) {
  const std::string notTaken = "Mail: The mail server did not take a mail, it is tried again";
  mailtest::SmtpSink refusing(Relay("rcpt", "451 4.3.0 Try again later"));
  Start();
  SendSms({"4792000301", "4792000302"});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(refusing.NextRefusal(20s)) << i;
  ASSERT_TRUE(Eventually([&] { return FRig.Logged(notTaken) == 2; }, 20s)) << FRig.ReadLog();
  constexpr int kRestarts = 3;
  for (int run = 0; run < kRestarts; ++run) {
    SCOPED_TRACE(run);
    FService->Terminate();
    ASSERT_EQ(FService->ExitStatus(), 0);
    Start();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(refusing.NextRefusal(20s)) << i;
  }
  FService->Terminate();
  ASSERT_EQ(FService->ExitStatus(), 0);
  EXPECT_EQ(FRig.Logged(notTaken), 2);
  EXPECT_EQ(FRig.Logged("Mail: Sending the mails left by the last run"), kRestarts);
  EXPECT_EQ(LoggedBeginning("Stop: 2 mails in the outbox are kept for the next start"), kRestarts + 1);
}

// A kept notice whose last line a crash cut short: the program sends the
// sound one, sets the cut line aside beside the file and says so in one
// error entry naming the file.
TEST_F(OutboxProgram, ACutLastLineIsSetAsideAndReported) {
  const auto run = FRig.Root() / "run";
  std::filesystem::create_directories(run);
  const std::string sound = "M 1 sender@example.org\t(Kavrelo) Message to 4792000401 was sent\tkept";
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(platform::files::Crc32(sound)));
  std::ofstream(run / "Kavrelo30.mails", std::ios::binary)
      << "#kavrelo-records 1\n" << crc << " " << sound << "\n" << "0badc0de M 2 sender@example.org\t(Kav";
  mailtest::SmtpSink relay(Relay());
  Start();
  EXPECT_EQ(Notices(relay, 1), std::multiset<std::string>{"4792000401"});
  const auto entry = FRig.LogEntry("Run files: A file kept across runs was damaged, 1 line was set aside");
  ASSERT_TRUE(entry) << FRig.ReadLog();
  EXPECT_NE(entry->Details.find((run / "Kavrelo30.mails").string()), std::string::npos) << entry->Details;
  EXPECT_NE(entry->Details.find("cut short"), std::string::npos) << entry->Details;
}

// The database on a small disk of its own fills while the modem answers the
// sends of a mail to two numbers, so their rows cannot be read for the "was
// sent" notices: each notice waits, and says so, its answer stays owed in
// the send journal, and both are posted once the disk has room again: by the
// same run, or, when the program was stopped while the disk was still full,
// by the next start. Each notice once; the rows there before keep what they
// hold and get none.
// A status report is kept for no later try: its "delivered" notice, whose
// row cannot be read either, is not sent, and the log says so.
TEST(NoticeProgram, ANoticeWhoseRowCannotBeReadWaitsForIt) {
  if (const std::string why = kavrelo::testing::TSmallDisk::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string waits = "Mail: The notices of an SMS wait, its row cannot be read now";
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "posted by the next start" : "posted by the same run");
    kavrelo::testing::TSmallDisk disk("db", 2048);
    TGatewayRig rig(servicetesting::TestModemOptions(), platform::odbc::testing::NewSqliteDatabaseIn(disk.Path()));
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
    const auto smtpPort = servicetesting::FreePort();
    const int relayPort = servicetesting::FreePort();
    rig.WriteSettings(smtpPort, [&](TSettings& s) {
      s.smtpClientHost = "127.0.0.1";
      s.smtpClientPort = relayPort;
      s.smtpClientHostName = "gateway.example.test";
      s.MailResponseOnSent = true;
      s.MailResponseOnDelivered = true;
    });
    // A mail's SMS sent and a received SMS forwarded by SMS, by an earlier run.
    rig.Execute("INSERT INTO OutgoingMessages (ID, MessageID, RefID, GroupID, IndexNumber, FromAddress, PhoneNumber, "
                "Body, SequenceCriteria, Status) VALUES (40, 40, '9', 40, 0, 'ann@example.org', '4790000072', "
                "'sent by mail', 0, 1), (41, 41, '10', 41, 0, 'Kavrelo', '4790000073', 'earlier', 0, 1)");
    rig.Execute("INSERT INTO IncommingMessages (ID, PhoneNumber, Body, ServiceCenterTimeStamp, ReceiveTimestamp) "
                "VALUES (1, '4591000009', 'earlier', '26/12/01 10:00:00+04', '2026-12-01 10:00:01')");
    auto rowsText = [&] {
      std::vector<std::string> texts;
      for (const auto& row : rig.OutgoingRows())
        texts.push_back(std::to_string(row.MessageID) + "|" + row.RefId + "|" + row.FromAddress + "|" +
                        row.PhoneNumber + "|" + row.Body + "|" + std::to_string(row.Status));
      return texts;
    };
    const auto before = rowsText();
    // The modem holds the send until the test lets it go.
    rig.Modem().Script({"AT +MSGID", {}, 1});
    mailtest::SmtpSink relay({.port = relayPort});
    auto service = std::make_unique<TServiceProcess>();
    ASSERT_TRUE(service->Started());
    ASSERT_TRUE(Eventually([&] { return servicetesting::ReportsRunning(*service) || !service->Running(); }, 60s));
    const std::vector<std::string> numbers = {"4792000501", "4792000502"};
    ASSERT_EQ(rig.SendMailAs(smtpPort, TGatewayRig::Mail(numbers[0] + "@localhost, " + numbers[1] + "@localhost", "",
                                                         "while full"),
                             "ann@example.org", {numbers[0] + "@localhost", numbers[1] + "@localhost"}),
              "0 ok");
    ASSERT_TRUE(rig.Modem().WaitForCommand("AT +MSGID"));
    disk.Fill();
    disk.Fill();  // what the first one's cut gave back
    rig.Modem().WriteRaw("\r\nERROR\r\n");  // lets the held send go
    EXPECT_TRUE(Eventually([&] { return rig.Logged(waits) == 2; }, 30s)) << rig.ReadLog();
    std::string waiting;
    for (const auto& entry : rig.LogEntries()) {
      if (entry.Message != waits) continue;
      EXPECT_EQ(entry.Level, 1);
      waiting += entry.Details.substr(0, entry.Details.find("\r\n")) + ";";
    }
    EXPECT_EQ(waiting, "MessageId: 42;MessageId: 43;");
    if (restart) {
      service->Terminate();
      EXPECT_EQ(service->ExitStatus(), 0);
      const auto stopEntry = rig.LogEntry(
          "Stop: The notices of 2 SMS answers wait for their rows to be read, the next start posts them");
      ASSERT_TRUE(stopEntry) << rig.ReadLog();
      EXPECT_EQ(stopEntry->Details, "MessageIds: 42,43");
      disk.Free();
      service = std::make_unique<TServiceProcess>();
      ASSERT_TRUE(service->Started());
    } else {
      const std::string delivered = servicetesting::CapturedPdu("status-report", "delivered");  // reference 171
      ASSERT_FALSE(delivered.empty());
      rig.Modem().SendStatusReport(delivered);
      const std::string notSent = "Mail: The notice of a status report is not sent, the database cannot be read now";
      EXPECT_TRUE(rig.WaitForLog(notSent, 30s)) << rig.ReadLog();
      if (const auto entry = rig.LogEntry(notSent)) {
        EXPECT_EQ(entry->Level, 1);
        EXPECT_EQ(entry->Details.rfind("MessageReference: 171\r\n", 0), 0u) << entry->Details;
      }
      // Nothing is posted while the row cannot be read.
      EXPECT_FALSE(relay.NextMail(3s));
      disk.Free();
    }
    EXPECT_EQ(Notices(relay, 2), std::multiset<std::string>(numbers.begin(), numbers.end())) << rig.ReadLog();
    rig.Db().Open(rig.ConnectionString());
    // Delivered, once the change the report made is written.
    EXPECT_TRUE(Eventually([&] { return rig.StatusOf(42) == (restart ? 1 : 2) && rig.StatusOf(43) == 1; }, 30s));
    auto rows = rowsText();
    ASSERT_EQ(rows.size(), before.size() + 2);
    rows.resize(before.size());
    EXPECT_EQ(rows, before);
    EXPECT_EQ(rig.IncomingRows().size(), 1u);
    EXPECT_EQ(rig.Modem().SentPdus().size(), 2u) << "an SMS was sent again";
    service->Terminate();
    EXPECT_EQ(service->ExitStatus(), 0);
    EXPECT_EQ(rig.Logged(waits), 2);
    // The next start posts them as it finishes every answer the last run left.
    const auto posted = rig.LogEntry("Mail: The notices that waited for their rows were posted");
    if (restart) {
      EXPECT_FALSE(posted);
      EXPECT_EQ(rig.Logged("Modem: A queued SMS left by the last run was answered before that run ended and is not "
                           "sent again"),
                2);
    } else {
      EXPECT_TRUE(posted) << rig.ReadLog();
      if (posted) {
        EXPECT_EQ(posted->Details, "MessageIds: 42,43");
      }
    }
    unsetenv("KAVRELO_CONTROL_PORT");
  }
}

}  // namespace
