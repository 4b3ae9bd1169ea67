// Send feedback: what the modem reports about queued messages (accepted,
// delivered, failed) recorded in their rows and mailed to their senders, and
// the modem's own errors, signal and detail log.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "MailParser.h"
#include "uDateTime.h"
#include "uDmMain.h"
#include "uGSMModemError.h"
#include "uKavreloUtils.h"

namespace {

// Status of a row whose status report says the service centre gave up: this
// base plus the report's TP-ST.
constexpr int32_t kStatusDeliveryFailed = 2000;

// The pieces of a notice joined in a text of exactly their size: a notice that
// quotes a long mail would otherwise take twice its room as it grows.
std::string NoticeText(std::initializer_list<std::string_view> Pieces) {
  size_t size = 0;
  for (std::string_view piece : Pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : Pieces) text.append(piece);
  return text;
}

// TP-ST of a report that is not "Transaction Completed": the hexadecimal
// digits of "Unknown Status (XX)".
int StatusValue(const TPDUStatusReport& Report) {
  const size_t open = Report.DeliveryStatus.find('(');
  if (open == std::string::npos) return 0;
  try {
    return std::stoi(Report.DeliveryStatus.substr(open + 1, 2), nullptr, 16);
  } catch (const std::exception&) {
    return 0;
  }
}

// "+CMS ERROR: 513" and "515" ask the sender to wait: the modem sends the
// same PDU again, and the answer to that repeat, or its giving up, is the
// send's answer.
bool IsBusyError(int errorNumber) { return errorNumber == 513 || errorNumber == 515; }

}  // namespace

std::optional<std::string> TdmMain::NoticeAddress(const TOutgoingMessage& Row) {
  if (Row.MailCommands.find(kNoNotices) != std::string::npos) return std::nullopt;
  // Only the sender hears of a mail: a From header of several addresses
  // would otherwise turn one notice into many.
  const std::vector<std::string> addresses = platform::mail::ParseAddresses(Row.FromAddress);
  return addresses.empty() ? Row.FromAddress : addresses.front();
}

std::shared_ptr<const std::string> TdmMain::NoticeBody(const TOutgoingMessage& Row, bool* Unread) {
  static const auto none = std::make_shared<const std::string>();
  if (Row.MessageID <= 0) return none;
  TLockGuard lock(FNoticeBodyLock);
  if (FNoticeBodyOf != std::pair{Row.MessageID, Row.GroupID}) {
    TOutgoingMessage whole;
    FNoticeBodyOf = {0, 0};
    FNoticeBody.reset();  // given back before the next one is read
    if (dmDatabase->GetOutgoingMessage(Row.MessageID, whole)) {
      FNoticeBodyOf = {Row.MessageID, Row.GroupID};
      FNoticeBody = std::make_shared<const std::string>(std::move(whole.Body));
    } else if (Unread != nullptr && (!DatabaseReachable() || !dmDatabase->CheckConnection())) {
      *Unread = true;
    }
  }
  return FNoticeBody ? FNoticeBody : none;
}

TdmMain::TNoticeRow TdmMain::ReadNoticeRow(int32_t msgID, TOutgoingMessage& Row) {
  // While the connection is lost every read fails at once: not tried.
  if (!DatabaseReachable()) return TNoticeRow::NotNow;
  if (dmDatabase->GetOutgoingMessage(msgID, Row, false)) return TNoticeRow::Read;
  // A read that failed and a row that is not there look alike: a read that
  // touches no row tells them apart, and a failure that passed gets one more try.
  if (!DatabaseReachable() || !dmDatabase->CheckConnection()) return TNoticeRow::NotNow;
  return dmDatabase->GetOutgoingMessage(msgID, Row, false) ? TNoticeRow::Read : TNoticeRow::Missing;
}

void TdmMain::ModemMessageSent(int msgID, int MessageReference) {
  // A message one of whose parts failed stays failed: this part's answer
  // brings its reference and a history row, both at the failure.
  const std::optional<int32_t> failed = FailedStatus(msgID);
  const int32_t status = failed ? *failed : 1;
  // In the journal first: from here on the part is never sent again, and a
  // stop before Done leaves the next start to write the row and post the
  // notices this answer owes.
  SendJournal.Answered(msgID, MessageReference, status);
  Log("Modem: SMS message sent", llInformation,
      "MessageId: " + std::to_string(msgID) + "\r\n" + "MessageReference: " + std::to_string(MessageReference));
  FinishAnswer({msgID, MessageReference, status});
}

