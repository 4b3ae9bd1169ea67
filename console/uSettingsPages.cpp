/*
 * Builds the settings sub-pages into the tab pages it is given: one group box with a form per
 * section, the groups stacked from the top. Reload and Save buttons sit on the settings tab below
 * all sub-pages. ShowSettings reads the stored settings into GlobalSettings' controls. Save asks
 * first, rejects a trusted-clients list that does not parse, then copies every control into
 * GlobalSettings and writes it. Two check boxes and the log folder browse change GlobalSettings at
 * once, before any save.
 */
#include "uSettingsPages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

#include "ClientFilter.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uSettings.h"

namespace {

// A sub-page's layout: its group boxes from the top, room below.
QVBoxLayout* PageLayout(QWidget* page) {
  // Once a page has a vertical layout, every call returns that same layout, so groups and the
  // closing stretch stack in call order.
  auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
  if (!layout) layout = new QVBoxLayout(page);
  return layout;
}

QGroupBox* Group(QWidget* page, const char* title, QFormLayout*& form) {
  auto* group = new QGroupBox(title, page);
  // The new form comes back through `form`, and every addRow up to the next Group call lands in
  // this group.
  form = new QFormLayout(group);
  PageLayout(page)->addWidget(group);
  return group;
}

QSpinBox* PortSpin(const char* name, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(name);
  // Port values from 0 up to 65000 only.
  spin->setRange(0, 65000);
  spin->setMaximumWidth(120);
  return spin;
}

QLineEdit* Edit(const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  return edit;
}

QCheckBox* Check(const char* name, const char* text, QWidget* parent) {
  auto* check = new QCheckBox(text, parent);
  check->setObjectName(name);
  return check;
}

QPushButton* Button(const char* name, const char* text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  return button;
}

}  // namespace

