/*
 * Builds the Send SMS dialog and keeps the recipient box's leading dialling code in step with the
 * country box. FCurrentCode holds the code currently in force, and FCountries maps each row of the
 * country box to its code by index. Each opening must start with a Prepare call, which reloads the
 * table, picks the default country and resets the list, the box and the text. Send gathers the
 * listed entries into one To text of local addresses and hands the memo's text to the local SMTP
 * port. The dialog then closes.
 */
#include "uSendSMSDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "MailSender.h"
#include "uDmGUIDatabase.h"
#include "uMessageBoxes.h"
#include "uPhoneField.h"
#include "uQtText.h"
#include "uSettings.h"

namespace {

constexpr const char* kSender = "Kavrelo Interface";
constexpr int kDenmark = 10;  // "+45" in the dialling-code table

// The local part goes in as given, unchecked: "123" gives "<123@localhost>".
std::string Address(const std::string& localPart) { return "<" + localPart + "@localhost>"; }

}  // namespace

std::string RecipientsToText(const std::vector<std::string>& entries,
                             const std::function<bool(const std::string&)>& isUserAlias,
                             const std::function<bool(const std::string&)>& isGroupAlias) {
  std::string text;
  // Every entry is preceded by ";", so the entries {"a", "b"} become ";a;b" before numbers and
  // words are looked for.
  for (const std::string& entry : entries) text += ";" + entry;
  std::vector<std::string> addresses;
  for (const std::string& number : ExtractPhoneNumbers(text, false, false)) addresses.push_back(Address(number));
  for (const std::string& word : SplitWords(text)) {
    // A word that is both a user's and a group's alias is added twice. For "sales" that gives
    // "<sales@localhost>,<sales@localhost>".
    if (isUserAlias(word)) addresses.push_back(Address(word));
    if (isGroupAlias(word)) addresses.push_back(Address(word));
  }
  std::string to;
  // A comma goes only between addresses, so no address gives "" and one address gives it alone.
  for (const std::string& address : addresses) to += (to.empty() ? "" : ",") + address;
  return to;
}

int MessageCharacterCount(const QString& text) {
  // toUcs4 counts code points, so a character outside the basic plane, stored as two UTF-16 units,
  // counts once.
  const auto characters = static_cast<int>(text.toUcs4().size());
  // Each '\n' adds one more: "hi\nyo" has 5 characters and one line break, and counts 6.
  return characters + static_cast<int>(text.count(QChar('\n')));
}

