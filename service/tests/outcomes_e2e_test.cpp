// The real KavreloService30 program and what it records of each send: a part
// that failed leaves its message failed, whatever the other parts and their
// status reports say; a send the modem gives up busy ends failed with that
// busy answer; a send left at a stop or a kill is closed at the next start
// only by its own answer, whatever the row, today's settings or a status
// report say; one the previous version left is closed when the database shows
// it answered, and the notices that answer owes are posted; a stop while the
// modem has a send written waits for its answer and records it, so the next
// start sends only what the modem never took. The rows of a mail whose sender
// a crash kept from hearing it was taken do not stay behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MailParser.h"
#include "MailTestSupport.h"
#include "RecordFile.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"

using namespace std::chrono_literals;
using servicetesting::DeliverPdu;
using servicetesting::Eventually;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;

namespace {

// The PDU of a part that is not the last: it asks for no status report.
std::string PartPdu(const std::string& number, const std::string& text) {
  std::string pdu = servicetesting::GatewayPdu(number, text);
  const std::size_t at = servicetesting::kServiceCentrePart.size();
  pdu.replace(at, 2, servicetesting::Octet(std::stoul(pdu.substr(at, 2), nullptr, 16) & ~0x20UL));
  return pdu;
}

// A record as the record file frames it, one line.
std::string Framed(const std::string& record) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(platform::files::Crc32(record)));
  return std::string(crc) + " " + record + "\n";
}

// The list of queued SMS with each line replaced by what Edit makes of it
// (the lines, each ending in a line feed; none to drop it).
void EditLines(const std::filesystem::path& file, const std::function<std::string(std::string line)>& Edit) {
  std::ifstream in(file);
  std::string line;
  std::string text;
  while (std::getline(in, line)) text += Edit(line);
  in.close();
  std::ofstream(file, std::ios::trunc) << text;
}

// Whether a line of the list holds a record of this kind ("S ", "N ", ...).
bool IsKind(const std::string& line, const char* kind) { return line.size() > 11 && line.compare(9, 2, kind) == 0; }

// The list of queued SMS as the previous version wrote it: its queued PDUs
// were "Q" records, whose answers may have reached the database only.
void AsThePreviousVersionWroteIt(const std::filesystem::path& file) {
  EditLines(file, [](std::string line) { return IsKind(line, "S ") ? Framed("Q " + line.substr(11)) : line + "\n"; });
}

// The list of queued SMS as a crash leaves it after a mail's rows were stored
// and before its sender was told the mail was taken: the mail is not marked
// handled, and without Queued its SMS were not queued yet either. Answer,
// when given, is the record the crash came after instead.
void AsACrashBeforeTheMailsAnswerLeftIt(const std::filesystem::path& file, bool Queued,
                                        const std::string& Answer = {}) {
  EditLines(file, [&](std::string line) {
    if (IsKind(line, "N ")) return Answer.empty() ? std::string() : Framed(Answer);
    return Queued || !IsKind(line, "S ") ? line + "\n" : std::string();
  });
}

// The list of queued SMS with one byte of each mail's N record changed, as a
// disk may damage it: the record no longer matches its checksum.
void WithTheMailsAnswerDamaged(const std::filesystem::path& file) {
  EditLines(file, [](std::string line) {
    if (IsKind(line, "N ")) line.back() ^= 1;
    return line + "\n";
  });
}

// The same with each mail's S record damaged; without Handled the run ended
// before the mail's N record too (killed right after its SMS were queued).
void WithTheMailsSmsRecordDamaged(const std::filesystem::path& file, bool Handled) {
  EditLines(file, [&](std::string line) {
    if (IsKind(line, "S ")) line.back() ^= 1;
    return Handled || !IsKind(line, "N ") ? line + "\n" : std::string();
  });
}

// The list of queued SMS as a kill during the start leaves it once that start
// wrote it afresh and before it queued a damaged mail's SMS again: the mail's
// M record marked as one whose rows stay, and nothing else of it.
void AsAKillAtTheStartLeftTheMailsRowsToSend(const std::filesystem::path& file) {
  EditLines(file, [](std::string line) {
    if (IsKind(line, "M ")) return Framed("M 1" + line.substr(12));
    return IsKind(line, "S ") || IsKind(line, "N ") ? std::string() : line + "\n";
  });
}

