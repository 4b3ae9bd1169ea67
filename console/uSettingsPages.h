#pragma once
// The settings sub-pages of the main window: one control per editable value
// of GlobalSettings (Database, Smtp, Commands, Modem, Messages, Message Format,
// Log), and the "Reload" and "Save" buttons below them. Reload replaces every
// control from the store, Save writes the whole record after a confirmation.
// The store writes only what changed since it was read, so a value the
// service stored meanwhile (the SIM PIN) is kept. The Database page's two
// buttons, the Modem page's button and the mail formatting button are wired
// by the main window. User-interface thread only.

#include <QObject>
#include <QString>
#include <functional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QWidget;
class TMessageBoxes;

class TSettingsPages : public QObject {
  Q_OBJECT
 public:
  // The sub-pages to fill, and the page that holds them (the buttons go below).
  struct TPages {
    QWidget* SettingsTab;
    QWidget* DatabaseTab;
    QWidget* SmtpTab;
    QWidget* CommandSettingsTab;
    QWidget* ModemsTab;
    QWidget* messageSetupTab;
    QWidget* FormatTab;
    QWidget* LogSettingsTab;
  };

  TSettingsPages(TMessageBoxes& boxes, const TPages& pages, QObject* parent = nullptr);

  // Reads the store into GlobalSettings and sets every control from it.
  void ShowSettings();
  // Sets every control from GlobalSettings.
  void FillControls();
  // Copies every control into GlobalSettings and writes the record. False,
  // after an error box naming the failure, when the store refused it.
  bool StoreSettings();

  void saveSettingsButtonClick();
  void reloadSettingsButtonClick();
  void browseLogDirButtonClick();

  // Asks for a folder; empty when none was chosen. Tests replace it.
  std::function<QString(QWidget* owner, const QString& caption, const QString& start)> BrowseForFolder;

  // Database
  QLineEdit* datasourceEdit;
  QPushButton* connectionSetupButton;
  QPushButton* createTablesButton;
  // Smtp
  QSpinBox* smtpServerPortSpin;
  QLineEdit* smtpClientHostAddressEdit;
  QSpinBox* smtpClientPortSpin;
  QLineEdit* smtpClientUserIdEdit;
  QLineEdit* smtpClientPasswordEdit;
  QLineEdit* smtpClientMailFromEdit;
  // Read by the service beside the values above.
  QLineEdit* smtpTrustedClientsEdit;
  QSpinBox* maxMailRecipientsSpin;
  QLineEdit* smtpClientHostNameEdit;
  QCheckBox* smtpClientAllowPlainLoginCheck;
  // Commands
  QCheckBox* enableCommandsCheckbox;
  QCheckBox* noResponseMailCheck;  // hidden, tied to no value
  // Modem
  QSpinBox* modemComPortSpin;
  QComboBox* modemServiceCenterAddressEdit;
  QPushButton* modemSettingsButton;
  // Messages
  QCheckBox* forwardIncommingMailCheckbox;
  QCheckBox* forwardIncommingSMSCheckbox;
  QCheckBox* CheckNumbersInSubjectCheck;
  QCheckBox* logAllMsgStatusesCheckbox;
  QCheckBox* OnlyAliasesCheckBox;
  QCheckBox* responseOnSMSDeliveredCheckbox;
  QCheckBox* responseOnSMSSentCheckbox;
  // Message Format
  QCheckBox* allowReturnCharsCheckBox;
  QCheckBox* IncludeSubjectCheck;
  QGroupBox* signatureGroup;  // hidden
  QCheckBox* UseSignatureCheck;
  QPlainTextEdit* SignatureMemo;
  QPushButton* mailForwardingButton;
  // Log
  QCheckBox* logToFileCheck;
  QCheckBox* logToEventlogCheck;
  QCheckBox* logExchangeLogfileCheck;
  QCheckBox* logDetailedLogCheck;
  QLineEdit* logFileLocationEdit;
  QPushButton* browseLogDirButton;
  // Below the sub-pages
  QPushButton* reloadSettingsButton;
  QPushButton* saveSettingsButton;

 private:
  TMessageBoxes& FBoxes;
  QWidget* FSettingsTab;
};
