/*
 * Builds and runs the Commands page: a single-selection grid of commands, its context menu, and a
 * pane below that shows the last execution of the chosen command. RefreshCommands copies the
 * database module's LoadedCommands into grid rows that hold only each command's id. CommandOfRow
 * looks that id up again in the current list on every use and returns a copy. New and edited
 * commands go through the editor given to SetEditor; on OK the service is told to reload and the
 * grid is rebuilt. Row changes, clicks, context-menu rows and reloads all end in
 * commandsGridRowChanging, which switches the pane.
 */
#include "uCommandsPage.h"

#include <QAction>
#include <QFormLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QStackedLayout>
#include <QTableView>
#include <QVBoxLayout>

#include "Registry.h"
#include "uDateTime.h"
#include "uDmGUIDatabase.h"
#include "uEditCommandDialog.h"
#include "uGridObjects.h"
#include "uGridSelection.h"
#include "uMessageBoxes.h"
#include "uPageGrid.h"
#include "uQtText.h"
#include "uSettings.h"
#include "uStoreAccess.h"
#include "uViewerParts.h"

std::vector<TGridColumn> TCommandsPage::CommandColumns() {
  std::vector<TGridColumn> columns(4);
  // The rows RefreshCommands builds fill these four columns in this order, so a new column needs a
  // matching cell there too.
  columns[0] = {QStringLiteral("Alias"), TGridColumnKind::gcText, 137, {}, {}};
  columns[1] = {QStringLiteral("Executable"), TGridColumnKind::gcText, 127, {}, {}};
  columns[2] = {QStringLiteral("Arguments"), TGridColumnKind::gcText, 90, {}, {}};
  columns[3] = {QStringLiteral("Startup State"), TGridColumnKind::gcText, 87, {}, {}};
  return columns;
}

TCommandsPage::TCommandsPage(TDmGUIDatabase& database, TMessageBoxes& boxes, QWidget* page)
    : QObject(page), FDatabase(database), FBoxes(boxes), FPage(page) {
  setObjectName("CommandsPage");

  CommandsModel = new TGridModel(CommandColumns(), this);
  CommandsModel->SetInitialSort(0, Qt::AscendingOrder);
  commandsGrid = NewPageGrid(page, "commandsGrid", "Commands", CommandsModel, QAbstractItemView::SingleSelection);
  page->layout()->addWidget(commandsGrid);
  // A double click ignores the clicked index and edits the top selected or current row.
  connect(commandsGrid, &QTableView::doubleClicked, this, [this](const QModelIndex&) { EditCommand(); });

  commandsPopup = NewGridMenu("commandsPopup", commandsGrid);
  editCommandMenuItem = AddMenuItem(commandsPopup, "editCommandMenuItem", "Open/Edit", true);
  Remove1 = AddMenuItem(commandsPopup, "Remove1", "Remove", false, QKeySequence::Delete);
  commandsPopup->addSeparator();
  newCommandMenuItem = AddMenuItem(commandsPopup, "newCommandMenuItem", "New Command");
  AddGridShortcut(commandsGrid, Remove1);
  // Three routes keep the pane in step with the grid: the context menu's row, a change of current
  // row, and a plain click, which uses the top selected row.
  InstallContextMenu(commandsGrid, commandsPopup, [this](int row) { commandsGridRowChanging(row); });
  connect(commandsGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { commandsGridRowChanging(current.row()); });
  connect(commandsGrid, &QAbstractItemView::clicked, this,
          [this] { commandsGridRowChanging(TopSelectedRow(commandsGrid)); });
  connect(editCommandMenuItem, &QAction::triggered, this, &TCommandsPage::EditCommand);
  connect(Remove1, &QAction::triggered, this, &TCommandsPage::RemoveCommand);
  connect(newCommandMenuItem, &QAction::triggered, this, &TCommandsPage::NewCommand);

  exeDetailsPanel = new QWidget(page);
  exeDetailsPanel->setObjectName("exeDetailsPanel");
  auto* paneLayout = new QVBoxLayout(exeDetailsPanel);
  paneLayout->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel("  [Last Execution]", exeDetailsPanel);
  title->setObjectName("exeDetailsTitle");
  title->setFrameShape(QFrame::StyledPanel);
  paneLayout->addWidget(title);
  // The stack must stay the second item of the pane layout, after the title, because
  // commandsGridRowChanging fetches it as itemAt(1) and casts it.
  auto* stack = new QStackedLayout;
  lastExecutionPanel = new QWidget(exeDetailsPanel);
  lastExecutionPanel->setObjectName("lastExecutionPanel");
  auto* fields = new QFormLayout(lastExecutionPanel);
  lastExecutionTimeField = ReadOnlyField("lastExecutionTimeField", "Time", lastExecutionPanel);
  lastExecutionMessageField = ReadOnlyField("lastExecutionMessageField", "Message", lastExecutionPanel);
  lastExecutionReturnField = ReadOnlyField("lastExecutionReturnField", "Return", lastExecutionPanel);
  lastExecutionFromField = ReadOnlyField("lastExecutionFromField", "From", lastExecutionPanel);
  fields->addRow("Time", lastExecutionTimeField);
  fields->addRow("Message", lastExecutionMessageField);
  fields->addRow("Return", lastExecutionReturnField);
  fields->addRow("From", lastExecutionFromField);
  notExecutedPanel = new QWidget(exeDetailsPanel);
  notExecutedPanel->setObjectName("notExecutedPanel");
  auto* notExecutedLayout = new QVBoxLayout(notExecutedPanel);
  commandInfoLabel = new QLabel("Selected command has not been executed", notExecutedPanel);
  commandInfoLabel->setObjectName("commandInfoLabel");
  notExecutedLayout->addWidget(commandInfoLabel);
  notExecutedLayout->addStretch();
  stack->addWidget(lastExecutionPanel);
  stack->addWidget(notExecutedPanel);
  // The pane shows the not-executed panel until a row is chosen.
  stack->setCurrentWidget(notExecutedPanel);
  paneLayout->addLayout(stack);
  page->layout()->addWidget(exeDetailsPanel);
}

