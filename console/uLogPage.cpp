/*
 * Builds the log page's grid over a TLogTableModel, plus its popup menu, and sends each action to
 * the page's methods. RefreshLog asks the page's TLogCache for what the log file gained since the
 * last call. It then hands the cache and that refresh result to the model's Sync, so the cache and
 * the model's rows must change together and only through these calls. Reset empties both. Opening
 * an entry goes through the viewer given to SetViewer. Clearing the log asks the service first and
 * deletes the file here only when the service cannot be reached.
 */
#include "uLogPage.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "uControlClient.h"
#include "uGridSelection.h"
#include "uKavreloUtils.h"
#include "uLogFile.h"
#include "uLogTableModel.h"
#include "uMessageBoxes.h"
#include "uPageGrid.h"
#include "uQtText.h"
#include "uSettings.h"
#include "uViewLogMessageForm.h"

TLogPage::TLogPage(TMessageBoxes& boxes, TControlClient& client, QWidget* parent)
    : QWidget(parent), FBoxes(boxes), FClient(client) {
  setObjectName("LogPage");
  Model = new TLogTableModel(this);
  // Contiguous selection keeps the selected rows in one block, which SelectionText and the top-row
  // actions read.
  logStringGrid = NewPageGrid(this, "logStringGrid", "Log", Model, QAbstractItemView::ContiguousSelection);
  logStringGrid->verticalHeader()->setDefaultSectionSize(20);
  // The event column holds only an image, so it gets a narrow width.
  logStringGrid->setColumnWidth(TLogTableModel::colEvent, 24);
  logStringGrid->setColumnWidth(TLogTableModel::colTime, 140);
  logStringGrid->setColumnWidth(TLogTableModel::colMessage, 309);

  logPopup = new QMenu(this);
  logPopup->setObjectName("logPopup");
  OpenMenuItem = logPopup->addAction("Open");
  QFont bold = OpenMenuItem->font();
  bold.setBold(true);
  OpenMenuItem->setFont(bold);
  CopytoClipboard1 = logPopup->addAction("Copy to Clipboard");
  CopytoClipboard1->setShortcut(QKeySequence("Ctrl+C"));
  ClearLogMenuItem = logPopup->addAction("Clear Log");
  RefreshMenuItem = logPopup->addAction("Refresh");
  RefreshMenuItem->setShortcut(QKeySequence(Qt::Key_F5));
  // The shortcuts work while the grid has the focus, not only in the open menu.
  for (QAction* action : {CopytoClipboard1, RefreshMenuItem}) {
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(action);
  }
  // Open acts on the top selected row, the same row a double click passes for the row it hits.
  connect(OpenMenuItem, &QAction::triggered, this, [this] { OpenLogMessage(TopSelectedRow(logStringGrid)); });
  connect(CopytoClipboard1, &QAction::triggered, this, &TLogPage::CopytoClipboard1Click);
  connect(ClearLogMenuItem, &QAction::triggered, this, &TLogPage::ClearLogMenuItemClick);
  connect(RefreshMenuItem, &QAction::triggered, this, &TLogPage::RefreshLog);
  InstallContextMenu(logStringGrid, logPopup);
  OnRowDoubleClicked(logStringGrid, [this](int row) { OpenLogMessage(row); });
  // activated also covers the keyboard's activation of a row; an invalid index opens nothing.
  connect(logStringGrid, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
    if (index.isValid()) OpenLogMessage(index.row());
  });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(logStringGrid);
}

void TLogPage::SetViewer(TViewLogMessageForm* viewer) {
  FViewer = viewer;
  // The viewer gets the grid so it can step through the page's rows; without a viewer,
  // OpenLogMessage returns false.
  if (FViewer) FViewer->SetGrid(logStringGrid);
}

void TLogPage::RefreshLog() {
  const auto refresh = FCache.Refresh(GlobalSettings.LogFilePath);
  // NoFolder and Failed leave the cache untouched, so there is nothing to sync. NoFile and Read go
  // on to Sync, since the cache's records changed or may have.
  if (refresh.State == TLogCache::TRefreshState::NoFolder || refresh.State == TLogCache::TRefreshState::Failed)
    return;
  Model->Sync(FCache, refresh);
}

void TLogPage::Reset() {
  // Cache and model are cleared together. Sync works from Added and from size differences against
  // the cache, so clearing only one would put the rows out of step with the records.
  FCache.Clear();
  Model->Clear();
}

bool TLogPage::OpenLogMessage(int row) {
  // ShowRow decides whether the row holds an entry; only then is the window shown, raised and
  // focused.
  if (!FViewer || !FViewer->ShowRow(row)) return false;
  FViewer->show();
  FViewer->raise();
  FViewer->activateWindow();
  return true;
}

QString TLogPage::SelectionText() const {
  std::string text;
  // Rows the model has no record for are skipped, so the text can have fewer lines than rows are
  // selected. Each line is time, event text in brackets, message, a dash and the cleaned details,
  // ended by CR LF.
  for (int row : SelectedRows(logStringGrid)) {
    const auto record = Model->Record(row);
    if (!record) continue;
    text += record->TimeText + " (" + EventCodeText(record->EventType) + ") " + record->MessageText + " - " +
            CleanText(record->Details) + "\r\n";
  }
  return ToQString(text);
}

void TLogPage::CopytoClipboard1Click() { QApplication::clipboard()->setText(SelectionText()); }

void TLogPage::ClearLogMenuItemClick() {
  // With the service reachable, the service clears the file itself; the grid is not touched here
  // and a later RefreshLog sees the cleared file.
  if (FClient.ConnectToService()) {
    FClient.SendCommand(ClearLogCommand());  // a failed write is passed over, as the service may be stopping
    FClient.DisconnectFromService();
    return;
  }
  // No service: delete the file here. A file that is not there is already clear.
  const std::string name = LogFileNameIn(GlobalSettings.LogFilePath);
  // A missing file counts as already clear. Any other failure shows the file name with the
  // system's error text in an error box.
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    FBoxes.MessageDlg(this, TMsgDlgType::mtError,
                      "Unable to clear logfile.\r\nKavrelo inteface was unable to connect to the service (tcp winsock "
                      "connection),\r\nAttempt to clear logfile directly from interface failed with the following "
                      "message:\r\n" +
                          ToQString(name + ": " + std::strerror(errno)),
                      mbOK);
  }
}
