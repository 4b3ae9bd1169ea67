// The real KavreloService30 program and the received SMS on its modem (the
// emulator) when a stop or a kill falls on a listing, reading is switched off,
// the record of the SMS it leaves alone is damaged, or the SIM fills up: no
// SMS of the gateway's is lost, and none of another's is acted on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceProcess.h"
#include "ServiceTesting.h"
#include "uLeftAloneSms.h"

using namespace std::chrono_literals;
using servicetesting::DeliverPdu;
using servicetesting::Eventually;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;

namespace {

// A user who gets every received SMS forwarded by SMS to 4790000002.
const std::string kEveryoneBySms =
    "INSERT INTO Users (userId, userAlias, userMail, userPhone, userName, smsOnSms, mailOnSms) "
    "VALUES (1, '*', '', '4790000002', 'Everything', 1, 0)";

const std::string kSetAside = "Run files: A file kept across runs was damaged";

class ReceivedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
    Rig(servicetesting::TestModemOptions());
  }
  void TearDown() override {
    FService.reset();
    FRig.reset();
    unsetenv("KAVRELO_CONTROL_PORT");
  }
  void Rig(const emulator::ModemOptions& options, const std::function<void(TSettings&)>& change = {}) {
    FService.reset();
    FRig.reset();
    FRig = std::make_unique<TGatewayRig>(options);
    FRig->WriteSettings(servicetesting::FreePort(), change);
    FRig->Db().Execute(kEveryoneBySms);
  }
  std::filesystem::path Run() const { return FRig->Root() / "run"; }

  // Starts the program and waits for this run's own running state.
  void Start() {
    FService = std::make_unique<TServiceProcess>();
    ASSERT_TRUE(FService->Started());
    ASSERT_TRUE(Eventually(
        [&] {
          return servicetesting::ReportsRunning(*FService) || !FService->Running();
        },
        60s));
    ASSERT_TRUE(FService->Running()) << FRig->ReadLog();
  }
  void Stop() {
    FService->Terminate();
    EXPECT_EQ(FService->ExitStatus(), 0);
  }
  // The program has listed the unread SMS: once it has judged the SIM's
  // read ones, it lists the unread ones after them.
  bool Judged(int times = 1) { return FRig->Modem().WaitForCommand("AT+CMGL=0", times, 30s); }

  // How many SMS went out to the forwarding user, by text.
  std::map<std::string, int> Forwarded() {
    std::map<std::string, int> texts;
    for (const auto& submit : FRig->Submits()) ++texts[submit.Text];
    return texts;
  }

  // A "*" command that records each text it runs for.
  std::filesystem::path AddRecordingCommand() {
    const auto script = FRig->Root() / "run.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> \"$0.rec\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    FRig->AddCommand(1, "*", script.string(), "%rawtext", -1);
    return script;
  }
  // The run stores and forwards the SMS, the modem refuses its delete, and
  // the run is killed; the record is then made to say what a kill in the
  // instant of its store leaves: the SMS as about to be stored.
  void KillInItsHandling(const std::string& pdu) {
    FRig->Modem().Script({"AT+CMGD", {"+CMS ERROR: 500"}});
    Start();
    ASSERT_TRUE(Judged());
    FRig->Modem().AnnounceMessage(FRig->Modem().StoreMessage(pdu));
    ASSERT_TRUE(FRig->Modem().WaitForCommand("AT+CMGD=", 1, 30s));
    ASSERT_TRUE(FRig->WaitForPdus(1));
    FService->Kill();
    EXPECT_EQ(FService->ExitStatus(), std::nullopt);
    TLeftAloneSms record;
    TLeftAloneSms::TOpened opened;
    record.Open(Run() / "Kavrelo30.leftalone", {}, opened);
    ASSERT_TRUE(record.HasSim());
    std::string error;
    ASSERT_TRUE(record.BeginHandling({1, pdu}, 0, error)) << error;
  }

  static std::string Runs(const std::filesystem::path& script) {
    std::ifstream recorded(script.string() + ".rec");
    std::stringstream text;
    text << recorded.rdbuf();
    return text.str();
  }
  // The "*" command of AddRecordingCommand was started once per line of
  // Expected (the log says so as it starts it), and the runs it recorded are
  // Expected once the shells started are through: a loaded machine may start
  // one after the program stopped.
  void ExpectRuns(const std::filesystem::path& script, const std::string& Expected) {
    EXPECT_EQ(FRig->Logged("Executed command (*) (Execution succeeded)"),
              std::count(Expected.begin(), Expected.end(), '\n'))
        << FRig->ReadLog();
    EXPECT_TRUE(Eventually([&] { return Runs(script) == Expected; }, 60s)) << Runs(script);
  }

  std::string RecordText() const {
    std::ifstream file(Run() / "Kavrelo30.leftalone");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Rows the tables hold before a case: a mail's SMS sent, and an SMS
  // received and forwarded by SMS by a run of its own.
  void SeedRows() {
    FRig->Execute(
        "INSERT INTO OutgoingMessages (ID, MessageID, FromAddress, PhoneNumber, Body, Status) "
        "VALUES (40, 40, 'ann@example.org', '4790000072', 'sent by mail', 1)");
    Start();
    ASSERT_TRUE(Judged());
    FRig->Modem().AnnounceMessage(FRig->Modem().StoreMessage(DeliverPdu("4591000009", "earlier")));
    ASSERT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 60s)) << FRig->ReadLog();
    ASSERT_TRUE(FRig->WaitForPdus(1, 60s));
    ASSERT_TRUE(Eventually([&] { return FRig->StatusOf(41) > 0; }, 60s));
    Stop();
  }

  // Starts the program, and an SMS arrives that it stores, forwards and
  // deletes: Index is where it was, which the SIM gives the next SMS again.
  void StartAndHandle(const std::string& pdu, const std::string& text, int& Index) {
    const int listings = FRig->Modem().CountCommands("AT+CMGL=0");
    const int forwarded = Forwarded()[text];
    Start();
    ASSERT_TRUE(Judged(listings + 1));
    Index = FRig->Modem().StoreMessage(pdu);
    FRig->Modem().AnnounceMessage(Index);
    ASSERT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 60s)) << FRig->ReadLog();
    ASSERT_TRUE(Eventually([&] { return Forwarded()[text] == forwarded + 1; }, 60s));
    ASSERT_TRUE(Eventually([&] { return RecordText().find(pdu) == std::string::npos; }, 60s)) << RecordText();
  }

  // No outgoing row is at status 0.
  bool NoRowWaits() {
    const auto rows = FRig->OutgoingRows();
    return std::none_of(rows.begin(), rows.end(), [](const auto& row) { return row.Status == 0; });
  }

  // The next start after a twin of "alert" was left on the SIM stores,
  // forwards and deletes it: two rows alike beside the seeded one.
  void ExpectTheTwinHandledByTheNextStart() {
    Start();
    EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 60s)) << FRig->ReadLog();
    EXPECT_TRUE(FRig->WaitForPdus(3, 60s));
    Stop();
    EXPECT_EQ(FRig->IncomingRows(),
              (std::vector<std::string>{"4591000009|earlier", "4591000001|alert", "4591000001|alert"}))
        << FRig->ReadLog();
    EXPECT_EQ(Forwarded()["alert"], 2);
  }

  std::unique_ptr<TGatewayRig> FRig;
  std::unique_ptr<TServiceProcess> FService;
};

