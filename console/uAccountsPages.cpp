/*
 * Builds the console's users and groups tabs: a grid of users, a grid of groups, and a grid of the
 * selected group's members, each with a context menu whose actions open the editor dialogs or
 * delete after a confirmation. Each grid row stores its record's id as its object. Every selection
 * lookup maps that id back to the lists the database module last loaded, so a row whose record is
 * no longer loaded counts as no selection. The editors arrive later through SetEditors, and until
 * then the Open/Edit and New actions open nothing and change no record. After a change the pages
 * call SignalReloadUsers or SignalReloadGroups, then refill their grids from the database and
 * reselect the earlier row by id.
 */
#include "uAccountsPages.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "uGridModel.h"
#include "uGridSelection.h"
#include "uDmGUIDatabase.h"
#include "uEditGroupDialog.h"
#include "uEditUserDialog.h"
#include "uEditorRules.h"
#include "uMessageBoxes.h"
#include "uPageGrid.h"
#include "uQtText.h"
#include "uSettings.h"

namespace {

// Shown in the members grid in place of rows whenever no group is given to ShowUsersInGroup.
const char kNoGroupSelected[] = "No group selected...";

// Makes one left-aligned, vertically centred text column per title and width pair, in the order
// given.
std::vector<TGridColumn> TextColumns(std::initializer_list<std::pair<const char*, int>> titles) {
  std::vector<TGridColumn> columns;
  for (const auto& [title, width] : titles)
    columns.push_back({title, TGridColumnKind::gcText, width, {}, {}, Qt::AlignLeft | Qt::AlignVCenter});
  return columns;
}

// Shared by the users grid and the members grid, so both show alias, name, mail and phone in that
// order; the row object is the user id that later lookups match on.
TGridRow UserRow(const TUser& user) {
  TGridRow row;
  row.Cells = {TGridCell::OfText(ToQString(user.userAlias)), TGridCell::OfText(ToQString(user.userName)),
               TGridCell::OfText(ToQString(user.userMail)), TGridCell::OfText(ToQString(user.userPhone))};
  row.Object = QVariant::fromValue<int>(user.userId);
  return row;
}

// Returns nullopt when the model holds no valid object for the row, so callers treat such a row as
// nothing selected.
std::optional<std::int32_t> RowId(const TGridModel* model, int row) {
  const QVariant object = model->Object(row);
  if (!object.isValid()) return std::nullopt;
  return object.toInt();
}

// Linear scan that returns a copy of the first entry whose id matches, or nullopt for a missing id
// or no match.
template <typename TList, typename TId>
auto FindById(const TList& list, std::optional<std::int32_t> id, TId idOf)
    -> std::optional<typename TList::value_type> {
  if (!id) return std::nullopt;
  for (const auto& entry : list)
    if (idOf(entry) == *id) return entry;
  return std::nullopt;
}

}  // namespace

