// Received SMS on the real gateway: PDUs stored in the modem emulator and
// announced, rows in SQLite, forwards by SMS (PDUs back on the emulator) and by
// mail (a real SMTP server), commands started as real programs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "InProcessRig.h"

using namespace std::chrono_literals;
using servicetesting::TInProcessRig;
namespace fs = std::filesystem;

namespace {

const std::string kSender = "4599999999";
const std::string kKeptOnModem =
    "Modem: SMS message could not be stored, it stays on the modem until the database takes it";

// Stores the SMS in the modem and announces it, as a network delivery does.
void Receive(TInProcessRig& rig, const std::string& pdu) {
  const int index = rig.Modem().StoreMessage(pdu);
  rig.Modem().AnnounceMessage(index);
}

// Waits until the modem's store is empty: every SMS handled and deleted.
bool WaitUntilHandled(TInProcessRig& rig) {
  return rig.Modem().WaitUntil([&] { return rig.Modem().Messages().empty(); });
}

// A program that records its arguments, NUL-separated, in <its path>.rec; the
// record appears whole, by a rename.
fs::path Recorder(const fs::path& folder, const std::string& name) {
  const fs::path script = folder / name;
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.rec\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::vector<std::string> Recorded(const fs::path& script) {
  std::ifstream file(script.string() + ".rec", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

}  // namespace

// An SMS naming a user is stored, logged, forwarded to that user by SMS and
// mail and to the "*" user by SMS; one naming a group goes to each member
// (every SMS before the first mail) and again to "*"; both leave the modem.
TEST(ReceivedSms, StoredForwardedAndDeleted) {
  TInProcessRig rig([](TSettings& s) { s.MailResponseOnSent = false; });
  rig.AddUser(1, "bob", "4511111111", "bob@example.org", true, true);
  rig.AddUser(2, "cy", "4522222222", "cy@example.org", false, false);  // the group's flags decide
  rig.AddUser(3, "di", "4533333333", "di@example.org", false, false);
  rig.AddUser(4, "ed", "+45 44444444", "ed@example.org", false, false);
  rig.AddUser(5, "*", "4555555555", "all@example.org", true, false);
  rig.AddGroup(1, "team", true, true, {2, 3, 4});
  rig.Start();

  Receive(rig, servicetesting::DeliverPdu(kSender, "bob hello there"));
  ASSERT_TRUE(WaitUntilHandled(rig));
  Receive(rig, servicetesting::DeliverPdu(kSender, "TEAM meeting at 5"));
  ASSERT_TRUE(WaitUntilHandled(rig));
  ASSERT_TRUE(rig.WaitForPdus(6));

  EXPECT_EQ(rig.IncomingRows(),
            (std::vector<std::string>{kSender + "|bob hello there", kSender + "|TEAM meeting at 5"}));
  const auto logged = rig.LogEntry("Modem: SMS message received (+" + kSender + ") (bob hello there)");
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->Details.find(kSender), std::string::npos);

  const auto rows = rig.OutgoingRows();
  const std::vector<std::string> phones = {"4511111111", "4555555555", "4522222222", "4533333333", "+45 44444444",
                                           "4555555555"};
  ASSERT_EQ(rows.size(), phones.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].PhoneNumber, phones[i]);  // the user's phone text, whole
    EXPECT_EQ(rows[i].FromAddress, kSender);
    EXPECT_EQ(rows[i].IndexNumber, 1);
    EXPECT_EQ(rows[i].Body, i < 2 ? "bob hello there" : "TEAM meeting at 5");
    if (i > 0) {
      EXPECT_NE(rows[i].GroupID, rows[i - 1].GroupID);
      EXPECT_NE(rows[i].MessageID, rows[i - 1].MessageID);
    }
  }
  const auto submits = rig.Submits();
  for (size_t i = 0; i < submits.size(); ++i) {
    EXPECT_EQ(submits[i].FirstOctet, 0x25) << "one PDU with a status report request";
    EXPECT_EQ(submits[i].Destination, i == 4 ? "44444444" : phones[i]);  // the first number in "+45 44444444"
  }

