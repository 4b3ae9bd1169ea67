// The real KavreloService30 program on a PostgreSQL server of the test's own
// (scripts/pg-throwaway), stopped and started again under the running
// service: mail is refused "try again later" while the server is away and
// taken again within seconds once it is back, without a restart; the loss
// and the return are logged once each; status changes and SMS that arrived
// meanwhile are written once it is back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "OdbcTesting.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"
#include "Service.h"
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

class DatabaseComesBack : public ::testing::TestWithParam<Outage> {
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

  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
  EXPECT_EQ(FRig->Logged("Stop: status changes the database did not take are lost"), 0);
}

INSTANTIATE_TEST_SUITE_P(Outages, DatabaseComesBack,
                         ::testing::Values(Outage{"Restart", "fast"}, Outage{"Crash", "immediate"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
