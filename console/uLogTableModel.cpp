/*
 * Shows the log cache's records as table rows, newest first, from its own deque of shared record
 * pointers. Sync brings that deque in line with the cache after each refresh. It turns the refresh
 * result into a model reset, front inserts and back removals, so the view can keep its selection
 * on the same records. data, headerData and Record read only the deque, so a row's record stays
 * valid until Sync removes it, whatever the cache has dropped meanwhile.
 */
#include "uLogTableModel.h"

#include <QApplication>
#include <QStyle>

#include "uKavreloUtils.h"
#include "uQtText.h"

TLogTableModel::TLogTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void TLogTableModel::Sync(const TLogCache& cache, const TLogCache::TRefresh& refresh) {
  const auto& records = cache.Records();
  // After a clear, the rows are replaced whole, because earlier rows no longer line up with the
  // cache by position.
  if (refresh.Cleared) {
    beginResetModel();
    FRows.assign(records.begin(), records.end());
    endResetModel();
    return;
  }
  if (refresh.Added > 0) {
    // The new records are the first Added of the cache. Pushing them to the front from last to
    // first keeps their order. Example: with Added 2, records[1] goes in front, then records[0],
    // so row 0 is records[0].
    beginInsertRows({}, 0, static_cast<int>(refresh.Added) - 1);
    for (size_t i = refresh.Added; i-- > 0;) FRows.push_front(records[i]);
    endInsertRows();
  }
  // Records the cache dropped from its back to keep its bound leave as trailing rows. Example:
  // 100000 records and 100003 rows remove rows 100000 to 100002.
  if (FRows.size() > records.size()) {
    beginRemoveRows({}, static_cast<int>(records.size()), static_cast<int>(FRows.size()) - 1);
    FRows.resize(records.size());
    endRemoveRows();
  }
}

void TLogTableModel::Clear() {
  // An empty model skips the reset, so views get no signal for it.
  if (FRows.empty()) return;
  beginResetModel();
  FRows.clear();
  endResetModel();
}

std::shared_ptr<const TLogRecord> TLogTableModel::Record(int row) const {
  // Any row outside the deque, negative ones included, gives null, which data and the page's
  // callers treat as no entry.
  if (row < 0 || row >= static_cast<int>(FRows.size())) return nullptr;
  return FRows[static_cast<size_t>(row)];
}

QIcon TLogTableModel::EventIcon(int eventType) {
  QStyle* style = QApplication::style();
  switch (eventType) {
    case 0:
      return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case 1:
      return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case 2:
      return style->standardIcon(QStyle::SP_MessageBoxCritical);
    default:
      return {};
  }
}

int TLogTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TLogTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : colCount; }

QVariant TLogTableModel::data(const QModelIndex& index, int role) const {
  const auto record = Record(index.row());
  if (!record) return {};
  switch (index.column()) {
    case colEvent:
      if (role == Qt::DecorationRole) return EventIcon(record->EventType);
      // The image's meaning for screen readers and tool tips.
      if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
        return ToQString(EventCodeText(record->EventType));
      return {};
    case colTime:
      if (role == Qt::DisplayRole) return ToQString(record->TimeText);
      return {};
    case colMessage:
      if (role == Qt::DisplayRole) return ToQString(record->MessageText);
      return {};
    default:
      return {};
  }
}

QVariant TLogTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) {
    if (section == colTime) return QStringLiteral("Time");
    if (section == colMessage) return QStringLiteral("Message");
  }
  // The event column has no header text, so its header shows the information image and names the
  // column for tool tips and screen readers.
  if (section == colEvent) {
    if (role == Qt::DecorationRole) return EventIcon(0);
    if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) return QStringLiteral("Event");
  }
  return {};
}