class Outcomes : public ::testing::Test {
 protected:
  explicit Outcomes(emulator::ModemOptions modem = servicetesting::TestModemOptions()) : FRig(modem) {
    FControlPort = servicetesting::FreePort();
    setenv("KAVRELO_CONTROL_PORT", std::to_string(FControlPort).c_str(), 1);
    setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "50", 1);
    FSmtpPort = servicetesting::FreePort();
    FRelayPort = servicetesting::FreePort();
  }
  ~Outcomes() override {
    if (FService && FService->Running()) {
      FService->Terminate();
      EXPECT_EQ(FService->ExitStatus(), 0);
    }
    unsetenv("KAVRELO_CONTROL_PORT");
    unsetenv("KAVRELO_MODEM_WAIT_CYCLE_MS");
  }

  void Settings(const std::function<void(TSettings&)>& change = {}) {
    FRig.WriteSettings(FSmtpPort, [&](TSettings& s) {
      s.smtpClientHost = "127.0.0.1";
      s.smtpClientPort = FRelayPort;
      s.smtpClientHostName = "gateway.example.test";
      s.SplitLargeMails = true;
      s.MaxSplitCount = 9;
      s.LogAllMessagesStatuses = true;
      if (change) change(s);
    });
  }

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
  void Stop() {
    FService->Terminate();
    EXPECT_EQ(FService->ExitStatus(), 0);
  }

  std::string Send(const std::string& number, const std::string& text) {
    return FRig.SendMail(FSmtpPort, TGatewayRig::Mail(number + "@localhost", "", text), number + "@localhost");
  }
  int OnlyMessageID() {
    const auto rows = FRig.OutgoingRows();
    return rows.empty() ? -1 : rows.front().MessageID;
  }

  // The subjects of the mails the relay takes until none comes for a few seconds.
  static std::vector<std::string> Subjects(mailtest::SmtpSink& relay, std::size_t expected) {
    std::vector<std::string> subjects;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const auto wait = subjects.size() < expected && now < deadline
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                            : std::chrono::milliseconds(3000);
      const auto caught = relay.NextMail(wait);
      if (!caught) return subjects;
      std::string error;
      const auto mail = platform::mail::ParseMail(caught->data, error);
      if (mail) subjects.push_back(mail->subject);
    }
  }

  mailtest::SmtpSink::Options Relay() const { return {.port = FRelayPort}; }

  // Rows of other messages before the one a test is about: a received SMS,
  // its forward by SMS and a mail's SMS, each sent; the first row stored has
  // ID 0. Their rows and histories, by MessageID.
  struct TKept {
    servicetesting::TRow row;
    std::vector<int> history;
    bool operator==(const TKept& other) const {
      return row.MessageID == other.row.MessageID && row.RefId == other.row.RefId && row.Status == other.row.Status &&
             row.PhoneNumber == other.row.PhoneNumber && row.Body == other.row.Body && history == other.history;
    }
  };
  std::map<int, TKept> Kept() {
    std::map<int, TKept> kept;
    for (const auto& row : FRig.OutgoingRows()) kept[row.MessageID] = {row, FRig.History(row.MessageID)};
    return kept;
  }
  // Starts the service and has it receive an SMS it forwards by SMS; true
  // once the modem has the forward.
  bool StartAndForwardASms() {
    FRig.AddUser(1, "*", "4790000002", "", true, false);
    Start();
    if (!FRig.Modem().WaitForCommand("AT+CMGL=0", 1, 30s)) return false;
    FRig.Modem().StoreMessage(DeliverPdu("4591000011", "forward me"));
    FRig.Modem().AnnounceMessage(1);
    return FRig.WaitForPdus(1);
  }
  std::map<int, TKept> EarlierRows() {
    EXPECT_TRUE(StartAndForwardASms());
    EXPECT_EQ(Send("4790000003", "Earlier"), "0 ok");
    EXPECT_TRUE(Eventually([&] {
      const auto rows = FRig.OutgoingRows();
      return rows.size() == 2 && rows[0].Status == 1 && rows[1].Status == 1 && FRig.Count("IncommingMessages") == 1;
    })) << FRig.ReadLog();
    return Kept();
  }
  // The texts the modem took after the first `from` until a later mail's SMS
  // to 4790000079, which shows that nothing left before it is still to come.
  std::vector<std::string> SentBeforeALaterMail(std::size_t from) {
    EXPECT_EQ(Send("4790000079", "after"), "0 ok");
    EXPECT_TRUE(Eventually([&] {
      const auto submits = FRig.Submits();
      return !submits.empty() && submits.back().Destination == "4790000079";
    })) << FRig.ReadLog();
    std::vector<std::string> sent;
    const auto submits = FRig.Submits();
    for (std::size_t k = from; k + 1 < submits.size(); ++k)
      sent.push_back(submits[k].Destination + " " + submits[k].Text);
    return sent;
  }

  // Mails Text to both numbers, whose first SMS the modem never answers (the
  // second waits behind it), and kills the run; the mail's MessageIDs, none
  // when that failed. Before: the modem's count of SMS taken before the mail.
  std::vector<int> MailTwoAndKill(const std::vector<std::string>& Numbers, const std::string& Text,
                                  const std::map<int, TKept>& Earlier, std::size_t& Before) {
    FRig.Modem().Script({servicetesting::GatewayPdu(Numbers[0], Text), {}, 1});
    Before = FRig.Submits().size();
    EXPECT_EQ(FRig.SendMailAs(FSmtpPort, TGatewayRig::Mail(Numbers[0] + "@localhost", "", Text), "sender@example.org",
                              {Numbers[0] + "@localhost", Numbers[1] + "@localhost"}),
              "0 ok");
    if (!FRig.WaitForPdus(Before + 1)) return {};
    FService->Kill();
    EXPECT_EQ(FService->ExitStatus(), std::nullopt);
    std::vector<int> ids;
    for (const auto& [id, kept] : Kept()) {
      if (Earlier.count(id) == 0) ids.push_back(id);
    }
    return ids;
  }

  std::filesystem::path Journal() const { return FRig.Root() / "run" / "Kavrelo30.sends"; }

  TGatewayRig FRig;
  std::uint16_t FControlPort = 0;
  std::uint16_t FSmtpPort = 0;
  int FRelayPort = 0;
  std::unique_ptr<TServiceProcess> FService;
};

// Every busy answer the modem may give: the send given up after it ends
// failed with that answer (1000 + its number), in the row and its history,
// and its sender gets the error notice once.
struct TBusyCase {
  const char* name;
  const char* answer;
  int status;
};

void PrintTo(const TBusyCase& c, std::ostream* os) { *os << c.name; }

class BusyGivenUp : public Outcomes, public ::testing::WithParamInterface<TBusyCase> {};

