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
#include "uKavreloBaseForm.h"
#include "uQtText.h"
#include "uViewInboxMailForm.h"
#include "uViewOutboxMailForm.h"
#include "uViewerParts.h"

const char kServiceNotReachable[] =
    "This operation is only enabled when the Kavrelo service is running.\r\nIf you are sure that the service is "
    "running already, make sure that your windows network settings\r\nare correct, and that no other application is "
    "making use of port 31222";

namespace {

const char kDeleteMessages[] = "Are you sure that you want to permanently delete the selected messages?";

QLabel* CaptionPanel(const char* name, const char* text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setFrameShape(QFrame::StyledPanel);
  return label;
}

QAction* Item(QMenu* menu, const char* name, const char* text, QKeySequence shortcut = {}) {
  QAction* action = menu->addAction(text);
  action->setObjectName(name);
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  return action;
}

void MakeDefault(QMenu* menu, QAction* action) {
  QFont bold = action->font();
  bold.setBold(true);
  action->setFont(bold);
  menu->setDefaultAction(action);
}

// The shortcuts of a page's menu items work while the page has the focus.
void AddShortcuts(QWidget* page, std::initializer_list<QAction*> actions) {
  for (QAction* action : actions) {
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    page->addAction(action);
  }
}

template <typename TObj>
std::optional<TObj> RowObject(TGridModel* model, int row) {
  const QVariant object = model->Object(row);
  if (!object.canConvert<TObj>()) return std::nullopt;
  return object.value<TObj>();
}

}  // namespace

TMessagePages::TMessagePages(TBaseForm& form) : QObject(&form), FForm(form) {
  setObjectName("MessagePages");

  // Inbox: preview under the grid, the grid's menu.
  inboxMemoInfoPanel = CaptionPanel("inboxMemoInfoPanel", "  [Phone]", form.InboxTab);
  inboxMemo = new QPlainTextEdit(form.InboxTab);
  inboxMemo->setObjectName("inboxMemo");
  inboxMemo->setAccessibleName("Message preview");
  inboxMemo->setMaximumHeight(110);
  form.InboxTab->layout()->addWidget(inboxMemoInfoPanel);
  form.InboxTab->layout()->addWidget(inboxMemo);
  inboxPopup = new QMenu(form.InboxTab);
  inboxPopup->setObjectName("inboxPopup");
  openInboxMailMenuItem = Item(inboxPopup, "openInboxMailMenuItem", "Open");
  MakeDefault(inboxPopup, openInboxMailMenuItem);
  Reply1 = Item(inboxPopup, "Reply1", "Reply");
  InboxForwardMenuItem = Item(inboxPopup, "InboxForwardMenuItem", "Forward");
  InboxDeleteMenuItem = Item(inboxPopup, "InboxDeleteMenuItem", "Delete", QKeySequence::Delete);
  inboxPopup->addSeparator();
  refreshInboxMenuItem = Item(inboxPopup, "refreshInboxMenuItem", "Refresh", QKeySequence(Qt::Key_F5));
  AddShortcuts(form.InboxTab, {InboxDeleteMenuItem, refreshInboxMenuItem});

  // Outbox.
  outboxMemoInfoPanel = CaptionPanel("outboxMemoInfoPanel", "  [From] [Phone]", form.OutboxTab);
  outboxMemo = new QPlainTextEdit(form.OutboxTab);
  outboxMemo->setObjectName("outboxMemo");
  outboxMemo->setAccessibleName("Message preview");
  outboxMemo->setReadOnly(true);
  outboxMemo->setMaximumHeight(110);
  form.OutboxTab->layout()->addWidget(outboxMemoInfoPanel);
  form.OutboxTab->layout()->addWidget(outboxMemo);
  outboxPopup = new QMenu(form.OutboxTab);
  outboxPopup->setObjectName("outboxPopup");
  openOutboxMailMenuItem = Item(outboxPopup, "openOutboxMailMenuItem", "Open");
  MakeDefault(outboxPopup, openOutboxMailMenuItem);
  Forward1 = Item(outboxPopup, "Forward1", "Forward");
  SendAgain1 = Item(outboxPopup, "SendAgain1", "Send Again");
  OutboxDeleteMenuItem = Item(outboxPopup, "OutboxDeleteMenuItem", "Delete", QKeySequence::Delete);
  outboxPopup->addSeparator();
  refreshOutboxMenuItem = Item(outboxPopup, "refreshOutboxMenuItem", "Refresh", QKeySequence(Qt::Key_F5));
  AddShortcuts(form.OutboxTab, {OutboxDeleteMenuItem, refreshOutboxMenuItem});

  for (QTableView* grid : {form.inboxStringGrid, form.outboxStringGrid})
    grid->setSelectionMode(QAbstractItemView::ContiguousSelection);

  QTableView* inbox = form.inboxStringGrid;
  QTableView* outbox = form.outboxStringGrid;
  InstallContextMenu(inbox, inboxPopup, [this](int row) { InboxPreview(row); });
  InstallContextMenu(outbox, outboxPopup, [this](int row) { OutboxPreview(row); });
  OnRowDoubleClicked(inbox, [this](int row) { OpenInboxMessage(row); });
  OnRowDoubleClicked(outbox, [this](int row) { OpenOutboxMessage(row); });
  connect(inbox->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { InboxPreview(current.row()); });
  connect(outbox->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { OutboxPreview(current.row()); });
  connect(inbox, &QAbstractItemView::clicked, this, [this, inbox] { InboxPreview(TopSelectedRow(inbox)); });
  connect(outbox, &QAbstractItemView::clicked, this, [this, outbox] { OutboxPreview(TopSelectedRow(outbox)); });
  connect(inbox->horizontalHeader(), &QHeaderView::sectionClicked, this,
          [this, inbox] { InboxPreview(TopSelectedRow(inbox)); });
  connect(outbox->horizontalHeader(), &QHeaderView::sectionClicked, this,
          [this, outbox] { OutboxPreview(TopSelectedRow(outbox)); });

  connect(openInboxMailMenuItem, &QAction::triggered, this, [this, inbox] { OpenInboxMessage(TopSelectedRow(inbox)); });
  connect(Reply1, &QAction::triggered, this, &TMessagePages::InboxReplyMenuItem);
  connect(InboxForwardMenuItem, &QAction::triggered, this, &TMessagePages::InboxForwardMenuItemClick);
  connect(InboxDeleteMenuItem, &QAction::triggered, this, &TMessagePages::InboxDeleteMenuItemClick);
  connect(refreshInboxMenuItem, &QAction::triggered, &form, &TBaseForm::RefreshInbox);
  connect(openOutboxMailMenuItem, &QAction::triggered, this,
          [this, outbox] { OpenOutboxMessage(TopSelectedRow(outbox)); });
  connect(Forward1, &QAction::triggered, this, &TMessagePages::OutboxForwardMenuItem);
  connect(SendAgain1, &QAction::triggered, this, &TMessagePages::SendAgain1Click);
  connect(OutboxDeleteMenuItem, &QAction::triggered, this, &TMessagePages::OutboxDeleteMenuItemClick);
  connect(refreshOutboxMenuItem, &QAction::triggered, &form, &TBaseForm::RefreshOutbox);
}

