// The main data module in this process, against a SQLite database, the modem
// emulator on a pseudo-terminal and real sockets; timer ticks are called
// directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "Registry.h"
#include "ServiceTesting.h"
#include "uDmMain.h"

using namespace std::chrono_literals;
using servicetesting::Eventually;
using servicetesting::TGatewayRig;

namespace {

const std::string kComKey = "SOFTWARE\\Ovrak\\Kavrelo\\ServiceCommunication";
const std::string kModemKey = "SOFTWARE\\Ovrak\\Kavrelo";

class MainModule : public ::testing::Test {
 protected:
  void SetUp() override { FRig = std::make_unique<TGatewayRig>(ModemOptions()); }
  void TearDown() override {
    FMain.reset();
    FRig.reset();
  }

  virtual emulator::ModemOptions ModemOptions() { return servicetesting::TestModemOptions(); }

  TdmMain& Make(const std::function<void(TSettings&)>& change = {}, std::uint16_t smtpPort = 0,
               std::uint16_t controlPort = 0) {
    FRig->WriteSettings(smtpPort, change);
    TdmMain::TOptions options;
    options.ControlPortNumber = controlPort;
    options.Box = [this](const std::string& text, int level) {
      std::lock_guard<std::mutex> guard(FBoxLock);
      FBoxes.emplace_back(text, level);
    };
    FMain = std::make_unique<TdmMain>(options);
    FMain->Modem->WaitCycle = 50ms;
    return *FMain;
  }

  std::vector<std::pair<std::string, int>> Boxes() {
    std::lock_guard<std::mutex> guard(FBoxLock);
    return FBoxes;
  }

  std::string Com(const std::string& section, const std::string& name) {
    return FRig->StoreValue(kComKey, section, name);
  }
  std::string ModemValue(const std::string& name) { return FRig->StoreValue(kModemKey, "ModemSettings", name); }

  // The modem has answered the indication query of its initialisation.
  bool ModemInitialised() { return ModemValue("SettingsLoaded") == "1" && ModemValue("OptionsLoaded") == "1"; }

  void ExpectStopState() {
    EXPECT_EQ(Com("Info", "Signal"), "0");
    EXPECT_EQ(Com("Queue", "Size"), "0");
    EXPECT_EQ(Com("Com", "ReloadCommands"), "1");
    EXPECT_EQ(Com("Com", "ReloadUsers"), "1");
    EXPECT_EQ(Com("Com", "ReloadGroups"), "1");
    EXPECT_EQ(ModemValue("SettingsLoaded"), "0");
    EXPECT_EQ(ModemValue("OptionsLoaded"), "0");
  }

