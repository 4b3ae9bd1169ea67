// The real KavreloService30 program, started as a child with a temporary
// root, a SQLite database and the modem emulator as COM1; mail comes from
// Python's smtplib, control commands over a real socket.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "Process.h"
#include "RunAs.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"
#include "Service.h"

using namespace std::chrono_literals;
using servicetesting::CapturedPdu;
using servicetesting::Eventually;
using servicetesting::GatewayPdu;
using servicetesting::Upper;
using servicetesting::TGatewayRig;
using servicetesting::StatusFilePid;
using servicetesting::StatusFileState;
using servicetesting::TServiceProcess;

namespace {

const std::string kComKey = "SOFTWARE\\Ovrak\\Kavrelo\\ServiceCommunication";

int ServiceState() { return platform::service::QueryServiceStatus("Kavrelo30").State; }

// The process id the status file names.
// The number a file holds, 0 while it is missing or incomplete.
int NumberInFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  int number = 0;
  file >> number;
  return number;
}

// True once the status file says this service runs, or it has ended; an
// earlier run that was killed leaves its own status line behind.
bool RunningOrEnded(TServiceProcess& service) {
  return Eventually(
      [&] {
        return (StatusFilePid() == service.Pid() && StatusFileState() == platform::service::ssRunning) ||
               !service.Running();
      },
      60s);
}

// True once the process has ended (gone, or a zombie nobody reaped yet).
bool ProcessEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// A user who gets every received SMS forwarded by SMS to 4790000002.
const std::string kEveryoneBySms =
    "INSERT INTO Users (userId, userAlias, userMail, userPhone, userName, smsOnSms, mailOnSms) "
    "VALUES (1, '*', '', '4790000002', 'Everything', 1, 0)";

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override { Rig(servicetesting::TestModemOptions()); }
  void Rig(const emulator::ModemOptions& options) {
    FRig.reset();
    FRig = std::make_unique<TGatewayRig>(options);
    FControlPort = servicetesting::FreePort();
    setenv("KAVRELO_CONTROL_PORT", std::to_string(FControlPort).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KAVRELO_MODEM_WAIT_CYCLE_MS");
    FRig.reset();
  }

  std::string Com(const std::string& section, const std::string& name) {
    return FRig->StoreValue(kComKey, section, name);
  }

  // Starts the program and waits until it runs.
  std::unique_ptr<TServiceProcess> StartRunning() {
    auto service = std::make_unique<TServiceProcess>();
    EXPECT_TRUE(service->Started());
    EXPECT_TRUE(Eventually([] { return StatusFileState() == platform::service::ssRunning; }, 30s));
    return service;
  }

  void StopAndExpectCleanEnd(TServiceProcess& service) {
    service.Terminate();
    EXPECT_EQ(service.ExitStatus(), 0);
    EXPECT_EQ(StatusFileState(), platform::service::ssStopped);
    auto entries = FRig->LogEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().Message, "Kavrelo Service stopped");
    EXPECT_EQ(FRig->Logged("Kavrelo Service stopped"), 1);
    EXPECT_EQ(Com("Info", "Signal"), "0");
    EXPECT_EQ(Com("Queue", "Size"), "0");
    EXPECT_EQ(Com("Com", "ReloadCommands"), "1");
    EXPECT_EQ(Com("Com", "ReloadUsers"), "1");
    EXPECT_EQ(Com("Com", "ReloadGroups"), "1");
  }

  std::unique_ptr<TGatewayRig> FRig;
  std::uint16_t FControlPort = 0;
};

TEST_F(ServiceProgram, GoesStartPendingThenRunningTakesAReloadFlagAndStopsOnSigterm) {
  FRig->WriteSettings(servicetesting::FreePort());
  SignalReloadCommands(false);
  SignalReloadGroups(false);
  SignalReloadUsers(true);
  // A modem that answers slowly keeps the start pending long enough to be seen.
  FRig->Modem().SetPieces(1, 20ms);
  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  std::vector<int> states;
  ASSERT_TRUE(Eventually(
      [&] {
        int state = StatusFileState();
        if (state != 0 && (states.empty() || states.back() != state)) states.push_back(state);
        return state == platform::service::ssRunning;
      },
      30s));
  FRig->Modem().SetPieces(0, 0ms);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front(), platform::service::ssStartPending);
  EXPECT_EQ(states.back(), platform::service::ssRunning);
  EXPECT_EQ(FRig->Logged("Kavrelo Service started"), 1);

  // The 10 s tick takes the flag, then publishes the queue length: two writes,
  // so wait for both.
  EXPECT_TRUE(Eventually([&] { return Com("Com", "ReloadUsers") == "0" && !Com("Queue", "Size").empty(); }, 20s));
  EXPECT_EQ(Com("Com", "ReloadCommands"), "0");

  StopAndExpectCleanEnd(service);
}

