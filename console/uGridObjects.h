#pragma once
// The objects the console's grid rows carry (TGridRow::Object): the row's ids,
// never a pointer into a list that a reload replaces.

#include <QMetaType>

#include "uKavreloUtils.h"

inline bool operator==(const TInboxMessageObj& a, const TInboxMessageObj& b) { return a.ID == b.ID; }
inline bool operator==(const TOutboxMessageObj& a, const TOutboxMessageObj& b) {
  return a.ID == b.ID && a.MessageID == b.MessageID;
}

// A row of the commands grid (and of the users and groups grids): the entry's id.
struct TCommandRowObj {
  int32_t commandId = 0;
  bool operator==(const TCommandRowObj&) const = default;
};

Q_DECLARE_METATYPE(TInboxMessageObj)
Q_DECLARE_METATYPE(TOutboxMessageObj)
Q_DECLARE_METATYPE(TCommandRowObj)
