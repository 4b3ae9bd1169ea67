#include "uAccountsPages.h"

#include <QAction>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSplitter>
#include <QStackedLayout>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "uDateTime.h"
#include "uGridModel.h"
#include "uGridObjects.h"
#include "uGridSelection.h"
#include "uKavreloBaseForm.h"
#include "uQtText.h"
#include "uSettings.h"

namespace {

const char kNoGroupSelected[] = "No group selected...";
const char kNoUsersDefined[] = "No users defined...";

std::vector<TGridColumn> TextColumns(std::initializer_list<std::pair<const char*, int>> titles) {
  std::vector<TGridColumn> columns;
  for (const auto& [title, width] : titles)
    columns.push_back({title, TGridColumnKind::gcText, width, {}, {}, Qt::AlignLeft | Qt::AlignVCenter});
  return columns;
}

QTableView* Grid(const char* name, const char* accessibleName, TGridModel* model, QWidget* parent) {
  auto* grid = new QTableView(parent);
  grid->setObjectName(name);
  grid->setAccessibleName(accessibleName);
  grid->setModel(model);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The indicator first: enabling sorting sorts by it at once.
  grid->horizontalHeader()->setSortIndicator(model->SortColumn(), model->SortOrder());
  grid->setSortingEnabled(true);
  grid->setWordWrap(false);
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
  grid->horizontalHeader()->setStretchLastSection(true);
  for (int c = 0; c < model->columnCount(); ++c)
    grid->setColumnWidth(c, model->Columns()[static_cast<size_t>(c)].Width);
  return grid;
}

QMenu* Popup(const char* name, QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName(name);
  return menu;
}

QAction* Item(QMenu* menu, const char* name, const char* text, bool isDefault = false, QKeySequence shortcut = {}) {
  QAction* action = menu->addAction(text);
  action->setObjectName(name);
  if (isDefault) {
    QFont bold = action->font();
    bold.setBold(true);
    action->setFont(bold);
    menu->setDefaultAction(action);
  }
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  return action;
}

// The Del shortcut of a menu acts while its grid has the focus.
void AddShortcut(QTableView* grid, QAction* action) {
  action->setShortcutContext(Qt::WidgetShortcut);
  grid->addAction(action);
}

TGridRow UserRow(const TUser& user) {
  TGridRow row;
  row.Cells = {TGridCell::OfText(ToQString(user.userAlias)), TGridCell::OfText(ToQString(user.userName)),
               TGridCell::OfText(ToQString(user.userMail)), TGridCell::OfText(ToQString(user.userPhone))};
  row.Object = QVariant::fromValue<int>(user.userId);
  return row;
}

std::optional<std::int32_t> RowId(const TGridModel* model, int row) {
  const QVariant object = model->Object(row);
  if (!object.isValid()) return std::nullopt;
  return object.toInt();
}

template <typename TList, typename TId>
auto FindById(const TList& list, std::optional<std::int32_t> id, TId idOf)
    -> std::optional<typename TList::value_type> {
  if (!id) return std::nullopt;
  for (const auto& entry : list)
    if (idOf(entry) == *id) return entry;
  return std::nullopt;
}

QLineEdit* PaneField(const char* name, const char* accessibleName, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setAccessibleName(accessibleName);
  field->setReadOnly(true);
  return field;
}

}  // namespace