// A dozen unread SMS are listed, so marked read, and the program is stopped
// or killed a moment later, while it handles them. The next start stores,
// forwards and deletes every one; a kill may send the forward of the one SMS
// it was storing twice, a stop none. A modem that does not tell the SIM's
// identity, in either run, is taken as telling the same SIM.
TEST_F(ReceivedProgram, AStopOrAKillInAListingLosesNoSms) {
  struct TCase {
    const char* Name;
    bool Kill;
    std::string FirstIdentity, NextIdentity;  // empty: the modem answers ERROR
  };
  const std::string sim = "240990000000001";
  for (const TCase& test : {TCase{"stopped", false, sim, sim}, TCase{"killed", true, sim, sim},
                            TCase{"stopped, then no identity", false, sim, ""},
                            TCase{"killed, no identity, then one", true, "", sim}}) {
    SCOPED_TRACE(test.Name);
    Rig(servicetesting::TestModemOptions());
    FRig->Modem().SetIdentity(test.FirstIdentity);
    Start();
    ASSERT_TRUE(Judged());
    std::vector<std::string> texts;
    for (int i = 1; i <= 12; ++i) {
      texts.push_back("sms number " + std::to_string(i));
      FRig->Modem().StoreMessage(DeliverPdu("45910000" + std::to_string(10 + i), texts.back()));
    }
    FRig->Modem().AnnounceMessage(1);
    auto allRead = [&] {
      const auto messages = FRig->Modem().Messages();
      return std::all_of(messages.begin(), messages.end(), [](const auto& m) { return m.status == 1; });
    };
    ASSERT_TRUE(FRig->Modem().WaitUntil(allRead));
    std::this_thread::sleep_for(20ms);
    if (test.Kill) {
      FService->Kill();
      EXPECT_EQ(FService->ExitStatus(), std::nullopt);
    } else {
      Stop();
      const auto stored = FRig->Count("IncommingMessages");
      // None is dropped silently: the stop says what it left.
      if (stored < 12) {
        const auto entries = FRig->LogEntries();
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
          return entry.Message.rfind("Stop: ", 0) == 0 &&
                 entry.Message.find(" received SMS listed and not handled are left on the modem for the next start") !=
                     std::string::npos;
        })) << stored << " stored\n"
            << FRig->ReadLog();
      }
    }
    FRig->Modem().SetIdentity(test.NextIdentity);
    const std::size_t left = FRig->Modem().Messages().size();
    Start();
    EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 60s))
        << left << " left by the first run\n"
        << FRig->ReadLog();
    EXPECT_TRUE(Eventually([&] { return FRig->Count("IncommingMessages") == 12; }, 30s));
    EXPECT_TRUE(FRig->WaitForPdus(12, 30s));
    std::this_thread::sleep_for(2s);
    Stop();
    EXPECT_EQ(FRig->Count("IncommingMessages"), 12);
    const auto forwarded = Forwarded();
    int twice = 0;
    for (const std::string& text : texts) {
      const int count = forwarded.count(text) ? forwarded.at(text) : 0;
      EXPECT_GE(count, 1) << text;
      EXPECT_LE(count, 2) << text;
      if (count == 2) ++twice;
    }
    EXPECT_LE(twice, test.Kill ? 1 : 0) << FRig->ReadLog();
    EXPECT_FALSE(FRig->LogEntry("Modem: SMS messages read before the service listed them are left alone on the modem (" +
                                std::to_string(left) + ")"));
  }
}

