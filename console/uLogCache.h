#pragma once
// The console's reading of the service's log file "KavreloLog.txt": the
// entries parsed so far, newest first, kept current by reading only the bytes
// added since the last refresh. The live file is read in place (the service
// only appends to it, entry by entry), never copied beside it.
//
// A file that was replaced or cut since the last refresh (a rotation at a day
// change, a clear through "cl", a delete) is noticed by its identity, its size
// and its first bytes, and read again from its start. An entry still being
// written is taken at a later refresh; an entry whose level is not a whole
// number is skipped, so a foreign or damaged file can never make a refresh
// read the same bytes again. At most MaxRecords entries are kept: the oldest
// go first. Not thread-safe: the user-interface thread owns it.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

// One log entry as the console read it.
struct TLogRecord {
  std::string TimeText;   // as written by the service
  int EventType = 0;      // 0 information, 1 warning, 2 error; other values are shown without an image
  std::string MessageText;
  std::string Details;
};

class TLogCache {
 public:
  static constexpr size_t kDefaultMaxRecords = 100000;

  enum class TRefreshState {
    NoFolder,  // the log folder does not exist: nothing changed
    NoFile,    // no log file: the records were cleared
    Read,      // the file was read (Added may be 0)
    Failed,    // the file exists but could not be opened or read: nothing changed
  };

  struct TRefresh {
    TRefreshState State = TRefreshState::Read;
    bool Cleared = false;  // every earlier record was dropped before Added were put in front
    size_t Added = 0;      // new records, now at the front of Records()
    size_t Dropped = 0;    // earlier records dropped from the back to keep the bound
    size_t Skipped = 0;    // malformed entries passed over
  };

  explicit TLogCache(size_t maxRecords = kDefaultMaxRecords);

  // Reads what was added to "KavreloLog.txt" since the last call, in the
  // folder the LogFilePath setting names (empty: the root's log folder).
  TRefresh Refresh(const std::string& setting);

  // Forgets every record and the read position.
  void Clear();

  // Newest first. A record stays alive while someone holds it, also after it
  // has left the cache.
  const std::deque<std::shared_ptr<const TLogRecord>>& Records() const { return FRecords; }
  // Bytes of the current file taken so far (just past the last entry taken).
  off_t Position() const { return FPosition; }
  size_t MaxRecords() const { return FMaxRecords; }

 private:
  // How much of the file's start is kept to recognise it after a replacement
  // that reused its inode number.
  static constexpr size_t kHeadLength = 64;
  // An addition larger than this is read from the end, only as far back as
  // the newest MaxRecords entries reach.
  static constexpr off_t kLargeAddition = 4 << 20;

  void Forget();

  size_t FMaxRecords;
  std::deque<std::shared_ptr<const TLogRecord>> FRecords;
  off_t FPosition = 0;
  dev_t FDevice = 0;
  ino_t FInode = 0;
  std::string FHead;  // the file's first bytes as last read, up to kHeadLength
};