TAccountsPages::TAccountsPages(TBaseForm& form) : QObject(&form), FForm(form) {
  setObjectName("AccountsPages");

  // Users tab.
  UsersModel = new TGridModel(TextColumns({{"Alias", 135}, {"Name", 98}, {"Mail", 90}, {"Phone", 98}}), this);
  UsersModel->SetInitialSort(0, Qt::AscendingOrder);
  usersGrid = Grid("usersGrid", "Users", UsersModel, form.UsersTab);
  form.UsersTab->layout()->addWidget(usersGrid);
  usersPopup = Popup("usersPopup", usersGrid);
  EditUserMenuItem = Item(usersPopup, "EditUserMenuItem", "Open/Edit", true);
  RemoveUserMenuItem = Item(usersPopup, "RemoveUserMenuItem", "Remove", false, QKeySequence::Delete);
  usersPopup->addSeparator();
  NewUserMeniItem = Item(usersPopup, "NewUserMeniItem", "New User");
  AddShortcut(usersGrid, RemoveUserMenuItem);
  InstallContextMenu(usersGrid, usersPopup);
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
  auto* splitter = new QSplitter(Qt::Vertical, form.AliasesTab);
  splitter->setObjectName("GroupsSplitter");
  groupsGrid = Grid("groupsGrid", "Groups", GroupsModel, splitter);
  auto* membersArea = new QWidget(splitter);
  auto* membersLayout = new QVBoxLayout(membersArea);
  membersLayout->setContentsMargins(0, 0, 0, 0);
  membersLayout->setSpacing(0);
  UsersInGroupPanel = new QLabel("  [Users In Group]", membersArea);
  UsersInGroupPanel->setObjectName("UsersInGroupPanel");
  UsersInGroupPanel->setFrameShape(QFrame::StyledPanel);
  usersInGroupStringGrid = Grid("usersInGroupStringGrid", "Users In Group", MembersModel, membersArea);
  membersLayout->addWidget(UsersInGroupPanel);
  membersLayout->addWidget(usersInGroupStringGrid);
  splitter->addWidget(groupsGrid);
  splitter->addWidget(membersArea);
  form.AliasesTab->layout()->addWidget(splitter);

  groupsPopup = Popup("groupsPopup", groupsGrid);
  EditGroupMenuItem = Item(groupsPopup, "EditGroupMenuItem", "Open/Edit", true);
  RemoveGroupMenuItem = Item(groupsPopup, "RemoveGroupMenuItem", "Remove", false, QKeySequence::Delete);
  groupsPopup->addSeparator();
  NewGroupMenuItem = Item(groupsPopup, "NewGroupMenuItem", "New Group");
  AddShortcut(groupsGrid, RemoveGroupMenuItem);
  InstallContextMenu(groupsGrid, groupsPopup, [this](int) { ShowMembersOfGroupId(RowId(GroupsModel, TopSelectedRow(groupsGrid))); });
  OnRowDoubleClicked(groupsGrid, [this](int) { EditGroup(); });
  connect(groupsGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (const auto id = RowId(GroupsModel, current.row())) ShowMembersOfGroupId(id);
            UpdateNewUserEnabled();
          });
  connect(groupsGrid, &QAbstractItemView::clicked, this,
          [this] { ShowMembersOfGroupId(RowId(GroupsModel, TopSelectedRow(groupsGrid))); });
  connect(EditGroupMenuItem, &QAction::triggered, this, &TAccountsPages::EditGroup);
  connect(RemoveGroupMenuItem, &QAction::triggered, this, &TAccountsPages::RemoveGroup);
  connect(NewGroupMenuItem, &QAction::triggered, this, &TAccountsPages::NewGroup);

  groupUsersPopup = Popup("groupUsersPopup", usersInGroupStringGrid);
  OpenEditUser1 = Item(groupUsersPopup, "OpenEditUser1", "Open/Edit", true);
  RemoveUser2 = Item(groupUsersPopup, "RemoveUser2", "Remove", false, QKeySequence::Delete);
  groupUsersPopup->addSeparator();
  NewUser1 = Item(groupUsersPopup, "NewUser1", "New User");
  AddShortcut(usersInGroupStringGrid, RemoveUser2);
  InstallContextMenu(usersInGroupStringGrid, groupUsersPopup);
  OnRowDoubleClicked(usersInGroupStringGrid, [this](int) { OpenEditUser1Click(); });
  connect(OpenEditUser1, &QAction::triggered, this, &TAccountsPages::OpenEditUser1Click);
  connect(RemoveUser2, &QAction::triggered, this, &TAccountsPages::RemoveUser2Click);
  connect(NewUser1, &QAction::triggered, this, &TAccountsPages::NewUser1Click);
  connect(groupsGrid->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TAccountsPages::UpdateNewUserEnabled);

  // Commands page: the menu of the window's grid and the last-execution pane.
  QTableView* commands = form.commandsGrid;
  commands->setSelectionMode(QAbstractItemView::SingleSelection);
  commandsPopup = Popup("commandsPopup", commands);
  editCommandMenuItem = Item(commandsPopup, "editCommandMenuItem", "Open/Edit", true);
  Remove1 = Item(commandsPopup, "Remove1", "Remove", false, QKeySequence::Delete);
  commandsPopup->addSeparator();
  newCommandMenuItem = Item(commandsPopup, "newCommandMenuItem", "New Command");
  AddShortcut(commands, Remove1);
  InstallContextMenu(commands, commandsPopup, [this](int row) { commandsGridRowChanging(row); });
  connect(commands->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { commandsGridRowChanging(current.row()); });
  connect(commands, &QAbstractItemView::clicked, this,
          [this, commands] { commandsGridRowChanging(TopSelectedRow(commands)); });
  connect(editCommandMenuItem, &QAction::triggered, &form, &TBaseForm::EditCommand);
  connect(Remove1, &QAction::triggered, this, &TAccountsPages::RemoveCommand);
  connect(newCommandMenuItem, &QAction::triggered, &form, &TBaseForm::NewCommand);

  exeDetailsPanel = new QWidget(form.CommandsTab);
  exeDetailsPanel->setObjectName("exeDetailsPanel");
  auto* paneLayout = new QVBoxLayout(exeDetailsPanel);
  paneLayout->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel("  [Last Execution]", exeDetailsPanel);
  title->setObjectName("exeDetailsTitle");
  title->setFrameShape(QFrame::StyledPanel);
  paneLayout->addWidget(title);
  auto* stack = new QStackedLayout;
  lastExecutionPanel = new QWidget(exeDetailsPanel);
  lastExecutionPanel->setObjectName("lastExecutionPanel");
  auto* fields = new QFormLayout(lastExecutionPanel);
  lastExecutionTimeField = PaneField("lastExecutionTimeField", "Time", lastExecutionPanel);
  lastExecutionMessageField = PaneField("lastExecutionMessageField", "Message", lastExecutionPanel);
  lastExecutionReturnField = PaneField("lastExecutionReturnField", "Return", lastExecutionPanel);
  lastExecutionFromField = PaneField("lastExecutionFromField", "From", lastExecutionPanel);
  fields->addRow("Time", lastExecutionTimeField);
  fields->addRow("Message", lastExecutionMessageField);
  fields->addRow("Return", lastExecutionReturnField);
  fields->addRow("From", lastExecutionFromField);
  notExecutedPanel = new QWidget(exeDetailsPanel);
  notExecutedPanel->setObjectName("notExecutedPanel");
  auto* notExecutedLayout = new QVBoxLayout(notExecutedPanel);
  commandInfoLabel = new QLabel("Selected command has not been executed", notExecutedPanel);
  commandInfoLabel->setObjectName("commandInfoLabel");
  notExecutedLayout->addWidget(commandInfoLabel);
  notExecutedLayout->addStretch();
  stack->addWidget(lastExecutionPanel);
  stack->addWidget(notExecutedPanel);
  stack->setCurrentWidget(notExecutedPanel);
  paneLayout->addLayout(stack);
  form.CommandsTab->layout()->addWidget(exeDetailsPanel);

  // The tabs' own show handlers.
  connect(form.UsersPageControl, &QTabWidget::currentChanged, this, [this, &form](int) {
    if (form.UsersPageControl->currentWidget() == form.AliasesTab) AliasesTabShow();
    if (form.UsersPageControl->currentWidget() == form.UsersTab) UsersTabShow();
  });
  // The database module comes with the start-up, after the pages: no group yet.
  ShowUsersInGroup(nullptr);
  NewUser1->setEnabled(false);
}

