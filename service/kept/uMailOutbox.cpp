#include "uMailOutbox.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

namespace {

using platform::files::TRecordFile;

// A file this large is written afresh with just the live records, once they
// fill less than half of it.
constexpr std::size_t kRewriteSize = 1 << 20;
// Ids and times are read back within these: no record the outbox writes
// comes near them.
constexpr std::uint64_t kMaxId = 999'999'999'999'999;
constexpr std::int64_t kMaxTime = 99'999'999'999'999;
constexpr int kMaxTries = 1'000'000;

std::int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void AppendEscaped(std::string& out, const std::string& text) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// The escaped length of text.
std::size_t EscapedSize(const std::string& text) {
  std::size_t size = text.size();
  for (const char c : text) size += (c == '\\' || c == '\t' || c == '\r' || c == '\n') ? 1 : 0;
  return size;
}

// Unescapes field into out; false when an escape is unknown or cut.
bool Unescaped(std::string_view field, std::string& out) {
  out.clear();
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      default: return false;
    }
  }
  return true;
}

// Built in one string of its final size: the body is copied once.
std::string MailRecord(std::uint64_t Id, const TMailOutbox::TMail& Mail) {
  const std::string id = std::to_string(Id);
  std::string record;
  record.reserve(3 + id.size() + EscapedSize(Mail.To) + EscapedSize(Mail.Subject) + EscapedSize(Mail.Body) + 2);
  record += "M ";
  record += id;
  record += ' ';
  AppendEscaped(record, Mail.To);
  record += '\t';
  AppendEscaped(record, Mail.Subject);
  record += '\t';
  AppendEscaped(record, Mail.Body);
  return record;
}

std::string TriesRecord(std::uint64_t Id, int Tries, std::int64_t FirstTry) {
  return "T " + std::to_string(Id) + " " + std::to_string(Tries) + " " + std::to_string(FirstTry);
}

// A decimal number without leading zeros within 1..Max.
template <typename T>
bool ReadNumber(std::string_view text, T Max, T& Value) {
  if (text.empty() || text.size() > 15 || text[0] == '0') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), Value);
  return error == std::errc() && end == text.data() + text.size() && Value >= 1 && Value <= Max;
}

// The fields of a record after its kind: split at blanks, at most Count.
std::vector<std::string_view> Fields(std::string_view text, std::size_t Count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < Count) {
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) break;
    fields.push_back(text.substr(0, blank));
    text.remove_prefix(blank + 1);
  }
  fields.push_back(text);
  return fields;
}

const std::string kNoRecord = "not a record of a mail";
const std::string kIdOutOfRange = "with an id out of range";

}  // namespace

TMailOutbox::TMailOutbox(TSendProc Send, std::size_t MaxQueued, std::size_t MaxQueuedBytes, TRetry Retry)
    : FSend(std::move(Send)),
      FMaxQueued(std::max<std::size_t>(MaxQueued, 1)),
      FMaxQueuedBytes(MaxQueuedBytes),
      FRetry(Retry) {}

std::size_t TMailOutbox::SizeOf(const TMail& Mail) { return Mail.To.size() + Mail.Subject.size() + Mail.Body.size(); }

TMailOutbox::~TMailOutbox() {
  for (;;) {
    Stop();
    TLockGuard guard(FLock);
    if (!FThread.joinable()) return;
  }
}

