#pragma once
// The command editor: adds a row to Commands or changes one, with the users
// allowed to run it (CommandPermissions). Broken rules are gathered into one
// error box; writes go through the database module. From the permission grid
// the administrator creates and edits users (the shared user editor) and picks
// permitted users (PickUsers); the arguments legend opens beside the
// arguments. exec() gives Accepted only after a successful write; the caller
// then signals the service and reloads. User-interface thread only.

#include <QDialog>

#include "uEditorRules.h"
#include "uKavreloUtils.h"

class QAction;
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
  const TUserIds& PermittedIds() const { return FPermittedIds; }

  // Permission operations, as the grid's menu runs them.
  void DefinePermissions();
  void EditUser();
  void NewUser();
  void RemoveUser();

  TPickUsers PickUsers;

  QLineEdit* commandAliasField;
  QLineEdit* executableField;
  QPushButton* browseButton;
  QComboBox* startupStateComboBox;
  QLineEdit* argumentsField;
  QToolButton* argsLegendSpeedButton;
  QCheckBox* allowAllCheckBox;
  QTableWidget* usersStringGrid;
  QPushButton* definePermissionsButton;
  QPushButton* addButton;
  QPushButton* cancelButton;
  QAction* EditUserMenuItem;
  QAction* NewUserMenuItem;
  QAction* RemoveUserMenuItem;
  QAction* DefinePermissionsMenuItem;
  TArgumentsHelpDialog* ArgumentsHelpDialog;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void addButtonClick();
  void browseButtonClick();
  void allowAllCheckBoxClick();
  void argsLegendSpeedButtonClick();
  // Refills the permission grid: empty while anyone may run the command.
  void FillGrid();
  void ReloadUsers();

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  TEditUserDialog& FUserEditor;
  bool FAdding = true;
  int32_t FCommandId = 0;
  int32_t FStoredPermissionState = -1;
  bool FStoredAllowAll = true;  // the box as the command was opened
  TUserIds FPermittedIds;
};