struct ProgramStartFailure {
  const char* name;
  std::function<void(TGatewayRig&, TSettings&)> breakIt;
  std::string reason;  // the entry that says why
};

void PrintTo(const ProgramStartFailure& c, std::ostream* os) { *os << c.name; }

class ProgramStartFailures : public ServiceProgram, public ::testing::WithParamInterface<ProgramStartFailure> {};

TEST_P(ProgramStartFailures, EndWithTheServiceStoppedAndTheReasonLogged) {
  servicetesting::TPortHolder holder;
  FRig->WriteSettings(servicetesting::FreePort(), [&](TSettings& s) {
    GetParam().breakIt(*FRig, s);
    if (s.SmtpServerPort == 1) s.SmtpServerPort = holder.Port();
  });
  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.ExitStatus(120s), 1);
  EXPECT_EQ(StatusFileState(), platform::service::ssStopped);
  EXPECT_EQ(FRig->Logged(GetParam().reason), 1);
  EXPECT_EQ(FRig->Logged("Kavrelo Service started"), 0);
  EXPECT_EQ(FRig->LogEntries().back().Message, "Kavrelo Service stopped");
  EXPECT_EQ(Com("Info", "Signal"), "0");
  EXPECT_EQ(Com("Com", "ReloadUsers"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramStartFailures,
    ::testing::Values(
        ProgramStartFailure{"BadConnectionString",
                            [](TGatewayRig&, TSettings& s) { s.ConnectionString = "Driver=NoSuchDriver;"; },
                            "Database: Critical error"},
        // A SQLite file that is not there is not made empty behind the
        // administrator's back, and one without the tables would refuse
        // every mail: both end the start.
        ProgramStartFailure{"SqliteFileMissing",
                            [](TGatewayRig& rig, TSettings& s) {
                              s.ConnectionString = "Driver=SQLite3;Database=" + (rig.Root() / "missing.db").string() + ";";
                            },
                            "Database: Critical error"},
        ProgramStartFailure{"SqliteFileWithoutTables",
                            [](TGatewayRig& rig, TSettings& s) {
                              std::ofstream(rig.Root() / "empty.db").close();
                              s.ConnectionString = "Driver=SQLite3;Database=" + (rig.Root() / "empty.db").string() + ";";
                            },
                            "Database: Critical error"},
        ProgramStartFailure{
            "SmtpPortTaken", [](TGatewayRig&, TSettings& s) { s.SmtpServerPort = 1; },
            "The Kavrelo 3.0 service failed to start its internal SMTP (mail) server, service is stopping"},
        // The program's test hook shortens the modem's 101 waits of 500 ms
        // each, so the silent modem is given up in seconds.
        ProgramStartFailure{"SilentModem",
                            [](TGatewayRig& rig, TSettings&) {
                              rig.Modem().SetSilent(true);
                              setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "20", 1);
                            },
                            "The Kavrelo 3.0 service failed to initialize the connected modem, service is stopping"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceProgram, ACancelledPinEntryStopsTheServiceOnce) {
  auto options = servicetesting::TestModemOptions();
  options.pinLocked = true;
  Rig(options);
  FRig->WriteSettings(servicetesting::FreePort(), [](TSettings& s) { s.PinCode = ""; });
  setenv("KAVRELO_ASK_PASSWORD", "/bin/false", 1);
  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.ExitStatus(), 0);
  unsetenv("KAVRELO_ASK_PASSWORD");
  EXPECT_EQ(StatusFileState(), platform::service::ssStopped);
  EXPECT_EQ(FRig->Logged("Kavrelo Service started"), 1);
  EXPECT_EQ(FRig->Logged("Kavrelo Service stopped"), 1);
}

// A stop while the password agent asks for the PIN ends the agent, with the
// processes it started, and the service within seconds, not after the
// agent's 2 min time-out.
TEST_F(ServiceProgram, AStopDuringAPinPromptEndsTheAgentAndTheService) {
  auto options = servicetesting::TestModemOptions();
  options.pinLocked = true;
  Rig(options);
  FRig->WriteSettings(servicetesting::FreePort(), [](TSettings& s) { s.PinCode = ""; });
  const auto pidFile = FRig->Root() / "sleep.pid";
  const auto agent = FRig->Root() / "slow-agent.sh";
  std::ofstream(agent) << "#!/bin/sh\nsleep 300 &\necho $! > '" << pidFile.string() << ".tmp'\nmv '"
                       << pidFile.string() << ".tmp' '" << pidFile.string() << "'\nwait\n";
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  setenv("KAVRELO_ASK_PASSWORD", agent.c_str(), 1);
  auto service = StartRunning();
  ASSERT_TRUE(Eventually([&] { return NumberInFile(pidFile) > 0; }));
  const int sleeper = NumberInFile(pidFile);
  service->Terminate();
  EXPECT_EQ(service->ExitStatus(15s), 0);
  unsetenv("KAVRELO_ASK_PASSWORD");
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(sleeper); }, 5s));
  if (!ProcessEnded(sleeper)) kill(sleeper, SIGKILL);
  EXPECT_EQ(FRig->Logged("Kavrelo Service stopped"), 1);
}