TSettingsPages::TSettingsPages(TMessageBoxes& boxes, const TPages& pages, QObject* parent)
    : QObject(parent), FBoxes(boxes), FSettingsTab(pages.SettingsTab) {
  setObjectName("SettingsPages");
  // Each Group call below reassigns `form`.
  QFormLayout* form = nullptr;

  // Database
  QWidget* page = pages.DatabaseTab;
  Group(page, "ODBC", form);
  datasourceEdit = Edit("datasourceEdit", page);
  // The data source is only shown here. StoreSettings never writes it back.
  datasourceEdit->setReadOnly(true);
  form->addRow("Datasource", datasourceEdit);
  connectionSetupButton = Button("connectionSetupButton", "Connection Setup", page);
  createTablesButton = Button("createTablesButton", "Create Tables", page);
  auto* databaseButtons = new QHBoxLayout;
  databaseButtons->addWidget(connectionSetupButton);
  databaseButtons->addWidget(createTablesButton);
  databaseButtons->addStretch();
  form->addRow(databaseButtons);
  // The stretch after the last group keeps the groups at the top of the page.
  PageLayout(page)->addStretch();

  // Smtp
  page = pages.SmtpTab;
  Group(page, "Smtp Server", form);
  smtpServerPortSpin = PortSpin("smtpServerPortSpin", page);
  form->addRow("Server port", smtpServerPortSpin);
  smtpTrustedClientsEdit = Edit("smtpTrustedClientsEdit", page);
  smtpTrustedClientsEdit->setToolTip("Addresses and networks (comma-separated, e.g. 127.0.0.0/8,::1) whose mail is taken");
  form->addRow("Trusted clients", smtpTrustedClientsEdit);
  maxMailRecipientsSpin = new QSpinBox(page);
  maxMailRecipientsSpin->setObjectName("maxMailRecipientsSpin");
  // At least one recipient per mail, at most 100000.
  maxMailRecipientsSpin->setRange(1, 100000);
  maxMailRecipientsSpin->setMaximumWidth(120);
  form->addRow("Max recipients per mail", maxMailRecipientsSpin);
  Group(page, "Smtp Client", form);
  smtpClientHostAddressEdit = Edit("smtpClientHostAddressEdit", page);
  form->addRow("Client IP/hostname", smtpClientHostAddressEdit);
  smtpClientPortSpin = PortSpin("smtpClientPortSpin", page);
  form->addRow("Client port", smtpClientPortSpin);
  smtpClientUserIdEdit = Edit("smtpClientUserIdEdit", page);
  form->addRow("Client username", smtpClientUserIdEdit);
  // A password on the screen is read over the administrator's shoulder: masked.
  smtpClientPasswordEdit = Edit("smtpClientPasswordEdit", page);
  smtpClientPasswordEdit->setEchoMode(QLineEdit::Password);
  form->addRow("Client password", smtpClientPasswordEdit);
  smtpClientMailFromEdit = Edit("smtpClientMailFromEdit", page);
  form->addRow("Client mail from", smtpClientMailFromEdit);
  smtpClientHostNameEdit = Edit("smtpClientHostNameEdit", page);
  // The placeholder shows only while the field is empty.
  smtpClientHostNameEdit->setPlaceholderText("the machine's name");
  form->addRow("Client host name", smtpClientHostNameEdit);
  smtpClientAllowPlainLoginCheck = Check("smtpClientAllowPlainLoginCheck",
                                         "Allow login without TLS (the password travels in the clear)", page);
  form->addRow(smtpClientAllowPlainLoginCheck);
  PageLayout(page)->addStretch();

  // Commands
  page = pages.CommandSettingsTab;
  Group(page, "Command Settings", form);
  enableCommandsCheckbox = Check("enableCommandsCheckbox", "Enable commands", page);
  form->addRow(enableCommandsCheckbox);
  noResponseMailCheck = Check("noResponseMailCheck", "Send no response mail", page);
  noResponseMailCheck->hide();
  PageLayout(page)->addStretch();

  // Modem
  page = pages.ModemsTab;
  Group(page, "Modem Settings", form);
  modemComPortSpin = PortSpin("modemComPortSpin", page);
  form->addRow("COM port", modemComPortSpin);
  modemServiceCenterAddressEdit = new QComboBox(page);
  modemServiceCenterAddressEdit->setObjectName("modemServiceCenterAddressEdit");
  modemServiceCenterAddressEdit->setEditable(true);
  modemServiceCenterAddressEdit->setMaximumWidth(220);
  // The list only offers choices. The box stays editable, FillControls shows any stored value as
  // edit text, and StoreSettings takes currentText, so a number outside the list is kept.
  modemServiceCenterAddressEdit->addItems({"4540590000", "4540390999", "4528187000", "4526265151", "4540590006"});
  form->addRow("Service center address", modemServiceCenterAddressEdit);
  modemSettingsButton = Button("modemSettingsButton", "Loading Settings...", page);
  // The button starts disabled, labelled as loading.
  modemSettingsButton->setEnabled(false);
  form->addRow(modemSettingsButton);
  PageLayout(page)->addStretch();

  // Messages
  page = pages.messageSetupTab;
  Group(page, "Message Options", form);
  forwardIncommingMailCheckbox =
      Check("forwardIncommingMailCheckbox", "Enable forwarding of incoming e-mail messages", page);
  forwardIncommingSMSCheckbox = Check("forwardIncommingSMSCheckbox", "Enable forwarding of incoming SMS messages", page);
  CheckNumbersInSubjectCheck =
      Check("CheckNumbersInSubjectCheck",
            "Use subject field for receipients (check for phonenumbers in subject field of mail)", page);
  logAllMsgStatusesCheckbox =
      Check("logAllMsgStatusesCheckbox", "Log and store status for outgoing SMS messages", page);
  OnlyAliasesCheckBox = Check("OnlyAliasesCheckBox",
                              "Only forward to existing aliases (don't forward mails addressed to phonenumbers)", page);
  for (QCheckBox* check : {forwardIncommingMailCheckbox, forwardIncommingSMSCheckbox, CheckNumbersInSubjectCheck,
                           logAllMsgStatusesCheckbox, OnlyAliasesCheckBox})
    form->addRow(check);
  Group(page, "Mail Response", form);
  responseOnSMSDeliveredCheckbox =
      Check("responseOnSMSDeliveredCheckbox", "Send response mail when SMS has been delivered", page);
  responseOnSMSSentCheckbox = Check("responseOnSMSSentCheckbox", "Send response mail when SMS has been sent", page);
  form->addRow(responseOnSMSDeliveredCheckbox);
  form->addRow(responseOnSMSSentCheckbox);
  PageLayout(page)->addStretch();

  // Message Format
  page = pages.FormatTab;
  Group(page, "Message Formatting", form);
  allowReturnCharsCheckBox = Check("allowReturnCharsCheckBox",
                                   "Allow return characters and line feeds in sent SMS messages (don't clean)", page);
  IncludeSubjectCheck = Check("IncludeSubjectCheck", "Include mail subject in forwarded SMS messages", page);
  form->addRow(allowReturnCharsCheckBox);
  form->addRow(IncludeSubjectCheck);
  auto* formattingLabel = new QLabel("Setup message text formatting options:", page);
  mailForwardingButton = Button("mailForwardingButton", "Mail Formatting Options", page);
  form->addRow(formattingLabel, mailForwardingButton);
  // The group is kept so the whole block can be hidden. Its controls are still filled and stored
  // like the others.
  signatureGroup = Group(page, "SMS Signature", form);
  signatureGroup->setObjectName("signatureGroup");
  UseSignatureCheck = Check("UseSignatureCheck", "Place a signature text block in sent SMS messages", page);
  SignatureMemo = new QPlainTextEdit(page);
  SignatureMemo->setObjectName("SignatureMemo");
  form->addRow(UseSignatureCheck);
  form->addRow(SignatureMemo);
  signatureGroup->hide();
  PageLayout(page)->addStretch();

  // Log
  page = pages.LogSettingsTab;
  Group(page, "Log Options", form);
  logToFileCheck = Check("logToFileCheck", "Enable logging to file", page);
  logToEventlogCheck = Check("logToEventlogCheck", "Enable logging to eventlog", page);
  logExchangeLogfileCheck = Check("logExchangeLogfileCheck", "Change logfile automaticly on day change", page);
  logDetailedLogCheck = Check("logDetailedLogCheck", "Enable detailed log (only applies to file log)", page);
  for (QCheckBox* check : {logToFileCheck, logToEventlogCheck, logExchangeLogfileCheck, logDetailedLogCheck})
    form->addRow(check);
  Group(page, "Logfile", form);
  logFileLocationEdit = Edit("logFileLocationEdit", page);
  browseLogDirButton = Button("browseLogDirButton", "Browse...", page);
  auto* location = new QHBoxLayout;
  location->addWidget(logFileLocationEdit, 1);
  location->addWidget(browseLogDirButton);
  form->addRow("Logfile location", location);
  form->addRow(new QLabel("Active logfile is always named: 'KavreloLog.txt'", page));
  PageLayout(page)->addStretch();

  // Below every sub-page.
  reloadSettingsButton = Button("reloadSettingsButton", "Reload", FSettingsTab);
  saveSettingsButton = Button("saveSettingsButton", "Save", FSettingsTab);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(reloadSettingsButton);
  buttons->addWidget(saveSettingsButton);
  // The buttons row is added to the settings tab's own layout, after whatever that tab already
  // holds.
  PageLayout(FSettingsTab)->addLayout(buttons);

  // browseLogDirButtonClick goes through this member. An empty string means that no folder was
  // chosen.
  BrowseForFolder = [](QWidget* owner, const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(owner, caption, start);
  };

  // toggled also follows setChecked. Because setChecked with an unchanged value emits nothing,
  // FillControls also sets the memo's enabled state directly.
  connect(UseSignatureCheck, &QCheckBox::toggled, SignatureMemo, &QWidget::setEnabled);
  // These two take effect in memory at once, before a save.
  connect(logAllMsgStatusesCheckbox, &QCheckBox::clicked, this,
          [](bool checked) { GlobalSettings.LogAllMessagesStatuses = checked; });
  connect(OnlyAliasesCheckBox, &QCheckBox::clicked, this,
          [](bool checked) { GlobalSettings.OnlySendToAliases = checked; });
  connect(saveSettingsButton, &QPushButton::clicked, this, &TSettingsPages::saveSettingsButtonClick);
  connect(reloadSettingsButton, &QPushButton::clicked, this, &TSettingsPages::reloadSettingsButtonClick);
  connect(browseLogDirButton, &QPushButton::clicked, this, &TSettingsPages::browseLogDirButtonClick);
}

