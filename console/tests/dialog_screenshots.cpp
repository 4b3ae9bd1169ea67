// Renders each dialog of the console as the administrator meets it, over the
// demo data of the real main window, to PNG files in the folder named by the
// first argument: Send SMS, the user, group and command editors, the
// arguments legend, the modem indication settings, and an editor's error box.
// Run under a real X server (scripts/screenshots starts one with xvfb-run).

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "ConsoleTesting.h"
#include "uArgumentsHelpDialog.h"
#include "uEditCommandDialog.h"
#include "uEditGroupDialog.h"
#include "uEditUserDialog.h"
#include "uEditorRules.h"
#include "uKavreloBaseForm.h"
#include "uModemSettingsDialog.h"
#include "uSendSMSDialog.h"
#include "uSettings.h"

namespace {

void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.exists() && !QDir().mkpath(folder.path())) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  TConsoleRig rig;
  rig.FillDemoData();
  // The modem's indication options and values as the service publishes them.
  WriteModemOptions(" (0-3),(0-3),(0-3),(0-2),(0,1)");
  WriteModemIndicationSettings(" 2,1,0,0,0");
  auto form = rig.StartConsole();
  TDmGUIDatabase& database = form->DmGUIDatabase();
  std::string msg;
  database.LoadUsers(msg);
  database.LoadGroups(msg);
  database.LoadCommands(msg);

  int failures = 0;
  auto save = [&](QWidget* window, const char* name) {
    window->show();
    window->raise();
    Settle();
    const QString path = folder.filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    if (!window->grab().save(path)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      ++failures;
    }
    window->hide();
  };

  // Send SMS: two recipients added, a third being typed, a message.
  TSendSMSDialog& send = *form->SendSMSDialog;
  send.PrepareNewMessage();
  send.show();
  send.reciepientsCombo->setEditText("+4512345678");
  send.AddRecipient();
  send.reciepientsCombo->setEditText("ops");
  send.AddRecipient();
  send.reciepientsCombo->setEditText("+4587");
  send.sendSMSMemo->setPlainText("The router in the branch office restarts at 22:00.\nPlease log off before then.");
  save(&send, "dialog-01-send-sms");

  // The user editor on a demo user.
  TEditUserDialog& user = *form->EditUserDialog;
  if (!database.LoadedUsers.empty()) {
    user.PrepareEdit(database.LoadedUsers.front());
  } else {
    user.PrepareNew();
  }
  save(&user, "dialog-02-edit-user");
  user.PrepareNew();
  user.aliasField->setText("dora");
  user.nameField->setText("Dora Holm");
  user.mailField->setText("dora@example.org");
  user.phoneField->setText("+4540506070");
  user.forwardSMSCheckBox->setChecked(true);
  save(&user, "dialog-03-new-user");

  // The group editor on the group with members.
  TEditGroupDialog& group = *form->EditGroupDialog;
  const auto& groups = database.LoadedGroups;
  const auto ops = std::find_if(groups.begin(), groups.end(), [](const TGroup& g) { return g.groupAlias == "ops"; });
  if (ops != groups.end()) {
    group.PrepareEdit(*ops);
  } else {
    group.PrepareNew();
  }
  save(&group, "dialog-04-edit-group");
  group.PrepareNew();
  save(&group, "dialog-05-new-group");

  // The command editor on the command with listed users.
  TEditCommandDialog& command = *form->EditCommandDialog;
  const auto& commands = database.LoadedCommands;
  const auto reboot =
      std::find_if(commands.begin(), commands.end(), [](const TCommand& c) { return c.permissionState == 1; });
  if (reboot != commands.end()) {
    command.PrepareEdit(*reboot);
  } else {
    command.PrepareNew();
  }
  save(&command, "dialog-06-edit-command");
  command.PrepareNew();
  command.commandAliasField->setText("UPTIME");
  command.executableField->setText("/usr/bin/uptime");
  command.argumentsField->setText("%phone %1");
  save(&command, "dialog-07-new-command");
  save(command.ArgumentsHelpDialog, "dialog-08-arguments-help");

  // An editor's error box: every broken rule in one text.
  TRuleMessage rules;
  rules.Check(true, "- You must specify an alias for commands.");
  rules.Check(true, "- The specified executable file, does not exist.");
  QMessageBox box(QMessageBox::Critical, "Error", QString::fromUtf8(rules.Text().c_str()), QMessageBox::Ok, form.get());
  save(&box, "dialog-09-editor-error");

  // The modem indication settings: general help, then the help of one value.
  ReadModemSettings();
  TCNMIDialog& modem = *form->CNMIDialog;
  modem.LoadModemState();
  save(&modem, "dialog-10-modem-settings");
  modem.show();
  modem.currentMode->setCurrentIndex(3);
  emit modem.currentMode->activated(3);
  modem.modeHelpSpeedButton->click();
  Settle();
  const QString path = folder.filePath(QStringLiteral("dialog-11-modem-settings-help.png"));
  if (!modem.grab().save(path)) ++failures;
  modem.hide();

  if (rig.Boxes.Unexpected > 0) {
    std::fprintf(stderr, "%d unexpected message boxes\n", rig.Boxes.Unexpected);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
