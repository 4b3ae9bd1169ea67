// Send feedback on the real gateway: the modem emulator's answers and status
// reports move the rows in SQLite, and the notices reach a real SMTP server.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "InProcessRig.h"

using namespace std::chrono_literals;
using servicetesting::TInProcessRig;

namespace {

// A captured status report for reference 171 (AB); its last octet is TP-ST.
const std::string kReportWithoutStatus = "079124602009999002AB098106845688F89070805173758090708051830180";

emulator::ModemOptions FirstReference(int reference) {
  emulator::ModemOptions options = servicetesting::TestModemOptions();
  options.firstReference = reference;
  return options;
}

// Subjects of the next `count` caught mails, counted.
std::map<std::string, int> CatchSubjects(TInProcessRig& rig, int count) {
  std::map<std::string, int> subjects;
  for (int i = 0; i < count; ++i) {
    const auto caught = rig.NextCaught();
    if (!caught) break;
    ++subjects[caught->to + " " + caught->mail.subject];
  }
  return subjects;
}

// Stops and starts the service, and gives the start of every part's text the
// modem took in both runs, once it has taken `parts` and no more follow.
std::vector<std::string> PartsAfterARestart(TInProcessRig& rig, size_t parts) {
  rig.Stop();
  rig.Start();
  EXPECT_TRUE(rig.WaitForPdus(parts));
  EXPECT_FALSE(rig.Modem().WaitUntil([&] { return rig.Modem().SentPdus().size() > parts; }, 500ms));
  std::vector<std::string> texts;
  for (const auto& submit : rig.Submits()) texts.push_back(submit.Text.substr(0, 4));
  return texts;
}

}  // namespace

// Each accepted part sets status 1 and stores its reference, so the row ends
// with the last part's; an older row with that reference becomes "OLD";
// every acceptance mails "was sent" and the short "is sendt" notice.
TEST(SendFeedback, AcceptedPartsSetStatusOneAndMail) {
  TInProcessRig rig(
      [](TSettings& s) {
        s.SplitLargeMails = true;
        s.MaxSplitCount = 3;
        s.MailResponseOnSent = true;
        s.SendMessageOnSendt = true;
        s.LogAllMessagesStatuses = true;
      },
      FirstReference(7));
  rig.Execute("INSERT INTO OutgoingMessages (ID, MessageId, RefId, GroupID, IndexNumber, FromAddress, PhoneNumber, "
              "Body, SequenceCriteria, Status) VALUES (1, 1, '9', 1, 0, 'old@example.org', '4500000000', 'old', 0, 2)");
  rig.Start();
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", std::string(303, 'x'))), "0 ok");
  ASSERT_TRUE(servicetesting::Eventually([&] { return rig.History(2).size() == 4; }));

  const auto rows = rig.OutgoingRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].RefId, "OLD9");
  EXPECT_EQ(rows[1].RefId, "9");
  EXPECT_EQ(rows[1].Status, 1);
  EXPECT_EQ(rig.History(2), (std::vector<int>{0, 1, 1, 1}));
  const auto subjects = CatchSubjects(rig, 6);
  EXPECT_EQ(subjects.at("ann@example.org (Kavrelo) Message to 4512345678 was sent"), 3);
  EXPECT_EQ(subjects.at("ann@example.org Message to 4512345678 is sendt"), 3);
  const auto sent = rig.LogEntry("Modem: SMS message sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Details, "MessageId: 2\r\nMessageReference: 7");
}

// A CMS error tied to a message sets 1000 plus its number; the error mail
// goes out unless the mail carried the no-response keyword.
TEST(SendFeedback, CmsErrorMarksTheRowAndMailsUnlessSilenced) {
  TInProcessRig rig([](TSettings& s) {
    s.SendMessageOnError = true;
    s.AllowSettingInMails = true;
    s.NoResponseMail = "NOREPLY";
    s.MailResponseOnSent = false;
  });
  rig.Start();
  rig.Modem().Script({"AT+CMGS", {"+CMS ERROR: 500"}, 2});
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4511111111@localhost", "NOREPLY", "quiet")), "0 ok");
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4522222222@localhost", "", "loud")), "0 ok");
  ASSERT_TRUE(servicetesting::Eventually([&] { return rig.StatusOf(1) == 1500 && rig.StatusOf(2) == 1500; }));

  const auto caught = rig.NextCaught();
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->mail.subject, "Could not send message to 4522222222");
  EXPECT_NE(caught->mail.body.find("BODY:\r\nloud\r\n\r\nERROR NUMBER:\r\n500\r\nERROR TEXT:\r\n"), std::string::npos);
  EXPECT_FALSE(rig.NextCaught(1s));
  const auto error = rig.LogEntry("Modem: (CMS Error: 500) Unknown error");
  ASSERT_TRUE(error) << "CMS error not logged";
  EXPECT_EQ(error->Level, 2);
}

