// The main window's pages: each made on the database module, the message
// boxes and its page widgets, and wired to what the window owns (the
// dialogs, the control-port client, the menus and tool buttons). Also what
// the window does for the settings pages (data source, tables) and the SIM
// lock command.

#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "uAccountsPages.h"
#include "uCommandsPage.h"
#include "uControlClient.h"
#include "uCreateTablesDialog.h"
#include "uDatabaseSetupDialog.h"
#include "uEditGroupUsersDialog.h"
#include "uKavreloBaseForm.h"
#include "uLogPage.h"
#include "uMailForwardingOptionsDialog.h"
#include "uMessagePages.h"
#include "uPINLockUnlockSIMDialog.h"
#include "uQtText.h"
#include "uSendSMSDialog.h"
#include "uSettings.h"
#include "uSettingsPages.h"
#include "uViewInboxMailForm.h"
#include "uViewLogMessageForm.h"
#include "uViewOutboxMailForm.h"


void TBaseForm::CreatePages() {
  // The log and message pages are given the client itself (*tcpClient), so the shared client must
  // stay alive as long as those pages do.
  tcpClient = std::make_shared<TControlClient>();

  // The settings pages get their eight tabs in this order; their buttons are then copied to the
  // window or wired to its handlers.
  SettingsPages = new TSettingsPages(FBoxes, {SettingsTab, DatabaseTab, SmtpTab, CommandSettingsTab, ModemsTab,
                                              messageSetupTab, FormatTab, LogSettingsTab},
                                     this);
  createTablesButton = SettingsPages->createTablesButton;
  modemSettingsButton = SettingsPages->modemSettingsButton;
  connect(SettingsPages->connectionSetupButton, &QPushButton::clicked, this, &TBaseForm::SetupConnection);
  connect(SettingsPages->createTablesButton, &QPushButton::clicked, this, &TBaseForm::CreateTables);
  connect(SettingsPages->modemSettingsButton, &QPushButton::clicked, this, &TBaseForm::ShowModemSettings);
  // The forwarding dialog may not exist yet when this is wired, so the button does nothing until
  // the dialog is created; each click reloads its settings before showing it.
  connect(SettingsPages->mailForwardingButton, &QPushButton::clicked, this, [this] {
    if (!MailForwardingOptionsDialog) return;
    MailForwardingOptionsDialog->LoadSettings();
    MailForwardingOptionsDialog->exec();
  });

  LogPage = new TLogPage(FBoxes, *tcpClient, LogTab);
  LogTab->layout()->addWidget(LogPage);

  MessagePages = new TMessagePages(*FDatabase, FBoxes, *tcpClient, InboxTab, OutboxTab);
  // Reply and forward first prepare the Send SMS dialog from the message and then show it, so that
  // dialog must exist by the time a message page emits these signals.
  connect(MessagePages, &TMessagePages::ReplyRequested, this, [this](const std::string& phoneNumber) {
    SendSMSDialog->PrepareReply(phoneNumber);
    ShowSendSMSDialog();
  });
  connect(MessagePages, &TMessagePages::ForwardRequested, this, [this](const std::string& text) {
    SendSMSDialog->PrepareForward(text);
    ShowSendSMSDialog();
  });

  AccountsPages = new TAccountsPages(*FDatabase, FBoxes, UsersPageControl, UsersTab, AliasesTab);
  CommandsPage = new TCommandsPage(*FDatabase, FBoxes, CommandsTab);

  // The group and command editors each own a picker for their user lists.
  MakeUserPicker = [this](QWidget* editor) {
    auto* picker = new TEditGroupUsersDialog(DmGUIDatabase(), editor);
    return std::function<bool(QWidget*, TUserIds&)>([picker](QWidget*, TUserIds& ids) {
      picker->Prepare(ids);
      if (picker->exec() != QDialog::Accepted) return false;
      picker->GetUserIds(ids);
      return true;
    });
  };
}

void TBaseForm::ConnectPageActions() {
  connect(newUserMenuItem, &QAction::triggered, AccountsPages, &TAccountsPages::NewUser);
  connect(newGroupMenuItem, &QAction::triggered, AccountsPages, &TAccountsPages::NewGroup);
  connect(newCommandMenuItem, &QAction::triggered, CommandsPage, &TCommandsPage::NewCommand);
  // The tool buttons repeat the New menu items, so both reach the same page slots.
  connect(ToolButton2, &QToolButton::clicked, AccountsPages, &TAccountsPages::NewUser);
  connect(ToolButton3, &QToolButton::clicked, AccountsPages, &TAccountsPages::NewGroup);
  connect(ToolButton4, &QToolButton::clicked, CommandsPage, &TCommandsPage::NewCommand);
}

