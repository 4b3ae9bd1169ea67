#pragma once
// The list of users that the group editor (its members) and the command
// editor (the users allowed to run it) keep: a grid of those users, with
// "Edit User", "New User" and "Remove User" in its menu and the picker behind
// one more item and a button below the grid. The ids are the editor's working
// list, written to the database only by the editor's own Add or Update; a user
// edited or made here is stored at once by the shared user editor, and the
// service is then told to reload its users. User-interface thread only.

#include <QString>
#include <QWidget>

#include <cstdint>

#include "uEditorRules.h"
#include "uKavreloUtils.h"

class QAction;
class QPushButton;
class QTableWidget;
class TDmGUIDatabase;
class TEditUserDialog;
class TMessageBoxes;

class TUserListBox : public QWidget {
  Q_OBJECT

 public:
  // The order of the grid's rows: that of the module's loaded users, or by
  // alias, ascending.
  enum class TOrder { Loaded, ByAlias };

  // `pickCaption` is the text of the picker's menu item and button.
  TUserListBox(TDmGUIDatabase& database, TMessageBoxes& boxes, TEditUserDialog& userEditor,
               const QString& pickCaption, TOrder order, QWidget* parent);

  // Replaces the working list and refills the grid.
  void SetUserIds(const TUserIds& ids);
  const TUserIds& UserIds() const { return FUserIds; }

  // A list that is not in use (anyone may run the command) disables the grid
  // and the picker, and a filling leaves the grid without rows. The ids are
  // kept, and the grid is not refilled here.
  void SetListed(bool listed);

  // The operations, as the menu and the button run them. Each refills the
  // grid when it changed something; none asks for confirmation.
  void PickUsers();
  void EditUser();
  void NewUser();
  void RemoveUser();

  // Shows the picker on the ids; absent, the picker does nothing.
  TPickUsers Picker;

  QTableWidget* usersStringGrid;
  QAction* EditUserMenuItem;
  QAction* NewUserMenuItem;
  QAction* RemoveUserMenuItem;
  QAction* PickUsersMenuItem;
  QPushButton* PickUsersButton;

 private:
  void FillGrid();
  // After the user editor wrote: the service reloads, and so does the module.
  // A failure of either is shown; the user is stored all the same.
  void ReloadUsers();

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  TEditUserDialog& FUserEditor;
  const TOrder FOrder;
  bool FListed = true;
  TUserIds FUserIds;
};
