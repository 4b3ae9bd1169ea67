/*
 * Builds and runs the user editor: alias, name, mail and a phone number whose country code follows
 * a country box, plus two forwarding switches. FCountries is filled once from FillCountryCodes and
 * feeds the box, the phone field and FCurrentCode, the code currently shown. PrepareNew or
 * PrepareEdit loads the widgets before exec, and choosing another country rewrites the number's
 * leading code. addButtonClick gathers the rules into one TRuleMessage, then adds or updates the
 * user through the database module, accepting only after a successful write.
 */
#include "uEditUserDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>

#include "uDmGUIDatabase.h"
#include "uEditorRules.h"
#include "uMessageBoxes.h"
#include "uPhoneField.h"
#include "uQtText.h"

namespace {
constexpr int kDenmark = 10;  // "+45" in the dialling-code table
}  // namespace

TEditUserDialog::TEditUserDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, QWidget* parent)
    : QDialog(parent), FDatabase(database), FBoxes(boxes), FCountries(FillCountryCodes()) {
  aliasField = new QLineEdit(this);
  aliasField->setMaxLength(8);
  nameField = new QLineEdit(this);
  nameField->setMaxLength(50);
  mailField = new QLineEdit(this);
  mailField->setMaxLength(80);
  countryCodeComboBox = new QComboBox(this);
  countryCodeComboBox->setAccessibleName("Country");
  for (const TCountryCode& country : FCountries) countryCodeComboBox->addItem(ToQString(country.Name));
  countryCodeComboBox->setCurrentIndex(kDenmark);
  // FCurrentCode must match the box before PrepareNew puts it into the phone field.
  FCurrentCode = ToQString(FCountries[kDenmark].Code);
  // The phone field gets the same country table that the box lists.
  phoneField = new TPhoneField(FCountries, this);
  phoneField->setMaxLength(20);

  auto* phone = new QHBoxLayout;
  phone->addWidget(countryCodeComboBox);
  phone->addWidget(phoneField, 1);
  auto* form = new QFormLayout;
  form->addRow("User Alias", aliasField);
  form->addRow("User Name", nameField);
  form->addRow("User Email", mailField);
  form->addRow("User Phone", phone);

  auto* frame = new QGroupBox("On incoming SMS messages addressed to this user alias", this);
  forwardSMSCheckBox = new QCheckBox("Forward as SMS message", frame);
  forwardMailCheckBox = new QCheckBox("Forward as E-Mail", frame);
  auto* frameLayout = new QVBoxLayout(frame);
  frameLayout->addWidget(forwardSMSCheckBox);
  frameLayout->addWidget(forwardMailCheckBox);

  auto* bar = NewAddCancelBar(this, addButton, cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(frame);
  layout->addLayout(bar);
  resize(420, sizeHint().height());

  // The country signal is connected below only once phoneField exists and the first country is
  // set, because its handler rewrites phoneField.
  connect(addButton, &QPushButton::clicked, this, [this] { addButtonClick(); });
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // Any change of country, by mouse, keys or wheel; the preparations set the
  // box with this signal blocked.
  connect(countryCodeComboBox, &QComboBox::currentIndexChanged, this, [this] { countryCodeComboBoxChange(); });
  PrepareNew();
}

void TEditUserDialog::PrepareNew() {
  FAdding = true;
  FUserId = 0;
  // The country box and FCurrentCode are not reset here. A new user therefore starts with the
  // country last shown, and after editing a user with no known country the phone field starts
  // empty.
  for (QLineEdit* field : {aliasField, nameField, mailField}) field->clear();
  // The number starts with the code of the country shown, so that one typed
  // without changing the country is stored as the international number.
  phoneField->setText(FCurrentCode);
  forwardSMSCheckBox->setChecked(false);
  forwardMailCheckBox->setChecked(false);
  addButton->setText("Add");
  setWindowTitle("New User");
}

void TEditUserDialog::PrepareEdit(const TUser& user) {
  FAdding = false;
  FUserId = user.userId;
  aliasField->setText(ToQString(user.userAlias));
  nameField->setText(ToQString(user.userName));
  mailField->setText(ToQString(user.userMail));
  phoneField->setText(ToQString(user.userPhone));
  // The box shows the country the stored number begins with, or none; of
  // two countries with that code ("+1") it keeps the one shown.
  int country = LeadingCountry(FCountries, phoneField->text());
  const int shown = countryCodeComboBox->currentIndex();
  if (country >= 0 && shown >= 0 && FCountries[shown].Code == FCountries[country].Code) country = shown;
  FCurrentCode = country < 0 ? QString() : ToQString(FCountries[country].Code);
  // Blocked so that showing the country does not run countryCodeComboBoxChange and rewrite the
  // stored number. An index of -1 leaves the box with no selection.
  const QSignalBlocker quiet(countryCodeComboBox);
  countryCodeComboBox->setCurrentIndex(country);
  forwardSMSCheckBox->setChecked(user.smsOnSms);
  forwardMailCheckBox->setChecked(user.mailOnSms);
  addButton->setText("Update");
  setWindowTitle("Edit User");
}

void TEditUserDialog::countryCodeComboBoxChange() {
  const int index = countryCodeComboBox->currentIndex();
  // With no selection (-1), FCurrentCode keeps its last value, and the number is still rebuilt
  // with it.
  if (index >= 0 && index < static_cast<int>(FCountries.size())) FCurrentCode = ToQString(FCountries[index].Code);
  // WithCountryCode builds the new text from the current number, the country table and the new
  // code.
  phoneField->setText(WithCountryCode(FCountries, phoneField->text(), FCurrentCode));
}

void TEditUserDialog::addButtonClick() {
  const std::string alias = ToUtf8(aliasField->text());
  const std::string phone = ToUtf8(phoneField->text());
  TRuleMessage rules;
  try {
    rules.Check(AliasStartsWithNumber(alias), kFirstCharacterRule);
    rules.Check(AliasMisusesWildcard(alias), kWildcardRule);
    // A user needs no alias: users without one are never compared.
    rules.Check(FAdding && !alias.empty() && alias != "*" && FDatabase.AliasExists(alias), kAliasExistsRule);
    // A number from which ExtractPhoneNumbers finds nothing is refused.
    rules.Check(ExtractPhoneNumbers(phone, false, false).empty(), "- The specified phonenumber is not valid.");
    // The duplicate-number lookup, like the alias lookup, runs only when adding a user.
    rules.Check(FAdding && FDatabase.PhoneNumberExists(phone), "- A user with the specified phonenumber already exists.");
  } catch (const std::exception& failure) {
    // A lookup that fails is reported as it is; the dialog stays open.
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(failure.what()), mbOK);
    return;
  }
  if (rules.Failed()) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(rules.Text()), mbOK);
    return;
  }
  // Mail and name carry no rules, so they are read only once the rules pass.
  const std::string mail = ToUtf8(mailField->text());
  const std::string name = ToUtf8(nameField->text());
  const bool sms = forwardSMSCheckBox->isChecked();
  const bool mailOn = forwardMailCheckBox->isChecked();
  const bool written = FAdding ? FDatabase.AddUser(alias, mail, phone, name, sms, mailOn)
                               : FDatabase.UpdateUser(FUserId, alias, mail, phone, name, sms, mailOn);
  // A failed write shows the table error and closes the dialog with Rejected.
  if (!written) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, kTableFailure, mbOK);
    reject();
    return;
  }
  accept();
}

void TEditUserDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Focus goes to the alias each time the dialog appears.
  aliasField->setFocus();
}
