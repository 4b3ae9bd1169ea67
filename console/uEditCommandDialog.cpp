#include "uEditCommandDialog.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "Registry.h"
#include "uArgumentsHelpDialog.h"
#include "uDmGUIDatabase.h"
#include "uEditUserDialog.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uSettings.h"
#include "uStoreAccess.h"
#include "uUtf8.h"

namespace {

constexpr size_t kMaxLength = 255;

bool IsExistingFile(const std::string& name) {
  std::error_code error;
  return !name.empty() && std::filesystem::is_regular_file(std::filesystem::path(name), error);
}

}  // namespace

TEditCommandDialog::TEditCommandDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, TEditUserDialog& userEditor,
                                       QWidget* parent)
    : QDialog(parent), FDatabase(database), FBoxes(boxes), FUserEditor(userEditor) {
  commandAliasField = new QLineEdit(this);
  commandAliasField->setMaxLength(8);
  executableField = new QLineEdit(this);
  browseButton = new QPushButton("Browse...", this);
  browseButton->setAutoDefault(false);
  startupStateComboBox = new QComboBox(this);
  startupStateComboBox->addItems({"Normal", "Maximized", "Minimized", "Hidden"});
  argumentsField = new QLineEdit(this);
  argsLegendSpeedButton = new QToolButton(this);
  argsLegendSpeedButton->setText("?");
  argsLegendSpeedButton->setCheckable(true);
  argsLegendSpeedButton->setToolTip("Toggle arguments legend");
  argsLegendSpeedButton->setAccessibleName("Toggle arguments legend");

  auto* executable = new QHBoxLayout;
  executable->addWidget(executableField, 1);
  executable->addWidget(browseButton);
  auto* arguments = new QHBoxLayout;
  arguments->addWidget(argumentsField, 1);
  arguments->addWidget(argsLegendSpeedButton);
  auto* form = new QFormLayout;
  form->addRow("Command Alias:", commandAliasField);
  form->addRow("Executable:", executable);
  form->addRow("Startup State:", startupStateComboBox);
  form->addRow("Arguments:", arguments);

  auto* permissions = new QGroupBox("Command Permissions", this);
  allowAllCheckBox = new QCheckBox("Allow anyone to execute this command", permissions);
  usersStringGrid = NewUsersGrid(permissions);
  EditUserMenuItem = new QAction("Edit User", usersStringGrid);
  NewUserMenuItem = new QAction("New User", usersStringGrid);
  RemoveUserMenuItem = new QAction("Remove User", usersStringGrid);
  RemoveUserMenuItem->setShortcut(QKeySequence::Delete);
  RemoveUserMenuItem->setShortcutContext(Qt::WidgetShortcut);
  auto* separator = new QAction(usersStringGrid);
  separator->setSeparator(true);
  DefinePermissionsMenuItem = new QAction("Define Permissions", usersStringGrid);
  usersStringGrid->addActions(
      {EditUserMenuItem, NewUserMenuItem, RemoveUserMenuItem, separator, DefinePermissionsMenuItem});
  definePermissionsButton = new QPushButton("Define Permissions", permissions);
  definePermissionsButton->setAutoDefault(false);
  auto* permissionsLayout = new QVBoxLayout(permissions);
  permissionsLayout->addWidget(allowAllCheckBox);
  permissionsLayout->addWidget(usersStringGrid);
  auto* permissionsBar = new QHBoxLayout;
  permissionsBar->addStretch(1);
  permissionsBar->addWidget(definePermissionsButton);
  permissionsLayout->addLayout(permissionsBar);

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
  layout->addWidget(permissions, 1);
  layout->addLayout(bar);
  resize(540, 480);

  ArgumentsHelpDialog = new TArgumentsHelpDialog(this);

  connect(addButton, &QPushButton::clicked, this, [this] { addButtonClick(); });
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(browseButton, &QPushButton::clicked, this, [this] { browseButtonClick(); });
  connect(allowAllCheckBox, &QCheckBox::clicked, this, [this] { allowAllCheckBoxClick(); });
  connect(argsLegendSpeedButton, &QToolButton::clicked, this, [this] { argsLegendSpeedButtonClick(); });
  connect(EditUserMenuItem, &QAction::triggered, this, [this] { EditUser(); });
  connect(usersStringGrid, &QTableWidget::cellDoubleClicked, this, [this] { EditUser(); });
  connect(NewUserMenuItem, &QAction::triggered, this, [this] { NewUser(); });
  connect(RemoveUserMenuItem, &QAction::triggered, this, [this] { RemoveUser(); });
  connect(DefinePermissionsMenuItem, &QAction::triggered, this, [this] { DefinePermissions(); });
  connect(definePermissionsButton, &QPushButton::clicked, this, [this] { DefinePermissions(); });
  PrepareNew();
}

void TEditCommandDialog::PrepareNew() {
  FAdding = true;
  FCommandId = 0;
  FStoredPermissionState = -1;
  FStoredAllowAll = true;
  commandAliasField->clear();
  executableField->clear();
  argumentsField->clear();
  startupStateComboBox->setCurrentIndex(0);
  setWindowTitle("New Command");
  addButton->setText("Add");
  allowAllCheckBox->setChecked(true);
  allowAllCheckBoxClick();
  FPermittedIds.clear();
  FillGrid();
}

