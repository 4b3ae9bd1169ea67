#pragma once
// Pieces the three message viewers and the message pages share: read-only
// fields, the up and down buttons, and the lookup of a grid row's record in
// the database module's message rows.

#include <cstdint>
#include <optional>
#include <string>

class QLineEdit;
class QObject;
class QTableView;
class QVariant;
class QPlainTextEdit;
class QToolButton;
class QWidget;

namespace platform::odbc {
class Rows;
}

QLineEdit* ReadOnlyField(const char* name, const char* accessibleName, QWidget* parent);
QPlainTextEdit* ReadOnlyMemo(const char* name, const char* accessibleName, QWidget* parent);
// "Previous message" (up) or "Next message" (down).
QToolButton* StepButton(const char* name, bool up, QWidget* parent);

// Keeps a viewer on the message it shows: after every reload or sort of the
// grid's rows (a TGridModel), `row` becomes the row whose object is `shown`
// (-1 when the message is gone) and the step buttons follow. A row number
// alone names another message once the rows have moved. `shown`, `row` and
// the buttons belong to `viewer`.
void FollowShownMessage(QTableView* grid, QObject* viewer, const QVariant& shown, int& row, QToolButton* up,
                        QToolButton* down);
// Up is enabled above row 0, down above the last row; both off without a row.
void EnableSteps(QToolButton* up, QToolButton* down, int row, int rowCount);

// The index of the record whose ID is `id`; nullopt when none.
std::optional<size_t> RecordOfId(const platform::odbc::Rows& rows, std::int32_t id);

// A stored date-time ("yyyy-mm-dd hh:nn:ss", fraction ignored) as the
// system's date-time text; a text that is not one is shown trimmed as it is.
std::string DateTimeDisplay(const std::string& stored);
