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

std::string QueuedRecord(const TSendJournal::TSend& Send) {
  return (Send.FromOlderVersion ? "Q" : "S") + QueuedFields(Send);
}

std::string AnswerRecord(const TSendJournal::TAnswer& Answer) {
  return "A " + std::to_string(Answer.MessageID) + " " + std::to_string(Answer.Reference) + " " +
         std::to_string(Answer.Status);
}

std::string MailRecord(const TSendJournal::TMail& Mail) {
  // An unsure mail keeps its rows, as an answered one does.
  std::string record = Mail.Answered || Mail.Unsure ? "M 1" : "M 0";
  for (const int32_t id : Mail.MessageIDs) record += " " + std::to_string(id);
  return record;
}

// A status that says a part failed: 1000 plus the modem's error.
bool IsFailure(int32_t Status) { return Status >= 1000 && Status < 2000; }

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

TSendJournal::~TSendJournal() {
  // No callbacks here: their owner may be going already.
  TLockGuard guard(FLock);
  KeepAgain();
  FRecords.Close();
}

bool TSendJournal::Open(const std::filesystem::path& File, std::vector<TSend>& Left, std::string& Error,
                        TReadReport* Report) {
  TLockGuard guard(FLock);
  FRecords.Close();
  FQueue.clear();
  FByMessage.clear();
  FOwed.clear();
  FFailures.clear();
  FMails.clear();
  FMailOf.clear();
  FFailed = false;
  FKeptAgain = false;
  FFailedReason.clear();
  FRefused.clear();
  FFile = File;

  TReadReport report;
  // A line set aside after a mail's M may have been its N: the mails begun
  // by then are unsure. The report counts each line as it is set aside.
  std::size_t asideSeen = 0;
  auto doubt = [&](std::size_t Aside) REQUIRES(FLock) {
    if (Aside <= asideSeen) return;
    asideSeen = Aside;
    for (auto& [first, mail] : FMails) mail.Unsure = true;
  };
  // Going on without a file that cannot be read would lose its sends or send
  // answered ones again: it is refused and left as it is.
  const bool read = FRecords.Open(
      File,
      [this, &report, &doubt](std::string_view Record) REQUIRES(FLock) {
        doubt(report.SetAsideLines);
        return ReadRecord(Record);
      },
      TRecordFile::TUnreadable::Refuse, report);
  if (!read) {
    Error = report.SetAsideLines > 0 ? FRecords.Error() : Unreadable(File, FRecords.Error());
    FQueue.clear();
    FByMessage.clear();
    return false;
  }
  // A last line cut short is a write that never returned: no mail was
  // answered as taken by it.
  const auto cut = report.SetAside.find("cut short");
  doubt(report.SetAsideLines - (cut == report.SetAside.end() ? 0 : cut->second));
  // Unsure mails count as taken: kept as mails whose rows stay, so no later
  // start removes them, until the start has queued what of them no record
  // names.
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
  if (kind == "Q" || kind == "S") {
    // One record: every send of it, or none.
    if (fields.size() == 1) return "the record holds no send";
    if ((fields.size() - 1) % 3 != 0) return "the record is incomplete";
    std::vector<TSend> sends;
    for (std::size_t k = 1; k < fields.size(); k += 3) {
      const auto id = kept::Int32(fields[k], 1);
      if (!id) return "the message id " + std::string(fields[k]) + " is not a number from 1 to 2147483647";
      TSend send{*id, std::string(fields[k + 1]), std::string(fields[k + 2]), kind == "Q"};
      if (std::string problem = SendProblem(send); !problem.empty()) return problem;
      sends.push_back(std::move(send));
    }
    for (const TSend& send : sends) {
      Add(send);
      Name(send.MessageID);
    }
    return {};
  }
  if (kind == "M") {
    if (fields.size() < 3) return "the record holds no message id";
    if (fields[1] != "0" && fields[1] != "1") return "the mark " + std::string(fields[1]) + " is neither 0 nor 1";
    TMail mail;
    mail.Answered = fields[1] == "1";
    for (std::size_t k = 2; k < fields.size(); ++k) {
      const auto id = kept::Int32(fields[k], 1);
      if (!id) return "the message id " + std::string(fields[k]) + " is not a number from 1 to 2147483647";
      mail.MessageIDs.push_back(*id);
    }
    AddMail(mail);
    return {};
  }
  // The fields each kind has: the previous version's answers and give-ups
  // had the message id alone.
  const bool sound = kind == "A"   ? fields.size() == 2 || fields.size() == 4
                     : kind == "G" ? fields.size() == 2
                     : kind == "D" || kind == "N" ? fields.size() == 2
                     : kind == "W" || kind == "F" ? fields.size() == 3
                                                  : false;
  if (kind != "A" && kind != "G" && kind != "D" && kind != "N" && kind != "W" && kind != "F")
    return "no record of the journal";
  if (!sound) return "the record has not the fields of its kind";
  const auto id = kept::Int32(fields[1], 1);
  if (!id) return "the message id " + std::string(fields[1]) + " is not a number from 1 to 2147483647";
  if (kind == "A" && fields.size() == 4) {
    const auto reference = kept::Int32(fields[2], -1);
    if (!reference) return "the reference " + std::string(fields[2]) + " is not a number from -1 to 2147483647";
    const auto status = kept::Int32(fields[3], 0);
    if (!status) return "the status " + std::string(fields[3]) + " is not a number from 0 to 2147483647";
    Answer({*id, *reference, *status});
    Name(*id);
    return {};
  }
  if (kind == "A" || kind == "G") {
    Name(*id);
    Drop(*id, 1, false);  // answered, or given up, and its row written: over
    ForgetIfOver(*id);
    return {};
  }
  if (kind == "D") {
    const auto owed = std::find_if(FOwed.begin(), FOwed.end(), [&](const TAnswer& a) { return a.MessageID == *id; });
    if (owed != FOwed.end()) FOwed.erase(owed);
    ForgetIfOver(*id);
    return {};
  }
  if (kind == "N") {
    // A mail with a record set aside before its N stays, to have its SMS
    // that no sound record names queued again.
    if (const auto mail = FMails.find(*id); mail != FMails.end() && mail->second.Unsure) {
      mail->second.Handled = true;
    } else {
      ForgetMail(*id);
    }
    return {};
  }
  if (kind == "F") {
    const auto status = kept::Int32(fields[2], 1000);
    if (!status || !IsFailure(*status)) return "the status " + std::string(fields[2]) + " is no failure";
    FFailures[*id] = *status;
    ForgetIfOver(*id);
    return {};
  }
  const auto count = kept::Number(fields[2], 1, static_cast<std::int64_t>(kMaxCount));
  if (!count) return "the count " + std::string(fields[2]) + " is not a number of PDUs a record can hold";
  Drop(*id, static_cast<std::size_t>(*count), true);
  ForgetIfOver(*id);
  return {};
}

