/*
 * The outbox viewer's dialog: fields, a collapsible status-history panel backed by its own
 * TGridModel, the step buttons, and Forward, Resend and Close. ShowRow validates a row as the
 * inbox viewer does, fills the fields, keeps the record's MessageID in FMessageId and, while the
 * panel shows, reads that message's history through LoadMessageStatus. SetStatusDetailsShown keeps
 * the toggle button, the panel's visibility and a reload together. Resend runs the main window's
 * callback and then rereads the history of FMessageId. FRow and FShown are kept on the shown
 * message by FollowShownMessage after reloads and sorts.
 */
#include "uViewOutboxMailForm.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "Odbc.h"
#include "uDateTime.h"
#include "uDmGUIDatabase.h"
#include "uGridModel.h"
#include "uGridObjects.h"
#include "uGridSelection.h"
#include "uKavreloUtils.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uViewerParts.h"

namespace {

// Column 0 holds the status as an integer cell drawn as its text; column 1 holds the status time
// as a date-time cell in the given format. 160 and 130 are the starting widths.
std::vector<TGridColumn> StatusColumns() {
  std::vector<TGridColumn> columns(2);
  // The cell's 64-bit value is narrowed to 32 bits before MessageStatusText turns it into text.
  columns[0] = {"Status", TGridColumnKind::gcInteger, 160, {}, [](std::int64_t status) {
                  return ToQString(MessageStatusText(static_cast<std::int32_t>(status)));
                }};
  columns[1] = {"Status Time", TGridColumnKind::gcDateTime, 130, "yyyy-MM-dd hh:mm:ss", {}};
  return columns;
}

}  // namespace

