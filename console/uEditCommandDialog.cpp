/*
 * Builds and runs the command editor: a form for alias, executable, startup state and arguments,
 * above a permissions group whose user list is a TUserListBox. PrepareNew or PrepareEdit loads the
 * fields and the stored permission state before exec. The allow-all box, through
 * allowAllCheckBoxClick, decides whether the user list is listed. On Add or Update, addButtonClick
 * runs every rule into one TRuleMessage and shows a single error box if any fails. Otherwise it
 * writes through the database module, accepting on success and rejecting after an error box when
 * the write fails.
 */
#include "uEditCommandDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>

#include "uArgumentsHelpDialog.h"
#include "uDmGUIDatabase.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uUserListBox.h"
#include "uUtf8.h"

namespace {

// Longest arguments or executable text accepted, counted in Unicode code points: 255 passes and
// 256 fails, matching the "less than 256" wording of the messages.
constexpr size_t kMaxLength = 255;

// True only for a non-empty name that is a regular file. The error_code overload of
// is_regular_file does not throw, so a missing or unreadable path, or a directory, simply yields
// false.
bool IsExistingFile(const std::string& name) {
  std::error_code error;
  return !name.empty() && std::filesystem::is_regular_file(std::filesystem::path(name), error);
}

}  // namespace

TEditCommandDialog::TEditCommandDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, TEditUserDialog& userEditor,
                                       QWidget* parent)
    : QDialog(parent), FDatabase(database), FBoxes(boxes) {
  commandAliasField = new QLineEdit(this);
  commandAliasField->setMaxLength(8);
  executableField = new QLineEdit(this);
  browseButton = new QPushButton("Browse...", this);
  // Not auto-default, so pressing Enter in the form does not open the file dialog.
  browseButton->setAutoDefault(false);
  startupStateComboBox = new QComboBox(this);
  // Item indexes 0 to 3 are the startup states that PrepareEdit selects and addButtonClick writes.
  startupStateComboBox->addItems({"Normal", "Maximized", "Minimized", "Hidden"});
  argumentsField = new QLineEdit(this);
  argsLegendSpeedButton = new QToolButton(this);
  argsLegendSpeedButton->setText("?");
  // Checkable so it looks pressed while the legend is open; argsLegendSpeedButtonClick releases it
  // afterwards.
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
  UserList = new TUserListBox(database, boxes, userEditor, "Define Permissions", TUserListBox::TOrder::ByAlias,
                              permissions);
  // Forwards to PickUsers when one is set and returns false when none is, so PickUsers may be
  // assigned after construction.
  UserList->Picker = [this](QWidget* owner, TUserIds& ids) { return PickUsers && PickUsers(owner, ids); };
  // Only an alias of the list box's own grid; UserList owns it.
  usersStringGrid = UserList->usersStringGrid;
  auto* permissionsLayout = new QVBoxLayout(permissions);
  permissionsLayout->addWidget(allowAllCheckBox);
  permissionsLayout->addWidget(UserList);

  // NewAddCancelBar hands its two buttons back through addButton and cancelButton, which the
  // connections below rely on.
  auto* bar = NewAddCancelBar(this, addButton, cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(permissions, 1);
  layout->addLayout(bar);
  resize(540, 480);

  // Made once as a child and reused by every legend click.
  ArgumentsHelpDialog = new TArgumentsHelpDialog(this);

  connect(addButton, &QPushButton::clicked, this, [this] { addButtonClick(); });
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(browseButton, &QPushButton::clicked, this, [this] { browseButtonClick(); });
  // Qt emits clicked only on user clicks, not on setChecked, which is why both preparations call
  // allowAllCheckBoxClick themselves.
  connect(allowAllCheckBox, &QCheckBox::clicked, this, [this] { allowAllCheckBoxClick(); });
  connect(argsLegendSpeedButton, &QToolButton::clicked, this, [this] { argsLegendSpeedButtonClick(); });
  // Runs last, because it touches every widget built above.
  PrepareNew();
}

void TEditCommandDialog::PrepareNew() {
  FAdding = true;
  FCommandId = 0;
  // -1 is the state written for "allow anyone"; a new command has no stored state to keep.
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
  UserList->SetUserIds({});
}

void TEditCommandDialog::PrepareEdit(const TCommand& command) {
  FAdding = false;
  FCommandId = command.commandId;
  FStoredPermissionState = command.permissionState;
  // Only state 1 unchecks the box. For example, a stored state of 0 gives FStoredAllowAll true.
  FStoredAllowAll = command.permissionState != 1;
  commandAliasField->setText(ToQString(command.commandAlias));
  executableField->setText(ToQString(command.commandExecutable));
  argumentsField->setText(ToQString(command.commandArguments));
  // A stored value outside 0 to 3, such as 7, falls back to index 0, "Normal".
  startupStateComboBox->setCurrentIndex(command.startupState >= 0 && command.startupState <= 3 ? command.startupState
                                                                                                : 0);
  setWindowTitle("Edit Command");
  addButton->setText("Update");
  allowAllCheckBox->setChecked(FStoredAllowAll);
  // Without this call the user list would keep the listing of the previously shown command, since
  // setChecked does not emit clicked.
  allowAllCheckBoxClick();
  UserList->SetUserIds(FDatabase.GetCommandPermissions(command.commandId));
}

// The user list is listed only while "allow anyone" is unchecked.
void TEditCommandDialog::allowAllCheckBoxClick() { UserList->SetListed(!allowAllCheckBox->isChecked()); }

const TUserIds& TEditCommandDialog::PermittedIds() const { return UserList->UserIds(); }

void TEditCommandDialog::browseButtonClick() {
  // Starts at the filesystem root. An empty result means the file dialog was cancelled, and the
  // field keeps its text.
  const QString file = QFileDialog::getOpenFileName(this, "Locate Executable", "/", "All Files (*)");
  if (!file.isEmpty()) executableField->setText(file);
}

void TEditCommandDialog::argsLegendSpeedButtonClick() {
  ArgumentsHelpDialog->exec();
  // exec blocks until the legend closes; the toggle is then released so it does not stay pressed.
  argsLegendSpeedButton->setChecked(false);
}

void TEditCommandDialog::addButtonClick() {
  const std::string alias = ToUtf8(commandAliasField->text());
  const std::string executable = ToUtf8(executableField->text());
  const std::string arguments = ToUtf8(argumentsField->text());
  // Lengths count code points, not UTF-8 bytes. For example, 300 accented letters count 300 here,
  // though they take 600 bytes.
  const size_t argumentsLength = Utf8ToCodePoints(arguments).size();
  const size_t executableLength = Utf8ToCodePoints(executable).size();
  TRuleMessage rules;
  // An exception thrown by any check, such as a failed alias lookup, is shown as it is, and the
  // dialog stays open with nothing written.
  try {
    rules.Check(alias.empty(), "- You must specify an alias for commands.");
    rules.Check(AliasMisusesWildcard(alias), kWildcardRule);
    // The existence lookup runs only when adding, and never for the alias "*".
    rules.Check(FAdding && alias != "*" && FDatabase.AliasExists(alias), kAliasExistsRule);
    rules.Check(!IsExistingFile(executable), "- The specified executable file, does not exist.");
    // For example, 300 code points puts 300 - 255 = 45 into the message.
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
  // Suppose a command was stored with state 0 and the box is left checked: 0 is written again. If
  // the box is unchecked, 1 is written. Checking the box on a command stored with 1 writes -1.
  if (!FAdding && allowAll == FStoredAllowAll) permissionState = FStoredPermissionState;
  const int32_t startupState = startupStateComboBox->currentIndex();
  const TUserIds& permitted = UserList->UserIds();
  const bool written =
      FAdding ? FDatabase.AddCommand(alias, executable, arguments, startupState, permissionState, permitted)
              : FDatabase.UpdateCommand(FCommandId, alias, executable, arguments, startupState, permissionState,
                                        permitted);
  // On a failed write the dialog closes with Rejected, so the caller does not treat the command as
  // saved.
  if (!written) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, kTableFailure, mbOK);
    reject();
    return;
  }
  accept();
}

void TEditCommandDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Focus goes to the alias each time the dialog appears, after Qt's own show handling.
  commandAliasField->setFocus();
}
