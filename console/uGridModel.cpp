/*
 * Holds grid rows in memory for QTableView. SetRows and SetMessage replace the rows inside a model
 * reset. Text renders a cell according to its column's kind, and data trims it to one line for
 * display. sort reorders rows through a permutation so that persistent indexes (selection, current
 * row) follow their rows. OfDateTimeText turns database time texts into epoch seconds, caching one
 * mktime result per local hour.
 */
#include "uGridModel.h"

#include <QDateTime>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>

namespace {

// The digits text[from..from+count) as a number; -1 when one is not a digit.
int Digits(std::string_view text, size_t from, size_t count) {
  // The caller must keep from + count within text; OfDateTimeText checks the size is at least 19
  // first. For example, Digits("x07", 1, 2) gives 7.
  int value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

TGridCell TGridCell::OfDateTimeText(std::string_view text) {
  // mktime reads the zone on every call; within one local hour the seconds
  // since it began are simply added, so one mktime per hour of the list is
  // enough. The grids live on the user-interface thread only.
  static std::unordered_map<std::int64_t, std::time_t> hours;
  // The cached results depend on the time zone, so a change of TZ empties the cache. An unset TZ
  // and an empty TZ count as the same zone.
  static std::string zone;
  const char* tz = std::getenv("TZ");
  if (zone != (tz ? tz : "")) {
    zone = tz ? tz : "";
    hours.clear();
  }
  // Fixed positions: the year in 0..3, a '-' at 4 and 7, a space at 10 and ':' at 13 and 16.
  // Anything after index 18, such as a fraction, is ignored.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return OfNumber(0);
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  // Digits gives -1 for any non-digit, so a field like "1a" turns the cell into 0.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return OfNumber(0);
  // Packs the fields into decimal yyyymmddhh, so each local hour has its own key and every time
  // within that hour shares one mktime result.
  const std::int64_t key = ((std::int64_t{year} * 100 + month) * 100 + day) * 100 + hour;
  auto found = hours.find(key);
  if (found == hours.end()) {
    // Minutes and seconds stay 0, so mktime returns the start of the hour. tm_isdst -1 lets mktime
    // decide whether daylight saving applies.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    found = hours.emplace(key, std::mktime(&tm)).first;
  }
  // A failed mktime (-1) is cached too, so every time in that hour gives 0 without calling mktime
  // again.
  if (found->second == -1) return OfNumber(0);
  // For example, minute 30 and second 15 add 1815 seconds to the start of the hour.
  return OfNumber(found->second + minute * 60 + second);
}

TGridModel::TGridModel(std::vector<TGridColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), FColumns(std::move(columns)) {}

// Sorting inside the reset means views see the rows only once, already sorted.
void TGridModel::SetRows(std::vector<TGridRow> rows) {
  beginResetModel();
  FRows = std::move(rows);
  // Padding or trimming every row to the column count keeps the at() calls in Text and the
  // indexing in Less within range.
  for (auto& row : FRows) row.Cells.resize(FColumns.size());
  SortRows();
  endResetModel();
}

// The row has no Object, so HasObjects is false and neither sort nor SortRows moves it.
void TGridModel::SetMessage(const QString& text) {
  TGridRow row;
  row.Cells.resize(FColumns.size());
  // With no columns there is no cell to hold the text, and the row stays blank.
  if (!row.Cells.empty()) row.Cells[0].Text = text;
  beginResetModel();
  FRows.clear();
  FRows.push_back(std::move(row));
  endResetModel();
}

QVariant TGridModel::Object(int row) const {
  if (row < 0 || row >= static_cast<int>(FRows.size())) return {};
  return FRows[static_cast<size_t>(row)].Object;
}

// Invalid objects are skipped, so a text-only row is never found, even when asked for with an
// invalid QVariant.
int TGridModel::RowOfObject(const QVariant& object) const {
  for (size_t i = 0; i < FRows.size(); ++i)
    if (FRows[i].Object.isValid() && FRows[i].Object == object) return static_cast<int>(i);
  return -1;
}

// Nothing is re-sorted now; the order applies at the next SetRows.
void TGridModel::SetInitialSort(int column, Qt::SortOrder order) {
  FSortColumn = column;
  FSortOrder = order;
}

// The model is a flat table: a valid parent has no children.
int TGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

QString TGridModel::Text(int row, int column) const {
  const TGridRow& r = FRows.at(static_cast<size_t>(row));
  const TGridColumn& c = FColumns.at(static_cast<size_t>(column));
  const TGridCell& cell = r.Cells.at(static_cast<size_t>(column));
  // This lets a message row show its text even when column 0 is numeric.
  if (!r.Object.isValid()) return cell.Text;  // a text-only row shows its text as it is
  switch (c.Kind) {
    case TGridColumnKind::gcText:
      return cell.Text;
    case TGridColumnKind::gcInteger:
      return c.Display ? c.Display(cell.Number) : QString::number(cell.Number);
    case TGridColumnKind::gcDateTime:
      // A NULL value stored as 0 shows as the epoch moment in local time, in the column's Format.
      return QDateTime::fromSecsSinceEpoch(cell.Number).toString(c.Format);
  }
  return {};
}

QVariant TGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(FRows.size()) ||
      index.column() >= static_cast<int>(FColumns.size()))
    return {};
  // The tool tip and accessible text get the whole cell text; only the display role is cut.
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) {
    QString text = Text(index.row(), index.column());
    // A memo column shows its first line; the whole text is the tool tip.
    if (role == Qt::DisplayRole) {
      const auto end = text.indexOf(QLatin1Char('\n'));
      // For example, "a\r\nb" becomes "a\r" after left(), and then "a" once the CR is removed.
      if (end >= 0) text = text.left(end).remove(QLatin1Char('\r'));
    }
    return text;
  }
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(FColumns[static_cast<size_t>(index.column())].Align);
  return {};
}