// While reading is switched off nothing is listed: the SMS stay unread on the
// modem, also one announced meanwhile, and the first start with reading on
// handles them all.
TEST_F(ReceivedProgram, SmsWaitUnreadWhileReadingIsOffAndAreHandledOnceItIsOn) {
  Rig(servicetesting::TestModemOptions(), [](TSettings& s) { s.getIncommingMessages = false; });
  FRig->Modem().StoreMessage(DeliverPdu("4591000001", "first"));
  FRig->Modem().StoreMessage(DeliverPdu("4591000002", "second"));
  Start();
  ASSERT_TRUE(FRig->Modem().WaitForCommand("AT+CSQ", 1, 30s));
  FRig->Modem().AnnounceMessage(FRig->Modem().StoreMessage(DeliverPdu("4591000003", "third")));
  std::this_thread::sleep_for(2s);
  Stop();
  EXPECT_EQ(FRig->Modem().CountCommands("AT+CMGL"), 0);
  ASSERT_EQ(FRig->Modem().Messages().size(), 3u);
  for (const auto& message : FRig->Modem().Messages()) EXPECT_EQ(message.status, 0);
  EXPECT_EQ(FRig->Count("IncommingMessages"), 0);

  FRig->WriteSettings(servicetesting::FreePort(), [](TSettings& s) { s.getIncommingMessages = true; });
  Start();
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 30s)) << FRig->ReadLog();
  EXPECT_TRUE(FRig->WaitForPdus(3));
  Stop();
  EXPECT_EQ(FRig->IncomingRows(), (std::vector<std::string>{"4591000001|first", "4591000002|second",
                                                            "4591000003|third"}));
  EXPECT_EQ(FRig->Submits().size(), 3u);
}

// The record of the SMS left alone, or the last version's list of the
// gateway's SMS, cut or damaged in every way: the start goes on, one error
// entry names the file and says what happens to the read SMS, and they are
// stored, forwarded and deleted, without a command for any the file may have
// named as another's.
TEST_F(ReceivedProgram, ACutOrDamagedRecordLosesNoSmsAndRunsNoOldCommand) {
  const std::string first = DeliverPdu("4591000001", "first");
  const std::string second = DeliverPdu("4591000002", "second");
  struct TCase {
    const char* Name;
    bool Legacy;  // the last version's list, else the record
    std::function<void(const std::filesystem::path&)> Damage;
    std::string Runs;  // the command's runs, in order
  };
  const std::vector<TCase> cases = {
      {"list with its last line cut", true,
       [&](const std::filesystem::path& file) {
         std::ofstream(file) << "1 " << first << "\n2 " << second.substr(0, 4);
       },
       "first\n"},
      {"list of garbage", true, [](const std::filesystem::path& file) { std::ofstream(file) << "\x01garbage\x7f\n"; },
       ""},
      {"list that is a folder", true, [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
       ""},
      {"record with its last line cut", false,
       [&](const std::filesystem::path& file) {
         {
           TLeftAloneSms record;
           TLeftAloneSms::TOpened opened;
           record.Open(file, {}, opened);
           std::string error;
           ASSERT_TRUE(record.Reset("240990000000001", {{1, first}}, {}, error)) << error;
         }
         std::filesystem::resize_file(file, std::filesystem::file_size(file) - 20);
       },
       ""},
      {"record of garbage", false, [](const std::filesystem::path& file) { std::ofstream(file) << "#kavrelo-records 1\nnothing\n"; },
       ""},
      // Unreadable to an ordinary user; as root its line is no record.
      {"record with mode 0000", false,
       [](const std::filesystem::path& file) {
         std::ofstream(file) << "#kavrelo-records 1\nunreadable\n";
         std::filesystem::permissions(file, std::filesystem::perms::none);
       },
       ""},
      {"record that is a link", false,
       [](const std::filesystem::path& file) {
         std::ofstream(file.string() + ".target") << "#kavrelo-records 1\n";
         std::filesystem::create_symlink(file.string() + ".target", file);
       },
       ""},
      {"record with an overlong line", false,
       [](const std::filesystem::path& file) { std::ofstream(file) << std::string(4 << 20, '7') << "\n"; }, ""},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    Rig(servicetesting::TestModemOptions(), [](TSettings& s) { s.UseCommands = true; });
    const auto script = AddRecordingCommand();
    std::filesystem::create_directories(Run());
    const auto file = Run() / (test.Legacy ? "Kavrelo30.listed" : "Kavrelo30.leftalone");
    test.Damage(file);
    FRig->Modem().StoreMessage(first, 1);
    FRig->Modem().StoreMessage(second, 1);
    Start();
    EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 30s)) << FRig->ReadLog();
    EXPECT_TRUE(FRig->WaitForPdus(2));
    ASSERT_TRUE(Judged());
    Stop();
    EXPECT_EQ(FRig->IncomingRows(), (std::vector<std::string>{"4591000001|first", "4591000002|second"}));
    EXPECT_EQ(FRig->Submits().size(), 2u);
    ExpectRuns(script, test.Runs);
    int entries = 0;
    for (const auto& each : FRig->LogEntries()) {
      if (each.Message.rfind(kSetAside, 0) != 0) continue;
      ++entries;
      EXPECT_NE(each.Details.find("File: " + file.string()), std::string::npos) << each.Details;
      EXPECT_NE(each.Details.find("no command runs for them"), std::string::npos) << each.Details;
    }
    EXPECT_EQ(entries, 1) << FRig->ReadLog();
  }
}