bool TSendJournal::Close() {
  bool kept = false;
  {
    TLockGuard guard(FLock);
    // The last try to put on the disk what only memory holds since a failed write.
    kept = KeepAgain();
    FRecords.Close();
  }
  ReportFailure(false);
  return kept;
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
  bool kept = false;
  {
    TLockGuard guard(FLock);
    FRefused.clear();
    if (!FRecords.IsOpen()) return false;
    if (Sends.empty()) return !FFailed;
    // A record longer than the journal reads back is not kept at all: read
    // back, it would be set aside, and its sends lost.
    if (const std::size_t size = RecordSize(Sends); size > kMaxRecord) {
      FRefused = "the record of " + std::to_string(Sends.size()) + " PDUs would take " + std::to_string(size) +
                 " bytes, more than the " + std::to_string(kMaxRecord) + " a record of the journal may";
      return false;
    }
    // One record, so a crash in mid-write keeps all of them or none.
    std::string record = "S";
    record.reserve(RecordSize(Sends));
    for (const TSend& send : Sends) record += QueuedFields(send);
    // Kept only once on the disk: sends that could not be recorded are not sent.
    kept = KeepAgain() && Append(record, true);
    if (kept) {
      for (TSend send : Sends) {
        send.FromOlderVersion = false;
        Add(send);
      }
    } else if (!FFailed) {
      first = Fail(FFailedReason);
    }
  }
  ReportFailure(first);
  return kept;
}