void TdmMain::FinishAnswer(const TSendJournal::TAnswer& Answer, const std::string& ErrorText, bool WriteRow) {
  if (WriteRow) RecordStatus(Answer.MessageID, Answer.Reference, Answer.Status);
  std::vector<int32_t> posted;
  bool waits = false;
  {
    TLockGuard guard(FNoticesLock);
    // Behind those that wait: the journal's Done closes a message's oldest
    // owed answer, so the answers are closed in their order. What waits is
    // posted first when the rows can be read again.
    FWaitingNotices.push_back({Answer, ErrorText});
    posted = PostWaitingLocked();
    // Still owed in the journal: posted once the row can be read, by this
    // run or, after a stop or a kill, by the next start.
    waits = !FWaitingNotices.empty();
  }
  if (!waits) posted.pop_back();  // this answer's own, which never waited
  LogWaitedNoticesPosted(posted);
  if (!waits) return;
  Log("Mail: The notices of an SMS wait, its row cannot be read now", llWarning,
      "MessageId: " + std::to_string(Answer.MessageID) + "\r\n" + "MessageReference: " +
          std::to_string(Answer.Reference) + "\r\n" + "Status: " + std::to_string(Answer.Status) + "\r\n" +
          "They are posted once the database can be read; a stop before then leaves them to the next start.");
}

bool TdmMain::PostNotices(const TWaitingNotice& Notice) {
  const TSendJournal::TAnswer& answer = Notice.Answer;
  if (answer.Reference == -1) {
    // The part failed: its error is the status.
    const int errorNumber = answer.Status - 1000;
    return PostErrorNotice(answer.MessageID, errorNumber,
                           Notice.ErrorText.empty() ? CMSErrorText(errorNumber) : Notice.ErrorText);
  }
  return answer.Status != 1 || PostSentNotices(answer.MessageID);
}

std::vector<int32_t> TdmMain::PostWaitingLocked() {
  std::vector<int32_t> posted;
  while (!FWaitingNotices.empty() && PostNotices(FWaitingNotices.front())) {
    posted.push_back(FWaitingNotices.front().Answer.MessageID);
    SendJournal.Done(posted.back());
    FWaitingNotices.pop_front();
  }
  return posted;
}

void TdmMain::LogWaitedNoticesPosted(const std::vector<int32_t>& Posted) {
  if (Posted.empty()) return;
  std::string ids;
  for (const int32_t id : Posted) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  Log("Mail: The notices that waited for their rows were posted", llInformation, "MessageIds: " + ids);
}

void TdmMain::PostWaitingNotices() {
  std::vector<int32_t> posted;
  {
    TLockGuard guard(FNoticesLock);
    posted = PostWaitingLocked();
  }
  LogWaitedNoticesPosted(posted);
}

std::vector<int32_t> TdmMain::WaitingNotices() {
  TLockGuard guard(FNoticesLock);
  std::vector<int32_t> ids;
  for (const TWaitingNotice& waiting : FWaitingNotices) ids.push_back(waiting.Answer.MessageID);
  return ids;
}

bool TdmMain::PostSentNotices(int32_t msgID) {
  const TSettings settings = CopySettings();
  if (!settings.MailResponseOnSent && !settings.AllowSettingInMails && !settings.SendMessageOnSendt) return true;
  // Read once, without its text. A row that is not there leaves the record
  // empty: no "@", so no "was sent" mail, while the short notice is still
  // attempted and its failed send logged. One that cannot be read now posts
  // nothing yet.
  TOutgoingMessage row;
  if (ReadNoticeRow(msgID, row) == TNoticeRow::NotNow) return false;
  const auto to = NoticeAddress(row);
  const bool wasSent = settings.MailResponseOnSent && row.FromAddress.find('@') != std::string::npos && to;
  std::shared_ptr<const std::string> body;
  if (wasSent) {
    bool unread = false;
    body = NoticeBody(row, &unread);
    if (unread) return false;
  }
  const bool isSendt = (settings.AllowSettingInMails || settings.SendMessageOnSendt) &&
                       dmDatabase->GetMailSettings(row.MailCommands).SendMessageOnSendt && to;
  if (wasSent) {
    SendMail(*to, "(Kavrelo) Message to " + TrimText(row.PhoneNumber) + " was sent",
             NoticeText({"The message was sent at: ", NowText(), "\r\n\r\n", "Message: ", "\r\n", *body}));
  }
  if (isSendt) {
    // No "@" test: a sender that is no address gets a failed send, which is logged.
    SendMail(*to, "Message to " + TrimText(row.PhoneNumber) + " is sendt", "MESSAGE SENT (" + NowText() + ")");
  }
  return true;
}

