// The main window's service control, status bar and 1 s update timer, and the
// menu items that start programs.

#include <QLabel>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include "pvlUrl.h"
#include "uKavreloAboutDialog.h"
#include "uKavreloBaseForm.h"
#include "uLogPage.h"
#include "uQtText.h"
#include "uServiceController.h"
#include "uSettings.h"
#include "uStatusPanels.h"

// The button is disabled before the state is read, so a second click cannot send another request;
// UpdateServiceStatus enables it again only for state 1 or 4 while the controller is not busy.
void TBaseForm::ToggleService() {
  serviceStarStopButton->setEnabled(false);
  const int state = FServiceController->QueryState();
  // Only state 1, which the status bar shows as stopped, asks for a start, and only state 4, shown
  // as running, asks for a stop; any other state just refreshes the display.
  if (state == 1)
    FServiceController->RequestStart();
  else if (state == 4)
    FServiceController->RequestStop();
  UpdateServiceStatus();
}

void TBaseForm::ServiceControllerDone() {
  // The display is refreshed first, so the status bar and button already show the outcome while an
  // error box is open.
  UpdateServiceStatus();
  // A refused request (systemctl's own words, e.g. polkit's "Interactive
  // authentication required") is said; a wait that ends elsewhere is not.
  const std::string error = FServiceController->LastError();
  if (!error.empty()) {
    const QString what = FServiceController->LastRequestWasStart() ? QStringLiteral("started")
                                                                   : QStringLiteral("stopped");
    FBoxes.MessageDlg(this, TMsgDlgType::mtError,
                      "The service could not be " + what + ":\r\n" + ToQString(error), mbOK);
  }
}

void TBaseForm::UpdateServiceStatus() {
  const int state = FServiceController->QueryState();
  const QString text = ServiceStateText(state);
  // A worker that still waits keeps the button and the menu item disabled.
  const bool idle = !FServiceController->Busy();
  QString hint;
  TStatusPanels::TServiceImage image = TStatusPanels::siStopped;
  bool enabled = false;
  // Stays true in every state except 1, so the button looks pressed while the service runs, is
  // pending or is unknown.
  bool pressed = true;
  switch (state) {
    case 1:
      image = TStatusPanels::siStopped;
      enabled = true;
      pressed = false;
      hint = QStringLiteral("Start Service");
      serviceStarStopButton->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
      serviceStateMenuItem->setText(hint);
      break;
    case 4:
      image = TStatusPanels::siRunning;
      enabled = true;
      hint = QStringLiteral("Stop Service");
      serviceStarStopButton->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
      serviceStateMenuItem->setText(hint);
      break;
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
      image = TStatusPanels::siPending;
      hint = text;
      break;
    // Any state outside 1 to 7 shows the stopped image with the not-installed hint and leaves the
    // button and the menu item disabled.
    default:
      image = TStatusPanels::siStopped;
      hint = QStringLiteral("Service State Unknown (Service might not have been installed)");
      break;
  }
  StatusBar1->SetServiceState(text, image);
  serviceStarStopButton->setEnabled(enabled && idle);
  serviceStarStopButton->setChecked(pressed);
  serviceStarStopButton->setToolTip(hint);
  serviceStarStopButton->setAccessibleDescription(hint);
  serviceStateMenuItem->setEnabled(enabled && idle);
}

void TBaseForm::UpdateSignalQuality() {
  TServiceCommunication com;
  ReadServiceCommunication(com);
  // SetSignalQuality is called only when the reading differs from the kept value, and its return
  // value is kept, so the next tick compares against that.
  if (com.Signal != FLastSignalQuality) FLastSignalQuality = StatusBar1->SetSignalQuality(com.Signal);
}

void TBaseForm::AppUpdateTimer() {
  UpdateServiceStatus();
  UpdateSignalQuality();
  // The log is reread only while its tab is the current page.
  if (MainPageControl->currentWidget() == LogTab) LogPage->RefreshLog();
  ReadModemSettings();
  if (modemSettingsButton) {
    // The button is enabled only once both the settings and the options are loaded; until then it
    // reads as loading.
    const bool loaded = GlobalModemSettings.SettingsLoaded && GlobalModemSettings.OptionsLoaded;
    modemSettingsButton->setEnabled(loaded);
    modemSettingsButton->setText(loaded ? QStringLiteral("Advanced Settings") : QStringLiteral("Loading Settings..."));
  }
  ReadSIMState();
  // Locking or unlocking is offered only while CurrentSIMState is not -1.
  LockUnlockSIMMenuItem->setEnabled(CurrentSIMState != -1);
}

void TBaseForm::RunOstrel1Click() {
  if (!RunOstrel()) FBoxes.MessageDlg(this, TMsgDlgType::mtWarning, QStringLiteral("Could not locate Ostrel.exe."), mbOK);
}

void TBaseForm::OpenSupportWebsite() {
  if (!OpenUrl(kSupportUrl))
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, QStringLiteral("Couldn't launch default browser"), mbOK);
}

void TBaseForm::ShowAbout() { AboutDialog->exec(); }