// The object is parented to the tab widget, so it lives as long as that widget does.
TAccountsPages::TAccountsPages(TDmGUIDatabase& database, TMessageBoxes& boxes, QTabWidget* usersPageControl,
                               QWidget* usersTab, QWidget* aliasesTab)
    : QObject(usersPageControl), FDatabase(database), FBoxes(boxes), FUsersTab(usersTab) {
  setObjectName("AccountsPages");

  // Users tab.
  UsersModel = new TGridModel(TextColumns({{"Alias", 135}, {"Name", 98}, {"Mail", 90}, {"Phone", 98}}), this);
  UsersModel->SetInitialSort(0, Qt::AscendingOrder);
  usersGrid =
      NewPageGrid(usersTab, "usersGrid", "Users", UsersModel, QAbstractItemView::SingleSelection, TGridFit::gfFixed);
  // The users tab must already have a layout, since its layout is dereferenced here.
  usersTab->layout()->addWidget(usersGrid);
  usersPopup = NewGridMenu("usersPopup", usersGrid);
  EditUserMenuItem = AddMenuItem(usersPopup, "EditUserMenuItem", "Open/Edit", true);
  RemoveUserMenuItem = AddMenuItem(usersPopup, "RemoveUserMenuItem", "Remove", false, QKeySequence::Delete);
  usersPopup->addSeparator();
  NewUserMeniItem = AddMenuItem(usersPopup, "NewUserMeniItem", "New User");
  AddGridShortcut(usersGrid, RemoveUserMenuItem);
  InstallContextMenu(usersGrid, usersPopup);
  // The clicked row index is ignored; the edit uses the current selection through SelectedUser.
  OnRowDoubleClicked(usersGrid, [this](int) {
    if (const auto user = SelectedUser()) EditUser(*user);
  });
  connect(EditUserMenuItem, &QAction::triggered, this, [this] {
    if (const auto user = SelectedUser()) EditUser(*user);
  });
  connect(RemoveUserMenuItem, &QAction::triggered, this, [this] {
    if (const auto user = SelectedUser()) RemoveUser(*user);
  });
  connect(NewUserMeniItem, &QAction::triggered, this, &TAccountsPages::NewUser);

  // Groups tab: the groups above, the members of the selected one below.
  GroupsModel = new TGridModel(
      TextColumns({{"Alias", 127}, {"Description", 111}, {"Forward SMS", 96}, {"Forward Mail", 87}}), this);
  GroupsModel->SetInitialSort(0, Qt::AscendingOrder);
  MembersModel =
      new TGridModel(TextColumns({{"Alias", 118}, {"Name", 104}, {"E-Mail", 106}, {"Phone Number", 93}}), this);
  MembersModel->SetInitialSort(0, Qt::DescendingOrder);
  auto* splitter = new QSplitter(Qt::Vertical, aliasesTab);
  splitter->setObjectName("GroupsSplitter");
  groupsGrid =
      NewPageGrid(splitter, "groupsGrid", "Groups", GroupsModel, QAbstractItemView::SingleSelection, TGridFit::gfFixed);
  auto* membersArea = new QWidget(splitter);
  auto* membersLayout = new QVBoxLayout(membersArea);
  membersLayout->setContentsMargins(0, 0, 0, 0);
  membersLayout->setSpacing(0);
  UsersInGroupPanel = new QLabel("  [Users In Group]", membersArea);
  UsersInGroupPanel->setObjectName("UsersInGroupPanel");
  UsersInGroupPanel->setFrameShape(QFrame::StyledPanel);
  usersInGroupStringGrid = NewPageGrid(membersArea, "usersInGroupStringGrid", "Users In Group", MembersModel,
                                       QAbstractItemView::SingleSelection, TGridFit::gfFixed);
  membersLayout->addWidget(UsersInGroupPanel);
  membersLayout->addWidget(usersInGroupStringGrid);
  splitter->addWidget(groupsGrid);
  splitter->addWidget(membersArea);
  // As with the users tab, the aliases tab must already have a layout.
  aliasesTab->layout()->addWidget(splitter);

  groupsPopup = NewGridMenu("groupsPopup", groupsGrid);
  EditGroupMenuItem = AddMenuItem(groupsPopup, "EditGroupMenuItem", "Open/Edit", true);
  RemoveGroupMenuItem = AddMenuItem(groupsPopup, "RemoveGroupMenuItem", "Remove", false, QKeySequence::Delete);
  groupsPopup->addSeparator();
  NewGroupMenuItem = AddMenuItem(groupsPopup, "NewGroupMenuItem", "New Group");
  AddGridShortcut(groupsGrid, RemoveGroupMenuItem);
  // Before the menu opens, the members grid is refilled for the top selected group; the row the
  // callback receives is not used.
  InstallContextMenu(groupsGrid, groupsPopup, [this](int) { ShowMembersOfGroupId(RowId(GroupsModel, TopSelectedRow(groupsGrid))); });
  OnRowDoubleClicked(groupsGrid, [this](int) { EditGroup(); });
  // When the new current row has no id, the members grid keeps what it showed, but the New User
  // item is updated either way.
  connect(groupsGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (const auto id = RowId(GroupsModel, current.row())) ShowMembersOfGroupId(id);
            UpdateNewUserEnabled();
          });
  // A click re-reads the members even when the clicked row was already current, which
  // currentRowChanged would not report.
  connect(groupsGrid, &QAbstractItemView::clicked, this,
          [this] { ShowMembersOfGroupId(RowId(GroupsModel, TopSelectedRow(groupsGrid))); });
  connect(EditGroupMenuItem, &QAction::triggered, this, &TAccountsPages::EditGroup);
  connect(RemoveGroupMenuItem, &QAction::triggered, this, &TAccountsPages::RemoveGroup);
  connect(NewGroupMenuItem, &QAction::triggered, this, &TAccountsPages::NewGroup);

  groupUsersPopup = NewGridMenu("groupUsersPopup", usersInGroupStringGrid);
  OpenEditUser1 = AddMenuItem(groupUsersPopup, "OpenEditUser1", "Open/Edit", true);
  RemoveUser2 = AddMenuItem(groupUsersPopup, "RemoveUser2", "Remove", false, QKeySequence::Delete);
  groupUsersPopup->addSeparator();
  NewUser1 = AddMenuItem(groupUsersPopup, "NewUser1", "New User");
  AddGridShortcut(usersInGroupStringGrid, RemoveUser2);
  InstallContextMenu(usersInGroupStringGrid, groupUsersPopup);
  OnRowDoubleClicked(usersInGroupStringGrid, [this](int) { OpenEditUser1Click(); });
  connect(OpenEditUser1, &QAction::triggered, this, &TAccountsPages::OpenEditUser1Click);
  connect(RemoveUser2, &QAction::triggered, this, &TAccountsPages::RemoveUser2Click);
  connect(NewUser1, &QAction::triggered, this, &TAccountsPages::NewUser1Click);
  // Clearing the group selection through any path disables New User in the members menu.
  connect(groupsGrid->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TAccountsPages::UpdateNewUserEnabled);

  // The tabs' own show handlers.
  connect(usersPageControl, &QTabWidget::currentChanged, this, [this, usersPageControl, usersTab, aliasesTab](int) {
    if (usersPageControl->currentWidget() == aliasesTab) AliasesTabShow();
    if (usersPageControl->currentWidget() == usersTab) UsersTabShow();
  });
  // The database module comes with the start-up, after the pages: no group yet.
  ShowUsersInGroup(nullptr);
  NewUser1->setEnabled(false);
}

