// The three page loaders of the main window (inbox, outbox, commands) and the
// command operations it holds.

#include <QItemSelectionModel>
#include <QTableView>

#include "Registry.h"
#include "uGridObjects.h"
#include "uKavreloBaseForm.h"
#include "uQtText.h"
#include "uSettings.h"
#include "uStoreAccess.h"
#include "uUtf8.h"

namespace {

// The system's date-time text.
const QString kDateTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
// The outbox's status time.
const QString kStatusTimeFormat = QStringLiteral("dd/MM/yyyy hh:mm:ss");

// The top row of the grid's selection; -1 when nothing is selected.
int TopSelectedRow(const QTableView* grid) {
  // Takes the lowest row index among the selected rows; for example, rows 4 and 2 selected give 2.
  int top = -1;
  for (const QModelIndex& index : grid->selectionModel()->selectedRows())
    if (top < 0 || index.row() < top) top = index.row();
  // With no selected row the current index's row is used, so a grid with only a cursor still
  // yields a row.
  if (top < 0 && grid->currentIndex().isValid()) top = grid->currentIndex().row();
  return top;
}

// Selects the first row when nothing is selected, so the preview has a row.
void SelectFirstRowIfNone(QTableView* grid) {
  // Does nothing on an empty grid or when a selection exists, so a reload keeps the user's row.
  // Otherwise row 0 becomes current and is selected as a whole row.
  if (grid->model()->rowCount() > 0 && !grid->selectionModel()->hasSelection())
    grid->selectionModel()->setCurrentIndex(grid->model()->index(0, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

}  // namespace

std::vector<TGridColumn> TBaseForm::InboxColumns() {
  // Each column gives a title, a kind, a width, a display format and an optional formatter;
  // Received shows its date-time in the system format.
  std::vector<TGridColumn> columns(3);
  columns[0] = {QStringLiteral("Received"), TGridColumnKind::gcDateTime, 134, kDateTimeFormat, {}};
  columns[1] = {QStringLiteral("From Phone"), TGridColumnKind::gcText, 95, {}, {}};
  columns[2] = {QStringLiteral("First Line of Message"), TGridColumnKind::gcText, 212, {}, {}};
  return columns;
}

std::vector<TGridColumn> TBaseForm::OutboxColumns() {
  std::vector<TGridColumn> columns(5);
  columns[0] = {QStringLiteral("From"), TGridColumnKind::gcText, 128, {}, {}};
  columns[1] = {QStringLiteral("To Phone"), TGridColumnKind::gcText, 70, {}, {}};
  columns[2] = {QStringLiteral("Status Time"), TGridColumnKind::gcDateTime, 113, kStatusTimeFormat, {}};
  // The cell keeps the status as an integer; the formatter narrows it to 32 bits and shows the
  // text OutboxStatusText gives for it.
  columns[3] = {QStringLiteral("Status"), TGridColumnKind::gcInteger, 101, {},
                [](std::int64_t status) {
                  return ToQString(TDmGUIDatabase::OutboxStatusText(static_cast<int32_t>(status)));
                }};
  columns[4] = {QStringLiteral("Body"), TGridColumnKind::gcText, 29, {}, {}};
  return columns;
}

std::vector<TGridColumn> TBaseForm::CommandColumns() {
  std::vector<TGridColumn> columns(4);
  columns[0] = {QStringLiteral("Alias"), TGridColumnKind::gcText, 137, {}, {}};
  columns[1] = {QStringLiteral("Executable"), TGridColumnKind::gcText, 127, {}, {}};
  columns[2] = {QStringLiteral("Arguments"), TGridColumnKind::gcText, 90, {}, {}};
  columns[3] = {QStringLiteral("Startup State"), TGridColumnKind::gcText, 87, {}, {}};
  return columns;
}

void TBaseForm::RefreshInbox() {
  std::string msg;
  // On a failed load the grid shows the error text instead of rows, and nothing is selected or
  // passed to the row handler.
  if (!FDatabase->RefreshInbox(msg)) {
    InboxModel->SetMessage(ToQString(msg));
    return;
  }
  const platform::odbc::Rows& rows = FDatabase->InboxRows();
  // Column positions are looked up by name once, so the loop reads cells by index and does not
  // depend on the query's column order.
  const size_t id = rows.Column("ID"), received = rows.Column("ReceiveTimeStamp");
  const size_t phone = rows.Column("PhoneNumber"), body = rows.Column("Body");
  std::vector<TGridRow> gridRows(rows.Count());
  for (size_t i = 0; i < rows.Count(); ++i) {
    TGridRow& row = gridRows[i];
    row.Cells = {TGridCell::OfDateTimeText(rows.Text(i, received)), TGridCell::OfText(ToQString(rows.Text(i, phone))),
                 TGridCell::OfText(ToQString(Utf8Left(rows.Text(i, body), 180)))};
    // The row carries only the message id, narrowed to 32 bits, as its object.
    row.Object = QVariant::fromValue(TInboxMessageObj{static_cast<int32_t>(rows.Integer(i, id))});
  }
  InboxModel->SetRows(std::move(gridRows));
  SelectFirstRowIfNone(inboxStringGrid);
  // The row handler is given the top selected row: row 0 on a grid that had no selection, or -1
  // when the grid has no rows.
  inboxStringGridRowChanging(TopSelectedRow(inboxStringGrid));
}

void TBaseForm::RefreshOutbox() {
  std::string msg;
  if (!FDatabase->RefreshOutbox(msg)) {
    OutboxModel->SetMessage(ToQString(msg));
    return;
  }
  const platform::odbc::Rows& rows = FDatabase->OutboxRows();
  const size_t id = rows.Column("ID"), messageId = rows.Column("MessageID"), from = rows.Column("FromAddress");
  const size_t phone = rows.Column("PhoneNumber"), statusTime = rows.Column("StatusTime");
  const size_t status = rows.Column("Status"), body = rows.Column("Body");
  std::vector<TGridRow> gridRows(rows.Count());
  for (size_t i = 0; i < rows.Count(); ++i) {
    TGridRow& row = gridRows[i];
    row.Cells = {TGridCell::OfText(ToQString(rows.Text(i, from))), TGridCell::OfText(ToQString(rows.Text(i, phone))),
                 TGridCell::OfDateTimeText(rows.Text(i, statusTime)),
                 TGridCell::OfNumber(rows.Integer(i, status)), TGridCell::OfText(ToQString(rows.Text(i, body)))};
    // Each outbox row carries both its own id and the message id.
    row.Object = QVariant::fromValue(TOutboxMessageObj{static_cast<int32_t>(rows.Integer(i, id)),
                                                       static_cast<int32_t>(rows.Integer(i, messageId))});
  }
  OutboxModel->SetRows(std::move(gridRows));
  SelectFirstRowIfNone(outboxStringGrid);
}

void TBaseForm::RefreshCommands() {
  std::string msg;
  // On failure the grid shows the error, but the selection step and the row handler below still
  // run in both cases, so on an empty grid the handler receives -1.
  if (!FDatabase->LoadCommands(msg)) {
    CommandsModel->SetMessage(ToQString(msg));
  } else {
    std::vector<TGridRow> gridRows;
    gridRows.reserve(FDatabase->LoadedCommands.size());
    for (const TCommand& command : FDatabase->LoadedCommands) {
      TGridRow row;
      row.Cells = {TGridCell::OfText(ToQString(command.commandAlias)),
                   TGridCell::OfText(ToQString(command.commandExecutable)),
                   TGridCell::OfText(ToQString(command.commandArguments)),
                   TGridCell::OfText(ToQString(WindowStateText(command.startupState)))};
      // The object holds only the command id; EditCommand resolves it against LoadedCommands, so a
      // row never points at a command that a reload replaced.
      row.Object = QVariant::fromValue(TCommandRowObj{command.commandId});
      gridRows.push_back(std::move(row));
    }
    CommandsModel->SetRows(std::move(gridRows));
  }
  SelectFirstRowIfNone(commandsGrid);
  commandsGridRowChanging(TopSelectedRow(commandsGrid));
}

void TBaseForm::SignalCommandsChanged() {
  try {
    // A failed write of the reload flag is reported in an error box, but the grid is refreshed
    // either way.
    SignalReloadCommands(true);
  } catch (const platform::registry::StoreError& error) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, StoreWriteFailedText(error.what()), mbOK);
  }
  RefreshCommands();
}

void TBaseForm::NewCommand() {
  // The service is signalled and the grid refreshed only when the editor ends with OK.
  if (RunCommandEditor(nullptr)) SignalCommandsChanged();
}

void TBaseForm::EditCommand() {
  // Without a valid object for the top row, nothing opens.
  const QVariant object = CommandsModel->Object(TopSelectedRow(commandsGrid));
  if (!object.isValid()) return;
  const int32_t id = object.value<TCommandRowObj>().commandId;
  // The id is looked up in the current list; an id that is no longer present opens nothing.
  for (const TCommand& command : FDatabase->LoadedCommands) {
    if (command.commandId != id) continue;
    const TCommand copy = command;  // the editor's OK reloads the list
    if (RunCommandEditor(&copy)) SignalCommandsChanged();
    return;
  }
}