bool TSendJournal::Answered(int32_t MessageID, int32_t Reference, int32_t Status) {
  bool first = false;
  bool kept = false;
  {
    TLockGuard guard(FLock);
    if (!FRecords.IsOpen() || FByMessage.find(MessageID) == FByMessage.end()) return true;
    const TAnswer answer{MessageID, Reference, Status};
    // Taken in memory whatever the disk says: the PDU is never sent again by this run.
    Answer(answer);
    kept = Keep(AnswerRecord(answer), true, true, first);
  }
  ReportFailure(first);
  return kept;
}

bool TSendJournal::Done(int32_t MessageID) {
  bool first = false;
  bool kept = false;
  {
    TLockGuard guard(FLock);
    const auto owed =
        std::find_if(FOwed.begin(), FOwed.end(), [&](const TAnswer& a) { return a.MessageID == MessageID; });
    if (!FRecords.IsOpen() || owed == FOwed.end()) return true;
    FOwed.erase(owed);
    ForgetIfOver(MessageID);
    kept = Keep("D " + std::to_string(MessageID), true, true, first);
  }
  ReportFailure(first);
  return kept;
}

bool TSendJournal::MailBegun(const std::vector<int32_t>& MessageIDs) {
  bool first = false;
  bool kept = false;
  {
    TLockGuard guard(FLock);
    if (!FRecords.IsOpen()) return false;
    if (MessageIDs.empty()) return !FFailed;
    TMail mail;
    mail.MessageIDs = MessageIDs;
    // No mail is taken that the file does not hold. Cut off again on
    // failure: a mail read back as begun has its rows removed.
    kept = KeepAgain() && Append(MailRecord(mail), true);
    if (kept) {
      AddMail(mail);
    } else if (!FFailed) {
      first = Fail(FFailedReason);
    }
  }
  ReportFailure(first);
  return kept;
}

bool TSendJournal::MailHandled(int32_t FirstMessageID) {
  bool first = false;
  bool kept = false;
  {
    TLockGuard guard(FLock);
    if (!FRecords.IsOpen() || FMails.find(FirstMessageID) == FMails.end()) return true;
    ForgetMail(FirstMessageID);
    // No rewrite for its size here: the answers that follow do that, and the
    // mail's answer waits on nothing but this record. A failed write leaves
    // no part of it (the record file cuts it off): a mail refused for it
    // does not read back as taken.
    kept = Keep("N " + std::to_string(FirstMessageID), true, false, first);
  }
  ReportFailure(first);
  return kept;
}

std::vector<TSendJournal::TMail> TSendJournal::UnfinishedMails() {
  TLockGuard guard(FLock);
  std::vector<TMail> mails;
  for (const auto& [first, mail] : FMails) mails.push_back(mail);
  return mails;
}

bool TSendJournal::AppendAndTidy(const std::string& Record, bool MayRewrite) {
  // The record is on the disk before the file may be emptied: a truncation
  // that does not reach the disk leaves the old file, record included.
  if (!Append(Record, false)) return false;
  if (FQueue.empty() && FOwed.empty() && FMails.empty()) {
    // Nothing left to keep: start the file afresh rather than let it grow.
    if (FRecords.CutTo(0)) return true;
    FFailedReason = FRecords.Error();
    return false;
  }
  return !MayRewrite || FRecords.Size() <= RewriteSize || Rewrite();
}