TEST_P(BusyGivenUp, EndsFailedWithTheBusyAnswer) {
  Settings([](TSettings& s) { s.SendMessageOnError = true; });
  mailtest::SmtpSink relay(Relay());
  FRig.Modem().Script({"AT+CMGS", {GetParam().answer}, 1});
  Start();
  ASSERT_EQ(Send("4790000071", "Busy"), "0 ok");
  ASSERT_TRUE(FRig.WaitForLog("Modem: The modem stayed busy, the SMS message was not sent"));
  const int id = OnlyMessageID();
  EXPECT_TRUE(Eventually([&] { return FRig.StatusOf(id) == GetParam().status; })) << FRig.StatusOf(id);
  EXPECT_EQ(FRig.History(id), (std::vector<int>{0, GetParam().status}));
  EXPECT_EQ(Subjects(relay, 1), (std::vector<std::string>{"Could not send message to 4790000071"}));
  EXPECT_TRUE(FRig.Modem().SentPdus().empty());
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Answers, BusyGivenUp,
                         ::testing::Values(TBusyCase{"Cms513", "+CMS ERROR: 513", 1513},
                                           TBusyCase{"Cms515", "+CMS ERROR: 515", 1515},
                                           TBusyCase{"Cme515", "+CME ERROR: 515", 1515}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop (SIGTERM, as the service manager stops it) while the network,
// taking 2 s for each SMS, has the SMS the modem was given.
class StopInFlight : public Outcomes {
 protected:
  StopInFlight() {
    Settings([](TSettings& s) { s.MailResponseOnSent = true; });
    FRig.Modem().SetSendDelay(2s);
  }

  // How often each text went out, by text.
  std::map<std::string, int> Sent() {
    std::map<std::string, int> texts;
    for (const auto& submit : FRig.Submits()) ++texts[submit.Text];
    return texts;
  }

  // The stop entries that counted left sends, each with its details.
  std::vector<std::string> LeftAtStop() const {
    std::vector<std::string> entries;
    for (const auto& entry : FRig.LogEntries()) {
      if (entry.Message.rfind("Stop: ", 0) == 0 && entry.Message.find(kLeftAtStop) != std::string::npos)
        entries.push_back(entry.Message + "\n" + entry.Details);
    }
    return entries;
  }

  static inline const std::string kLeftAtStop = " queued SMS left for the next start";
};

// A three-part mail, stopped while the network has its first part: the stop
// records that part's answer and posts its notice, and leaves the two parts
// the modem never took, which the next start sends. Each part goes out once,
// and its sender hears of each once.
TEST_F(StopInFlight, AMailsPartIsAnsweredAndOnlyTheRestIsLeft) {
  const std::string number = "4790000091";
  mailtest::SmtpSink relay(Relay());
  Start();
  // 400 characters: parts of 151, 151 and 98 characters.
  ASSERT_EQ(FRig.SendMail(FSmtpPort,
                          TGatewayRig::Mail(number + "@localhost", "", std::string(400, 'x'), "Ann <ann@example.org>"),
                          number + "@localhost"),
            "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(1));
  Stop();
  const int id = OnlyMessageID();
  EXPECT_EQ(FRig.History(id), (std::vector<int>{0, 1}));
  EXPECT_EQ(FRig.Submits().size(), 1u);
  const auto left = LeftAtStop();
  ASSERT_EQ(left.size(), 1u) << FRig.ReadLog();
  EXPECT_EQ(left[0].rfind("Stop: 1" + kLeftAtStop + "\nSMS parts: 2\r\n", 0), 0u) << left[0];

  FRig.Modem().SetSendDelay(0ms);
  Start();
  ASSERT_TRUE(FRig.WaitForPdus(3, 30s)) << FRig.ReadLog();
  const auto subjects = Subjects(relay, 3);
  Stop();
  std::map<std::string, int> parts;
  for (const auto& [text, times] : Sent()) parts[text.substr(0, 4)] += times;
  EXPECT_EQ(parts, (std::map<std::string, int>{{"1/3 ", 1}, {"2/3 ", 1}, {"3/3 ", 1}}));
  EXPECT_EQ(subjects, std::vector<std::string>(3, "(Kavrelo) Message to " + number + " was sent"));
  EXPECT_EQ(LeftAtStop().size(), 1u) << FRig.ReadLog();
}

// A received SMS forwarded by SMS, stopped while the network has the
// forward: the forward is answered and not sent again by the next start,
// which finishes the received SMS; the stop leaves no send.
TEST_F(StopInFlight, AForwardIsAnsweredAndNotSentAgain) {
  ASSERT_TRUE(StartAndForwardASms());
  Stop();
  EXPECT_TRUE(LeftAtStop().empty()) << LeftAtStop().front();

  FRig.Modem().SetSendDelay(0ms);
  Start();
  EXPECT_TRUE(FRig.Modem().WaitUntil([&] { return FRig.Modem().Messages().empty(); }, 30s)) << FRig.ReadLog();
  Stop();
  EXPECT_EQ(FRig.Count("IncommingMessages"), 1);
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"forward me", 1}}));
  EXPECT_TRUE(LeftAtStop().empty()) << LeftAtStop().front();
}

// A mail to two numbers, stopped while the modem has the first SMS and never
// answers it: the stop says the modem did not answer, naming that SMS, and
// counts as left only the SMS the modem never took; the driver's own error
// for a missing answer is not logged besides.
TEST_F(StopInFlight, AnUnansweredSendIsToldAndNotCountedAsLeft) {
  // Waits of 20 s: the stop comes well within the first SMS's wait for its
  // answer, which never comes.
  setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "200", 1);
  FRig.Modem().SetSendDelay(std::chrono::hours(1));
  Start();
  const std::vector<std::string> to = {"4790000093@localhost", "4790000094@localhost"};
  ASSERT_EQ(FRig.SendMailAs(FSmtpPort, TGatewayRig::Mail(to[0] + ", " + to[1], "", "no answer"), "ann@example.org", to),
            "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(1));
  FService->Terminate();
  EXPECT_EQ(FService->ExitStatus(std::chrono::seconds(120)), 0);

  std::set<int> ids;
  for (const auto& row : FRig.OutgoingRows()) ids.insert(row.MessageID);
  ASSERT_EQ(ids.size(), 2u);
  const auto unanswered = FRig.LogEntry("Stop: The modem did not answer the SMS it was sending");
  ASSERT_TRUE(unanswered) << FRig.ReadLog();
  const std::string named = "\r\nMessageId: ";
  const std::size_t at = unanswered->Details.find(named);
  ASSERT_NE(at, std::string::npos) << unanswered->Details;
  const int inFlight = std::stoi(unanswered->Details.substr(at + named.size()));
  ASSERT_EQ(ids.count(inFlight), 1u) << unanswered->Details;
  ids.erase(inFlight);
  EXPECT_EQ(LeftAtStop(), (std::vector<std::string>{"Stop: 1" + kLeftAtStop + "\nSMS parts: 1\r\nMessageIds: " +
                                                     std::to_string(*ids.begin())}));
  for (const auto& entry : FRig.LogEntries())
    EXPECT_EQ(entry.Details.find("Could not get expected text from modem"), std::string::npos) << entry.Message;
  EXPECT_EQ(FRig.History(inFlight), (std::vector<int>{0}));
}

// A modem that answers an SMS with its reference but never with the final
// "OK": the driver's wait runs out and says so, naming the SMS, but the
// answer is recorded, so the stop after it tells of no SMS the modem did not
// answer and leaves none for the next start.
TEST_F(StopInFlight, AnAnswerRecordedAfterTheWaitRanOutIsNoUnansweredSend) {
  const std::string number = "4790000095";
  FRig.Modem().Script({servicetesting::GatewayPdu(number, "no final ok"), {"+CMGS: 44"}});
  Start();
  ASSERT_EQ(Send(number, "no final ok"), "0 ok");
  ASSERT_TRUE(FRig.WaitForLog("Modem: Modem error", 30s)) << FRig.ReadLog();
  const int id = OnlyMessageID();
  ASSERT_TRUE(Eventually([&] { return FRig.History(id) == std::vector<int>{0, 1}; })) << FRig.ReadLog();
  Stop();
  EXPECT_EQ(FRig.LogEntry("Modem: Modem error")->Details,
            "Could not get expected text from modem\r\nMessageId: " + std::to_string(id));
  EXPECT_FALSE(FRig.LogEntry("Stop: The modem did not answer the SMS it was sending")) << FRig.ReadLog();
  EXPECT_TRUE(LeftAtStop().empty()) << LeftAtStop().front();
  EXPECT_EQ(FRig.OutgoingValue(id, "RefID"), "44");
}

