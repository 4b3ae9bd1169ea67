/*
 * Builds the Database Setup dialog by hand, lists the system ODBC data sources in a combo, and
 * turns the chosen source and an optional login into an MSDASQL connection string. Each time the
 * dialog is shown, it unticks authentication, disables the login fields and reloads the list,
 * preselecting the stored DataSource; the refresh button reloads the list as well. Test opens and
 * closes a throwaway connection with the current entries. Ok copies the string, source and
 * credentials into GlobalSettings and closes only once WriteSettings succeeds.
 */
#include "uDatabaseSetupDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "Odbc.h"
#include "Registry.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uSettings.h"
#include "uStoreAccess.h"

namespace odbc = platform::odbc;

// Every widget is parented to the dialog, so Qt deletes them with it; the login fields start
// enabled here and are disabled only by showEvent.
TDatabaseSetupDialog::TDatabaseSetupDialog(TMessageBoxes& boxes, QWidget* parent) : QDialog(parent), FBoxes(boxes) {
  setObjectName(QStringLiteral("DatabaseSetupDialog"));
  setWindowTitle(QStringLiteral("Database Setup"));
  auto* layout = new QVBoxLayout(this);
  auto* sourceLabel = new QLabel(QStringLiteral("Select ODBC Data Source:"), this);
  layout->addWidget(sourceLabel);
  auto* sourceRow = new QHBoxLayout();
  datasourcesCombo = new QComboBox(this);
  datasourcesCombo->setObjectName(QStringLiteral("datasourcesCombo"));
  datasourcesCombo->setEditable(false);
  datasourcesCombo->setMinimumWidth(240);
  sourceLabel->setBuddy(datasourcesCombo);
  refreshSpeedButton = new QToolButton(this);
  refreshSpeedButton->setObjectName(QStringLiteral("refreshSpeedButton"));
  refreshSpeedButton->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  refreshSpeedButton->setToolTip(QStringLiteral("Refresh data sources"));
  refreshSpeedButton->setAccessibleName(QStringLiteral("Refresh data sources"));
  refreshSpeedButton->setAutoRaise(true);
  sourceRow->addWidget(datasourcesCombo, 1);
  sourceRow->addWidget(refreshSpeedButton);
  layout->addLayout(sourceRow);
  authenticationCheck = new QCheckBox(QStringLiteral("Datasource requires authentication"), this);
  authenticationCheck->setObjectName(QStringLiteral("authenticationCheck"));
  layout->addWidget(authenticationCheck);
  auto* grid = new QGridLayout();
  auto* loginLabel = new QLabel(QStringLiteral("Login"), this);
  loginEdit = new QLineEdit(this);
  loginEdit->setObjectName(QStringLiteral("loginEdit"));
  loginLabel->setBuddy(loginEdit);
  auto* passwordLabel = new QLabel(QStringLiteral("Password"), this);
  passwordEdit = new QLineEdit(this);
  passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
  passwordEdit->setEchoMode(QLineEdit::Password);
  passwordLabel->setBuddy(passwordEdit);
  grid->addWidget(loginLabel, 0, 0);
  grid->addWidget(loginEdit, 0, 1);
  grid->addWidget(passwordLabel, 1, 0);
  grid->addWidget(passwordEdit, 1, 1);
  layout->addLayout(grid);
  // The stretch pushes the button row to the bottom when the dialog is made taller.
  layout->addStretch(1);
  auto* buttons = new QHBoxLayout();
  testButton = new QPushButton(QStringLiteral("Test"), this);
  testButton->setObjectName(QStringLiteral("testButton"));
  testButton->setToolTip(QStringLiteral("Test connection"));
  okButton = new QPushButton(QStringLiteral("Ok"), this);
  okButton->setObjectName(QStringLiteral("okButton"));
  // As the default button, Ok is triggered by Enter anywhere in the dialog.
  okButton->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  buttons->addWidget(testButton);
  buttons->addStretch(1);
  buttons->addWidget(okButton);
  buttons->addWidget(CancelBtn);
  layout->addLayout(buttons);

  // The combo is cleared first because LoadDataSources only appends; without the clear, each
  // refresh would list every source once more.
  connect(refreshSpeedButton, &QToolButton::clicked, this, [this] {
    datasourcesCombo->clear();
    LoadDataSources();
  });
  // toggled fires only on a change of state, which is why showEvent disables both fields itself
  // instead of relying on setChecked(false).
  connect(authenticationCheck, &QCheckBox::toggled, this, [this](bool on) {
    loginEdit->setEnabled(on);
    passwordEdit->setEnabled(on);
  });
  connect(testButton, &QPushButton::clicked, this, &TDatabaseSetupDialog::testButtonClick);
  connect(okButton, &QPushButton::clicked, this, &TDatabaseSetupDialog::okButtonClick);
  // Cancel closes the dialog without touching GlobalSettings.
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

// Runs on every showing, so the dialog always reopens unticked and with a freshly read list; the
// login text typed earlier stays in the fields.
void TDatabaseSetupDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  authenticationCheck->setChecked(false);
  loginEdit->setEnabled(false);
  passwordEdit->setEnabled(false);
  datasourcesCombo->clear();
  LoadDataSources();
  // With no sources, the box only informs the user; the dialog stays open, and Ok would then
  // change nothing because the combo's current index is -1.
  if (datasourcesCombo->count() == 0)
    FBoxes.MessageDlg(this, TMsgDlgType::mtInformation,
                      QStringLiteral("No ODBC datasources found!\r\nBefore configuring your Kavrelo database, you "
                                     "must setup an ODBC datasource"),
                      mbOK);
}

