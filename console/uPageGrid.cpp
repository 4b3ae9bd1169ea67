/*
 * Creates the table views, context menus and menu items that the console's pages share. The basic
 * NewPageGrid sets read-only whole-row selection. The TGridModel overload adds sorting and column
 * widths taken from the model and, unless the grid is fixed, sizes its columns to the content of
 * the first loaded rows. Menu items are named, optionally made bold as the menu's default, and
 * given shortcuts that AddGridShortcut limits to the grid.
 */
#include "uPageGrid.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>

#include <algorithm>
#include <memory>

#include "uGridModel.h"

QTableView* NewPageGrid(QWidget* parent, const char* name, const char* accessibleName, QAbstractItemModel* model,
                        QAbstractItemView::SelectionMode selection) {
  auto* view = new QTableView(parent);
  view->setObjectName(name);
  view->setAccessibleName(accessibleName);
  view->setModel(model);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(selection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setWordWrap(false);
  view->verticalHeader()->hide();
  // Row height follows the font: a 14-pixel font gives 20-pixel rows.
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
  view->horizontalHeader()->setStretchLastSection(true);
  return view;
}

QTableView* NewPageGrid(QWidget* parent, const char* name, const char* accessibleName, TGridModel* model,
                        QAbstractItemView::SelectionMode selection, TGridFit fit) {
  QTableView* view = NewPageGrid(parent, name, accessibleName, static_cast<QAbstractItemModel*>(model), selection);
  // The indicator first: enabling sorting sorts by it at once.
  view->horizontalHeader()->setSortIndicator(model->SortColumn(), model->SortOrder());
  view->setSortingEnabled(true);
  for (int c = 0; c < model->columnCount(); ++c)
    view->setColumnWidth(c, model->Columns()[static_cast<size_t>(c)].Width);
  // Fixed grids keep the model's widths and skip the alternating colours and automatic sizing
  // below.
  if (fit == TGridFit::gfFixed) return view;
  view->setTabKeyNavigation(false);  // Tab leaves the grid; the arrows move in it
  view->setAlternatingRowColors(true);
  // Columns fit the first rows shown (at most 360 pixels; later widths are
  // the administrator's); the last column takes the rest.
  view->horizontalHeader()->setResizeContentsPrecision(200);
  // Shared by every copy of the lambda, so the automatic sizing happens once per grid.
  auto sized = std::make_shared<bool>(false);
  QObject::connect(model, &QAbstractItemModel::modelReset, view, [view, model, sized] {
    view->clearSpans();
    // A single row with no object behind it is stretched over all columns; spans are cleared
    // first, so a later reload with real rows shows normal cells.
    if (model->rowCount() == 1 && !model->HasObjects() && model->columnCount() > 1)
      view->setSpan(0, 0, 1, model->columnCount());
    // Sizing waits for the first reset that brings rows with objects; after that, resets leave the
    // widths as they are.
    if (*sized || !model->HasObjects()) return;
    *sized = true;
    for (int c = 0; c + 1 < model->columnCount(); ++c) {
      const int wanted = std::max(static_cast<QAbstractItemView*>(view)->sizeHintForColumn(c),
                                  view->horizontalHeader()->sectionSizeHint(c));
      // The larger of the content and header hints plus 8, kept between the model's width and 360.
      // With width 80, a hint of 120 gives 128, 50 gives 80 and 500 gives 360.
      view->setColumnWidth(c, std::clamp(wanted + 8, model->Columns()[static_cast<size_t>(c)].Width, 360));
    }
  });
  return view;
}

QMenu* NewGridMenu(const char* name, QWidget* grid) {
  // Parented to the grid, the menu is deleted with it.
  auto* menu = new QMenu(grid);
  menu->setObjectName(name);
  return menu;
}

QAction* AddMenuItem(QMenu* menu, const char* name, const char* text, bool isDefault) {
  return AddMenuItem(menu, name, text, isDefault, QKeySequence());
}

QAction* AddMenuItem(QMenu* menu, const char* name, const char* text, bool isDefault, const QKeySequence& shortcut) {
  QAction* action = menu->addAction(text);
  action->setObjectName(name);
  if (isDefault) {
    QFont bold = action->font();
    bold.setBold(true);
    action->setFont(bold);
    // Besides the bold font, the item becomes the menu's default action.
    menu->setDefaultAction(action);
  }
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  return action;
}

void AddGridShortcut(QTableView* grid, QAction* action) {
  // The action must be added to the grid for its shortcut to fire, and WidgetShortcut makes it
  // fire only while the grid has focus.
  action->setShortcutContext(Qt::WidgetShortcut);
  grid->addAction(action);
}