bool TSendJournal::Withdrawn(int32_t MessageID, std::size_t Count) {
  bool first = false;
  bool kept = false;
  {
    TLockGuard guard(FLock);
    if (!FRecords.IsOpen() || Count == 0) return true;
    // What the message has pending, at most: the count read back is one the
    // message had.
    const auto found = FByMessage.find(MessageID);
    Count = std::min(Count, found == FByMessage.end() ? 0 : found->second.size());
    if (Count == 0) return true;
    Drop(MessageID, Count, true);
    ForgetIfOver(MessageID);
    kept = Keep("W " + std::to_string(MessageID) + " " + std::to_string(Count), false, false, first);
  }
  ReportFailure(first);
  return kept;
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

std::vector<TSendJournal::TAnswer> TSendJournal::Owed() {
  TLockGuard guard(FLock);
  return {FOwed.begin(), FOwed.end()};
}

std::map<int32_t, int32_t> TSendJournal::Failures() {
  TLockGuard guard(FLock);
  return FFailures;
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
  // The first PDU queued for a message with nothing queued starts a new send
  // of it (a resend): the last one's failure is not this one's.
  if (FByMessage.find(Send.MessageID) == FByMessage.end()) FFailures.erase(Send.MessageID);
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

void TSendJournal::AddMail(const TMail& Mail) {
  const int32_t first = Mail.MessageIDs.front();
  ForgetMail(first);
  FMails[first] = Mail;
  for (const int32_t id : Mail.MessageIDs) FMailOf[id] = first;
}

void TSendJournal::Name(int32_t MessageID) {
  if (const auto mail = FMailOf.find(MessageID); mail != FMailOf.end()) FMails[mail->second].Named.insert(MessageID);
}

void TSendJournal::ForgetMail(int32_t FirstMessageID) {
  const auto found = FMails.find(FirstMessageID);
  if (found == FMails.end()) return;
  for (const int32_t id : found->second.MessageIDs) FMailOf.erase(id);
  FMails.erase(found);
}

void TSendJournal::Answer(const TAnswer& Answer) {
  // A mail one of whose SMS the modem answered keeps its rows, taken or not.
  if (const auto mail = FMailOf.find(Answer.MessageID); mail != FMailOf.end()) FMails[mail->second].Answered = true;
  Drop(Answer.MessageID, 1, false);
  FOwed.push_back(Answer);
  if (IsFailure(Answer.Status)) FFailures[Answer.MessageID] = Answer.Status;
}

void TSendJournal::ForgetIfOver(int32_t MessageID) {
  if (FByMessage.count(MessageID) > 0) return;
  for (const TAnswer& owed : FOwed) {
    if (owed.MessageID == MessageID) return;
  }
  FFailures.erase(MessageID);
}

bool TSendJournal::Fail(const std::string& Reason) {
  if (FFailed) return false;
  // The file stays open: it is written afresh once the disk takes it.
  FFailed = true;
  FFailedReason = Reason;
  return true;
}

bool TSendJournal::Keep(const std::string& Record, bool Tidy, bool MayRewrite, bool& First) {
  if (FFailed) return KeepAgain();
  if (Tidy ? AppendAndTidy(Record, MayRewrite) : Append(Record, false)) return true;
  First = Fail(FFailedReason);
  return false;
}

bool TSendJournal::KeepAgain() {
  if (!FFailed) return true;
  if (!FRecords.IsOpen()) return false;
  // Emptying needs no room on the disk.
  const bool nothing = FQueue.empty() && FOwed.empty() && FMails.empty();
  if (nothing ? !FRecords.CutTo(0) : !Rewrite()) {
    FFailedReason = FRecords.Error();
    return false;
  }
  FFailed = false;
  FKeptAgain = true;
  return true;
}

void TSendJournal::ReportFailure(bool First) {
  bool keptAgain = false;
  std::string reason;
  {
    TLockGuard guard(FLock);
    std::swap(keptAgain, FKeptAgain);
    reason = FFailedReason;
  }
  if (keptAgain && OnKeptAgain) OnKeptAgain();
  if (First && OnFailed) OnFailed(reason);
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

// Writes what is kept to a new file, flushed, and puts it in the old one's
// place, so a crash leaves either the old file or the new one whole: the owed
// mails begun first (an answer read back marks its mail), the owed
// answers (no PDU is queued yet for them to close), the pending sends
// in queue order, then the failures (a send record forgets an earlier one).
// False, with FFailedReason, when any step fails.
bool TSendJournal::Rewrite() {
  const bool written = FRecords.Rewrite([this](const auto& Put) REQUIRES(FLock) {
    for (const auto& [first, mail] : FMails) Put(MailRecord(mail));
    for (const TAnswer& answer : FOwed) Put(AnswerRecord(answer));
    for (const auto& [order, send] : FQueue) Put(QueuedRecord(send));
    for (const auto& [messageID, status] : FFailures) Put("F " + std::to_string(messageID) + " " + std::to_string(status));
  });
  if (written) return true;
  FFailedReason = FRecords.Error();
  return false;
}
