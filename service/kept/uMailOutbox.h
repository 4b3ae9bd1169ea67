#pragma once
// Mail that the modem's event handlers send (notices, forwarded SMS) goes out
// through this queue, on a thread of its own, one mail after another in the
// order posted. A slow or unreachable mail server then never holds up the
// reading of the modem's lines, and the queue is bounded: while the server
// does not take mail, the oldest queued mails make room for new ones.
//
// A mail the server does not take for a reason that may pass (the send
// routine says TryLater) stays queued and is tried again after a pause that
// doubles from TRetry::FirstPause up to TRetry::LongestPause, for at most
// TRetry::TryFor from its first try; the other mails go on meanwhile.
//
// Once Open has named a file, every queued mail is kept in it until the send
// routine is done with it, so a stop, a kill or a crash loses none: the next
// Open reads them back and they are sent. The file is a record file
// (platform/files/RecordFile.h), one record per event, each on the disk
// before the call returns:
//   M <id> <to>TAB<subject>TAB<body>   a mail queued (backslash, tab, CR and
//                                      LF within the texts escaped)
//   T <id> <tries> <first>             tried so far, the first try at <first>
//                                      (ms since 1970): a restart goes on
//                                      counting, and the time a mail is tried
//                                      for runs from its very first try
//   D <id>                             done with it: sent, refused for good,
//                                      given up or dropped for room
// A mail is marked done only after the server took it, so a crash between
// the server's acceptance and that record sends that one mail again at the
// next start; nothing else is sent twice.
//
// A write that fails (a full disk) leaves the file as it was, as far as it
// was whole: the queue is then kept in memory, no record is added, and the
// file is written afresh with the whole queue once the disk takes it (tried
// by the outbox's thread between sends, every TRetry::KeepAgain, and by a
// Stop before it closes the file; emptied instead once nothing is queued,
// which needs no room; a Stop goes on trying for TRetry::KeepAtStop). Until
// then a kill loses what only memory holds, and sends again the mails done
// since, whose done records the file could not take. The outbox knows which
// mails the file holds, so a Stop tells exactly what the next Open sends
// and what is lost.
//
// Bounds: the queue holds at most MaxQueued mails besides the mail being
// sent, and MaxQueuedBytes of their texts with the mail being sent: what the
// outbox holds in memory stays within that and the one record being written
// (a mail's texts, escaped). The file is written afresh, the mail being sent
// included, once done records fill more than half of it, so it stays within
// about twice that. A mail whose record is longer than
// kMaxRecord is sent by this run but set aside at the next Open.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include "RecordFile.h"
#include "uThreadAnnotations.h"

// The pauses between the tries of a mail, and how long it is tried.
struct TMailOutboxRetry {
  std::chrono::milliseconds FirstPause{std::chrono::seconds(10)};
  std::chrono::milliseconds LongestPause{std::chrono::minutes(5)};
  std::chrono::milliseconds TryFor{std::chrono::hours(24)};
  // After a failed write, the pause between tries to write the file afresh.
  std::chrono::milliseconds KeepAgain{std::chrono::seconds(1)};
  // How long a Stop goes on trying, at that pause, when the file still
  // cannot be written: the disk may get room meanwhile.
  std::chrono::milliseconds KeepAtStop{std::chrono::seconds(10)};
};

class TMailOutbox {
 public:
  enum class TSendResult {
    Done,      // sent, or failed for good (the send routine reported it)
    TryLater,  // not taken for a reason that may pass
  };
  // The try a send is.
  struct TTry {
    int Number = 1;     // 1 for the first
    bool Last = false;  // no try follows a TryLater of this one
    std::chrono::milliseconds NextPause{0};  // the pause before the next try, when there is one
  };
  // Sends one mail and reports its own failure; runs on the outbox's thread.
  // Cancel turns true when a bounded Stop runs out of time: the send should
  // then end as soon as it can (TryLater keeps the mail for the next Open).
  using TSendProc = std::function<TSendResult(const std::string& To, const std::string& Subject,
                                              const std::string& Body, const TTry& Try,
                                              const std::atomic<bool>& Cancel)>;