TViewOutboxMailForm::TViewOutboxMailForm(TDmGUIDatabase& database, TMessageBoxes& boxes, QWidget* parent)
    : QDialog(parent), FDatabase(database), FBoxes(boxes) {
  setObjectName("ViewOutboxMailForm");
  setWindowTitle("Outbox Mail");
  setModal(false);
  resize(460, 460);

  fromField = ReadOnlyField("fromField", "From (Email)", this);
  toField = ReadOnlyField("toField", "To (Phone)", this);
  commandsField = ReadOnlyField("commandsField", "Mail Commands", this);
  statusField = ReadOnlyField("statusField", "Status", this);
  statusTimeField = ReadOnlyField("statusTimeField", "Status Time", this);
  viewOutboxMailMemo = ReadOnlyMemo("viewOutboxMailMemo", "Message", this);

  statusDetailsPanel = new QWidget(this);
  statusDetailsPanel->setObjectName("statusDetailsPanel");
  MessageStatusModel = new TGridModel(StatusColumns(), this);
  // The model starts sorted by Status Time, newest first, and the header indicator set below shows
  // that same column and direction.
  MessageStatusModel->SetInitialSort(1, Qt::DescendingOrder);
  messageStatusStringGrid = new QTableView(statusDetailsPanel);
  messageStatusStringGrid->setObjectName("messageStatusStringGrid");
  messageStatusStringGrid->setAccessibleName("Status history");
  messageStatusStringGrid->setModel(MessageStatusModel);
  messageStatusStringGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  messageStatusStringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  messageStatusStringGrid->horizontalHeader()->setSortIndicator(1, Qt::DescendingOrder);
  // With sorting on, a header click can reorder the history; LoadMessageStatus restores
  // newest-first on every reload.
  messageStatusStringGrid->setSortingEnabled(true);
  messageStatusStringGrid->horizontalHeader()->setStretchLastSection(true);
  messageStatusStringGrid->verticalHeader()->hide();
  // The row height is the font's line height plus 6 pixels, so rows stay compact.
  messageStatusStringGrid->verticalHeader()->setDefaultSectionSize(messageStatusStringGrid->fontMetrics().height() + 6);
  messageStatusStringGrid->setWordWrap(false);
  messageStatusStringGrid->setColumnWidth(0, 160);
  auto* panelLayout = new QVBoxLayout(statusDetailsPanel);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  panelLayout->addWidget(messageStatusStringGrid);
  statusDetailsPanel->setMinimumHeight(110);

  statusDetailsSpeedButton = new QToolButton(this);
  statusDetailsSpeedButton->setObjectName("statusDetailsSpeedButton");
  statusDetailsSpeedButton->setText("Status");
  statusDetailsSpeedButton->setToolTip("Toggle messagestatus details");
  statusDetailsSpeedButton->setAccessibleName("Toggle messagestatus details");
  statusDetailsSpeedButton->setCheckable(true);
  // Checked from the start, in step with FStatusDetailsShown, which also starts as true.
  statusDetailsSpeedButton->setChecked(true);
  upSpeedButton = StepButton("upSpeedButton", true, this);
  downSpeedButton = StepButton("downSpeedButton", false, this);
  forwardButton = new QPushButton("Forward", this);
  forwardButton->setObjectName("forwardButton");
  ResendButton = new QPushButton("Resend", this);
  ResendButton->setObjectName("ResendButton");
  closeButton = new QPushButton("Close", this);
  closeButton->setObjectName("closeButton");

  auto* fields = new QFormLayout;
  fields->addRow("From (Email):", fromField);
  fields->addRow("To (Phone):", toField);
  fields->addRow("Mail Commands:", commandsField);
  fields->addRow("Status:", statusField);
  fields->addRow("Status Time:", statusTimeField);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(upSpeedButton);
  buttons->addWidget(downSpeedButton);
  buttons->addWidget(statusDetailsSpeedButton);
  buttons->addStretch();
  buttons->addWidget(forwardButton);
  buttons->addWidget(ResendButton);
  buttons->addWidget(closeButton);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addWidget(statusDetailsPanel);
  layout->addWidget(viewOutboxMailMemo, 1);
  layout->addLayout(buttons);

  connect(upSpeedButton, &QToolButton::clicked, this, [this] { ShowRow(FRow - 1); });
  connect(downSpeedButton, &QToolButton::clicked, this, [this] { ShowRow(FRow + 1); });
  // toggled fires for a click and for a setChecked that changes the state; in
  // SetStatusDetailsShown the button then already matches, so its check does not set it again.
  connect(statusDetailsSpeedButton, &QToolButton::toggled, this, &TViewOutboxMailForm::SetStatusDetailsShown);
  connect(forwardButton, &QPushButton::clicked, this, [this] {
    if (OnForward) OnForward(FRow);
  });
  connect(ResendButton, &QPushButton::clicked, this, &TViewOutboxMailForm::ResendButtonClick);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::hide);
}

void TViewOutboxMailForm::SetGrid(QTableView* grid) {
  FGrid = grid;
  FollowShownMessage(grid, this, FShown, FRow, upSpeedButton, downSpeedButton);
}

void TViewOutboxMailForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  closeButton->setFocus();
}

