/*
 * Lets the user pick an ODBC driver and creates the program's tables through it. On each show the
 * combo is refilled with the supported drivers. The configured database's driver is then looked up
 * among the installed ones, which can refill the combo with all installed drivers. Each change of
 * driver recomputes FSelectedDriverKind through MatchDatabaseKind and calls
 * UpdateSupportIndicator, which enables Create only for a supported driver. Create checks the
 * choice against the configured driver, then opens GlobalSettings.ConnectionString and hands the
 * connection and the kind to the table-creation module.
 */
#include "uCreateTablesDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "uCreateTables.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uSettings.h"

namespace odbc = platform::odbc;

namespace {

// The driver of the configured database: the data source's registered driver,
// or for a connection string naming its driver directly, that driver.
std::string ConfiguredDriver() {
  // A named data source takes precedence; the connection string is consulted only when DataSource
  // is empty.
  if (!GlobalSettings.DataSource.empty()) return GetDataSourceDriver(GlobalSettings.DataSource);
  return ConnectionStringDriver(GlobalSettings.ConnectionString);
}

// The configured database as the boxes name it.
QString ConfiguredSource() {
  if (!GlobalSettings.DataSource.empty()) return ToQString(GlobalSettings.DataSource);
  // Without a data source, the boxes name the connection string's Database value.
  return ToQString(odbc::ConnectionStringValue(GlobalSettings.ConnectionString, "Database"));
}

int IndexIgnoringCase(const std::vector<std::string>& list, const std::string& name) {
  // Compares as QStrings ignoring letter case and returns the first match's index, or -1 when
  // nothing matches.
  const QString wanted = ToQString(name);
  for (size_t i = 0; i < list.size(); ++i)
    if (ToQString(list[i]).compare(wanted, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

TCreateTablesDialog::TCreateTablesDialog(TMessageBoxes& boxes, QWidget* parent) : QDialog(parent), FBoxes(boxes) {
  setObjectName(QStringLiteral("CreateTablesDialog"));
  setWindowTitle(QStringLiteral("Create Kavrelo Tables"));
  auto* layout = new QVBoxLayout(this);
  auto* driverLabel = new QLabel(QStringLiteral("Select ODBC Driver:"), this);
  layout->addWidget(driverLabel);
  auto* driverRow = new QHBoxLayout();
  driversCombo = new QComboBox(this);
  driversCombo->setObjectName(QStringLiteral("driversCombo"));
  driversCombo->setMinimumWidth(260);
  driverLabel->setBuddy(driversCombo);
  autoDetectSpeedButton = new QToolButton(this);
  autoDetectSpeedButton->setObjectName(QStringLiteral("autoDetectSpeedButton"));
  autoDetectSpeedButton->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
  autoDetectSpeedButton->setToolTip(QStringLiteral("Autodetect driver"));
  autoDetectSpeedButton->setAccessibleName(QStringLiteral("Autodetect driver"));
  autoDetectSpeedButton->setAutoRaise(true);
  driverRow->addWidget(driversCombo, 1);
  driverRow->addWidget(autoDetectSpeedButton);
  layout->addLayout(driverRow);
  showSupportedCheckbox = new QCheckBox(QStringLiteral("Show supported drivers only"), this);
  showSupportedCheckbox->setObjectName(QStringLiteral("showSupportedCheckbox"));
  layout->addWidget(showSupportedCheckbox);
  auto* indicatorRow = new QHBoxLayout();
  supportedImage = new QLabel(this);
  supportedImage->setObjectName(QStringLiteral("supportedImage"));
  supportedInfoLabel = new QLabel(this);
  supportedInfoLabel->setObjectName(QStringLiteral("supportedInfoLabel"));
  indicatorRow->addWidget(supportedImage);
  indicatorRow->addWidget(supportedInfoLabel, 1);
  layout->addLayout(indicatorRow);
  layout->addStretch(1);
  auto* buttons = new QHBoxLayout();
  createButton = new QPushButton(QStringLiteral("Create"), this);
  createButton->setObjectName(QStringLiteral("createButton"));
  createButton->setDefault(true);
  cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  cancelButton->setObjectName(QStringLiteral("cancelButton"));
  buttons->addStretch(1);
  buttons->addWidget(createButton);
  buttons->addWidget(cancelButton);
  layout->addLayout(buttons);

  connect(autoDetectSpeedButton, &QToolButton::clicked, this, &TCreateTablesDialog::AutoDetectDriver);
  // activated fires only on a user's choice, so the code that changes the index itself also sets
  // the kind itself.
  connect(driversCombo, &QComboBox::activated, this, [this] { driversComboChange(); });
  // Toggling the filter refills the combo, which selects its first entry, so the earlier choice is
  // lost.
  connect(showSupportedCheckbox, &QCheckBox::clicked, this, [this](bool checked) {
    FillDrivers(checked);
    UpdateSupportIndicator();
  });
  connect(createButton, &QPushButton::clicked, this, &TCreateTablesDialog::createButtonClick);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

// Every show starts over: the filter is checked, the combo holds the supported drivers, and
// auto-detection runs and shows one message box, whether it succeeds or fails.
void TCreateTablesDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  driversCombo->clear();
  FillSupportedDrivers();
  UpdateSupportIndicator();
  AutoDetectDriver();
}

void TCreateTablesDialog::FillDrivers(bool supportedOnly) {
  driversCombo->clear();
  for (const std::string& name : supportedOnly ? GetSupportedDrivers() : GetInstalledDrivers())
    driversCombo->addItem(ToQString(name));
  // The first entry becomes current and its kind is stored, so FSelectedDriverKind follows the
  // shown text after a refill.
  if (driversCombo->count() > 0) driversCombo->setCurrentIndex(0);
  FSelectedDriverKind = MatchDatabaseKind(ToUtf8(driversCombo->currentText()));
}

void TCreateTablesDialog::FillSupportedDrivers() {
  showSupportedCheckbox->setChecked(true);
  FillDrivers(true);
}

void TCreateTablesDialog::driversComboChange() {
  FSelectedDriverKind = MatchDatabaseKind(ToUtf8(driversCombo->currentText()));
  UpdateSupportIndicator();
}

void TCreateTablesDialog::UpdateSupportIndicator() {
  QStyle::StandardPixmap icon;
  // An empty combo or an unsupported driver disables Create and a supported one enables it; the
  // icon and its accessible name follow the label text.
  if (driversCombo->count() == 0) {
    icon = QStyle::SP_MessageBoxQuestion;
    supportedInfoLabel->setText(QStringLiteral("No driver selected"));
    createButton->setEnabled(false);
  } else if (IsDriverSupported(ToUtf8(driversCombo->currentText()))) {
    icon = QStyle::SP_DialogApplyButton;
    supportedInfoLabel->setText(QStringLiteral("The selected driver is supported"));
    createButton->setEnabled(true);
  } else {
    icon = QStyle::SP_MessageBoxCritical;
    supportedInfoLabel->setText(QStringLiteral("The selected driver is NOT supported"));
    createButton->setEnabled(false);
  }
  supportedImage->setPixmap(style()->standardIcon(icon).pixmap(16, 16));
  supportedImage->setAccessibleName(supportedInfoLabel->text());
}

void TCreateTablesDialog::AutoDetectDriver() {
  const std::string driver = ConfiguredDriver();
  const std::vector<std::string> installed = GetInstalledDrivers();
  // An empty configured driver skips the search; either that or a driver missing from the
  // installed list ends with the error box and leaves the combo as it was.
  const int k = driver.empty() ? -1 : IndexIgnoringCase(installed, driver);
  if (k < 0) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError,
                      QStringLiteral("Could not detect driver!\r\nThe ODBC driver '") + ToQString(driver) +
                          QStringLiteral("', specified for the data source '") + ConfiguredSource() +
                          QStringLiteral("',\r\ncould not be found among the installed drivers"),
                      mbOK);
    return;
  }
  FBoxes.MessageDlg(this, TMsgDlgType::mtInformation,
                    QStringLiteral("Driver detected successfully!\r\nThe ODBC driver '") + ToQString(driver) +
                        QStringLiteral("', was matched for the data source '") + ConfiguredSource() +
                        QStringLiteral("'"),
                    mbOK);
  const int listed = driversCombo->findText(ToQString(driver), Qt::MatchFixedString);  // letter case ignored
  if (listed >= 0) {
    driversCombo->setCurrentIndex(listed);
  } else {
    // When the supported-only list lacks the detected driver, the combo is refilled with all
    // installed drivers, so index k from the installed list points at it.
    driversCombo->clear();
    for (const std::string& name : installed) driversCombo->addItem(ToQString(name));
    driversCombo->setCurrentIndex(k);
  }
  // The kind is matched from the configured driver name itself, not from the combo text.
  FSelectedDriverKind = MatchDatabaseKind(driver);
  UpdateSupportIndicator();
}

void TCreateTablesDialog::createButtonClick() {
  const std::string selected = ToUtf8(driversCombo->currentText());
  // The comparison is exact, so a driver that differs from the configured one only in letter case
  // still asks for confirmation; No leaves the dialog open.
  if (selected != ConfiguredDriver() &&
      FBoxes.MessageDlg(this, TMsgDlgType::mtConfirmation,
                        QStringLiteral("The selected driver is not an exact match of the one defined\r\nin the data "
                                       "source '") +
                            ConfiguredSource() +
                            QStringLiteral("'.\r\nDo you want to attempt to create the tables with it anyway it "
                                           "anyway?"),
                        mbYes | mbNo) != TModalResult::mrYes)
    return;
  // The dialog closes only when the tables were created; on failure it stays open for another try.
  if (CreateTables()) accept();
}

bool TCreateTablesDialog::CreateTables() {
  std::string error;
  bool created = false;
  // An unsupported kind is reported without opening any connection.
  if (FSelectedDriverKind < 0) {
    error = "The selected driver is not supported";
  } else {
    odbc::Connection testConnection;
    try {
      // The connection uses the saved connection string even when the driver was found through a
      // data source; an odbc::Error from opening or creating becomes the message.
      testConnection.Open(GlobalSettings.ConnectionString);
      created = ::CreateTables(testConnection, FSelectedDriverKind, error);
    } catch (const odbc::Error& e) {
      error = e.what();
    }
  }
  if (!created) {
    // Both failure paths end in one error box with kCreateTablesFailed before the text, and false
    // keeps the dialog open.
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(kCreateTablesFailed + error), mbOK);
    return false;
  }
  FBoxes.MessageDlg(this, TMsgDlgType::mtInformation, QStringLiteral("Successfully created tables!"), mbOK);
  return true;
}
