#include "uSendJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

#include "DurableFile.h"
#include "RootAccess.h"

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

// Why a send read back from the file may not reach the modem; empty when it
// may. Sets the send's MessageID from Id.
std::string SendProblem(const std::string& Id, TSendJournal::TSend& Send) {
  if (!IsDecimal(Id) || std::stol(Id) < 1) return "the message id " + Id + " is not a positive number";
  Send.MessageID = static_cast<int32_t>(std::stol(Id));
  if (!IsHex(Send.Pdu)) return "the PDU is not hexadecimal";
  if (Send.Pdu.size() % 2 != 0) return "the PDU has an odd number of digits";
  // The service-centre part: its length octet and the octets it counts.
  const std::size_t octets = Send.Pdu.size() / 2;
  const std::size_t centre = 1 + std::stoul(Send.Pdu.substr(0, 2), nullptr, 16);
  if (centre >= octets) return "the PDU holds nothing after its service-centre part";
  const std::string length = std::to_string(octets - centre);
  if (Send.Length != length)
    return "the length " + Send.Length + " is not the PDU's " + length + " octets after its service-centre part";
  return {};
}

}  // namespace

TSendJournal::~TSendJournal() { Close(); }

bool TSendJournal::Open(const std::filesystem::path& File, std::vector<TSend>& Left, std::string& Error,
                        TReadReport* Report) {
  TLockGuard guard(FLock);
  FRecords.Close();
  FQueue.clear();
  FByMessage.clear();
  FFailed = false;
  FFailedReason.clear();
  FFile = File;

  TReadReport report;
  if (!ReadBack(report, Error)) {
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
  if (Report) *Report = std::move(report);
  return true;
}

bool TSendJournal::ReadBack(TReadReport& Report, std::string& Error) {
  std::string rejected;  // the unsound records' lines, to keep aside
  std::size_t number = 0;
  const int readError = platform::files::ReadLines(FFile, [&](std::string_view text, bool whole) REQUIRES(FLock) {
    ++number;
    if (!whole) {
      ++Report.CutShort;  // a crash in mid-write: no record
      return;
    }
    const std::string line(text);
    std::istringstream fields(line);
    std::string kind, id, a;
    fields >> kind;
    if (kind == "Q") {
      // One record, one line: every send of it, or none.
      std::vector<TSend> sends;
      std::string reason;
      for (std::string length, pdu; reason.empty() && fields >> id;) {
        if (!(fields >> length >> pdu)) {
          reason = "the record is incomplete";
        } else {
          sends.push_back({0, length, pdu});
          reason = SendProblem(id, sends.back());
        }
      }
      if (sends.empty() && reason.empty()) reason = "the record holds no send";
      if (!reason.empty()) {
        Report.Rejected.push_back({number, reason, line});
        rejected += line + "\n";
        return;
      }
      for (const TSend& send : sends) Add(send);
      return;
    }
    fields >> id >> a;
    if (!IsDecimal(id) || !(kind == "A" || kind == "G" || (kind == "W" && IsDecimal(a)))) {
      ++Report.NoRecord;
      return;
    }
    const int32_t messageID = static_cast<int32_t>(std::stol(id));
    if (kind == "W") {
      Drop(messageID, std::stoul(a), true);
    } else {
      Drop(messageID, 1, false);  // answered, or given up: over either way
    }
  });
  if (readError != 0) {
    Error = "cannot read " + FFile.string() + ": " + std::strerror(readError) + " (" +
            platform::FileOwnership(FFile) + ")";
    return false;
  }
  if (rejected.empty()) return true;
  // Kept aside on the disk before the journal is written afresh without them.
  Report.RejectedFile = FFile.string() + ".rejected";
  const int aside = ::open(Report.RejectedFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const bool kept = aside >= 0 && platform::files::WriteAll(aside, rejected) && ::fdatasync(aside) == 0;
  const int error = errno;
  if (aside >= 0) ::close(aside);
  if (kept) return true;
  Error = "cannot keep the records that are not sound in " + Report.RejectedFile.string() + ": " +
          std::strerror(error);
  return false;
}

void TSendJournal::Close() {
  TLockGuard guard(FLock);
  FRecords.Close();
}

bool TSendJournal::IsOpen() {
  TLockGuard guard(FLock);
  return FRecords.IsOpen();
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
    if (FFailed || !FRecords.IsOpen()) return false;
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

bool TSendJournal::Answered(int32_t MessageID) { return Ended(MessageID, "A"); }

bool TSendJournal::GivenUp(int32_t MessageID) { return Ended(MessageID, "G"); }

bool TSendJournal::Ended(int32_t MessageID, const char* Kind) {
  bool first = false;
  {
    TLockGuard guard(FLock);
    if (FFailed) return false;
    if (!FRecords.IsOpen() || FByMessage.find(MessageID) == FByMessage.end()) return true;
    Drop(MessageID, 1, false);
    // The record is on the disk before the file may be emptied: a truncation
    // that does not reach the disk leaves the old file, record included.
    bool kept = Append(std::string(Kind) + " " + std::to_string(MessageID) + "\n", false);
    if (kept && FQueue.empty()) {
      // Nothing left to keep: start the file afresh rather than let it grow.
      if (!FRecords.CutTo(0)) {
        FFailedReason = SystemError("cannot empty " + FFile.string());
        kept = false;
      }
    } else if (kept && FRecords.Size() > RewriteSize) {
      kept = Rewrite();
    }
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
    if (!FRecords.IsOpen() || Count == 0) return true;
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

bool TSendJournal::Fail(const std::string& Reason) {
  if (FFailed) return false;
  FFailed = true;
  FFailedReason = Reason;
  FRecords.Close();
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
  if (!FRecords.IsOpen()) {
    FFailedReason = "the file " + FFile.string() + " is not open";
    return false;
  }
  if (FRecords.Append(Lines)) return true;
  FFailedReason = SystemError("cannot write " + FFile.string());
  if (CutOffOnFailure) FRecords.CutTo(FRecords.Size());
  return false;
}

// Writes the pending sends, in queue order, to a new file, flushed, and puts
// it in the old one's place, so a crash leaves either the old file or the new
// one whole. False, with FFailedReason, when any step fails.
bool TSendJournal::Rewrite() {
  std::string lines;
  for (const auto& [order, send] : FQueue) lines += QueuedLine(send);
  if (FRecords.Replace(FFile, lines)) return true;
  FFailedReason = SystemError("cannot write " + FFile.string() + " afresh through " + FFile.filename().string() + ".new");
  return false;
}