void TMessagePages::InboxPreview(int row) {
  auto& database = FForm.DmGUIDatabase();
  if (!database.IsConnected()) return;
  inboxMemo->clear();
  const auto& rows = database.InboxRows();
  const auto object = RowObject<TInboxMessageObj>(FForm.InboxModel, row);
  const auto record = object ? RecordOfId(rows, object->ID) : std::nullopt;
  if (!record) {
    inboxMemoInfoPanel->setText("  [Phone]");
    return;
  }
  inboxMemo->setPlainText(ToQString(TrimText(rows.Text(*record, "Body"))));
  inboxMemoInfoPanel->setText("  [Phone: " + ToQString(TrimText(rows.Text(*record, "PhoneNumber"))) + "]");
}

void TMessagePages::OutboxPreview(int row) {
  outboxMemo->clear();
  auto& database = FForm.DmGUIDatabase();
  if (!database.IsConnected()) return;
  const auto& rows = database.OutboxRows();
  const auto object = RowObject<TOutboxMessageObj>(FForm.OutboxModel, row);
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
  TViewInboxMailForm* viewer = FForm.ViewInboxMailForm;
  if (!viewer || FForm.DmGUIDatabase().InboxRows().Empty() || !viewer->ShowRow(row)) return;
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
}

void TMessagePages::OpenOutboxMessage(int row) {
  TViewOutboxMailForm* viewer = FForm.ViewOutboxMailForm;
  if (!viewer || FForm.DmGUIDatabase().OutboxRows().Empty() || !viewer->ShowRow(row)) return;
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
}