  std::unique_ptr<TGatewayRig> FRig;
  std::unique_ptr<TdmMain> FMain;
  std::mutex FBoxLock;
  std::vector<std::pair<std::string, int>> FBoxes;
};

TEST_F(MainModule, StartsStopsOnceAndClearsTheConsolesPendingRequest) {
  TdmMain& m = Make();
  ASSERT_TRUE(m.StartService());
  EXPECT_TRUE(m.tcpServer.Active());
  ASSERT_NE(m.dmMail, nullptr);
  EXPECT_NE(m.dmMail->BoundPort(), 0);
  ASSERT_TRUE(Eventually([&] { return ModemInitialised(); }));
  const std::string options = ModemValue("ModemOptions");
  EXPECT_FALSE(options.empty());

  // A request of the console, pending when the service stops, is dropped: the
  // next start publishes the modem's own values first.
  platform::registry::Key(kModemKey).Write({{"ModemSettings", "NewModemSettings", "1,1,0,2,0"},
                                            {"ModemSettings", "ResetModemSettings", "1"}});
  m.StopService();
  m.StopService();

  EXPECT_FALSE(m.tcpServer.Active());
  ExpectStopState();
  EXPECT_EQ(ModemValue("ModemOptions"), options);
  EXPECT_EQ(ModemValue("NewModemSettings"), "1,1,0,2,0");
  EXPECT_EQ(ModemValue("ResetModemSettings"), "0");

  auto entries = FRig->LogEntries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(FRig->Logged("Kavrelo Service started"), 1);
  EXPECT_EQ(FRig->Logged("Kavrelo Service stopped"), 1);
  EXPECT_EQ(entries.back().Message, "Kavrelo Service stopped");
  EXPECT_EQ(entries.back().Details, "No details");
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(MainModule, WithoutFileLoggingNoLogFileIsMade) {
  TdmMain& m = Make([](TSettings& s) { s.LogToFile = false; });
  ASSERT_TRUE(m.StartService());
  m.StopService();
  EXPECT_FALSE(std::filesystem::exists(FRig->LogFile()));
}

TEST_F(MainModule, ServiceTickTakesTheSetFlagsAndKeepsAFailedOne) {
  TdmMain& m = Make();
  // The modem asks for the signal itself once its PIN is checked; that answer
  // carries no value, so none has come before the update tick asks.
  FRig->Modem().Script({"AT+CSQ", {"OK"}, 1});
  ASSERT_TRUE(m.StartService());
  m.ServiceComTimerTimer();  // takes the flags a fresh store reads as set
  EXPECT_EQ(Com("Com", "ReloadUsers"), "0");

  FRig->Db().Execute(
      "INSERT INTO Users (userId, userAlias, userMail, userPhone, userName, smsOnSms, mailOnSms) "
      "VALUES (1, 'ola', '', '4790000002', 'Ola', 1, 0)");
  EXPECT_FALSE(m.dmDatabase->IsUserAlias("ola"));
  // A flag that reads false reloads nothing.
  m.ServiceComTimerTimer();
  EXPECT_FALSE(m.dmDatabase->IsUserAlias("ola"));
  EXPECT_EQ(Com("Info", "Signal"), "0");  // no answer to a signal query yet
  // The signal quality the modem reports is what the tick publishes.
  FRig->Modem().SetSignal(17);
  m.UpdateTimerTimer();
  ASSERT_TRUE(Eventually([&] { return m.FSignalQuality == 17; }));
  SignalReloadUsers(true);
  m.ServiceComTimerTimer();
  EXPECT_TRUE(m.dmDatabase->IsUserAlias("ola"));
  EXPECT_EQ(Com("Com", "ReloadUsers"), "0");
  EXPECT_EQ(Com("Com", "ReloadCommands"), "0");
  EXPECT_EQ(Com("Info", "Signal"), "17");
  EXPECT_FALSE(Com("Queue", "Size").empty());

  // Without a database the reload fails, and its flag stays for the next tick.
  m.dmDatabase->Disconnect();
  SignalReloadGroups(true);
  m.ServiceComTimerTimer();
  EXPECT_EQ(Com("Com", "ReloadGroups"), "1");
  EXPECT_EQ(Com("Com", "ReloadUsers"), "0");
  m.StopService();
}

TEST_F(MainModule, ServiceTickSendsNewIndicationSettingsOnce) {
  TdmMain& m = Make();
  ASSERT_TRUE(m.StartService());
  ASSERT_TRUE(Eventually([&] { return ModemInitialised(); }));
  platform::registry::Key(kModemKey).Write({{"ModemSettings", "NewModemSettings", "1,1,0,2,0"},
                                            {"ModemSettings", "ResetModemSettings", "1"}});
  m.ServiceComTimerTimer();
  ASSERT_TRUE(FRig->Modem().WaitForCommand("AT+CNMI=1,1,0,2,0"));
  EXPECT_EQ(ModemValue("ResetModemSettings"), "0");
  EXPECT_EQ(ModemValue("SettingsLoaded"), "0");
  m.ServiceComTimerTimer();
  m.StopService();
  EXPECT_EQ(FRig->Modem().CountCommands("AT+CNMI=1,1,0,2,0"), 1);
  EXPECT_EQ(ModemValue("NewModemSettings"), "1,1,0,2,0");
}

TEST_F(MainModule, UpdateTickAsksForSignalAndMessages) {
  TdmMain& m = Make();
  ASSERT_TRUE(m.StartService());
  const int lists = FRig->Modem().CountCommands("AT+CMGL");
  m.UpdateTimerTimer();
  EXPECT_TRUE(FRig->Modem().WaitForCommand("AT+CSQ"));
  EXPECT_TRUE(FRig->Modem().WaitForCommand("AT+CMGL", lists + 1));
  m.StopService();
}

struct StartFailure {
  const char* name;
  // Breaks one thing of the rig before the start.
  std::function<void(TGatewayRig&, TSettings&)> breakIt;
  std::vector<std::string> entries;  // logged, in this order
  bool box;
  bool mailServerMade;
  bool modemOpened;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class StartFailures : public MainModule, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, EndTheStartWithTheReasonLoggedAndTheStopState) {
  const StartFailure& c = GetParam();
  servicetesting::TPortHolder holder;
  TdmMain& m = Make(
      [&](TSettings& s) {
        c.breakIt(*FRig, s);
        if (s.SmtpServerPort == 1) s.SmtpServerPort = holder.Port();
      });
  EXPECT_FALSE(m.StartService());
  m.StopService();

  auto entries = FRig->LogEntries();
  size_t at = 0;
  for (const auto& expected : c.entries) {
    while (at < entries.size() && entries[at].Message != expected) ++at;
    EXPECT_LT(at, entries.size()) << expected;
  }
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Message, "Kavrelo Service stopped");
  EXPECT_EQ(FRig->Logged("Kavrelo Service started"), 0);
  EXPECT_EQ(!Boxes().empty(), c.box);
  EXPECT_EQ(m.dmMail != nullptr, c.mailServerMade);
  EXPECT_EQ(FRig->Modem().CountCommands("AT") > 0, c.modemOpened);
  EXPECT_FALSE(m.tcpServer.Active());
  ExpectStopState();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailures,
    ::testing::Values(
        StartFailure{"BadConnectionString",
                     [](TGatewayRig&, TSettings& s) { s.ConnectionString = "Driver=NoSuchDriver;Database=x;"; },
                     {"Database: Critical error"}, false, false, false},
        StartFailure{"SmtpPortTaken", [](TGatewayRig&, TSettings& s) { s.SmtpServerPort = 1; },
                     {"MailServer: Mail error",
                      "The Kavrelo 3.0 service failed to start its internal SMTP (mail) server, service is stopping"},
                     true, true, false},
        StartFailure{"SilentModem", [](TGatewayRig& rig, TSettings&) { rig.Modem().SetSilent(true); },
                     {"The Kavrelo 3.0 service failed to initialize the connected modem, service is stopping"}, true,
                     true, true},
        StartFailure{"NoModemDevice",
                     [](TGatewayRig&, TSettings& s) { s.ComPort = 16; },
                     {"The Kavrelo 3.0 service failed to initialize the connected modem, service is stopping"}, true,
                     true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainModule, ALogFileThatCannotBeOpenedIsAskedAboutAndLeftOff) {
  const auto notAFolder = FRig->Root() / "plain-file";
  std::ofstream(notAFolder) << "x";
  TdmMain& m = Make([&](TSettings& s) { s.LogFilePath = notAFolder.string() + "/"; });
  std::vector<std::pair<std::string, std::string>> entries;
  m.ServiceLog().SetOnEntry([&](const std::string& message, int, const std::string& details) {
    entries.emplace_back(message, details);
  });
  ASSERT_TRUE(m.StartService());
  m.ServiceLog().SetOnEntry({});
  // Off for this run only: the settings keep it on.
  EXPECT_TRUE(CopySettings().LogToFile);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The question's own text, nothing added.
  const std::string question =
      "The Kavrelo 3.0 service was unable to open file for logging.\r\nWe strongly recommend that you address "
      "this problem before starting this service.\r\n\r\n\r\nDo you wish to continue the service startup "
      "sequence and execution? (without logging to file)";
  EXPECT_EQ(boxes[0].first.substr(0, question.size()), question);
  EXPECT_EQ(boxes[0].first.find("Log file"), std::string::npos) << boxes[0].first;
  EXPECT_EQ(boxes[0].second, 1);
  // Which file, and why, in an entry beside it: the administrator's first question.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].first, "Log file: The log file could not be opened");
  EXPECT_NE(entries[0].second.find(notAFolder.string() + "/KavreloLog.txt: Not a directory"), std::string::npos)
      << entries[0].second;
  m.StopService();
}

// A control port that cannot be had is passed over in silence: the service
// runs, and neither the log nor a box tells of it.
TEST_F(MainModule, AControlPortThatIsTakenLeavesTheServiceRunningWithoutAWord) {
  servicetesting::TPortHolder holder;
  TdmMain& m = Make({}, 0, holder.Port());
  ASSERT_TRUE(m.StartService());
  EXPECT_FALSE(m.tcpServer.Active());
  EXPECT_TRUE(Boxes().empty());
  auto entries = FRig->LogEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Message, "Kavrelo Service started");
  for (const auto& entry : entries) EXPECT_TRUE(entry.Level == 0 || entry.Level == 4) << entry.Message;
  m.StopService();
  EXPECT_EQ(FRig->Logged("Kavrelo Service stopped"), 1);
}

TEST_F(MainModule, ControlPortClearsTheLogAndSwitchesTheSimLock) {
  TdmMain& m = Make();
  ASSERT_TRUE(m.StartService());
  const auto port = m.tcpServer.Port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(FRig->Logged("Kavrelo Service started"), 1);

  ASSERT_TRUE(servicetesting::SendControlCommand(port, "cl"));
  EXPECT_TRUE(Eventually([&] { return FRig->Logged("Kavrelo Service started") == 0; }));

  ASSERT_TRUE(servicetesting::SendControlCommand(port, "ss 1 1234"));
  EXPECT_TRUE(FRig->Modem().WaitForCommand("AT+CLCK=\"SC\",1,\"1234\""));
  EXPECT_TRUE(FRig->Modem().WaitForCommand("AT+CLCK=\"SC\",2"));

  // A PIN that is not 4 to 8 digits never reaches the modem.
  ASSERT_TRUE(servicetesting::SendControlCommand(port, "ss 0 12;AT"));
  ASSERT_TRUE(servicetesting::SendControlCommand(port, "ss 0 4321"));
  EXPECT_TRUE(FRig->Modem().WaitForCommand("AT+CLCK=\"SC\",0,\"4321\""));
  EXPECT_EQ(FRig->Modem().CountCommands("AT+CLCK=\"SC\",0,\"12"), 0);
  m.StopService();
}

// A cancelled PIN entry asks for a stop from the modem's thread; the stop
// itself is left to the service thread.
class FatalModemError : public MainModule {
 protected:
  emulator::ModemOptions ModemOptions() override {
    auto options = servicetesting::TestModemOptions();
    options.pinLocked = true;
    return options;
  }
};

TEST_F(FatalModemError, AsksForOneStopAndDoesNotStopOnTheModemThread) {
  setenv("KAVRELO_ASK_PASSWORD", "/bin/false", 1);
  TdmMain& m = Make([](TSettings& s) { s.PinCode = ""; });
  std::mutex lock;
  std::vector<std::thread::id> requests;
  m.SetOnStopRequest([&](bool& Stopped) {
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back(std::this_thread::get_id());
    Stopped = true;
  });
  ASSERT_TRUE(m.StartService());
  ASSERT_TRUE(Eventually([&] { return m.FatalStopRequested(); }));
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0], std::this_thread::get_id());
  }
  EXPECT_EQ(FRig->Logged("Kavrelo Service stopped"), 0);
  m.StopService();
  EXPECT_EQ(FRig->Logged("Kavrelo Service stopped"), 1);
}

