/*
 * Helpers the message viewers are built from: makers for read-only fields, read-only memos and
 * step buttons, the wiring that keeps a viewer's row on its shown object across model resets and
 * layout changes, the step enablement rule, the lookup of a record by ID and the display of a
 * stored date-time.
 */
#include "uViewerParts.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>
#include <QToolButton>

#include "Odbc.h"
#include "uDateTime.h"
#include "uGridModel.h"
#include "uKavreloUtils.h"

QLineEdit* ReadOnlyField(const char* name, const char* accessibleName, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setAccessibleName(accessibleName);
  field->setReadOnly(true);
  return field;
}

QPlainTextEdit* ReadOnlyMemo(const char* name, const char* accessibleName, QWidget* parent) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(name);
  memo->setAccessibleName(accessibleName);
  memo->setReadOnly(true);
  return memo;
}

QToolButton* StepButton(const char* name, bool up, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setArrowType(up ? Qt::UpArrow : Qt::DownArrow);
  const char* hint = up ? "Previous message" : "Next message";
  button->setToolTip(hint);
  button->setAccessibleName(hint);
  return button;
}

void FollowShownMessage(QTableView* grid, QObject* viewer, const QVariant& shown, int& row, QToolButton* up,
                        QToolButton* down) {
  QAbstractItemModel* model = grid->model();
  // shown and row are captured by reference; viewer is the connection's context, so the connection
  // ends when the viewer is destroyed.
  const auto follow = [grid, &shown, &row, up, down] {
    const auto* rows = qobject_cast<const TGridModel*>(grid->model());
    // A model that is not a TGridModel, or nothing shown yet, gives -1.
    row = rows && shown.isValid() ? rows->RowOfObject(shown) : -1;
    EnableSteps(up, down, row, grid->model()->rowCount());
  };
  QObject::connect(model, &QAbstractItemModel::modelReset, viewer, follow);
  QObject::connect(model, &QAbstractItemModel::layoutChanged, viewer, follow);
}

void EnableSteps(QToolButton* up, QToolButton* down, int row, int rowCount) {
  up->setEnabled(row > 0);
  // With 3 rows: row 0 turns Up off and Down on, row 2 turns Up on and Down off, and -1 turns both
  // off.
  down->setEnabled(row >= 0 && row < rowCount - 1);
}

std::optional<size_t> RecordOfId(const platform::odbc::Rows& rows, std::int32_t id) {
  // Returning on empty rows means the column lookup below never runs when there are no records.
  if (rows.Empty()) return std::nullopt;
  // The column's name is looked up once and then reused for each record.
  const std::string& column = rows.Columns()[rows.Column("ID")];
  // A linear scan that stops at the first record whose ID matches.
  for (size_t i = 0; i < rows.Count(); ++i)
    if (rows.Integer(i, column) == id) return i;
  return std::nullopt;
}

std::string DateTimeDisplay(const std::string& stored) {
  const std::time_t moment = TextToDateTime(stored);
  // A result of 0 from TextToDateTime is taken as text that did not parse.
  return moment != 0 ? DateTimeText(moment) : TrimText(stored);
}
