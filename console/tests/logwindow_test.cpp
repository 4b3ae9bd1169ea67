// The log page and the SIM lock command in the real main window: the Log
// node, the update timer, the viewer hidden on activation, and the "ss"
// command against a socket that records its bytes.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "ConsoleTesting.h"
#include "LogFolder.h"
#include "uLogFile.h"
#include "ControlRecorder.h"
#include "uControlClient.h"
#include "uKavreloBaseForm.h"
#include "uLogPage.h"
#include "uLogTableModel.h"
#include "uPINLockUnlockSIMDialog.h"
#include "uSettings.h"
#include "uViewLogMessageForm.h"

namespace {

using consoletesting::kLogName;
using consoletesting::Moment;
using consoletesting::TLogFolder;

// The main window without a database (its offer declined), its control
// client on the recorder.
std::unique_ptr<TBaseForm> StartOnRecorder(TConsoleRig& rig, consoletesting::TControlRecorder& recorder) {
  rig.Boxes.Answer(TModalResult::mrNo);
  auto form = rig.StartConsole();
  form->tcpClient->SetService("localhost", recorder.Port());
  return form;
}

}  // namespace

class LogWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { GlobalSettings = TSettings(); }

  // In the main window: the Log node reads the file at once and the timer
  // keeps reading while the page shows.
  void logNodeReadsAtOnceAndTheTimerKeepsReading() {
    TConsoleRig rig(TConsoleRig::dsNoDataSource);
    rig.Boxes.Answer(TModalResult::mrNo);
    TLogFolder log;
    log.Entry(0, 0, "before");
    auto form = rig.StartConsole();
    GlobalSettings.LogFilePath = log.Path().string();
    form->SelectFeature(fnLog);
    QCOMPARE(form->MainPageControl->currentWidget(), form->LogTab);
    QCOMPARE(form->LogPage->Model->rowCount(), 1);
    log.Entry(1, 2, "after");
    form->AppUpdateTimer();
    QCOMPARE(form->LogPage->Model->Record(0)->MessageText, std::string("after"));
    // Activating the main window hides the log viewer.
    QVERIFY(form->LogPage->OpenLogMessage(0));
    QVERIFY(form->ViewLogMessageForm->isVisible());
    form->activateWindow();
    QApplication::setActiveWindow(form.get());
    QTRY_VERIFY(!form->ViewLogMessageForm->isVisible());
  }

  // The SIM lock: with the lock on, "ss 0 <PIN>" goes out whole, the state
  // turns unknown and the menu item off, and the PIN field is emptied.
  void simLockSendsTheSwitchAndForgetsThePin() {
    TConsoleRig rig(TConsoleRig::dsNoDataSource);
    consoletesting::TControlRecorder recorder;
    auto form = StartOnRecorder(rig, recorder);
    CurrentSIMState = 1;
    WriteSIMState();
    form->LockUnlockSIMMenuItem->setEnabled(true);
    auto* lockForm = form->PINLockUnlockSIMForm;
    QVERIFY(lockForm->PINEdit->echoMode() == QLineEdit::Password);
    QTimer::singleShot(0, lockForm, [lockForm] {
      lockForm->PINEdit->setText("1234");
      lockForm->StateButton->click();
    });
    form->LockUnlockSIM();
    QCOMPARE(recorder.Received(1).size(), size_t{1});
    QCOMPARE(recorder.Received()[0], std::string("ss 0 1234\x03\r\n"));
    QCOMPARE(CurrentSIMState, -1);
    ReadSIMState();
    QCOMPARE(CurrentSIMState, -1);
    QVERIFY(!form->LockUnlockSIMMenuItem->isEnabled());
    QVERIFY(lockForm->PINEdit->text().isEmpty());
    QCOMPARE(rig.Boxes.Shown.size(), size_t{1});  // the start-up's own
  }

  // The switch is taken from the SIM state when the form closes: the service
  // published "locked" while the form was open (the timer read it), so the
  // command unlocks.
  void simLockTakesTheStateWhenTheFormCloses() {
    TConsoleRig rig(TConsoleRig::dsNoDataSource);
    consoletesting::TControlRecorder recorder;
    auto form = StartOnRecorder(rig, recorder);
    // What the service publishes, as the update timer reads it.
    auto publish = [&form](int state) {
      CurrentSIMState = state;
      WriteSIMState();
      form->AppUpdateTimer();
    };
    publish(0);
    QVERIFY(form->LockUnlockSIMMenuItem->isEnabled());
    auto* lockForm = form->PINLockUnlockSIMForm;
    QTimer::singleShot(0, lockForm, [&publish, lockForm] {
      publish(1);
      lockForm->PINEdit->setText("1234");
      lockForm->StateButton->click();
    });
    form->LockUnlockSIM();
    QCOMPARE(recorder.Received(1).size(), size_t{1});
    QCOMPARE(QString::fromStdString(recorder.Received()[0]), QStringLiteral("ss 0 1234\x03\r\n"));
    QCOMPARE(CurrentSIMState, -1);
  }

  // A PIN that is not 4 to 8 digits is refused before anything is sent;
  // without the service the warning box comes and the state stays.
  void simLockRefusesABadPinAndAMissingService() {
    TConsoleRig rig(TConsoleRig::dsNoDataSource);
    consoletesting::TControlRecorder recorder;
    auto form = StartOnRecorder(rig, recorder);
    CurrentSIMState = 0;
    auto* lockForm = form->PINLockUnlockSIMForm;
    auto answer = [lockForm](const char* pin) {
      QTimer::singleShot(0, lockForm, [lockForm, pin] {
        lockForm->PINEdit->setText(pin);
        lockForm->StateButton->click();
      });
    };
    rig.Boxes.Answer(TModalResult::mrOK);
    answer("12a4");
    form->LockUnlockSIM();
    QCOMPARE(rig.Boxes.Shown.back().Text, QStringLiteral("The PIN must be 4 to 8 digits."));
    QCOMPARE(CurrentSIMState, 0);

    form->tcpClient->SetService("localhost", consoletesting::UnusedLoopbackPort());
    rig.Boxes.Answer(TModalResult::mrOK);
    answer("4321");
    form->LockUnlockSIM();
    QCOMPARE(rig.Boxes.Shown.back().Type, TMsgDlgType::mtWarning);
    QCOMPARE(rig.Boxes.Shown.back().Text,
             QStringLiteral("This operation is only enabled when the Kavrelo service is running.\r\nIf you are sure "
                            "that the service is running already, make sure that your windows network settings\r\nare "
                            "correct, and that no other application is making use of port 31222"));
    QCOMPARE(CurrentSIMState, 0);
    QVERIFY(recorder.Received().empty());
    // Closed without the state button: nothing happens.
    const size_t boxes = rig.Boxes.Shown.size();
    QTimer::singleShot(0, lockForm, [lockForm] { lockForm->reject(); });
    form->LockUnlockSIM();
    QCOMPARE(rig.Boxes.Shown.size(), boxes);
  }
};

QTEST_MAIN(LogWindowTest)
#include "logwindow_test.moc"