  std::vector<std::string> mails;
  for (int i = 0; i < 4; ++i) {
    const auto caught = rig.NextCaught();
    ASSERT_TRUE(caught);
    mails.push_back(caught->to + " " + caught->mail.subject);
    if (i == 0) {
      EXPECT_EQ(caught->mail.body, "Message:\r\nbob hello there\r\n");
    }
  }
  EXPECT_EQ(mails, (std::vector<std::string>{
                       "bob@example.org (Kavrelo) SMS from: 4599999999 (bob hello ...)",
                       "cy@example.org (Kavrelo) SMS from: 4599999999 (TEAM meeti...)",
                       "di@example.org (Kavrelo) SMS from: 4599999999 (TEAM meeti...)",
                       "ed@example.org (Kavrelo) SMS from: 4599999999 (TEAM meeti...)",
                   }));
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGD="), 2);
}

// A permitted command gets the SMS's text as literal arguments, never parsed
// by a shell; a forbidden one does not run and nothing is said; a program
// that cannot start is logged as an error and recorded; with commands off
// nothing runs while the SMS is still deleted.
TEST(ReceivedSms, CommandsRunOnlyWhenPermittedAndLiterally) {
  for (bool useCommands : {true, false}) {
    SCOPED_TRACE(useCommands);
    TInProcessRig rig([&](TSettings& s) { s.UseCommands = useCommands; });
    const fs::path run = Recorder(rig.Root(), "run.sh");
    const fs::path deny = Recorder(rig.Root(), "deny.sh");
    rig.AddCommand(1, "run", run.string(), "%phone \"%rawtext\" %1 %2 %3 %4", -1);
    rig.AddCommand(2, "deny", deny.string(), "%rawtext", 1);  // listed users only; none listed
    rig.AddCommand(3, "gone", (rig.Root() / "missing").string(), "", -1);
    rig.Start();

    const std::string touched = (rig.Root() / "x").string();
    const std::string text = "run ; touch " + touched + " $(touch " + touched + ") %1";
    Receive(rig, servicetesting::DeliverPdu(kSender, text));
    Receive(rig, servicetesting::DeliverPdu(kSender, "deny everything"));
    Receive(rig, servicetesting::DeliverPdu(kSender, "gone"));
    ASSERT_TRUE(WaitUntilHandled(rig));

    if (useCommands) {
      ASSERT_TRUE(servicetesting::Eventually([&] { return fs::exists(run.string() + ".rec"); }));
      EXPECT_EQ(Recorded(run), (std::vector<std::string>{kSender, text, ";", "touch", touched, "$(touch"}));
      const auto entry = rig.LogEntry("Executed command (run) (Execution succeeded)");
      ASSERT_TRUE(entry);
      EXPECT_NE(entry->Details.find("Executed from phone: " + kSender), std::string::npos);
      const auto failed = rig.LogEntry("Executed command (gone) (The specified file was not found)");
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->Level, 2);
      const auto record = rig.Db().Query("SELECT lastExecutionReturnVal, lastExecutionPhone FROM Commands ORDER BY commandId");
      EXPECT_EQ(record.Text(0, "lastExecutionReturnVal"), "Execution succeeded");
      EXPECT_EQ(record.Text(0, "lastExecutionPhone"), kSender);
      EXPECT_EQ(record.Text(2, "lastExecutionReturnVal"), "The specified file was not found");
    } else {
      EXPECT_FALSE(rig.LogEntry("Executed command (gone) (The specified file was not found)"));
    }
    EXPECT_FALSE(fs::exists(touched));
    EXPECT_FALSE(fs::exists(deny.string() + ".rec"));
    EXPECT_FALSE(rig.LogEntry("Executed command (deny) (Execution succeeded)"));
    EXPECT_EQ(rig.IncomingRows().size(), 3u);
  }
}

// A forwarded SMS goes out whole as one PDU, 160 characters included; a text
// longer than one SMS (8-bit data read as hexadecimal digits) is cut to fit.
TEST(ReceivedSms, ForwardedTextFitsOneSms) {
  TInProcessRig rig;
  rig.AddUser(1, "*", "4511111111", "", true, false);
  rig.Start();
  const std::string full(160, 'f');
  Receive(rig, servicetesting::DeliverPdu(kSender, full));
  // DCS 04: 8-bit data, 100 octets, read back as 200 hexadecimal digits.
  Receive(rig, "07912143658709F104" + servicetesting::Octet(kSender.size()) + "91" + servicetesting::SemiOctets(kSender) + "0004" "62101231000000" "64" +
                   std::string(200, 'A'));
  ASSERT_TRUE(WaitUntilHandled(rig));
  ASSERT_TRUE(rig.WaitForPdus(2));
  const auto submits = rig.Submits();
  EXPECT_EQ(submits[0].Text, full);
  EXPECT_EQ(submits[1].Text, std::string(160, 'A'));
  EXPECT_EQ(rig.OutgoingRows()[1].Body, std::string(200, 'A'));  // the row keeps the whole text
}