// Either editor may be null; the matching Run method then returns false without showing anything.
void TAccountsPages::SetEditors(TEditUserDialog* userEditor, TEditGroupDialog* groupEditor) {
  FUserEditor = userEditor;
  FGroupEditor = groupEditor;
}

// Message boxes are owned by the top-level window that holds the users tab.
QWidget* TAccountsPages::DialogOwner() const { return FUsersTab->window(); }

// A null user prepares an empty record; otherwise the given user is loaded for editing. Only an
// accepted dialog returns true.
bool TAccountsPages::RunUserEditor(const TUser* user) {
  if (!FUserEditor) return false;
  if (user)
    FUserEditor->PrepareEdit(*user);
  else
    FUserEditor->PrepareNew();
  return FUserEditor->exec() == QDialog::Accepted;
}

// Same pattern as RunUserEditor, for groups.
bool TAccountsPages::RunGroupEditor(const TGroup* group) {
  if (!FGroupEditor) return false;
  if (group)
    FGroupEditor->PrepareEdit(*group);
  else
    FGroupEditor->PrepareNew();
  return FGroupEditor->exec() == QDialog::Accepted;
}

// ---------------------------------------------------------------- fills

void TAccountsPages::SelectId(QTableView* grid, TGridModel* model, std::optional<std::int32_t> id) {
  // With no objects, the selection is cleared. Otherwise the row holding the id is chosen, falling
  // back to row 0. For example, if id 7 is gone after a reload, the first row is selected.
  if (!model->HasObjects()) {
    SelectOnlyRow(grid, -1);
    return;
  }
  const int row = id ? model->RowOfObject(QVariant::fromValue<int>(*id)) : -1;
  SelectOnlyRow(grid, row >= 0 ? row : 0);
}

void TAccountsPages::RefreshUsers() {
  // The selected id is taken before the rows are replaced, because the old row index may not point
  // at the same record afterwards.
  const auto selected = RowId(UsersModel, TopSelectedRow(usersGrid));
  std::string msg;
  auto& database = FDatabase;
  if (database.LoadUsers(msg)) {
    std::vector<TGridRow> rows;
    for (const TUser& user : database.LoadedUsers) rows.push_back(UserRow(user));
    UsersModel->SetRows(std::move(rows));
  } else {
    UsersModel->SetMessage(ToQString(msg));
  }
  SelectId(usersGrid, UsersModel, selected);
}

void TAccountsPages::RefreshGroups() {
  // Captured before SetRows for the same reason as in RefreshUsers.
  const auto selected = RowId(GroupsModel, TopSelectedRow(groupsGrid));
  std::string msg;
  auto& database = FDatabase;
  if (database.LoadGroups(msg)) {
    std::vector<TGridRow> rows;
    for (const TGroup& group : database.LoadedGroups) {
      TGridRow row;
      row.Cells = {TGridCell::OfText(ToQString(group.groupAlias)), TGridCell::OfText(ToQString(group.groupName)),
                   TGridCell::OfText(ToQString(BoolToYesNo(group.smsOnSms))),
                   TGridCell::OfText(ToQString(BoolToYesNo(group.mailOnSms)))};
      row.Object = QVariant::fromValue<int>(group.groupId);
      rows.push_back(std::move(row));
    }
    GroupsModel->SetRows(std::move(rows));
  } else {
    GroupsModel->SetMessage(ToQString(msg));
  }
  SelectId(groupsGrid, GroupsModel, selected);
  // The members grid shows the group still selected, read again.
  ShowMembersOfGroupId(RowId(GroupsModel, TopSelectedRow(groupsGrid)));
}