// A run that is killed as it stores an SMS leaves the SMS read on the modem,
// noted as being handled: the next start sends its forwards (again, at
// worst) and deletes it, and stores it no second time.
TEST_F(ReceivedProgram, AKillAfterAnSmsIsStoredLosesNoneOfItsForwards) {
  const std::string pdu = DeliverPdu("4591000001", "stored, then killed");
  ASSERT_NO_FATAL_FAILURE(KillInItsHandling(pdu));
  Start();
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 30s)) << FRig->ReadLog();
  EXPECT_TRUE(FRig->WaitForPdus(2));
  Stop();
  EXPECT_EQ(FRig->IncomingRows(), std::vector<std::string>{"4591000001|stored, then killed"});
  EXPECT_EQ(Forwarded()["stored, then killed"], 2);
  EXPECT_TRUE(FRig->LogEntry(
      "Modem: SMS message was stored before a stop or a crash ended its handling, it is handled again"));
}

// Read SMS on the SIM before the program first listed it are a phone's: when
// they leave the SIM nearly full, a warning says how many there are and how
// much room is left.
TEST_F(ReceivedProgram, ASimNearlyFullOfAPhonesSmsIsWarnedOf) {
  auto options = servicetesting::TestModemOptions();
  options.storeCapacity = 10;
  Rig(options);
  for (int i = 1; i <= 9; ++i) FRig->Modem().StoreMessage(DeliverPdu("459100000" + std::to_string(i), "old"), 1);
  Start();
  const std::string warning = "Modem: The SIM is nearly full, and holds SMS the service leaves alone";
  ASSERT_TRUE(FRig->WaitForLog(warning, 30s)) << FRig->ReadLog();
  const auto entry = FRig->LogEntry(warning);
  EXPECT_EQ(entry->Level, 1);
  EXPECT_NE(entry->Details.find("Left alone: 9\r\n"), std::string::npos) << entry->Details;
  EXPECT_NE(entry->Details.find("Room left: 1 of 10"), std::string::npos) << entry->Details;
  Stop();
  EXPECT_EQ(FRig->Count("IncommingMessages"), 0);
  EXPECT_EQ(FRig->Modem().Messages().size(), 9u);
  EXPECT_EQ(FRig->Logged(warning), 1);
}

// Another SIM put in while the program was stopped is new: the SMS read on
// it are a phone's and left alone, though the record knew none of them.
TEST_F(ReceivedProgram, TheReadSmsOfASwappedSimAreLeftAlone) {
  Start();
  ASSERT_TRUE(Judged());
  Stop();
  FRig->Modem().SetIdentity("240990000000002");
  FRig->Modem().StoreMessage(DeliverPdu("4591000001", "read on a phone"), 1);
  FRig->Modem().StoreMessage(DeliverPdu("4591000002", "read on a phone too"), 1);
  Start();
  ASSERT_TRUE(Judged(2));
  Stop();
  EXPECT_TRUE(FRig->LogEntry("Modem: SMS messages read before the service listed them are left alone on the modem (2)"));
  EXPECT_EQ(FRig->Count("IncommingMessages"), 0);
  EXPECT_EQ(FRig->Modem().Messages().size(), 2u);
  EXPECT_TRUE(FRig->Modem().SentPdus().empty());
}

// The last version's list of the gateway's read SMS is honoured at the first
// start: the SMS it names is finished, any other read one left alone, and the
// list gives way to the record.
TEST_F(ReceivedProgram, TheLastVersionsListIsHonouredOnce) {
  const std::string ours = DeliverPdu("4591000001", "the gateway's");
  const std::string phones = DeliverPdu("4591000002", "a phone's");
  FRig->Modem().StoreMessage(ours, 1);
  FRig->Modem().StoreMessage(phones, 1);
  std::filesystem::create_directories(Run());
  std::ofstream(Run() / "Kavrelo30.listed") << "1 " << ours << "\n";
  Start();
  ASSERT_TRUE(Judged());
  EXPECT_TRUE(FRig->WaitForPdus(1));
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().size() == 1; }));
  Stop();
  EXPECT_EQ(FRig->IncomingRows(), std::vector<std::string>{"4591000001|the gateway's"});
  ASSERT_EQ(FRig->Modem().Messages().size(), 1u);
  EXPECT_EQ(FRig->Modem().Messages()[0].pdu, phones);
  EXPECT_FALSE(std::filesystem::exists(Run() / "Kavrelo30.listed"));
  EXPECT_TRUE(std::filesystem::is_regular_file(Run() / "Kavrelo30.leftalone"));
  EXPECT_FALSE(FRig->LogEntry(kSetAside));
}

}  // namespace

// An SMS is handled and deleted, and one alike (a device that sent one alert
// twice) takes its index and is listed, so read; then the program is killed
// or stopped before it handles it. The next start stores, forwards and acts
// on it as the new SMS it is: the first one's note ended with its delete.
TEST_F(ReceivedProgram, AnSmsAlikeAtTheIndexOfOneDeletedIsANewOne) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    Rig(servicetesting::TestModemOptions(), [](TSettings& s) { s.UseCommands = true; });
    const auto script = AddRecordingCommand();
    ASSERT_NO_FATAL_FAILURE(SeedRows());
    const std::string pdu = DeliverPdu("4591000001", "alert");
    int index = 0;
    ASSERT_NO_FATAL_FAILURE(StartAndHandle(pdu, "alert", index));
    if (kill) {
      FService->Kill();
      EXPECT_EQ(FService->ExitStatus(), std::nullopt);
    } else {
      Stop();
    }
    ASSERT_EQ(FRig->Modem().StoreMessage(pdu, 1), index);

    ExpectTheTwinHandledByTheNextStart();
    ExpectRuns(script, "earlier\nalert\nalert\n");
    EXPECT_EQ(FRig->Logged("Modem: SMS message was stored before, it is deleted from the modem"), 0);
  }
}

