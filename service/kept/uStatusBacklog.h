#pragma once
// The status changes of outgoing messages that the database has not taken
// yet, kept in a file so that a stop, a kill or a crash loses none of them:
// the next start reads them back, and they are written to the database in
// the order they were made.
//
// The file holds one line per event, each written and flushed to the disk
// before the call returns:
//   K <MessageID> <RefID> <Status>   a change kept (RefID -1: no new
//                                    reference; MessageID -1: the message
//                                    that holds RefID)
//   W <count>                        the oldest count kept changes were
//                                    written to the database
// The file is emptied once every kept change is written.
//
// A change written to the database but not yet recorded as written (a crash
// in between) is written once more at the next start, with the kept changes
// after it: each sets what it set the first time, in the same order, so the
// rows end as they would have.
//
// A write to the file that fails leaves the backlog failed: from then on it
// keeps changes in memory only, and it empties the file, so that the next
// start cannot write again an old change over a newer one.
//
// Every operation may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "DurableFile.h"
#include "uThreadAnnotations.h"

class TStatusBacklog {
 public:
  struct TChange {
    int32_t MessageID = 0;
    int32_t RefID = -1;
    int32_t Status = 0;
    bool operator==(const TChange&) const = default;
  };

  // A file this large is written afresh with just the kept changes; tests
  // lower it.
  std::size_t RewriteSize = 1 << 20;

  TStatusBacklog() = default;
  ~TStatusBacklog();
  TStatusBacklog(const TStatusBacklog&) = delete;
  TStatusBacklog& operator=(const TStatusBacklog&) = delete;

  // Opens the backlog at File: the changes a previous run kept and did not
  // write (in their order) are kept again, and put in Left; the file is
  // written afresh holding just those. Dropped counts the lines that were no
  // sound record (one cut short by a crash among them). False, with the
  // reason, when the file cannot be read or written: it is then left as it
  // is, and nothing is kept.
  bool Open(const std::filesystem::path& File, std::vector<TChange>& Left, std::size_t& Dropped,
            std::string& Error);
  void Close();

  // Keeps a change behind the others. False when the file could not keep it
  // (the backlog has failed): it is kept in memory only.
  bool Keep(const TChange& Change);
  // Records that the oldest Count kept changes were written to the database.
  void Written(std::size_t Count);

  // The kept changes, oldest first.
  std::size_t Count();
  std::vector<TChange> Pending();

  // True once a write to the file failed; the reason.
  bool Failed();
  std::string FailedReason();

 private:
  bool Append(const std::string& Line) REQUIRES(FLock);
  bool Rewrite() REQUIRES(FLock);
  // Marks the backlog failed and empties the file, as far as it can.
  void Fail(const std::string& Reason) REQUIRES(FLock);

  TMutex FLock;
  std::filesystem::path FFile GUARDED_BY(FLock);
  platform::files::TAppendFile FRecords GUARDED_BY(FLock);
  std::deque<TChange> FChanges GUARDED_BY(FLock);
  bool FFailed GUARDED_BY(FLock) = false;
  std::string FFailedReason GUARDED_BY(FLock);
};