// ---------------------------------------------------------------- fills

void TAccountsPages::SelectId(QTableView* grid, TGridModel* model, std::optional<std::int32_t> id) {
  if (!model->HasObjects()) {
    SelectOnlyRow(grid, -1);
    return;
  }
  const int row = id ? model->RowOfObject(QVariant::fromValue<int>(*id)) : -1;
  SelectOnlyRow(grid, row >= 0 ? row : 0);
}

void TAccountsPages::RefreshUsers() {
  const auto selected = RowId(UsersModel, TopSelectedRow(usersGrid));
  std::string msg;
  auto& database = FForm.DmGUIDatabase();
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
  const auto selected = RowId(GroupsModel, TopSelectedRow(groupsGrid));
  std::string msg;
  auto& database = FForm.DmGUIDatabase();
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

void TAccountsPages::ShowUsersInGroup(const TGroup* group) {
  if (!group) {
    MembersModel->SetMessage(kNoGroupSelected);
    UsersInGroupPanel->setText("  [Users In Group]");
    return;
  }
  UsersInGroupPanel->setText("  [Users In Group: " + ToQString(group->groupAlias) + "]");
  const TUsers members = FForm.DmGUIDatabase().GetUsersByIds(group->userIds);
  if (members.empty()) {
    MembersModel->SetMessage(kNoUsersDefined);
    return;
  }
  std::vector<TGridRow> rows;
  for (const TUser& user : members) rows.push_back(UserRow(user));
  MembersModel->SetRows(std::move(rows));
}

void TAccountsPages::ShowMembersOfGroupId(std::optional<std::int32_t> groupId) {
  const auto group = FindById(FForm.DmGUIDatabase().LoadedGroups, groupId, [](const TGroup& g) { return g.groupId; });
  ShowUsersInGroup(group ? &*group : nullptr);
  UpdateNewUserEnabled();
}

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
  return FindById(FForm.DmGUIDatabase().LoadedUsers, RowId(UsersModel, TopSelectedRow(usersGrid)),
                  [](const TUser& u) { return u.userId; });
}

