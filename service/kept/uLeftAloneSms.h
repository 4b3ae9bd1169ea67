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
// Beside them the record holds the one SMS being handled, from before it is
// stored until its forwards are kept, so the next start after a crash in that
// window does its forwards again.
//
// An SMS is known by its index on the SIM and its PDU together: an index is
// given again once its SMS is deleted.
//
// The records, framed by platform::files::TRecordFile:
//   sim <identity>            the SIM they belong to (empty: not told)
//   alone <index> <pdu>       a read SMS left alone
//   handling <index> <pdu>    the SMS being handled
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
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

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
  // The SMS that was being handled when the last run ended, if any.
  std::optional<TSms> Handling();

  // Writes the record afresh for the SIM, with the SMS left alone on it, and
  // removes the last version's list. False, with the reason, when it could
  // not be written (what it holds is kept for this run).
  bool Reset(const std::string& Sim, const std::set<TSms>& LeftAlone, std::string& Error);
  // Keeps only the SMS still on the SIM (Present: a whole listing of the read
  // ones).
  bool KeepOnly(const std::set<TSms>& Present, std::string& Error);
  // Notes the SMS being handled, on the disk before it returns; EndHandling
  // takes the note back. Before the record is first written there is no file
  // to note it in, and both do nothing.
  bool BeginHandling(const TSms& Sms, std::string& Error);
  bool EndHandling(std::string& Error);

 private:
  bool Write(std::string& Error) REQUIRES(FLock);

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
  std::optional<TSms> FHandling GUARDED_BY(FLock);
  // The size of the file before the note of the SMS being handled.
  std::size_t FBeforeHandling GUARDED_BY(FLock) = 0;
};
