#pragma once
// The user editor: adds a row to Users or changes one. Every broken rule is
// gathered into one error box and the dialog stays open; a write goes through
// the database module, and a failed write closes the dialog with Cancel.
// One instance, shared by the users page and the group and command editors;
// each prepares it and shows it with exec(), which gives Accepted only after
// a successful write. The editor sends no reload signal: its callers do.
// User-interface thread only.

#include <QDialog>

#include <cstdint>

#include "uKavreloUtils.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class TDmGUIDatabase;
class TMessageBoxes;

class TEditUserDialog : public QDialog {
  Q_OBJECT

 public:
  TEditUserDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, QWidget* parent = nullptr);

  // Adding: texts emptied, switches off, button "Add", caption "New User".
  // The country box keeps its choice and the phone field starts with its code.
  void PrepareNew();
  // Updating the user with user.userId: texts and switches from it, button
  // "Update", caption "Edit User". The country box shows the country whose
  // code the stored number begins with, or none.
  void PrepareEdit(const TUser& user);

  QLineEdit* aliasField;
  QLineEdit* nameField;
  QLineEdit* mailField;
  QComboBox* countryCodeComboBox;
  QLineEdit* phoneField;
  QCheckBox* forwardSMSCheckBox;
  QCheckBox* forwardMailCheckBox;
  QPushButton* addButton;
  QPushButton* cancelButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void addButtonClick();
  void countryCodeComboBoxChange();

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  bool FAdding = true;
  int32_t FUserId = 0;
  TCountryCollection FCountries;
  // The code of the country shown, which a change of country replaces.
  QString FCurrentCode;
};