// Vertical headers number rows from 1.
QVariant TGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) &&
      section >= 0 && section < static_cast<int>(FColumns.size()))
    return FColumns[static_cast<size_t>(section)].Title;
  if (orientation == Qt::Vertical && role == Qt::DisplayRole) return section + 1;
  return QAbstractTableModel::headerData(section, orientation, role);
}

void TGridModel::sort(int column, Qt::SortOrder order) {
  // An out-of-range column leaves the rows and the stored sort unchanged.
  if (column < 0 || column >= static_cast<int>(FColumns.size())) return;
  FSortColumn = column;
  FSortOrder = order;
  // Persistent indexes must be read after layoutAboutToBeChanged and remapped before
  // layoutChanged, so the views keep the selection.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Keep the selection and the current row on the rows they stood on.
  const QModelIndexList before = persistentIndexList();
  // Sort a permutation of the row numbers, so the persistent indexes can follow their rows.
  std::vector<size_t> permutation(FRows.size());
  for (size_t i = 0; i < permutation.size(); ++i) permutation[i] = i;
  // A text-only or empty model keeps the identity order, but the layout signals are still sent.
  if (HasObjects()) {
    const auto col = static_cast<size_t>(column);
    std::stable_sort(permutation.begin(), permutation.end(), [&](size_t a, size_t b) {
      // Descending order swaps the arguments instead of reversing the result, so equal rows keep
      // their relative order in both directions.
      return order == Qt::AscendingOrder ? Less(FRows[a], FRows[b], col) : Less(FRows[b], FRows[a], col);
    });
  }
  std::vector<size_t> newPosition(FRows.size());
  std::vector<TGridRow> sorted;
  sorted.reserve(FRows.size());
  for (size_t i = 0; i < permutation.size(); ++i) {
    // permutation[i] is the old row now at position i; newPosition is its inverse. For example,
    // {2,0,1} gives newPosition {1,2,0}, so old row 0 moves to row 1.
    newPosition[permutation[i]] = i;
    sorted.push_back(std::move(FRows[permutation[i]]));
  }
  FRows = std::move(sorted);
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& index : before)
    after.push_back(this->index(static_cast<int>(newPosition[static_cast<size_t>(index.row())]), index.column()));
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TGridModel::SortRows() {
  // SortRows sends no signals, so it is called only inside SetRows' reset.
  if (FSortColumn < 0 || FSortColumn >= static_cast<int>(FColumns.size()) || !HasObjects()) return;
  const auto col = static_cast<size_t>(FSortColumn);
  std::stable_sort(FRows.begin(), FRows.end(), [&](const TGridRow& a, const TGridRow& b) {
    return FSortOrder == Qt::AscendingOrder ? Less(a, b, col) : Less(b, a, col);
  });
}

// Integer and date-time columns both compare Number, since both kinds store their value there.
bool TGridModel::Less(const TGridRow& a, const TGridRow& b, size_t column) const {
  if (FColumns[column].Kind == TGridColumnKind::gcText)
    return a.Cells[column].Text.compare(b.Cells[column].Text, Qt::CaseInsensitive) < 0;
  return a.Cells[column].Number < b.Cells[column].Number;
}
