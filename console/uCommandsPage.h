#pragma once
// The Commands page of the main window: the commands grid with its loader,
// its context menu (open/edit, remove, new), the command editor runs that set
// the service's commands reload flag, and the pane with the last execution of
// the selected command. Rows carry the command's id and are resolved against
// the database module's current list before use, so a reload never leaves a
// row pointing at a replaced command. User-interface thread only.

#include <QObject>
#include <optional>
#include <vector>

#include "uGridModel.h"
#include "uKavreloUtils.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QTableView;
class QWidget;
class TDmGUIDatabase;
class TEditCommandDialog;
class TMessageBoxes;

class TCommandsPage : public QObject {
  Q_OBJECT
 public:
  // Fills `page` (a page with a vertical layout, its header on top) with the
  // grid and the last-execution pane.
  TCommandsPage(TDmGUIDatabase& database, TMessageBoxes& boxes, QWidget* page);

  // The editor the page opens; created by the start-up after the page.
  void SetEditor(TEditCommandDialog* editor) { FEditor = editor; }

  static std::vector<TGridColumn> CommandColumns();

  // Reloads the grid from the database module, then shows the pane for the
  // top selected row.
  void RefreshCommands();
  // New command through the editor; on OK the service is told to reload and
  // the grid is reloaded.
  void NewCommand();
  // Edits the command of the top selected row; nothing when that row shows
  // no command.
  void EditCommand();
  // Removes the selected command after a confirmation.
  void RemoveCommand();
  // The last-execution pane for a grid row (-1: none).
  void commandsGridRowChanging(int row);

  // The command of the top selected row, looked up in the current list.
  std::optional<TCommand> SelectedCommand() const;

  QTableView* commandsGrid;
  TGridModel* CommandsModel;
  QMenu* commandsPopup;
  QAction* editCommandMenuItem;
  QAction* Remove1;
  QAction* newCommandMenuItem;
  QWidget* exeDetailsPanel;
  QWidget* lastExecutionPanel;
  QWidget* notExecutedPanel;
  QLabel* commandInfoLabel;
  QLineEdit* lastExecutionTimeField;
  QLineEdit* lastExecutionMessageField;
  QLineEdit* lastExecutionReturnField;
  QLineEdit* lastExecutionFromField;

 private:
  // The editor for a new command (null) or for the given one; true on OK.
  bool RunCommandEditor(const TCommand* command);
  // Tells the service to reload the commands (a refused store write is
  // shown) and reloads the grid.
  void SignalCommandsChanged();
  std::optional<TCommand> CommandOfRow(int row) const;
  QWidget* DialogOwner() const;

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  QWidget* FPage;
  TEditCommandDialog* FEditor = nullptr;
};
