#pragma once
// "Database Setup": the administrator chooses a system ODBC data source and,
// when it needs one, a login; the dialog builds the connection string, tests
// it, and on Ok stores it in the settings.

#include <QDialog>

#include <string>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;
class TMessageBoxes;

class TDatabaseSetupDialog : public QDialog {
  Q_OBJECT
 public:
  TDatabaseSetupDialog(TMessageBoxes& boxes, QWidget* parent);

  // Fills datasourcesCombo with the system data sources; selects the stored
  // DataSource (exact letter case) or else the first.
  void LoadDataSources();
  // "Provider=MSDASQL.1;Persist Security Info=..;[User ID=..;]Data Source=..;[Password=..;]"
  // Each value is inserted so that it can never end its entry or add another.
  std::string BuildConnectionString() const;
  void testButtonClick();
  void okButtonClick();

  QComboBox* datasourcesCombo;
  QToolButton* refreshSpeedButton;
  QCheckBox* authenticationCheck;
  QLineEdit* loginEdit;
  QLineEdit* passwordEdit;
  QPushButton* testButton;
  QPushButton* okButton;
  QPushButton* CancelBtn;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TMessageBoxes& FBoxes;
};
