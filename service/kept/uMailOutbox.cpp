#include "uMailOutbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>
#include <utility>

#include "DurableFile.h"

namespace {

// A file this large is written afresh with just the queued mails, once it
// holds more than twice their size.
constexpr std::size_t kRewriteSize = 1 << 20;

std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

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

std::string MailLine(std::uint64_t Id, const TMailOutbox::TMail& Mail) {
  return "M " + std::to_string(Id) + " " + Escaped(Mail.To) + "\t" + Escaped(Mail.Subject) + "\t" +
         Escaped(Mail.Body) + "\n";
}

bool ReadId(std::string_view text, std::uint64_t& Id) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  Id = std::stoull(std::string(text));
  return true;
}

// The mails of a file's lines, in the order queued, less those marked done.
// A last line without its line feed was cut short by a crash: no record.
std::map<std::uint64_t, TMailOutbox::TMail> ReadMails(const std::string& text, std::size_t& Damaged) {
  std::map<std::uint64_t, TMailOutbox::TMail> mails;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(text.data() + start, end - start);
    const std::size_t blank = line.find(' ', 2);
    std::uint64_t id = 0;
    if (line.rfind("D ", 0) == 0 && ReadId(line.substr(2), id)) {
      mails.erase(id);
      continue;
    }
    if (line.rfind("M ", 0) == 0 && blank != std::string_view::npos && ReadId(line.substr(2, blank - 2), id)) {
      const std::string_view fields = line.substr(blank + 1);
      const std::size_t tab1 = fields.find('\t');
      const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : fields.find('\t', tab1 + 1);
      TMailOutbox::TMail mail;
      if (tab2 != std::string_view::npos && fields.find('\t', tab2 + 1) == std::string_view::npos &&
          Unescaped(fields.substr(0, tab1), mail.To) &&
          Unescaped(fields.substr(tab1 + 1, tab2 - tab1 - 1), mail.Subject) &&
          Unescaped(fields.substr(tab2 + 1), mail.Body)) {
        mails[id] = std::move(mail);
        continue;
      }
    }
    ++Damaged;
  }
  return mails;
}

// The whole file, or false with errno set.
bool ReadWhole(const std::filesystem::path& File, std::string& Text, bool& Missing) {
  Missing = false;
  const int handle = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) {
    Missing = errno == ENOENT;
    return Missing;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(handle, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(handle);
      errno = error;
      return n == 0;
    }
    Text.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string AsideName(const std::filesystem::path& File) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return File.string() + ".damaged-" + stamp;
}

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
  std::string text;
  bool missing = false;
  std::string problem;
  if (!ReadWhole(File, text, missing)) problem = std::string("it cannot be read: ") + std::strerror(errno);
  std::size_t damaged = 0;
  std::map<std::uint64_t, TMail> read = ReadMails(text, damaged);
  if (problem.empty() && damaged > 0) problem = std::to_string(damaged) + " of its lines are no record of a mail";
  if (!problem.empty()) {
    const std::string aside = AsideName(File);
    if (::rename(File.c_str(), aside.c_str()) != 0) {
      Error = "the file " + File.string() + " cannot be used (" + problem + ") and cannot be moved aside: " +
              std::strerror(errno);
      return false;
    }
    Opened.KeptAside = aside;
    Opened.Problem = problem;
  }
  Opened.DamagedLines = damaged;

  // The mails read back go before those posted since the start.
  std::deque<TEntry> posted;
  posted.swap(FQueue);
  FQueuedBytes = 0;
  for (auto& [id, mail] : read) {
    FQueuedBytes += SizeOf(mail);
    FQueue.push_back(TEntry{std::move(mail), FNextId++});
  }
  Opened.Kept = FQueue.size();
  for (TEntry& entry : posted) {
    FQueuedBytes += SizeOf(entry.Mail);
    FQueue.push_back(std::move(entry));
  }
  while (FQueue.size() > 1 && (FQueue.size() > FMaxQueued || FQueuedBytes > FMaxQueuedBytes)) {
    FQueuedBytes -= SizeOf(FQueue.front().Mail);
    if (Opened.Kept > 0) --Opened.Kept;
    Opened.Dropped.push_back(std::move(FQueue.front().Mail));
    FQueue.pop_front();
  }

  FFile = File;
  if (!WriteAfresh()) {
    Error = "cannot write " + File.string() + ": " + std::strerror(errno);
    FFile.clear();
    return false;
  }
  if (!FQueue.empty()) StartThread();
  return true;
}