// A run killed between the modem's "> " prompt and its PDU leaves the modem
// waiting for that PDU; the next start cancels the prompt and runs.
TEST_F(ServiceProgram, StartsAfterARunKilledMidSend) {
  const auto smtpPort = servicetesting::FreePort();
  FRig->WriteSettings(smtpPort);
  // A start that cannot reach the modem gives up in about 5 s rather than 51.
  setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "50", 1);
  {
    auto killed = StartRunning();
    FRig->Modem().HoldAtPrompt(true);
    ASSERT_EQ(FRig->SendMail(smtpPort, TGatewayRig::Mail("4790000001@localhost", "", "First", "sender@example.com"),
                             "4790000001@localhost"),
              "0 ok");
    ASSERT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().DroppedBytes() > 10; }));
    killed->Kill();
    EXPECT_EQ(killed->ExitStatus(), std::nullopt);
  }
  FRig->Modem().HoldAtPrompt(false);
  ASSERT_TRUE(FRig->Modem().AtPrompt());

  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  // The killed run left its status line behind: wait for this run's own.
  ASSERT_TRUE(RunningOrEnded(service));
  ASSERT_TRUE(service.Running());
  ASSERT_EQ(FRig->SendMail(smtpPort, TGatewayRig::Mail("4790000002@localhost", "", "Second", "sender@example.com"),
                           "4790000002@localhost"),
            "0 ok");
  ASSERT_TRUE(FRig->Modem().WaitUntil([&] {
    auto sent = FRig->Modem().SentPdus();
    return std::any_of(sent.begin(), sent.end(),
                       [](const std::string& pdu) { return Upper(pdu) == GatewayPdu("4790000002", "Second"); });
  }));
  StopAndExpectCleanEnd(service);
}

// Without a connection string the service runs on its embedded default: the
// first start makes the SQLite database with its tables in the root, for the
// service's user and the root's group (0660), and stores the string, so the
// console opens the same database.
TEST_F(ServiceProgram, WithoutAConnectionStringTheFirstStartMakesTheEmbeddedDatabase) {
  const auto smtpPort = servicetesting::FreePort();
  FRig->WriteSettings(smtpPort, [](TSettings& s) { s.ConnectionString = ""; });
  const auto file = FRig->Root() / "kavrelo.db";
  const std::string connection = "Driver=SQLite3;Database=" + file.string() + ";";
  auto service = StartRunning();
  ASSERT_TRUE(service->Running());
  struct stat made {};
  struct stat root {};
  ASSERT_EQ(::stat(file.c_str(), &made), 0);
  ASSERT_EQ(::stat(FRig->Root().c_str(), &root), 0);
  EXPECT_EQ(made.st_mode & 07777, 0660u);
  EXPECT_EQ(made.st_gid, root.st_gid);
  EXPECT_EQ(FRig->StoreValue("SOFTWARE\\Ovrak\\Kavrelo", "Database", "ConnectionString"), connection);
  ASSERT_EQ(FRig->SendMail(smtpPort, TGatewayRig::Mail("4790000001@localhost", "", "Embedded", "sender@example.com"),
                           "4790000001@localhost"),
            "0 ok");
  ASSERT_TRUE(FRig->Modem().WaitUntil([&] {
    auto sent = FRig->Modem().SentPdus();
    return std::any_of(sent.begin(), sent.end(),
                       [](const std::string& pdu) { return Upper(pdu) == GatewayPdu("4790000001", "Embedded"); });
  }));
  platform::odbc::Connection db;
  db.Open(connection);
  EXPECT_EQ(db.Query("SELECT Status FROM OutgoingMessages").Count(), 1u);
  StopAndExpectCleanEnd(*service);
}