bool TMailOutbox::Open(const std::filesystem::path& File, TOpened& Opened, std::string& Error) {
  TLockGuard guard(FLock);
  CloseFile();
  Opened = TOpened{};

  // The mails read back, by new ids given in the order read; a record names
  // a mail by the id it had in the file.
  std::map<std::uint64_t, TEntry> held;
  std::map<std::uint64_t, std::uint64_t> byFileId;
  std::uint64_t nextId = 1;
  std::size_t heldBytes = 0;
  auto readId = [](std::string_view text, std::uint64_t& Id) -> std::string {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return kNoRecord;
    return ReadNumber(text, kMaxId, Id) ? "" : kIdOutOfRange;
  };
  auto heldEntry = [&](std::uint64_t FileId) -> TEntry* {
    const auto id = byFileId.find(FileId);
    if (id == byFileId.end()) return nullptr;
    const auto entry = held.find(id->second);
    return entry == held.end() ? nullptr : &entry->second;
  };
  const auto read = [&](std::string_view Record) -> std::string {
    if (Record.size() < 2 || Record[1] != ' ') return kNoRecord;
    const char kind = Record[0];
    const std::string_view rest = Record.substr(2);
    std::uint64_t fileId = 0;
    if (kind == 'M') {
      const std::size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) return kNoRecord;
      if (std::string why = readId(rest.substr(0, blank), fileId); !why.empty()) return why;
      const std::string_view texts = rest.substr(blank + 1);
      const std::size_t tab1 = texts.find('\t');
      const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : texts.find('\t', tab1 + 1);
      TEntry entry;
      if (tab2 == std::string_view::npos || texts.find('\t', tab2 + 1) != std::string_view::npos ||
          !Unescaped(texts.substr(0, tab1), entry.Mail.To) ||
          !Unescaped(texts.substr(tab1 + 1, tab2 - tab1 - 1), entry.Mail.Subject) ||
          !Unescaped(texts.substr(tab2 + 1), entry.Mail.Body)) {
        return kNoRecord;
      }
      // One recipient per mail: a line break would add to the mail server's dialogue.
      if (entry.Mail.To.find_first_of("\r\n") != std::string::npos) return "with a recipient holding a line break";
      if (heldEntry(fileId) != nullptr) return "with the id of a mail read before";
      entry.Id = nextId++;
      entry.Bytes = TRecordFile::LineSize(Record);
      heldBytes += SizeOf(entry.Mail);
      byFileId[fileId] = entry.Id;
      held.emplace(entry.Id, std::move(entry));
      // Within the bounds while reading, with room for the two newest (a
      // file written by the outbox never goes beyond that at any line).
      for (;;) {
        if (held.size() <= 2) break;
        const std::size_t newest = SizeOf(held.rbegin()->second.Mail) + SizeOf(std::next(held.rbegin())->second.Mail);
        if (held.size() <= FMaxQueued + 2 && heldBytes - newest <= FMaxQueuedBytes) break;
        TMail& oldest = held.begin()->second.Mail;
        heldBytes -= SizeOf(oldest);
        Opened.Dropped.push_back({std::move(oldest.To), std::move(oldest.Subject), {}});
        held.erase(held.begin());
      }
      return "";
    }
    if (kind == 'T') {
      const std::vector<std::string_view> fields = Fields(rest, 3);
      if (fields.size() != 3) return kNoRecord;
      if (std::string why = readId(fields[0], fileId); !why.empty()) return why;
      int tries = 0;
      std::int64_t first = 0;
      if (!ReadNumber(fields[1], kMaxTries, tries) || !ReadNumber(fields[2], kMaxTime, first))
        return "with a try count or time out of range";
      if (TEntry* entry = heldEntry(fileId)) {
        entry->Tries = tries;
        entry->FirstTry = first;
        entry->TriesBytes = TRecordFile::LineSize(Record);
      }
      return "";
    }
    if (kind == 'D') {
      if (std::string why = readId(rest, fileId); !why.empty()) return why;
      if (TEntry* entry = heldEntry(fileId)) {
        heldBytes -= SizeOf(entry->Mail);
        held.erase(entry->Id);
      }
      byFileId.erase(fileId);
      return "";
    }
    return kNoRecord;
  };
  if (!FRecords.Open(File, read, TRecordFile::TUnreadable::SetAside, Opened.Read)) {
    Error = FRecords.Error();
    return false;
  }

  // The mails read back go before those posted since the start, which are
  // numbered after them.
  std::deque<TEntry> posted;
  posted.swap(FQueue);
  FQueuedBytes = 0;
  for (auto& [id, entry] : held) {
    FQueuedBytes += SizeOf(entry.Mail);
    if (entry.Tries > 0) {
      ++Opened.Tried;
      Opened.FirstTry = Opened.FirstTry == 0 ? entry.FirstTry : std::min(Opened.FirstTry, entry.FirstTry);
    }
    FQueue.push_back(std::move(entry));
  }
  held.clear();
  Opened.Kept = FQueue.size();
  if (FSending) FSending->Id = nextId++;
  for (TEntry& entry : posted) {
    entry.Id = nextId++;
    FQueuedBytes += SizeOf(entry.Mail);
    FQueue.push_back(std::move(entry));
  }
  FNextId = nextId;
  while (FQueue.size() > 1 && (FQueue.size() > FMaxQueued || FQueuedBytes > FMaxQueuedBytes)) {
    TMail& oldest = FQueue.front().Mail;
    FQueuedBytes -= SizeOf(oldest);
    if (Opened.Kept > 0) --Opened.Kept;
    Opened.Dropped.push_back({std::move(oldest.To), std::move(oldest.Subject), {}});
    FQueue.pop_front();
  }

  if (!WriteAfresh()) {
    Error = FRecords.Error();
    CloseFile();
    return false;
  }
  if (!FQueue.empty()) StartThread();
  return true;
}

