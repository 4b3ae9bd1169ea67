/*
 * Shows a table of users chosen by id, with menu actions to edit, add, remove and pick, plus a
 * pick button. FUserIds holds the ids shown, and FillGrid looks them up through the database
 * module and can sort them. Edit and New run the shared user editor, then ReloadUsers refreshes
 * the module's loaded users before FillGrid redraws. Remove only drops the id from this list and
 * does not delete the user. Picking goes through the replaceable Picker callback, working on a
 * copy of the ids.
 */
#include "uUserListBox.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "Odbc.h"
#include "Registry.h"
#include "uDmGUIDatabase.h"
#include "uEditUserDialog.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uSettings.h"
#include "uStoreAccess.h"

TUserListBox::TUserListBox(TDmGUIDatabase& database, TMessageBoxes& boxes, TEditUserDialog& userEditor,
                           const QString& pickCaption, TOrder order, QWidget* parent)
    : QWidget(parent), FDatabase(database), FBoxes(boxes), FUserEditor(userEditor), FOrder(order) {
  usersStringGrid = NewUsersGrid(this);
  EditUserMenuItem = new QAction("Edit User", usersStringGrid);
  NewUserMenuItem = new QAction("New User", usersStringGrid);
  RemoveUserMenuItem = new QAction("Remove User", usersStringGrid);
  RemoveUserMenuItem->setShortcut(QKeySequence::Delete);
  // Delete fires only while the grid has focus, so Delete in other fields is left alone.
  RemoveUserMenuItem->setShortcutContext(Qt::WidgetShortcut);
  auto* separator = new QAction(usersStringGrid);
  separator->setSeparator(true);
  PickUsersMenuItem = new QAction(pickCaption, usersStringGrid);
  usersStringGrid->addActions({EditUserMenuItem, NewUserMenuItem, RemoveUserMenuItem, separator, PickUsersMenuItem});
  PickUsersButton = new QPushButton(pickCaption, this);
  // Keeps the button from becoming a dialog's default, so Enter does not start a pick.
  PickUsersButton->setAutoDefault(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(usersStringGrid);
  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  bar->addWidget(PickUsersButton);
  layout->addLayout(bar);

  connect(EditUserMenuItem, &QAction::triggered, this, [this] { EditUser(); });
  // A double click does the same as Edit User.
  connect(usersStringGrid, &QTableWidget::cellDoubleClicked, this, [this] { EditUser(); });
  connect(NewUserMenuItem, &QAction::triggered, this, [this] { NewUser(); });
  connect(RemoveUserMenuItem, &QAction::triggered, this, [this] { RemoveUser(); });
  connect(PickUsersMenuItem, &QAction::triggered, this, [this] { PickUsers(); });
  connect(PickUsersButton, &QPushButton::clicked, this, [this] { PickUsers(); });
}

void TUserListBox::SetUserIds(const TUserIds& ids) {
  FUserIds = ids;
  FillGrid();
}

void TUserListBox::SetListed(bool listed) {
  FListed = listed;
  usersStringGrid->setEnabled(listed);
  PickUsersButton->setEnabled(listed);
}

void TUserListBox::FillGrid() {
  // When unlisted the grid is emptied but FUserIds is kept, so listing again shows the same users.
  if (!FListed) {
    usersStringGrid->clearContents();
    usersStringGrid->setRowCount(0);
    return;
  }
  FillUsersGrid(usersStringGrid, FDatabase.GetUsersByIds(FUserIds));
  // Sorts on the first column, only in alias order and only when there are ids.
  if (FOrder == TOrder::ByAlias && !FUserIds.empty()) usersStringGrid->sortItems(0, Qt::AscendingOrder);
}

void TUserListBox::ReloadUsers() {
  try {
    // A store error is shown and loading the users still goes ahead.
    SignalReloadUsers(true);
  } catch (const platform::registry::StoreError& error) {
    // The user is stored all the same; the list below shows it.
    FBoxes.MessageDlg(window(), TMsgDlgType::mtError, StoreWriteFailedText(error.what()), mbOK);
  }
  std::string msg;
  try {
    FDatabase.LoadUsers(msg);
  } catch (const platform::odbc::Error& error) {
    // A row the module cannot read (a column gone): the driver's words, as
    // the editors show a failed alias lookup.
    FBoxes.MessageDlg(window(), TMsgDlgType::mtError, ToQString(error.what()), mbOK);
  }
}

void TUserListBox::PickUsers() {
  // The picker works on a copy, so a cancelled pick or a missing Picker leaves the list unchanged.
  TUserIds ids = FUserIds;
  if (Picker && Picker(window(), ids)) SetUserIds(ids);
}

void TUserListBox::EditUser() {
  int32_t userId = 0;
  if (FUserIds.empty() || !SelectedUserId(usersStringGrid, userId)) return;
  const auto& users = FDatabase.LoadedUsers;
  const auto user = std::find_if(users.begin(), users.end(), [&](const TUser& u) { return u.userId == userId; });
  // A selected id that is not among the loaded users does nothing.
  if (user == users.end()) return;
  FUserEditor.PrepareEdit(*user);
  if (FUserEditor.exec() != QDialog::Accepted) return;
  // Reloads before refilling, so the grid shows the edited values.
  ReloadUsers();
  FillGrid();
}

void TUserListBox::NewUser() {
  FUserEditor.PrepareNew();
  if (FUserEditor.exec() != QDialog::Accepted) return;
  // The user is stored; its place in the list only with the editor's Add or Update.
  FUserIds.push_back(FDatabase.LastInsertedUserId);
  ReloadUsers();
  FillGrid();
}

void TUserListBox::RemoveUser() {
  int32_t userId = 0;
  if (FUserIds.empty() || !SelectedUserId(usersStringGrid, userId)) return;
  // Only the first matching entry is removed, and the database is not touched.
  const auto at = std::find(FUserIds.begin(), FUserIds.end(), userId);
  if (at == FUserIds.end()) return;
  FUserIds.erase(at);
  FillGrid();
}