// Only a report whose TP-ST says completed is a delivery; a temporary status
// leaves the row as it is; a permanent failure sets 2000 plus TP-ST and takes
// the error-mail road.
TEST(SendFeedback, StatusReportsByTheirStatus) {
  struct Case {
    const char* intent;
    std::string status;
    int expected;
    std::string logged;
    std::string subject;
  };
  const Case cases[] = {
      {"delivered", "00", 2, "Modem: Status report received",
       "(Kavrelo) Message to 4512345678 has been delivered"},
      {"still trying", "20", 1, "Modem: Message not delivered yet, its status is kept", ""},
      {"given up", "41", 2065, "Modem: Message could not be delivered (Status: 65)",
       "Could not send message to 4512345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    TInProcessRig rig(
        [](TSettings& s) {
          s.MailResponseOnSent = false;
          s.MailResponseOnDelivered = true;
          s.SendMessageOnError = true;
        },
        FirstReference(171));
    rig.Start();
    ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", "report me")), "0 ok");
    ASSERT_TRUE(servicetesting::Eventually([&] { return rig.StatusOf(1) == 1; }));
    rig.Modem().SendStatusReport(kReportWithoutStatus + c.status);
    ASSERT_TRUE(rig.WaitForLog(c.logged));
    EXPECT_TRUE(servicetesting::Eventually([&] { return rig.StatusOf(1) == c.expected; }));
    if (c.subject.empty()) {
      EXPECT_FALSE(rig.NextCaught(1s));
    } else {
      const auto caught = rig.NextCaught();
      ASSERT_TRUE(caught);
      EXPECT_EQ(caught->mail.subject, c.subject);
      EXPECT_NE(caught->mail.body.find("report me"), std::string::npos);
    }
  }
}

// Only the first signal reading after a start is judged; every line read is
// in the detail log except "ERROR". The modem reads 15 from the start: its own
// reading after the set-up may come before or after the test's first one.
TEST(SendFeedback, SignalWarningOnceAndDetailLog) {
  TInProcessRig rig([](TSettings& s) { s.DetailLog = true; });
  rig.Modem().SetSignal(15);
  rig.Start();
  for (int value : {15, 5}) {
    rig.Modem().SetSignal(value);
    rig.Main->Modem->GetSignalquality();
    ASSERT_TRUE(servicetesting::Eventually([&] { return rig.Main->FSignalQuality == value; }));
  }
  int warnings = 0;
  for (const TLogEntry& e : rig.LogEntries()) warnings += e.Message == "Modem: Signal quality very low";
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(rig.LogEntry("Modem: Signal quality very low")->Details, "Signal quality: 15");
  const auto read = rig.LogEntry("Modem Read: (+CSQ: 5,99)");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Level, 0);
}

