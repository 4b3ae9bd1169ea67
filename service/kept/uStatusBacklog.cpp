#include "uStatusBacklog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "DurableFile.h"

namespace {

std::string KeptLine(const TStatusBacklog::TChange& Change) {
  return "K " + std::to_string(Change.MessageID) + " " + std::to_string(Change.RefID) + " " +
         std::to_string(Change.Status) + "\n";
}

std::optional<int32_t> Number(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

TStatusBacklog::~TStatusBacklog() { Close(); }

bool TStatusBacklog::Open(const std::filesystem::path& File, std::vector<TChange>& Left, std::size_t& Dropped,
                          std::string& Error) {
  TLockGuard guard(FLock);
  FRecords.Close();
  FChanges.clear();
  FFailed = false;
  FFailedReason.clear();
  FFile = File;
  Dropped = 0;

  // Read into a list of its own: the reader's callback is not seen to hold the lock.
  std::vector<TChange> changes;
  const int error = platform::files::ReadLines(File, [&](std::string_view line, bool whole) {
    if (!whole) {  // cut short by a crash in mid-write
      ++Dropped;
      return;
    }
    std::istringstream fields{std::string(line)};
    std::string kind, a, b, c, more;
    fields >> kind >> a >> b >> c >> more;
    const auto messageID = Number(a), refID = Number(b), status = Number(c), count = Number(a);
    if (kind == "K" && more.empty() && messageID && refID && status && *messageID >= -1 && *refID >= -1 &&
        *status >= 0) {
      changes.push_back({*messageID, *refID, *status});
    } else if (kind == "W" && b.empty() && count && *count > 0) {
      changes.erase(changes.begin(), changes.begin() + std::min<std::size_t>(*count, changes.size()));
    } else {
      ++Dropped;
    }
  });
  if (error != 0) {
    Error = "cannot read " + File.string() + ": " + std::strerror(error);
    return false;
  }
  FChanges.assign(changes.begin(), changes.end());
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
  FRecords.Close();
}

bool TStatusBacklog::Keep(const TChange& Change) {
  TLockGuard guard(FLock);
  FChanges.push_back(Change);
  if (FFailed || !FRecords.IsOpen()) return false;
  if (Append(KeptLine(Change))) return true;
  Fail(FFailedReason);
  return false;
}

void TStatusBacklog::Written(std::size_t Count) {
  TLockGuard guard(FLock);
  Count = std::min(Count, FChanges.size());
  if (Count == 0) return;
  FChanges.erase(FChanges.begin(), FChanges.begin() + static_cast<std::ptrdiff_t>(Count));
  if (FFailed || !FRecords.IsOpen()) return;
  bool kept;
  if (FChanges.empty()) {
    // Nothing left to keep: start the file afresh rather than let it grow.
    kept = FRecords.CutTo(0);
    if (!kept) FFailedReason = SystemError("cannot empty " + FFile.string());
  } else {
    kept = Append("W " + std::to_string(Count) + "\n");
    if (kept && FRecords.Size() > RewriteSize) kept = Rewrite();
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
  if (FRecords.Append(Line)) return true;
  FFailedReason = SystemError("cannot write " + FFile.string());
  return false;
}

// The kept changes, in order, in a new file put in the old one's place, so a
// crash leaves either whole; then opened for appending.
bool TStatusBacklog::Rewrite() {
  std::string lines;
  for (const TChange& change : FChanges) lines += KeptLine(change);
  if (FRecords.Replace(FFile, lines)) return true;
  FFailedReason = SystemError("cannot write " + FFile.string());
  return false;
}

void TStatusBacklog::Fail(const std::string& Reason) {
  FFailed = true;
  FFailedReason = Reason;
  // What the file holds may no longer be true once more is written to the
  // database: emptied, it can never bring an old change back over a newer
  // one. Emptying needs no room on the disk.
  if (!FRecords.IsOpen()) {
    ::truncate(FFile.c_str(), 0);
    return;
  }
  FRecords.CutTo(0);
  FRecords.Close();
}