std::optional<TGroup> TAccountsPages::SelectedGroup() const {
  return FindById(FForm.DmGUIDatabase().LoadedGroups, RowId(GroupsModel, TopSelectedRow(groupsGrid)),
                  [](const TGroup& g) { return g.groupId; });
}

std::optional<TUser> TAccountsPages::SelectedMember() const {
  return FindById(FForm.DmGUIDatabase().LoadedUsers, RowId(MembersModel, TopSelectedRow(usersInGroupStringGrid)),
                  [](const TUser& u) { return u.userId; });
}

std::optional<TCommand> TAccountsPages::SelectedCommand() const {
  const QVariant object = FForm.CommandsModel->Object(TopSelectedRow(FForm.commandsGrid));
  if (!object.canConvert<TCommandRowObj>()) return std::nullopt;
  return FindById(FForm.DmGUIDatabase().LoadedCommands, object.value<TCommandRowObj>().commandId,
                  [](const TCommand& c) { return c.commandId; });
}

// ---------------------------------------------------------------- users

void TAccountsPages::NewUser() {
  if (!FForm.RunUserEditor(nullptr)) return;
  SignalReloadUsers(true);
  RefreshUsers();
}

void TAccountsPages::EditUser(const TUser& user) {
  if (!FForm.RunUserEditor(&user)) return;
  SignalReloadUsers(true);
  RefreshUsers();
}

void TAccountsPages::RemoveUser(const TUser& user) {
  if (FForm.Boxes().MessageDlg(&FForm, TMsgDlgType::mtConfirmation,
                               "Are you sure you want to remove the user '" + ToQString(user.userName) +
                                   "' permanently?",
                               mbYes | mbNo) != TModalResult::mrYes)
    return;
  FForm.DmGUIDatabase().DeleteUser(user.userId);
  SignalReloadUsers(true);
  RefreshUsers();
}

// ---------------------------------------------------------------- groups

void TAccountsPages::NewGroup() {
  if (FForm.RunGroupEditor(nullptr)) {
    SignalReloadGroups(true);
    RefreshGroups();
  }
  RefreshUsers();
  ShowMembersOfGroupId(RowId(GroupsModel, TopSelectedRow(groupsGrid)));
}

void TAccountsPages::EditGroup() {
  const auto group = SelectedGroup();
  if (!group) return;
  if (FForm.RunGroupEditor(&*group)) SignalReloadGroups(true);
  RefreshGroups();
  RefreshUsers();
  ShowMembersOfGroupId(RowId(GroupsModel, TopSelectedRow(groupsGrid)));
}

