#include "uStatusBacklog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "uKeptFields.h"

namespace {

using platform::files::TRecordFile;

std::string KeptRecord(const TStatusBacklog::TChange& Change) {
  return "K " + std::to_string(Change.MessageID) + " " + std::to_string(Change.RefID) + " " +
         std::to_string(Change.Status);
}

}  // namespace

// The statuses the service records for a message after it was stored: sent
// (1), delivered (2), resent (10), failed with a CMS error n (1000 + n, n as
// the modem gave it, -1 when it gave none that reads), not delivered (2000 +
// the report's TP-ST, a status of the 1000s too) and not built (3000).
bool TStatusBacklog::IsRecordedStatus(int32_t Status) {
  constexpr int32_t kCmsFailed = 1000;
  constexpr int32_t kMostCmsError = 65535;
  return Status == 1 || Status == 2 || Status == 10 || (Status >= kCmsFailed - 1 && Status <= kCmsFailed + kMostCmsError);
}

TStatusBacklog::~TStatusBacklog() { Close(); }

std::string TStatusBacklog::ReadRecord(std::string_view Record, std::vector<TChange>& Changes) {
  const std::vector<std::string_view> fields = kept::Fields(Record);
  const std::string_view kind = fields.front();
  if (kind == "W") {
    if (fields.size() != 2) return "the record has not the fields of its kind";
    const auto count = kept::Number(fields[1], 1, static_cast<std::int64_t>(Changes.size()));
    if (!count) return "the count " + std::string(fields[1]) + " is not a number of the changes kept before it";
    Changes.erase(Changes.begin(), Changes.begin() + static_cast<std::ptrdiff_t>(*count));
    return {};
  }
  if (kind != "K") return "no record of the kept status changes";
  if (fields.size() != 4) return "the record has not the fields of its kind";
  const auto messageID = kept::Int32(fields[1], -1);
  if (!messageID) return "the message id " + std::string(fields[1]) + " is not a number from -1 to 2147483647";
  const auto refID = kept::Int32(fields[2], -1);
  if (!refID) return "the reference " + std::string(fields[2]) + " is not a number from -1 to 2147483647";
  if (*messageID == -1 && *refID == -1) return "the record names no message";
  const auto status = kept::Int32(fields[3]);
  if (!status || !IsRecordedStatus(*status)) return "the status " + std::string(fields[3]) + " is none the service records";
  Changes.push_back({*messageID, *refID, *status});
  return {};
}

bool TStatusBacklog::Open(const std::filesystem::path& File, std::vector<TChange>& Left, TReadReport& Report,
                          std::string& Error) {
  TLockGuard guard(FLock);
  FRecords.Close();
  FChanges.clear();
  FOnDisk = 0;
  FRewriteNeeded = false;
  FStale = false;
  FFailedReason.clear();
  FFile = File;

  // Read into a list of its own: the reader's callback is not seen to hold the lock.
  std::vector<TChange> changes;
  // Not refused: the start goes on without what cannot be read, which the
  // file set aside keeps.
  if (!FRecords.Open(
          File, [&](std::string_view Record) { return ReadRecord(Record, changes); },
          TRecordFile::TUnreadable::SetAside, Report)) {
    Error = FRecords.Error();
    // Never read later as current: this run's changes replace it once a
    // new file can be put in its place.
    FStale = true;
    FRewriteNeeded = true;
    FFailedReason = Error;
    return false;
  }
  FChanges.assign(changes.begin(), changes.end());
  // The file read holds them, in whatever form; written afresh, or later.
  FOnDisk = FChanges.size();
  FRewriteNeeded = true;
  Rewrite();
  Left.assign(FChanges.begin(), FChanges.end());
  return true;
}

void TStatusBacklog::Close() {
  TLockGuard guard(FLock);
  // A last try to put on the disk what only memory holds, or to replace a
  // file that must not be read again.
  if (FStale || ((FRewriteNeeded || FOnDisk < FChanges.size()) && !FChanges.empty())) Rewrite();
  FRecords.Close();
}

