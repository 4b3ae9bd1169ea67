#pragma once
// The group editor: adds a row to Groups or changes one, with its members
// (GroupRef). Broken rules are gathered into one error box; writes go through
// the database module. From the member grid the administrator creates and
// edits users (the shared user editor) and picks members (PickUsers); the
// grid and its operations are a TUserListBox.
// The dialog works on its own copy of the group: members changed and then
// cancelled leave the loaded group as it was. exec() gives Accepted only after
// a successful write; the caller then signals the service and reloads.
// User-interface thread only.

#include <QDialog>

#include "uEditorRules.h"
#include "uKavreloUtils.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TDmGUIDatabase;
class TEditUserDialog;
class TMessageBoxes;
class TUserListBox;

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
  const TUserIds& MemberIds() const;

  TPickUsers PickUsers;

  QLineEdit* aliasField;
  QLineEdit* nameField;
  QCheckBox* forwardSMSCheckBox;
  QCheckBox* forwardMailCheckBox;
  TUserListBox* UserList;  // the members, with "Add/Remove Users"
  QTableWidget* usersStringGrid;  // UserList's grid
  QPushButton* addButton;
  QPushButton* cancelButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void addButtonClick();

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  bool FAdding = true;
  int32_t FGroupId = 0;
};
