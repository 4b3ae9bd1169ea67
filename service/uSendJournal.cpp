#include "uSendJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DurableFile.h"

namespace {

std::string QueuedFields(const TSendJournal::TSend& Send) {
  return " " + std::to_string(Send.MessageID) + " " + Send.Length + " " + Send.Pdu;
}

std::string QueuedLine(const TSendJournal::TSend& Send) { return "Q" + QueuedFields(Send) + "\n"; }

bool IsHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

TSendJournal::~TSendJournal() { Close(); }

bool TSendJournal::Open(const std::filesystem::path& File, std::vector<TSend>& Left, std::string& Error) {
  TLockGuard guard(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FQueue.clear();
  FByMessage.clear();
  FFailed = false;
  FFailedReason.clear();
  FFile = File;

  // Every whole line of the last run's file, in order; a line cut short by a
  // crash in mid-write is no record.
  std::ifstream in(File, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline: cut short
    std::istringstream fields(line);
    std::string kind, id, a, b;
    fields >> kind >> id >> a >> b;
    if (!IsDecimal(id)) continue;
    if (kind == "Q") {
      // One record, one line: every send of it, or (cut short) none.
      std::vector<TSend> sends;
      for (bool more = true; more; more = static_cast<bool>(fields >> id >> a >> b)) {
        if (!IsDecimal(id) || !IsDecimal(a) || !IsHex(b)) {
          sends.clear();
          break;
        }
        sends.push_back({static_cast<int32_t>(std::stol(id)), a, b});
      }
      for (const TSend& send : sends) Add(send);
      continue;
    }
    const int32_t messageID = static_cast<int32_t>(std::stol(id));
    if (kind == "A") {
      Drop(messageID, 1, false);
    } else if (kind == "G") {
      MoveBehind(messageID);
    } else if (kind == "W" && IsDecimal(a)) {
      Drop(messageID, std::stoul(a), true);
    }
  }
  if (in.bad()) {
    Error = "cannot read " + File.string();
    FQueue.clear();
    FByMessage.clear();
    return false;
  }
  if (!Rewrite()) {
    Error = "cannot write " + File.string() + ": " + FFailedReason;
    FQueue.clear();
    FByMessage.clear();
    return false;
  }
  for (const auto& [order, send] : FQueue) Left.push_back(send);
  return true;
}

void TSendJournal::Close() {
  TLockGuard guard(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

bool TSendJournal::IsOpen() {
  TLockGuard guard(FLock);
  return FHandle >= 0;
}

bool TSendJournal::Queued(int32_t MessageID, const std::vector<TSend>& Sends) {
  std::vector<TSend> sends = Sends;
  for (TSend& send : sends) send.MessageID = MessageID;
  return Queued(sends);
}

bool TSendJournal::Queued(const std::vector<TSend>& Sends) {
  bool first = false;
  {
    TLockGuard guard(FLock);
    if (FFailed || FHandle < 0) return false;
    if (Sends.empty()) return true;
    // One line, so a crash in mid-write keeps all of them or none.
    std::string line = "Q";
    for (const TSend& send : Sends) line += QueuedFields(send);
    line += "\n";
    // Kept only once on the disk: sends that could not be recorded are not sent.
    if (Append(line, true)) {
      for (const TSend& send : Sends) Add(send);
      return true;
    }
    first = Fail(FFailedReason);
  }
  ReportFailure(first);
  return false;
}

bool TSendJournal::Answered(int32_t MessageID) {
  bool first = false;
  {
    TLockGuard guard(FLock);
    if (FFailed) return false;
    if (FHandle < 0 || FByMessage.find(MessageID) == FByMessage.end()) return true;
    Drop(MessageID, 1, false);
    // The answer is on the disk before the file may be emptied: a truncation
    // that does not reach the disk leaves the old file, answer included.
    bool kept = Append("A " + std::to_string(MessageID) + "\n", false);
    if (kept && FQueue.empty()) {
      // Nothing left to keep: start the file afresh rather than let it grow.
      if (::ftruncate(FHandle, 0) != 0 || ::fdatasync(FHandle) != 0) {
        FFailedReason = SystemError("cannot empty " + FFile.string());
        kept = false;
      } else {
        FWritten = 0;
      }
    } else if (kept && FWritten > RewriteSize) {
      kept = Rewrite();
    }
    if (kept) return true;
    first = Fail(FFailedReason);
  }
  ReportFailure(first);
  return false;
}

bool TSendJournal::GivenUp(int32_t MessageID) {
  bool first = false;
  {
    TLockGuard guard(FLock);
    if (FFailed) return false;
    if (FHandle < 0 || FByMessage.find(MessageID) == FByMessage.end()) return true;
    MoveBehind(MessageID);
    // One line, so a crash in mid-write leaves the PDU in one place or the other.
    bool kept = Append("G " + std::to_string(MessageID) + "\n", false);
    if (kept && FWritten > RewriteSize) kept = Rewrite();
    if (kept) return true;
    first = Fail(FFailedReason);
  }
  ReportFailure(first);
  return false;
}

bool TSendJournal::Withdrawn(int32_t MessageID, std::size_t Count) {
  bool first = false;
  {
    TLockGuard guard(FLock);
    if (FFailed) return false;
    if (FHandle < 0 || Count == 0) return true;
    Drop(MessageID, Count, true);
    if (Append("W " + std::to_string(MessageID) + " " + std::to_string(Count) + "\n", false)) return true;
    first = Fail(FFailedReason);
  }
  ReportFailure(first);
  return false;
}

std::size_t TSendJournal::PendingSends() {
  TLockGuard guard(FLock);
  return FQueue.size();
}

std::vector<int32_t> TSendJournal::PendingMessages() {
  TLockGuard guard(FLock);
  std::vector<int32_t> messages;
  for (const auto& [messageID, sends] : FByMessage) messages.push_back(messageID);
  return messages;
}

std::vector<TSendJournal::TSend> TSendJournal::Pending() {
  TLockGuard guard(FLock);
  std::vector<TSend> sends;
  for (const auto& [order, send] : FQueue) sends.push_back(send);
  return sends;
}

bool TSendJournal::Failed() {
  TLockGuard guard(FLock);
  return FFailed;
}

std::string TSendJournal::FailedReason() {
  TLockGuard guard(FLock);
  return FFailedReason;
}

void TSendJournal::Add(const TSend& Send) {
  const std::uint64_t order = FNextOrder++;
  FQueue.emplace(order, Send);
  FByMessage[Send.MessageID].push_back(order);
}

void TSendJournal::Drop(int32_t MessageID, std::size_t Count, bool Newest) {
  auto found = FByMessage.find(MessageID);
  if (found == FByMessage.end()) return;
  std::deque<std::uint64_t>& orders = found->second;
  for (; Count > 0 && !orders.empty(); --Count) {
    if (Newest) {
      FQueue.erase(orders.back());
      orders.pop_back();
    } else {
      FQueue.erase(orders.front());
      orders.pop_front();
    }
  }
  if (orders.empty()) FByMessage.erase(found);
}

void TSendJournal::MoveBehind(int32_t MessageID) {
  const auto found = FByMessage.find(MessageID);
  if (found == FByMessage.end()) return;
  const TSend send = FQueue.at(found->second.front());
  Drop(MessageID, 1, false);
  Add(send);
}

bool TSendJournal::Fail(const std::string& Reason) {
  if (FFailed) return false;
  FFailed = true;
  FFailedReason = Reason;
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  return true;
}

void TSendJournal::ReportFailure(bool First) {
  if (!First || !OnFailed) return;
  OnFailed(FailedReason());
}

// Writes and flushes; on failure FFailedReason says why. With CutOffOnFailure
// the file is cut back to what it held before, so a record that did not fully
// reach the disk cannot be read back as sends that were never handed over.
bool TSendJournal::Append(const std::string& Lines, bool CutOffOnFailure) {
  if (FHandle < 0) {
    FFailedReason = "the file " + FFile.string() + " is not open";
    return false;
  }
  if (platform::files::WriteAll(FHandle, Lines) && ::fdatasync(FHandle) == 0) {
    FWritten += Lines.size();
    return true;
  }
  FFailedReason = SystemError("cannot write " + FFile.string());
  if (CutOffOnFailure && ::ftruncate(FHandle, static_cast<off_t>(FWritten)) == 0) ::fdatasync(FHandle);
  return false;
}

// Writes the pending sends, in queue order, to a new file, flushed, and puts
// it in the old one's place, so a crash leaves either the old file or the new
// one whole. False, with FFailedReason, when any step fails.
bool TSendJournal::Rewrite() {
  const std::string temporary = FFile.string() + ".new";
  const int handle = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (handle < 0) {
    FFailedReason = SystemError("cannot create " + temporary);
    return false;
  }
  std::string lines;
  for (const auto& [order, send] : FQueue) lines += QueuedLine(send);
  if (!platform::files::WriteAll(handle, lines) || ::fsync(handle) != 0) {
    FFailedReason = SystemError("cannot write " + temporary);
    ::close(handle);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::close(handle) != 0 || ::rename(temporary.c_str(), FFile.c_str()) != 0) {
    FFailedReason = SystemError("cannot put " + temporary + " in place");
    ::unlink(temporary.c_str());
    return false;
  }
  const std::filesystem::path parent = FFile.has_parent_path() ? FFile.parent_path() : ".";
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool folderKept = folder >= 0 && ::fsync(folder) == 0;
  if (folder >= 0) ::close(folder);
  if (!folderKept) {
    FFailedReason = SystemError("cannot flush the folder " + parent.string());
    return false;
  }
  if (FHandle >= 0) ::close(FHandle);
  FHandle = ::open(FFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (FHandle < 0) {
    FFailedReason = SystemError("cannot reopen " + FFile.string());
    return false;
  }
  FWritten = lines.size();
  return true;
}
