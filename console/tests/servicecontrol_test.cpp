// Starting and stopping the service from the real main window: the real
// KavreloService30 on a test gateway (SQLite, the modem emulator), a stand-in
// service that reports scripted states, systemctl where a unit is installed,
// a refused start and a service that is not installed.

#include <QAbstractButton>
#include <QAction>
#include <QTest>
#include <QToolButton>

#include <signal.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ConsoleTesting.h"
#include "Process.h"
#include "Service.h"
#include "ServiceTesting.h"
#include "uKavreloBaseForm.h"
#include "uServiceController.h"
#include "uStatusPanels.h"

namespace service = platform::service;
using namespace std::chrono_literals;

namespace {

constexpr int kLongWait = 60000;  // ms; a loaded machine may start the service slowly

void Install(const std::string& program) {
  service::TServiceRecord record;
  record.DisplayName = "Kavrelo 3.0";
  record.ImagePath = program;
  QVERIFY(service::InstallService("Kavrelo30", record));
}

// Ends a service process a failed test left running.
void KillLeftover() {
  const service::TServiceStatus status = service::QueryServiceStatus("Kavrelo30");
  if (status.ProcessId > 0 && status.State != service::ssStopped && status.State != service::ssUnknown) {
    kill(status.ProcessId, SIGKILL);
    servicetesting::Eventually([] { return service::QueryServiceStatus("Kavrelo30").State != service::ssRunning; });
  }
}

void WriteScript(const std::filesystem::path& root, const std::string& script) {
  std::ofstream(root / "standin-script") << script;
}

void Touch(const std::filesystem::path& file) { std::ofstream(file) << "go\n"; }

QString ServiceText(TBaseForm& form) { return form.StatusBar1->ServiceText(); }

}  // namespace

class ServiceControlTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    FBoxes = std::make_unique<TScriptedMessageBoxes>();
    FRig = std::make_unique<servicetesting::TGatewayRig>();
    FRig->WriteSettings(servicetesting::FreePort());
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
  }
  void cleanup() {
    KillLeftover();
    FForm.reset();
    FRig.reset();
    unsetenv("KAVRELO_CONTROL_PORT");
    if (!FOldPath.empty()) setenv("PATH", FOldPath.c_str(), 1);
  }

  // Not installed: nothing starts, start and stop are disabled.
  void notInstalled() {
    StartConsole();
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Unknown"));
    FForm->ToggleService();
    QVERIFY(!FForm->ServiceController().Busy());
    QCOMPARE(FForm->ServiceController().StatusQueries(), 0);
    QVERIFY(!FForm->serviceStarStopButton->isEnabled());
    QVERIFY(!FForm->serviceStateMenuItem->isEnabled());
    QCOMPARE(FForm->StatusBar1->ServiceImage(), TStatusPanels::siStopped);
  }

  // The real service: a click starts it, a second click stops it.
  void startAndStopTheRealService() {
    Install(KAVRELO_SERVICE_PROGRAM);
    StartConsole();
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Stopped"));
    QCOMPARE(FForm->serviceStarStopButton->toolTip(), QStringLiteral("Start Service"));
    QCOMPARE(FForm->serviceStateMenuItem->text(), QStringLiteral("Start Service"));
    QVERIFY(!FForm->serviceStarStopButton->isChecked());
    QVERIFY(FForm->serviceStarStopButton->isEnabled());

    QTest::mouseClick(FForm->serviceStarStopButton, Qt::LeftButton);
    // Disabled while the worker runs, whatever the state reads meanwhile.
    QVERIFY(!FForm->serviceStarStopButton->isEnabled());
    QVERIFY(FForm->ServiceController().Busy());
    WaitForWorkerEnd();
    QVERIFY2(FForm->ServiceController().LastResult(), FRig->ReadLog().c_str());
    QTRY_COMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Running"));
    QVERIFY(FForm->serviceStarStopButton->isEnabled());
    QVERIFY(FForm->serviceStarStopButton->isChecked());
    QCOMPARE(FForm->serviceStarStopButton->toolTip(), QStringLiteral("Stop Service"));
    QCOMPARE(FForm->serviceStateMenuItem->text(), QStringLiteral("Stop Service"));
    QCOMPARE(FForm->StatusBar1->ServiceImage(), TStatusPanels::siRunning);
    QVERIFY(FRig->WaitForLog("Kavrelo Service started"));

    FForm->serviceStateMenuItem->trigger();
    WaitForWorkerEnd();
    QVERIFY(FForm->ServiceController().LastResult());
    QTRY_COMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Stopped"));
    QCOMPARE(FForm->serviceStarStopButton->toolTip(), QStringLiteral("Start Service"));
    QVERIFY(FRig->WaitForLog("Kavrelo Service stopped"));
  }

  // A start the program refuses (its database cannot be opened) ends the
  // worker as soon as the service reads stopped again.
  void aStartTheServiceRefuses() {
    Install(KAVRELO_SERVICE_PROGRAM);
    FRig->WriteSettings(servicetesting::FreePort(), [](TSettings& settings) {
      settings.ConnectionString = "Driver=SQLite3;Database=/nonexistent/folder/kavrelo.db;";
    });
    FBoxes->Answer(TModalResult::mrNo);  // the console cannot reach that database either
    StartConsole();
    FForm->ToggleService();
    WaitForWorkerEnd();
    QVERIFY(!FForm->ServiceController().LastResult());
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Stopped"));
    QVERIFY(FForm->serviceStarStopButton->isEnabled());
    QCOMPARE(FForm->serviceStarStopButton->toolTip(), QStringLiteral("Start Service"));
  }

  // A program that cannot be started at all: the worker ends at once and
  // the box says why.
  void aStartThatCannotBeMade() {
    Install("/nonexistent/KavreloService30");
    StartConsole();
    FBoxes->Answer(TModalResult::mrOK);
    FForm->ToggleService();
    WaitForWorkerEnd();
    QVERIFY(!FForm->ServiceController().LastResult());
    QCOMPARE(FForm->ServiceController().StatusQueries(), 0);
    QVERIFY(FForm->serviceStarStopButton->isEnabled());
    QCOMPARE(FBoxes->Shown.size(), size_t{1});
    QVERIFY2(FBoxes->Shown[0].Text.startsWith("The service could not be started:\r\ncannot start /nonexistent/"),
             qPrintable(FBoxes->Shown[0].Text));
  }

  // A check point going back ends the wait; the state stays what the service
  // reports, and a click while it is pending changes nothing.
  void aCheckPointGoingBackEndsTheWait() {
    Install(KAVRELO_STANDIN_PROGRAM);
    WriteScript(FRig->Root(), "report 2 5 100\nwait go-back\nreport 2 1 100\nwait go-run\n");
    StartConsole();
    FForm->ToggleService();
    // Once the worker has read check point 5, the stand-in goes back to 1.
    QTRY_VERIFY_WITH_TIMEOUT(service::QueryServiceStatus("Kavrelo30").CheckPoint == 5, kLongWait);
    const int seen = FForm->ServiceController().StatusQueries();
    QTRY_VERIFY_WITH_TIMEOUT(FForm->ServiceController().StatusQueries() >= seen + 1, kLongWait);
    Touch(FRig->Root() / "go-back");
    WaitForWorkerEnd();
    QVERIFY(!FForm->ServiceController().LastResult());
    FForm->UpdateServiceStatus();
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Start Pending"));
    QVERIFY(!FForm->serviceStarStopButton->isEnabled());
    QVERIFY(FForm->serviceStarStopButton->isChecked());
    QCOMPARE(FForm->serviceStarStopButton->toolTip(), QStringLiteral("Start Pending"));
    QCOMPARE(FForm->StatusBar1->ServiceImage(), TStatusPanels::siPending);
    const int before = FForm->ServiceController().StatusQueries();
    FForm->ToggleService();
    QVERIFY(!FForm->ServiceController().Busy());
    QCOMPARE(FForm->ServiceController().StatusQueries(), before);

    Touch(FRig->Root() / "go-run");
    QTRY_COMPARE_WITH_TIMEOUT(ServiceText(*FForm), QStringLiteral(" Service Status: Running"), kLongWait);
    FForm->ToggleService();
    WaitForWorkerEnd();
    QVERIFY(std::filesystem::exists(FRig->Root() / "standin-stopped"));
  }

  // Paused: shown as its state, with start and stop disabled.
  void aPausedServiceIsShownAsPaused() {
    Install(KAVRELO_STANDIN_PROGRAM);
    WriteScript(FRig->Root(), "report 7 0 0\nwait go-never\n");
    StartConsole();
    FForm->ToggleService();
    QTRY_VERIFY_WITH_TIMEOUT(service::QueryServiceStatus("Kavrelo30").State == 7, kLongWait);
    FForm->AppUpdateTimer();
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Paused"));
    QCOMPARE(FForm->serviceStarStopButton->toolTip(), QStringLiteral("Paused"));
    QVERIFY(!FForm->serviceStarStopButton->isEnabled());
    QVERIFY(FForm->serviceStarStopButton->isChecked());
    // Closing the console while its worker still waits ends the wait at once.
    QVERIFY(FForm->ServiceController().Busy());
    FForm.reset();
  }

  // Where the systemd unit is installed, start and stop go through systemctl
  // (a stand-in here: no systemd runs in the test), never a second copy.
  void throughSystemctlWhereTheUnitIsInstalled() {
    Install("/nonexistent/program-a-direct-start-would-fail");
    WriteScript(FRig->Root(), "");
    InstallSystemctl(StandinUnitCases());

    StartConsole();
    FForm->ToggleService();
    WaitForWorkerEnd();
    QVERIFY(FForm->ServiceController().LastResult());
    FForm->ToggleService();
    WaitForWorkerEnd();
    QVERIFY(FForm->ServiceController().LastResult());
    QCOMPARE(QString::fromStdString(SystemctlCalls()),
             QStringLiteral("cat kavrelo30.service\ncat kavrelo30.service\nstart --no-block kavrelo30.service\n"
                            "cat kavrelo30.service\nstop --no-block kavrelo30.service\n"));
  }

  // The production set-up: the unit installed, /INSTALL never run. The state
  // is read all the same, and start and stop are offered.
  void theUnitWithoutAServiceRecord() {
    WriteScript(FRig->Root(), "");
    InstallSystemctl(StandinUnitCases());
    StartConsole();
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Stopped"));
    QVERIFY(FForm->serviceStarStopButton->isEnabled());
    QCOMPARE(FForm->serviceStarStopButton->toolTip(), QStringLiteral("Start Service"));
    FForm->ToggleService();
    WaitForWorkerEnd();
    QVERIFY(FForm->ServiceController().LastResult());
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Running"));
    QCOMPARE(FForm->serviceStarStopButton->toolTip(), QStringLiteral("Stop Service"));
    QVERIFY(FForm->serviceStarStopButton->isEnabled());
    FForm->ToggleService();
    WaitForWorkerEnd();
    QVERIFY(FForm->ServiceController().LastResult());
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Stopped"));
    QVERIFY(std::filesystem::exists(FRig->Root() / "standin-stopped"));
    QCOMPARE(FBoxes->Unexpected, 0);
  }

  // A service started without /INSTALL and without the unit (by hand, by a
  // development run) is shown as it runs, and can be stopped.
  void aServiceRunWithoutARecordIsShown() {
    platform::process::TChild program;
    QCOMPARE(program.Start(KAVRELO_SERVICE_PROGRAM, {}, {}).Result, platform::process::srStarted);
    QTRY_VERIFY_WITH_TIMEOUT(service::QueryServiceStatus("Kavrelo30").State == service::ssRunning, kLongWait);
    StartConsole();
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Running"));
    QCOMPARE(FForm->StatusBar1->ServiceImage(), TStatusPanels::siRunning);
    QVERIFY(FForm->serviceStarStopButton->isEnabled());
    FForm->ToggleService();
    WaitForWorkerEnd();
    QVERIFY(FForm->ServiceController().LastResult());
    QVERIFY(program.Wait().has_value());
    QVERIFY(FRig->WaitForLog("Kavrelo Service stopped"));
    // Stopped, with neither a record nor a unit: nothing the console can start.
    QCOMPARE(ServiceText(*FForm), QStringLiteral(" Service Status: Unknown"));
    QVERIFY(!FForm->serviceStarStopButton->isEnabled());
  }

  // A systemctl that refuses, as polkit does for a user it does not allow:
  // an error box with systemctl's own words, and the state as it is.
  void aRefusingSystemctlIsShown_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("text");
    QTest::newRow("start") << false << "The service could not be started:\r\n";
    QTest::newRow("stop") << true << "The service could not be stopped:\r\n";
  }
  void aRefusingSystemctlIsShown() {
    QFETCH(bool, running);
    QFETCH(QString, text);
    WriteScript(FRig->Root(), "");
    InstallSystemctl(
        "  cat) exit 0 ;;\n"
        "  *) echo \"Failed to $1 kavrelo30.service: Interactive authentication required.\" >&2\n"
        "     echo \"See system logs and 'systemctl status kavrelo30.service' for details.\" >&2\n"
        "     exit 1 ;;\n");
    platform::process::TChild standin;
    if (running) {
      platform::process::TStartOptions options;
      options.NewSession = true;
      QCOMPARE(standin.Start(KAVRELO_STANDIN_PROGRAM, {}, options).Result, platform::process::srStarted);
      QTRY_VERIFY_WITH_TIMEOUT(service::QueryServiceStatus("Kavrelo30").State == service::ssRunning, kLongWait);
    }
    StartConsole();
    FBoxes->Answer(TModalResult::mrOK);
    FForm->ToggleService();
    WaitForWorkerEnd();
    QVERIFY(!FForm->ServiceController().LastResult());
    QCOMPARE(FBoxes->Shown.size(), size_t{1});
    QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtError);
    QCOMPARE(FBoxes->Shown[0].Text,
             text + "Failed to " + (running ? "stop" : "start") +
                 " kavrelo30.service: Interactive authentication required.\n"
                 "See system logs and 'systemctl status kavrelo30.service' for details.");
    QCOMPARE(ServiceText(*FForm), running ? QStringLiteral(" Service Status: Running")
                                          : QStringLiteral(" Service Status: Stopped"));
    QVERIFY(FForm->serviceStarStopButton->isEnabled());
    if (running) {
      kill(standin.Pid(), SIGTERM);
      QVERIFY(standin.Wait().has_value());
    }
  }

  // A systemctl that never answers is ended after its bound, and the box
  // says so; nothing of it is left running.
  void aHangingSystemctlIsBounded() {
    InstallSystemctl(HangingCases());
    StartConsole();
    TServiceWait wait;
    wait.Systemctl = 1s;
    FForm->ServiceController().SetWait(wait);
    FBoxes->Answer(TModalResult::mrOK);
    const auto started = std::chrono::steady_clock::now();
    FForm->ToggleService();
    WaitForWorkerEnd();
    const auto took = std::chrono::steady_clock::now() - started;
    QVERIFY2(took < 20s, qPrintable(QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
    QVERIFY(!FForm->ServiceController().LastResult());
    QCOMPARE(FBoxes->Shown.size(), size_t{1});
    QCOMPARE(FBoxes->Shown[0].Text, QStringLiteral("The service could not be started:\r\n"
                                                   "systemctl start --no-block kavrelo30.service did not end "
                                                   "within 1 s and was stopped"));
    QVERIFY(NoLongerRuns(HangingPid()));
  }

  // Closing the console while systemctl hangs ends it and does not wait for it.
  void closingTheConsoleDoesNotWaitForSystemctl() {
    InstallSystemctl(HangingCases());
    StartConsole();
    FForm->ToggleService();
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(FRig->Root() / "systemctl.pid"), kLongWait);
    const pid_t hanging = HangingPid();
    const auto started = std::chrono::steady_clock::now();
    FForm.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    QVERIFY2(took < 10s, qPrintable(QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
    QVERIFY(NoLongerRuns(hanging));
  }

 private:
  // A stand-in systemctl first on PATH: it logs its arguments, then runs
  // `cases` (the branches of a shell case on its first argument).
  void InstallSystemctl(const std::string& cases) {
    const std::filesystem::path bin = FRig->Root() / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream script(bin / "systemctl");
      script << "#!/bin/sh\n"
             << "echo \"$*\" >> '" << (FRig->Root() / "systemctl.log").string() << "'\n"
             << "case \"$1\" in\n"
             << cases << "esac\nexit 1\n";
    }
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    FOldPath = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + FOldPath).c_str(), 1);
  }
  // A unit that runs the stand-in service.
  static std::string StandinUnitCases() {
    return std::string("  cat) exit 0 ;;\n") + "  start) setsid '" + KAVRELO_STANDIN_PROGRAM +
           "' </dev/null >/dev/null 2>&1 & exit 0 ;;\n" + "  stop) kill -TERM $(cut -d' ' -f4 '" +
           service::StatusFilePath("Kavrelo30").string() + "'); exit 0 ;;\n";
  }
  // A systemctl whose start and stop never end; its process id in systemctl.pid.
  std::string HangingCases() const {
    return "  cat) exit 0 ;;\n  *) echo $$ > '" + (FRig->Root() / "systemctl.pid").string() +
           "'; exec sleep 600 ;;\n";
  }
  pid_t HangingPid() const {
    pid_t pid = 0;
    std::ifstream(FRig->Root() / "systemctl.pid") >> pid;
    return pid;
  }
  static bool NoLongerRuns(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }
  std::string SystemctlCalls() const {
    std::stringstream calls;
    calls << std::ifstream(FRig->Root() / "systemctl.log").rdbuf();
    return calls.str();
  }

  void StartConsole() {
    FForm = std::make_unique<TBaseForm>(*FBoxes);
    FForm->FormCreate();
    FForm->show();
    QCOMPARE(FBoxes->Unexpected, 0);
    FWorkersEnded = 0;
    FWorkersAwaited = 0;
    // Queued after the window's own handler, so when this runs the window has
    // taken the worker's end in.
    connect(&FForm->ServiceController(), &TServiceController::Done, this, [this] { ++FWorkersEnded; });
  }

  // Waits until the next worker's end has reached the window.
  void WaitForWorkerEnd() {
    const int ended = ++FWorkersAwaited;
    QTRY_VERIFY_WITH_TIMEOUT(FWorkersEnded >= ended, kLongWait);
    QVERIFY(!FForm->ServiceController().Busy());
  }

  std::unique_ptr<servicetesting::TGatewayRig> FRig;
  std::unique_ptr<TScriptedMessageBoxes> FBoxes;
  std::unique_ptr<TBaseForm> FForm;
  std::string FOldPath;
  int FWorkersEnded = 0;
  int FWorkersAwaited = 0;
};

QTEST_MAIN(ServiceControlTest)
#include "servicecontrol_test.moc"