// A notice for a row that cannot be read (removed since it was queued): those
// with an "@" test are not tried, those without one are attempted all the
// same, and their failed send is logged.
TEST(SendFeedback, NoticesForAMissingRow) {
  struct Case {
    const char* intent;
    std::function<void(TdmMain&)> event;
    std::string attempted;  // subject of the attempted notice, empty for none
  };
  const Case cases[] = {
      {"accepted part", [](TdmMain& m) { m.ModemMessageSent(99, 5); }, "Message to  is sendt"},
      {"CMS error", [](TdmMain& m) { m.ModemCMSError(500, "Unknown error", 99); }, "Could not send message to "},
      {"delivered", [](TdmMain& m) { m.ModemStatusReport(1, kReportWithoutStatus + "00"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    TInProcessRig rig([](TSettings& s) {
      s.MailResponseOnSent = true;
      s.MailResponseOnDelivered = true;
      s.SendMessageOnSendt = true;
      s.SendMessageOnError = true;
    });
    rig.Start();
    c.event(*rig.Main);
    rig.Main->MailOutbox.WaitIdle();
    std::vector<std::string> failed;
    for (const TLogEntry& e : rig.LogEntries()) {
      if (e.Message != "Failed to send mail message") continue;
      const size_t at = e.Details.find("Subject: ");
      failed.push_back(e.Details.substr(at + 9, e.Details.find("\r\n", at) - at - 9));
    }
    EXPECT_EQ(failed, c.attempted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.attempted});
    EXPECT_FALSE(rig.NextCaught(200ms));
  }
}

// The database refuses every write while the modem sends: each status change
// is kept and written, in order, once the database takes writes again; the
// kept changes never send anything again, also not after a restart.
TEST(SendFeedback, StatusChangesMadeWhileTheDatabaseRefusesWritesAreWrittenLater) {
  TInProcessRig rig;
  // The modem holds its first send until the test lets it go.
  rig.Modem().Script({"AT +MSGID", {}, 1});
  rig.Start();
  constexpr int kMails = 8;
  for (int i = 0; i < kMails; ++i) {
    ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("45123456" + std::to_string(10 + i) + "@localhost", "",
                                               "text " + std::to_string(i))),
              "0 ok");
  }
  ASSERT_TRUE(rig.Modem().WaitForCommand("AT +MSGID"));
  for (const char* table : {"OutgoingMessages", "MessageStatus"}) {
    for (const char* action : {"INSERT", "UPDATE"}) {
      rig.Execute(std::string("CREATE TRIGGER ReadOnly") + action + table + " BEFORE " + action + " ON " + table +
                  " BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    }
  }
  rig.Modem().WriteRaw("\r\nERROR\r\n");  // lets the held send go
  ASSERT_TRUE(rig.WaitForPdus(kMails));
  ASSERT_TRUE(servicetesting::Eventually([&] { return rig.Main->SendJournal.PendingSends() == 0; }));
  EXPECT_TRUE(rig.WaitForLog("Database: Status changes are kept until the database takes them"));
  for (const auto& row : rig.OutgoingRows()) EXPECT_EQ(row.Status, 0) << row.MessageID;

  for (const char* table : {"OutgoingMessages", "MessageStatus"}) {
    for (const char* action : {"INSERT", "UPDATE"}) {
      rig.Execute(std::string("DROP TRIGGER ReadOnly") + action + table);
    }
  }
  rig.Main->ServiceComTimerTimer();  // the 10 s tick
  EXPECT_EQ(rig.Main->KeptStatuses(), 0u);
  std::set<std::string> references;
  for (const auto& row : rig.OutgoingRows()) {
    EXPECT_EQ(row.Status, 1) << row.MessageID;
    EXPECT_EQ(rig.History(row.MessageID), std::vector<int>({0, 1})) << row.MessageID;
    references.insert(row.RefId);
  }
  EXPECT_EQ(references.size(), static_cast<size_t>(kMails));
  EXPECT_EQ(references.count("-1"), 0u);

  rig.Stop();
  rig.Start();
  EXPECT_FALSE(rig.Modem().WaitUntil([&] { return rig.Modem().SentPdus().size() > kMails; }, 500ms));
}

// A mail server that takes nothing cannot make the outbox grow without bound:
// beyond its bound the oldest notice is dropped and logged, and the stop
// still ends in its time, keeping the notice it cancelled and the one queued
// for the next start.
TEST(SendFeedback, AFullOutboxDropsAndLogsItsOldestNotice) {
  servicetesting::TPortHolder silent;  // listens, never answers
  TInProcessRig rig([&](TSettings& s) {
    s.smtpClientPort = silent.Port();
    s.MailResponseOnSent = true;
    s.MailResponseOnDelivered = false;
  });
  rig.Options.OutboxMaxMails = 1;
  rig.Options.OutboxStopBudget = 200ms;
  rig.Start();
  // Four "was sent" notices: one being sent, one queued, two dropped.
  for (int i = 1; i <= 4; ++i) {
    const std::string to = "451234567" + std::to_string(i) + "@localhost";
    ASSERT_EQ(rig.SendMail(TInProcessRig::Mail(to, "", "x", "ann@example.org")), "0 ok");
    ASSERT_TRUE(servicetesting::Eventually([&] { return rig.Logged("Modem: SMS message sent") == i; }));
  }
  ASSERT_TRUE(servicetesting::Eventually([&] { return rig.Logged("Mail: The outbox is full, its oldest mail was dropped") == 2; }));
  const auto dropped = rig.LogEntry("Mail: The outbox is full, its oldest mail was dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->Level, 1);
  EXPECT_NE(dropped->Details.find("Subject: (Kavrelo) Message to 4512345672 was sent"), std::string::npos)
      << dropped->Details;
  rig.Stop();
  const auto kept = rig.LogEntry("Stop: 2 mails in the outbox are kept for the next start");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Level, 1);
}

// The modem answers the first part of a three-part SMS busy, sends it on its
// repeat, sends the second part, and gives no answer to the last part's
// command. The busy answer is no answer: the repeat's "+CMGS" is the first
// part's, so the last part stays kept, and the next start sends it; every
// part reaches the modem once.
TEST(SendFeedback, ABusyAnswerLeavesEveryPartRecordedAndSentOnce) {
  TInProcessRig rig([](TSettings& s) {
    s.SplitLargeMails = true;
    s.MaxSplitCount = 3;
  });
  rig.Options.ModemWaitCycle = 50ms;
  // 400 characters: parts of 151, 151 and 98 characters; only the last is
  // this long.
  const std::string last = servicetesting::GatewayPdu("4512345678", "3/3 " + std::string(98, 'x'));
  const std::string lastCommand =
      "AT+CMGS=" + std::to_string((last.size() - servicetesting::kServiceCentrePart.size()) / 2);
  rig.Modem().Script({"AT+CMGS", {"+CMS ERROR: 515"}, 1});
  rig.Modem().Script({lastCommand, {}, 1});
  rig.Start();
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", std::string(400, 'x'))), "0 ok");

  ASSERT_TRUE(rig.Modem().WaitForCommand(lastCommand));
  ASSERT_TRUE(rig.WaitForPdus(2));
  ASSERT_TRUE(servicetesting::Eventually([&] { return rig.Main->SendJournal.PendingSends() == 1; }));
  const auto kept = rig.Main->SendJournal.Pending();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(servicetesting::Upper(kept[0].Pdu), last);
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGS"), 4);  // the busy one and its repeat
  EXPECT_EQ(PartsAfterARestart(rig, 3), (std::vector<std::string>{"1/3 ", "2/3 ", "3/3 "}));
  EXPECT_EQ(servicetesting::Upper(rig.Modem().SentPdus().back()), last);
  ASSERT_TRUE(servicetesting::Eventually([&] { return rig.Main->SendJournal.PendingSends() == 0; }));
}

// A journal that cannot write its file afresh (a folder stands where the new
// file goes) says so with an error in the log and goes on in memory: the
// service runs on and sends on. Once the answers leave nothing to keep, the
// file is emptied (which needs no new file), the log says it is kept on disk
// again, and the next mail is taken and sent.
TEST(SendFeedback, AJournalThatCannotBeWrittenGoesOnInMemoryUntilItIsKeptAgain) {
  TInProcessRig rig;
  rig.Start();
  rig.Main->SendJournal.RewriteSize = 1;  // every answer rewrites the file
  const auto journal = rig.Root() / "run" / "Kavrelo30.sends";
  std::filesystem::create_directories(journal.string() + ".new/in-the-way");

  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("<4512345601@localhost>, <4512345602@localhost>", "", "one")), "0 ok");
  const std::string notKept = "Modem: The list of queued SMS cannot be written to disk for now";
  ASSERT_TRUE(rig.WaitForLog(notKept));
  const auto entry = rig.LogEntry(notKept);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Level, 2);
  EXPECT_NE(entry->Details.find("Kavrelo30.sends.new"), std::string::npos) << entry->Details;
  EXPECT_TRUE(rig.WaitForLog("Modem: The list of queued SMS is kept on disk again"));
  EXPECT_TRUE(rig.WaitForPdus(2));
  EXPECT_FALSE(rig.Main->FatalStopRequested());

  EXPECT_EQ(rig.SendMail(TInProcessRig::Mail("4512345603@localhost", "", "two")), "0 ok");
  EXPECT_TRUE(rig.WaitForPdus(3));
  EXPECT_EQ(rig.OutgoingRows().size(), 3u);
  EXPECT_FALSE(rig.Main->FatalStopRequested());
}

