#pragma once
// The status changes of outgoing messages that the database has not taken
// yet, kept in a file so that a stop, a kill or a crash loses none of them:
// the next start reads them back, and they are written to the database in
// the order they were made.
//
// The file is a record file (RecordFile.h): one record per event, each
// written and flushed to the disk before the call returns:
//   K <MessageID> <RefID> <Status>   a change kept (RefID -1: no new
//                                    reference; MessageID -1: the message
//                                    that holds RefID)
//   W <count>                        the oldest count kept changes were
//                                    written to the database
// The file holds no record once every kept change is written.
//
// Reading back, every field must be one the service writes: MessageIDs and
// RefIDs from -1 to 2147483647 (not both -1), a status the service records
// for a message (sent, delivered, resent, failed with a CMS error, not
// delivered, not built), a count from 1. A record that is not, like one cut
// short or damaged, is set aside beside the file and reported.
//
// A change written to the database but not yet recorded as written (a crash
// in between) is written once more at the next start, with the kept changes
// after it: each sets what it set the first time, in the same order, so the
// rows end as they would have.
//
// A write to the file that fails (a full disk) leaves the file holding the
// oldest changes it took, and keeps the newer ones in memory: the file then
// still says only what is true, and each later call tries to write it afresh
// with all of them. Once the database has taken a change that the file does
// not hold, the file is emptied (which needs no room on the disk), so that
// the next start cannot write again an old change over a newer one; a file
// that cannot be emptied is replaced by one with what is kept, as soon as
// one can be written. What is lost at a kill is what neither the database
// nor the disk took.
//
// Every operation may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "RecordFile.h"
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

  // What Open found in the file besides the changes it took: the records set
  // aside (unsound, cut short, damaged), or the whole file when it could not
  // be read, and where.
  using TReadReport = platform::files::TRecordFile::TReadReport;

  // Whether the service ever records this status for a message.
  static bool IsRecordedStatus(int32_t Status);

  TStatusBacklog() = default;
  ~TStatusBacklog();
  TStatusBacklog(const TStatusBacklog&) = delete;
  TStatusBacklog& operator=(const TStatusBacklog&) = delete;

  // Opens the backlog at File: the changes a previous run kept and did not
  // write (in their order) are kept again, and put in Left; the file is
  // written afresh holding just those. A file that cannot be read at all (a
  // link, a folder, no right to read it) is set aside whole and the backlog
  // starts empty. False, with the reason, when what cannot be read cannot be
  // set aside: the backlog starts empty, and the file is never read again as
  // it is: each later call tries to put a file with this run's changes (or
  // none) in its place until one is, and Failed() is true until then. A file that
  // cannot be written afresh is no failure: the changes read are kept, and
  // Failed() says why they are not (yet) on the disk.
  bool Open(const std::filesystem::path& File, std::vector<TChange>& Left, TReadReport& Report, std::string& Error);
  void Close();

  // Keeps a change behind the others. False when the file could not take it
  // (Failed()): it is kept in memory, and on the disk by a later call that
  // can write the file.
  bool Keep(const TChange& Change);
  // Records that the oldest Count kept changes were written to the database.
  void Written(std::size_t Count);
  // Tries to put on the disk the kept changes that only memory holds; true
  // when all of them are on the disk.
  bool KeepOnDisk();

  // The kept changes, oldest first.
  std::size_t Count();
  std::vector<TChange> Pending();
  // How many of the oldest kept changes the file holds: the rest are in
  // memory only, and a kill loses them.
  std::size_t OnDisk();

  // True while some kept change is not on the disk, or a file that must not
  // be read again is still in place; why.
  bool Failed();
  std::string FailedReason();

 private:
  std::string ReadRecord(std::string_view Record, std::vector<TChange>& Changes);
  bool Append(const std::string& Record) REQUIRES(FLock);
  // Writes the file afresh with every kept change; true when all are on the disk.
  bool Rewrite() REQUIRES(FLock);
  // Empties the file, which needs no room on the disk; false when it cannot.
  bool Empty() REQUIRES(FLock);
  void WriteFailed() REQUIRES(FLock);

  TMutex FLock;
  std::filesystem::path FFile GUARDED_BY(FLock);
  platform::files::TRecordFile FRecords GUARDED_BY(FLock){256};
  std::deque<TChange> FChanges GUARDED_BY(FLock);
  // The oldest kept changes the file holds; all of them unless Failed.
  std::size_t FOnDisk GUARDED_BY(FLock) = 0;
  // A write failed: the file is only written afresh until that succeeds.
  bool FRewriteNeeded GUARDED_BY(FLock) = false;
  // The file holds what must not be read again (it could not be read nor
  // set aside, or not emptied): every call tries to put a new one in its place.
  bool FStale GUARDED_BY(FLock) = false;
  std::string FFailedReason GUARDED_BY(FLock);
};