// A modem that goes away while the network has an SMS: the service ends on
// it without a stop being asked for, so no stop entry tells of the SMS; the
// modem's entry names it, and the next start sends it.
TEST_F(StopInFlight, AModemThatGoesAwayWithAnSmsUnansweredIsNoStopEntry) {
  FRig.Modem().SetSendDelay(std::chrono::hours(1));
  Start();
  ASSERT_EQ(Send("4790000096", "gone"), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(1));
  FRig.Modem().HangUp();
  EXPECT_EQ(FService->ExitStatus(60s), 1);
  const int id = OnlyMessageID();
  for (const auto& entry : FRig.LogEntries())
    EXPECT_NE(entry.Message.rfind("Stop: The modem did not answer", 0), 0u) << entry.Message << "\n" << entry.Details;
  const auto gone = FRig.LogEntry("Modem: The modem went away before it answered the SMS it was sending");
  ASSERT_TRUE(gone) << FRig.ReadLog();
  EXPECT_NE(gone->Details.find("MessageId: " + std::to_string(id)), std::string::npos) << gone->Details;
}

// The last part's reference is 171, the reference of the captured report.
emulator::ModemOptions ReferencesEndingAt171() {
  emulator::ModemOptions options = servicetesting::TestModemOptions();
  options.firstReference = 169;
  return options;
}

class FailedPart : public Outcomes {
 protected:
  FailedPart() : Outcomes(ReferencesEndingAt171()) {}
};

// A mail of four parts whose second part the modem keeps busy until the
// driver gives it up: the other parts go out, but the message stays failed,
// also after the last part's status report says delivered; the sender hears
// of the first part's sending and of the failure, never of a delivery.
TEST_F(FailedPart, LeavesTheMessageFailedWhateverTheOtherPartsSay) {
  Settings([](TSettings& s) {
    s.MailResponseOnSent = true;
    s.MailResponseOnDelivered = true;
    s.SendMessageOnError = true;
  });
  mailtest::SmtpSink relay(Relay());
  const std::string number = "4790000072";
  // 600 characters: four parts of 151, 151, 151 and 147 characters.
  const std::string second = PartPdu(number, "2/4 " + std::string(151, 'x'));
  FRig.Modem().Script({second, {"+CMS ERROR: 515"}, 7});
  Start();
  ASSERT_EQ(FRig.SendMail(FSmtpPort, TGatewayRig::Mail(number + "@localhost", "", std::string(600, 'x'),
                                                       "Ann <ann@example.org>"),
                          number + "@localhost"),
            "0 ok");
  const int id = OnlyMessageID();
  ASSERT_TRUE(FRig.WaitForPdus(3));
  ASSERT_TRUE(Eventually([&] { return FRig.History(id).size() == 5; })) << FRig.History(id).size();
  EXPECT_EQ(FRig.History(id), (std::vector<int>{0, 1, 1515, 1515, 1515}));
  EXPECT_EQ(FRig.StatusOf(id), 1515);
  EXPECT_EQ(FRig.OutgoingValue(id, "RefID"), "171");

  FRig.Modem().SendStatusReport(servicetesting::CapturedPdu("status-report", "delivered"));
  ASSERT_TRUE(FRig.WaitForLog("Modem: Status report received"));
  EXPECT_EQ(Subjects(relay, 2), (std::vector<std::string>{"(Kavrelo) Message to " + number + " was sent",
                                                           "Could not send message to " + number}));
  EXPECT_EQ(FRig.StatusOf(id), 1515);
  EXPECT_EQ(FRig.History(id).size(), 5u);
  Stop();
}

// The previous version ended after the database had the answer to a part
// but before its send list had it (a kill, a full disk): the start after the
// upgrade does not send that part again, sends the parts still unanswered,
// and posts the notice the answer owes. The first run's modem takes the first
// part and leaves the other two unanswered; its send list is then written as
// the previous version wrote it, and the database given the answers a killed
// run of that version would have written.
struct TAnsweredCase {
  const char* name;
  int answeredInDatabase;               // of the two parts left
  std::vector<std::string> sentAgain;   // the parts' prefixes the next start sends
};

void PrintTo(const TAnsweredCase& c, std::ostream* os) { *os << c.name; }

class AnsweredLeftSends : public Outcomes, public ::testing::WithParamInterface<TAnsweredCase> {};

