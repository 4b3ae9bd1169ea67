// The console on a PostgreSQL server that restarts: the pages reconnect on
// their next reload (and on Refresh) instead of failing every query until the
// console is started again, and while the server is away each list says so in
// its message row, without a box.

#include <QAction>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unistd.h>

#include "ConsoleTesting.h"
#include "TempFolder.h"
#include "uAccountsPages.h"
#include "uCreateTables.h"
#include "uDateTime.h"
#include "uGridModel.h"
#include "uKavreloBaseForm.h"
#include "uMessagePages.h"
#include "uSettings.h"

namespace odbc = platform::odbc;

namespace {

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A server of this test's own, from scripts/pg-throwaway: the shared one
// serves other tests and must not restart under them.
class TRestartingServer {
 public:
  TRestartingServer() {
    Run(std::string(KAVRELO_PG_THROWAWAY) + " start " + FDir.Path().string() + " >/dev/null");
    std::ifstream file(FDir.Path() / "connection");
    for (std::string line; std::getline(file, line);)
      if (const auto at = line.find('='); at != std::string::npos) FValues[line.substr(0, at)] = line.substr(at + 1);
  }
  ~TRestartingServer() { std::system((std::string(KAVRELO_PG_THROWAWAY) + " stop " + FDir.Path().string()).c_str()); }

  std::string ConnectionString() {
    return "Driver={PostgreSQL Unicode};Server=" + FValues["host"] + ";Port=" + FValues["port"] +
           ";UID=" + FValues["user"] + ";Database=" + FValues["database"] + ";";
  }
  void Stop() { PgCtl("-m fast -w stop"); }
  void Start() {
    const std::string data = FValues["data"];
    PgCtl("-l " + data + "/server.log -w -t 60 -o '-c listen_addresses=127.0.0.1 -c port=" + FValues["port"] +
          " -c unix_socket_directories=" + data + " -c fsync=off' start");
  }

 private:
  void PgCtl(const std::string& arguments) {
    const std::string asServer = ::getuid() == 0 ? "runuser -u postgres -- " : "";
    Run(asServer + "\"$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/pg_ctl\" -D " + FValues["data"] +
        "/db " + arguments + " >/dev/null");
  }

  kavrelo::testing::TTempFolder FDir{"pg-restart"};
  std::map<std::string, std::string> FValues;
};

}  // namespace

class ReconnectTest : public QObject {
  Q_OBJECT
 private slots:
  void pagesReconnectAfterTheServerRestarts() {
    TRestartingServer server;
    TConsoleRig rig(TConsoleRig::dsNoDataSource);
    {
      odbc::Connection db;
      db.Open(server.ConnectionString());
      std::string error;
      QVERIFY2(CreateTables(db, MatchDatabaseKind("PostgreSQL Unicode"), error), error.c_str());
      db.Execute("INSERT INTO IncommingMessages (ID, PhoneNumber, Body, ServiceCenterTimeStamp, ReceiveTimeStamp) "
                 "VALUES (1, '4512345678', 'before', '', ?)",
                 {odbc::DateTime{NowText()}});
      db.Execute("INSERT INTO Users VALUES (1, 'anna', '', '+4512345678', 'Anna', ?, 0, 0)", {odbc::DateTime{NowText()}});
    }
    GlobalSettings.ConnectionString = server.ConnectionString();
    WriteSettings();
    auto form = rig.StartConsole();
    QCOMPARE(form->MessagePages->InboxModel->Text(0, 2), QStringLiteral("before"));

    // Restarted between two reloads: Refresh reads again at once.
    server.Stop();
    server.Start();
    form->MessagePages->refreshInboxMenuItem->trigger();
    QCOMPARE(form->MessagePages->InboxModel->Text(0, 0) + "|" + form->MessagePages->InboxModel->Text(0, 2),
             form->MessagePages->InboxModel->Text(0, 0) + "|before");

    // Away during a reload: the message row says so; back: the next reload reads.
    server.Stop();
    form->SelectFeature(fnOutbox);
    QCOMPARE(form->MessagePages->OutboxModel->Text(0, 0), QString(kNotConnected));
    form->SelectFeature(fnInbox);
    QCOMPARE(form->MessagePages->InboxModel->Text(0, 0), QString(kNotConnected));
    QVERIFY(!form->MessagePages->InboxModel->HasObjects());
    server.Start();
    form->SelectFeature(fnInbox);
    QCOMPARE(form->MessagePages->InboxModel->Text(0, 2), QStringLiteral("before"));
    form->SelectFeature(fnUsers);
    QCOMPARE(form->AccountsPages->UsersModel->Text(0, 0), QStringLiteral("anna"));
    QCOMPARE(rig.Boxes.Shown.size(), size_t{0});
  }
};

QTEST_MAIN(ReconnectTest)
#include "reconnect_test.moc"
