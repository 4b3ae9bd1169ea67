#pragma once
// Selection rules the console's grids share: rows chosen as a contiguous
// range, the top of that range as "the selected row", and the right click
// that keeps a selection when it lands inside it and selects the clicked row
// alone otherwise, before the grid's context menu opens.
// User-interface thread only.

#include <QTableView>
#include <functional>
#include <vector>

class QMenu;

// The rows of the selection, top to bottom; empty when nothing is selected.
std::vector<int> SelectedRows(const QTableView* grid);
// The top row of the selection; -1 when nothing is selected.
int TopSelectedRow(const QTableView* grid);
// The top row of the selection, else the current row; -1 when neither.
int TopSelectedOrCurrentRow(const QTableView* grid);
// Selects exactly one row and makes it current; -1 clears the selection.
void SelectOnlyRow(QTableView* grid, int row);
// Selects the first row when nothing is selected, so a preview has a row.
void SelectFirstRowIfNone(QTableView* grid);

// Gives the grid its context menu with the right-click rule. `selectedAlone`,
// when set, runs after a right click selected a row alone (the preview
// follows), before the menu opens. A right click on no row opens the menu on
// the current selection.
void InstallContextMenu(QTableView* grid, QMenu* menu, std::function<void(int row)> selectedAlone = {});

// Runs `open` with the row of a double click on a data row.
void OnRowDoubleClicked(QTableView* grid, std::function<void(int row)> open);
