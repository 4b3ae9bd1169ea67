/*
 * Wires the inbox and outbox tabs. Each tab gets a sorted grid over a TGridModel, a caption and
 * preview memo below it, and a popup menu. RefreshInbox and RefreshOutbox ask TDmGUIDatabase to
 * reload its rows, then rebuild the grid rows, each carrying the record's database ID as its
 * object. Previews, opening, reply, forward, resend and delete go from a grid row to that object
 * and look the record up by ID in the database's rows, so the grid's sort order does not decide
 * which record a row reaches. Resend goes to the service over the control connection and delete
 * goes to the database; both reload the lists afterwards. Reply and forward only emit signals.
 */
#include "uMessagePages.h"

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTableView>
#include <QVBoxLayout>

#include "uControlClient.h"
#include "uGridObjects.h"
#include "uGridSelection.h"
#include "uDmGUIDatabase.h"
#include "uMessageBoxes.h"
#include "uPageGrid.h"
#include "uQtText.h"
#include "uUtf8.h"
#include "uViewInboxMailForm.h"
#include "uViewOutboxMailForm.h"
#include "uViewerParts.h"

// Shown by ShowServiceNotReachable when the control connection to the service cannot be made.
const char kServiceNotReachable[] =
    "This operation is only enabled when the Kavrelo service is running.\r\nIf you are sure that the service is "
    "running already, make sure that your windows network settings\r\nare correct, and that no other application is "
    "making use of port 31222";

namespace {

// The system's date-time text.
const QString kDateTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
// The outbox's status time.
const QString kStatusTimeFormat = QStringLiteral("dd/MM/yyyy hh:mm:ss");

// The one confirmation text used by both delete actions.
const char kDeleteMessages[] = "Are you sure that you want to permanently delete the selected messages?";

QLabel* CaptionPanel(const char* name, const char* text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setFrameShape(QFrame::StyledPanel);
  return label;
}

// The shortcuts of a page's menu items work while the page has the focus.
void AddShortcuts(QWidget* page, std::initializer_list<QAction*> actions) {
  for (QAction* action : actions) {
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    page->addAction(action);
  }
}

// Reads a row's object as the given type. A row without one, or with an object of the other kind,
// gives nullopt, so callers stop early.
template <typename TObj>
std::optional<TObj> RowObject(TGridModel* model, int row) {
  const QVariant object = model->Object(row);
  if (!object.canConvert<TObj>()) return std::nullopt;
  return object.value<TObj>();
}

}  // namespace

std::vector<TGridColumn> TMessagePages::InboxColumns() {
  std::vector<TGridColumn> columns(3);
  // Column 0 is the receive time; its date-time format applies only to the date columns.
  columns[0] = {QStringLiteral("Received"), TGridColumnKind::gcDateTime, 134, kDateTimeFormat, {}};
  columns[1] = {QStringLiteral("From Phone"), TGridColumnKind::gcText, 95, {}, {}};
  columns[2] = {QStringLiteral("First Line of Message"), TGridColumnKind::gcText, 212, {}, {}};
  return columns;
}

std::vector<TGridColumn> TMessagePages::OutboxColumns() {
  std::vector<TGridColumn> columns(5);
  columns[0] = {QStringLiteral("From"), TGridColumnKind::gcText, 128, {}, {}};
  columns[1] = {QStringLiteral("To Phone"), TGridColumnKind::gcText, 70, {}, {}};
  columns[2] = {QStringLiteral("Status Time"), TGridColumnKind::gcDateTime, 113, kStatusTimeFormat, {}};
  // The status is kept as its number and shown through the database's text for that number.
  columns[3] = {QStringLiteral("Status"), TGridColumnKind::gcInteger, 101, {},
                [](std::int64_t status) {
                  return ToQString(TDmGUIDatabase::OutboxStatusText(static_cast<int32_t>(status)));
                }};
  columns[4] = {QStringLiteral("Body"), TGridColumnKind::gcText, 29, {}, {}};
  return columns;
}

