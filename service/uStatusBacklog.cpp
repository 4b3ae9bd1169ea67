/*
 * Keeps status changes that have not yet reached the database in an append-only file, so they
 * outlast a crash or restart. Keep appends a "K messageID refID status" line, and Written appends
 * "W count", which drops that many changes from the front. Open replays both kinds to rebuild the
 * list in memory, then Rewrite compacts the file to K lines alone. After a write error, Fail
 * empties the file and marks the backlog failed; changes are then held only in memory. Every
 * public method takes FLock, and the private helpers expect it held.
 */
#include "uStatusBacklog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>

#include "DurableFile.h"

namespace {

// One kept change as one line, newline included; a last line without its newline is read back as
// cut short and dropped.
std::string KeptLine(const TStatusBacklog::TChange& Change) {
  return "K " + std::to_string(Change.MessageID) + " " + std::to_string(Change.RefID) + " " +
         std::to_string(Change.Status) + "\n";
}

std::optional<int32_t> Number(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Empty text, non-digits and trailing characters give nothing: "12" gives 12, while "12x" and ""
  // give nullopt.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The whole file; nullopt, with the reason, when it cannot be read. A file
// that is not there reads as empty.
std::optional<std::string> ReadWhole(const std::filesystem::path& File, std::string& Error) {
  const int handle = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) {
    if (errno == ENOENT) return std::string();
    Error = SystemError("cannot read " + File.string());
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(handle, buffer, sizeof buffer);
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error = SystemError("cannot read " + File.string());
      ::close(handle);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(handle);
  return text;
}

}  // namespace

TStatusBacklog::~TStatusBacklog() { Close(); }

bool TStatusBacklog::Open(const std::filesystem::path& File, std::vector<TChange>& Left, std::size_t& Dropped,
                          std::string& Error) {
  TLockGuard guard(FLock);
  // Open may be called again, so any earlier handle and failed state are dropped first.
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FChanges.clear();
  FFailed = false;
  FFailedReason.clear();
  FFile = File;
  Dropped = 0;

  const std::optional<std::string> text = ReadWhole(File, Error);
  if (!text) return false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (lines.eof()) {  // no newline: cut short by a crash in mid-write
      ++Dropped;
      break;
    }
    std::istringstream fields(line);
    std::string kind, a, b, c, more;
    // Anything past the fourth field lands in more, so a K line with extra words counts as
    // dropped.
    fields >> kind >> a >> b >> c >> more;
    // count is the W line's only field, and b must be empty for a W line to count: "W 3" drops the
    // first three kept changes, and a count above the number kept drops them all.
    const auto messageID = Number(a), refID = Number(b), status = Number(c), count = Number(a);
    if (kind == "K" && more.empty() && messageID && refID && status && *messageID >= -1 && *refID >= -1 &&
        *status >= 0) {
      FChanges.push_back({*messageID, *refID, *status});
    } else if (kind == "W" && b.empty() && count && *count > 0) {
      FChanges.erase(FChanges.begin(), FChanges.begin() + std::min<std::size_t>(*count, FChanges.size()));
    } else {
      ++Dropped;
    }
  }
  // Rewriting at open compacts the file to the surviving changes and creates it when it was
  // missing. On failure the backlog is left empty but not marked failed.
  if (!Rewrite()) {
    Error = FFailedReason;
    FChanges.clear();
    return false;
  }
  Left.assign(FChanges.begin(), FChanges.end());
  return true;
}

void TStatusBacklog::Close() {
  TLockGuard guard(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

bool TStatusBacklog::Keep(const TChange& Change) {
  TLockGuard guard(FLock);
  // The change is held in memory even when the file cannot take it, so Pending still returns it;
  // false only says it is not on disk.
  FChanges.push_back(Change);
  if (FFailed || FHandle < 0) return false;
  if (Append(KeptLine(Change))) return true;
  Fail(FFailedReason);
  return false;
}

void TStatusBacklog::Written(std::size_t Count) {
  TLockGuard guard(FLock);
  // Count is clamped: Written(5) with three changes kept removes three.
  Count = std::min(Count, FChanges.size());
  if (Count == 0) return;
  FChanges.erase(FChanges.begin(), FChanges.begin() + static_cast<std::ptrdiff_t>(Count));
  if (FFailed || FHandle < 0) return;
  bool kept;
  if (FChanges.empty()) {
    // Nothing left to keep: start the file afresh rather than let it grow.
    kept = ::ftruncate(FHandle, 0) == 0 && ::fdatasync(FHandle) == 0;
    if (kept) FWritten = 0;
    if (!kept) FFailedReason = SystemError("cannot empty " + FFile.string());
  } else {
    kept = Append("W " + std::to_string(Count) + "\n");
    // FWritten counts the bytes written since the last rewrite, so W lines pile up only until they
    // pass RewriteSize, then the file is compacted.
    if (kept && FWritten > RewriteSize) kept = Rewrite();
  }
  if (!kept) Fail(FFailedReason);
}

std::size_t TStatusBacklog::Count() {
  TLockGuard guard(FLock);
  return FChanges.size();
}

std::vector<TStatusBacklog::TChange> TStatusBacklog::Pending() {
  TLockGuard guard(FLock);
  return {FChanges.begin(), FChanges.end()};
}

bool TStatusBacklog::Failed() {
  TLockGuard guard(FLock);
  return FFailed;
}

std::string TStatusBacklog::FailedReason() {
  TLockGuard guard(FLock);
  return FFailedReason;
}

bool TStatusBacklog::Append(const std::string& Line) {
  // fdatasync runs before the line is counted, so true means the line reached the disk.
  if (platform::files::WriteAll(FHandle, Line) && ::fdatasync(FHandle) == 0) {
    FWritten += Line.size();
    return true;
  }
  FFailedReason = SystemError("cannot write " + FFile.string());
  return false;
}

// The kept changes, in order, in a new file put in the old one's place, so a
// crash leaves either whole; then opened for appending.
bool TStatusBacklog::Rewrite() {
  std::string lines;
  for (const TChange& change : FChanges) lines += KeptLine(change);
  if (!platform::files::ReplaceFile(FFile, lines)) {
    FFailedReason = SystemError("cannot write " + FFile.string());
    return false;
  }
  if (FHandle >= 0) ::close(FHandle);
  // The handle is opened on the new file, so later appends go to it.
  FHandle = ::open(FFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (FHandle < 0) {
    FFailedReason = SystemError("cannot reopen " + FFile.string());
    return false;
  }
  FWritten = lines.size();
  return true;
}

void TStatusBacklog::Fail(const std::string& Reason) {
  FFailed = true;
  FFailedReason = Reason;
  // What the file holds may no longer be true once more is written to the
  // database: emptied, it can never bring an old change back over a newer
  // one. Emptying needs no room on the disk.
  if (FHandle < 0) {
    ::truncate(FFile.c_str(), 0);
    return;
  }
  // Afterwards FHandle is -1 and FFailed is set, so Keep and Written touch only memory.
  if (::ftruncate(FHandle, 0) == 0) ::fdatasync(FHandle);
  ::close(FHandle);
  FHandle = -1;
}