void TAccountsPages::RemoveGroup() {
  const auto group = SelectedGroup();
  if (!group) return;
  if (FForm.Boxes().MessageDlg(&FForm, TMsgDlgType::mtConfirmation,
                               "Are you sure you want to remove the group '" + ToQString(group->groupName) +
                                   "' permanently?",
                               mbYes | mbNo) != TModalResult::mrYes)
    return;
  FForm.DmGUIDatabase().DeleteGroup(group->groupId);
  SignalReloadGroups(true);
  RefreshGroups();
  AliasesTabShow();
}

void TAccountsPages::UpdateMembers(const TGroup& group, const TUserIds& memberIds, const char* failureText) {
  if (!FForm.DmGUIDatabase().UpdateGroup(group.groupId, group.groupAlias, group.groupName, group.smsOnSms,
                                         group.mailOnSms, memberIds))
    FForm.Boxes().MessageDlg(&FForm, TMsgDlgType::mtError, failureText, mbOK);
}

void TAccountsPages::OpenEditUser1Click() {
  const auto group = SelectedGroup();
  const auto member = SelectedMember();
  if (!member) return;
  EditUser(*member);
  ShowMembersOfGroupId(group ? std::optional<std::int32_t>(group->groupId) : std::nullopt);
}

void TAccountsPages::NewUser1Click() {
  const auto group = SelectedGroup();
  if (!group) return;  // the item is disabled without a group
  if (!FForm.RunUserEditor(nullptr)) return;
  TUserIds members = group->userIds;
  members.push_back(FForm.DmGUIDatabase().LastInsertedUserId);
  UpdateMembers(*group, members,
                "Kavrelo was unable to connect to a required table.\r\nYour database might not contain the table or "
                "it may have been modified.");
  SignalReloadUsers(true);
  SignalReloadGroups(true);
  RefreshUsers();
  RefreshGroups();
  SelectId(groupsGrid, GroupsModel, group->groupId);
  ShowMembersOfGroupId(group->groupId);
}

void TAccountsPages::RemoveUser2Click() {
  const auto group = SelectedGroup();
  const auto member = SelectedMember();
  if (!group || !member) return;
  if (FForm.Boxes().MessageDlg(&FForm, TMsgDlgType::mtConfirmation,
                               "Are you sure that you want to remove the user '" + ToQString(member->userName) +
                                   "'\r\n from the group '" + ToQString(group->groupAlias) + "'?",
                               mbYes | mbNo) != TModalResult::mrYes)
    return;
  TUserIds members = group->userIds;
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

// ---------------------------------------------------------------- commands

void TAccountsPages::RemoveCommand() {
  const auto command = SelectedCommand();
  if (!command) return;
  if (FForm.Boxes().MessageDlg(&FForm, TMsgDlgType::mtConfirmation,
                               "Are you sure you want to remove the command '" + ToQString(command->commandAlias) +
                                   "' permanently?",
                               mbYes | mbNo) != TModalResult::mrYes)
    return;
  FForm.DmGUIDatabase().DeleteCommand(command->commandId);
  SignalReloadCommands(true);
  FForm.RefreshCommands();
}

void TAccountsPages::commandsGridRowChanging(int row) {
  auto* stack = static_cast<QStackedLayout*>(exeDetailsPanel->layout()->itemAt(1)->layout());
  const QVariant object = FForm.CommandsModel->Object(row);
  const auto command =
      object.canConvert<TCommandRowObj>()
          ? FindById(FForm.DmGUIDatabase().LoadedCommands, object.value<TCommandRowObj>().commandId,
                     [](const TCommand& c) { return c.commandId; })
          : std::nullopt;
  if (command && !command->lastExecutionPhone.empty()) {
    lastExecutionTimeField->setText(ToQString(DateTimeText(command->lastExecutionTime)));
    lastExecutionMessageField->setText(ToQString(CleanText(command->lastExecutionMessage)));
    lastExecutionReturnField->setText(ToQString(command->lastExecutionReturnVal));
    lastExecutionFromField->setText(ToQString(command->lastExecutionPhone));
    stack->setCurrentWidget(lastExecutionPanel);
    return;
  }
  commandInfoLabel->setText(command ? "Selected command has not been executed" : "No command selected");
  stack->setCurrentWidget(notExecutedPanel);
}