// With file logging on and no folder set, a fresh install logs to the root's
// log/ folder, which the service makes for the administrators' group.
TEST_F(ServiceProgram, WithoutALogFolderTheLogGoesToTheRootsLogFolder) {
  ASSERT_EQ(::chmod(FRig->Root().c_str(), 02770), 0);
  std::filesystem::remove_all(FRig->Root() / "log");
  FRig->WriteSettings(servicetesting::FreePort(), [](TSettings& s) { s.LogFilePath = ""; });
  auto service = StartRunning();
  ASSERT_TRUE(service->Running());
  EXPECT_TRUE(Eventually([&] { return FRig->Logged("Kavrelo Service started") == 1; }));
  struct stat made {};
  ASSERT_EQ(::stat((FRig->Root() / "log").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 02770u);
  ASSERT_EQ(::stat(FRig->LogFile().c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0640u);
  StopAndExpectCleanEnd(*service);
}

// A port that another process holds ends the start, and the start's report
// names the device and the system's reason.
TEST_F(ServiceProgram, AStartThatCannotOpenThePortNamesTheDeviceAndTheReason) {
  FRig->WriteSettings(servicetesting::FreePort());
  const std::string device = FRig->Modem().SlavePath();
  const int holder = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.ExitStatus(60s), 1);
  ::close(holder);
  auto failure = FRig->LogEntry("The Kavrelo 3.0 service failed to initialize the connected modem, service is stopping");
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->Details.find(device + ": Device or resource busy"), std::string::npos) << failure->Details;
}

// A modem that hangs up is logged as an error at once, and the service stops
// with a failure status, so its supervisor starts it again.
TEST_F(ServiceProgram, AModemThatHangsUpIsLoggedAndEndsTheServiceWithAFailure) {
  FRig->WriteSettings(servicetesting::FreePort());
  auto service = StartRunning();
  FRig->Modem().HangUp();
  EXPECT_EQ(service->ExitStatus(30s), 1);
  EXPECT_EQ(StatusFileState(), platform::service::ssStopped);
  auto error = FRig->LogEntry("Modem: Modem error");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Details, "The modem hung up");
  EXPECT_EQ(FRig->Logged("The Kavrelo 3.0 service lost the connection to its modem, service is stopping"), 1);
  EXPECT_EQ(FRig->Logged("Kavrelo Service stopped"), 1);
}

// The driver's own failures reach the log: here a service-centre number the
// driver refuses.
TEST_F(ServiceProgram, DriverErrorsReachTheLog) {
  FRig->WriteSettings(servicetesting::FreePort(), [](TSettings& s) { s.ServiceCenterAdresse = "a45"; });
  auto service = StartRunning();
  ASSERT_TRUE(FRig->WaitForLog("Modem: Modem error"));
  EXPECT_EQ(FRig->LogEntry("Modem: Modem error")->Details, "Wrong phoneNumber");
  StopAndExpectCleanEnd(*service);
}

TEST_F(ServiceProgram, InstallsAndUninstallsWithItsSwitches) {
  {
    TServiceProcess install(std::vector<std::string>{"/INSTALL", "-silent"});
    EXPECT_EQ(install.ExitStatus(), 0);
  }
  platform::service::TServiceRecord record;
  ASSERT_TRUE(platform::service::ReadServiceRecord("Kavrelo30", record));
  EXPECT_EQ(record.DisplayName, "Kavrelo 3.0");
  EXPECT_EQ(record.ImagePath.filename(), "KavreloService30");
  EXPECT_EQ(ServiceState(), platform::service::ssStopped);
  {
    TServiceProcess uninstall(std::vector<std::string>{"-UnInstall", "/SILENT"});
    EXPECT_EQ(uninstall.ExitStatus(), 0);
  }
  EXPECT_EQ(ServiceState(), platform::service::ssUnknown);
  TServiceProcess again(std::vector<std::string>{"/uninstall", "/silent"});
  EXPECT_EQ(again.ExitStatus(), 1);
}

