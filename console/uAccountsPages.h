#pragma once
// The Accounts page of the main window with its Users and Groups tabs: the
// users grid, the groups grid with the members of the selected group below
// it, their loaders and context menus, the user and group editor runs, the
// removals with their confirmations, membership changes, and the reload
// flags that tell the running service which list changed. Rows carry the entry's id and
// are resolved against the database module's current lists before use, so a
// reload never leaves a row pointing at a replaced entry.
// User-interface thread only.

#include <QObject>
#include <cstdint>
#include <optional>

#include "uKavreloUtils.h"

class QAction;
class QLabel;
class QMenu;
class QTabWidget;
class QTableView;
class QWidget;
class TDmGUIDatabase;
class TEditGroupDialog;
class TEditUserDialog;
class TGridModel;
class TMessageBoxes;

class TAccountsPages : public QObject {
  Q_OBJECT
 public:
  // Fills the Users and Groups tabs of the page control (each tab with a
  // vertical layout) and follows the control's tab changes.
  TAccountsPages(TDmGUIDatabase& database, TMessageBoxes& boxes, QTabWidget* usersPageControl, QWidget* usersTab,
                 QWidget* aliasesTab);

  // The editors the pages open; created by the start-up after the pages.
  void SetEditors(TEditUserDialog* userEditor, TEditGroupDialog* groupEditor);

  void RefreshUsers();
  void RefreshGroups();
  // The members of a group, or "No group selected..." without one.
  void ShowUsersInGroup(const TGroup* group);
  // What the Groups tab shows when it comes up: row 0's group and its members.
  void AliasesTabShow();
  void UsersTabShow();

  void NewUser();
  void EditUser(const TUser& user);
  void RemoveUser(const TUser& user);
  void NewGroup();
  void EditGroup();
  void RemoveGroup();
  // Members grid: edit the selected member, create a member, take one out.
  void OpenEditUser1Click();
  void NewUser1Click();
  void RemoveUser2Click();

  // The entries of the selected rows, looked up in the current lists.
  std::optional<TUser> SelectedUser() const;
  std::optional<TGroup> SelectedGroup() const;
  std::optional<TUser> SelectedMember() const;

  QTableView* usersGrid;
  TGridModel* UsersModel;
  QTableView* groupsGrid;
  TGridModel* GroupsModel;
  QLabel* UsersInGroupPanel;
  QTableView* usersInGroupStringGrid;
  TGridModel* MembersModel;
  QMenu* usersPopup;
  QAction* EditUserMenuItem;
  QAction* RemoveUserMenuItem;
  QAction* NewUserMeniItem;
  QMenu* groupsPopup;
  QAction* EditGroupMenuItem;
  QAction* RemoveGroupMenuItem;
  QAction* NewGroupMenuItem;
  QMenu* groupUsersPopup;
  QAction* OpenEditUser1;
  QAction* RemoveUser2;
  QAction* NewUser1;

 private:
  // Selects the row whose object is the id (row 0 when absent, none when the
  // grid shows no entries).
  void SelectId(QTableView* grid, TGridModel* model, std::optional<std::int32_t> id);
  void ShowMembersOfGroupId(std::optional<std::int32_t> groupId);
  // Writes the group with new member ids; the error box when that failed.
  void UpdateMembers(const TGroup& group, const TUserIds& memberIds, const char* failureText);
  void UpdateNewUserEnabled();
  // The editors, shown modally; true on OK, after they stored their entry.
  // The user's editor is given a copy of the loaded user.
  bool RunUserEditor(const TUser* user);
  bool RunGroupEditor(const TGroup* group);
  QWidget* DialogOwner() const;

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  QWidget* FUsersTab;
  TEditUserDialog* FUserEditor = nullptr;
  TEditGroupDialog* FGroupEditor = nullptr;
};
