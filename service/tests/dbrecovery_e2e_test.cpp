// The real KavreloService30 program on a PostgreSQL server of the test's own
// (scripts/pg-throwaway), stopped and started again under the running
// service: mail is refused "try again later" while the server is away and
// taken again within seconds once it is back, without a restart; the loss
// and the return are logged once each; status changes and SMS that arrived
// meanwhile are written once it is back, and status changes kept when the
// program ends are written at its next start.
// And the program on SQLite whose disk fills up: a refused mail leaves no
// row, and mail is taken again within seconds of the disk having room.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "OdbcTesting.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"
#include "Service.h"
#include "SmallDisk.h"
#include "TempFolder.h"
#include "uLogProc.h"

using namespace std::chrono_literals;
using servicetesting::CapturedPdu;
using servicetesting::DeliverPdu;
using servicetesting::Eventually;
using servicetesting::StatusFileState;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;

namespace {

const std::string kLost = "Database: the database connection was lost";
const std::string kBack = "Database: the database connection is back";
const std::string kKept = "Database: Status changes are kept until the database takes them";
const std::string kLostAtStop = "Stop: status changes the database did not take are lost";

auto Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The record lines of a file under the root's run/ folder (not its first
// line, which says its form).
std::vector<std::string> RunFileLines(const TGatewayRig& rig, const std::string& name) {
  std::ifstream file(rig.Root() / "run" / name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    if (line.rfind("#kavrelo-records ", 0) != 0) lines.push_back(line);
  return lines;
}

// How many log entries of critical database errors name this in their details.
int CriticalErrorsAbout(const TGatewayRig& rig, const std::string& text) {
  int count = 0;
  for (const TLogEntry& e : rig.LogEntries())
    if (e.Message == "Database: Critical error" && e.Details.find(text) != std::string::npos) ++count;
  return count;
}

// A throwaway PostgreSQL server of this test only, so stopping it touches no
// other test's database.
class TOwnServer {
 public:
  TOwnServer() : FDir(FFolder.Path() / "pg") { Expect(Run("start")); }
  ~TOwnServer() { Run("stop"); }
  TOwnServer(const TOwnServer&) = delete;
  TOwnServer& operator=(const TOwnServer&) = delete;

  std::string ConnectionFile() const { return (FDir / "connection").string(); }
  void Pause(const std::string& mode) { Expect(Run("pause", mode)); }
  void Resume() { Expect(Run("resume")); }

 private:
  int Run(const std::string& action, const std::string& mode = "") {
    const std::string command = "'" KAVRELO_PG_THROWAWAY "' " + action + " '" + FDir.string() + "' " + mode +
                                " >/dev/null";
    return std::system(command.c_str());
  }
  static void Expect(int status) {
    if (status != 0) throw std::runtime_error("scripts/pg-throwaway failed: " + std::to_string(status));
  }

  kavrelo::testing::TTempFolder FFolder{"pg"};
  std::filesystem::path FDir;
};

struct Outage {
  const char* name;
  const char* mode;  // how the server stops: fast (a restart) or immediate (a crash)
};

void PrintTo(const Outage& c, std::ostream* os) { *os << c.name; }

// The rig on a database of the test's own server.
template <class TParam>
class OnOwnServer : public ::testing::TestWithParam<TParam> {
 protected:
  void SetUp() override {
    FRig = std::make_unique<TGatewayRig>(servicetesting::TestModemOptions(),
                                         platform::odbc::testing::NewPostgresDatabase(FServer.ConnectionFile()));
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
  }
  void TearDown() override { FRig.reset(); }

  TOwnServer FServer;  // made first, gone last
  std::unique_ptr<TGatewayRig> FRig;
};

class DatabaseComesBack : public OnOwnServer<Outage> {};

TEST_P(DatabaseComesBack, MailIsTakenAgainAndWhatWasKeptIsWritten) {
  const auto smtpPort = servicetesting::FreePort();
  FRig->WriteSettings(smtpPort);
  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Eventually([] { return StatusFileState() == platform::service::ssRunning; }, 30s));

  auto mail = [&](const std::string& text) {
    return FRig->SendMail(smtpPort, TGatewayRig::Mail("4790000001@localhost", "", text, "sender@example.com"),
                          "4790000001@localhost");
  };
  ASSERT_EQ(mail("Before"), "0 ok");
  ASSERT_TRUE(Eventually([&] { return FRig->StatusOf(1) == 1; }));  // "+CMGS" gave it reference 171

  FServer.Pause(GetParam().mode);
  const auto stopped = std::chrono::steady_clock::now();
  // While the server is away: mail is refused for later, the delivery report
  // of the first message and a received SMS cannot be stored.
  EXPECT_EQ(mail("While away").rfind("0 error 451", 0), 0u);
  const std::string delivered = CapturedPdu("status-report", "delivered");  // reference 171
  ASSERT_FALSE(delivered.empty());
  FRig->Modem().SendStatusReport(delivered);
  ASSERT_TRUE(FRig->WaitForLog("Database: Status changes are kept until the database takes them"));
  // Stored on the SIM without an announcement: only a listing finds it.
  FRig->Modem().StoreMessage(DeliverPdu("4791111111", "Sent while away"));
  EXPECT_EQ(mail("Still away").rfind("0 error 451", 0), 0u);
  std::this_thread::sleep_for(3s);

  FServer.Resume();
  const auto resumed = std::chrono::steady_clock::now();
  std::string answer;
  ASSERT_TRUE(Eventually([&] { return (answer = mail("After")) == "0 ok"; }, 30s)) << answer;
  const auto taken = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "[ measured ] server away " << ms(resumed - stopped) << " ms; mail taken again "
            << ms(taken - resumed) << " ms after the server was back\n";
  EXPECT_LT(taken - resumed, 15s);

  // The test's own connection died with the server as well.
  FRig->Db().Open(FRig->ConnectionString());
  EXPECT_TRUE(Eventually([&] { return FRig->StatusOf(1) == 2; }, 15s)) << "the kept status change";
  EXPECT_EQ(FRig->History(1), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(Eventually([&] { return FRig->IncomingRows().size() == 1; }, 15s)) << "the SMS on the SIM";
  EXPECT_EQ(FRig->IncomingRows(), (std::vector<std::string>{"4791111111|Sent while away"}));
  EXPECT_TRUE(FRig->Modem().WaitUntil([&] { return FRig->Modem().Messages().empty(); }));

  EXPECT_EQ(FRig->Logged(kLost), 1);
  EXPECT_EQ(FRig->Logged(kBack), 1);
  const auto lost = FRig->LogEntry(kLost);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Level, llError);
  // The mails refused while it was away add no entry each; the entry that
  // says it is back counts them.
  EXPECT_EQ(CriticalErrorsAbout(*FRig, "max id"), 0);
  const auto back = FRig->LogEntry(kBack);
  ASSERT_TRUE(back);
  EXPECT_NE(back->Details.find("database operations failed meanwhile"), std::string::npos) << back->Details;
  EXPECT_EQ(back->Details.find(" 0 database operations"), std::string::npos) << back->Details;

  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
  EXPECT_EQ(FRig->Logged("Stop: status changes the database did not take are lost"), 0);
}

INSTANTIATE_TEST_SUITE_P(Outages, DatabaseComesBack,
                         ::testing::Values(Outage{"Restart", "fast"}, Outage{"Crash", "immediate"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The modem answers sends while the server is away. Their status changes
// wait for the connection instead of being tried, and logged, at every
// answer; they are kept in run/ beside the send journal, so a stop or a
// kill loses none of them, and the next start writes them in their order.
// No SMS goes out again for them.
struct Ending {
  const char* name;
  int signal;
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class KeptStatusChanges : public OnOwnServer<Ending> {};

TEST_P(KeptStatusChanges, OutliveTheRunAndAreWrittenInOrderAtTheNextStart) {
  constexpr int kSends = 4;
  const auto smtpPort = servicetesting::FreePort();
  FRig->WriteSettings(smtpPort);
  // The modem holds the first send until the test lets it go.
  FRig->Modem().Script({"AT +MSGID", {}, 1});
  std::vector<std::string> recipients;
  std::string to;
  for (int i = 1; i <= kSends; ++i) {
    recipients.push_back("479000000" + std::to_string(i) + "@localhost");
    to += (to.empty() ? "" : ", ") + recipients.back();
  }
  {
    TServiceProcess service;
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(Eventually([] { return StatusFileState() == platform::service::ssRunning; }, 30s));
    ASSERT_EQ(FRig->SendMailAs(smtpPort, TGatewayRig::Mail(to, "", "Kept"), "sender@example.com", recipients), "0 ok");
    ASSERT_TRUE(FRig->Modem().WaitForCommand("AT +MSGID"));
    FServer.Pause("fast");
    FRig->Modem().WriteRaw("\r\nERROR\r\n");  // lets the held send go
    ASSERT_TRUE(FRig->WaitForPdus(kSends));
    // Each answer's change is on the disk before the next line is read.
    ASSERT_TRUE(Eventually([&] { return FRig->Logged("Modem: SMS message sent") == kSends; }));
    EXPECT_TRUE(FRig->WaitForLog(kKept));
    const auto kept = RunFileLines(*FRig, "Kavrelo30.statuses");
    const int tried = CriticalErrorsAbout(*FRig, "setting reference id");
    std::cout << "[ measured ] " << kept.size() << " changes in run/Kavrelo30.statuses; " << tried
              << " failed tries of a status write logged while the server was away\n";
    EXPECT_EQ(kept.size(), static_cast<size_t>(kSends));
    EXPECT_LE(tried, 1);

    service.Signal(GetParam().signal);
    if (GetParam().signal == SIGTERM) {
      EXPECT_EQ(service.ExitStatus(), 0);
      EXPECT_EQ(FRig->Logged(kLostAtStop), 0);
      EXPECT_TRUE(FRig->LogEntry("Stop: " + std::to_string(kSends) +
                                 " status changes the database did not take are kept for the next start"));
    } else {
      EXPECT_EQ(service.ExitStatus(), std::nullopt);  // ended by the signal
    }
  }
  FServer.Resume();
  FRig->Db().Open(FRig->ConnectionString());  // the test's own connection died with the server
  for (int id = 1; id <= kSends; ++id) ASSERT_EQ(FRig->StatusOf(id), 0) << "written before the next start";

  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Eventually([] { return StatusFileState() == platform::service::ssRunning; }, 30s));
  for (int id = 1; id <= kSends; ++id) {
    EXPECT_TRUE(Eventually([&] { return FRig->StatusOf(id) == 1; })) << id;
    // The references the modem gave, in the order it gave them.
    EXPECT_EQ(FRig->OutgoingValue(id, "RefID"), std::to_string(170 + id)) << id;
    // The history row follows the status in a statement of its own.
    EXPECT_TRUE(Eventually([&] { return FRig->History(id).size() >= 2; })) << id;
    EXPECT_EQ(FRig->History(id), (std::vector<int>{0, 1})) << id;
  }
  EXPECT_TRUE(RunFileLines(*FRig, "Kavrelo30.statuses").empty());
  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
  EXPECT_EQ(FRig->Modem().SentPdus().size(), static_cast<size_t>(kSends)) << "an SMS was sent again";
  EXPECT_EQ(FRig->Logged(kLostAtStop), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, KeptStatusChanges,
                         ::testing::Values(Ending{"Stop", SIGTERM}, Ending{"Kill", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// The database away and run/ full at once, then a kill: the status changes
// the backlog file took before the disk filled stay in it, those after it
// join them once the disk has room, and the next start writes them all; the
// failed write is logged. A tmpfs hands out whole
// pages, so the backlog's writes fail only once it needs a new page: the
// first mail's answers bring it close to its first page's end, the second's
// cross it.
TEST(FullRunFolder, StatusChangesTheFileTookOutliveAKillWhileTheDatabaseIsAway) {
  if (const std::string why = kavrelo::testing::TSmallDisk::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kFirst = 200;  // leaves room in the backlog's first page for some of the second mail's
  constexpr int kSecond = 8;
  TOwnServer server;
  kavrelo::testing::TSmallDisk disk("run", 1024);
  TGatewayRig rig(servicetesting::TestModemOptions(),
                  platform::odbc::testing::NewPostgresDatabase(server.ConnectionFile()));
  setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
  std::filesystem::create_directory_symlink(disk.Path(), rig.Root() / "run");
  const auto smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort, [](TSettings& s) { s.MailResponseOnSent = false; });
  // The modem holds the first send of each mail until the test lets it go.
  rig.Modem().Script({"AT +MSGID", {}, 1});
  rig.Modem().Script({"AT +MSGID", {"ERROR"}, kFirst - 1});
  rig.Modem().Script({"AT +MSGID", {}, 1});
  // The first mail to a group of them all: a To header of 200 addresses
  // would be longer than a mail's line may be.
  std::vector<int> members;
  for (int i = 1; i <= kFirst; ++i) {
    rig.AddUser(i, "u" + std::to_string(i), "4790" + std::to_string(100000 + i), "", false, false);
    members.push_back(i);
  }
  rig.AddGroup(1, "all", false, false, members);
  auto mailTo = [&](int from, int count) {
    std::vector<std::string> recipients;
    std::string to;
    for (int i = from; i < from + count; ++i) {
      recipients.push_back(count == kFirst ? "all@localhost" : "4790" + std::to_string(100000 + i) + "@localhost");
      to += (to.empty() ? "" : ", ") + recipients.back();
      if (count == kFirst) break;
    }
    return rig.SendMailAs(smtpPort, TGatewayRig::Mail(to, "", "Kept"), "sender@example.com", recipients);
  };
  const auto backlog = rig.Root() / "run" / "Kavrelo30.statuses";
  auto keptRecords = [&] {
    int records = 0;
    for (const std::string& line : RunFileLines(rig, "Kavrelo30.statuses"))
      if (line.find(" K ") != std::string::npos || line.rfind("K ", 0) == 0) ++records;
    return records;
  };
  int onDisk = 0;
  {
    TServiceProcess service;
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(Eventually([] { return StatusFileState() == platform::service::ssRunning; }, 30s));
    ASSERT_EQ(mailTo(1, kFirst), "0 ok");
    ASSERT_EQ(mailTo(kFirst + 1, kSecond), "0 ok");
    ASSERT_TRUE(rig.Modem().WaitForCommand("AT +MSGID"));
    server.Pause("fast");
    rig.Modem().WriteRaw("\r\nERROR\r\n");
    ASSERT_TRUE(Eventually([&] { return rig.Logged("Modem: SMS message sent") == kFirst; }, 60s));
    ASSERT_TRUE(rig.Modem().WaitForCommand("AT +MSGID", kFirst + 1));
    ASSERT_TRUE(Eventually([&] { return keptRecords() == kFirst; }));
    const auto size = std::filesystem::file_size(backlog);
    const auto journalSize = std::filesystem::file_size(rig.Root() / "run" / "Kavrelo30.sends");
    std::cout << "[ measured ] backlog " << size << " bytes after " << kFirst << " changes, journal "
              << journalSize << " bytes\n";

    disk.Fill();
    disk.Fill();  // what the first one's cut gave back
    std::cout << "[ measured ] " << disk.Available() << " bytes free on the disk of run/\n";
    rig.Modem().WriteRaw("\r\nERROR\r\n");
    ASSERT_TRUE(Eventually([&] { return rig.Logged("Modem: SMS message sent") == kFirst + kSecond; }, 30s));
    EXPECT_TRUE(rig.WaitForLog("Database: Status changes the database has not taken cannot be kept for a restart"));
    onDisk = keptRecords();
    std::cout << "[ measured ] " << onDisk << " of " << kFirst + kSecond
              << " status changes in run/Kavrelo30.statuses at the kill\n";
    // Those taken before the failed write stay; the rest follow once the
    // disk has room again (the service's other files give some back).
    EXPECT_GE(onDisk, kFirst) << "the file lost changes it had taken";
    service.Signal(SIGKILL);
    EXPECT_EQ(service.ExitStatus(), std::nullopt);
  }
  server.Resume();
  disk.Free();
  rig.Db().Open(rig.ConnectionString());
  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Eventually([] { return StatusFileState() == platform::service::ssRunning; }, 30s));
  int sent = 0, left = 0;
  ASSERT_TRUE(Eventually([&] { return rig.StatusOf(onDisk) == 1; }, 30s));
  for (int id = 1; id <= kFirst + kSecond; ++id) (rig.StatusOf(id) == 1 ? sent : left) += 1;
  std::cout << "[ measured ] after the next start: " << sent << " rows at 1, " << left << " at 0\n";
  EXPECT_EQ(sent, onDisk) << "a change the file took was lost";
  for (int id = 1; id <= onDisk; ++id) EXPECT_EQ(rig.StatusOf(id), 1) << id;
  EXPECT_EQ(rig.Modem().SentPdus().size(), static_cast<size_t>(kFirst + kSecond)) << "an SMS was sent again";
  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
}

// SQLite's file on a small disk of its own that fills up under the running
// program. A refused mail leaves no row, whether its insert failed (no room
// for the rollback journal) or its commit (room for the journal, not for a
// long text); once the disk has room again, mail is taken within seconds,
// without a restart, and only the mails answered 250 have rows and SMS.
TEST(FullDisk, ARefusedMailLeavesNoRowAndMailIsTakenAgainOnceThereIsRoom) {
  if (const std::string why = kavrelo::testing::TSmallDisk::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kavrelo::testing::TSmallDisk disk("disk", 2048);
  TGatewayRig rig(servicetesting::TestModemOptions(), platform::odbc::testing::NewSqliteDatabaseIn(disk.Path()));
  setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
  const auto smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort);
  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Eventually([] { return StatusFileState() == platform::service::ssRunning; }, 30s));
  auto mail = [&](const std::string& text) {
    return rig.SendMail(smtpPort, TGatewayRig::Mail("4790000001@localhost", "", text, "sender@example.com"),
                        "4790000001@localhost");
  };
  auto rows = [&] { return rig.Count("OutgoingMessages") + rig.Count("MessageStatus"); };
  ASSERT_EQ(mail("Before"), "0 ok");
  ASSERT_TRUE(Eventually([&] { return rig.StatusOf(1) == 1; }));
  const auto before = rows();

  disk.Fill();
  EXPECT_EQ(mail("While full").rfind("0 error 451", 0), 0u);
  EXPECT_EQ(rows(), before) << "the refused mail left rows";

  // Room for the journal only: the connection comes back, and the next
  // mail's commit fails.
  disk.Free();
  disk.Fill(256 * 1024);
  EXPECT_TRUE(rig.WaitForLog(kBack, 30s));
  EXPECT_EQ(mail(std::string(600 * 1024, 'x')).rfind("0 error 451", 0), 0u);
  EXPECT_EQ(rows(), before) << "the refused mail left rows";

  disk.Free();
  const auto freed = std::chrono::steady_clock::now();
  std::string answer;
  int refused = 0;
  const bool taken = Eventually([&] { return (answer = mail("After")) == "0 ok" || (++refused, false); }, 30s);
  const auto after = std::chrono::steady_clock::now() - freed;
  std::cout << "[ measured ] mail " << (taken ? "taken again " : "still refused ") << Ms(after)
            << " ms after the disk had room, " << refused << " tries answered 451 before; "
            << rig.Count("OutgoingMessages") << " rows in OutgoingMessages\n";
  ASSERT_TRUE(taken) << answer;
  EXPECT_LT(after, 15s);

  std::vector<std::string> bodies;
  for (const auto& row : rig.OutgoingRows()) bodies.push_back(row.Body);
  ASSERT_EQ(bodies, (std::vector<std::string>{"Before", "After"}));
  EXPECT_TRUE(rig.WaitForPdus(2));
  const int afterID = rig.OutgoingRows().back().MessageID;
  EXPECT_TRUE(Eventually([&] { return rig.StatusOf(afterID) == 1; }));
  EXPECT_EQ(rig.Modem().SentPdus().size(), 2u);
  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
}

}  // namespace
