/*
 * Shared selection helpers for QTableView grids. SelectedRows turns the selection into sorted row
 * numbers, on which the "top row" queries build. InstallContextMenu combines an event filter,
 * which swallows right presses, with a custom context-menu handler that decides whether the click
 * keeps the selection or selects the clicked row alone before the menu pops up.
 */
#include "uGridSelection.h"

#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMouseEvent>
#include <algorithm>

namespace {

// Keeps a right press from changing the selection itself, so a right click
// inside a range keeps the range; the context menu event then applies the rule.
class TRightPressFilter : public QObject {
 public:
  using QObject::QObject;
  // Returning true stops the view from seeing the right press or double click at all. The context
  // menu still comes as its own event. Every other event passes on.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
      if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

std::vector<int> SelectedRows(const QTableView* grid) {
  std::vector<int> rows;
  if (!grid->selectionModel()) return rows;
  // selectedRows() lists only fully selected rows, in no set order, so the rows are sorted to make
  // front() the top row.
  for (const QModelIndex& index : grid->selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

int TopSelectedRow(const QTableView* grid) {
  const auto rows = SelectedRows(grid);
  return rows.empty() ? -1 : rows.front();
}

int TopSelectedOrCurrentRow(const QTableView* grid) {
  const int top = TopSelectedRow(grid);
  // Falls back to the current row only when no row is selected.
  if (top < 0 && grid->currentIndex().isValid()) return grid->currentIndex().row();
  return top;
}

void SelectFirstRowIfNone(QTableView* grid) {
  // An empty model is left alone. Otherwise row 0 becomes current and fully selected in one call.
  if (grid->model()->rowCount() > 0 && !grid->selectionModel()->hasSelection())
    grid->selectionModel()->setCurrentIndex(grid->model()->index(0, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void SelectOnlyRow(QTableView* grid, int row) {
  auto* selection = grid->selectionModel();
  if (!selection) return;
  // An out-of-range row, including -1, clears the selection but leaves the current index where it
  // was.
  if (row < 0 || row >= grid->model()->rowCount()) {
    selection->clearSelection();
    return;
  }
  const QModelIndex index = grid->model()->index(row, 0);
  selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void InstallContextMenu(QTableView* grid, QMenu* menu, std::function<void(int row)> selectedAlone) {
  // The filter is made a child of the grid, so it is deleted with the grid. It sits on the
  // viewport because that widget receives the mouse presses.
  grid->viewport()->installEventFilter(new TRightPressFilter(grid));
  grid->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(grid, &QWidget::customContextMenuRequested, grid,
                   [grid, menu, selectedAlone = std::move(selectedAlone)](const QPoint& pos) {
                     const QModelIndex index = grid->indexAt(pos);
                     if (index.isValid()) {
                       const auto rows = SelectedRows(grid);
                       // A right click on a row outside the selection selects that row alone and
                       // tells the caller. A click inside the selection keeps it unchanged.
                       if (std::find(rows.begin(), rows.end(), index.row()) == rows.end()) {
                         SelectOnlyRow(grid, index.row());
                         if (selectedAlone) selectedAlone(index.row());
                       }
                     }
                     // customContextMenuRequested gives pos in viewport coordinates, so it is
                     // mapped from the viewport rather than from the grid.
                     menu->popup(grid->viewport()->mapToGlobal(pos));
                   });
}

void OnRowDoubleClicked(QTableView* grid, std::function<void(int row)> open) {
  QObject::connect(grid, &QAbstractItemView::doubleClicked, grid,
                   [open = std::move(open)](const QModelIndex& index) {
                     // A double click off any cell gives an invalid index and runs nothing.
                     if (index.isValid()) open(index.row());
                   });
}