// An SMS that cannot be decoded is logged in full as an error, stored with its
// PDU as the text, and deleted, so it does not come back at every listing.
TEST(ReceivedSms, UndecodableSmsIsKeptAsItsPdu) {
  TInProcessRig rig;
  rig.Start();
  const std::string pdu = "07912143658709F1040B918100551512F20000111010214365000BE8329BFD4697D9EC37";
  Receive(rig, pdu);
  ASSERT_TRUE(WaitUntilHandled(rig));
  const auto entry = rig.LogEntry("Modem: SMS message could not be decoded");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Level, 2);
  EXPECT_NE(entry->Details.find("PDU: " + pdu), std::string::npos);
  const auto rows = rig.IncomingRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(rows[0].find('|') + 1), pdu);
}

// With reading switched off, announcements change nothing and the SMS stays.
TEST(ReceivedSms, ReadingOffLeavesTheModemAlone) {
  TInProcessRig rig([](TSettings& s) { s.getIncommingMessages = false; });
  rig.Start();
  // The modem's lines are handled in order: once a signal answer is in, what
  // the modem said before it has been handled too.
  auto settled = [&](int signal) {
    rig.Modem().SetSignal(signal);
    rig.Main->Modem->GetSignalquality();
    return servicetesting::Eventually([&] { return rig.Main->FSignalQuality == signal; });
  };
  ASSERT_TRUE(settled(17));
  const int listings = rig.Modem().CountCommands("AT+CMGL");
  Receive(rig, servicetesting::DeliverPdu(kSender, "hello"));
  ASSERT_TRUE(settled(18));
  rig.Main->ModemMessageReceived(1, 0, "", 0, servicetesting::DeliverPdu(kSender, "hello"));
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGL"), listings);
  EXPECT_EQ(rig.Modem().Messages().size(), 1u);
  EXPECT_TRUE(rig.IncomingRows().empty());
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGD"), 0);
}

// Text that goes into a mail header (the SMS's first characters) cannot add a
// header line or a recipient.
TEST(ReceivedSms, SmsTextCannotForgeMailHeaders) {
  TInProcessRig rig;
  rig.AddUser(1, "*", "", "bob@example.org", false, true);
  rig.Start();
  Receive(rig, servicetesting::DeliverPdu(kSender, "Hi\r\nBcc: eve@example.org"));
  ASSERT_TRUE(WaitUntilHandled(rig));
  const auto raw = rig.Sink.NextMail();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->to, "bob@example.org");
  const std::string headers = raw->data.substr(0, raw->data.find("\r\n\r\n"));
  EXPECT_EQ(headers.find("\nBcc"), std::string::npos) << headers;
}

// With the outgoing table gone, a stored SMS is still handled to the end: no
// PDU goes out for a forward whose row could not be stored, the mail forward
// still does, and the SMS is deleted so nothing is forwarded twice.
TEST(ReceivedSms, DatabaseFailureEndsOnlyWhatItTouches) {
  TInProcessRig rig;
  rig.AddUser(1, "*", "4511111111", "bob@example.org", true, true);
  rig.Start();
  rig.Execute("ALTER TABLE OutgoingMessages RENAME TO Parked");
  Receive(rig, servicetesting::DeliverPdu(kSender, "still here"));
  ASSERT_TRUE(WaitUntilHandled(rig));
  const auto caught = rig.NextCaught();
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->to, "bob@example.org");
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGS"), 0);
  EXPECT_EQ(rig.IncomingRows(), std::vector<std::string>{kSender + "|still here"});
  EXPECT_TRUE(rig.LogEntry("Database: Critical error"));
}