TEST_P(AnsweredLeftSends, AreNotSentAgainAndTheirNoticesArePosted) {
  Settings([](TSettings& s) { s.MailResponseOnSent = true; });
  const std::string number = "4790000073";
  // 400 characters: parts of 151, 151 and 98 characters.
  const std::string text(400, 'x');
  FRig.Modem().Script({PartPdu(number, "2/3 " + std::string(151, 'x')), {}, 1});
  FRig.Modem().Script({servicetesting::GatewayPdu(number, "3/3 " + std::string(98, 'x')), {}, 1});
  {
    mailtest::SmtpSink relay(Relay());
    Start();
    ASSERT_EQ(FRig.SendMail(FSmtpPort, TGatewayRig::Mail(number + "@localhost", "", text, "Ann <ann@example.org>"),
                            number + "@localhost"),
              "0 ok");
    ASSERT_TRUE(FRig.WaitForPdus(1));
    ASSERT_TRUE(FRig.Modem().WaitForCommand("AT+CMGS", 3, 30s));
    EXPECT_EQ(Subjects(relay, 1), (std::vector<std::string>{"(Kavrelo) Message to " + number + " was sent"}));
    Stop();
  }
  const int id = OnlyMessageID();
  ASSERT_EQ(FRig.History(id), (std::vector<int>{0, 1}));
  AsThePreviousVersionWroteIt(Journal());
  for (int k = 0; k < GetParam().answeredInDatabase; ++k) {
    FRig.Execute("UPDATE OutgoingMessages SET RefID = ?, Status = 1 WHERE MessageID = ?",
                 {std::to_string(200 + k), std::int64_t{id}});
    FRig.Execute("INSERT INTO MessageStatus (ID, OutgoingMessageID, Status, StatusTime) VALUES (?, ?, 1, ?)",
                 {std::int64_t{100 + k}, std::int64_t{id}, std::string("2024-01-01 00:00:00")});
  }
  const std::size_t before = FRig.Modem().SentPdus().size();

  mailtest::SmtpSink relay(Relay());
  Start();
  // A later mail's PDU shows that the left sends went before it.
  ASSERT_EQ(Send("4790000079", "after"), "0 ok");
  ASSERT_TRUE(Eventually([&] {
    const auto submits = FRig.Submits();
    return !submits.empty() && submits.back().Destination == "4790000079";
  }));
  std::vector<std::string> sentAgain;
  const auto submits = FRig.Submits();
  for (std::size_t k = before; k + 1 < submits.size(); ++k) sentAgain.push_back(submits[k].Text.substr(0, 4));
  EXPECT_EQ(sentAgain, GetParam().sentAgain);
  std::vector<std::string> notices(static_cast<std::size_t>(GetParam().answeredInDatabase),
                                   "(Kavrelo) Message to " + number + " was sent");
  const auto subjects = Subjects(relay, notices.size() + GetParam().sentAgain.size());
  std::size_t owed = 0;
  for (const std::string& subject : subjects) owed += subject == "(Kavrelo) Message to " + number + " was sent";
  EXPECT_EQ(owed, notices.size() + GetParam().sentAgain.size());
  Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Parts, AnsweredLeftSends,
    ::testing::Values(TAnsweredCase{"NoneAnswered", 0, {"2/3 ", "3/3 "}},
                      TAnsweredCase{"SecondAnswered", 1, {"3/3 "}},
                      TAnsweredCase{"BothAnswered", 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The SMS the last run left wait for the modem's set-up; a mail taken while
// the start still waits for the modem waits behind them, and goes out after
// them.
TEST_F(Outcomes, AMailTakenWhileTheModemStartsGoesAfterTheSmsTheLastRunLeft) {
  Settings();
  const std::string number = "4790000073";
  // 400 characters: parts of 151, 151 and 98; the modem answers the first.
  FRig.Modem().Script({PartPdu(number, "2/3 " + std::string(151, 'x')), {}, 1});
  FRig.Modem().Script({servicetesting::GatewayPdu(number, "3/3 " + std::string(98, 'x')), {}, 1});
  Start();
  ASSERT_EQ(Send(number, std::string(400, 'x')), "0 ok");
  ASSERT_TRUE(FRig.Modem().WaitForCommand("AT+CMGS", 3, 30s));
  Stop();
  const std::size_t before = FRig.Submits().size();

  // The modem keeps the next start in its first command until the test answers.
  const std::size_t commands = FRig.Modem().Commands().size();
  FRig.Modem().SetSilent(true);
  FService = std::make_unique<TServiceProcess>();
  ASSERT_TRUE(FService->Started());
  ASSERT_TRUE(Eventually([&] { return servicetesting::PortAnswers(FSmtpPort) || !FService->Running(); }, 60s));
  ASSERT_EQ(Send("4790000079", "after"), "0 ok");
  ASSERT_TRUE(Eventually([&] {
    const auto lines = FRig.Modem().Commands();
    return std::find(lines.begin() + static_cast<std::ptrdiff_t>(commands), lines.end(), "AT") != lines.end();
  }));
  FRig.Modem().SetSilent(false);
  FRig.Modem().WriteRaw("AT\r\r\nOK\r\n");  // the echo and the answer it kept back

  ASSERT_TRUE(Eventually([&] { return FRig.Submits().size() >= before + 3; }, 60s));
  std::vector<std::string> order;
  const auto submits = FRig.Submits();
  for (std::size_t k = before; k < submits.size(); ++k) order.push_back(submits[k].Text.substr(0, 4));
  EXPECT_EQ(order, (std::vector<std::string>{"2/3 ", "3/3 ", "afte"}));
  Stop();
}

// How a run ends with a send left: a stop, or a kill.
struct TEnding {
  const char* name;
  bool kill;
};

void PrintTo(const TEnding& c, std::ostream* os) { *os << c.name; }

class LeftAtTheEnd : public Outcomes, public ::testing::WithParamInterface<TEnding> {
 protected:
  void End() {
    if (!GetParam().kill) return Stop();
    FService->Kill();
    EXPECT_EQ(FService->ExitStatus(), std::nullopt);
  }
  // The texts the modem took from the gateway, from the k-th on, each cut to
  // n; a PDU whose answer never came counts too.
  std::vector<std::string> TextsFrom(std::size_t k, std::size_t n) {
    std::vector<std::string> texts;
    const auto submits = FRig.Submits();
    for (; k < submits.size(); ++k) texts.push_back(submits[k].Text.substr(0, n));
    return texts;
  }
};

// Without a history, a message already sent is sent again from the console;
// the run ends before the modem answers the resend. The row still reads the
// earlier send's status and reference, which is no answer to this send: the
// next start sends it.
TEST_P(LeftAtTheEnd, AResendWithoutAHistoryIsSentAtTheNextStart) {
  Settings([](TSettings& s) { s.LogAllMessagesStatuses = false; });
  const std::string number = "4790000081";
  Start();
  ASSERT_EQ(Send(number, "Again"), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(1));
  const int id = OnlyMessageID();
  ASSERT_TRUE(Eventually([&] { return FRig.StatusOf(id) == 1; }));
  const std::string pdu = servicetesting::GatewayPdu(number, "Again");
  FRig.Modem().Script({pdu, {}, 1});  // the resend's answer never comes
  ASSERT_TRUE(servicetesting::SendControlCommand(FControlPort, "rs " + std::to_string(id)));
  ASSERT_TRUE(FRig.Modem().WaitForCommand("AT+CMGS", 2));
  ASSERT_TRUE(FRig.WaitForPdus(2));
  End();

  Start();
  EXPECT_TRUE(FRig.WaitForPdus(3));
  EXPECT_EQ(TextsFrom(2, 5), (std::vector<std::string>{"Again"}));
  Stop();
}

// Without a history, a part the modem gave up leaves its message failed; the
// run ends while the last part waits for its answer. The next start sends
// that part, and its answer leaves the message failed, not sent.
TEST_P(LeftAtTheEnd, AGivenUpPartKeepsItsMessageFailedWithoutAHistory) {
  Settings([](TSettings& s) { s.LogAllMessagesStatuses = false; });
  const std::string number = "4790000082";
  // 400 characters: parts of 151, 151 and 98 characters.
  const std::string third = servicetesting::GatewayPdu(number, "3/3 " + std::string(98, 'x'));
  FRig.Modem().Script({PartPdu(number, "2/3 " + std::string(151, 'x')), {"+CMS ERROR: 515"}, 7});
  FRig.Modem().Script({third, {}, 1});
  Start();
  ASSERT_EQ(Send(number, std::string(400, 'x')), "0 ok");
  const int id = OnlyMessageID();
  // The first part, the second seven times busy, the third.
  ASSERT_TRUE(FRig.WaitForPdus(9, 60s));
  ASSERT_TRUE(Eventually([&] { return FRig.StatusOf(id) == 1515; }));
  End();

  Start();
  ASSERT_TRUE(FRig.WaitForPdus(10));
  EXPECT_EQ(TextsFrom(8, 4), (std::vector<std::string>{"3/3 ", "3/3 "}));
  ASSERT_TRUE(Eventually([&] { return FRig.Logged("Modem: SMS message sent") == 2; }));
  EXPECT_EQ(FRig.StatusOf(id), 1515);
  Stop();
}

// A status report for the reference the first part got says delivered while
// the other two parts wait for their answers; the run ends. The report is no
// answer to those parts: the next start sends them.
TEST_P(LeftAtTheEnd, AStatusReportAnswersNoPartLeft) {
  Settings();
  const std::string number = "4790000083";
  FRig.Modem().Script({PartPdu(number, "2/3 " + std::string(151, 'x')), {}, 1});
  FRig.Modem().Script({servicetesting::GatewayPdu(number, "3/3 " + std::string(98, 'x')), {}, 1});
  Start();
  ASSERT_EQ(Send(number, std::string(400, 'x')), "0 ok");
  const int id = OnlyMessageID();
  ASSERT_TRUE(FRig.WaitForPdus(3, 60s));
  ASSERT_EQ(FRig.OutgoingValue(id, "RefID"), "171");
  // Reference 171, delivered.
  FRig.Modem().SendStatusReport(servicetesting::CapturedPdu("status-report", "delivered"));
  ASSERT_TRUE(Eventually([&] { return FRig.StatusOf(id) == 2; }));
  End();

  Start();
  ASSERT_TRUE(FRig.WaitForPdus(5));
  EXPECT_EQ(TextsFrom(3, 4), (std::vector<std::string>{"2/3 ", "3/3 "}));
  Stop();
}

// The first part is answered, the other two wait; between the runs the
// message's text would split otherwise (no splitting at all). The parts left
// are the PDUs the journal keeps, whatever today's settings would build: the
// next start sends both, and claims no answer for either.
TEST_P(LeftAtTheEnd, ASettingsChangeBetweenTheRunsClosesNoPartLeft) {
  Settings([](TSettings& s) { s.MailResponseOnSent = true; });
  const std::string number = "4790000084";
  FRig.Modem().Script({PartPdu(number, "2/3 " + std::string(151, 'x')), {}, 1});
  FRig.Modem().Script({servicetesting::GatewayPdu(number, "3/3 " + std::string(98, 'x')), {}, 1});
  {
    mailtest::SmtpSink relay(Relay());
    Start();
    ASSERT_EQ(FRig.SendMail(FSmtpPort, TGatewayRig::Mail(number + "@localhost", "", std::string(400, 'x'),
                                                         "Ann <ann@example.org>"),
                            number + "@localhost"),
              "0 ok");
    ASSERT_TRUE(FRig.WaitForPdus(3, 60s));
    EXPECT_EQ(Subjects(relay, 1), (std::vector<std::string>{"(Kavrelo) Message to " + number + " was sent"}));
    End();
  }
  Settings([](TSettings& s) {
    s.MailResponseOnSent = true;
    s.SplitLargeMails = false;
  });
  mailtest::SmtpSink relay(Relay());
  Start();
  ASSERT_TRUE(FRig.WaitForPdus(5));
  EXPECT_EQ(TextsFrom(3, 4), (std::vector<std::string>{"2/3 ", "3/3 "}));
  EXPECT_EQ(FRig.Logged("Modem: A queued SMS left by the last run was answered before that run ended and is not "
                        "sent again"),
            0);
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Endings, LeftAtTheEnd,
                         ::testing::Values(TEnding{"Stop", false}, TEnding{"Kill", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A status change the database refuses for a cause of its own (here a rule
// of the table), not a lost connection: tried a few times, then set aside
// with the database's reason, and the changes behind it are written.
TEST_F(Outcomes, AStatusChangeTheDatabaseRefusesIsSetAsideAndLaterOnesGoOn) {
  Settings();
  FRig.Execute(
      "CREATE TRIGGER RefuseSent BEFORE UPDATE OF Status ON OutgoingMessages "
      "WHEN NEW.PhoneNumber = '4790000081' AND NEW.Status = 1 "
      "BEGIN SELECT RAISE(ABORT, 'sent rows of this number are refused'); END");
  Start();
  ASSERT_EQ(Send("4790000081", "refused"), "0 ok");
  ASSERT_TRUE(FRig.WaitForLog("Database: Status changes are kept until the database takes them"));
  ASSERT_EQ(Send("4790000082", "later"), "0 ok");
  int later = -1;
  for (const auto& row : FRig.OutgoingRows()) later = row.PhoneNumber == "4790000082" ? row.MessageID : later;
  EXPECT_TRUE(Eventually([&] { return FRig.StatusOf(later) == 1; }, 90s));
  ASSERT_TRUE(FRig.WaitForLog("Database: A status change the database refuses was set aside"));
  const auto entry = FRig.LogEntry("Database: A status change the database refuses was set aside");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Level, 2);
  EXPECT_NE(entry->Details.find("sent rows of this number are refused"), std::string::npos) << entry->Details;
  EXPECT_NE(entry->Details.find("Status: 1"), std::string::npos) << entry->Details;
  Stop();
  EXPECT_EQ(FRig.Logged("Database: A status change the database refuses was set aside"), 1);
}

// A crash after a mail's rows were stored and before its sender heard the
// mail was taken, with its SMS queued or not yet: the sender delivers it
// again, so the next start removes those rows and sends none of their SMS;
// the redelivery is stored and sent once.
struct TCutShortCase {
  const char* name;
  bool queued;
};

void PrintTo(const TCutShortCase& c, std::ostream* os) { *os << c.name; }

class CutShortMail : public Outcomes, public ::testing::WithParamInterface<TCutShortCase> {};

TEST_P(CutShortMail, LeavesNoRowsAndItsRedeliveryIsSentOnce) {
  Settings();
  const std::string number = "4790000091";
  FRig.Modem().Script({servicetesting::GatewayPdu(number, "Once"), {}, 1});  // no answer in the first run
  Start();
  ASSERT_EQ(Send(number, "Once"), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(1));
  FService->Kill();
  EXPECT_EQ(FService->ExitStatus(), std::nullopt);
  ASSERT_EQ(FRig.OutgoingRows().size(), 1u);
  AsACrashBeforeTheMailsAnswerLeftIt(Journal(), GetParam().queued);

  Start();
  EXPECT_TRUE(FRig.WaitForLog("Mail: The rows of a mail the last run did not answer as taken were removed"));
  ASSERT_EQ(Send(number, "Once"), "0 ok");
  const int id = OnlyMessageID();
  EXPECT_TRUE(Eventually([&] { return FRig.StatusOf(id) == 1; })) << FRig.StatusOf(id);
  Stop();
  // The modem's queue is sent in order: a left send of the removed rows would
  // have come before the redelivery's.
  EXPECT_EQ(FRig.OutgoingRows().size(), 1u);
  EXPECT_EQ(FRig.History(id), (std::vector<int>{0, 1}));
  EXPECT_EQ(FRig.Submits().size(), 2u);  // the first run's, unanswered, and the redelivery's
}

INSTANTIATE_TEST_SUITE_P(Crashes, CutShortMail,
                         ::testing::Values(TCutShortCase{"AfterItsSmsWereQueued", true},
                                           TCutShortCase{"BeforeItsSmsWereQueued", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mail to two numbers whose SMS the modem has not answered when the run is
// killed, on a table that holds other rows; the next start finds its N
// record gone (the kill came before it: the sender heard nothing and delivers
// the mail again) or damaged (it may have been written, and the sender told
// the mail was taken), or its S record damaged, with or without its N. Gone:
// exactly the mail's rows and history go, the log names them, none of its SMS
// is sent. Otherwise nothing is lost: its rows stay and its SMS are sent,
// each number's once (from the rows when the record of its SMS is gone, and
// the log names those rows). The other rows keep their status and history.
struct TMailLeftCase {
  const char* name;
  void (*edit)(const std::filesystem::path&);
  bool kept;
  bool unsure;    // the start cannot tell whether its sender was told it was taken
  bool fromRows;  // its SMS are queued again from its rows
};

void PrintTo(const TMailLeftCase& c, std::ostream* os) { *os << c.name; }

class MailLeft : public Outcomes, public ::testing::WithParamInterface<TMailLeftCase> {};

TEST_P(MailLeft, LosesNothingTakenAndNoOtherRow) {
  Settings();
  const auto earlier = EarlierRows();
  ASSERT_EQ(earlier.size(), 2u);
  const std::vector<std::string> numbers{"4790000093", "4790000094"};
  std::size_t before = 0;
  const std::vector<int> ids = MailTwoAndKill(numbers, "Left", earlier, before);
  ASSERT_EQ(ids.size(), 2u);
  GetParam().edit(Journal());

  Start();
  const std::string both = std::to_string(ids[0]) + "," + std::to_string(ids[1]);
  const std::string unsure =
      "Mail: A mail the last run may have answered as taken keeps its rows, a record after it was set aside";
  const std::string fromRows = "Mail: The SMS of a mail that no kept record names are queued again from its rows";
  if (GetParam().kept) {
    const auto sent = SentBeforeALaterMail(before + 1);
    if (GetParam().unsure) {
      const auto entry = FRig.LogEntry(unsure);
      ASSERT_TRUE(entry) << FRig.ReadLog();
      EXPECT_NE(entry->Details.find("Rows kept: " + both + "\r\nSMS left to send: 2"), std::string::npos)
          << entry->Details;
    } else {
      EXPECT_EQ(FRig.Logged(unsure), 0);
    }
    if (GetParam().fromRows) {
      const auto entry = FRig.LogEntry(fromRows);
      EXPECT_TRUE(entry) << FRig.ReadLog();
      if (entry) {
        EXPECT_EQ(entry->Level, 1);
        EXPECT_NE(entry->Details.find("Rows queued again from the database: " + both + "\r\nSMS parts: 2"),
                  std::string::npos)
            << entry->Details;
      }
    } else {
      EXPECT_EQ(FRig.Logged(fromRows), 0);
    }
    std::vector<std::string> left;
    for (const std::string& text : sent) {
      if (text.find("Left") != std::string::npos) left.push_back(text);
    }
    EXPECT_EQ(left, (std::vector<std::string>{numbers[0] + " Left", numbers[1] + " Left"}));
    for (const int id : ids) EXPECT_TRUE(Eventually([&] { return FRig.StatusOf(id) == 1; })) << FRig.StatusOf(id);
    EXPECT_EQ(FRig.Logged("Mail: The rows of a mail the last run did not answer as taken were removed"), 0);
  } else {
    const auto entry = FRig.LogEntry("Mail: The rows of a mail the last run did not answer as taken were removed");
    ASSERT_TRUE(entry) << FRig.ReadLog();
    EXPECT_NE(entry->Details.find("Rows removed, with their status history: " + both), std::string::npos)
        << entry->Details;
    const auto sent = SentBeforeALaterMail(before + 1);
    for (const std::string& text : sent) EXPECT_EQ(text.find("Left"), std::string::npos) << text;
    // A later row may take a removed MessageID again: the rows are looked for
    // by number, and no history row is left without its row.
    std::size_t histories = 0;
    for (const auto& [id, kept] : Kept()) {
      EXPECT_NE(kept.row.PhoneNumber, numbers[0]);
      EXPECT_NE(kept.row.PhoneNumber, numbers[1]);
      histories += kept.history.size();
    }
    EXPECT_EQ(FRig.Count("MessageStatus"), static_cast<int64_t>(histories));
  }
  Stop();
  auto after = Kept();
  for (const auto& [id, kept] : earlier) {
    EXPECT_EQ(after.count(id), 1u) << "MessageId " << id;
    EXPECT_TRUE(after[id] == kept) << "MessageId " << id;
  }
  EXPECT_EQ(FRig.Count("IncommingMessages"), 1);
  if (!GetParam().kept) return;
  // The next start finds nothing of it left to send.
  const std::size_t sentBefore = FRig.Submits().size();
  Start();
  EXPECT_EQ(SentBeforeALaterMail(sentBefore), std::vector<std::string>{});
  Stop();
  for (const int id : ids) EXPECT_EQ(FRig.StatusOf(id), 1) << "MessageId " << id;
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, MailLeft,
    ::testing::Values(
        TMailLeftCase{"KilledBeforeItsAnswer", [](const std::filesystem::path& f) { AsACrashBeforeTheMailsAnswerLeftIt(f, true); },
                      false, false, false},
        TMailLeftCase{"ItsAnswerRecordDamaged", WithTheMailsAnswerDamaged, true, true, false},
        TMailLeftCase{"ItsSmsRecordDamaged",
                      [](const std::filesystem::path& f) { WithTheMailsSmsRecordDamaged(f, true); }, true, false,
                      true},
        TMailLeftCase{"KilledAfterItsSmsRecordDamaged",
                      [](const std::filesystem::path& f) { WithTheMailsSmsRecordDamaged(f, false); }, true, true,
                      true},
        TMailLeftCase{"KilledAtTheStartBeforeItsRowsWereQueuedAgain", AsAKillAtTheStartLeftTheMailsRowsToSend, true,
                      false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A table whose PhoneNumber is a fixed-width column hands the number back
// padded with blanks: the SMS a start queues again from a mail's rows go to
// the number all the same, not refused as unsendable.
TEST_F(Outcomes, AMailsSmsQueuedAgainFromPaddedRowsAreSent) {
  Settings();
  const auto earlier = EarlierRows();
  const std::vector<std::string> numbers{"4790000096", "4790000097"};
  std::size_t before = 0;
  const std::vector<int> ids = MailTwoAndKill(numbers, "Padded", earlier, before);
  ASSERT_EQ(ids.size(), 2u);
  WithTheMailsSmsRecordDamaged(Journal(), true);
  for (const int id : ids) {
    FRig.Execute("UPDATE OutgoingMessages SET PhoneNumber = PhoneNumber || '          ' WHERE MessageID = ?",
                 {std::int64_t{id}});
  }

  Start();
  const auto sent = SentBeforeALaterMail(before + 1);
  std::vector<std::string> left;
  for (const std::string& text : sent) {
    if (text.find("Padded") != std::string::npos) left.push_back(text);
  }
  EXPECT_EQ(left, (std::vector<std::string>{numbers[0] + " Padded", numbers[1] + " Padded"})) << FRig.ReadLog();
  EXPECT_EQ(FRig.Logged("Message could not be built as SMS"), 0);
  for (const int id : ids) EXPECT_TRUE(Eventually([&] { return FRig.StatusOf(id) == 1; })) << FRig.StatusOf(id);
  Stop();
}

// The previous version wrote an answer to the row before its history row; a
// kill in between leaves a send whose answer the row alone shows. The start
// after the upgrade does not send it again and posts the notice it owes.
TEST_F(Outcomes, APreviousVersionsSendAnsweredInItsRowOnlyIsNotSentAgain) {
  Settings([](TSettings& s) { s.MailResponseOnSent = true; });
  const auto earlier = EarlierRows();
  const std::string number = "4790000095";
  FRig.Modem().Script({servicetesting::GatewayPdu(number, "Row"), {}, 1});
  const std::size_t before = FRig.Submits().size();
  ASSERT_EQ(FRig.SendMail(FSmtpPort, TGatewayRig::Mail(number + "@localhost", "", "Row", "Ann <ann@example.org>"),
                          number + "@localhost"),
            "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(before + 1));
  FService->Kill();
  EXPECT_EQ(FService->ExitStatus(), std::nullopt);
  int id = -1;
  for (const auto& [messageID, kept] : Kept()) id = earlier.count(messageID) == 0 ? messageID : id;
  ASSERT_EQ(FRig.History(id), (std::vector<int>{0}));
  AsThePreviousVersionWroteIt(Journal());
  FRig.Execute("UPDATE OutgoingMessages SET RefID = '200', Status = 1 WHERE MessageID = ?", {std::int64_t{id}});

  mailtest::SmtpSink relay(Relay());
  Start();
  EXPECT_TRUE(SentBeforeALaterMail(before + 1).empty());
  // The earlier mail's notice, kept while no relay listened, may come too.
  const auto subjects = Subjects(relay, 1);
  EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "(Kavrelo) Message to " + number + " was sent"), 1);
  Stop();
  EXPECT_EQ(FRig.StatusOf(id), 1);
  const auto after = Kept();
  for (const auto& [messageID, kept] : earlier) EXPECT_TRUE(after.at(messageID) == kept) << "MessageId " << messageID;
}

// The same crash after the modem answered the mail's SMS (its answer kept,
// its row not yet written): that SMS is never un-recorded, so its row stays,
// takes the answer, is not sent again, and the log says why.
TEST_F(Outcomes, ACutShortMailWhoseSmsTheModemAnsweredKeepsItsRows) {
  Settings();
  const std::string number = "4790000092";
  FRig.Modem().Script({servicetesting::GatewayPdu(number, "Kept"), {}, 1});
  Start();
  ASSERT_EQ(Send(number, "Kept"), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(1));
  const int id = OnlyMessageID();
  FService->Kill();
  EXPECT_EQ(FService->ExitStatus(), std::nullopt);
  AsACrashBeforeTheMailsAnswerLeftIt(Journal(), true, "A " + std::to_string(id) + " 5 1");

  Start();
  EXPECT_TRUE(FRig.WaitForLog(
      "Mail: A mail the last run did not answer as taken keeps its rows, the modem answered one of its SMS"));
  EXPECT_TRUE(Eventually([&] { return FRig.StatusOf(id) == 1; })) << FRig.StatusOf(id);
  Stop();
  EXPECT_EQ(FRig.OutgoingRows().size(), 1u);
  EXPECT_EQ(FRig.History(id), (std::vector<int>{0, 1}));
  EXPECT_EQ(FRig.Submits().size(), 1u);
}

}  // namespace