// A group whose member ids match no user gets the kNoUsersDefined message, but the header still
// names the group.
void TAccountsPages::ShowUsersInGroup(const TGroup* group) {
  if (!group) {
    MembersModel->SetMessage(kNoGroupSelected);
    UsersInGroupPanel->setText("  [Users In Group]");
    return;
  }
  UsersInGroupPanel->setText("  [Users In Group: " + ToQString(group->groupAlias) + "]");
  // Members are read through GetUsersByIds from the group's own id list.
  const TUsers members = FDatabase.GetUsersByIds(group->userIds);
  if (members.empty()) {
    MembersModel->SetMessage(kNoUsersDefined);
    return;
  }
  std::vector<TGridRow> rows;
  for (const TUser& user : members) rows.push_back(UserRow(user));
  MembersModel->SetRows(std::move(rows));
}

// Looks the id up in the last loaded group list, not in the database, so a group missing from that
// list shows as no group selected.
void TAccountsPages::ShowMembersOfGroupId(std::optional<std::int32_t> groupId) {
  const auto group = FindById(FDatabase.LoadedGroups, groupId, [](const TGroup& g) { return g.groupId; });
  ShowUsersInGroup(group ? &*group : nullptr);
  UpdateNewUserEnabled();
}

// Always moves the selection to the first group and its first member, and discards any earlier
// group selection.
void TAccountsPages::AliasesTabShow() {
  if (GroupsModel->HasObjects()) {
    SelectOnlyRow(groupsGrid, 0);
    ShowMembersOfGroupId(RowId(GroupsModel, 0));
    SelectOnlyRow(usersInGroupStringGrid, MembersModel->HasObjects() ? 0 : -1);
  } else {
    SelectOnlyRow(groupsGrid, -1);
    SelectOnlyRow(usersInGroupStringGrid, -1);
    ShowUsersInGroup(nullptr);
  }
  UpdateNewUserEnabled();
}

void TAccountsPages::UsersTabShow() { SelectOnlyRow(usersGrid, UsersModel->HasObjects() ? 0 : -1); }

void TAccountsPages::UpdateNewUserEnabled() {
  // A new member needs a group to join.
  NewUser1->setEnabled(SelectedGroup().has_value());
}

// ---------------------------------------------------------------- lookups

std::optional<TUser> TAccountsPages::SelectedUser() const {
  return FindById(FDatabase.LoadedUsers, RowId(UsersModel, TopSelectedRow(usersGrid)),
                  [](const TUser& u) { return u.userId; });
}

std::optional<TGroup> TAccountsPages::SelectedGroup() const {
  return FindById(FDatabase.LoadedGroups, RowId(GroupsModel, TopSelectedRow(groupsGrid)),
                  [](const TGroup& g) { return g.groupId; });
}

// A member is resolved against the full loaded user list, so a member not among the loaded users
// cannot be selected.
std::optional<TUser> TAccountsPages::SelectedMember() const {
  return FindById(FDatabase.LoadedUsers, RowId(MembersModel, TopSelectedRow(usersInGroupStringGrid)),
                  [](const TUser& u) { return u.userId; });
}

// ---------------------------------------------------------------- users

void TAccountsPages::NewUser() {
  // Nothing is signalled or refreshed when the dialog is cancelled or no editor is set.
  if (!RunUserEditor(nullptr)) return;
  SignalReloadUsers(true);
  RefreshUsers();
}

void TAccountsPages::EditUser(const TUser& user) {
  if (!RunUserEditor(&user)) return;
  SignalReloadUsers(true);
  RefreshUsers();
}

void TAccountsPages::RemoveUser(const TUser& user) {
  // Any answer other than Yes leaves the user in place.
  if (FBoxes.MessageDlg(DialogOwner(), TMsgDlgType::mtConfirmation,
                               "Are you sure you want to remove the user '" + ToQString(user.userName) +
                                   "' permanently?",
                               mbYes | mbNo) != TModalResult::mrYes)
    return;
  // The result of DeleteUser is not checked; the grid is refilled either way.
  FDatabase.DeleteUser(user.userId);
  SignalReloadUsers(true);
  RefreshUsers();
}