// An SMS that cannot be stored stays on the modem: nothing is forwarded and
// it is not deleted, so it is there to be handled once the database takes it.
TEST(ReceivedSms, AnSmsThatCannotBeStoredStaysOnTheModem) {
  TInProcessRig rig;
  rig.AddUser(1, "*", "4511111111", "bob@example.org", false, true);
  rig.Start();
  rig.Execute("ALTER TABLE IncommingMessages RENAME TO Parked");
  Receive(rig, servicetesting::DeliverPdu(kSender, "keep me"));
  ASSERT_TRUE(rig.WaitForLog(kKeptOnModem));
  rig.Main->UpdateTimerTimer();  // one more listing, answered before the stop
  ASSERT_TRUE(rig.Modem().WaitForCommand("AT+CMGL", 2));
  rig.Stop();
  EXPECT_EQ(rig.Modem().Messages().size(), 1u);
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGD"), 0);
  EXPECT_FALSE(rig.NextCaught(200ms));
}

// Once the modem's lines are handled up to a signal answer asked for now,
// everything it said before has been handled too.
bool Settled(TInProcessRig& rig) {
  static int signal = 0;
  signal = signal % 30 + 1;
  rig.Modem().SetSignal(signal);
  rig.Main->Modem->GetSignalquality();
  return servicetesting::Eventually([&] { return rig.Main->FSignalQuality == signal; });
}

// Listings that come while an SMS is handled, before its delete went out,
// find it again, read: it is still stored, forwarded and deleted once.
TEST(ReceivedSms, ListingsBeforeItsDeleteHandleAnSmsOnce) {
  TInProcessRig rig([](TSettings& s) { s.DetailLog = true; });
  rig.AddUser(1, "*", "4511111111", "", true, false);
  rig.Start();
  ASSERT_TRUE(Settled(rig));
  const int readListings = rig.Modem().CountCommands("AT+CMGL=1");
  Receive(rig, servicetesting::DeliverPdu(kSender, "once"));
  for (int i = 0; i < 3; ++i) {
    rig.Main->Modem->getMessagesPDU();
    rig.Main->Modem->getReadMessagesPDU();
  }
  ASSERT_TRUE(WaitUntilHandled(rig));
  ASSERT_TRUE(rig.Modem().WaitForCommand("AT+CMGL=1", readListings + 3));
  ASSERT_TRUE(Settled(rig));
  const std::string log = rig.ReadLog();
  EXPECT_NE(log.find("Modem Read: (+CMGL: 1,1,"), std::string::npos) << "listed read before its delete";
  EXPECT_EQ(rig.IncomingRows(), std::vector<std::string>{kSender + "|once"});
  ASSERT_TRUE(rig.WaitForPdus(1));
  EXPECT_EQ(rig.Submits().size(), 1u);
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGD="), 1);
}

// While the database refuses an SMS, each 10 s tick lists it again and tries
// it once, and it is logged once; the tick after the database takes writes
// again stores, forwards and deletes it, and the ticks after that list nothing.
TEST(ReceivedSms, AKeptSmsIsTriedAtEachTickAndStoredOnceTheDatabaseTakesIt) {
  TInProcessRig rig;
  rig.AddUser(1, "*", "4511111111", "", true, false);
  rig.Start();
  ASSERT_TRUE(Settled(rig));
  rig.Execute("ALTER TABLE IncommingMessages RENAME TO Parked");
  Receive(rig, servicetesting::DeliverPdu(kSender, "later"));
  ASSERT_TRUE(rig.WaitForLog(kKeptOnModem));
  ASSERT_TRUE(Settled(rig));
  const int readListings = rig.Modem().CountCommands("AT+CMGL=1");
  const int failures = rig.Logged("Database: Critical error");
  for (int tick = 1; tick <= 3; ++tick) {
    rig.Main->ServiceComTimerTimer();
    ASSERT_TRUE(rig.Modem().WaitForCommand("AT+CMGL=1", readListings + tick));
    ASSERT_TRUE(Settled(rig));
  }
  EXPECT_EQ(rig.Logged(kKeptOnModem), 1);
  EXPECT_EQ(rig.Logged("Database: Critical error"), failures + 3);
  EXPECT_EQ(rig.Modem().Messages().size(), 1u);
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGS"), 0);

  rig.Execute("ALTER TABLE Parked RENAME TO IncommingMessages");
  rig.Main->ServiceComTimerTimer();
  ASSERT_TRUE(WaitUntilHandled(rig));
  EXPECT_EQ(rig.IncomingRows(), std::vector<std::string>{kSender + "|later"});
  ASSERT_TRUE(rig.WaitForPdus(1));
  rig.Main->ServiceComTimerTimer();
  ASSERT_TRUE(Settled(rig));
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGL=1"), readListings + 4);
  EXPECT_EQ(rig.Submits().size(), 1u);
}