// A mail becomes a stored row and its PDU at the modem; "+CMGS" and the
// status report move the row to 1 and 2; "rs" sends it again.
TEST_F(ServiceProgram, MailBecomesARowAndAPduAndFollowsItsStatus) {
  const auto smtpPort = servicetesting::FreePort();
  FRig->WriteSettings(smtpPort);
  auto service = StartRunning();

  ASSERT_EQ(FRig->SendMail(smtpPort, TGatewayRig::Mail("4790000001@localhost", "", "Hello world", "sender@example.com"),
                           "4790000001@localhost"),
            "0 ok");
  ASSERT_TRUE(Eventually([&] { return FRig->Count("OutgoingMessages") == 1; }));
  auto row = FRig->Db().Query("SELECT MessageID, PhoneNumber, Body FROM OutgoingMessages");
  const int messageID = static_cast<int>(row.Integer(0, "MessageID"));
  EXPECT_EQ(row.Text(0, "PhoneNumber"), "4790000001");
  EXPECT_EQ(row.Text(0, "Body"), "Hello world");

  ASSERT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().SentPdus().size() == 1; }));
  EXPECT_EQ(Upper(FRig->Modem().SentPdus()[0]), GatewayPdu("4790000001", "Hello world"));

  // The emulator answers the send with the reference 171.
  EXPECT_TRUE(Eventually([&] { return FRig->OutgoingValue(messageID, "Status") == "1"; }));
  EXPECT_EQ(FRig->OutgoingValue(messageID, "RefID"), "171");

  const std::string report = CapturedPdu("status-report", "delivered");  // reference 171
  ASSERT_FALSE(report.empty());
  FRig->Modem().SendStatusReport(report);
  EXPECT_TRUE(Eventually([&] { return FRig->OutgoingValue(messageID, "Status") == "2"; }));

  ASSERT_TRUE(servicetesting::SendControlCommand(FControlPort, "rs " + std::to_string(messageID)));
  ASSERT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().SentPdus().size() == 2; }));
  EXPECT_EQ(Upper(FRig->Modem().SentPdus()[1]), GatewayPdu("4790000001", "Hello world"));
  EXPECT_TRUE(Eventually([&] { return FRig->OutgoingValue(messageID, "RefID") == "172"; }));

  StopAndExpectCleanEnd(*service);
}

// Only those who administer the gateway may command it: a local user outside
// the root folder's group is refused and named in the log, and nothing is
// done; once that user's group owns the root, the same command runs.
TEST_F(ServiceProgram, RefusesControlCommandsFromUsersWhoMayNotAdministerTheGateway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  FRig->WriteSettings(servicetesting::FreePort());
  auto service = StartRunning();
  const std::string refused = "Control port: command from a user who may not administer the gateway refused";
  auto clearAsNobody = [&] {
    return kavrelo::testing::InChildAs(65534, 65534,
                                       [&] { return servicetesting::SendControlCommand(FControlPort, "cl") ? 0 : 1; });
  };
  const int sent = clearAsNobody();
  if (sent == 77) GTEST_SKIP() << "cannot become nobody here";
  ASSERT_EQ(sent, 0);
  ASSERT_TRUE(FRig->WaitForLog(refused));
  const auto entry = FRig->LogEntry(refused);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->Details.find("User id: 65534 (nobody)"), std::string::npos) << entry->Details;
  EXPECT_EQ(FRig->Logged("Kavrelo Service started"), 1);  // the log was not cleared

  ASSERT_EQ(::chown(FRig->Root().c_str(), static_cast<uid_t>(-1), 65534), 0);
  ASSERT_EQ(clearAsNobody(), 0);
  EXPECT_TRUE(Eventually([&] { return FRig->Logged("Kavrelo Service started") == 0; }));
  EXPECT_EQ(FRig->Logged(refused), 0);

  StopAndExpectCleanEnd(*service);
}

