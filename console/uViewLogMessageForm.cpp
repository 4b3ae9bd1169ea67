/*
 * The log viewer's dialog: two fields, two memos, the step buttons and Close. ShowRow asks the
 * bound grid's TLogTableModel for a row's record and fills the fields from it, with the window
 * icon set to that event type's icon. SetGrid only stores the grid, so FRow is a plain row number:
 * nothing makes it follow an entry when the model's rows change, unlike the mail viewers.
 */
#include "uViewLogMessageForm.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "uKavreloUtils.h"
#include "uLogTableModel.h"
#include "uQtText.h"
#include "uQtText.h"
#include "uViewerParts.h"

TViewLogMessageForm::TViewLogMessageForm(QWidget* parent) : QDialog(parent) {
  setObjectName("ViewLogMessageForm");
  setWindowTitle("Log Message");
  setModal(false);
  resize(460, 380);

  timeOfEventField = ReadOnlyField("timeOfEventField", "Time of Event", this);
  typeOfEventField = ReadOnlyField("typeOfEventField", "Type of Event", this);
  messageMemo = ReadOnlyMemo("messageMemo", "Event Message", this);
  messageDetailsMemo = ReadOnlyMemo("messageDetailsMemo", "Message Details", this);

  upSpeedButton = StepButton("upSpeedButton", true, this);
  downSpeedButton = StepButton("downSpeedButton", false, this);
  closeButton = new QPushButton("Close", this);
  closeButton->setObjectName("closeButton");

  auto* fields = new QFormLayout;
  fields->addRow("Time of Event:", timeOfEventField);
  fields->addRow("Type of Event", typeOfEventField);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  auto* messageLabel = new QLabel("Event Message:", this);
  messageLabel->setBuddy(messageMemo);
  layout->addWidget(messageLabel);
  layout->addWidget(messageMemo, 1);
  auto* detailsLabel = new QLabel("Message Details", this);
  detailsLabel->setBuddy(messageDetailsMemo);
  layout->addWidget(detailsLabel);
  // Stretch factors 1 and 2 give the details memo twice the spare height of the message memo.
  layout->addWidget(messageDetailsMemo, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(upSpeedButton);
  buttons->addWidget(downSpeedButton);
  buttons->addStretch();
  buttons->addWidget(closeButton);
  layout->addLayout(buttons);

  // ShowRow refuses a row with no record, so a step onto such a row leaves the shown entry and
  // FRow as they are.
  connect(upSpeedButton, &QToolButton::clicked, this, [this] { ShowRow(FRow - 1); });
  connect(downSpeedButton, &QToolButton::clicked, this, [this] { ShowRow(FRow + 1); });
  connect(closeButton, &QPushButton::clicked, this, &QDialog::hide);
}

void TViewLogMessageForm::SetGrid(QTableView* grid) { FGrid = grid; }

bool TViewLogMessageForm::ShowRow(int row) {
  // A missing grid and a model of another type both end in a null record, so ShowRow returns false
  // without touching the view.
  auto* model = FGrid ? qobject_cast<TLogTableModel*>(FGrid->model()) : nullptr;
  const auto record = model ? model->Record(row) : nullptr;
  if (!record) return false;
  // The grid's selection follows the shown entry; no row-change callback runs here.
  FGrid->selectRow(row);
  FRow = row;
  timeOfEventField->setText(ToQString(record->TimeText));
  typeOfEventField->setText(ToQString(EventCodeText(record->EventType)));
  messageMemo->setPlainText(ToQString(record->MessageText));
  messageDetailsMemo->setPlainText(ToQString(record->Details));
  setWindowIcon(TLogTableModel::EventIcon(record->EventType));
  // Enablement comes from the model's own row count. With 5 rows and row 4 shown, Up is on and
  // Down is off, since 4 < 5 - 1 fails.
  upSpeedButton->setEnabled(row > 0);
  downSpeedButton->setEnabled(row < model->rowCount() - 1);
  return true;
}
