#pragma once
// The SMS handed to the modem and not yet answered by it, kept in a file so
// that a stop, a kill or a crash loses none of them: the next start reads what
// the last run left and hands those PDUs to the modem again. It also keeps
// which mails are being taken, so the start knows the rows of a mail whose
// sender a crash kept from hearing it was taken.
//
// The file is a record file (RecordFile.h): one record per event, each
// written and flushed to the disk before the call returns:
//   S <MessageID> <length> <pdu>   a PDU queued for the message; the PDUs
//     [<MessageID> <length> <pdu>]... queued in one call are one record, so
//                                  a crash keeps all of them or none
//   A <MessageID> <ref> <status>   the modem's answer to the message's oldest
//                                  queued PDU, recorded before anything else
//                                  learns of it: the reference it gave (-1
//                                  for none) and the status the message's row
//                                  takes from it. The PDU is never sent
//                                  again; what the answer asks for (the row,
//                                  the notices) is owed until
//   D <MessageID>                  the message's oldest owed answer was
//                                  recorded and its notices posted
//   W <MessageID> <count>          that many of its newest PDUs were never
//                                  handed over after all
//   F <MessageID> <status>         the send under way of a message with PDUs
//                                  still queued has a failed part: the status
//                                  its later answers keep (a rewrite keeps it
//                                  so, once the answer that said it is gone)
//   M <answered> <MessageID>...    a mail's rows are about to be stored: their
//                                  MessageIDs, and 1 once the modem answered a
//                                  PDU of one of them or it was read Unsure
//                                  (else 0): 1 keeps its rows
//   N <MessageID>                  the mail whose first row that is was
//                                  handled and is answered as taken, written
//                                  before any of its PDUs reaches the modem;
//                                  a mail begun and never handled was never
//                                  taken, and its sender delivers it again,
//                                  unless a record after its M was set
//                                  aside: that may have been its N, so it
//                                  counts as taken
// A mail with a record set aside after its M (before its N, or with none)
// may have lost the record of its SMS with it: it is read back Unsure, and
// kept, written afresh as "M 1" (a mail whose rows stay), until the start has
// queued again the SMS of its rows that no sound record names.
// So the start needs nothing but this file to tell a PDU answered from one
// that was not: a row, its history or a status report may have been written
// by another send of the message or by today's settings, never by this one.
//
// The previous version wrote "Q" for queued PDUs (their answer reached the
// database before this file, so it may be there only), "A <MessageID>" and
// "G <MessageID>" for an answer or a give-up whose effects were done. These
// are still read; a "Q" PDU stays marked FromOlderVersion, also across
// rewrites, until it is answered.
//
// The modem sends the PDUs of one queue in order, one at a time, so an answer
// always belongs to the oldest unanswered PDU of its message. A busy answer
// is no answer: the modem sends that PDU again, and the answer to the repeat
// (or the give-up, an answer with no reference) is the one recorded.
//
// The unanswered PDUs are kept, and read back, in the order they were queued,
// also across the rewrites that keep the file small.
//
// Reading back, every field must be what this journal writes before a PDU may
// reach the modem: MessageIDs from 1 to 2147483647, a PDU of hexadecimal
// octets no longer than an SMS can be (a service-centre part of at most 12
// octets, its length octet included, then at most 164), its length the octets
// after the service-centre part, a count from 1 to the most PDUs a record
// holds. A record that is not, like one cut short by a crash or damaged, is
// sent nowhere: the record file sets it aside beside the journal and reports
// it; a record of several PDUs goes aside whole.
//
// A write that fails (a full disk, or a flush that fails) leaves the file as
// it was, as far as the disk lets it (a failed record is cut off again), and
// the journal not kept on disk: it goes on in memory, every answer, Done,
// withdrawal and handled mail taken as always, and the file is written afresh
// with all it keeps once the disk takes it (emptied instead when it keeps
// nothing, which needs no room), tried at every later call and by Close.
// Meanwhile Queued and MailBegun keep nothing and return false, so no PDU is
// sent and no mail taken that the file does not hold, and the other calls
// return false while their record is in memory only. OnFailed tells when the
// journal stops being kept on disk, OnKeptAgain when it is again. A kill or a
// crash in between finds the file as it was: the PDUs answered since are sent
// again.
//
// Every operation may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "RecordFile.h"
#include "uThreadAnnotations.h"