bool TViewOutboxMailForm::ShowRow(int row) {
  if (!FGrid) return false;
  const auto& rows = FDatabase.OutboxRows();
  auto* model = qobject_cast<TGridModel*>(FGrid->model());
  // The same checks as in the inbox viewer, against the module's outbox rows.
  if (!model || row < 0 || row >= static_cast<int>(rows.Count())) return false;
  const QVariant object = model->Object(row);
  if (!object.canConvert<TOutboxMessageObj>()) return false;
  const auto record = RecordOfId(rows, object.value<TOutboxMessageObj>().ID);
  if (!record) return false;

  SelectOnlyRow(FGrid, row);
  if (OnRowChanging) OnRowChanging(FRow, row);
  FRow = row;
  FShown = object;
  fromField->setText(ToQString(TrimText(rows.Text(*record, "FromAddress"))));
  toField->setText(ToQString(TrimText(rows.Text(*record, "PhoneNumber"))));
  const std::string commands = TrimText(rows.Text(*record, "MailCommands"));
  // Empty mail commands are shown as "[none]" rather than as an empty field.
  commandsField->setText(commands.empty() ? QStringLiteral("[none]") : ToQString(commands));
  statusField->setText(ToQString(MessageStatusText(static_cast<std::int32_t>(rows.Integer(*record, "Status")))));
  statusTimeField->setText(ToQString(DateTimeDisplay(rows.Text(*record, "StatusTime"))));
  viewOutboxMailMemo->setPlainText(ToQString(TrimText(rows.Text(*record, "Body"))));
  // FMessageId is kept so Resend and a later showing of the history work on this message.
  FMessageId = static_cast<std::int32_t>(rows.Integer(*record, "MessageID"));
  // A hidden panel is not reloaded and keeps its old rows; showing it reloads through
  // SetStatusDetailsShown.
  if (FStatusDetailsShown) LoadMessageStatus(FMessageId);
  EnableSteps(upSpeedButton, downSpeedButton, FRow, static_cast<int>(rows.Count()));
  return true;
}

void TViewOutboxMailForm::LoadMessageStatus(std::int32_t messageId) {
  std::vector<TGridRow> history;
  // When Reconnect fails, no query runs and no box appears; the model is then given the empty
  // history.
  if (FDatabase.Reconnect()) {
    try {
      const platform::odbc::Rows rows =
          FDatabase.Read("SELECT * FROM MessageStatus WHERE OutgoingMessageID = ? ORDER BY StatusTime DESC",
                         {static_cast<std::int64_t>(messageId)});
      for (size_t i = 0; i < rows.Count(); ++i) {
        TGridRow row;
        row.Cells = {TGridCell::OfNumber(rows.Integer(i, "Status")),
                     TGridCell::OfNumber(TextToDateTime(rows.Text(i, "StatusTime")))};
        // Each history row carries its MessageStatus record's ID as its object.
        row.Object = static_cast<qlonglong>(rows.Integer(i, "ID"));
        history.push_back(std::move(row));
      }
    } catch (const std::exception& failure) {
      // A server that is away is said in the lists' message rows, not in a box.
      if (FDatabase.IsConnected()) FBoxes.MessageDlg(this, TMsgDlgType::mtError, ToQString(failure.what()), mbOK);
    }
  }
  // Newest first, whatever order the header was left in.
  MessageStatusModel->sort(1, Qt::DescendingOrder);
  // The header indicator is set to match, so header and model both show Status Time descending.
  messageStatusStringGrid->horizontalHeader()->setSortIndicator(1, Qt::DescendingOrder);
  MessageStatusModel->SetRows(std::move(history));
}

void TViewOutboxMailForm::SetStatusDetailsShown(bool shown) {
  FStatusDetailsShown = shown;
  statusDetailsPanel->setVisible(shown);
  if (statusDetailsSpeedButton->isChecked() != shown) statusDetailsSpeedButton->setChecked(shown);
  // Showing reloads for ShownMessageId, the message of the row object at FRow, not for FMessageId
  // directly.
  if (shown) LoadMessageStatus(ShownMessageId());
}

std::int32_t TViewOutboxMailForm::ShownMessageId() const {
  if (!FGrid) return -1;
  auto* model = qobject_cast<TGridModel*>(FGrid->model());
  // FRow -1 or an object that is not an outbox message falls back to FMessageId, which is -1 until
  // a row has been shown.
  const QVariant object = model ? model->Object(FRow) : QVariant();
  return object.canConvert<TOutboxMessageObj>() ? object.value<TOutboxMessageObj>().MessageID : FMessageId;
}

void TViewOutboxMailForm::ResendButtonClick() {
  // The callback runs before the reread, so the history read next sees whatever the callback has
  // written by the time it returns.
  if (OnResend) OnResend(FRow);
  // The history of the message shown, also while it is hidden.
  LoadMessageStatus(FMessageId);
}