// Mail answered 250 whose SMS had not gone out when the program ended, by a
// stop or by kill -9, goes out once at the next start; a stop says how many
// it left.
struct Ending {
  const char* name;
  int signal;
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class PendingSends : public ServiceProgram, public ::testing::WithParamInterface<Ending> {};

TEST_P(PendingSends, GoOutOnceAtTheNextStart) {
  const auto smtpPort = servicetesting::FreePort();
  FRig->WriteSettings(smtpPort);
  // The modem never answers the first send's marker: that send, and every
  // one queued after it, waits.
  FRig->Modem().Script({"AT +MSGID", {}, 1});
  {
    auto service = StartRunning();
    for (int i = 1; i <= 3; ++i) {
      const std::string to = "479000000" + std::to_string(i) + "@localhost";
      ASSERT_EQ(FRig->SendMail(smtpPort, TGatewayRig::Mail(to, "", "Text " + std::to_string(i)), to), "0 ok");
    }
    ASSERT_TRUE(FRig->Modem().WaitForCommand("AT +MSGID"));
    service->Signal(GetParam().signal);
    if (GetParam().signal == SIGTERM) {
      EXPECT_EQ(service->ExitStatus(), 0);
      const auto left = FRig->LogEntry("Stop: 3 queued SMS left for the next start");
      ASSERT_TRUE(left);
      EXPECT_NE(left->Details.find("SMS parts: 3"), std::string::npos) << left->Details;
    } else {
      EXPECT_EQ(service->ExitStatus(), std::nullopt);  // ended by the signal
    }
  }
  EXPECT_TRUE(FRig->Modem().SentPdus().empty());
  ASSERT_EQ(FRig->Count("OutgoingMessages"), 3);

  auto again = StartRunning();
  ASSERT_TRUE(FRig->WaitForPdus(3));
  for (const auto& row : FRig->OutgoingRows()) {
    EXPECT_TRUE(Eventually([&] { return FRig->StatusOf(row.MessageID) == 1; })) << row.MessageID;
  }
  std::vector<std::string> sent;
  for (const auto& submit : FRig->Submits()) sent.push_back(submit.Destination + " " + submit.Text);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"4790000001 Text 1", "4790000002 Text 2", "4790000003 Text 3"}));
  EXPECT_TRUE(FRig->LogEntry("Modem: Sending the queued SMS left by the last run"));
  again->Terminate();
  EXPECT_EQ(again->ExitStatus(), 0);
  EXPECT_EQ(FRig->Modem().SentPdus().size(), 3u);
  EXPECT_EQ(FRig->Logged("Stop: 3 queued SMS left for the next start"), GetParam().signal == SIGTERM ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, PendingSends,
                         ::testing::Values(Ending{"Stop", SIGTERM}, Ending{"Kill", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mail server that never answers cannot hold the stop: the outbox gets a
// bounded time, the mail being sent is cancelled, it and the rest are kept
// for the next start, and the program ends well within the service manager's
// stop time-out.
TEST_F(ServiceProgram, AStopEndsInBoundedTimeWhileTheMailServerIsSilent) {
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const auto smtpPort = servicetesting::FreePort();
  FRig->WriteSettings(smtpPort, [&](TSettings& s) {
    s.smtpClientHost = "127.0.0.1";
    s.smtpClientPort = ntohs(address.sin_port);
    s.MailResponseOnSent = true;  // a "was sent" mail per SMS, into the outbox
  });
  auto service = StartRunning();
  for (int i = 1; i <= 3; ++i) {
    const std::string to = "479000000" + std::to_string(i) + "@localhost";
    ASSERT_EQ(FRig->SendMail(smtpPort, TGatewayRig::Mail(to, "", "Text", "ann@example.org"), to), "0 ok");
  }
  ASSERT_TRUE(Eventually([&] { return FRig->Logged("Modem: SMS message sent") == 3; }));
  service->Terminate();
  EXPECT_EQ(service->ExitStatus(30s), 0);
  const auto left = FRig->LogEntry("Stop: 3 mails in the outbox are kept for the next start");
  ASSERT_TRUE(left);
  EXPECT_NE(left->Details.find("To: ann@example.org"), std::string::npos) << left->Details;
  EXPECT_FALSE(FRig->LogEntry("Failed to send mail message"));
  EXPECT_EQ(FRig->LogEntries().back().Message, "Kavrelo Service stopped");
  close(silent);
}

// A received SMS is stored, forwarded by SMS to the user who takes every SMS,
// and deleted from the modem.
TEST_F(ServiceProgram, ReceivedSmsIsStoredAndForwarded) {
  FRig->WriteSettings(servicetesting::FreePort());
  FRig->Db().Execute(kEveryoneBySms);
  auto service = StartRunning();

  const std::string deliver = CapturedPdu("deliver", "plain-7bit");  // "hellohello" from 18005551212
  ASSERT_FALSE(deliver.empty());
  const int index = FRig->Modem().StoreMessage(deliver);
  FRig->Modem().AnnounceMessage(index);

  ASSERT_TRUE(Eventually([&] { return FRig->Count("IncommingMessages") == 1; }));
  auto incoming = FRig->Db().Query("SELECT PhoneNumber, Body FROM IncommingMessages");
  EXPECT_EQ(incoming.Text(0, "PhoneNumber"), "18005551212");
  EXPECT_EQ(incoming.Text(0, "Body"), "hellohello");

  ASSERT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().SentPdus().size() == 1; }));
  EXPECT_EQ(Upper(FRig->Modem().SentPdus()[0]), GatewayPdu("4790000002", "hellohello"));
  auto outgoing = FRig->Db().Query("SELECT PhoneNumber, FromAddress FROM OutgoingMessages");
  ASSERT_EQ(outgoing.Count(), 1u);
  EXPECT_EQ(outgoing.Text(0, "PhoneNumber"), "4790000002");
  EXPECT_EQ(outgoing.Text(0, "FromAddress"), "18005551212");
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }));

  StopAndExpectCleanEnd(*service);
}