TMessagePages::TMessagePages(TDmGUIDatabase& database, TMessageBoxes& boxes, TControlClient& client,
                             QWidget* inboxTab, QWidget* outboxTab)
    : QObject(inboxTab), FDatabase(database), FBoxes(boxes), FClient(client), FInboxTab(inboxTab) {
  setObjectName("MessagePages");

  // The grids, each under its page's header.
  InboxModel = new TGridModel(InboxColumns(), this);
  // Descending on column 0 puts the newest received message first.
  InboxModel->SetInitialSort(0, Qt::DescendingOrder);
  OutboxModel = new TGridModel(OutboxColumns(), this);
  // Column 2 is the status time, so the newest status change comes first.
  OutboxModel->SetInitialSort(2, Qt::DescendingOrder);
  inboxStringGrid =
      NewPageGrid(inboxTab, "inboxStringGrid", "Inbox", InboxModel, QAbstractItemView::ContiguousSelection);
  // The tabs must already carry a layout. The grid, caption and memo are appended to it in that
  // order.
  inboxTab->layout()->addWidget(inboxStringGrid);
  outboxStringGrid =
      NewPageGrid(outboxTab, "outboxStringGrid", "Outbox", OutboxModel, QAbstractItemView::ContiguousSelection);
  outboxTab->layout()->addWidget(outboxStringGrid);

  // Inbox: preview under the grid, the grid's menu.
  inboxMemoInfoPanel = CaptionPanel("inboxMemoInfoPanel", "  [Phone]", inboxTab);
  inboxMemo = new QPlainTextEdit(inboxTab);
  inboxMemo->setObjectName("inboxMemo");
  inboxMemo->setAccessibleName("Message preview");
  inboxMemo->setMaximumHeight(110);
  inboxTab->layout()->addWidget(inboxMemoInfoPanel);
  inboxTab->layout()->addWidget(inboxMemo);
  inboxPopup = NewGridMenu("inboxPopup", inboxTab);
  openInboxMailMenuItem = AddMenuItem(inboxPopup, "openInboxMailMenuItem", "Open", true);
  Reply1 = AddMenuItem(inboxPopup, "Reply1", "Reply");
  InboxForwardMenuItem = AddMenuItem(inboxPopup, "InboxForwardMenuItem", "Forward");
  // Delete and F5 also work as page shortcuts through AddShortcuts below.
  InboxDeleteMenuItem = AddMenuItem(inboxPopup, "InboxDeleteMenuItem", "Delete", false, QKeySequence::Delete);
  inboxPopup->addSeparator();
  refreshInboxMenuItem =
      AddMenuItem(inboxPopup, "refreshInboxMenuItem", "Refresh", false, QKeySequence(Qt::Key_F5));
  AddShortcuts(inboxTab, {InboxDeleteMenuItem, refreshInboxMenuItem});

  // Outbox.
  outboxMemoInfoPanel = CaptionPanel("outboxMemoInfoPanel", "  [From] [Phone]", outboxTab);
  outboxMemo = new QPlainTextEdit(outboxTab);
  outboxMemo->setObjectName("outboxMemo");
  outboxMemo->setAccessibleName("Message preview");
  outboxMemo->setReadOnly(true);
  outboxMemo->setMaximumHeight(110);
  outboxTab->layout()->addWidget(outboxMemoInfoPanel);
  outboxTab->layout()->addWidget(outboxMemo);
  outboxPopup = NewGridMenu("outboxPopup", outboxTab);
  openOutboxMailMenuItem = AddMenuItem(outboxPopup, "openOutboxMailMenuItem", "Open", true);
  Forward1 = AddMenuItem(outboxPopup, "Forward1", "Forward");
  SendAgain1 = AddMenuItem(outboxPopup, "SendAgain1", "Send Again");
  OutboxDeleteMenuItem = AddMenuItem(outboxPopup, "OutboxDeleteMenuItem", "Delete", false, QKeySequence::Delete);
  outboxPopup->addSeparator();
  refreshOutboxMenuItem =
      AddMenuItem(outboxPopup, "refreshOutboxMenuItem", "Refresh", false, QKeySequence(Qt::Key_F5));
  AddShortcuts(outboxTab, {OutboxDeleteMenuItem, refreshOutboxMenuItem});

  QTableView* inbox = inboxStringGrid;
  QTableView* outbox = outboxStringGrid;
  InstallContextMenu(inbox, inboxPopup, [this](int row) { InboxPreview(row); });
  InstallContextMenu(outbox, outboxPopup, [this](int row) { OutboxPreview(row); });
  OnRowDoubleClicked(inbox, [this](int row) { OpenInboxMessage(row); });
  OnRowDoubleClicked(outbox, [this](int row) { OpenOutboxMessage(row); });
  connect(inbox->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { InboxPreview(current.row()); });
  connect(outbox->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { OutboxPreview(current.row()); });
  // A click previews the top selected row, which in a contiguous selection may differ from the
  // clicked one.
  connect(inbox, &QAbstractItemView::clicked, this, [this, inbox] { InboxPreview(TopSelectedRow(inbox)); });
  connect(outbox, &QAbstractItemView::clicked, this, [this, outbox] { OutboxPreview(TopSelectedRow(outbox)); });
  // A header click re-sorts the grid, so the preview is taken again from the top selected row.
  connect(inbox->horizontalHeader(), &QHeaderView::sectionClicked, this,
          [this, inbox] { InboxPreview(TopSelectedRow(inbox)); });
  connect(outbox->horizontalHeader(), &QHeaderView::sectionClicked, this,
          [this, outbox] { OutboxPreview(TopSelectedRow(outbox)); });

  connect(openInboxMailMenuItem, &QAction::triggered, this, [this, inbox] { OpenInboxMessage(TopSelectedRow(inbox)); });
  connect(Reply1, &QAction::triggered, this, &TMessagePages::InboxReplyMenuItem);
  connect(InboxForwardMenuItem, &QAction::triggered, this, &TMessagePages::InboxForwardMenuItemClick);
  connect(InboxDeleteMenuItem, &QAction::triggered, this, &TMessagePages::InboxDeleteMenuItemClick);
  connect(refreshInboxMenuItem, &QAction::triggered, this, &TMessagePages::RefreshInbox);
  connect(openOutboxMailMenuItem, &QAction::triggered, this,
          [this, outbox] { OpenOutboxMessage(TopSelectedRow(outbox)); });
  connect(Forward1, &QAction::triggered, this, &TMessagePages::OutboxForwardMenuItem);
  connect(SendAgain1, &QAction::triggered, this, &TMessagePages::SendAgain1Click);
  connect(OutboxDeleteMenuItem, &QAction::triggered, this, &TMessagePages::OutboxDeleteMenuItemClick);
  connect(refreshOutboxMenuItem, &QAction::triggered, this, &TMessagePages::RefreshOutbox);
}