// A kill falls after the row of an SMS's forward by SMS is stored and before
// its send is kept: the next start removes that row and forwards the SMS
// anew, so no row waits at status 0 for good. What the kill leaves is made
// from a run whose delete the modem refused: the SMS noted as stored, its
// forward's row set back to status 0, and no send of it kept.
TEST_F(ReceivedProgram, AKillBeforeAForwardIsSentLeavesNoRowWaiting) {
  ASSERT_NO_FATAL_FAILURE(SeedRows());
  const std::string pdu = DeliverPdu("4591000001", "cut short");
  FRig->Modem().Script({"AT+CMGD", {"+CMS ERROR: 500"}});
  const int listings = FRig->Modem().CountCommands("AT+CMGL=0");
  const int deletes = FRig->Modem().CountCommands("AT+CMGD=");
  Start();
  ASSERT_TRUE(Judged(listings + 1));
  const int index = FRig->Modem().StoreMessage(pdu);
  FRig->Modem().AnnounceMessage(index);
  ASSERT_TRUE(FRig->Modem().WaitForCommand("AT+CMGD=", deletes + 1, 60s));
  ASSERT_TRUE(FRig->WaitForPdus(2, 60s));
  auto forwards = [&] {
    std::vector<servicetesting::TRow> rows;
    for (const auto& row : FRig->OutgoingRows())
      if (row.Body == "cut short") rows.push_back(row);
    return rows;
  };
  ASSERT_TRUE(Eventually([&] { return forwards().size() == 1 && forwards().front().Status != 0; }, 60s));
  Stop();
  const int id = forwards().front().MessageID;
  FRig->Execute("UPDATE OutgoingMessages SET Status = 0, RefID = -1 WHERE MessageID = ?", {std::to_string(id)});
  {
    TLeftAloneSms record;
    TLeftAloneSms::TOpened opened;
    record.Open(Run() / "Kavrelo30.leftalone", {}, opened);
    std::string error;
    ASSERT_TRUE(record.Stored({index, pdu}, error)) << error;
  }

  Start();
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 60s)) << FRig->ReadLog();
  EXPECT_TRUE(FRig->WaitForPdus(3, 60s));
  EXPECT_TRUE(Eventually([&] { return NoRowWaits(); }, 60s));
  Stop();
  const auto rows = forwards();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows.front().Status, 0);
  EXPECT_EQ(FRig->Count("OutgoingMessages"), 3);
  EXPECT_EQ(FRig->OutgoingValue(40, "Body"), "sent by mail");
  EXPECT_EQ(FRig->IncomingRows(), (std::vector<std::string>{"4591000009|earlier", "4591000001|cut short"}));
  EXPECT_EQ(Forwarded()["cut short"], 2);
}

// An SMS is handled and deleted; one alike (a device that sent one alert
// twice) takes its index and is listed, and the program is killed as it
// handles it, between its note and its row. What the kill leaves is made
// deterministic by a database that refuses the twin's row: its note says it
// was about to be stored, and the table holds one row alike, the first's.
// The next start stores the twin, as the row it finds is not its own.
TEST_F(ReceivedProgram, ATwinAboutToBeStoredIsNotTakenForTheRowOfTheOneBefore) {
  ASSERT_NO_FATAL_FAILURE(SeedRows());
  const std::string pdu = DeliverPdu("4591000001", "alert");
  int index = 0;
  ASSERT_NO_FATAL_FAILURE(StartAndHandle(pdu, "alert", index));
  FRig->Execute(
      "CREATE TRIGGER Refuse BEFORE INSERT ON IncommingMessages WHEN NEW.Body = 'alert' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_EQ(FRig->Modem().StoreMessage(pdu), index);
  FRig->Modem().AnnounceMessage(index);
  ASSERT_TRUE(FRig->WaitForLog(
      "Modem: SMS message could not be stored, it stays on the modem until the database takes it", 60s))
      << FRig->ReadLog();
  FService->Kill();
  EXPECT_EQ(FService->ExitStatus(), std::nullopt);
  FRig->Execute("DROP TRIGGER Refuse");
  EXPECT_NE(RecordText().find(pdu), std::string::npos) << RecordText();

  ExpectTheTwinHandledByTheNextStart();
  EXPECT_EQ(FRig->Logged("Modem: SMS message was stored before a stop or a crash ended its handling, it is handled "
                         "again"),
            0);
  EXPECT_EQ(FRig->OutgoingValue(40, "Body"), "sent by mail");
}

// A kill left one SMS noted as about to be stored and its twin at a lower
// index listed, so read, with no note: the next start stores the twin first
// in its listing, and that row is not taken for the noted SMS's own.
TEST_F(ReceivedProgram, ATwinStoredEarlierInTheListingIsNotTheRowOfTheNotedOne) {
  ASSERT_NO_FATAL_FAILURE(SeedRows());
  const std::string pdu = DeliverPdu("4591000001", "alert");
  ASSERT_EQ(FRig->Modem().StoreMessage(pdu, 1), 1);
  ASSERT_EQ(FRig->Modem().StoreMessage(pdu, 1), 2);
  {
    TLeftAloneSms record;
    TLeftAloneSms::TOpened opened;
    record.Open(Run() / "Kavrelo30.leftalone", {}, opened);
    std::string error;
    ASSERT_TRUE(record.BeginHandling({2, pdu}, 0, error)) << error;
  }
  ExpectTheTwinHandledByTheNextStart();
}

// The same with a real kill, right after the modem answers the listing that
// shows the twin: wherever the kill falls, the next start stores it once.
// KAVRELO_TWIN_TRIALS sets how many times (3 unless told).
TEST_F(ReceivedProgram, ATwinKilledRightAfterItsListingIsStoredOnce) {
  const char* told = std::getenv("KAVRELO_TWIN_TRIALS");
  const int trials = told ? std::max(1, std::atoi(told)) : 3;
  ASSERT_NO_FATAL_FAILURE(SeedRows());
  int lost = 0;
  for (int trial = 1; trial <= trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string text = "alert " + std::to_string(trial);
    const std::string pdu = DeliverPdu("4591000001", text);
    int index = 0;
    ASSERT_NO_FATAL_FAILURE(StartAndHandle(pdu, text, index));
    const int shown = FRig->Modem().CountCommands("AT+CMGL=0");
    ASSERT_EQ(FRig->Modem().StoreMessage(pdu), index);
    FRig->Modem().AnnounceMessage(index);
    ASSERT_TRUE(FRig->Modem().WaitForCommand("AT+CMGL=0", shown + 1, 60s));
    FService->Kill();
    EXPECT_EQ(FService->ExitStatus(), std::nullopt);

    Start();
    EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 60s)) << FRig->ReadLog();
    EXPECT_TRUE(Eventually([&] { return Forwarded()[text] >= 2; }, 60s));
    Stop();
    const auto rows = FRig->IncomingRows();
    lost += 2 - static_cast<int>(std::count(rows.begin(), rows.end(), "4591000001|" + text));
  }
  EXPECT_EQ(lost, 0) << "of " << trials << " trials";
  EXPECT_EQ(FRig->IncomingRows().front(), "4591000009|earlier");
}

