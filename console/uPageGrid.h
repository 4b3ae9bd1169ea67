#pragma once
// The one place the pages make their grids: a read-only table view of whole
// rows with the console's look, named for the tests and for accessibility.
// The caller places it.
// User-interface thread only.

#include <QAbstractItemView>

class QAbstractItemModel;
class QTableView;
class QWidget;
class TGridModel;

// How a grid of TGridModel rows sizes itself.
enum class TGridFit {
  gfFirstRows,  // alternating rows, Tab leaves the grid, the columns fit the
                // first rows shown, a text-only row spans the whole width
  gfFixed,      // the columns keep their initial widths
};

// A grid on any model: rows selected whole, nothing edited, no row header,
// the last column stretching.
QTableView* NewPageGrid(QWidget* parent, const char* name, const char* accessibleName, QAbstractItemModel* model,
                        QAbstractItemView::SelectionMode selection);

// A grid on TGridModel rows: as above, and sorted by a header click with the
// model's initial sort shown, the columns at their widths.
QTableView* NewPageGrid(QWidget* parent, const char* name, const char* accessibleName, TGridModel* model,
                        QAbstractItemView::SelectionMode selection, TGridFit fit = TGridFit::gfFirstRows);

class QAction;
class QKeySequence;
class QMenu;

// A grid's context menu, and its items: a default item is shown bold and
// is the menu's default action.
QMenu* NewGridMenu(const char* name, QWidget* grid);
QAction* AddMenuItem(QMenu* menu, const char* name, const char* text, bool isDefault = false);
QAction* AddMenuItem(QMenu* menu, const char* name, const char* text, bool isDefault, const QKeySequence& shortcut);
// The item's shortcut acts while the grid has the focus.
void AddGridShortcut(QTableView* grid, QAction* action);