void TSettingsPages::ShowSettings() {
  // The stored settings must be read into GlobalSettings before the controls are filled from them.
  ReadSettings();
  FillControls();
}

void TSettingsPages::FillControls() {
  // The controls are filled only from GlobalSettings as it stands in memory.
  const TSettings& s = GlobalSettings;
  datasourceEdit->setText(ToQString(s.DataSource));
  smtpServerPortSpin->setValue(s.SmtpServerPort);
  smtpClientHostAddressEdit->setText(ToQString(s.smtpClientHost));
  smtpClientPortSpin->setValue(s.smtpClientPort);
  smtpClientUserIdEdit->setText(ToQString(s.smtpClientUserID));
  smtpClientPasswordEdit->setText(ToQString(s.smtpClientPassword));
  smtpClientMailFromEdit->setText(ToQString(s.smtpClientFrom));
  smtpTrustedClientsEdit->setText(ToQString(s.SmtpTrustedClients));
  maxMailRecipientsSpin->setValue(s.MaxMailRecipients);
  smtpClientHostNameEdit->setText(ToQString(s.smtpClientHostName));
  smtpClientAllowPlainLoginCheck->setChecked(s.smtpClientAllowPlainLogin);
  enableCommandsCheckbox->setChecked(s.UseCommands);
  modemComPortSpin->setValue(s.ComPort);
  modemServiceCenterAddressEdit->setEditText(ToQString(s.ServiceCenterAdresse));
  forwardIncommingMailCheckbox->setChecked(s.ForwardIncommingMessages);
  forwardIncommingSMSCheckbox->setChecked(s.getIncommingMessages);
  CheckNumbersInSubjectCheck->setChecked(s.CheckForNumbersInSubject);
  logAllMsgStatusesCheckbox->setChecked(s.LogAllMessagesStatuses);
  OnlyAliasesCheckBox->setChecked(s.OnlySendToAliases);
  responseOnSMSDeliveredCheckbox->setChecked(s.MailResponseOnDelivered);
  responseOnSMSSentCheckbox->setChecked(s.MailResponseOnSent);
  allowReturnCharsCheckBox->setChecked(s.AllowReturnChars);
  IncludeSubjectCheck->setChecked(s.IncludeSubjectInMessage);
  UseSignatureCheck->setChecked(s.UseMessageSignature);
  SignatureMemo->setPlainText(ToQString(s.MessageSignature));
  // The state is set even when the check box already had this value and no toggled signal came.
  SignatureMemo->setEnabled(s.UseMessageSignature);
  logToFileCheck->setChecked(s.LogToFile);
  logToEventlogCheck->setChecked(s.LogToEventLog);
  logExchangeLogfileCheck->setChecked(s.ChangeLogFile);
  logDetailedLogCheck->setChecked(s.DetailLog);
  logFileLocationEdit->setText(ToQString(s.LogFilePath));
}