// A forward's MessageID is noted before its row is stored; a kill in
// between leaves it unused, and the next run gives it to a mail (whose rows
// wait at status 0: sending is off). When the SMS is handled again the
// mail's row stays: only a row that is that SMS's forward is removed.
TEST_F(ReceivedProgram, AForwardsNotedIdGivenToAMailLeavesTheMailsRow) {
  const std::uint16_t smtpPort = servicetesting::FreePort();
  auto settings = [&](bool reading) {
    FRig->WriteSettings(smtpPort, [&](TSettings& s) {
      s.ForwardIncommingMessages = false;
      s.getIncommingMessages = reading;
    });
  };
  settings(true);
  ASSERT_NO_FATAL_FAILURE(SeedRows());
  ASSERT_EQ(FRig->Count("OutgoingMessages"), 2);  // MessageIDs 40 and 41
  const std::string pdu = DeliverPdu("4591000001", "noted");
  const int index = FRig->Modem().StoreMessage(pdu, 1);
  FRig->Execute(
      "INSERT INTO IncommingMessages (ID, PhoneNumber, Body, ServiceCenterTimeStamp) "
      "VALUES (7, '4591000001', 'noted', '')");
  {
    TLeftAloneSms record;
    TLeftAloneSms::TOpened opened;
    record.Open(Run() / "Kavrelo30.leftalone", {}, opened);
    std::string error;
    ASSERT_TRUE(record.BeginHandling({index, pdu}, 1, error)) << error;
    ASSERT_TRUE(record.Stored({index, pdu}, error)) << error;
    ASSERT_TRUE(record.Forward({index, pdu}, 42, error)) << error;
  }
  settings(false);
  Start();
  ASSERT_EQ(FRig->SendMailAs(smtpPort, TGatewayRig::Mail("4792000501@localhost", "", "the mail's"),
                             "ann@example.org", {"4792000501@localhost"}),
            "0 ok");
  Stop();
  ASSERT_EQ(FRig->OutgoingValue(42, "Body"), "the mail's");

  settings(true);
  Start();
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 60s)) << FRig->ReadLog();
  EXPECT_TRUE(Eventually([&] { return Forwarded()["noted"] == 1; }, 60s));
  Stop();
  EXPECT_EQ(FRig->OutgoingValue(42, "Body"), "the mail's") << FRig->ReadLog();
  EXPECT_NE(FRig->OutgoingValue(42, "FromAddress").find("ann@example.org"), std::string::npos);
  EXPECT_EQ(FRig->OutgoingValue(40, "Body"), "sent by mail");
  EXPECT_EQ(FRig->Logged("Modem: Forwards of an SMS that a stop or a crash kept from being sent were removed"), 0);
  const auto kept = FRig->LogEntry("Modem: A forward's noted MessageId belongs to another message, whose row is kept");
  ASSERT_TRUE(kept) << FRig->ReadLog();
  EXPECT_NE(kept->Details.find("MessageIds: 42\r\n"), std::string::npos) << kept->Details;
  EXPECT_EQ(Forwarded()["noted"], 1);
  EXPECT_EQ(FRig->Count("OutgoingMessages"), 4);
}

