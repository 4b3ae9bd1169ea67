/*
 * Holds the pieces the user, group and command editors share. TRuleMessage collects every failed
 * rule behind one header, and the two alias tests feed it. NewAddCancelBar builds the Add and
 * Cancel buttons. NewUsersGrid makes a read-only grid that selects whole rows. FillUsersGrid
 * writes each user's id into column 0 under Qt::UserRole, and SelectedUserId reads that id back
 * from the top selected row.
 */
#include "uEditorRules.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>

#include "uQtText.h"

// A passing rule leaves both the flag and the text alone. The header already ends in CR LF and
// each failure adds another CR LF first, so the first rule follows an empty line.
void TRuleMessage::Check(bool failed, const std::string& text) {
  if (!failed) return;
  FFailed = true;
  FText += "\r\n" + text;
}

// An empty alias passes. For example "+12" and "7x" fail, while "x7" passes.
bool AliasStartsWithNumber(const std::string& alias) {
  return !alias.empty() && (alias[0] == '+' || (alias[0] >= '0' && alias[0] <= '9'));
}

// A lone "*" passes as the wildcard, "*ab" fails, and "a*" passes, because only a leading "*" is
// tested.
bool AliasMisusesWildcard(const std::string& alias) { return alias.size() > 1 && alias[0] == '*'; }

// Being the default button makes Enter press Add. Cancel has auto-default off, so giving it focus
// does not make it the Enter target. The layout has no parent, so the caller must add it to its
// own layout.
QHBoxLayout* NewAddCancelBar(QWidget* owner, QPushButton*& addButton, QPushButton*& cancelButton) {
  addButton = new QPushButton("Add", owner);
  addButton->setDefault(true);
  cancelButton = new QPushButton("Cancel", owner);
  cancelButton->setAutoDefault(false);
  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  bar->addWidget(addButton);
  bar->addWidget(cancelButton);
  return bar;
}

// Contiguous selection keeps the selected rows one block, whose top row SelectedUserId reads.
// ActionsContextMenu shows the actions added to the grid as its menu. Rows are one text line plus
// 8 pixels high.
QTableWidget* NewUsersGrid(QWidget* parent) {
  auto* grid = new QTableWidget(0, 4, parent);
  grid->setHorizontalHeaderLabels({"Alias", "Name", "E-Mail", "Phone Number"});
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::ContiguousSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->verticalHeader()->hide();
  grid->setWordWrap(false);
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 8);
  grid->horizontalHeader()->setStretchLastSection(true);
  grid->setContextMenuPolicy(Qt::ActionsContextMenu);
  return grid;
}

void FillUsersGrid(QTableWidget* grid, const TUsers& users) {
  // Sorting is switched off first so that Qt does not re-sort rows while items are being set one
  // by one.
  grid->setSortingEnabled(false);
  grid->clearContents();
  // A previous empty fill left row 0 spanning every column, and that span must go before data rows
  // are set.
  grid->clearSpans();
  // The text row gets no Qt::UserRole data, so SelectedUserId returns false on it. Every column
  // but the stretched last one is set to 100 pixels.
  if (users.empty()) {
    grid->setRowCount(1);
    grid->setItem(0, 0, new QTableWidgetItem(kNoUsersDefined));
    grid->setSpan(0, 0, 1, grid->columnCount());
    for (int column = 0; column + 1 < grid->columnCount(); ++column) grid->setColumnWidth(column, 100);
    return;
  }
  grid->setRowCount(static_cast<int>(users.size()));
  int row = 0;
  for (const TUser& user : users) {
    // The fields in column order, so column c takes texts[c].
    const std::string* texts[] = {&user.userAlias, &user.userName, &user.userMail, &user.userPhone};
    for (int column = 0; column < 4; ++column) grid->setItem(row, column, new QTableWidgetItem(ToQString(*texts[column])));
    // Only column 0 carries the id, and SelectedUserId reads only that column.
    grid->item(row, 0)->setData(Qt::UserRole, user.userId);
    ++row;
  }
  grid->resizeColumnsToContents();
}

// The smallest topRow over all ranges is used. For example, ranges over rows 5..7 and 2..3 give 2.
// With no selection the current row is used instead. On false, userId keeps its old value.
bool SelectedUserId(const QTableWidget* grid, int32_t& userId) {
  const QList<QTableWidgetSelectionRange> ranges = grid->selectedRanges();
  int top = -1;
  for (const auto& range : ranges) top = top < 0 ? range.topRow() : std::min(top, range.topRow());
  if (top < 0) top = grid->currentRow();
  const QTableWidgetItem* item = top >= 0 ? grid->item(top, 0) : nullptr;
  // The "No users defined..." row and a missing item both have no valid Qt::UserRole data.
  if (!item || !item->data(Qt::UserRole).isValid()) return false;
  userId = item->data(Qt::UserRole).toInt();
  return true;
}
