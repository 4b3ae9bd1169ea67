#pragma once
// The command editor: adds a row to Commands or changes one, with the users
// allowed to run it (CommandPermissions). Broken rules are gathered into one
// error box; writes go through the database module. From the permission grid
// the administrator creates and edits users (the shared user editor) and picks
// permitted users (PickUsers); the grid and its operations are a TUserListBox.
// The arguments legend opens beside the arguments. exec() gives Accepted only
// after a successful write; the caller then signals the service and reloads.
// User-interface thread only.

#include <QDialog>

#include "uEditorRules.h"
#include "uKavreloUtils.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QToolButton;
class TArgumentsHelpDialog;
class TDmGUIDatabase;
class TEditUserDialog;
class TMessageBoxes;
class TUserListBox;

class TEditCommandDialog : public QDialog {
  Q_OBJECT

 public:
  TEditCommandDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, TEditUserDialog& userEditor,
                     QWidget* parent = nullptr);

  // Adding: texts emptied, "Normal", anyone may run it, no permitted users.
  void PrepareNew();
  // Updating `command`: its texts and state; the permitted users as stored.
  // A permission state other than 1 shows "Allow anyone to execute this
  // command" checked; a state other than -1 and 1 is kept by Update unless
  // the administrator changes the box.
  void PrepareEdit(const TCommand& command);

  // The permitted user ids as they stand in the dialog.
  const TUserIds& PermittedIds() const;

  TPickUsers PickUsers;

  QLineEdit* commandAliasField;
  QLineEdit* executableField;
  QPushButton* browseButton;
  QComboBox* startupStateComboBox;
  QLineEdit* argumentsField;
  QToolButton* argsLegendSpeedButton;
  QCheckBox* allowAllCheckBox;
  TUserListBox* UserList;  // the permitted users, with "Define Permissions"
  QTableWidget* usersStringGrid;  // UserList's grid
  QPushButton* addButton;
  QPushButton* cancelButton;
  TArgumentsHelpDialog* ArgumentsHelpDialog;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void addButtonClick();
  void browseButtonClick();
  void allowAllCheckBoxClick();
  void argsLegendSpeedButtonClick();

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  bool FAdding = true;
  int32_t FCommandId = 0;
  int32_t FStoredPermissionState = -1;
  bool FStoredAllowAll = true;  // the box as the command was opened
};
