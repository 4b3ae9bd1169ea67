#include "uEditGroupDialog.h"

#include <QAction>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "Registry.h"
#include "uDmGUIDatabase.h"
#include "uEditUserDialog.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uSettings.h"
#include "uStoreAccess.h"

TEditGroupDialog::TEditGroupDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, TEditUserDialog& userEditor,
                                   QWidget* parent)
    : QDialog(parent), FDatabase(database), FBoxes(boxes), FUserEditor(userEditor) {
  aliasField = new QLineEdit(this);
  aliasField->setMaxLength(8);
  nameField = new QLineEdit(this);
  nameField->setMaxLength(50);
  auto* form = new QFormLayout;
  form->addRow("Group Alias", aliasField);
  form->addRow("Group Description", nameField);

  auto* forwarding = new QGroupBox("On incoming SMS messages addressed to this group alias", this);
  forwardSMSCheckBox = new QCheckBox("Forwad as SMS message to all users in group", forwarding);
  forwardMailCheckBox = new QCheckBox("Forward as E-Mail to all users in group", forwarding);
  auto* forwardingLayout = new QVBoxLayout(forwarding);
  forwardingLayout->addWidget(forwardSMSCheckBox);
  forwardingLayout->addWidget(forwardMailCheckBox);

  auto* members = new QGroupBox("Users in this group", this);
  usersStringGrid = NewUsersGrid(members);
  EditUserMenuItem = new QAction("Edit User", usersStringGrid);
  NewUserMenuItem = new QAction("New User", usersStringGrid);
  RemoveUserMenuItem = new QAction("Remove User", usersStringGrid);
  RemoveUserMenuItem->setShortcut(QKeySequence::Delete);
  RemoveUserMenuItem->setShortcutContext(Qt::WidgetShortcut);
  auto* separator = new QAction(usersStringGrid);
  separator->setSeparator(true);
  AddRemoveUsersMenuItem = new QAction("Add/Remove Users", usersStringGrid);
  usersStringGrid->addActions({EditUserMenuItem, NewUserMenuItem, RemoveUserMenuItem, separator, AddRemoveUsersMenuItem});
  addRemoveUsersButton = new QPushButton("Add/Remove Users", members);
  addRemoveUsersButton->setAutoDefault(false);
  auto* membersLayout = new QVBoxLayout(members);
  membersLayout->addWidget(usersStringGrid);
  auto* membersBar = new QHBoxLayout;
  membersBar->addStretch(1);
  membersBar->addWidget(addRemoveUsersButton);
  membersLayout->addLayout(membersBar);

  addButton = new QPushButton("Add", this);
  addButton->setDefault(true);
  cancelButton = new QPushButton("Cancel", this);
  cancelButton->setAutoDefault(false);
  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  bar->addWidget(addButton);
  bar->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(forwarding);
  layout->addWidget(members, 1);
  layout->addLayout(bar);
  resize(520, 460);

  connect(addButton, &QPushButton::clicked, this, [this] { addButtonClick(); });
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(EditUserMenuItem, &QAction::triggered, this, [this] { EditUser(); });
  connect(usersStringGrid, &QTableWidget::cellDoubleClicked, this, [this] { EditUser(); });
  connect(NewUserMenuItem, &QAction::triggered, this, [this] { NewUser(); });
  connect(RemoveUserMenuItem, &QAction::triggered, this, [this] { RemoveUser(); });
  connect(AddRemoveUsersMenuItem, &QAction::triggered, this, [this] { AddRemoveUsers(); });
  connect(addRemoveUsersButton, &QPushButton::clicked, this, [this] { AddRemoveUsers(); });
  PrepareNew();
}

void TEditGroupDialog::PrepareNew() {
  FAdding = true;
  FGroup = TGroup{};
  aliasField->clear();
  nameField->clear();
  forwardSMSCheckBox->setChecked(false);
  forwardMailCheckBox->setChecked(false);
  setWindowTitle("New Group");
  addButton->setText("Add");
  FillGrid();
}

void TEditGroupDialog::PrepareEdit(const TGroup& group) {
  FAdding = false;
  FGroup = group;
  setWindowTitle("Edit Group");
  addButton->setText("Update");
  FillGrid();
  aliasField->setText(ToQString(group.groupAlias));
  nameField->setText(ToQString(group.groupName));
  forwardSMSCheckBox->setChecked(group.smsOnSms);
  forwardMailCheckBox->setChecked(group.mailOnSms);
}

void TEditGroupDialog::FillGrid() { FillUsersGrid(usersStringGrid, FDatabase.GetUsersByIds(FGroup.userIds)); }

void TEditGroupDialog::ReloadUsers() {
  try {
    SignalReloadUsers(true);
  } catch (const platform::registry::StoreError& error) {
    // The user is stored all the same; the list below shows it.
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, StoreWriteFailedText(error.what()), mbOK);
  }
  std::string msg;
  FDatabase.LoadUsers(msg);
}

void TEditGroupDialog::AddRemoveUsers() {
  TUserIds ids = FGroup.userIds;
  if (PickUsers && PickUsers(this, ids)) {
    FGroup.userIds = ids;
    FillGrid();
  }
}

void TEditGroupDialog::EditUser() {
  int32_t userId = 0;
  if (FGroup.userIds.empty() || !SelectedUserId(usersStringGrid, userId)) return;
  const auto& users = FDatabase.LoadedUsers;
  const auto user = std::find_if(users.begin(), users.end(), [&](const TUser& u) { return u.userId == userId; });
  if (user == users.end()) return;
  FUserEditor.PrepareEdit(*user);
  if (FUserEditor.exec() != QDialog::Accepted) return;
  ReloadUsers();
  FillGrid();
}

void TEditGroupDialog::NewUser() {
  FUserEditor.PrepareNew();
  if (FUserEditor.exec() != QDialog::Accepted) return;
  // The user is stored; the membership only with the group's Add or Update.
  FGroup.userIds.push_back(FDatabase.LastInsertedUserId);
  ReloadUsers();
  FillGrid();
}

void TEditGroupDialog::RemoveUser() {
  int32_t userId = 0;
  if (FGroup.userIds.empty() || !SelectedUserId(usersStringGrid, userId)) return;
  auto& ids = FGroup.userIds;
  const auto at = std::find(ids.begin(), ids.end(), userId);
  if (at == ids.end()) return;
  ids.erase(at);
  FillGrid();
}

void TEditGroupDialog::addButtonClick() {
  const std::string alias = ToUtf8(aliasField->text());
  TRuleMessage rules;
  try {
    rules.Check(alias.empty(), "- You must specify an alias for groups");
    rules.Check(AliasStartsWithNumber(alias), kFirstCharacterRule);
    rules.Check(AliasMisusesWildcard(alias), kWildcardRule);
    rules.Check(FAdding && alias != "*" && FDatabase.AliasExists(alias), kAliasExistsRule);
  } catch (const std::exception& failure) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(failure.what()), mbOK);
    return;
  }
  if (rules.Failed()) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(rules.Text()), mbOK);
    return;
  }
  const std::string name = ToUtf8(nameField->text());
  const bool sms = forwardSMSCheckBox->isChecked();
  const bool mail = forwardMailCheckBox->isChecked();
  const bool written = FAdding ? FDatabase.AddGroup(alias, name, sms, mail, FGroup.userIds)
                               : FDatabase.UpdateGroup(FGroup.groupId, alias, name, sms, mail, FGroup.userIds);
  if (!written) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, kTableFailure, mbOK);
    reject();
    return;
  }
  accept();
}

void TEditGroupDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  aliasField->setFocus();
}