// While the list of queued SMS cannot be written (ENOSPC on it alone, from
// a preloaded shim, from its first queued SMS on), two received SMS arrive:
// each is stored, and its forward by SMS waits, logged with its SMS, while
// the SMS waits on the SIM. Once the disk has room each forward is sent
// once; a stop while they wait hands the SMS to the next start, which does
// their forwards anew. No forward row ends at "Could not send message" or
// stays at 0.
TEST_F(ReceivedProgram, ForwardsOfSmsReceivedWhileTheJournalCannotBeWrittenWaitForRoom) {
  ASSERT_NO_FATAL_FAILURE(SeedRows());
  const std::filesystem::path flag = FRig->Root() / "disk-full";
  const char* const asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan ? asan : "";
  // The shim comes before the sanitizer's runtime in a sanitizer build.
  setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  setenv("LD_PRELOAD", KAVRELO_FULL_DISK_SHIM, 1);
  setenv("KAVRELO_FULL_FILE", (Run() / "Kavrelo30.sends").c_str(), 1);
  setenv("KAVRELO_FULL_FLAG", flag.c_str(), 1);
  setenv("KAVRELO_FULL_FROM", "S ", 1);
  const std::string waits = "Modem: A forward of a received SMS waits until the list of queued SMS can be written to disk";
  int lost = 0;
  const int trials = 3;
  for (int trial = 1; trial <= trials; ++trial) {
    const bool stopped = trial == trials;  // the last is stopped while they wait
    SCOPED_TRACE("trial " + std::to_string(trial) + (stopped ? ", stopped while full" : ""));
    const std::string first = "full " + std::to_string(trial) + "a";
    const std::string second = "full " + std::to_string(trial) + "b";
    std::ofstream(flag) << "full\n";
    const int waited = FRig->Logged(waits);
    const int listings = FRig->Modem().CountCommands("AT+CMGL=0");
    Start();
    ASSERT_TRUE(Judged(listings + 1));
    FRig->Modem().AnnounceMessage(FRig->Modem().StoreMessage(DeliverPdu("4591000001", first)));
    ASSERT_TRUE(Eventually([&] { return FRig->Logged(waits) == waited + 1; }, 60s)) << FRig->ReadLog();
    FRig->Modem().AnnounceMessage(FRig->Modem().StoreMessage(DeliverPdu("4591000002", second)));
    ASSERT_TRUE(Eventually([&] { return FRig->Logged(waits) == waited + 2; }, 60s)) << FRig->ReadLog();
    EXPECT_EQ(FRig->Modem().Messages().size(), 2u);
    EXPECT_EQ(FRig->Count("IncommingMessages"), 1 + 2 * trial);
    std::string told;
    for (const auto& entry : FRig->LogEntries())
      if (entry.Message == waits) told += entry.Details;
    EXPECT_NE(told.find("Sender: 4591000001\r\nMessage: " + first), std::string::npos) << told;
    EXPECT_NE(told.find("Sender: 4591000002\r\nMessage: " + second), std::string::npos) << told;
    if (stopped) {
      Stop();
      std::filesystem::remove(flag);
      Start();
    } else {
      std::filesystem::remove(flag);  // room again
    }
    EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 60s)) << FRig->ReadLog();
    EXPECT_TRUE(Eventually([&] { return Forwarded()[first] >= 1 && Forwarded()[second] >= 1; }, 60s))
        << FRig->ReadLog();
    EXPECT_TRUE(Eventually([&] { return NoRowWaits(); }, 60s));
    Stop();
    const auto rows = FRig->IncomingRows();
    for (const auto& [sender, text] : {std::pair{"4591000001", first}, std::pair{"4591000002", second}}) {
      const auto stored = std::count(rows.begin(), rows.end(), sender + std::string("|") + text);
      EXPECT_EQ(stored, 1) << text;
      EXPECT_EQ(Forwarded()[text], 1) << text;
      lost += stored == 1 && Forwarded()[text] == 1 ? 0 : 1;
    }
  }
  for (const char* name : {"LD_PRELOAD", "KAVRELO_FULL_FILE", "KAVRELO_FULL_FLAG", "KAVRELO_FULL_FROM"})
    unsetenv(name);
  if (asan) {
    setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  EXPECT_EQ(lost, 0) << "of " << 2 * trials << " SMS";
  for (const auto& row : FRig->OutgoingRows()) EXPECT_NE(row.Status, 3000) << row.MessageID << " " << row.Body;
  EXPECT_EQ(FRig->OutgoingValue(40, "Body"), "sent by mail");
  EXPECT_GT(FRig->StatusOf(41), 0);
}

namespace {

const std::string kNoCommand = "Modem: No command runs for an SMS that may have been read on another device";

// Two SMS alike (one sender, one text, one service-centre time: a device
// that sent one alert twice within a second) are listed, so marked read, and
// the program is killed before it handles either: the next start stores,
// forwards and acts on both, as two. The kill falls after the listing that
// judged the SIM, and the two are put on the SIM read, as the listing of
// them leaves them.
TEST_F(ReceivedProgram, TwoSmsAlikeAreTwoAfterAKill) {
  Rig(servicetesting::TestModemOptions(), [](TSettings& s) { s.UseCommands = true; });
  const auto script = AddRecordingCommand();
  Start();
  ASSERT_TRUE(Judged());
  FService->Kill();
  EXPECT_EQ(FService->ExitStatus(), std::nullopt);
  const std::string pdu = DeliverPdu("4591000001", "alert");
  FRig->Modem().StoreMessage(pdu, 1);
  FRig->Modem().StoreMessage(pdu, 1);

  Start();
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 30s)) << FRig->ReadLog();
  EXPECT_TRUE(FRig->WaitForPdus(2));
  EXPECT_TRUE(Eventually([&] { return Runs(script) == "alert\nalert\n"; }));
  Stop();
  EXPECT_EQ(FRig->IncomingRows(), (std::vector<std::string>{"4591000001|alert", "4591000001|alert"}))
      << FRig->ReadLog();
  EXPECT_EQ(Forwarded()["alert"], 2);
  EXPECT_EQ(Runs(script), "alert\nalert\n");
}