bool TStatusBacklog::Keep(const TChange& Change) {
  TLockGuard guard(FLock);
  const bool behind = FOnDisk < FChanges.size();
  FChanges.push_back(Change);
  if (behind || FRewriteNeeded || !FRecords.IsOpen()) return Rewrite();
  if (!Append(KeptRecord(Change))) {
    WriteFailed();
    return false;
  }
  ++FOnDisk;
  return true;
}

void TStatusBacklog::Written(std::size_t Count) {
  TLockGuard guard(FLock);
  Count = std::min(Count, FChanges.size());
  if (Count == 0) return;
  FChanges.erase(FChanges.begin(), FChanges.begin() + static_cast<std::ptrdiff_t>(Count));
  if (FChanges.empty() || FOnDisk < Count) {
    // Nothing left to keep; or the database took a change the file does not
    // hold, and what the file holds, written again at the next start, would
    // go over it.
    FOnDisk = 0;
    if (Empty() && FChanges.empty()) return;
    // What is kept, or nothing, in place of a file that could not be emptied.
    Rewrite();
    return;
  }
  FOnDisk -= Count;
  // Where no record says so, the next start writes these again before the
  // rest, in their order: what the first time set.
  if (!FRewriteNeeded && FRecords.IsOpen()) {
    if (!Append("W " + std::to_string(Count))) {
      WriteFailed();
    } else if (FRecords.Size() > RewriteSize) {
      Rewrite();
    }
  }
  if (FRewriteNeeded || FOnDisk < FChanges.size()) Rewrite();
}

bool TStatusBacklog::KeepOnDisk() {
  TLockGuard guard(FLock);
  return (!FStale && FOnDisk == FChanges.size()) || Rewrite();
}

std::size_t TStatusBacklog::Count() {
  TLockGuard guard(FLock);
  return FChanges.size();
}

std::vector<TStatusBacklog::TChange> TStatusBacklog::Pending() {
  TLockGuard guard(FLock);
  return {FChanges.begin(), FChanges.end()};
}

std::size_t TStatusBacklog::OnDisk() {
  TLockGuard guard(FLock);
  return FOnDisk;
}

bool TStatusBacklog::Failed() {
  TLockGuard guard(FLock);
  return FStale || FOnDisk < FChanges.size();
}

std::string TStatusBacklog::FailedReason() {
  TLockGuard guard(FLock);
  return FFailedReason;
}

bool TStatusBacklog::Append(const std::string& Record) {
  const std::size_t before = FRecords.Size();
  if (FRecords.Append(Record)) return true;
  FFailedReason = FRecords.Error();
  // No part of the record stays behind for the next record to run into.
  FRecords.CutTo(before);
  return false;
}

void TStatusBacklog::WriteFailed() { FRewriteNeeded = true; }

bool TStatusBacklog::Rewrite() {
  const bool written = FRecords.Rewrite([this](const auto& Put) REQUIRES(FLock) {
    for (const TChange& change : FChanges) Put(KeptRecord(change));
  });
  if (!written) {
    FFailedReason = FRecords.Error();
    FRewriteNeeded = true;
    return false;
  }
  FOnDisk = FChanges.size();
  FRewriteNeeded = false;
  FStale = false;
  return true;
}

bool TStatusBacklog::Empty() {
  if (FRecords.IsOpen() && FRecords.CutTo(0)) {
    FRewriteNeeded = false;  // a record cut short went with the rest
    return true;
  }
  // Without the file, the next start finds nothing: as good as empty.
  FRecords.Close();
  if (::unlink(FFile.c_str()) == 0 || errno == ENOENT) {
    FRewriteNeeded = true;
    return true;
  }
  FFailedReason = "cannot empty " + FFile.string() + ": " + std::strerror(errno);
  // It holds changes the database has overtaken: replaced once it can be.
  FStale = true;
  FRewriteNeeded = true;
  return false;
}