TSendSMSDialog::TSendSMSDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, QWidget* parent)
    : QDialog(parent), FDatabase(database), FBoxes(boxes), FCountries(FillCountryCodes()) {
  setWindowTitle("Send SMS");

  contryCodeCombobox = new QComboBox(this);
  reciepientsCombo = new QComboBox(this);
  reciepientsCombo->setEditable(true);
  // The field keeps its own copy of the table as it stands here. Later reloads of FCountries do
  // not reach it.
  reciepientsCombo->setLineEdit(new TPhoneField(FCountries, reciepientsCombo));
  reciepientsCombo->setInsertPolicy(QComboBox::NoInsert);  // the history grows on Send only
  // Keys typed reach the box, which hands them to its line edit past any
  // filter; a key sent to the line edit itself passes only its own.
  reciepientsCombo->installEventFilter(this);
  reciepientsCombo->lineEdit()->installEventFilter(this);
  recipientsListBox = new QListWidget(this);
  AddButton = new QPushButton("Add", this);
  DelButton = new QPushButton("Delete", this);
  sendSMSMemo = new QPlainTextEdit(this);
  charsLeftLabel = new QLabel("Characters Used: 0", this);
  sendButton = new QPushButton("Send", this);
  CancelBtn = new QPushButton("Cancel", this);
  // With no button auto-default, Enter in the dialog presses none of them, and the event filter
  // turns Enter in the recipient box into Add.
  for (QPushButton* button : {AddButton, DelButton, sendButton, CancelBtn}) button->setAutoDefault(false);

  auto* countryLabel = new QLabel("National country code:", this);
  countryLabel->setBuddy(contryCodeCombobox);
  auto* recipientLabel = new QLabel("Recipient:", this);
  recipientLabel->setBuddy(reciepientsCombo);
  auto* listLabel = new QLabel("Recipients:", this);
  listLabel->setBuddy(recipientsListBox);
  auto* messageLabel = new QLabel("Message:", this);
  messageLabel->setBuddy(sendSMSMemo);

  auto* grid = new QGridLayout;
  grid->addWidget(countryLabel, 0, 0);
  grid->addWidget(contryCodeCombobox, 0, 1);
  grid->addWidget(recipientLabel, 1, 0);
  grid->addWidget(reciepientsCombo, 1, 1);
  grid->addWidget(AddButton, 1, 2);
  grid->addWidget(listLabel, 2, 0, Qt::AlignTop);
  grid->addWidget(recipientsListBox, 2, 1);
  grid->addWidget(DelButton, 2, 2, Qt::AlignTop);
  grid->addWidget(messageLabel, 3, 0, Qt::AlignTop);
  // The memo spans columns 1 and 2, under the Add and Delete buttons. Column 1 and row 3 stretch,
  // so extra room goes to the message.
  grid->addWidget(sendSMSMemo, 3, 1, 1, 2);
  grid->addWidget(charsLeftLabel, 4, 1);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(3, 1);
  recipientsListBox->setMaximumHeight(90);

  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  bar->addWidget(sendButton);
  bar->addWidget(CancelBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(bar);
  resize(440, 400);

  connect(AddButton, &QPushButton::clicked, this, [this] { AddRecipient(); });
  connect(DelButton, &QPushButton::clicked, this, [this] { DelButtonClick(); });
  // Any change of country, by mouse, keys or wheel; loading the table and the
  // preparations set the box with this signal blocked.
  connect(contryCodeCombobox, &QComboBox::currentIndexChanged, this, [this] { contryCodeComboboxChange(); });
  connect(sendSMSMemo, &QPlainTextEdit::textChanged, this, [this] { sendSMSMemoChange(); });
  connect(sendButton, &QPushButton::clicked, this, [this] { sendButtonClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

  // The box is filled with its signals blocked, so no code is written into the recipient box
  // before a Prepare sets the country.
  LoadCountryCombo();
}

void TSendSMSDialog::LoadCountryCombo() {
  // The box's rows are rebuilt one per entry in table order. The change handler relies on row i
  // being FCountries[i].
  FCountries = FillCountryCodes();
  const QSignalBlocker quiet(contryCodeCombobox);
  contryCodeCombobox->clear();
  for (const TCountryCode& country : FCountries) contryCodeCombobox->addItem(ToQString(country.Name));
}

void TSendSMSDialog::Prepare(const QString& recipient, const QString& text, bool countryEnabled) {
  LoadCountryCombo();
  // With the change signal blocked, setting the country does not rewrite the recipient text.
  // FCurrentCode is set directly instead, and the recipient is then shown exactly as given.
  const QSignalBlocker quiet(contryCodeCombobox);
  contryCodeCombobox->setCurrentIndex(kDenmark);
  contryCodeCombobox->setEnabled(countryEnabled);
  // The table must have more than kDenmark entries, because this index is not checked.
  FCurrentCode = ToQString(FCountries[kDenmark].Code);
  recipientsListBox->clear();
  reciepientsCombo->setEditText(recipient);
  sendSMSMemo->setPlainText(text);
  // A previous send left the button disabled.
  sendButton->setEnabled(true);
}

void TSendSMSDialog::PrepareNewMessage() { Prepare("+45", QString(), true); }

void TSendSMSDialog::PrepareForward(const std::string& text) { Prepare("+45", ToQString(text), true); }

void TSendSMSDialog::PrepareReply(const std::string& phoneNumber) {
  // The country box is disabled, so a change of country cannot swap the code in front of the
  // replied-to number.
  Prepare(ToQString(phoneNumber), QString(), false);
}

// Runs on every change of country, and also after Add. An index outside the table, such as -1 on
// an empty box, keeps the old FCurrentCode and still rewrites the text with it.
void TSendSMSDialog::contryCodeComboboxChange() {
  const int index = contryCodeCombobox->currentIndex();
  if (index >= 0 && index < static_cast<int>(FCountries.size())) FCurrentCode = ToQString(FCountries[index].Code);
  // If the table holds "+45" and the new code is "+47", then "+4512345678" becomes "+4712345678".
  // A text that starts with no code, such as "12345678", becomes "+4712345678".
  reciepientsCombo->setEditText(WithCountryCode(FCountries, reciepientsCombo->currentText(), FCurrentCode));
}

void TSendSMSDialog::AddRecipient() {
  // The text is added unchecked, so an empty box adds an empty row.
  recipientsListBox->addItem(reciepientsCombo->currentText());
  reciepientsCombo->setEditText(QString());
  // On the now empty text the change handler leaves just FCurrentCode in the box.
  contryCodeComboboxChange();
  // The next number typed follows the code, as after tabbing into the box.
  reciepientsCombo->setFocus();
  // The box holds only the code, so the selection is empty and the cursor stands after the code.
  SelectAfterCountryCode(*reciepientsCombo->lineEdit(), FCountries);
}

void TSendSMSDialog::DelButtonClick() {
  const int row = recipientsListBox->currentRow();
  // A list can have a current row that is not selected. Only a selected current row is removed,
  // and takeItem hands the item back, so it is deleted here.
  if (row >= 0 && recipientsListBox->currentItem()->isSelected()) delete recipientsListBox->takeItem(row);
}

void TSendSMSDialog::sendSMSMemoChange() {
  charsLeftLabel->setText("Characters Used: " + QString::number(MessageCharacterCount(sendSMSMemo->toPlainText())));
}

void TSendSMSDialog::sendButtonClick() {
  // Disabled first, so a second click cannot start another send while this one blocks.
  sendButton->setEnabled(false);
  // A recipient typed (or put there by Reply) but not added is meant all the
  // same; the bare country code the box is left with after Add is not.
  const QString typed = reciepientsCombo->currentText().trimmed();
  // The comparison trims the text, but the entry goes into the list untrimmed.
  if (!typed.isEmpty() && typed != FCurrentCode) recipientsListBox->addItem(reciepientsCombo->currentText());
  if (recipientsListBox->count() > 0) {
    std::vector<std::string> entries;
    for (int i = 0; i < recipientsListBox->count(); ++i) entries.push_back(ToUtf8(recipientsListBox->item(i)->text()));
    // Each word is checked against the users and groups loaded in the database.
    const std::string to = RecipientsToText(
        entries, [this](const std::string& alias) { return FDatabase.IsUserAlias(alias); },
        [this](const std::string& alias) { return FDatabase.IsGroupAlias(alias); });
    // Nothing is sent when no number or alias was found. Only the warning is shown.
    if (to.empty()) {
      FBoxes.MessageDlg(this, TMsgDlgType::mtWarning, "No valid receipients found, message was not sent.", mbOK);
    } else {
      std::string error;
      if (SendToService(to, error)) {
        FBoxes.MessageDlg(this, TMsgDlgType::mtInformation, "Message successfully sent", mbOK);
      } else {
        FBoxes.MessageDlg(this, TMsgDlgType::mtError, "Failed to send message!\r\n" + ToQString(error), mbOK);
      }
      // Whatever the box holds now goes into its drop-down history once. Lookup is exact and
      // case-sensitive.
      const QString recipient = reciepientsCombo->currentText();
      if (reciepientsCombo->findText(recipient, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
        reciepientsCombo->addItem(recipient);
      }
      reciepientsCombo->setEditText(QString());
      sendSMSMemo->clear();
      sendButton->setEnabled(true);
    }
  }
  // The dialog closes on every path: after a send, after a failure, after the warning, and with an
  // empty list.
  accept();
}

bool TSendSMSDialog::SendToService(const std::string& to, std::string& error) {
  platform::mail::SmtpAccount account;
  account.host = "localhost";
  // The port is the SMTP server port from the settings. SendMail may wait up to the 60 s time-out.
  account.port = GlobalSettings.SmtpServerPort;
  account.timeout = std::chrono::seconds(60);
  // The wait cursor covers the blocking send and is restored as soon as SendMail returns.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool sent = platform::mail::SendMail({kSender, to, "", ToUtf8(sendSMSMemo->toPlainText())}, account, error);
  QApplication::restoreOverrideCursor();
  return sent;
}

void TSendSMSDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Every opening puts the focus in the recipient box, so a number can be typed at once.
  reciepientsCombo->setFocus();
}

bool TSendSMSDialog::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == reciepientsCombo || watched == reciepientsCombo->lineEdit()) && event->type() == QEvent::KeyPress) {
    const auto key = static_cast<QKeyEvent*>(event)->key();
    // Return and Enter add the recipient and are consumed, so neither the combo box nor the dialog
    // sees them.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      AddRecipient();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}