// A modem that cannot tell the SIM's identity (AT+CIMI answers ERROR), at
// the start the record was made or now, cannot tell another SIM put in
// while the program was stopped: the read SMS on it the record does not name
// may be a phone's, so they are stored, forwarded and deleted, but run no
// command, and each says so in the log.
TEST_F(ReceivedProgram, ASimTheModemCannotNameRunsNoCommandOfItsReadSms) {
  struct TCase {
    const char* Name;
    std::string FirstIdentity, NextIdentity;  // empty: the modem answers ERROR
  };
  for (const TCase& test : {TCase{"not named, then named", "", "240990000000002"},
                            TCase{"named, then not named", "240990000000001", ""}}) {
    SCOPED_TRACE(test.Name);
    Rig(servicetesting::TestModemOptions(), [](TSettings& s) { s.UseCommands = true; });
    const auto script = AddRecordingCommand();
    FRig->Modem().SetIdentity(test.FirstIdentity);
    Start();
    ASSERT_TRUE(Judged());
    Stop();
    FRig->Modem().SetIdentity(test.NextIdentity);
    for (int i = 1; i <= 3; ++i) FRig->Modem().StoreMessage(DeliverPdu("4591000001", "reboot " + std::to_string(i)), 1);
    const int listings = FRig->Modem().CountCommands("AT+CMGL=0");
    Start();
    EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 30s)) << FRig->ReadLog();
    EXPECT_TRUE(FRig->WaitForPdus(3));
    ASSERT_TRUE(Judged(listings + 1));
    Stop();
    EXPECT_EQ(FRig->Count("IncommingMessages"), 3);
    ExpectRuns(script, "");
    EXPECT_EQ(FRig->Logged(kNoCommand), 3) << FRig->ReadLog();
  }
}

// The record cannot be written at the start (a full disk): the program does
// not list the unread SMS, which would mark them read before anything tells
// them from a phone's. A kill, then a start that can write it: they are
// stored and forwarded, and the phone's read SMS is still left alone.
TEST_F(ReceivedProgram, NoUnreadSmsIsListedBeforeTheRecordIsKept) {
  const std::string phones = DeliverPdu("4591000009", "a phone's");
  FRig->Modem().StoreMessage(phones, 1);
  for (int i = 1; i <= 3; ++i) FRig->Modem().StoreMessage(DeliverPdu("4591000001", "unread " + std::to_string(i)));
  // Its new file cannot be made where a folder stands.
  const auto blocker = Run() / "Kavrelo30.leftalone.new";
  std::filesystem::create_directories(blocker / "full");
  // Slow answers: a listing of the unread SMS marks them read long before
  // the program could handle them.
  FRig->Modem().SetPieces(8, 2ms);
  Start();
  ASSERT_TRUE(FRig->WaitForLog("Modem: The SMS read on the SIM that are not the gateway's are not kept for a restart",
                               30s))
      << FRig->ReadLog();
  FRig->Modem().WaitForCommand("AT+CMGL=0", 1, 5s);
  FService->Kill();
  EXPECT_EQ(FService->ExitStatus(), std::nullopt);
  FRig->Modem().SetPieces(0, 0ms);
  std::filesystem::remove_all(blocker);

  Start();
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().size() == 1; }, 30s))
      << FRig->ReadLog();
  EXPECT_TRUE(FRig->WaitForPdus(3));
  Stop();
  EXPECT_EQ(FRig->Count("IncommingMessages"), 3);
  ASSERT_EQ(FRig->Modem().Messages().size(), 1u);
  EXPECT_EQ(FRig->Modem().Messages()[0].pdu, phones);
}

// A kill as an SMS is stored, then a start that does its forwards again and
// is killed too, within its first listing: the third start only deletes
// that SMS, whose forwards went out twice and no more.
TEST_F(ReceivedProgram, TwoKillsInARowHandleAnSmsAgainOnlyOnce) {
  const std::string pdu = DeliverPdu("4591000001", "killed twice");
  ASSERT_NO_FATAL_FAILURE(KillInItsHandling(pdu));
  // Another read SMS of the gateway's comes after it in the next start's
  // first listing; the database refuses it, and the entry that says so
  // comes once the first one's handling is over. That listing never ends, so
  // it is still under way when the second kill falls.
  const std::string refused = DeliverPdu("4591000002", "refused");
  FRig->Modem().StoreMessage(refused, 1);
  FRig->Execute(
      "CREATE TRIGGER Refuse BEFORE INSERT ON IncommingMessages WHEN NEW.Body = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto listed = [](int index, const std::string& each) {
    // Its length counts the octets after the service-centre part.
    const std::size_t centre = std::stoul(each.substr(0, 2), nullptr, 16);
    return std::vector<std::string>{
        "+CMGL: " + std::to_string(index) + ",1,," + std::to_string(each.size() / 2 - 1 - centre), each};
  };
  std::vector<std::string> answer = listed(1, pdu);
  for (const std::string& line : listed(2, refused)) answer.push_back(line);
  FRig->Modem().Script({"AT+CMGL=1", answer});
  Start();
  ASSERT_TRUE(FRig->WaitForLog(
      "Modem: SMS message could not be stored, it stays on the modem until the database takes it", 30s))
      << FRig->ReadLog();
  FService->Kill();
  EXPECT_EQ(FService->ExitStatus(), std::nullopt);
  FRig->Execute("DROP TRIGGER Refuse");
  auto forwardsOfTheFirst = [&] {
    const auto rows = FRig->OutgoingRows();
    return std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.Body == "killed twice"; });
  };
  ASSERT_EQ(forwardsOfTheFirst(), 2);

  Start();
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 30s)) << FRig->ReadLog();
  EXPECT_TRUE(Eventually([&] { return FRig->Count("IncommingMessages") == 2; }, 30s));
  Stop();
  // A forward's row is written before its SMS is deleted.
  EXPECT_EQ(forwardsOfTheFirst(), 2);
  EXPECT_EQ(FRig->IncomingRows(), (std::vector<std::string>{"4591000001|killed twice", "4591000002|refused"}));
}

}  // namespace