bool TSettingsPages::StoreSettings() {
  // A list the service cannot read would keep its SMTP server from starting.
  const std::string trusted = ToUtf8(smtpTrustedClientsEdit->text());
  std::string error;
  // The list is parsed before any setting is touched, so a refusal leaves GlobalSettings
  // unchanged.
  if (!platform::mail::ClientFilter::Parse(trusted, error)) {
    FBoxes.MessageDlg(FSettingsTab, TMsgDlgType::mtError,
                      "The settings could not be saved:\r\nSmtpTrustedClients: " + ToQString(error), mbOK);
    return false;
  }
  TSettings& s = GlobalSettings;
  // The text is stored as typed once it parses.
  s.SmtpTrustedClients = trusted;
  s.MaxMailRecipients = maxMailRecipientsSpin->value();
  s.smtpClientHostName = ToUtf8(smtpClientHostNameEdit->text());
  s.smtpClientAllowPlainLogin = smtpClientAllowPlainLoginCheck->isChecked();
  s.SmtpServerPort = smtpServerPortSpin->value();
  s.smtpClientHost = ToUtf8(smtpClientHostAddressEdit->text());
  s.smtpClientPort = smtpClientPortSpin->value();
  s.smtpClientUserID = ToUtf8(smtpClientUserIdEdit->text());
  s.smtpClientPassword = ToUtf8(smtpClientPasswordEdit->text());
  s.smtpClientFrom = ToUtf8(smtpClientMailFromEdit->text());
  s.UseCommands = enableCommandsCheckbox->isChecked();
  s.ComPort = modemComPortSpin->value();
  s.ServiceCenterAdresse = ToUtf8(modemServiceCenterAddressEdit->currentText());
  s.ForwardIncommingMessages = forwardIncommingMailCheckbox->isChecked();
  s.getIncommingMessages = forwardIncommingSMSCheckbox->isChecked();
  s.CheckForNumbersInSubject = CheckNumbersInSubjectCheck->isChecked();
  // Already set on click, and set again here from the box's final state.
  s.LogAllMessagesStatuses = logAllMsgStatusesCheckbox->isChecked();
  s.OnlySendToAliases = OnlyAliasesCheckBox->isChecked();
  s.MailResponseOnDelivered = responseOnSMSDeliveredCheckbox->isChecked();
  s.MailResponseOnSent = responseOnSMSSentCheckbox->isChecked();
  s.AllowReturnChars = allowReturnCharsCheckBox->isChecked();
  s.IncludeSubjectInMessage = IncludeSubjectCheck->isChecked();
  s.UseMessageSignature = UseSignatureCheck->isChecked();
  // The memo shows CR LF as one line break; an unedited text goes back as it was read.
  const QString signature = SignatureMemo->toPlainText();
  // A stored "a\r\nb" shows as "a\nb". Left unedited, it compares equal and is kept byte for byte.
  // Edited to "a\nc", it is stored as "a\r\nc".
  if (signature != ToQString(s.MessageSignature).replace("\r\n", "\n"))
    s.MessageSignature = ToUtf8(QString(signature).replace("\n", "\r\n"));
  s.LogToFile = logToFileCheck->isChecked();
  s.LogToEventLog = logToEventlogCheck->isChecked();
  s.ChangeLogFile = logExchangeLogfileCheck->isChecked();
  s.DetailLog = logDetailedLogCheck->isChecked();
  s.LogFilePath = ToUtf8(logFileLocationEdit->text());
  try {
    WriteSettings();
    return true;
  } catch (const std::exception& failure) {
    FBoxes.MessageDlg(FSettingsTab, TMsgDlgType::mtError,
                      "The settings could not be saved:\r\n" + ToQString(failure.what()), mbOK);
    return false;
  }
}

void TSettingsPages::saveSettingsButtonClick() {
  // Nothing is stored unless the answer is Yes.
  if (FBoxes.MessageDlg(FSettingsTab, TMsgDlgType::mtConfirmation,
                        "Save and overwrite settings?\r\nFor the settings to take proper effect, restart the service",
                        mbYes | mbNo) == TModalResult::mrYes)
    StoreSettings();
}

void TSettingsPages::reloadSettingsButtonClick() {
  // Only a Yes rereads the stored settings and refills every control, discarding the edits on the
  // pages.
  if (FBoxes.MessageDlg(FSettingsTab, TMsgDlgType::mtConfirmation,
                        "Reload last saved settings, and discard any changes?", mbYes | mbNo) == TModalResult::mrYes)
    ShowSettings();
}

void TSettingsPages::browseLogDirButtonClick() {
  const QString folder =
      BrowseForFolder(FSettingsTab, "Select directory of Kavrelo log file", logFileLocationEdit->text());
  // With no folder chosen, both the field and the setting stay as they were.
  if (folder.isEmpty()) return;
  logFileLocationEdit->setText(folder);
  // The path changes in GlobalSettings at once, without a save.
  GlobalSettings.LogFilePath = ToUtf8(folder);
}
