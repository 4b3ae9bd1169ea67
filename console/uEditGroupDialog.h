#pragma once
// The group editor: adds a row to Groups or changes one, with its members
// (GroupRef). Broken rules are gathered into one error box; writes go through
// the database module. From the member grid the administrator creates and
// edits users (the shared user editor) and picks members (PickUsers).
// The dialog works on its own copy of the group: members changed and then
// cancelled leave the loaded group as it was. exec() gives Accepted only after
// a successful write; the caller then signals the service and reloads.
// User-interface thread only.

#include <QDialog>

#include "uEditorRules.h"
#include "uKavreloUtils.h"

class QAction;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TDmGUIDatabase;
class TEditUserDialog;
class TMessageBoxes;

class TEditGroupDialog : public QDialog {
  Q_OBJECT

 public:
  TEditGroupDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, TEditUserDialog& userEditor,
                   QWidget* parent = nullptr);

  // Adding a fresh group: texts emptied, switches off, no members.
  void PrepareNew();
  // Updating a copy of `group` (its id, texts, switches and members).
  void PrepareEdit(const TGroup& group);

  // The members as they stand in the dialog.
  const TUserIds& MemberIds() const { return FGroup.userIds; }

  // Member operations, as the grid's menu runs them.
  void AddRemoveUsers();
  void EditUser();
  void NewUser();
  void RemoveUser();

  TPickUsers PickUsers;

  QLineEdit* aliasField;
  QLineEdit* nameField;
  QCheckBox* forwardSMSCheckBox;
  QCheckBox* forwardMailCheckBox;
  QTableWidget* usersStringGrid;
  QPushButton* addRemoveUsersButton;
  QPushButton* addButton;
  QPushButton* cancelButton;
  QAction* EditUserMenuItem;
  QAction* NewUserMenuItem;
  QAction* RemoveUserMenuItem;
  QAction* AddRemoveUsersMenuItem;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void addButtonClick();
  void FillGrid();
  // After the user editor wrote: the service reloads, and so does the module.
  void ReloadUsers();

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  TEditUserDialog& FUserEditor;
  bool FAdding = true;
  TGroup FGroup;
};