void TMessagePages::ReplyToInboxRow(int row) {
  const auto& rows = FForm.DmGUIDatabase().InboxRows();
  const auto object = RowObject<TInboxMessageObj>(FForm.InboxModel, row);
  const auto record = object ? RecordOfId(rows, object->ID) : std::nullopt;
  if (!record) return;
  FForm.PrepareReply(TrimText(rows.Text(*record, "PhoneNumber")));
  FForm.ShowSendSMSDialog();
}

void TMessagePages::ForwardInboxRow(int row) {
  const auto& rows = FForm.DmGUIDatabase().InboxRows();
  const auto object = RowObject<TInboxMessageObj>(FForm.InboxModel, row);
  const auto record = object ? RecordOfId(rows, object->ID) : std::nullopt;
  if (!record) return;
  FForm.PrepareForward(rows.Text(*record, "Body"));
  FForm.ShowSendSMSDialog();
}

void TMessagePages::InboxReplyMenuItem() { ReplyToInboxRow(TopSelectedRow(FForm.inboxStringGrid)); }

void TMessagePages::InboxForwardMenuItemClick() { ForwardInboxRow(TopSelectedRow(FForm.inboxStringGrid)); }

void TMessagePages::ForwardOutboxMessage(int row) {
  const auto& rows = FForm.DmGUIDatabase().OutboxRows();
  const auto object = RowObject<TOutboxMessageObj>(FForm.OutboxModel, row);
  const auto record = object ? RecordOfId(rows, object->ID) : std::nullopt;
  if (!record) return;
  FForm.PrepareForward(rows.Text(*record, "Body"));
  FForm.ShowSendSMSDialog();
}

void TMessagePages::OutboxForwardMenuItem() { ForwardOutboxMessage(TopSelectedRow(FForm.outboxStringGrid)); }

std::vector<std::int32_t> TMessagePages::SelectedInboxIds() const {
  std::vector<std::int32_t> ids;
  for (int row : SelectedRows(FForm.inboxStringGrid))
    if (const auto object = RowObject<TInboxMessageObj>(FForm.InboxModel, row)) ids.push_back(object->ID);
  return ids;
}

std::vector<std::int32_t> TMessagePages::SelectedOutboxMessageIds() const {
  std::vector<std::int32_t> ids;
  for (int row : SelectedRows(FForm.outboxStringGrid))
    if (const auto object = RowObject<TOutboxMessageObj>(FForm.OutboxModel, row)) ids.push_back(object->MessageID);
  return ids;
}

void TMessagePages::ShowServiceNotReachable() {
  FForm.Boxes().MessageDlg(&FForm, TMsgDlgType::mtWarning, kServiceNotReachable, mbOK);
}

bool TMessagePages::SendResend(const std::vector<std::int32_t>& messageIds) {
  TControlClient& client = *FForm.tcpClient;
  if (!client.ConnectToService()) {
    ShowServiceNotReachable();
    return false;
  }
  client.SendCommand(ResendCommand(messageIds));  // a failed write is passed over; the reload shows the rows
  client.DisconnectFromService();
  // The service marks each message "Resending message": both lists change.
  FForm.RefreshInbox();
  FForm.RefreshOutbox();
  return true;
}

void TMessagePages::SendAgain1Click() {
  const auto ids = SelectedOutboxMessageIds();
  if (ids.empty()) return;
  SendResend(ids);
}

void TMessagePages::ResendOutboxMessage(int row) {
  const auto object = RowObject<TOutboxMessageObj>(FForm.OutboxModel, row);
  if (!object) return;  // a row without a message sends nothing
  SendResend({object->MessageID});
}

void TMessagePages::InboxDeleteMenuItemClick() {
  const auto ids = SelectedInboxIds();
  if (ids.empty()) return;
  if (FForm.Boxes().MessageDlg(&FForm, TMsgDlgType::mtConfirmation, kDeleteMessages, mbYes | mbNo) !=
      TModalResult::mrYes)
    return;
  FForm.DmGUIDatabase().DeleteInboxMessages(ids);
  FForm.RefreshInbox();
}

void TMessagePages::OutboxDeleteMenuItemClick() {
  const auto ids = SelectedOutboxMessageIds();
  if (ids.empty()) return;
  if (FForm.Boxes().MessageDlg(&FForm, TMsgDlgType::mtConfirmation, kDeleteMessages, mbYes | mbNo) !=
      TModalResult::mrYes)
    return;
  FForm.DmGUIDatabase().DeleteOutboxMessages(ids);
  FForm.RefreshOutbox();
}
