#pragma once
// The rows of the log page: the log cache's records, newest first, in the
// columns event image, "Time" and "Message". The model holds its own list of
// the records it shows, so a refresh that adds, drops or clears records in the
// cache reaches the view as row inserts and removals (the selection stays on
// its records) or, after a reset of the file, as a model reset.
// User-interface thread only.

#include <QAbstractTableModel>
#include <QIcon>
#include <deque>
#include <memory>

#include "uLogCache.h"

class TLogTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum TColumn { colEvent = 0, colTime = 1, colMessage = 2, colCount = 3 };

  explicit TLogTableModel(QObject* parent = nullptr);

  // Brings the rows in line with the cache after its refresh.
  void Sync(const TLogCache& cache, const TLogCache::TRefresh& refresh);
  // No rows.
  void Clear();

  // The record of a row; null outside the rows.
  std::shared_ptr<const TLogRecord> Record(int row) const;
  // The image of an event type: 0, 1 and 2 have one, every other type none.
  static QIcon EventIcon(int eventType);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::deque<std::shared_ptr<const TLogRecord>> FRows;
};
