// Renders the main window on each page of the feature tree, over demo data, to
// PNG files in the folder named by the first argument. Run under a real X
// server (scripts/screenshots starts one with xvfb-run).

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTreeWidget>

#include <cstdio>

#include "ConsoleTesting.h"
#include "uLogFile.h"
#include "Service.h"
#include "uEditGroupUsersDialog.h"
#include "uKavreloBaseForm.h"
#include "uLogPage.h"
#include "uMailForwardingOptionsDialog.h"
#include "uMessagePages.h"
#include "uViewInboxMailForm.h"
#include "uViewLogMessageForm.h"
#include "uViewOutboxMailForm.h"
#include "uSettings.h"

namespace {

// Indexed by the feature node number that the loop in main passes to SelectFeature, so the n-th
// name must belong to node n; each name gets ".png" appended.
const char* const kFiles[fnNodeCount] = {
    "01-inbox",         "02-outbox",          "03-accounts",      "04-users",       "05-groups",
    "06-settings",      "07-settings-database", "08-settings-smtp", "09-settings-commands", "10-settings-modem",
    "11-settings-messages", "12-settings-format", "13-settings-log", "14-commands",   "15-log"};

// Each processEvents pass also handles events posted during the pass before, so several passes let
// layouts and repaints from show or SelectFeature finish before a grab.
void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// A service log with a day's worth of entries of every kind, in the root.
void WriteDemoLog(const QDir& root) {
  const std::time_t now = std::time(nullptr);
  struct {
    int level;
    const char* message;
    const char* details;
  } entries[] = {
      {0, "Kavrelo Service started", "No details"},
      {0, "Mail received from alerts@example.org", "To: 4522334455@localhost\r\nSubject: Disk /var 91% full on db01"},
      {0, "SMS sent to 4522334455", "Reference: 171\r\nParts: 1"},
      {1, "Control port: unknown command ignored", "Peer: 127.0.0.1\r\nLength: 2 bytes"},
      {0, "Delivery report received for 4522334455", "Reference: 171\r\nStatus: delivered"},
      {2, "Modem error: +CMS ERROR: 500", "Command: AT+CMGS=23\r\nThe message to 4599887766 is kept for resending"},
      {0, "Received SMS from 4587654321", "STATUS"},
      {0, "Command STATUS started for 4587654321", "/usr/local/bin/gateway-status 4587654321"},
  };
  // Entries are spaced seven minutes apart within the last hour: minute is raised before use, so
  // the first is at now - 3600 + 420 and the eighth at now - 3600 + 3360, four minutes before now.
  std::string log;
  int minute = 0;
  for (const auto& entry : entries)
    log += LogEntryText(now - 3600 + 60 * (minute += 7), entry.level, entry.message, entry.details);
  QFile file(root.filePath(QStringLiteral("KavreloLog.txt")));
  if (file.open(QIODevice::WriteOnly)) file.write(log.data(), static_cast<qint64>(log.size()));
}

// Shows and settles the widget, then grabs it to folder/name.png; on a failed save it prints the
// path and returns false so that main counts a failure.
bool Save(QWidget* widget, const QDir& folder, const char* name) {
  widget->show();
  Settle();
  const QString path = folder.filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
  if (widget->grab().save(path)) return true;
  std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  // Exit code 2 is for wrong usage; 1 covers every failure after that point.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  // mkpath also creates any missing parent folders of the target.
  if (!folder.exists() && !QDir().mkpath(folder.path())) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  TConsoleRig rig;
  rig.FillDemoData();
  // An installed, stopped service and a signal the modem reported.
  platform::service::TServiceRecord record;
  record.DisplayName = "Kavrelo 3.0";
  record.ImagePath = KAVRELO_BIN_DIR "/KavreloService30";
  platform::service::InstallService("Kavrelo30", record);
  WriteServiceState(19, 0);
  // The log page reads the demo log in the root.
  const QDir root(QString::fromStdString(rig.Root().Path().string()));
  WriteDemoLog(root);
  // Reads the stored settings first so that WriteSettings keeps the values not set here; they must
  // be written before StartConsole below so the console starts with them.
  ReadSettings();
  GlobalSettings.LogFilePath = rig.Root().Path().string();
  GlobalSettings.SmtpTrustedClients = "127.0.0.0/8,::1,192.168.0.0/16";
  GlobalSettings.MaxMailRecipients = 300;
  GlobalSettings.smtpClientHostName = "gateway.example.org";
  WriteSettings();

  auto form = rig.StartConsole();
  form->resize(900, 600);
  form->AppUpdateTimer();
  int failures = 0;
  // A failed page does not stop the loop; every page is tried and failures are only counted.
  for (int node = 0; node < fnNodeCount; ++node) {
    form->SelectFeature(node);
    Settle();
    const QString path = folder.filePath(QString::fromLatin1(kFiles[node]) + QStringLiteral(".png"));
    if (!form->grab().save(path)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      ++failures;
    }
  }
  // The viewers, the picker and the formatting dialog, each on demo data.
  form->SelectFeature(fnInbox);
  // The viewers open on a row of the current page's grid, so each page is selected before its
  // viewer is opened and saved.
  form->MessagePages->OpenInboxMessage(2);
  if (!Save(form->ViewInboxMailForm, folder, "16-viewer-inbox")) ++failures;
  form->ViewInboxMailForm->hide();
  form->SelectFeature(fnOutbox);
  form->MessagePages->OpenOutboxMessage(0);
  if (!Save(form->ViewOutboxMailForm, folder, "17-viewer-outbox")) ++failures;
  form->ViewOutboxMailForm->hide();
  form->SelectFeature(fnLog);
  form->LogPage->OpenLogMessage(2);
  if (!Save(form->ViewLogMessageForm, folder, "18-viewer-log")) ++failures;
  form->ViewLogMessageForm->hide();
  TEditGroupUsersDialog picker(form->DmGUIDatabase(), form.get());
  picker.Prepare({1, 3});
  if (!Save(&picker, folder, "19-member-picker")) ++failures;
  picker.hide();
  form->MailForwardingOptionsDialog->LoadSettings();
  if (!Save(form->MailForwardingOptionsDialog, folder, "20-mail-formatting")) ++failures;
  form->MailForwardingOptionsDialog->hide();

  // Images alone do not make a good run: any message box counted as unexpected also fails it.
  if (rig.Boxes.Unexpected > 0) {
    std::fprintf(stderr, "%d unexpected message boxes\n", rig.Boxes.Unexpected);
    ++failures;
  }
  // 0 only when every image was saved and no unexpected box appeared.
  return failures == 0 ? 0 : 1;
}