// A modem that hangs up reaches the event log as an error at once and asks
// for a stop that counts as a failure.
TEST_F(MainModule, ALostModemIsAnErrorInTheEventLogAndAsksForAFailureStop) {
  TdmMain& m = Make([](TSettings& s) { s.LogToEventLog = true; });
  ASSERT_TRUE(m.StartService());
  std::mutex lock;
  std::vector<std::pair<std::string, int>> events;
  m.SetOnLog([&](const std::string& text, int level) {
    std::lock_guard<std::mutex> guard(lock);
    events.emplace_back(text, level);
  });
  std::atomic<int> stops{0};
  m.SetOnStopRequest([&](bool& Stopped) {
    ++stops;
    Stopped = true;
  });
  FRig->Modem().HangUp();
  ASSERT_TRUE(Eventually([&] { return stops.load() == 1; }));
  EXPECT_TRUE(m.ModemLostStop());
  auto logged = [&](const std::string& part) {
    std::lock_guard<std::mutex> guard(lock);
    return std::any_of(events.begin(), events.end(), [&](const auto& e) {
      return e.second == 2 && e.first.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("The modem hung up"));
  EXPECT_TRUE(logged("The Kavrelo 3.0 service lost the connection to its modem, service is stopping"));
  m.StopService();
  EXPECT_EQ(stops.load(), 1);
}

// A PIN entered at the modem's prompt is stored with the whole settings record;
// file logging, switched off for the run because its file could not be opened,
// stays on in the store.
TEST_F(FatalModemError, APinStoredDuringARunWithoutItsLogFileKeepsFileLoggingOn) {
  const auto agent = FRig->Root() / "agent";
  std::ofstream(agent) << "#!/bin/sh\necho 1234\n";
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  setenv("KAVRELO_ASK_PASSWORD", agent.c_str(), 1);
  const auto notAFolder = FRig->Root() / "plain-file";
  std::ofstream(notAFolder) << "x";
  TdmMain& m = Make([&](TSettings& s) {
    s.PinCode = "";
    s.LogFilePath = notAFolder.string() + "/";
  });
  ASSERT_TRUE(m.StartService());
  const std::string baseKey = "SOFTWARE\\Ovrak\\Kavrelo\\";
  EXPECT_TRUE(Eventually([&] { return FRig->StoreValue(baseKey, "Modem1", "PinCode").size() >= 4; }));
  unsetenv("KAVRELO_ASK_PASSWORD");
  EXPECT_EQ(FRig->StoreValue(baseKey, "Logfile", "LogToFile"), "1");
  m.StopService();
  EXPECT_EQ(FRig->StoreValue(baseKey, "Logfile", "LogToFile"), "1");
}

// The stop waits for a handler that is still running, and only then closes
// the modem, the mail server and the database.
TEST_F(MainModule, StopWaitsForAHandlerInside) {
  TdmMain& m = Make([](TSettings& s) { s.LogToEventLog = true; });
  ASSERT_TRUE(m.StartService());
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  std::atomic<bool> handlerDone{false};
  m.SetOnLog([&](const std::string& text, int) {
    if (text.find("CME Error") == std::string::npos || once.exchange(true)) return;
    entered.set_value();
    released.wait();
    handlerDone = true;
  });
  FRig->Modem().WriteRaw("\r\n+CME ERROR: 10\r\n");
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready)
      << "the CME error handler logs nothing yet";

  auto stop = std::async(std::launch::async, [&] {
    m.StopService();
    return handlerDone.load();
  });
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(stop.get());
}

}  // namespace