bool TdmMain::PostErrorNotice(int32_t msgID, int errorNumber, const std::string& text) {
  const TSettings settings = CopySettings();
  if (!(settings.AllowSettingInMails || settings.SendMessageOnError)) return true;
  // The row first: its mail commands say whether a notice is wanted, and a
  // row that cannot be read now posts nothing yet. One that is not there
  // leaves the record empty: the notice is attempted, and its failed send
  // logged.
  TOutgoingMessage row;
  const TNoticeRow read = ReadNoticeRow(msgID, row);
  if (read == TNoticeRow::NotNow) return false;
  const TSettings wanted = read == TNoticeRow::Read ? dmDatabase->GetMailSettings(row.MailCommands) : settings;
  if (!wanted.SendMessageOnError) return true;
  const auto to = NoticeAddress(row);
  if (!to) return true;
  bool unread = false;
  const std::shared_ptr<const std::string> body = NoticeBody(row, &unread);
  if (unread) return false;
  const std::string number = std::to_string(errorNumber);
  SendMail(*to, "Could not send message to " + TrimText(row.PhoneNumber),
           NoticeText({"CMS ERROR (", NowText(), ")", "\r\n", "TO:", "\r\n", row.PhoneNumber, "\r\n", "BODY:", "\r\n",
                       *body, "\r\n\r\n", "ERROR NUMBER:", "\r\n", number, "\r\n", "ERROR TEXT:", "\r\n",
                       text}));
  return true;
}

std::optional<int32_t> TdmMain::FailedStatus(int32_t msgID) {
  TLockGuard guard(FFailedLock);
  const auto found = FFailedSends.find(msgID);
  if (found == FFailedSends.end()) return std::nullopt;
  return found->second;
}

void TdmMain::MarkFailed(int32_t msgID, int32_t Status) {
  TLockGuard guard(FFailedLock);
  FFailedSends[msgID] = Status;
}

void TdmMain::ForgetFailure(int32_t msgID) {
  TLockGuard guard(FFailedLock);
  FFailedSends.erase(msgID);
}

void TdmMain::FailSend(int32_t msgID, int errorNumber, const std::string& text) {
  const int32_t status = 1000 + errorNumber;
  MarkFailed(msgID, status);
  // In the journal first, as for an accepted part.
  SendJournal.Answered(msgID, -1, status);
  FinishAnswer({msgID, -1, status}, text);
}