bool TMailOutbox::Keeping() {
  TLockGuard guard(FLock);
  return FRecords.IsOpen() && !FRewriteNeeded;
}

std::vector<TMailOutbox::TMail> TMailOutbox::Post(std::string To, std::string Subject, std::string Body) {
  std::replace_if(To.begin(), To.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  std::vector<TMail> dropped;
  {
    TLockGuard guard(FLock);
    dropped = Queue({std::move(To), std::move(Subject), std::move(Body)});
    StartThread();
    FChanged.notify_all();
  }
  ReportKeeping();
  return dropped;
}

std::vector<TMailOutbox::TMail> TMailOutbox::Queue(TMail Mail) {
  std::vector<TMail> dropped;
  // Room first, so the queue never holds more than its bounds; a dropped
  // body is freed at once, before the new mail's record is made.
  const std::size_t size = SizeOf(Mail);
  const std::size_t sending = FSending ? SizeOf(FSending->Mail) : 0;
  while (!FQueue.empty() &&
         (FQueue.size() + 1 > FMaxQueued || sending + FQueuedBytes + size > FMaxQueuedBytes)) {
    TEntry oldest = std::move(FQueue.front());
    FQueue.pop_front();
    FQueuedBytes -= SizeOf(oldest.Mail);
    Done(oldest);
    std::string().swap(oldest.Mail.Body);
    dropped.push_back(std::move(oldest.Mail));
  }
  TEntry entry{std::move(Mail), FNextId++};
  // On the disk before the caller goes on: from here a crash does not lose it.
  // After a failed write it waits in memory for the file to be written afresh.
  if (FRecords.IsOpen() && !FRewriteNeeded) {
    const std::string record = MailRecord(entry.Id, entry.Mail);
    entry.Bytes = TRecordFile::LineSize(record);
    FLiveBytes += entry.Bytes;
    entry.OnDisk = Append(record);
  }
  FQueuedBytes += size;
  FQueue.push_back(std::move(entry));
  return dropped;
}

void TMailOutbox::StartThread() {
  // While a Stop waits, its thread is still draining the queue and takes this one too.
  if (!FThread.joinable() && !FStopping) FThread = std::thread(&TMailOutbox::Run, this);
}

void TMailOutbox::Stop() { StopBy(nullptr); }

std::vector<TMailOutbox::TMail> TMailOutbox::Stop(std::chrono::milliseconds Budget, TLeft* Left) {
  const auto deadline = Clock::now() + Budget;
  return StopBy(&deadline, Left);
}

std::vector<TMailOutbox::TMail> TMailOutbox::StopBy(const Clock::time_point* Deadline, TLeft* Left) {
  std::thread thread;
  {
    TUniqueLock guard(FLock);
    FStopping = true;
    FChanged.notify_all();
    if (Deadline != nullptr &&
        !FChanged.wait_until(guard.Native(), *Deadline,
                             [this]() REQUIRES(FLock) { return !FSending && Due(Clock::now()) == FQueue.end(); })) {
      FCancel = true;
    }
    thread = std::move(FThread);
  }
  if (thread.joinable()) thread.join();
  std::vector<TMail> left;
  {
    TUniqueLock guard(FLock);
    // A last try to put on the disk what only memory holds since a failed
    // write, and more while the stop's time for it lasts: the disk may get
    // room meanwhile.
    KeepAgain(true);
    const auto keepUntil = Clock::now() + FRetry.KeepAtStop;
    while (FRewriteNeeded && FRecords.IsOpen() && Clock::now() < keepUntil) {
      FChanged.wait_until(guard.Native(), std::min(keepUntil, Clock::now() + FRetry.KeepAgain));
      KeepAgain(true);
    }
    // Waiting for another try, cancelled, or not reached in time: kept in the
    // file, when there is one and it took them, for the next Open.
    const bool open = FRecords.IsOpen();
    if (Left != nullptr) {
      *Left = {};
      for (const TEntry& entry : FQueue)
        (open && entry.OnDisk ? Left->Kept : Left->Lost).push_back({entry.Mail.To, entry.Mail.Subject, {}});
      if (open) Left->SentAgain = FSentAgain;
      if (!Left->Lost.empty()) Left->Why = open ? FRecords.Error() : "no file keeps the outbox";
    }
    for (TEntry& entry : FQueue) left.push_back(std::move(entry.Mail));
    FSentAgain.clear();
    FQueue.clear();
    FQueuedBytes = 0;
    CloseFile();
    FStopping = false;
    FCancel = false;
    FChanged.notify_all();
  }
  ReportKeeping();
  return left;
}

void TMailOutbox::WaitIdle() {
  TUniqueLock guard(FLock);
  FChanged.wait(guard.Native(), [this]() REQUIRES(FLock) { return FQueue.empty() && !FSending; });
}

std::size_t TMailOutbox::Pending() {
  TLockGuard guard(FLock);
  return FQueue.size() + (FSending ? 1 : 0);
}

std::deque<TMailOutbox::TEntry>::iterator TMailOutbox::Due(Clock::time_point now) {
  return std::find_if(FQueue.begin(), FQueue.end(), [&](const TEntry& entry) { return entry.NextTry <= now; });
}

void TMailOutbox::Run() {
  TUniqueLock guard(FLock);
  for (;;) {
    KeepAgain(false);
    if (!FKeepFailure.empty() || FKeptAgain) {
      guard.Unlock();
      ReportKeeping();
      guard.Lock();
    }
    const auto now = Clock::now();
    const auto due = FCancel ? FQueue.end() : Due(now);
    if (due == FQueue.end()) {
      // Stopping: what waits for another try stays for the next start.
      if (FStopping) return;
      std::optional<Clock::time_point> wake;
      for (const TEntry& entry : FQueue) wake = std::min(wake.value_or(entry.NextTry), entry.NextTry);
      if (FRewriteNeeded && FRecords.IsOpen()) {
        const auto retry = FLastKeepTry + FRetry.KeepAgain;
        wake = std::min(wake.value_or(retry), retry);
      }
      if (wake) {
        FChanged.wait_until(guard.Native(), *wake);
      } else {
        FChanged.wait(guard.Native());
      }
      continue;
    }
    // Stays in the file's rewrites while it is sent, and is sent from there
    // without a copy.
    TEntry& sending = FSending.emplace(std::move(*due));
    FQueue.erase(due);
    const std::size_t size = SizeOf(sending.Mail);
    FQueuedBytes -= size;
    const std::int64_t wall = WallNow();
    if (sending.Tries++ == 0 || sending.FirstTry > wall) sending.FirstTry = wall;
    auto pause = FRetry.FirstPause;
    for (int i = 1; i < sending.Tries && pause < FRetry.LongestPause; ++i) pause *= 2;
    pause = std::min(pause, FRetry.LongestPause);
    const TTry attempt{sending.Tries, wall + pause.count() > sending.FirstTry + FRetry.TryFor.count(), pause};
    const TMail* mail = &sending.Mail;
    guard.Unlock();
    TSendResult result = TSendResult::Done;
    try {
      result = FSend(mail->To, mail->Subject, mail->Body, attempt, FCancel);
    } catch (...) {
      // The send routine reports its own failures; one bad mail must not end the thread.
    }
    guard.Lock();
    TEntry entry = std::move(*FSending);
    FSending.reset();
    if (result == TSendResult::TryLater && !attempt.Last) {
      entry.NextTry = Clock::now() + pause;
      FQueuedBytes += size;
      // Back in its place among the others, which are in the order posted.
      const auto place = std::find_if(FQueue.begin(), FQueue.end(),
                                      [&](const TEntry& other) { return other.Id > entry.Id; });
      KeepTries(*FQueue.insert(place, std::move(entry)));
    } else {
      Done(entry);
    }
    FChanged.notify_all();
  }
}

void TMailOutbox::Done(const TEntry& Entry) {
  FLiveBytes -= std::min(FLiveBytes, Entry.Bytes + Entry.TriesBytes);
  if (!FRecords.IsOpen()) return;
  // The record is on the disk before the file may be emptied: a truncation
  // that does not reach the disk leaves the old file, record included. After
  // a failed write the file is emptied all the same once nothing is queued.
  const bool failedBefore = FRewriteNeeded;
  if (!failedBefore && Append("D " + std::to_string(Entry.Id))) {
    Compact();
    return;
  }
  // The file holds the mail without its done record: the next Open sends it
  // again, unless the file is written afresh or emptied first.
  if (Entry.OnDisk) FSentAgain.push_back({Entry.Mail.To, Entry.Mail.Subject, {}});
  if (failedBefore) Compact();
}

void TMailOutbox::KeepTries(TEntry& Entry) {
  if (!FRecords.IsOpen()) return;
  const std::string record = TriesRecord(Entry.Id, Entry.Tries, Entry.FirstTry);
  if (!Append(record)) return;
  FLiveBytes += TRecordFile::LineSize(record);
  FLiveBytes -= std::min(FLiveBytes, Entry.TriesBytes);
  Entry.TriesBytes = TRecordFile::LineSize(record);
  Compact();
}

void TMailOutbox::Compact() {
  if (FQueue.empty() && !FSending) {
    // Needs no room on the disk: also what ends a failed write's wait.
    if (!FRecords.CutTo(0)) {
      KeepFailed(FRecords.Error());
    } else {
      FSentAgain.clear();
      if (FRewriteNeeded) {
        FRewriteNeeded = false;
        FKeptAgain = true;
      }
    }
    FLiveBytes = 0;
  } else if (!FRewriteNeeded && FRecords.Size() > kRewriteSize && FRecords.Size() / 2 > FLiveBytes + 64) {
    if (!WriteAfresh()) KeepFailed(FRecords.Error());
  }
}

bool TMailOutbox::Append(const std::string& Record) {
  // After a failed write no record goes in before the file is written afresh.
  if (FRewriteNeeded) return false;
  if (FRecords.Append(Record)) return true;
  KeepFailed(FRecords.Error());
  return false;
}

// The queue, the mail being sent in its place, in a new file put in the old
// one's place; each record is made as it is written, one at a time.
bool TMailOutbox::WriteAfresh() {
  std::vector<TEntry*> order;
  order.reserve(FQueue.size() + 1);
  for (TEntry& entry : FQueue) order.push_back(&entry);
  if (FSending) {
    const std::uint64_t sending = FSending->Id;
    const auto place = std::find_if(order.begin(), order.end(),
                                    [&](const TEntry* entry) { return entry->Id > sending; });
    order.insert(place, &*FSending);
  }
  std::size_t live = 0;
  const bool written = FRecords.Rewrite([&](const std::function<void(std::string_view)>& Put) {
    for (TEntry* entry : order) {
      std::string record = MailRecord(entry->Id, entry->Mail);
      entry->Bytes = TRecordFile::LineSize(record);
      Put(record);
      std::string().swap(record);
      entry->TriesBytes = 0;
      if (entry->Tries > 0) {
        record = TriesRecord(entry->Id, entry->Tries, entry->FirstTry);
        entry->TriesBytes = TRecordFile::LineSize(record);
        Put(record);
      }
      live += entry->Bytes + entry->TriesBytes;
    }
  });
  FLiveBytes = live;
  if (!written) return false;
  // The new file holds every mail left and none done with.
  for (TEntry* entry : order) entry->OnDisk = true;
  FSentAgain.clear();
  return true;
}

void TMailOutbox::CloseFile() {
  FRecords.Close();
  FRewriteNeeded = false;
}

void TMailOutbox::KeepFailed(const std::string& Reason) {
  // The file keeps what it held (the record file cut off what part of the
  // record reached it); told once until the file holds the queue again.
  if (FRewriteNeeded) return;
  FRewriteNeeded = true;
  FLastKeepTry = Clock::now();
  FKeepFailure = Reason;
}

void TMailOutbox::KeepAgain(bool Now) {
  if (!FRewriteNeeded || !FRecords.IsOpen()) return;
  const auto now = Clock::now();
  if (!Now && now < FLastKeepTry + FRetry.KeepAgain) return;
  FLastKeepTry = now;
  if (FQueue.empty() && !FSending) {
    if (!FRecords.CutTo(0)) return;
    FLiveBytes = 0;
    FSentAgain.clear();
  } else if (!WriteAfresh()) {
    return;
  }
  FRewriteNeeded = false;
  FKeptAgain = true;
}

void TMailOutbox::ReportKeeping() {
  std::string failure;
  bool keptAgain = false;
  std::function<void(const std::string&)> failed;
  std::function<void()> kept;
  {
    TLockGuard guard(FLock);
    failure.swap(FKeepFailure);
    std::swap(keptAgain, FKeptAgain);
    failed = OnKeepFailed;
    kept = OnKeptAgain;
  }
  if (!failure.empty() && failed) failed(failure);
  if (keptAgain && kept) kept();
}