  struct TMail {
    std::string To, Subject, Body;
  };

  using TRetry = TMailOutboxRetry;

  // What a Stop left, as the file holds it when the stop closes it; the
  // mails without their bodies, oldest first.
  struct TLeft {
    std::vector<TMail> Kept;       // not sent, in the file: the next Open sends them
    std::vector<TMail> Lost;       // not sent, held by memory only: the file could not take them
    // Sent (or dropped for room) since a failed write, whose done records
    // the file could not take: the next Open sends them again.
    std::vector<TMail> SentAgain;
    std::string Why;  // the last failed write, when some are lost
  };

  // What Open found in the file.
  struct TOpened {
    std::size_t Kept = 0;    // mails read back and queued
    std::size_t Tried = 0;   // of them, tried before
    std::int64_t FirstTry = 0;  // the earliest first try among them, ms since 1970; 0 when none
    std::vector<TMail> Dropped;  // read back but beyond the bounds, oldest first (no body)
    // What the file held that was set aside, or the whole file when it could not be read.
    platform::files::TRecordFile::TReadReport Read;
  };

  // The most mails, and the most bytes of their texts, queued at once.
  static constexpr std::size_t kMaxQueued = 1000;
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
  // The longest record read back: a mail of 16 MB of texts, escaped. The mail
  // server takes no mail larger than 10 MB, so a notice stays within it.
  static constexpr std::size_t kMaxRecord = 2 * 16 * 1024 * 1024 + 64;

  explicit TMailOutbox(TSendProc Send, std::size_t MaxQueued = kMaxQueued,
                       std::size_t MaxQueuedBytes = kMaxQueuedBytes, TRetry Retry = {});
  // Stop.
  ~TMailOutbox();
  TMailOutbox(const TMailOutbox&) = delete;
  TMailOutbox& operator=(const TMailOutbox&) = delete;

  // Keeps the queue in File from now on: reads the mails a previous run left
  // there and queues them before anything posted since, then starts the file
  // afresh with the whole queue. Lines that are no sound record are set aside
  // beside it, and a file that cannot be read at all (a link, a folder) is
  // moved aside whole; Opened.Read tells. False, with the reason, when what is
  // damaged cannot be set aside or the new file cannot be written: nothing is
  // kept on disk then.
  bool Open(const std::filesystem::path& File, TOpened& Opened, std::string& Error);
  // Called outside the outbox's lock, when a write to the file fails while
  // it held the whole queue: the file stays as it was and the queue is kept
  // in memory until the file is written afresh.
  std::function<void(const std::string& Error)> OnKeepFailed;
  // Called outside the lock once the file holds the whole queue again.
  std::function<void()> OnKeptAgain;

  // Queues one mail and returns at once; the thread starts with the first
  // mail, and again with the first after a Stop. Returns the oldest queued
  // mails it dropped to stay within the bounds, oldest first and without
  // their bodies, for the caller to report; the mail just posted is always
  // kept.
  // The texts are taken over: a long body is queued without a copy. A line
  // break in To is blanked: a recipient is one line.
  std::vector<TMail> Post(std::string To, std::string Subject, std::string Body);

  // Sends what is queued and due, then ends the thread; mails waiting for
  // another try stay in the file and are not sent (they are dropped from the
  // queue). Later posts start a new thread. The file is closed.
  void Stop();
  // Stop, given at most Budget: then the mail being sent is cancelled and the
  // rest is not sent. Returns the mails left unsent, oldest first: in the
  // file for the next Open when one was open. Left, when given, tells which
  // of them the file holds as the stop closed it, and which mails the next
  // Open sends again (a file a failed write left behind is written afresh
  // by the stop first, tried for TRetry::KeepAtStop).
  std::vector<TMail> Stop(std::chrono::milliseconds Budget, TLeft* Left = nullptr);