// ---------------------------------------------------------------- groups

void TAccountsPages::NewGroup() {
  // Users and members are refreshed even when the dialog is cancelled; only the group reload
  // depends on acceptance.
  if (RunGroupEditor(nullptr)) {
    SignalReloadGroups(true);
    RefreshGroups();
  }
  RefreshUsers();
  ShowMembersOfGroupId(RowId(GroupsModel, TopSelectedRow(groupsGrid)));
}

void TAccountsPages::EditGroup() {
  const auto group = SelectedGroup();
  if (!group) return;
  // Groups are refilled whether or not the edit was accepted; only the reload signal depends on
  // acceptance.
  if (RunGroupEditor(&*group)) SignalReloadGroups(true);
  RefreshGroups();
  RefreshUsers();
  ShowMembersOfGroupId(RowId(GroupsModel, TopSelectedRow(groupsGrid)));
}

void TAccountsPages::RemoveGroup() {
  const auto group = SelectedGroup();
  if (!group) return;
  if (FBoxes.MessageDlg(DialogOwner(), TMsgDlgType::mtConfirmation,
                               "Are you sure you want to remove the group '" + ToQString(group->groupName) +
                                   "' permanently?",
                               mbYes | mbNo) != TModalResult::mrYes)
    return;
  FDatabase.DeleteGroup(group->groupId);
  SignalReloadGroups(true);
  RefreshGroups();
  // After a removal, the selection moves to the first remaining group.
  AliasesTabShow();
}

// Rewrites the group with its current alias, name and flags and the given member list. A failed
// update only shows failureText, and callers carry on refreshing.
void TAccountsPages::UpdateMembers(const TGroup& group, const TUserIds& memberIds, const char* failureText) {
  if (!FDatabase.UpdateGroup(group.groupId, group.groupAlias, group.groupName, group.smsOnSms,
                                         group.mailOnSms, memberIds))
    FBoxes.MessageDlg(DialogOwner(), TMsgDlgType::mtError, failureText, mbOK);
}

// The group is captured before the edit. EditUser refreshes only the users, so the same group's
// members are shown again to pick up the edited values.
void TAccountsPages::OpenEditUser1Click() {
  const auto group = SelectedGroup();
  const auto member = SelectedMember();
  if (!member) return;
  EditUser(*member);
  ShowMembersOfGroupId(group ? std::optional<std::int32_t>(group->groupId) : std::nullopt);
}

// The member list is copied from the group as it was before the editor ran, and LastInsertedUserId
// is appended to it.
void TAccountsPages::NewUser1Click() {
  const auto group = SelectedGroup();
  if (!group) return;  // the item is disabled without a group
  if (!RunUserEditor(nullptr)) return;
  TUserIds members = group->userIds;
  members.push_back(FDatabase.LastInsertedUserId);
  UpdateMembers(*group, members,
                "Kavrelo was unable to connect to a required table.\r\nYour database might not contain the table or "
                "it may have been modified.");
  SignalReloadUsers(true);
  SignalReloadGroups(true);
  RefreshUsers();
  RefreshGroups();
  // The group is reselected by id after the refresh so the members grid shows it, whatever row
  // RefreshGroups left selected.
  SelectId(groupsGrid, GroupsModel, group->groupId);
  ShowMembersOfGroupId(group->groupId);
}

// Removes only the membership; the user record itself stays in the database.
void TAccountsPages::RemoveUser2Click() {
  const auto group = SelectedGroup();
  const auto member = SelectedMember();
  if (!group || !member) return;
  if (FBoxes.MessageDlg(DialogOwner(), TMsgDlgType::mtConfirmation,
                               "Are you sure that you want to remove the user '" + ToQString(member->userName) +
                                   "'\r\n from the group '" + ToQString(group->groupAlias) + "'?",
                               mbYes | mbNo) != TModalResult::mrYes)
    return;
  TUserIds members = group->userIds;
  // std::erase drops every occurrence of the id, so a duplicated id is removed entirely.
  std::erase(members, member->userId);
  UpdateMembers(*group, members,
                "Kavrelo was unable to connect to a reuired table.\r\nYour database might not contain the table or it "
                "may have been modified.");
  SignalReloadGroups(true);
  RefreshUsers();
  RefreshGroups();
  SelectId(groupsGrid, GroupsModel, group->groupId);
  ShowMembersOfGroupId(group->groupId);
}