QWidget* TCommandsPage::DialogOwner() const { return FPage->window(); }

// ---------------------------------------------------------------- loader

void TCommandsPage::RefreshCommands() {
  std::string msg;
  // On a failed load the grid gets the error text instead of new rows; the selection and the pane
  // are still updated below.
  if (!FDatabase.LoadCommands(msg)) {
    CommandsModel->SetMessage(ToQString(msg));
  } else {
    std::vector<TGridRow> gridRows;
    gridRows.reserve(FDatabase.LoadedCommands.size());
    for (const TCommand& command : FDatabase.LoadedCommands) {
      TGridRow row;
      row.Cells = {TGridCell::OfText(ToQString(command.commandAlias)),
                   TGridCell::OfText(ToQString(command.commandExecutable)),
                   TGridCell::OfText(ToQString(command.commandArguments)),
                   TGridCell::OfText(ToQString(WindowStateText(command.startupState)))};
      // The row keeps only the id, and CommandOfRow resolves it against LoadedCommands on each
      // use.
      row.Object = QVariant::fromValue(TCommandRowObj{command.commandId});
      gridRows.push_back(std::move(row));
    }
    CommandsModel->SetRows(std::move(gridRows));
  }
  // After a load the first row is selected when nothing is; the pane then follows the top selected
  // row or, lacking one, the current row.
  SelectFirstRowIfNone(commandsGrid);
  commandsGridRowChanging(TopSelectedOrCurrentRow(commandsGrid));
}

// ---------------------------------------------------------------- lookups

std::optional<TCommand> TCommandsPage::CommandOfRow(int row) const {
  const QVariant object = CommandsModel->Object(row);
  // A row whose object is not a TCommandRowObj, or whose id is no longer in LoadedCommands, gives
  // no command; the search is linear and takes the first matching id.
  if (!object.canConvert<TCommandRowObj>()) return std::nullopt;
  const int32_t id = object.value<TCommandRowObj>().commandId;
  for (const TCommand& command : FDatabase.LoadedCommands)
    if (command.commandId == id) return command;
  return std::nullopt;
}

std::optional<TCommand> TCommandsPage::SelectedCommand() const { return CommandOfRow(TopSelectedRow(commandsGrid)); }

// ---------------------------------------------------------------- editing

bool TCommandsPage::RunCommandEditor(const TCommand* command) {
  // Without an editor set through SetEditor nothing opens, and the result counts as cancelled.
  if (!FEditor) return false;
  if (command) {
    FEditor->PrepareEdit(*command);
  } else {
    FEditor->PrepareNew();
  }
  // Only Accepted counts; closing the editor any other way leaves the commands and the service
  // untouched.
  return FEditor->exec() == QDialog::Accepted;
}

void TCommandsPage::SignalCommandsChanged() {
  try {
    SignalReloadCommands(true);
  } catch (const platform::registry::StoreError& error) {
    FBoxes.MessageDlg(DialogOwner(), TMsgDlgType::mtError, StoreWriteFailedText(error.what()), mbOK);
  }
  // The grid is reloaded even when the store write was refused.
  RefreshCommands();
}

void TCommandsPage::NewCommand() {
  if (RunCommandEditor(nullptr)) SignalCommandsChanged();
}

void TCommandsPage::EditCommand() {
  // A copy: the editor's OK reloads the list.
  const auto command = CommandOfRow(TopSelectedOrCurrentRow(commandsGrid));
  if (command && RunCommandEditor(&*command)) SignalCommandsChanged();
}

void TCommandsPage::RemoveCommand() {
  const auto command = SelectedCommand();
  if (!command) return;
  // Nothing is deleted unless the answer is Yes.
  if (FBoxes.MessageDlg(DialogOwner(), TMsgDlgType::mtConfirmation,
                        "Are you sure you want to remove the command '" + ToQString(command->commandAlias) +
                            "' permanently?",
                        mbYes | mbNo) != TModalResult::mrYes)
    return;
  // Deletes by id, tells the service to reload, then rebuilds the grid from the database.
  FDatabase.DeleteCommand(command->commandId);
  SignalReloadCommands(true);
  RefreshCommands();
}

// ---------------------------------------------------------------- last execution

void TCommandsPage::commandsGridRowChanging(int row) {
  auto* stack = static_cast<QStackedLayout*>(exeDetailsPanel->layout()->itemAt(1)->layout());
  const auto command = CommandOfRow(row);
  // An empty lastExecutionPhone counts as never executed, even when the other last-execution
  // values are set.
  if (command && !command->lastExecutionPhone.empty()) {
    lastExecutionTimeField->setText(ToQString(DateTimeText(command->lastExecutionTime)));
    lastExecutionMessageField->setText(ToQString(CleanText(command->lastExecutionMessage)));
    lastExecutionReturnField->setText(ToQString(command->lastExecutionReturnVal));
    lastExecutionFromField->setText(ToQString(command->lastExecutionPhone));
    stack->setCurrentWidget(lastExecutionPanel);
    return;
  }
  // Row -1, or a row with no resolvable command, reads "No command selected"; a known command
  // without a phone reads as not executed.
  commandInfoLabel->setText(command ? "Selected command has not been executed" : "No command selected");
  stack->setCurrentWidget(notExecutedPanel);
}
