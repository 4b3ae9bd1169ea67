/*
 * Keeps, in a record file, the SIM's identity, the SMS the service left alone on it, and per SMS a
 * note of whether it is being handled, stored or done, with the message ids forwarded for it and a
 * count given at handling. Open reads every record through a callback into in-memory sets and
 * maps, setting aside lines it cannot take. When no record exists it reads an older list of index
 * and PDU pairs instead. Every public method works under FLock and changes memory first. It then
 * appends one line (AddNote, Forward) or rewrites the whole file from memory (Write). Until the
 * record is first written, appends are skipped and memory alone holds the notes.
 */
#include "uLeftAloneSms.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace {

// Fewer than ten digits, so std::stoi on an accepted index cannot overflow: 999999999 is the
// largest.
bool IsIndex(std::string_view text) {
  return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// -1 marks a non-hex character; IsPdu refuses the text on it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hexadecimal, whole octets, and longer than the service-centre part its
// first octet announces: a PDU cut anywhere but at its end is refused.
bool IsPdu(std::string_view text) {
  // Example: "07" announces 7 service-centre octets, 14 hex digits, so the text must be longer
  // than 2 + 14 = 16 characters; 16 is refused, 18 taken.
  if (text.size() < 4 || text.size() % 2 != 0) return false;
  for (char c : text)
    if (HexDigit(c) < 0) return false;
  const std::size_t centre = static_cast<std::size_t>(HexDigit(text[0]) * 16 + HexDigit(text[1]));
  return text.size() > 2 + 2 * centre;
}

// "<index> <pdu>"; false when the text is no such pair.
bool ReadSms(std::string_view text, TLeftAloneSms::TSms& Sms) {
  // Split at the first blank only; a PDU holds no blank, so a text with a third field fails here,
  // which ReadCounted relies on.
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view index = text.substr(0, blank);
  const std::string_view pdu = text.substr(blank + 1);
  if (!IsIndex(index) || !IsPdu(pdu)) return false;
  Sms = {std::stoi(std::string(index)), std::string(pdu)};
  return true;
}

// A MessageID: 1 to 2147483647.
bool IsMessageId(std::string_view text) {
  // At most ten digits keeps std::stoll in range, and the bound to INT32_MAX lets the std::stoi in
  // Open take the id.
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos &&
         std::stoll(std::string(text)) >= 1 && std::stoll(std::string(text)) <= INT32_MAX;
}

// The exact form ReadSms reads back, so written lines round-trip.
std::string SmsText(const TLeftAloneSms::TSms& Sms) { return std::to_string(Sms.first) + " " + Sms.second; }

// "<index> <pdu> <alike>", or the last version's "<index> <pdu>" (Alike -1);
// false when the text is neither.
bool ReadCounted(std::string_view text, TLeftAloneSms::TSms& Sms, int& Alike) {
  // The two-field form is tried first; a third field makes it fail, and the text is then split at
  // its last blank. Example: "3 07AB... 2" gives index 3, that PDU and Alike 2.
  Alike = -1;
  if (ReadSms(text, Sms)) return true;
  const std::size_t blank = text.rfind(' ');
  if (blank == std::string_view::npos || !IsIndex(text.substr(blank + 1))) return false;
  if (!ReadSms(text.substr(0, blank), Sms)) return false;
  Alike = std::stoi(std::string(text.substr(blank + 1)));
  return true;
}

bool IsIdentity(std::string_view text) {
  return text.size() <= 32 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

constexpr std::string_view kSim = "sim ";
constexpr std::string_view kAlone = "alone ";
constexpr std::string_view kHandling = "handling ";
constexpr std::string_view kStored = "stored ";
constexpr std::string_view kDone = "done ";
// Has no trailing blank: the record is compared whole, not as a prefix.
constexpr std::string_view kNoted = "notes";
constexpr std::string_view kForward = "forward ";

using TNote = TLeftAloneSms::TNote;

// Anything but Handling or Stored is written with the done prefix.
std::string_view NotePrefix(TNote Note) {
  switch (Note) {
    case TNote::Handling:
      return kHandling;
    case TNote::Stored:
      return kStored;
    case TNote::Done:
    case TNote::None:
      break;
  }
  return kDone;
}

bool Starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// All state from an earlier Open is dropped first, so memory holds only what this file gives.
void TLeftAloneSms::Open(const std::filesystem::path& File, const std::filesystem::path& LegacyFile,
                         TOpened& Opened) {
  using platform::files::TRecordFile;
  TLockGuard guard(FLock);
  FFile.Close();
  FPath = File;
  FLegacyPath = LegacyFile;
  FHasSim = FDoubtful = FLegacy = false;
  FSim.clear();
  FLegacyList.clear();
  FAlone.clear();
  FNotes.clear();
  FForwards.clear();
  FAlike.clear();
  FNoted = false;

  std::error_code error;
  // Taken before opening and by symlink_status, so a link at the name counts as a record without
  // being followed.
  const bool recorded = std::filesystem::symlink_status(File, error).type() != std::filesystem::file_type::not_found;
  {
    // Each record is taken by returning an empty reason; any other return sets the line aside with
    // that reason.
    const bool read = FFile.Open(
        File,
        [this](std::string_view Record) NO_THREAD_SAFETY_ANALYSIS -> std::string {
          TSms sms;
          if (Starts(Record, kSim)) {
            if (!IsIdentity(Record.substr(kSim.size()))) return "the SIM's identity is not a number";
            FHasSim = true;
            FSim = std::string(Record.substr(kSim.size()));
            return "";
          }
          // An "alone " line whose pair does not read falls through and is refused at the end.
          if (Starts(Record, kAlone) && ReadSms(Record.substr(kAlone.size()), sms)) {
            FAlone.insert(std::move(sms));
            return "";
          }
          if (Record == kNoted) {
            FNoted = true;
            return "";
          }
          // Ids for one SMS are appended in file order.
          if (Starts(Record, kForward)) {
            const std::string_view rest = Record.substr(kForward.size());
            const std::size_t blank = rest.find(' ');
            if (blank != std::string_view::npos && IsMessageId(rest.substr(0, blank)) &&
                ReadSms(rest.substr(blank + 1), sms)) {
              // Without its SMS's note (its write failed, or a delete ended
              // it) the SMS is not handled again: there is nothing to remove.
              if (FNotes.count(sms) > 0) FForwards[sms].push_back(std::stoi(std::string(rest.substr(0, blank))));
              return "";
            }
          }
          int alike = -1;
          // A handling line drops earlier forwards of its SMS, as BeginHandling does, so only
          // forwards written after the latest handling note survive. A line without a count (Alike
          // -1) drops the count.
          if (Starts(Record, kHandling) && ReadCounted(Record.substr(kHandling.size()), sms, alike)) {
            FNotes[sms] = TNote::Handling;
            FForwards.erase(sms);
            if (alike >= 0) {
              FAlike[sms] = alike;
            } else {
              FAlike.erase(sms);
            }
            return "";
          }
          for (const TNote note : {TNote::Stored, TNote::Done}) {
            const std::string_view prefix = NotePrefix(note);
            if (Starts(Record, prefix) && ReadSms(Record.substr(prefix.size()), sms)) {
              // The last note of an SMS is what it came to.
              FNotes[sms] = note;
              return "";
            }
          }
          return "not an SMS left alone, the SIM or a stored SMS";
        },
        TRecordFile::TUnreadable::SetAside, Opened.Report);
    if (!read) Opened.Error = FFile.Error();
    // Any line or file lost makes the state doubtful, which Noted reports as not noted.
    FDoubtful = !read || Opened.Report.SetAsideLines > 0 || !Opened.Report.Unreadable.empty();
    // Held open for the notes of the SMS stored; a file that was moved
    // aside, or never there, is first written at Reset.
    if (read && Opened.Report.Unreadable.empty() && recorded) Write(Opened.Error);
    // A record at the name means the older list is never read, even if it is still there.
    if (recorded || LegacyFile.empty()) return;
  }
  // The older list is read only when there is no record and a path for it is given.
  if (std::filesystem::symlink_status(LegacyFile, error).type() == std::filesystem::file_type::not_found) return;
  FLegacy = Opened.Legacy = true;
  TRecordFile legacy(1024);
  const bool read = legacy.Open(
      LegacyFile,
      [this](std::string_view Record) NO_THREAD_SAFETY_ANALYSIS -> std::string {
        TSms sms;
        if (!ReadSms(Record, sms)) return "not an index and a PDU";
        FLegacyList.insert(std::move(sms));
        return "";
      },
      TRecordFile::TUnreadable::SetAside, Opened.LegacyReport);
  if (!read) Opened.Error = legacy.Error();
  FDoubtful = !read || Opened.LegacyReport.SetAsideLines > 0 || !Opened.LegacyReport.Unreadable.empty();
}

bool TLeftAloneSms::HasSim() {
  TLockGuard guard(FLock);
  return FHasSim;
}

std::string TLeftAloneSms::Sim() {
  TLockGuard guard(FLock);
  return FSim;
}

bool TLeftAloneSms::Doubtful() {
  TLockGuard guard(FLock);
  return FDoubtful;
}

bool TLeftAloneSms::Legacy() {
  TLockGuard guard(FLock);
  return FLegacy;
}

bool TLeftAloneSms::InLegacyList(const TSms& Sms) {
  TLockGuard guard(FLock);
  return FLegacyList.count(Sms) > 0;
}

bool TLeftAloneSms::Contains(const TSms& Sms) {
  TLockGuard guard(FLock);
  return FAlone.count(Sms) > 0;
}

std::size_t TLeftAloneSms::Count() {
  TLockGuard guard(FLock);
  return FAlone.size();
}

TLeftAloneSms::TNote TLeftAloneSms::Note(const TSms& Sms) {
  TLockGuard guard(FLock);
  const auto found = FNotes.find(Sms);
  return found == FNotes.end() ? TNote::None : found->second;
}

// True when any SMS other than Except still has Handling as its last note.
bool TLeftAloneSms::HandlingNoted(const TSms& Except) {
  TLockGuard guard(FLock);
  for (const auto& [sms, note] : FNotes)
    if (note == TNote::Handling && sms != Except) return true;
  return false;
}

// The count is given only while the SMS's last note is Handling; -1 otherwise.
int TLeftAloneSms::AlikeBefore(const TSms& Sms) {
  TLockGuard guard(FLock);
  const auto found = FAlike.find(Sms);
  const auto noted = FNotes.find(Sms);
  return found == FAlike.end() || noted == FNotes.end() || noted->second != TNote::Handling ? -1 : found->second;
}

bool TLeftAloneSms::Noted() {
  TLockGuard guard(FLock);
  return FNoted && !FDoubtful;
}

// Notes survive only for SMS still on the SIM. The file is written before the older list is
// removed, so a failed write leaves that list in place and returns false.
bool TLeftAloneSms::Reset(const std::string& Sim, const std::set<TSms>& LeftAlone, const std::set<TSms>& Present,
                          std::string& Error) {
  TLockGuard guard(FLock);
  FHasSim = true;
  FSim = Sim;
  FAlone = LeftAlone;
  std::erase_if(FNotes, [&](const auto& each) { return Present.count(each.first) == 0; });
  ForgetUnnoted();
  // Every SMS the gateway stored on this SIM since its read ones were judged
  // is noted from now on.
  FNoted = true;
  FDoubtful = false;
  if (!Write(Error)) return false;
  // From now on the record says it all: the last version's list goes, also
  // one left beside a record that was there.
  std::error_code removed;
  if (!FLegacyPath.empty()) std::filesystem::remove(FLegacyPath, removed);
  FLegacy = false;
  FLegacyList.clear();
  return true;
}

// Erasing only shrinks the sets, so an unchanged total means nothing went and no rewrite is
// needed; Error is then untouched.
bool TLeftAloneSms::KeepOnly(const std::set<TSms>& Present, std::string& Error) {
  TLockGuard guard(FLock);
  const std::size_t before = FAlone.size() + FNotes.size();
  std::erase_if(FAlone, [&](const TSms& each) { return Present.count(each) == 0; });
  std::erase_if(FNotes, [&](const auto& each) { return Present.count(each.first) == 0; });
  ForgetUnnoted();
  return FAlone.size() + FNotes.size() == before || Write(Error);
}

// A negative count becomes 0, so every handling line this writes carries a count.
bool TLeftAloneSms::BeginHandling(const TSms& Sms, int AlikeBefore, std::string& Error) {
  TLockGuard guard(FLock);
  FForwards.erase(Sms);
  FAlike[Sms] = std::max(AlikeBefore, 0);
  return AddNote(Sms, TNote::Handling, Error);
}

bool TLeftAloneSms::Stored(const TSms& Sms, std::string& Error) {
  TLockGuard guard(FLock);
  return AddNote(Sms, TNote::Stored, Error);
}

// Memory only: the file keeps this SMS's earlier lines until the next Write.
void TLeftAloneSms::NotStored(const TSms& Sms) {
  TLockGuard guard(FLock);
  FNotes.erase(Sms);
  FForwards.erase(Sms);
  FAlike.erase(Sms);
}

// The id stays in memory even when the append fails, so a later Write puts it on disk.
bool TLeftAloneSms::Forward(const TSms& Sms, int32_t MessageID, std::string& Error) {
  TLockGuard guard(FLock);
  FForwards[Sms].push_back(MessageID);
  if (!FFile.IsOpen() || FFile.Append(std::string(kForward) + std::to_string(MessageID) + " " + SmsText(Sms)))
    return true;
  Error = "cannot write " + FPath.string() + ": " + FFile.Error();
  return false;
}

std::vector<int32_t> TLeftAloneSms::Forwards(const TSms& Sms) {
  TLockGuard guard(FLock);
  const auto found = FForwards.find(Sms);
  return found == FForwards.end() ? std::vector<int32_t>{} : found->second;
}

// Notes go for every SMS at that index, whatever its PDU.
bool TLeftAloneSms::Deleted(int Index, std::string& Error) {
  TLockGuard guard(FLock);
  const std::size_t before = FNotes.size();
  std::erase_if(FNotes, [&](const auto& each) { return each.first.first == Index; });
  ForgetUnnoted();
  // Before the record is first written the notes are held for Reset alone.
  return FNotes.size() == before || !FFile.IsOpen() || Write(Error);
}

bool TLeftAloneSms::EndHandling(const TSms& Sms, std::string& Error) {
  TLockGuard guard(FLock);
  return AddNote(Sms, TNote::Done, Error);
}

// Keeps FForwards and FAlike limited to SMS that still have a note.
void TLeftAloneSms::ForgetUnnoted() {
  // Loops, not erase_if: the lock analysis does not see the lock inside a lambda.
  for (auto each = FForwards.begin(); each != FForwards.end();)
    each = FNotes.count(each->first) == 0 ? FForwards.erase(each) : std::next(each);
  for (auto each = FAlike.begin(); each != FAlike.end();)
    each = FNotes.count(each->first) == 0 ? FAlike.erase(each) : std::next(each);
}

// Only a handling note gets the count, which ReadCounted reads back as the third field.
std::string TLeftAloneSms::NoteText(const TSms& Sms, TNote Note) {
  std::string text = std::string(NotePrefix(Note)) + SmsText(Sms);
  const auto alike = FAlike.find(Sms);
  if (Note == TNote::Handling && alike != FAlike.end()) text += " " + std::to_string(alike->second);
  return text;
}

// The note is set before the append, so a failed append still leaves it for the next Write.
bool TLeftAloneSms::AddNote(const TSms& Sms, TNote Note, std::string& Error) {
  FNotes[Sms] = Note;
  if (!FFile.IsOpen() || FFile.Append(NoteText(Sms, Note))) return true;
  Error = "cannot write " + FPath.string() + ": " + FFile.Error();
  return false;
}

// Notes are put before forwards on purpose: on reading, a forward line is taken only after its
// SMS's note, and a handling line drops the forwards read before it.
bool TLeftAloneSms::Write(std::string& Error) {
  if (FPath.empty()) return true;  // not opened: held for this run only
  const bool written = FFile.Rewrite([this](const auto& Put) NO_THREAD_SAFETY_ANALYSIS {
    if (FHasSim) Put(std::string(kSim) + FSim);
    for (const TSms& sms : FAlone) Put(std::string(kAlone) + SmsText(sms));
    for (const auto& [sms, note] : FNotes) Put(NoteText(sms, note));
    for (const auto& [sms, ids] : FForwards)
      for (const int32_t id : ids) Put(std::string(kForward) + std::to_string(id) + " " + SmsText(sms));
    if (FNoted) Put(kNoted);
  });
  if (!written) Error = "cannot write " + FPath.string() + ": " + FFile.Error();
  return written;
}