void TEditCommandDialog::PrepareEdit(const TCommand& command) {
  FAdding = false;
  FCommandId = command.commandId;
  FStoredPermissionState = command.permissionState;
  FStoredAllowAll = command.permissionState != 1;
  commandAliasField->setText(ToQString(command.commandAlias));
  executableField->setText(ToQString(command.commandExecutable));
  argumentsField->setText(ToQString(command.commandArguments));
  startupStateComboBox->setCurrentIndex(command.startupState >= 0 && command.startupState <= 3 ? command.startupState
                                                                                                : 0);
  setWindowTitle("Edit Command");
  addButton->setText("Update");
  allowAllCheckBox->setChecked(FStoredAllowAll);
  allowAllCheckBoxClick();
  FPermittedIds = FDatabase.GetCommandPermissions(command.commandId);
  FillGrid();
}

void TEditCommandDialog::allowAllCheckBoxClick() {
  // The permitted ids are kept, and the grid shows them only after its next filling.
  const bool listed = !allowAllCheckBox->isChecked();
  usersStringGrid->setEnabled(listed);
  definePermissionsButton->setEnabled(listed);
}

void TEditCommandDialog::FillGrid() {
  if (allowAllCheckBox->isChecked()) {
    usersStringGrid->clearContents();
    usersStringGrid->setRowCount(0);
    return;
  }
  FillUsersGrid(usersStringGrid, FDatabase.GetUsersByIds(FPermittedIds));
  if (!FPermittedIds.empty()) usersStringGrid->sortItems(0, Qt::AscendingOrder);
}

void TEditCommandDialog::ReloadUsers() {
  try {
    SignalReloadUsers(true);
  } catch (const platform::registry::StoreError& error) {
    // The user is stored all the same; the list below shows it.
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, StoreWriteFailedText(error.what()), mbOK);
  }
  std::string msg;
  FDatabase.LoadUsers(msg);
}

void TEditCommandDialog::DefinePermissions() {
  TUserIds ids = FPermittedIds;
  if (PickUsers && PickUsers(this, ids)) {
    FPermittedIds = ids;
    FillGrid();
  }
}

void TEditCommandDialog::EditUser() {
  int32_t userId = 0;
  if (FPermittedIds.empty() || !SelectedUserId(usersStringGrid, userId)) return;
  const auto& users = FDatabase.LoadedUsers;
  const auto user = std::find_if(users.begin(), users.end(), [&](const TUser& u) { return u.userId == userId; });
  if (user == users.end()) return;
  FUserEditor.PrepareEdit(*user);
  if (FUserEditor.exec() != QDialog::Accepted) return;
  ReloadUsers();
  FillGrid();
}

void TEditCommandDialog::NewUser() {
  FUserEditor.PrepareNew();
  if (FUserEditor.exec() != QDialog::Accepted) return;
  // The user is stored; the permission only with the command's Add or Update.
  FPermittedIds.push_back(FDatabase.LastInsertedUserId);
  ReloadUsers();
  FillGrid();
}

void TEditCommandDialog::RemoveUser() {
  int32_t userId = 0;
  if (FPermittedIds.empty() || !SelectedUserId(usersStringGrid, userId)) return;
  const auto at = std::find(FPermittedIds.begin(), FPermittedIds.end(), userId);
  if (at == FPermittedIds.end()) return;
  FPermittedIds.erase(at);
  FillGrid();
}

void TEditCommandDialog::browseButtonClick() {
  const QString file = QFileDialog::getOpenFileName(this, "Locate Executable", "/", "All Files (*)");
  if (!file.isEmpty()) executableField->setText(file);
}

void TEditCommandDialog::argsLegendSpeedButtonClick() {
  ArgumentsHelpDialog->exec();
  argsLegendSpeedButton->setChecked(false);
}

void TEditCommandDialog::addButtonClick() {
  const std::string alias = ToUtf8(commandAliasField->text());
  const std::string executable = ToUtf8(executableField->text());
  const std::string arguments = ToUtf8(argumentsField->text());
  const size_t argumentsLength = Utf8ToCodePoints(arguments).size();
  const size_t executableLength = Utf8ToCodePoints(executable).size();
  TRuleMessage rules;
  try {
    rules.Check(alias.empty(), "- You must specify an alias for commands.");
    rules.Check(AliasMisusesWildcard(alias), kWildcardRule);
    rules.Check(FAdding && alias != "*" && FDatabase.AliasExists(alias), kAliasExistsRule);
    rules.Check(!IsExistingFile(executable), "- The specified executable file, does not exist.");
    rules.Check(argumentsLength > kMaxLength,
                "- Length of the specified arguments is too long, has to be less than 256 characters. Your arguments "
                "have '" + std::to_string(argumentsLength - kMaxLength) + "' too many characters");
    rules.Check(executableLength > kMaxLength,
                "- Length of the specified executable is too long, has to be less than 256 characters. specified "
                "executable uses '" + std::to_string(executableLength - kMaxLength) + "' too many characters");
  } catch (const std::exception& failure) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(failure.what()), mbOK);
    return;
  }
  if (rules.Failed()) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(rules.Text()), mbOK);
    return;
  }
  // A state that lets nobody run the command stays until the box is changed.
  const bool allowAll = allowAllCheckBox->isChecked();
  int32_t permissionState = allowAll ? -1 : 1;
  if (!FAdding && allowAll == FStoredAllowAll) permissionState = FStoredPermissionState;
  const int32_t startupState = startupStateComboBox->currentIndex();
  const bool written =
      FAdding ? FDatabase.AddCommand(alias, executable, arguments, startupState, permissionState, FPermittedIds)
              : FDatabase.UpdateCommand(FCommandId, alias, executable, arguments, startupState, permissionState,
                                        FPermittedIds);
  if (!written) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, kTableFailure, mbOK);
    reject();
    return;
  }
  accept();
}

void TEditCommandDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  commandAliasField->setFocus();
}
