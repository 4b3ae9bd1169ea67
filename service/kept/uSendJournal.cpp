#include "uSendJournal.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "RootAccess.h"
#include "uKeptFields.h"

namespace {

using platform::files::TRecordFile;

// A PDU no shorter than one octet of each part counts this many.
constexpr std::size_t kMaxCount = TSendJournal::kMaxRecord / 8;

std::string QueuedFields(const TSendJournal::TSend& Send) {
  return " " + std::to_string(Send.MessageID) + " " + Send.Length + " " + Send.Pdu;
}

std::string QueuedRecord(const TSendJournal::TSend& Send) { return "Q" + QueuedFields(Send); }

// Why a send read back may not reach the modem; empty when it may.
std::string SendProblem(const TSendJournal::TSend& Send) {
  if (!kept::IsHex(Send.Pdu)) return "the PDU is not hexadecimal";
  if (Send.Pdu.size() % 2 != 0) return "the PDU has an odd number of digits";
  const std::size_t octets = Send.Pdu.size() / 2;
  // The service-centre part: its length octet and the octets it counts.
  const std::size_t centre = 1 + std::stoul(Send.Pdu.substr(0, 2), nullptr, 16);
  if (centre > TSendJournal::kMaxCentreOctets)
    return "the service-centre part of the PDU is longer than " + std::to_string(TSendJournal::kMaxCentreOctets) +
           " octets";
  if (centre >= octets) return "the PDU holds nothing after its service-centre part";
  if (octets - centre > TSendJournal::kMaxTpduOctets)
    return "the PDU is longer than an SMS can be (" + std::to_string(octets - centre) + " octets after its "
           "service-centre part, at most " + std::to_string(TSendJournal::kMaxTpduOctets) + ")";
  const std::string length = std::to_string(octets - centre);
  if (Send.Length != length)
    return "the length " + Send.Length + " is not the PDU's " + length + " octets after its service-centre part";
  return {};
}

// What the journal tells of a file it cannot read at all.
std::string Unreadable(const std::filesystem::path& File, const std::string& Error) {
  std::error_code error;
  if (std::filesystem::is_symlink(File, error))
    return Error + " (it is a link, which the service does not follow)";
  return Error + " (" + platform::FileOwnership(File) + ")";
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
  FRefused.clear();
  FFile = File;

  TReadReport report;
  // Going on without a file that cannot be read would lose its sends or send
  // answered ones again: it is refused and left as it is.
  const bool read = FRecords.Open(
      File, [this](std::string_view Record) REQUIRES(FLock) { return ReadRecord(Record); },
      TRecordFile::TUnreadable::Refuse, report);
  if (!read) {
    Error = report.SetAsideLines > 0 ? FRecords.Error() : Unreadable(File, FRecords.Error());
    FQueue.clear();
    FByMessage.clear();
    return false;
  }
  if (!Rewrite()) {
    Error = FFailedReason;
    FRecords.Close();
    FQueue.clear();
    FByMessage.clear();
    return false;
  }
  for (const auto& [order, send] : FQueue) Left.push_back(send);
  if (Report) *Report = std::move(report);
  return true;
}

std::string TSendJournal::ReadRecord(std::string_view Record) {
  const std::vector<std::string_view> fields = kept::Fields(Record);
  const std::string_view kind = fields.front();
  if (kind == "Q") {
    // One record: every send of it, or none.
    if (fields.size() == 1) return "the record holds no send";
    if ((fields.size() - 1) % 3 != 0) return "the record is incomplete";
    std::vector<TSend> sends;
    for (std::size_t k = 1; k < fields.size(); k += 3) {
      const auto id = kept::Int32(fields[k], 1);
      if (!id) return "the message id " + std::string(fields[k]) + " is not a number from 1 to 2147483647";
      TSend send{*id, std::string(fields[k + 1]), std::string(fields[k + 2])};
      if (std::string problem = SendProblem(send); !problem.empty()) return problem;
      sends.push_back(std::move(send));
    }
    for (const TSend& send : sends) Add(send);
    return {};
  }
  if (kind != "A" && kind != "G" && kind != "W") return "no record of the journal";
  if (fields.size() != (kind == "W" ? 3u : 2u)) return "the record has not the fields of its kind";
  const auto id = kept::Int32(fields[1], 1);
  if (!id) return "the message id " + std::string(fields[1]) + " is not a number from 1 to 2147483647";
  if (kind != "W") {
    Drop(*id, 1, false);  // answered, or given up: over either way
    return {};
  }
  const auto count = kept::Number(fields[2], 1, static_cast<std::int64_t>(kMaxCount));
  if (!count) return "the count " + std::string(fields[2]) + " is not a number of PDUs a record can hold";
  Drop(*id, static_cast<std::size_t>(*count), true);
  return {};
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
    FRefused.clear();
    if (FFailed || !FRecords.IsOpen()) return false;
    if (Sends.empty()) return true;
    // A record longer than the journal reads back is not kept at all: read
    // back, it would be set aside, and its sends lost.
    if (const std::size_t size = RecordSize(Sends); size > kMaxRecord) {
      FRefused = "the record of " + std::to_string(Sends.size()) + " PDUs would take " + std::to_string(size) +
                 " bytes, more than the " + std::to_string(kMaxRecord) + " a record of the journal may";
      return false;
    }
    // One record, so a crash in mid-write keeps all of them or none.
    std::string record = "Q";
    record.reserve(RecordSize(Sends));
    for (const TSend& send : Sends) record += QueuedFields(send);
    // Kept only once on the disk: sends that could not be recorded are not sent.
    if (Append(record, true)) {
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
    bool kept = Append(std::string(Kind) + " " + std::to_string(MessageID), false);
    if (kept && FQueue.empty()) {
      // Nothing left to keep: start the file afresh rather than let it grow.
      if (!FRecords.CutTo(0)) {
        FFailedReason = FRecords.Error();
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
    // What the message has pending, at most: the count read back is one the
    // message had.
    const auto found = FByMessage.find(MessageID);
    Count = std::min(Count, found == FByMessage.end() ? 0 : found->second.size());
    if (Count == 0) return true;
    Drop(MessageID, Count, true);
    if (Append("W " + std::to_string(MessageID) + " " + std::to_string(Count), false)) return true;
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

std::string TSendJournal::Refused() {
  TLockGuard guard(FLock);
  return FRefused;
}

std::size_t TSendJournal::RecordSize(const std::vector<TSend>& Sends) {
  std::size_t size = 1;
  for (const TSend& send : Sends)
    size += 3 + std::to_string(send.MessageID).size() + send.Length.size() + send.Pdu.size();
  return size;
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
bool TSendJournal::Append(const std::string& Record, bool CutOffOnFailure) {
  if (!FRecords.IsOpen()) {
    FFailedReason = "the file " + FFile.string() + " is not open";
    return false;
  }
  const std::size_t before = FRecords.Size();
  if (FRecords.Append(Record)) return true;
  FFailedReason = FRecords.Error();
  if (CutOffOnFailure) FRecords.CutTo(before);
  return false;
}

// Writes the pending sends, in queue order, to a new file, flushed, and puts
// it in the old one's place, so a crash leaves either the old file or the new
// one whole. False, with FFailedReason, when any step fails.
bool TSendJournal::Rewrite() {
  const bool written = FRecords.Rewrite([this](const auto& Put) REQUIRES(FLock) {
    for (const auto& [order, send] : FQueue) Put(QueuedRecord(send));
  });
  if (written) return true;
  FFailedReason = FRecords.Error();
  return false;
}