// An SMS that arrives while the database refuses to store it stays on the
// modem, read; once the database takes writes again it is stored, forwarded
// and deleted, each once, without a restart.
TEST_F(ServiceProgram, AnSmsTheDatabaseRefusedIsStoredOnceItTakesWritesAgain) {
  FRig->WriteSettings(servicetesting::FreePort());
  FRig->Db().Execute(kEveryoneBySms);
  FRig->Db().Execute(
      "CREATE TRIGGER RefuseIncoming BEFORE INSERT ON IncommingMessages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto service = StartRunning();

  const std::string deliver = CapturedPdu("deliver", "plain-7bit");  // "hellohello" from 18005551212
  ASSERT_FALSE(deliver.empty());
  FRig->Modem().AnnounceMessage(FRig->Modem().StoreMessage(deliver));
  ASSERT_TRUE(FRig->WaitForLog("Database: Critical error", 30s));
  ASSERT_TRUE(FRig->Modem().WaitForCommand("AT+CMGL=0", 1));
  auto kept = FRig->Modem().Messages();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].status, 1);  // listed, so read
  EXPECT_EQ(FRig->Count("IncommingMessages"), 0);
  EXPECT_TRUE(FRig->Modem().SentPdus().empty());

  FRig->Db().Execute("DROP TRIGGER RefuseIncoming");
  EXPECT_TRUE(Eventually([&] { return FRig->Count("IncommingMessages") == 1; }, 40s));
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 20s));
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return !FRig->Modem().SentPdus().empty(); }));
  // One more tick of the service's 10 s timer and a new listing change nothing.
  FRig->Modem().AnnounceMessage(1);
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(FRig->Count("IncommingMessages"), 1);
  ASSERT_EQ(FRig->Modem().SentPdus().size(), 1u);
  EXPECT_EQ(Upper(FRig->Modem().SentPdus()[0]), GatewayPdu("4790000002", "hellohello"));
  EXPECT_EQ(FRig->Modem().CountCommands("AT+CMGD="), 1);
  EXPECT_TRUE(FRig->LogEntry("Modem: SMS message could not be stored, it stays on the modem until the database "
                             "takes it"));
  StopAndExpectCleanEnd(*service);
}

