/*
 * The inbox viewer's dialog: it builds the read-only fields, the step buttons and Reply, Forward
 * and Close, and shows one row of the bound grid at a time. SetGrid has to come before ShowRow,
 * since ShowRow refuses every row while no grid is bound. ShowRow checks a row against the
 * database module's inbox rows and the grid model's row object, then fills the fields from the
 * record whose ID matches. FRow and FShown are shared with FollowShownMessage, which finds the
 * shown message's row again after a reload or sort.
 */
#include "uViewInboxMailForm.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "uDmGUIDatabase.h"
#include "uGridModel.h"
#include "uGridObjects.h"
#include "uGridSelection.h"
#include "uKavreloUtils.h"
#include "uQtText.h"
#include "uViewerParts.h"

TViewInboxMailForm::TViewInboxMailForm(TDmGUIDatabase& database, QWidget* parent)
    : QDialog(parent), FDatabase(database) {
  setObjectName("ViewInboxMailForm");
  setWindowTitle("Inbox Mail");
  setModal(false);
  resize(420, 360);

  fromField = ReadOnlyField("fromField", "From (Phone)", this);
  recievedTimeField = ReadOnlyField("recievedTimeField", "Recieved Time", this);
  serviceCenterTimeField = ReadOnlyField("serviceCenterTimeField", "ServiceCenter TimeStamp", this);
  viewInboxMailMemo = ReadOnlyMemo("viewInboxMailMemo", "Message", this);
  upSpeedButton = StepButton("upSpeedButton", true, this);
  downSpeedButton = StepButton("downSpeedButton", false, this);
  replyButton = new QPushButton("Reply", this);
  replyButton->setObjectName("replyButton");
  forwardButton = new QPushButton("Forward", this);
  forwardButton->setObjectName("forwardButton");
  closeButton = new QPushButton("Close", this);
  closeButton->setObjectName("closeButton");

  auto* fields = new QFormLayout;
  fields->addRow("From (Phone):", fromField);
  fields->addRow("Recieved Time:", recievedTimeField);
  fields->addRow("ServiceCenter TimeStamp:", serviceCenterTimeField);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(upSpeedButton);
  buttons->addWidget(downSpeedButton);
  buttons->addStretch();
  buttons->addWidget(replyButton);
  buttons->addWidget(forwardButton);
  buttons->addWidget(closeButton);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addWidget(viewInboxMailMemo, 1);
  layout->addLayout(buttons);

  // The steps lean on ShowRow's range check: up from row 0 asks for row -1, which is refused, so
  // the view stays as it is.
  connect(upSpeedButton, &QToolButton::clicked, this, [this] { ShowRow(FRow - 1); });
  connect(downSpeedButton, &QToolButton::clicked, this, [this] { ShowRow(FRow + 1); });
  // Reply and Forward pass FRow as it stands, -1 before any row was shown or once the message has
  // left the grid.
  connect(replyButton, &QPushButton::clicked, this, [this] {
    if (OnReply) OnReply(FRow);
  });
  connect(forwardButton, &QPushButton::clicked, this, [this] {
    if (OnForward) OnForward(FRow);
  });
  // Close only hides the dialog, so the grid binding, FRow and the connections survive for the
  // next showing.
  connect(closeButton, &QPushButton::clicked, this, &QDialog::hide);
}

void TViewInboxMailForm::SetGrid(QTableView* grid) {
  FGrid = grid;
  // FRow and FShown are passed by reference; the connections are made on the model the grid holds
  // at this call.
  FollowShownMessage(grid, this, FShown, FRow, upSpeedButton, downSpeedButton);
}

void TViewInboxMailForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Each showing puts the keyboard focus on Close rather than in one of the fields.
  closeButton->setFocus();
}

bool TViewInboxMailForm::ShowRow(int row) {
  if (!FGrid) return false;
  const auto& rows = FDatabase.InboxRows();
  auto* model = qobject_cast<TGridModel*>(FGrid->model());
  // The upper bound is the module's inbox row count, and the model is asked for that row's object
  // only after the bound holds.
  if (!model || row < 0 || row >= static_cast<int>(rows.Count())) return false;
  const QVariant object = model->Object(row);
  if (!object.canConvert<TInboxMessageObj>()) return false;
  // The record is found by the object's ID, not by the row number, because a sorted grid's row
  // order need not match the module's record order.
  const auto record = RecordOfId(rows, object.value<TInboxMessageObj>().ID);
  if (!record) return false;

  // Selection, callback and fields change only after every check has passed. OnRowChanging sees
  // the old FRow, -1 on the first show.
  SelectOnlyRow(FGrid, row);
  if (OnRowChanging) OnRowChanging(FRow, row);
  FRow = row;
  FShown = object;
  fromField->setText(ToQString(TrimText(rows.Text(*record, "PhoneNumber"))));
  recievedTimeField->setText(ToQString(DateTimeDisplay(rows.Text(*record, "ReceiveTimeStamp"))));
  serviceCenterTimeField->setText(ToQString(TrimText(rows.Text(*record, "ServiceCenterTimeStamp"))));
  viewInboxMailMemo->setPlainText(ToQString(TrimText(rows.Text(*record, "Body"))));
  EnableSteps(upSpeedButton, downSpeedButton, FRow, static_cast<int>(rows.Count()));
  return true;
}