class TSendJournal {
 public:
  struct TSend {
    int32_t MessageID = 0;
    std::string Length;  // decimal octets after the service-centre part
    std::string Pdu;     // hexadecimal
    // Queued by the previous version, which recorded the answer in the
    // database before this file: the database alone may know it was answered.
    bool FromOlderVersion = false;
  };
  // An answer recorded whose row and notices may not be done yet.
  struct TAnswer {
    int32_t MessageID = 0;
    int32_t Reference = -1;  // -1: the PDU was not sent
    int32_t Status = 0;
  };

  // A mail whose rows were begun and not yet handled.
  struct TMail {
    std::vector<int32_t> MessageIDs;
    bool Answered = false;  // the modem answered a PDU of one of its rows
    // Read at Open with a record after its M set aside (a cut-short last line
    // aside: that write never returned): that record may have been its N or
    // its S. Kept until MailHandled, its rows staying.
    bool Unsure = false;
    // Unsure, and its N was read back after that record: it was taken.
    bool Handled = false;
    // Its rows that a sound S, Q, A or G record read at Open after its M
    // names: the journal accounts for their SMS.
    std::set<int32_t> Named;
  };

  // Called when a write fails while the file holds what the journal keeps,
  // with the reason; OnKeptAgain once the file holds it again. Not under the
  // journal's lock, in the thread whose call it was.
  std::function<void(const std::string& Error)> OnFailed;
  std::function<void()> OnKeptAgain;
  // A file this large with sends still pending is written afresh with just
  // them; tests lower it.
  std::size_t RewriteSize = 1 << 20;

  TSendJournal() = default;
  ~TSendJournal();
  TSendJournal(const TSendJournal&) = delete;
  TSendJournal& operator=(const TSendJournal&) = delete;

  // The most octets of an SMS PDU: a service-centre part (its length octet
  // and up to 11 octets of address) and the TPDU after it.
  static constexpr std::size_t kMaxCentreOctets = 12;
  static constexpr std::size_t kMaxTpduOctets = 164;
  // The longest record kept: the PDUs of one mail, every recipient's every
  // part, in one record. It holds those of a mail to 300 numbers (the
  // default most) of 99 parts (the most there are) with room to spare; a
  // larger record is refused, not kept.
  static constexpr std::size_t kMaxRecord = 16u << 20;

  // What Open found in the file besides the sends it took: the records set
  // aside (unsound, cut short, damaged) and where.
  using TReadReport = platform::files::TRecordFile::TReadReport;

  // Opens the journal at File: reads the sends a previous run left unanswered
  // (in the order they were queued) into Left, and starts the file afresh
  // holding just those, which count as queued from now on. False, with the
  // reason, when the file cannot be read at all (a link, a folder, no right
  // to read it) or written, or the records that are not sound cannot be set
  // aside; the file is then left as it was and the journal keeps nothing. A
  // file that is not there holds nothing.
  bool Open(const std::filesystem::path& File, std::vector<TSend>& Left, std::string& Error,
            TReadReport* Report = nullptr);
  // Writes the file afresh first when a write failed; false when the file
  // then does not hold what the journal keeps.
  bool Close();
  bool IsOpen();

  // Records PDUs queued for a message, before they are handed to the modem;
  // false when they could not be kept (they must not be sent then): the
  // journal has failed, or the record would be longer than kMaxRecord (the
  // journal goes on; Refused() says so), or the journal is not kept on disk.
  bool Queued(int32_t MessageID, const std::vector<TSend>& Sends);
  // The same for the sends of several messages, each with its MessageID, in
  // one record: all of them are kept, or none.
  bool Queued(const std::vector<TSend>& Sends);
  // Records the modem's answer to the oldest unanswered PDU of the message
  // (a give-up is an answer with Reference -1): the reference it gave and the
  // status the row takes. From then on that PDU is never sent again, and the
  // answer is owed (Owed) until Done. A Status from 1000 to 1999 marks the
  // message's send under way failed (Failures). An answer for a message with
  // nothing queued is ignored. False when the record could not be written.
  bool Answered(int32_t MessageID, int32_t Reference, int32_t Status);
  // Records that the message's oldest owed answer is in its row and its
  // notices are posted. False when that could not be written.
  bool Done(int32_t MessageID);
  // Records that the newest Count PDUs of the message were not handed over;
  // false when that could not be written.
  bool Withdrawn(int32_t MessageID, std::size_t Count);

  // Records that a mail's rows, with these MessageIDs (the first one names
  // the mail), are about to be stored; MailHandled once the mail is taken.
  // False when that could not be written: the rows must not be stored then.
  // A MailHandled that fails leaves no N in the file, as far as the disk
  // lets it: the mail is not taken, and none of its PDUs may reach the modem.
  bool MailBegun(const std::vector<int32_t>& MessageIDs);
  bool MailHandled(int32_t FirstMessageID);
  // The mails begun and not handled: at Open, those the last run left, the
  // Unsure ones among them (handled or not) until MailHandled.
  std::vector<TMail> UnfinishedMails();