// The modem answers the first part of a three-part SMS busy to every write
// until the driver gives that part up and sends the other two. The part given
// up is over: the journal closes its record, so the other two answers close
// their own records and the next start sends nothing of the message. Every
// other part is accepted once; the give-up is logged once.
TEST(SendFeedback, APartTheModemGaveUpIsOverAndNotSentAtTheNextStart) {
  TInProcessRig rig([](TSettings& s) {
    s.SplitLargeMails = true;
    s.MaxSplitCount = 3;
  });
  rig.Options.ModemWaitCycle = 50ms;
  // The first write and every repeat the driver allows before it gives up.
  constexpr int kBusyWrites = 7;
  rig.Modem().Script({"AT+CMGS", {"+CMS ERROR: 515"}, kBusyWrites});
  rig.Start();
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", std::string(400, 'x'))), "0 ok");

  ASSERT_TRUE(rig.WaitForPdus(2));
  ASSERT_TRUE(servicetesting::Eventually([&] { return rig.Main->SendJournal.PendingSends() == 0; }));
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGS"), kBusyWrites + 2);
  ASSERT_TRUE(rig.WaitForLog("Modem: The modem stayed busy, the SMS message was not sent"));
  EXPECT_EQ(rig.Logged("Modem: The modem stayed busy, the SMS message was not sent"), 1);
  EXPECT_EQ(PartsAfterARestart(rig, 2), (std::vector<std::string>{"2/3 ", "3/3 "}));
}
