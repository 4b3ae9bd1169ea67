#pragma once
// The model behind every grid of the console: rows held in memory, each with
// the values of its columns and the object that the row shows (an id record,
// a TCommand's id, ...), sorted by value when a header is clicked: numbers as
// numbers, times as times, texts by their letters.
//
// A grid that has nothing to show holds one text-only row (SetMessage): its
// first cell holds the text and it carries no object, so no operation acts on it.
//
// Runs on the user-interface thread only.

#include <QAbstractTableModel>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

// How a column's values are held, shown and compared.
enum class TGridColumnKind {
  gcText,      // text; compared without regard to case
  gcInteger,   // whole number; shown through Display, or in decimal
  gcDateTime,  // seconds since the epoch (local time); shown through Format
};

struct TGridColumn {
  QString Title;
  TGridColumnKind Kind = TGridColumnKind::gcText;
  int Width = 100;  // initial width in pixels
  QString Format;   // gcDateTime: a QDateTime pattern
  std::function<QString(std::int64_t)> Display;  // gcInteger: the shown text (null: decimal)
  Qt::Alignment Align = Qt::AlignLeft | Qt::AlignVCenter;
};

// One cell: Number for gcInteger and gcDateTime (0 for NULL), Text for gcText.
struct TGridCell {
  std::int64_t Number = 0;
  QString Text;
  static TGridCell OfText(QString text) { return {0, std::move(text)}; }
  static TGridCell OfNumber(std::int64_t number) { return {number, {}}; }
  // A gcDateTime cell from a "yyyy-mm-dd hh:nn:ss" text as databases give it
  // (a fraction after the seconds is ignored): the moment TextToDateTime
  // gives, found fast enough for a grid of many rows; 0 for any other text.
  static TGridCell OfDateTimeText(std::string_view text);
};

struct TGridRow {
  std::vector<TGridCell> Cells;  // one per column
  QVariant Object;               // invalid for a text-only row
};

class TGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit TGridModel(std::vector<TGridColumn> columns, QObject* parent = nullptr);

  // Replaces every row, then sorts them by the current sort column and order.
  void SetRows(std::vector<TGridRow> rows);
  // Replaces every row by one text-only row holding the text in its first cell.
  void SetMessage(const QString& text);

  // The object of a row; invalid for a text-only row or a row out of range.
  QVariant Object(int row) const;
  // True when the grid shows data rows (not a text-only row, not empty).
  bool HasObjects() const { return !FRows.empty() && FRows.front().Object.isValid(); }
  // The first row whose object equals the value; -1 when none.
  int RowOfObject(const QVariant& object) const;
  const std::vector<TGridColumn>& Columns() const { return FColumns; }
  const TGridRow& Row(int row) const { return FRows.at(static_cast<size_t>(row)); }
  int SortColumn() const { return FSortColumn; }
  Qt::SortOrder SortOrder() const { return FSortOrder; }
  // The sort used until a header is clicked.
  void SetInitialSort(int column, Qt::SortOrder order);

  // QAbstractTableModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  // A stable sort by the column's values; a text-only row stays where it is.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  // The shown text of a cell.
  QString Text(int row, int column) const;

 private:
  void SortRows();
  bool Less(const TGridRow& a, const TGridRow& b, size_t column) const;

  std::vector<TGridColumn> FColumns;
  std::vector<TGridRow> FRows;
  int FSortColumn = -1;
  Qt::SortOrder FSortOrder = Qt::AscendingOrder;
};