  // The answers recorded and not yet Done, oldest first: those a stop, a kill
  // or a crash came between, read back at Open.
  std::vector<TAnswer> Owed();
  // The messages with PDUs still queued whose send under way has a failed
  // part, with that part's status.
  std::map<int32_t, int32_t> Failures();

  // The unanswered PDUs, and the messages they belong to.
  std::size_t PendingSends();
  std::vector<int32_t> PendingMessages();
  // The unanswered PDUs in the order they were queued.
  std::vector<TSend> Pending();

  // True while the journal is not kept on disk: a write failed and the file
  // was not written afresh since; the reason.
  bool Failed();
  std::string FailedReason();
  // Why the last Queued that returned false on a journal that has not failed
  // kept nothing; empty when it kept its sends.
  std::string Refused();

  // The length of the record of these sends.
  static std::size_t RecordSize(const std::vector<TSend>& Sends);

 private:
  // Appends Record, then starts the file afresh when it keeps nothing or
  // (MayRewrite) grew past RewriteSize; false, with FFailedReason, when a
  // step failed.
  bool AppendAndTidy(const std::string& Record, bool MayRewrite = true) REQUIRES(FLock);
  // Takes one record read back into FQueue; why it is no sound record, or
  // empty when it is.
  std::string ReadRecord(std::string_view Record) REQUIRES(FLock);
  bool Append(const std::string& Record, bool CutOffOnFailure) REQUIRES(FLock);
  // Keeps on disk a change already made in memory: appends its record
  // (through AppendAndTidy when Tidy), or, while the journal is not kept,
  // writes the file afresh. Sets First as Fail does.
  bool Keep(const std::string& Record, bool Tidy, bool MayRewrite, bool& First) REQUIRES(FLock);
  // While the journal is not kept on disk: writes the file afresh with what
  // it keeps (or empties it); true once the file holds it.
  bool KeepAgain() REQUIRES(FLock);
  bool Rewrite() REQUIRES(FLock);
  void Add(const TSend& Send) REQUIRES(FLock);
  void Drop(int32_t MessageID, std::size_t Count, bool Newest) REQUIRES(FLock);
  // Takes an answer: the message's oldest queued PDU is over, the answer owed.
  void Answer(const TAnswer& Answer) REQUIRES(FLock);
  // Forgets a message's failure once nothing of it is queued or owed.
  void ForgetIfOver(int32_t MessageID) REQUIRES(FLock);
  void AddMail(const TMail& Mail) REQUIRES(FLock);
  void ForgetMail(int32_t FirstMessageID) REQUIRES(FLock);
  // A record read at Open names the message: its mail accounts for it.
  void Name(int32_t MessageID) REQUIRES(FLock);
  // Marks the journal not kept on disk; true when it was kept until now (the
  // caller then calls OnFailed once it has let go of the lock).
  bool Fail(const std::string& Reason) REQUIRES(FLock);
  // Calls OnKeptAgain when the file holds the journal again, then OnFailed when First.
  void ReportFailure(bool First) EXCLUDES(FLock);

  TMutex FLock;
  std::filesystem::path FFile GUARDED_BY(FLock);
  platform::files::TRecordFile FRecords GUARDED_BY(FLock){kMaxRecord};
  // Pending sends by the order they were queued, and each message's in it.
  std::uint64_t FNextOrder GUARDED_BY(FLock) = 0;
  std::map<std::uint64_t, TSend> FQueue GUARDED_BY(FLock);
  std::map<int32_t, std::deque<std::uint64_t>> FByMessage GUARDED_BY(FLock);
  std::deque<TAnswer> FOwed GUARDED_BY(FLock);
  std::map<int32_t, int32_t> FFailures GUARDED_BY(FLock);
  // The mails begun and not handled, by their first MessageID, and the mail
  // each of their rows belongs to.
  std::map<int32_t, TMail> FMails GUARDED_BY(FLock);
  std::map<int32_t, int32_t> FMailOf GUARDED_BY(FLock);
  // Not kept on disk: the file holds less than the journal until written afresh.
  bool FFailed GUARDED_BY(FLock) = false;
  bool FKeptAgain GUARDED_BY(FLock) = false;  // to be reported
  std::string FFailedReason GUARDED_BY(FLock);
  std::string FRefused GUARDED_BY(FLock);
};