bool TMailOutbox::Keeping() {
  TLockGuard guard(FLock);
  return FRecords.IsOpen();
}

std::vector<TMailOutbox::TMail> TMailOutbox::Post(std::string To, std::string Subject, std::string Body) {
  std::vector<TMail> dropped;
  {
    TLockGuard guard(FLock);
    dropped = Queue({std::move(To), std::move(Subject), std::move(Body)});
    StartThread();
    FChanged.notify_all();
  }
  ReportKeepFailed();
  return dropped;
}

std::vector<TMailOutbox::TMail> TMailOutbox::Queue(TMail Mail) {
  std::vector<TMail> dropped;
  const std::uint64_t id = FNextId++;
  // On the disk before the caller goes on: from here a crash does not lose it.
  if (FRecords.IsOpen()) Append(MailLine(id, Mail));
  FQueuedBytes += SizeOf(Mail);
  FQueue.push_back(TEntry{std::move(Mail), id});
  while (FQueue.size() > 1 && (FQueue.size() > FMaxQueued || FQueuedBytes > FMaxQueuedBytes)) {
    FQueuedBytes -= SizeOf(FQueue.front().Mail);
    const std::uint64_t droppedId = FQueue.front().Id;
    dropped.push_back(std::move(FQueue.front().Mail));
    FQueue.pop_front();
    Done(droppedId);
  }
  return dropped;
}

void TMailOutbox::StartThread() {
  // While a Stop waits, its thread is still draining the queue and takes this one too.
  if (!FThread.joinable() && !FStopping) FThread = std::thread(&TMailOutbox::Run, this);
}

void TMailOutbox::Stop() { StopBy(nullptr); }

std::vector<TMailOutbox::TMail> TMailOutbox::Stop(std::chrono::milliseconds Budget) {
  const auto deadline = Clock::now() + Budget;
  return StopBy(&deadline);
}

std::vector<TMailOutbox::TMail> TMailOutbox::StopBy(const Clock::time_point* Deadline) {
  std::thread thread;
  {
    TUniqueLock guard(FLock);
    FStopping = true;
    FChanged.notify_all();
    if (Deadline != nullptr &&
        !FChanged.wait_until(guard.Native(), *Deadline,
                             [this]() REQUIRES(FLock) { return FBusy == 0 && Due(Clock::now()) == FQueue.end(); })) {
      FCancel = true;
    }
    thread = std::move(FThread);
  }
  if (thread.joinable()) thread.join();
  std::vector<TMail> left;
  TLockGuard guard(FLock);
  // Waiting for another try, cancelled, or not reached in time: kept in the
  // file, when there is one, for the next Open.
  for (TEntry& entry : FQueue) left.push_back(std::move(entry.Mail));
  FQueue.clear();
  FQueuedBytes = 0;
  CloseFile();
  FStopping = false;
  FCancel = false;
  FChanged.notify_all();
  return left;
}

void TMailOutbox::WaitIdle() {
  TUniqueLock guard(FLock);
  FChanged.wait(guard.Native(), [this]() REQUIRES(FLock) { return FQueue.empty() && FBusy == 0; });
}

std::size_t TMailOutbox::Pending() {
  TLockGuard guard(FLock);
  return FQueue.size() + FBusy;
}

std::deque<TMailOutbox::TEntry>::iterator TMailOutbox::Due(Clock::time_point now) {
  return std::find_if(FQueue.begin(), FQueue.end(), [&](const TEntry& entry) { return entry.NextTry <= now; });
}