// The viewers step through the grids themselves. Their row changes, reply, forward and resend come
// back through these callbacks to the same code the menus use.
void TMessagePages::SetViewers(TViewInboxMailForm* inbox, TViewOutboxMailForm* outbox) {
  FInboxViewer = inbox;
  FOutboxViewer = outbox;
  if (inbox) {
    inbox->SetGrid(inboxStringGrid);
    inbox->OnRowChanging = [this](int, int newRow) { InboxPreview(newRow); };
    inbox->OnReply = [this](int row) { ReplyToInboxRow(row); };
    inbox->OnForward = [this](int row) { ForwardInboxRow(row); };
  }
  if (outbox) {
    outbox->SetGrid(outboxStringGrid);
    outbox->OnRowChanging = [this](int, int newRow) { OutboxPreview(newRow); };
    outbox->OnResend = [this](int row) { ResendOutboxMessage(row); };
    outbox->OnForward = [this](int row) { ForwardOutboxMessage(row); };
  }
}

// Boxes are owned by the window that holds the inbox tab.
QWidget* TMessagePages::DialogOwner() const { return FInboxTab->window(); }

// ---------------------------------------------------------------- loaders

void TMessagePages::RefreshInbox() {
  std::string msg;
  // On failure, the grid shows the database's message in place of rows and the preview is left as
  // it was.
  if (!FDatabase.RefreshInbox(msg)) {
    InboxModel->SetMessage(ToQString(msg));
    return;
  }
  const platform::odbc::Rows& rows = FDatabase.InboxRows();
  // Column positions are looked up by name once, before the loop.
  const size_t id = rows.Column("ID"), received = rows.Column("ReceiveTimeStamp");
  const size_t phone = rows.Column("PhoneNumber"), body = rows.Column("Body");
  std::vector<TGridRow> gridRows(rows.Count());
  for (size_t i = 0; i < rows.Count(); ++i) {
    TGridRow& row = gridRows[i];
    row.Cells = {TGridCell::OfDateTimeText(rows.Text(i, received)), TGridCell::OfText(ToQString(rows.Text(i, phone))),
                 TGridCell::OfText(ToQString(Utf8Left(rows.Text(i, body), 180)))};
    // The row keeps the record's ID, by which every later action finds the record.
    row.Object = QVariant::fromValue(TInboxMessageObj{static_cast<int32_t>(rows.Integer(i, id))});
  }
  InboxModel->SetRows(std::move(gridRows));
  // A reloaded list gets its first row selected when no selection survives, and the preview is
  // redrawn from the top selected or current row.
  SelectFirstRowIfNone(inboxStringGrid);
  InboxPreview(TopSelectedOrCurrentRow(inboxStringGrid));
}