// Only appends to the combo; both callers clear it first.
void TDatabaseSetupDialog::LoadDataSources() {
  std::vector<odbc::DataSource> sources;
  try {
    sources = odbc::DataSources();
  } catch (const odbc::Error&) {
    // An unreadable list is an empty list.
  }
  for (const odbc::DataSource& source : sources) datasourcesCombo->addItem(ToQString(source.name));
  // With nothing listed, the current index stays -1, which okButtonClick treats as no choice.
  if (datasourcesCombo->count() == 0) return;
  datasourcesCombo->setCurrentIndex(0);
  // The match is exact and case-sensitive: with a stored "Sales" and a listed "sales", no match is
  // found and the first entry stays selected.
  const int stored = datasourcesCombo->findText(ToQString(GlobalSettings.DataSource), Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (stored >= 0) datasourcesCombo->setCurrentIndex(stored);
}

namespace {

// A value that can never end its entry or start another; an empty one stays empty.
std::string EntryValue(const std::string& value) { return value.empty() ? value : odbc::BraceQuoted(value); }

}  // namespace

// Example: authentication ticked, login "sa", password "pw", source "Main" gives
// Provider=MSDASQL.1;Persist Security Info=True;User ID=…;Data Source=…;Password=…; with each
// value brace-quoted by EntryValue. An empty login gives "User ID=;".
std::string TDatabaseSetupDialog::BuildConnectionString() const {
  const bool authenticate = authenticationCheck->isChecked();
  const std::string password = ToUtf8(passwordEdit->text());
  std::string text = "Provider=MSDASQL.1;";
  text += "Persist Security Info=" + std::string(password.empty() ? "False" : "True") + ";";
  if (authenticate) text += "User ID=" + EntryValue(ToUtf8(loginEdit->text())) + ";";
  text += "Data Source=" + EntryValue(ToUtf8(datasourcesCombo->currentText())) + ";";
  if (authenticate) text += "Password=" + EntryValue(password) + ";";
  return text;
}

// Tests the entries as they stand in the widgets, not the stored settings; the connection is local
// and never touches GlobalSettings.
void TDatabaseSetupDialog::testButtonClick() {
  try {
    odbc::Connection testConnection;
    testConnection.Open(BuildConnectionString());
    testConnection.Close();
  } catch (const odbc::Error&) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError,
                      QStringLiteral("The test failed!\r\nCheck your login information and ODBC datasource "
                                     "configuration"),
                      mbOK);
    // Returning here keeps the success box from following the error box.
    return;
  }
  FBoxes.MessageDlg(this, TMsgDlgType::mtInformation, QStringLiteral("The test was completed successfully!"), mbOK);
}

void TDatabaseSetupDialog::okButtonClick() {
  // Nothing chosen (none listed, or none selected) changes nothing: a string
  // naming no data source would take the working database from both programs.
  if (datasourcesCombo->currentIndex() < 0) {
    accept();
    return;
  }
  // The string is built from the widgets before any field is stored. Storing DataSource lets the
  // next LoadDataSources preselect it.
  GlobalSettings.ConnectionString = BuildConnectionString();
  GlobalSettings.DataSource = ToUtf8(datasourcesCombo->currentText());
  const bool authenticate = authenticationCheck->isChecked();
  // With authentication off, the stored login and password are emptied even if the fields still
  // hold text.
  GlobalSettings.DBLogin = authenticate ? ToUtf8(loginEdit->text()) : std::string();
  GlobalSettings.DBPassword = authenticate ? ToUtf8(passwordEdit->text()) : std::string();
  try {
    WriteSettings();
  } catch (const platform::registry::StoreError& error) {
    // Kept in memory for this run; the dialog stays open so nothing looks saved.
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, StoreWriteFailedText(error.what()), mbOK);
    return;
  }
  // Reached only after a successful WriteSettings, so an accepted dialog means the settings were
  // written.
  accept();
}