void TBaseForm::ShowSettings() { SettingsPages->ShowSettings(); }

void TBaseForm::ResetLogPage() { LogPage->Reset(); }

// Needs the pages from CreatePages: the viewers are handed to the message and log pages, then each
// viewer is registered with the window.
void TBaseForm::CreateViewers() {
  ViewInboxMailForm = new TViewInboxMailForm(*FDatabase, this);
  ViewOutboxMailForm = new TViewOutboxMailForm(*FDatabase, FBoxes, this);
  MessagePages->SetViewers(ViewInboxMailForm, ViewOutboxMailForm);

  ViewLogMessageForm = new TViewLogMessageForm(this);
  LogPage->SetViewer(ViewLogMessageForm);

  for (QWidget* viewer : std::initializer_list<QWidget*>{ViewInboxMailForm, ViewOutboxMailForm, ViewLogMessageForm})
    RegisterViewer(viewer);
}

void TBaseForm::CreateMailForwardingOptions() {
  MailForwardingOptionsDialog = new TMailForwardingOptionsDialog(this);
  MailForwardingOptionsDialog->LoadSettings();
}

// The service is always reached on this host, at the port read from the environment.
void TBaseForm::SetupControlClient() { tcpClient->SetService("localhost", TControlClient::PortFromEnvironment()); }

void TBaseForm::SetupConnection() {
  DatabaseSetupDialog->exec();
  // This flag sets both Create Tables controls; it stays false when the connection fails or when
  // the tables open.
  bool enable = false;
  if (FDatabase->Connect() && !FDatabase->OpenDatasets()) {
    if (FBoxes.MessageDlg(this, TMsgDlgType::mtConfirmation,
                          "Kavrelo was unable to locate the required tables in the specified database\r\nWould you "
                          "like to create these tables now?",
                          mbYes | mbNo) != TModalResult::mrYes) {
      // Declining the offer leaves Create Tables enabled, so the tables can still be made later.
      enable = true;
    } else {
      // Once the offer is taken, the controls stay enabled only if the dialog was cancelled or the
      // tables still fail to open; accepted and opened gives false.
      enable = !(CreateTablesDialog->exec() == QDialog::Accepted && FDatabase->OpenDatasets());
    }
  }
  createTablesMenuItem->setEnabled(enable);
  if (createTablesButton) createTablesButton->setEnabled(enable);
  ShowSettings();
}

void TBaseForm::CreateTables() {
  if (CreateTablesDialog->exec() != QDialog::Accepted) return;
  // Create Tables stays enabled for as long as the tables still cannot be opened.
  const bool enable = !FDatabase->OpenDatasets();
  createTablesMenuItem->setEnabled(enable);
  if (createTablesButton) createTablesButton->setEnabled(enable);
}

void TBaseForm::LockUnlockSIM() {
  PINLockUnlockSIMForm->SetState(CurrentSIMState);
  if (PINLockUnlockSIMForm->exec() != QDialog::Accepted) return;
  // The timer keeps reading the state while the form is open: the switch is
  // from the state the service published last.
  const int state = CurrentSIMState;
  const std::string pin = ToUtf8(PINLockUnlockSIMForm->PIN());
  // The service takes nothing else; a wrong PIN sent to the SIM counts against it.
  if (!IsValidSIMPin(pin)) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtWarning, "The PIN must be 4 to 8 digits.", mbOK);
    return;
  }
  // Any state other than 0 switches to 0: 0 gives 1, while 1 or -1 give 0.
  const int newState = state == 0 ? 1 : 0;
  if (!tcpClient->ConnectToService()) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtWarning, kServiceNotReachable, mbOK);
    return;
  }
  // Unknown until the service reads the new state back from the modem.
  CurrentSIMState = -1;
  // The menu item stays disabled while the state is unknown, and the -1 is written through
  // WriteSIMState before the command is sent.
  LockUnlockSIMMenuItem->setEnabled(false);
  WriteSIMState();
  const bool sent = tcpClient->SendCommand(SIMStateCommand(newState, pin));
  tcpClient->DisconnectFromService();
  // The PIN field is cleared whether or not the command went out.
  PINLockUnlockSIMForm->PINEdit->clear();
  // On a failed send the old state is restored and written back and the menu item is re-enabled,
  // because the modem was never asked to change.
  if (!sent) {
    CurrentSIMState = state;
    WriteSIMState();
    LockUnlockSIMMenuItem->setEnabled(true);
    FBoxes.MessageDlg(this, TMsgDlgType::mtWarning, kServiceNotReachable, mbOK);
  }
}