void TMessagePages::RefreshOutbox() {
  std::string msg;
  if (!FDatabase.RefreshOutbox(msg)) {
    OutboxModel->SetMessage(ToQString(msg));
    return;
  }
  const platform::odbc::Rows& rows = FDatabase.OutboxRows();
  const size_t id = rows.Column("ID"), messageId = rows.Column("MessageID"), from = rows.Column("FromAddress");
  const size_t phone = rows.Column("PhoneNumber"), statusTime = rows.Column("StatusTime");
  const size_t status = rows.Column("Status"), body = rows.Column("Body");
  std::vector<TGridRow> gridRows(rows.Count());
  for (size_t i = 0; i < rows.Count(); ++i) {
    TGridRow& row = gridRows[i];
    row.Cells = {TGridCell::OfText(ToQString(rows.Text(i, from))), TGridCell::OfText(ToQString(rows.Text(i, phone))),
                 TGridCell::OfDateTimeText(rows.Text(i, statusTime)),
                 TGridCell::OfNumber(rows.Integer(i, status)), TGridCell::OfText(ToQString(rows.Text(i, body)))};
    // Outbox rows keep two IDs: ID finds the record for previews and forwarding, and MessageID
    // names the message for resend and delete.
    row.Object = QVariant::fromValue(TOutboxMessageObj{static_cast<int32_t>(rows.Integer(i, id)),
                                                       static_cast<int32_t>(rows.Integer(i, messageId))});
  }
  OutboxModel->SetRows(std::move(gridRows));
  SelectFirstRowIfNone(outboxStringGrid);
}

// ---------------------------------------------------------------- previews and actions

void TMessagePages::InboxPreview(int row) {
  auto& database = FDatabase;
  // Without a database connection nothing changes, not even the memo.
  if (!database.IsConnected()) return;
  inboxMemo->clear();
  const auto& rows = database.InboxRows();
  const auto object = RowObject<TInboxMessageObj>(InboxModel, row);
  // A row whose ID is no longer among the loaded rows shows only the empty caption.
  const auto record = object ? RecordOfId(rows, object->ID) : std::nullopt;
  if (!record) {
    inboxMemoInfoPanel->setText("  [Phone]");
    return;
  }
  inboxMemo->setPlainText(ToQString(TrimText(rows.Text(*record, "Body"))));
  inboxMemoInfoPanel->setText("  [Phone: " + ToQString(TrimText(rows.Text(*record, "PhoneNumber"))) + "]");
}

void TMessagePages::OutboxPreview(int row) {
  // The memo is emptied before the connection check, so without a connection it stays blank.
  outboxMemo->clear();
  auto& database = FDatabase;
  if (!database.IsConnected()) return;
  const auto& rows = database.OutboxRows();
  const auto object = RowObject<TOutboxMessageObj>(OutboxModel, row);
  const auto record = object ? RecordOfId(rows, object->ID) : std::nullopt;
  if (!record) {
    outboxMemoInfoPanel->setText("  [From] [Phone]");
    return;
  }
  outboxMemo->setPlainText(ToQString(TrimText(rows.Text(*record, "Body"))));
  outboxMemoInfoPanel->setText("  [From: " + ToQString(TrimText(rows.Text(*record, "FromAddress"))) + "] [Phone: " +
                               ToQString(TrimText(rows.Text(*record, "PhoneNumber"))) + "]");
}

void TMessagePages::OpenInboxMessage(int row) {
  TViewInboxMailForm* viewer = FInboxViewer;
  // An empty list, or a row the viewer rejects, opens nothing; otherwise the viewer is shown
  // modeless, raised and focused.
  if (!viewer || FDatabase.InboxRows().Empty() || !viewer->ShowRow(row)) return;
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
}

void TMessagePages::OpenOutboxMessage(int row) {
  TViewOutboxMailForm* viewer = FOutboxViewer;
  if (!viewer || FDatabase.OutboxRows().Empty() || !viewer->ShowRow(row)) return;
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
}