void TMailOutbox::Run() {
  TUniqueLock guard(FLock);
  for (;;) {
    const auto now = Clock::now();
    const auto due = FCancel ? FQueue.end() : Due(now);
    if (due == FQueue.end()) {
      // Stopping: what waits for another try stays for the next start.
      if (FStopping) return;
      if (FQueue.empty()) {
        FChanged.wait(guard.Native());
      } else {
        auto next = FQueue.front().NextTry;
        for (const TEntry& entry : FQueue) next = std::min(next, entry.NextTry);
        FChanged.wait_until(guard.Native(), next);
      }
      continue;
    }
    TEntry entry = std::move(*due);
    FQueue.erase(due);
    const std::size_t size = SizeOf(entry.Mail);
    FQueuedBytes -= size;
    if (entry.Tries++ == 0) entry.FirstTry = now;
    auto pause = FRetry.FirstPause;
    for (int i = 1; i < entry.Tries && pause < FRetry.LongestPause; ++i) pause *= 2;
    pause = std::min(pause, FRetry.LongestPause);
    const TTry attempt{entry.Tries, now + pause > entry.FirstTry + FRetry.TryFor, pause};
    FBusy = 1;
    guard.Unlock();
    TSendResult result = TSendResult::Done;
    try {
      result = FSend(entry.Mail.To, entry.Mail.Subject, entry.Mail.Body, attempt, FCancel);
    } catch (...) {
      // The send routine reports its own failures; one bad mail must not end the thread.
    }
    guard.Lock();
    FBusy = 0;
    if (result == TSendResult::TryLater && !attempt.Last) {
      entry.NextTry = Clock::now() + pause;
      FQueuedBytes += size;
      // Back in its place among the others, which are in the order posted.
      const auto place = std::find_if(FQueue.begin(), FQueue.end(),
                                      [&](const TEntry& other) { return other.Id > entry.Id; });
      FQueue.insert(place, std::move(entry));
    } else {
      Done(entry.Id);
    }
    FChanged.notify_all();
    if (!FKeepFailure.empty()) {
      guard.Unlock();
      ReportKeepFailed();
      guard.Lock();
    }
  }
}

void TMailOutbox::Done(std::uint64_t Id) {
  if (!FRecords.IsOpen()) return;
  // The record is on the disk before the file may be emptied: a truncation
  // that does not reach the disk leaves the old file, record included.
  if (!Append("D " + std::to_string(Id) + "\n")) return;
  if (FBusy != 0) return;  // a rewrite now would leave out the mail being sent
  if (FQueue.empty()) {
    if (!FRecords.CutTo(0)) KeepFailed("cannot empty " + FFile.string() + ": " + std::strerror(errno));
  } else if (FRecords.Size() > kRewriteSize && FRecords.Size() / 2 > FQueuedBytes + 32 * FQueue.size()) {
    if (!WriteAfresh()) KeepFailed("cannot write " + FFile.string() + " afresh: " + std::strerror(errno));
  }
}

bool TMailOutbox::Append(const std::string& Line) {
  if (FRecords.Append(Line)) return true;
  KeepFailed("cannot write " + FFile.string() + ": " + std::strerror(errno));
  return false;
}

// The whole queue in a new file put in the old one's place; errno on failure.
bool TMailOutbox::WriteAfresh() {
  std::string text;
  for (const TEntry& entry : FQueue) text += MailLine(entry.Id, entry.Mail);
  return FRecords.Replace(FFile, text);
}

void TMailOutbox::CloseFile() {
  FRecords.Close();
  FFile.clear();
}

void TMailOutbox::KeepFailed(const std::string& Reason) {
  // What the file holds can no longer be told done: removed, it sends nothing twice.
  FRecords.Close();
  if (!FFile.empty()) ::unlink(FFile.c_str());
  FFile.clear();
  FKeepFailure = Reason;
}

void TMailOutbox::ReportKeepFailed() {
  std::string failure;
  std::function<void(const std::string&)> report;
  {
    TLockGuard guard(FLock);
    failure.swap(FKeepFailure);
    report = OnKeepFailed;
  }
  if (!failure.empty() && report) report(failure);
}