// On PostgreSQL an 8-bit SMS of 140 octets reads as 280 hexadecimal digits,
// more than Body's 255: it is stored cut to fit, the whole text is logged, and
// only then is it deleted from the modem.
TEST(ReceivedSms, ATextLongerThanItsColumnIsStoredCutAndLoggedWhole) {
  TInProcessRig rig({}, servicetesting::TestModemOptions(), "PostgreSQL");
  rig.Start();
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 140; ++i) data.push_back(static_cast<std::uint8_t>(i));
  const std::string text = servicetesting::Hex(data);
  const std::string pdu = "07912143658709F1" "04" + servicetesting::Octet(kSender.size()) + "91" +
                          servicetesting::SemiOctets(kSender) + "0004" "62101231000000" +
                          servicetesting::Octet(data.size()) + text;
  Receive(rig, pdu);
  ASSERT_TRUE(WaitUntilHandled(rig));
  EXPECT_EQ(rig.IncomingRows(), std::vector<std::string>{kSender + "|" + text.substr(0, 255)});
  const auto cut = rig.LogEntry("Database: Received SMS cut to fit its columns");
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->Details.find("Whole text: " + text), std::string::npos);
}

// A mail server that never answers holds up only the outbox: the next SMS is
// handled and forwarded by SMS while the earlier forward's mail still waits.
TEST(ReceivedSms, SilentMailServerNeverStallsTheModem) {
  // Listens, so connections open, but never says a word.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  {
    TInProcessRig rig([&](TSettings& s) { s.smtpClientPort = ntohs(address.sin_port); });
    rig.AddUser(1, "*", "4511111111", "bob@example.org", true, true);
    rig.Options.MailSendTimeout = 2s;
    rig.Start();
    Receive(rig, servicetesting::DeliverPdu(kSender, "first"));
    Receive(rig, servicetesting::DeliverPdu(kSender, "second"));
    ASSERT_TRUE(rig.WaitForPdus(2));
    EXPECT_GE(rig.Main->MailOutbox.Pending(), 1u);
    rig.Stop();  // waits for the queued mail to time out, in order
    // A time-out may pass: the mail is kept for another try.
    EXPECT_TRUE(rig.LogEntry("Mail: The mail server did not take a mail, it is tried again"));
  }
  close(silent);
}

// Reading switched off while the first listing of the SIM's read SMS is
// under way: what that listing turned away was never looked at, so it
// decides nothing. The next start still leaves the phone's read SMS alone.
TEST(ReceivedSms, ReadingSwitchedOffInTheFirstListingDecidesNothing) {
  TInProcessRig rig;
  rig.AddUser(1, "*", "4511111111", "", true, false);
  const std::string phones = servicetesting::DeliverPdu(kSender, "read on a phone");
  rig.Modem().StoreMessage(phones, 1);
  // The listing's answer comes slowly, so the switch falls within it.
  rig.Modem().SetPieces(4, 5ms);
  rig.Start();
  ASSERT_TRUE(rig.Modem().WaitForCommand("AT+CMGL=1", 1, 30s));
  ChangeSettings([](TSettings& s) { s.getIncommingMessages = false; });
  ASSERT_TRUE(Settled(rig));
  ChangeSettings([](TSettings& s) { s.getIncommingMessages = true; });
  rig.Stop();
  rig.Modem().SetPieces(0, 0ms);

  const int listings = rig.Modem().CountCommands("AT+CMGL=0");
  rig.Start();
  ASSERT_TRUE(rig.Modem().WaitForCommand("AT+CMGL=0", listings + 1, 30s));
  ASSERT_TRUE(Settled(rig));
  rig.Stop();
  EXPECT_EQ(rig.Count("IncommingMessages"), 0);
  ASSERT_EQ(rig.Modem().Messages().size(), 1u);
  EXPECT_EQ(rig.Modem().Messages()[0].pdu, phones);
  EXPECT_TRUE(rig.Submits().empty());
}
