/*
 * Builds and runs the group editor: alias and description fields, two forwarding switches, and a
 * member list held in a TUserListBox. PrepareNew or PrepareEdit loads the widgets before exec, and
 * the member picker forwards to PickUsers. addButtonClick gathers the alias rules into one
 * TRuleMessage. If all pass, it adds or updates the group with the members as the list then holds
 * them, accepting only after a successful write.
 */
#include "uEditGroupDialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

#include "uDmGUIDatabase.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uUserListBox.h"

TEditGroupDialog::TEditGroupDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, TEditUserDialog& userEditor,
                                   QWidget* parent)
    : QDialog(parent), FDatabase(database), FBoxes(boxes) {
  aliasField = new QLineEdit(this);
  // QLineEdit enforces these limits as the user types: 8 characters for the alias, 50 for the
  // description.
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
  UserList = new TUserListBox(database, boxes, userEditor, "Add/Remove Users", TUserListBox::TOrder::Loaded, members);
  // Returns false while no PickUsers is set, so the picker can be assigned after construction.
  UserList->Picker = [this](QWidget* owner, TUserIds& ids) { return PickUsers && PickUsers(owner, ids); };
  usersStringGrid = UserList->usersStringGrid;
  auto* membersLayout = new QVBoxLayout(members);
  membersLayout->addWidget(UserList);

  auto* bar = NewAddCancelBar(this, addButton, cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(forwarding);
  layout->addWidget(members, 1);
  layout->addLayout(bar);
  resize(520, 460);

  connect(addButton, &QPushButton::clicked, this, [this] { addButtonClick(); });
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // Called last because it writes to every widget built above.
  PrepareNew();
}

void TEditGroupDialog::PrepareNew() {
  FAdding = true;
  FGroupId = 0;
  aliasField->clear();
  nameField->clear();
  forwardSMSCheckBox->setChecked(false);
  forwardMailCheckBox->setChecked(false);
  setWindowTitle("New Group");
  addButton->setText("Add");
  // An empty id list clears the members left over from a previous edit.
  UserList->SetUserIds({});
}

void TEditGroupDialog::PrepareEdit(const TGroup& group) {
  FAdding = false;
  FGroupId = group.groupId;
  setWindowTitle("Edit Group");
  addButton->setText("Update");
  UserList->SetUserIds(group.userIds);
  aliasField->setText(ToQString(group.groupAlias));
  nameField->setText(ToQString(group.groupName));
  forwardSMSCheckBox->setChecked(group.smsOnSms);
  forwardMailCheckBox->setChecked(group.mailOnSms);
}

const TUserIds& TEditGroupDialog::MemberIds() const { return UserList->UserIds(); }

void TEditGroupDialog::addButtonClick() {
  const std::string alias = ToUtf8(aliasField->text());
  TRuleMessage rules;
  try {
    rules.Check(alias.empty(), "- You must specify an alias for groups");
    // A group alias is both required and refused when it starts with a digit.
    rules.Check(AliasStartsWithNumber(alias), kFirstCharacterRule);
    rules.Check(AliasMisusesWildcard(alias), kWildcardRule);
    // Only a new group's alias is looked up, and "*" never is. An exception from the lookup lands
    // in the catch below, leaving the dialog open.
    rules.Check(FAdding && alias != "*" && FDatabase.AliasExists(alias), kAliasExistsRule);
  } catch (const std::exception& failure) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(failure.what()), mbOK);
    return;
  }
  if (rules.Failed()) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(rules.Text()), mbOK);
    return;
  }
  // The description has no rule of its own and is read only once the rules pass.
  const std::string name = ToUtf8(nameField->text());
  const bool sms = forwardSMSCheckBox->isChecked();
  const bool mail = forwardMailCheckBox->isChecked();
  // A reference to UserList's ids, taken at the moment of the write.
  const TUserIds& members = UserList->UserIds();
  const bool written = FAdding ? FDatabase.AddGroup(alias, name, sms, mail, members)
                               : FDatabase.UpdateGroup(FGroupId, alias, name, sms, mail, members);
  // A failed write shows the table error and closes the dialog with Rejected.
  if (!written) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, kTableFailure, mbOK);
    reject();
    return;
  }
  accept();
}

void TEditGroupDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Focus goes to the alias each time the dialog appears.
  aliasField->setFocus();
}