  // Waits until every mail posted so far is done with: sent, refused, or
  // given up after its last try.
  void WaitIdle();

  // Mails queued and not yet done with, the one being sent included.
  std::size_t Pending();
  // True while a file keeps the whole queue.
  bool Keeping();

 private:
  using Clock = std::chrono::steady_clock;
  struct TEntry {
    TMail Mail;
    std::uint64_t Id = 0;
    int Tries = 0;
    std::int64_t FirstTry = 0;  // ms since 1970: the window spans restarts
    Clock::time_point NextTry{};  // not before
    std::size_t Bytes = 0;        // its M line in the file
    std::size_t TriesBytes = 0;   // its T line, when it has one
    bool OnDisk = false;          // its M line is in the file
  };

  void Run() EXCLUDES(FLock);
  std::vector<TMail> StopBy(const Clock::time_point* Deadline, TLeft* Left = nullptr) EXCLUDES(FLock);
  // The first queued mail due at `now`, or end().
  std::deque<TEntry>::iterator Due(Clock::time_point now) REQUIRES(FLock);
  // Queues a mail (and keeps it in the file); returns the ones dropped for room.
  std::vector<TMail> Queue(TMail Mail) REQUIRES(FLock);
  // Records that the outbox is done with the mail.
  void Done(const TEntry& Entry) REQUIRES(FLock);
  // Keeps the tries of a mail that stays queued.
  void KeepTries(TEntry& Entry) REQUIRES(FLock);
  bool Append(const std::string& Record) REQUIRES(FLock);
  // Writes the file afresh (or empties it) once done records fill most of it.
  void Compact() REQUIRES(FLock);
  bool WriteAfresh() REQUIRES(FLock);
  void CloseFile() REQUIRES(FLock);
  // After a failed write: the file is only written afresh from now on.
  void KeepFailed(const std::string& Reason) REQUIRES(FLock);
  // Writes the file afresh after a failed write, when KeepAgain has passed
  // since the last try or Now says so.
  void KeepAgain(bool Now) REQUIRES(FLock);
  void ReportKeeping() EXCLUDES(FLock);
  void StartThread() REQUIRES(FLock);

  static std::size_t SizeOf(const TMail& Mail);

  const TSendProc FSend;
  const std::size_t FMaxQueued;
  const std::size_t FMaxQueuedBytes;
  const TRetry FRetry;
  TMutex FLock;
  std::size_t FQueuedBytes GUARDED_BY(FLock) = 0;  // SizeOf every mail in FQueue
  std::condition_variable FChanged;
  std::deque<TEntry> FQueue GUARDED_BY(FLock);  // in the order of the ids
  // The mail being sent; only the thread sets it, and reads it outside the lock.
  std::optional<TEntry> FSending GUARDED_BY(FLock);
  std::size_t FLiveBytes GUARDED_BY(FLock) = 0;  // the lines of queued mails and the one being sent
  bool FStopping GUARDED_BY(FLock) = false;
  std::atomic<bool> FCancel{false};  // the send in progress should end
  std::thread FThread GUARDED_BY(FLock);
  std::uint64_t FNextId GUARDED_BY(FLock) = 1;
  platform::files::TRecordFile FRecords GUARDED_BY(FLock){kMaxRecord};
  // A write failed: the file holds less than the queue until written afresh.
  bool FRewriteNeeded GUARDED_BY(FLock) = false;
  Clock::time_point FLastKeepTry GUARDED_BY(FLock){};
  std::string FKeepFailure GUARDED_BY(FLock);   // to be reported
  // Mails done with since a failed write, whose M lines the file holds
  // without their done records (no body): the next Open sends them again.
  std::vector<TMail> FSentAgain GUARDED_BY(FLock);
  bool FKeptAgain GUARDED_BY(FLock) = false;    // to be reported
};
