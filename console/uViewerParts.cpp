#include "uViewerParts.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>

#include "Odbc.h"
#include "uDateTime.h"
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

std::optional<size_t> RecordOfId(const platform::odbc::Rows& rows, std::int32_t id) {
  if (rows.Empty()) return std::nullopt;
  const std::string& column = rows.Columns()[rows.Column("ID")];
  for (size_t i = 0; i < rows.Count(); ++i)
    if (rows.Integer(i, column) == id) return i;
  return std::nullopt;
}

std::string DateTimeDisplay(const std::string& stored) {
  const std::time_t moment = TextToDateTime(stored);
  return moment != 0 ? DateTimeText(moment) : TrimText(stored);
}
