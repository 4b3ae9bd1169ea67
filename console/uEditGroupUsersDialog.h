#pragma once
// "Define Users": edits a list of user ids by moving users between two grids,
// on the left the loaded users whose id is in the list, on the right all other
// loaded users. The group editor edits a group's members with it, the command
// editor the users permitted to run a command; each owns one instance. The
// dialog never writes the database: the caller reads GetUserIds after OK.
//
// Ids keep their relative order: a removal only takes ids out, an added id
// goes to the end (several at once in the order of the right grid). An id
// without a loaded user stays in the list through every move and shows in
// neither grid. User-interface thread only; the loaded users must not be
// reloaded while the dialog is open.

#include <QDialog>

#include "uKavreloUtils.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTableView;
class TDmGUIDatabase;
class TGridModel;

class TEditGroupUsersDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TEditGroupUsersDialog(TDmGUIDatabase& database, QWidget* parent = nullptr);

  // Takes a working copy of the ids and fills both grids from the loaded users.
  void Prepare(const TUserIds& ids);
  // The working list; meaningful after the dialog closed with OK.
  void GetUserIds(TUserIds& ids) const { ids = FUserIds; }
  const TUserIds& UserIds() const { return FUserIds; }

  // Appends the users of the selected right-hand rows to the list.
  void AddSelectedUsers();
  // Takes the users of the selected left-hand rows out of the list.
  void RemoveSelectedUsers();
  void FillGrids();

  QLabel* topGroupUsersPanel;
  QTableView* groupUsersStringGrid;
  QLabel* topAllUsersPanel;
  QTableView* allUsersStringGrid;
  QPushButton* addUsersButton;
  QPushButton* removeUsersButton;
  QPushButton* addButton;
  QPushButton* cancelButton;
  QMenu* UsersInGroupPopup;
  QAction* RemoveFromGroup1;
  QMenu* AllUsersPopup;
  QAction* Add1;

 private:
  void Recompute();

  TDmGUIDatabase& FDatabase;
  TUserIds FUserIds;
  TUsers FUsersIn;
  TUsers FUsersNotIn;
  TGridModel* FInModel;
  TGridModel* FNotInModel;
};