// What a run left on the modem, whether it was stopped or killed: a received
// SMS it listed and could not store is stored and forwarded at the next start;
// one it stored but whose delete did not happen is deleted and neither stored
// nor forwarded again.
TEST_F(ServiceProgram, ReceivedSmsLeftOnTheModemAreHandledOnceAtTheNextStart) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    Rig(servicetesting::TestModemOptions());
    FRig->WriteSettings(servicetesting::FreePort());
    FRig->Db().Execute(kEveryoneBySms);
    FRig->Db().Execute(
        "CREATE TRIGGER RefuseLeft BEFORE INSERT ON IncommingMessages WHEN NEW.Body = 'left unstored' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string stored = servicetesting::DeliverPdu("4591000001", "stored, not deleted");
    const std::string left = servicetesting::DeliverPdu("4591000002", "left unstored");
    pid_t firstPid = 0;
    {
      // This run stores the first SMS and forwards it, but the modem refuses
      // to delete it; the database refuses the second.
      FRig->Modem().Script({"AT+CMGD", {"+CMS ERROR: 500"}});
      auto first = StartRunning();
      firstPid = first->Pid();
      FRig->Modem().AnnounceMessage(FRig->Modem().StoreMessage(stored));
      ASSERT_TRUE(FRig->Modem().WaitForCommand("AT+CMGD=", 1, 30s));
      ASSERT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().SentPdus().size() == 1; }));
      FRig->Modem().AnnounceMessage(FRig->Modem().StoreMessage(left));
      ASSERT_TRUE(FRig->WaitForLog(
          "Modem: SMS message could not be stored, it stays on the modem until the database takes it", 30s));
      if (killed) {
        first->Kill();
        EXPECT_EQ(first->ExitStatus(), std::nullopt);
      } else {
        first->Terminate();
        ASSERT_EQ(first->ExitStatus(), 0);
      }
    }
    ASSERT_EQ(FRig->Modem().Messages().size(), 2u);
    EXPECT_EQ(FRig->Modem().Messages()[0].status, 1);
    EXPECT_EQ(FRig->Modem().Messages()[1].status, 1);
    FRig->Db().Execute("DROP TRIGGER RefuseLeft");

    TServiceProcess service;
    ASSERT_TRUE(service.Started());
    // A killed run left its status line behind: wait for this run's own.
    ASSERT_TRUE(RunningOrEnded(service));
    ASSERT_TRUE(service.Running());
    EXPECT_NE(service.Pid(), firstPid);
    EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }, 30s));
    EXPECT_TRUE(Eventually([&] { return FRig->Count("IncommingMessages") == 2; }));
    EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().SentPdus().size() >= 2; }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(FRig->Count("IncommingMessages"), 2);
    const auto submits = FRig->Submits();
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[0].Text, "stored, not deleted");
    EXPECT_EQ(submits[1].Text, "left unstored");
    EXPECT_FALSE(FRig->LogEntry("Modem: SMS messages read before the service listed them are left alone on the "
                                "modem (1)"));
    service.Terminate();
    EXPECT_EQ(service.ExitStatus(), 0);
  }
}

// A SIM taken from a phone holds messages read there: the service leaves them
// on the SIM as they are, stores, forwards, runs and deletes none of them,
// logs them once, and handles what arrives after them as usual.
TEST_F(ServiceProgram, ReadSmsTheServiceNeverListedAreLeftAlone) {
  FRig->WriteSettings(servicetesting::FreePort(), [](TSettings& s) { s.UseCommands = true; });
  FRig->Db().Execute(kEveryoneBySms);
  const auto script = FRig->Root() / "run.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> \"$0.rec\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  FRig->AddCommand(1, "run", script.string(), "%rawtext", -1);
  const std::vector<std::string> old = {servicetesting::DeliverPdu("4591000001", "run the old order"),
                                        servicetesting::DeliverPdu("4591000002", "see you at eight"),
                                        servicetesting::DeliverPdu("4591000003", "your code is 1234")};
  for (const std::string& pdu : old) FRig->Modem().StoreMessage(pdu, 1);

  auto service = StartRunning();
  const std::string leftAlone = "Modem: SMS messages read before the service listed them are left alone on the modem (3)";
  ASSERT_TRUE(FRig->WaitForLog(leftAlone, 30s)) << FRig->ReadLog();
  EXPECT_EQ(FRig->Count("IncommingMessages"), 0);
  EXPECT_TRUE(FRig->Modem().SentPdus().empty());
  EXPECT_EQ(FRig->Modem().CountCommands("AT+CMGD="), 0);
  EXPECT_FALSE(std::filesystem::exists(script.string() + ".rec"));
  ASSERT_EQ(FRig->Modem().Messages().size(), 3u);
  for (size_t i = 0; i < old.size(); ++i) {
    EXPECT_EQ(FRig->Modem().Messages()[i].pdu, old[i]);
    EXPECT_EQ(FRig->Modem().Messages()[i].status, 1);
  }

  // A new SMS after them is handled; the old ones stay and are not logged again.
  FRig->Modem().AnnounceMessage(FRig->Modem().StoreMessage(servicetesting::DeliverPdu("4591000004", "run new")));
  ASSERT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().size() == 3; }, 30s));
  EXPECT_EQ(FRig->IncomingRows(), std::vector<std::string>{"4591000004|run new"});
  ASSERT_TRUE(FRig->WaitForPdus(1));
  const auto runs = [&] {
    std::ifstream recorded(script.string() + ".rec");
    std::stringstream text;
    text << recorded.rdbuf();
    return text.str();
  };
  EXPECT_TRUE(Eventually([&] { return runs() == "run new\n"; }));
  EXPECT_EQ(FRig->Logged(leftAlone), 1);
  StopAndExpectCleanEnd(*service);
}

}  // namespace