void TMessagePages::ReplyToInboxRow(int row) {
  const auto& rows = FDatabase.InboxRows();
  const auto object = RowObject<TInboxMessageObj>(InboxModel, row);
  const auto record = object ? RecordOfId(rows, object->ID) : std::nullopt;
  if (!record) return;
  // Reply passes the trimmed phone number; the forward actions below pass the body untrimmed.
  emit ReplyRequested(TrimText(rows.Text(*record, "PhoneNumber")));
}

void TMessagePages::ForwardInboxRow(int row) {
  const auto& rows = FDatabase.InboxRows();
  const auto object = RowObject<TInboxMessageObj>(InboxModel, row);
  const auto record = object ? RecordOfId(rows, object->ID) : std::nullopt;
  if (!record) return;
  emit ForwardRequested(rows.Text(*record, "Body"));
}

void TMessagePages::InboxReplyMenuItem() { ReplyToInboxRow(TopSelectedRow(inboxStringGrid)); }

void TMessagePages::InboxForwardMenuItemClick() { ForwardInboxRow(TopSelectedRow(inboxStringGrid)); }

void TMessagePages::ForwardOutboxMessage(int row) {
  const auto& rows = FDatabase.OutboxRows();
  const auto object = RowObject<TOutboxMessageObj>(OutboxModel, row);
  const auto record = object ? RecordOfId(rows, object->ID) : std::nullopt;
  if (!record) return;
  emit ForwardRequested(rows.Text(*record, "Body"));
}

void TMessagePages::OutboxForwardMenuItem() { ForwardOutboxMessage(TopSelectedRow(outboxStringGrid)); }

std::vector<std::int32_t> TMessagePages::SelectedInboxIds() const {
  std::vector<std::int32_t> ids;
  for (int row : SelectedRows(inboxStringGrid))
    if (const auto object = RowObject<TInboxMessageObj>(InboxModel, row)) ids.push_back(object->ID);
  return ids;
}

std::vector<std::int32_t> TMessagePages::SelectedOutboxMessageIds() const {
  std::vector<std::int32_t> ids;
  for (int row : SelectedRows(outboxStringGrid))
    if (const auto object = RowObject<TOutboxMessageObj>(OutboxModel, row)) ids.push_back(object->MessageID);
  return ids;
}

void TMessagePages::ShowServiceNotReachable() {
  FBoxes.MessageDlg(DialogOwner(), TMsgDlgType::mtWarning, kServiceNotReachable, mbOK);
}

bool TMessagePages::SendResend(const std::vector<std::int32_t>& messageIds) {
  TControlClient& client = FClient;
  // When the service cannot be reached, a warning box is shown and false returned. Otherwise one
  // resend command carries all the IDs.
  if (!client.ConnectToService()) {
    ShowServiceNotReachable();
    return false;
  }
  client.SendCommand(ResendCommand(messageIds));  // a failed write is passed over; the reload shows the rows
  client.DisconnectFromService();
  // The service marks each message "Resending message": both lists change.
  RefreshInbox();
  RefreshOutbox();
  return true;
}

void TMessagePages::SendAgain1Click() {
  const auto ids = SelectedOutboxMessageIds();
  // An empty selection sends nothing and shows no box.
  if (ids.empty()) return;
  SendResend(ids);
}

void TMessagePages::ResendOutboxMessage(int row) {
  const auto object = RowObject<TOutboxMessageObj>(OutboxModel, row);
  if (!object) return;  // a row without a message sends nothing
  SendResend({object->MessageID});
}

void TMessagePages::InboxDeleteMenuItemClick() {
  const auto ids = SelectedInboxIds();
  if (ids.empty()) return;
  // Deleting needs an explicit Yes. No, Escape or closing the box (mrCancel) keep the messages.
  if (FBoxes.MessageDlg(DialogOwner(), TMsgDlgType::mtConfirmation, kDeleteMessages, mbYes | mbNo) !=
      TModalResult::mrYes)
    return;
  // The database deletes by inbox ID, and the list is reloaded right after.
  FDatabase.DeleteInboxMessages(ids);
  RefreshInbox();
}

void TMessagePages::OutboxDeleteMenuItemClick() {
  const auto ids = SelectedOutboxMessageIds();
  if (ids.empty()) return;
  if (FBoxes.MessageDlg(DialogOwner(), TMsgDlgType::mtConfirmation, kDeleteMessages, mbYes | mbNo) !=
      TModalResult::mrYes)
    return;
  // Outbox deletes go by MessageID, as collected by SelectedOutboxMessageIds.
  FDatabase.DeleteOutboxMessages(ids);
  RefreshOutbox();
}