void TdmMain::ModemStatusReport(int, const std::string& pdu) {
  const TSettings settings = CopySettings();
  TPDUStatusReport report;
  if (!DmPDUMetaData->DecodeStatusReport(pdu, report)) {
    Log("Modem: Status report could not be read", llError,
        "PDU: " + pdu + "\r\n" + "Reason: " + DmPDUMetaData->LastError());
    return;
  }
  const std::string description = TDmPDUMetaData::DescribeStatusReport(report);
  Log("Modem: Status report received", llInformation, description);
  const int32_t reference = std::stoi(report.MessageReference);

  if (report.DeliveryStatusClass == TDeliveryStatusClass::Completed ||
      report.DeliveryStatusClass == TDeliveryStatusClass::PermanentFailure) {
    // A part of the message failed: a report on another part does not make
    // it delivered.
    const int32_t messageID = dmDatabase->GetMessageIDByRefID(reference);
    TOutgoingMessage row;
    std::optional<int32_t> failed = messageID > 0 ? FailedStatus(messageID) : std::nullopt;
    if (!failed && messageID > 0 && dmDatabase->GetOutgoingMessage(messageID, row, false) && row.Status >= 1000 &&
        row.Status < kStatusDeliveryFailed) {
      failed = row.Status;
    }
    if (failed) {
      Log("Modem: Status report for a message that could not be sent, its status is kept", llInformation,
          "MessageId: " + std::to_string(messageID) + "\r\n" + "MessageReference: " + std::to_string(reference) +
              "\r\n" + "Status: " + std::to_string(*failed));
      return;
    }
  }

  switch (report.DeliveryStatusClass) {
    case TDeliveryStatusClass::Completed:
      break;
    case TDeliveryStatusClass::PermanentFailure: {
      const int status = StatusValue(report);
      const int32_t messageID = dmDatabase->GetMessageIDByRefID(reference);
      RecordStatus(-1, reference, kStatusDeliveryFailed + status);
      Log("Modem: Message could not be delivered (Status: " + std::to_string(status) + ")", llError,
          "MessageId: " + std::to_string(messageID) + "\r\n" + "MessageReference: " + std::to_string(reference) +
              "\r\n" + description);
      TOutgoingMessage row;
      if (messageID > 0 && (settings.AllowSettingInMails || settings.SendMessageOnError) &&
          dmDatabase->GetMailSettingsForMessage(messageID).SendMessageOnError &&
          dmDatabase->GetOutgoingMessage(messageID, row, false)) {
        if (const auto to = NoticeAddress(row)) {
          SendMail(*to, "Could not send message to " + TrimText(row.PhoneNumber),
                   NoticeText({"DELIVERY FAILED (", NowText(), ")", "\r\n", "TO:", "\r\n", row.PhoneNumber, "\r\n",
                               "BODY:", "\r\n", *NoticeBody(row), "\r\n\r\n", "STATUS REPORT:", "\r\n", description}));
        }
      }
      return;
    }
    case TDeliveryStatusClass::Temporary:
    case TDeliveryStatusClass::Unknown:
      // The service centre is still trying (or says nothing clear): the row
      // keeps its status until a final report.
      Log("Modem: Message not delivered yet, its status is kept", llInformation,
          "MessageReference: " + std::to_string(reference) + "\r\n" + "Message Status: " + report.DeliveryStatus);
      return;
  }

  RecordStatus(-1, reference, 2);
  if (!settings.MailResponseOnDelivered) return;
  // A report is kept for no later try: a notice whose row cannot be read now
  // is not sent, and said so.
  TOutgoingMessage row;
  const int32_t messageID = DatabaseReachable() ? dmDatabase->GetMessageIDByRefID(reference) : 0;
  bool unread = messageID > 0 ? ReadNoticeRow(messageID, row) == TNoticeRow::NotNow
                              : !DatabaseReachable() || !dmDatabase->CheckConnection();
  const auto to = NoticeAddress(row);
  std::shared_ptr<const std::string> body;
  if (!unread && row.FromAddress.find('@') != std::string::npos && to) body = NoticeBody(row, &unread);
  if (unread) {
    Log("Mail: The notice of a status report is not sent, the database cannot be read now", llWarning,
        "MessageReference: " + std::to_string(reference) + "\r\n" + description);
  } else if (body) {
    SendMail(*to, "(Kavrelo) Message to " + TrimText(row.PhoneNumber) + " has been delivered",
             NoticeText({"The message was delivered at: ", NowText(), "\r\n\r\n", "Message: ", "\r\n", *body,
                         "\r\n\r\n", "Status Report: ", "\r\n", description}));
  }
}

void TdmMain::ModemCMSError(int errorNumber, const std::string& text, int msgID) {
  const std::string number = std::to_string(errorNumber);
  Log("Modem: (CMS Error: " + number + ") " + text, llError,
      "CMS Error " + number + "\r\n" + "Description: " + text + "\r\n" + "MessageId: " + std::to_string(msgID));
  if (msgID == -1) return;
  // A busy answer is no answer: the repeat's answer, or the give-up, is.
  if (IsBusyError(errorNumber)) return;
  FailSend(msgID, errorNumber, text);
}

void TdmMain::ModemSendGivenUp(int msgID, int errorNumber, const std::string& errorText) {
  // The send is over, failed with the busy answer that ended it; the journal
  // no longer keeps the PDU for the next start.
  Log("Modem: The modem stayed busy, the SMS message was not sent", llError,
      "MessageId: " + std::to_string(msgID) + "\r\n" + "Error: " + std::to_string(errorNumber) + " " + errorText +
          "\r\n" + "It is sent again only when the console asks for a resend.");
  FailSend(msgID, errorNumber, errorText);
}

void TdmMain::ModemCMEError(int errorNumber, const std::string& errorText) {
  const std::string number = std::to_string(errorNumber);
  Log("Modem: (CME Error: " + number + ") " + errorText, llError,
      "CME Error " + number + "\r\n" + "Description: " + errorText + "\r\n");
}

void TdmMain::ModemSignalQuality(int Value) {
  // Only the first reading after a start is judged.
  if (Value < 16 && !FSignalReported.load()) {
    Log("Modem: Signal quality very low", llWarning, "Signal quality: " + std::to_string(Value));
  }
  FSignalReported = true;
  FSignalQuality = Value;
  // The modem asks for its signal once it is set up (SIM unlocked, PDU mode):
  // from now on it can take what the last run left.
  SendLeftSends();
  ListReadAtSetUp();
}

void TdmMain::ModemRead(const std::string& text) {
  if (CopySettings().DetailLog && text != "ERROR") Log("Modem Read: (" + text + ")", llModemDetail);
}

void TdmMain::ModemLog(const std::string& newLogMessage, int logMessageType, const std::string& logMessageDetails) {
  Log(newLogMessage, logMessageType, logMessageDetails);
}
