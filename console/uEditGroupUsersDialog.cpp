/*
 * Builds the "Define Users" dialog, which edits a working list of user ids by moving users between
 * two read-only grids. Prepare copies the ids, then Recompute asks the database module for the
 * users in and not in the list, and FillGrids turns both sets into grid rows. Each move, by
 * button, context menu or double click, maps the selected row numbers to users by position in
 * FUsersIn or FUsersNotIn and changes FUserIds. It then repeats Recompute and FillGrids. Apply
 * accepts and Cancel rejects; the dialog never writes to the database.
 */
#include "uEditGroupUsersDialog.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "uDmGUIDatabase.h"
#include "uGridModel.h"
#include "uGridSelection.h"
#include "uQtText.h"

namespace {

// Four text columns with their starting widths; UserRows fills the cells in this same order.
std::vector<TGridColumn> UserColumns() {
  return {{"Alias", TGridColumnKind::gcText, 44, {}, {}, Qt::AlignLeft | Qt::AlignVCenter},
          {"Name", TGridColumnKind::gcText, 47, {}, {}, Qt::AlignLeft | Qt::AlignVCenter},
          {"E-Mail", TGridColumnKind::gcText, 64, {}, {}, Qt::AlignLeft | Qt::AlignVCenter},
          {"Phone Number", TGridColumnKind::gcText, 91, {}, {}, Qt::AlignLeft | Qt::AlignVCenter}};
}

QLabel* CaptionBar(const char* name, const char* text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setAutoFillBackground(true);
  label->setStyleSheet("QLabel { background: rgb(58,110,165); color: white; font-weight: bold; padding: 2px; }");
  return label;
}

QTableView* UserGrid(const char* name, const char* accessibleName, TGridModel* model, QWidget* parent) {
  auto* grid = new QTableView(parent);
  grid->setObjectName(name);
  grid->setAccessibleName(accessibleName);
  grid->setModel(model);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Rows are selected as a contiguous block, so separate rows cannot be picked together.
  grid->setSelectionMode(QAbstractItemView::ContiguousSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Sorting stays off because the moves turn a row number straight into a position in FUsersIn or
  // FUsersNotIn; a sorted view would move the wrong users.
  grid->setSortingEnabled(false);
  grid->setWordWrap(false);
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
  grid->horizontalHeader()->setSectionsMovable(true);
  grid->horizontalHeader()->setStretchLastSection(true);
  // Starting widths come from the model's own column list, one per model column.
  for (int c = 0; c < model->columnCount(); ++c)
    grid->setColumnWidth(c, model->Columns()[static_cast<size_t>(c)].Width);
  return grid;
}

std::vector<TGridRow> UserRows(const TUsers& users) {
  std::vector<TGridRow> rows;
  rows.reserve(users.size());
  for (const TUser& user : users) {
    TGridRow row;
    row.Cells = {TGridCell::OfText(ToQString(user.userAlias)), TGridCell::OfText(ToQString(user.userName)),
                 TGridCell::OfText(ToQString(user.userMail)), TGridCell::OfText(ToQString(user.userPhone))};
    // The user id also rides on the row, although the moves look users up by row position.
    row.Object = user.userId;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Adds the item and makes it the menu's bold default action.
QAction* DefaultItem(QMenu* menu, const char* name, const char* text) {
  QAction* action = menu->addAction(text);
  action->setObjectName(name);
  QFont bold = action->font();
  bold.setBold(true);
  action->setFont(bold);
  menu->setDefaultAction(action);
  return action;
}

}  // namespace

TEditGroupUsersDialog::TEditGroupUsersDialog(TDmGUIDatabase& database, QWidget* parent)
    : QDialog(parent), FDatabase(database) {
  setObjectName("EditGroupUsersDialog");
  setWindowTitle("Define Users");
  setModal(true);
  // The minimum size equals the starting size set at the end of the constructor.
  setMinimumSize(561, 372);

  FInModel = new TGridModel(UserColumns(), this);
  FNotInModel = new TGridModel(UserColumns(), this);
  topGroupUsersPanel = CaptionBar("topGroupUsersPanel", "  [Users In Group]", this);
  groupUsersStringGrid = UserGrid("groupUsersStringGrid", "Users In Group", FInModel, this);
  topAllUsersPanel = CaptionBar("topAllUsersPanel", "  [All Users]", this);
  allUsersStringGrid = UserGrid("allUsersStringGrid", "All Users", FNotInModel, this);

  addUsersButton = new QPushButton("<<", this);
  addUsersButton->setObjectName("addUsersButton");
  addUsersButton->setAccessibleName("Add the selected users");
  addUsersButton->setAutoDefault(false);
  removeUsersButton = new QPushButton(">>", this);
  removeUsersButton->setObjectName("removeUsersButton");
  removeUsersButton->setAccessibleName("Remove the selected users");
  removeUsersButton->setAutoDefault(false);
  addButton = new QPushButton("Apply", this);
  addButton->setObjectName("addButton");
  addButton->setDefault(true);
  cancelButton = new QPushButton("Cancel", this);
  cancelButton->setObjectName("cancelButton");
  cancelButton->setAutoDefault(false);

  UsersInGroupPopup = new QMenu(this);
  UsersInGroupPopup->setObjectName("UsersInGroupPopup");
  RemoveFromGroup1 = DefaultItem(UsersInGroupPopup, "RemoveFromGroup1", "Remove >>");
  AllUsersPopup = new QMenu(this);
  AllUsersPopup->setObjectName("AllUsersPopup");
  Add1 = DefaultItem(AllUsersPopup, "Add1", "<< Add");
  // Each menu belongs to its own grid, so Remove acts on the left grid and Add on the right.
  InstallContextMenu(groupUsersStringGrid, UsersInGroupPopup);
  InstallContextMenu(allUsersStringGrid, AllUsersPopup);

  connect(addUsersButton, &QPushButton::clicked, this, &TEditGroupUsersDialog::AddSelectedUsers);
  connect(Add1, &QAction::triggered, this, &TEditGroupUsersDialog::AddSelectedUsers);
  connect(removeUsersButton, &QPushButton::clicked, this, &TEditGroupUsersDialog::RemoveSelectedUsers);
  connect(RemoveFromGroup1, &QAction::triggered, this, &TEditGroupUsersDialog::RemoveSelectedUsers);
  // The row index is ignored; the move acts on the grid's current selection.
  OnRowDoubleClicked(allUsersStringGrid, [this](int) { AddSelectedUsers(); });
  OnRowDoubleClicked(groupUsersStringGrid, [this](int) { RemoveSelectedUsers(); });
  connect(addButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

  // Two equal columns with the move buttons between them; the grids take the height.
  auto* left = new QVBoxLayout;
  left->setSpacing(0);
  left->addWidget(topGroupUsersPanel);
  left->addWidget(groupUsersStringGrid, 1);
  auto* middle = new QVBoxLayout;
  middle->addStretch();
  middle->addWidget(addUsersButton);
  middle->addWidget(removeUsersButton);
  middle->addStretch();
  auto* right = new QVBoxLayout;
  right->setSpacing(0);
  right->addWidget(topAllUsersPanel);
  right->addWidget(allUsersStringGrid, 1);
  auto* grids = new QHBoxLayout;
  grids->addLayout(left, 1);
  grids->addLayout(middle);
  grids->addLayout(right, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(addButton);
  buttons->addWidget(cancelButton);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grids, 1);
  layout->addLayout(buttons);
  resize(561, 372);
}

void TEditGroupUsersDialog::Prepare(const TUserIds& ids) {
  // A copy: the moves change FUserIds, not the caller's list, until the caller reads it back.
  FUserIds = ids;
  Recompute();
  FillGrids();
}

void TEditGroupUsersDialog::Recompute() {
  // Both sets are fetched again after every change, so each grid always reflects FUserIds.
  FUsersIn = FDatabase.GetUsersByIds(FUserIds);
  FUsersNotIn = FDatabase.GetUsersNotInIds(FUserIds);
}

void TEditGroupUsersDialog::FillGrids() {
  FInModel->SetRows(UserRows(FUsersIn));
  FNotInModel->SetRows(UserRows(FUsersNotIn));
}

void TEditGroupUsersDialog::AddSelectedUsers() {
  // With an empty right grid there is nothing to add, and the reload is skipped.
  if (FUsersNotIn.empty()) return;
  for (int row : SelectedRows(allUsersStringGrid)) {
    // Rows past the end of FUsersNotIn are skipped. Example: with FUserIds {3, 7} and right-hand
    // row 0 holding user 5, the list becomes {3, 7, 5}, and after Recompute user 5 shows on the
    // left.
    if (row < static_cast<int>(FUsersNotIn.size())) FUserIds.push_back(FUsersNotIn[static_cast<size_t>(row)].userId);
  }
  Recompute();
  FillGrids();
}

void TEditGroupUsersDialog::RemoveSelectedUsers() {
  if (FUsersIn.empty()) return;
  // The ids to drop are collected before FUserIds changes.
  TUserIds removed;
  for (int row : SelectedRows(groupUsersStringGrid)) {
    if (row < static_cast<int>(FUsersIn.size())) removed.push_back(FUsersIn[static_cast<size_t>(row)].userId);
  }
  // Every occurrence of each removed id goes, and the rest keep their order: {3, 7, 5} without
  // user 7 gives {3, 5}.
  std::erase_if(FUserIds, [&](int32_t id) { return std::find(removed.begin(), removed.end(), id) != removed.end(); });
  Recompute();
  FillGrids();
}
