#pragma once
// The read SMS on the SIM that are not the gateway's, kept in a file under
// run/ so that every start tells them from the gateway's own.
//
// The modem marks every SMS read as it lists it, before the service has
// stored it, so a stop or a crash in a listing leaves the gateway's SMS read
// on the SIM. What the service records is therefore the other side: the read
// SMS it found on a SIM before it first listed the unread ones there (read on
// a phone, say), recorded for that SIM's identity. Every other read SMS is the
// gateway's to finish. A SIM with another identity is a new one, whose read
// SMS are all another's.
//
// Beside them the record notes each SMS of the gateway's it stores, until the
// modem answers its delete or a whole listing no longer shows it (an SMS
// alike at that index later is another): that it is about to be stored, that it
// is stored and being handled, then that its forwards are kept too (each
// note appended; the file is written afresh when notes go). So the next
// start after a stop or a crash tells that very SMS (not another alike, from
// the same sender with the same text and time) and finishes it: its forwards
// done again when they were under way, else only its delete. A read SMS the
// record notes nothing of was never stored; only for one noted as about to
// be stored does the database tell whether it was.
//
// An SMS is known by its index on the SIM and its PDU together: an index is
// given again once its SMS is deleted.
//
// The records, framed by platform::files::TRecordFile:
//   sim <identity>            the SIM they belong to (empty: the modem did
//                             not tell it, which matches no SIM)
//   alone <index> <pdu>       a read SMS left alone
//   handling <index> <pdu> <alike>
//                             about to be stored, when the table held that
//                             many rows alike (same sender, text and time):
//                             one more there later is its own (the last
//                             version wrote no count)
//   stored <index> <pdu>      stored, its forwards under way
//   done <index> <pdu>        stored, its forwards kept
//   forward <id> <index> <pdu>
//                             the MessageID of a forward by SMS of it, noted
//                             before its row is stored: a handling done
//                             again removes the row a kill kept from its send
//                             (read without its SMS's note, which a failed
//                             write may have cost, it is dropped)
//   notes                     every SMS stored is noted (the last version
//                             noted only the one being handled)
// Damaged lines, or the whole file when it cannot be read, are set aside and
// reported; the owner then cannot tell every read SMS as another's.
//
// The last version kept the opposite list, "<index> <pdu>" lines of the
// read SMS that were the gateway's (Kavrelo30.listed). When there is no
// record yet, that list is read once, and removed when the record is first
// written.
//
// Every operation may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RecordFile.h"
#include "uThreadAnnotations.h"

class TLeftAloneSms {
 public:
  using TSms = std::pair<int, std::string>;  // index, PDU (hexadecimal)

  struct TOpened {
    platform::files::TRecordFile::TReadReport Report;        // of the record
    platform::files::TRecordFile::TReadReport LegacyReport;  // of the last version's list
    bool Legacy = false;  // there was no record, and the last version's list was read
    std::string Error;    // a file that could be neither read nor set aside
  };

  // Reads the record at File (none when it is missing), or, when there is
  // none, the last version's list at LegacyFile.
  void Open(const std::filesystem::path& File, const std::filesystem::path& LegacyFile, TOpened& Opened);

  // The record names its SIM (a sound "sim" line was read or written).
  bool HasSim();
  std::string Sim();
  // Lines or the whole file were set aside: a read SMS not held here may be
  // another's.
  bool Doubtful();
  // The last version's list is what was read; InLegacyList: it names the SMS.
  bool Legacy();
  bool InLegacyList(const TSms& Sms);

  bool Contains(const TSms& Sms);
  std::size_t Count();

  // What the record notes of an SMS of the gateway's.
  enum class TNote {
    None,      // nothing: never stored, when Noted()
    Handling,  // about to be stored: the database tells whether it was
    Stored,    // stored, its forwards under way
    Done,      // stored, its forwards kept
  };
  TNote Note(const TSms& Sms);
  // An SMS other than Except is noted as about to be stored.
  bool HandlingNoted(const TSms& Except);
  // For an SMS noted as about to be stored: how many rows alike the table
  // held before its store; -1 when the note does not say (the last version's).
  int AlikeBefore(const TSms& Sms);
  // The record that was read notes every SMS the gateway stored on its SIM:
  // one it notes nothing of was never stored.
  bool Noted();

  // Writes the record afresh for the SIM (empty: not told), with the SMS
  // left alone on it and the notes of those in Present (a whole listing of
  // the read SMS), and removes the last version's list. False, with the
  // reason, when it could not be written (what it holds is kept for this run).
  bool Reset(const std::string& Sim, const std::set<TSms>& LeftAlone, const std::set<TSms>& Present,
             std::string& Error);
  // Keeps only the SMS still on the SIM (Present: a whole listing of the read
  // ones).
  bool KeepOnly(const std::set<TSms>& Present, std::string& Error);
  // Notes that the SMS is about to be stored (BeginHandling, with the count
  // of rows alike in the table before its store), that it is stored
  // (Stored), then that its forwards are kept (EndHandling), on the disk
  // before each returns. Before the record is first written there is no
  // file to note it in: the note is then held for Reset to write.
  bool BeginHandling(const TSms& Sms, int AlikeBefore, std::string& Error);
  bool Stored(const TSms& Sms, std::string& Error);
  bool EndHandling(const TSms& Sms, std::string& Error);
  // Its store failed: this run tries it again as one never stored.
  void NotStored(const TSms& Sms);
  // Notes the MessageID of a forward by SMS of the SMS being handled, before
  // its row is stored; Forwards: those noted of it.
  bool Forward(const TSms& Sms, int32_t MessageID, std::string& Error);
  std::vector<int32_t> Forwards(const TSms& Sms);
  // The modem deleted the SMS at Index: its notes end, so one alike found
  // there later is a new one.
  bool Deleted(int Index, std::string& Error);

 private:
  bool Write(std::string& Error) REQUIRES(FLock);
  bool AddNote(const TSms& Sms, TNote Note, std::string& Error) REQUIRES(FLock);
  // Drops the forwards and counts of the SMS no longer noted.
  void ForgetUnnoted() REQUIRES(FLock);
  // The line that notes the SMS so.
  std::string NoteText(const TSms& Sms, TNote Note) REQUIRES(FLock);

  TMutex FLock;
  platform::files::TRecordFile FFile GUARDED_BY(FLock){1024};
  std::filesystem::path FPath GUARDED_BY(FLock);
  std::filesystem::path FLegacyPath GUARDED_BY(FLock);
  bool FHasSim GUARDED_BY(FLock) = false;
  std::string FSim GUARDED_BY(FLock);
  bool FDoubtful GUARDED_BY(FLock) = false;
  bool FLegacy GUARDED_BY(FLock) = false;
  std::set<TSms> FLegacyList GUARDED_BY(FLock);
  std::set<TSms> FAlone GUARDED_BY(FLock);
  std::map<TSms, TNote> FNotes GUARDED_BY(FLock);
  std::map<TSms, std::vector<int32_t>> FForwards GUARDED_BY(FLock);  // of SMS in FNotes
  std::map<TSms, int> FAlike GUARDED_BY(FLock);                      // of SMS noted Handling
  bool FNoted GUARDED_BY(FLock) = false;
};
