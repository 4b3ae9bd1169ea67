// Mail to SMS: the recipients of an accepted mail, the text it becomes, its
// stored rows and the PDUs queued for them; and the console's resends.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string_view>
#include <vector>

#include "u7bitAlphabet.h"
#include "uDmMain.h"
#include "uUtf8.h"

namespace {

// The most septets one part may take, its "i/n " prefix included; the rest of
// the 160 stays free.
constexpr size_t kPartSeptets = 155;
// The most parts one text is split into.
constexpr size_t kMaxParts = 99;
// The status of a row whose text or number the PDU builder refused; any status
// other than 0 to 3 and 10 reads "Could not send message".
constexpr int32_t kStatusNotBuilt = 3000;
std::string Joined(const std::vector<std::string>& Items) {
  std::string text;
  for (const std::string& item : Items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// A bounce (null reverse path) or a mail that says a program sent it is never
// answered: answering could start a loop between two automatic senders.
bool MayBeAnswered(const TMailEnvelope& Envelope) {
  if (Envelope.Sender.empty()) return false;
  std::string value = Envelope.AutoSubmitted.substr(0, Envelope.AutoSubmitted.find_first_of(";( \t"));
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value.empty() || value == "no";
}

bool IsBreak(char32_t c) { return c == U'\n' || c == U'\f' || c == U'\r' || c == U' '; }

size_t Digits(size_t value) { return std::to_string(value).size(); }

char32_t FoldAscii(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

// Removes every occurrence of Word from Text, letters A to Z compared without
// regard to case; true when there was one.
bool RemoveWord(std::string& Text, const std::u32string& Word) {
  std::u32string text = Utf8ToCodePoints(Text);
  std::u32string folded = text;
  std::u32string word = Word;
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldAscii);
  std::transform(word.begin(), word.end(), word.begin(), FoldAscii);
  bool found = false;
  std::u32string kept;
  size_t from = 0;
  for (size_t at; (at = folded.find(word, from)) != std::u32string::npos; from = at + word.size()) {
    kept.append(text, from, at - from);
    found = true;
  }
  if (!found) return false;
  kept.append(text, from, std::u32string::npos);
  Text = CodePointsToUtf8(kept);
  return true;
}

// The part of an address before its first "@"; empty without one.
std::string LocalPart(const std::string& Address) {
  const size_t at = Address.find('@');
  return at == std::string::npos ? std::string() : Address.substr(0, at);
}

std::string FirstPhoneNumber(std::string_view Text) {
  const TPhoneNumberList numbers = ExtractPhoneNumbers(Text);
  return numbers.empty() ? std::string() : numbers.front();
}

// The text cut into at most Limit parts, part i holding at most
// 155 - (digits of i + Width) septets, so each fits with its prefix.
std::vector<std::u32string> CutParts(const std::u32string& Text, const std::vector<size_t>& Cost, size_t Limit,
                                     size_t Width, bool OnWhiteSpace) {
  std::vector<std::u32string> parts;
  size_t pos = 0;
  while (pos < Text.size() && parts.size() < Limit) {
    const size_t allowance = kPartSeptets - (Digits(parts.size() + 1) + Width);
    size_t end = pos;
    for (size_t used = 0; end < Text.size() && used + Cost[end] <= allowance; ++end) used += Cost[end];
    size_t next = end;
    const bool last = end >= Text.size() || parts.size() + 1 == Limit;
    if (!last && OnWhiteSpace) {
      // The last break among what fits and the one character after it; the
      // break itself is not sent. Without one the part is cut at its allowance.
      for (size_t k = std::min(end + 1, Text.size()); k-- > pos + 1;) {
        if (IsBreak(Text[k])) {
          end = k;
          next = k + 1;
          break;
        }
      }
    }
    parts.push_back(Text.substr(pos, end - pos));
    pos = next;
  }
  return parts;
}

}  // namespace

platform::mail::DeliveryResult TdmMain::MailReceived(const std::string& FromHost, const std::string& FromAddress,
                                                     const std::string& MailTo, const std::string& Subject,
                                                     std::string Body, const TMailEnvelope& Envelope) {
  const TSettings settings = CopySettings();
  Log("Mail: Mail received", llInformation,
      "From Host: " + FromHost + "\r\n" + "From Address: " + LogHead(FromAddress) + "\r\n" + "To: " + LogHead(MailTo) +
          "\r\n" + "Envelope sender: <" + Envelope.Sender + ">\r\n" +
          "Envelope recipients: " + LogHead(Joined(Envelope.Recipients)) + "\r\n" + "Subject: " + LogHead(Subject) +
          "\r\n" + "Body: " + LogHead(Body));

  // The envelope says whom this delivery is for: a mail server hands one mail
  // over in several deliveries, and names recipients (Bcc, aliases it expanded)
  // that the To header does not show.
  const TEmailAddresses& addresses = Envelope.Recipients;
  TPhoneNumberList addressNumbers, subjectNumbers, aliasNumbers;
  if (!settings.OnlySendToAliases) {
    for (const std::string& address : addresses) {
      const std::string local = LocalPart(address);
      if (!IsValidPhoneNumber(local)) continue;
      for (const std::string& number : ExtractPhoneNumbers(local)) addressNumbers.push_back(number);
    }
    if (settings.CheckForNumbersInSubject) subjectNumbers = ExtractPhoneNumbers(Subject);
  }
  for (const std::string& address : addresses) {
    if (address.find('@') == std::string::npos) continue;
    const std::string alias = LocalPart(address);
    if (dmDatabase->IsUserAlias(alias)) {
      const std::string number = FirstPhoneNumber(dmDatabase->FindUser(alias).userPhone);
      if (!number.empty()) aliasNumbers.push_back(number);
    }
    if (dmDatabase->IsGroupAlias(alias)) {
      TUsers members;
      dmDatabase->GetGroupUsers(dmDatabase->FindGroup(alias), members);
      for (const TUser& member : members) {
        const std::string number = FirstPhoneNumber(member.userPhone);
        if (!number.empty()) aliasNumbers.push_back(number);
      }
    }
  }

  const size_t named = addressNumbers.size() + subjectNumbers.size() + aliasNumbers.size();
  const size_t limit = static_cast<size_t>(std::max(settings.MaxMailRecipients, 1));
  if (named > limit) {
    Log("Mail: Mail refused, too many recipients", llWarning,
        "The mail names " + std::to_string(named) + " phone numbers; one mail may name " +
            std::to_string(limit) + " (MaxMailRecipients). Nothing of it was stored or sent.\r\n" +
            "From: " + LogHead(FromAddress) + "\r\n" + "To: " + LogHead(MailTo) + "\r\n" +
            "Subject: " + LogHead(Subject));
    return platform::mail::DeliveryResult::TooManyRecipients;
  }
  const bool answerable = MayBeAnswered(Envelope);

  std::string subject = Subject;
  std::string body = std::move(Body);
  const std::string head = settings.IncludeSubjectInMessage && !subject.empty() ? "sub: (" + subject + ") " : "";
  const std::string tail = settings.UseMessageSignature ? " " + settings.MessageSignature : "";
  if (!head.empty() || !tail.empty()) {
    // Made at its size: a long text grown in place would take twice its room.
    std::string shaped;
    shaped.reserve(head.size() + body.size() + tail.size());
    shaped.append(head).append(body).append(tail);
    body = std::move(shaped);
  }

  // Refused for good, so the mail server bounces it to its sender with the
  // reason: a mail that names no number can never become an SMS, and the
  // bounce is its only answer.
  if (named == 0) {
    Log("No valid phonenumbers found", llWarning,
        "Mail subject: " + LogHead(subject) + "\r\n" + "Mail to: " + LogHead(MailTo) + "\r\n" +
            "Body: " + LogHead(body) + "\r\n" + "The mail was refused; nothing of it was stored or sent.");
    return platform::mail::DeliveryResult::NoRecipients;
  }

  TOutgoingMessage row;
  row.MailCommands = ParseMailCommands(subject, body);
  // The row remembers that its mail gets no notice, for the notices that
  // follow the modem's reports.
  if (!answerable) row.MailCommands += std::string(row.MailCommands.empty() ? "" : " ") + kNoNotices;
  // The rows share the one text: it is stored with each, not copied into each.
  row.RefID = -1;
  row.Status = 0;
  row.SequenceCriteria = 0;
  row.FromAddress = FromAddress;
  const TMessageArray parts = MessageParts(SendingText(body));

  // The rows and their first history rows are stored in one transaction
  // before any PDU is queued: a mail refused part-way leaves nothing behind,
  // so its sender's retry neither stores nor sends anything twice.
  TLockGuard mailGuard(FMailLock);

  // Each delivery of a mail carries its whole subject: its numbers go with
  // the first delivery that is stored, and with no later one.
  const std::string subjectKey = TSentSubjects::Key(Envelope.Sender, Envelope.MessageId, subjectNumbers);
  if (SentSubjects.Sent(subjectKey)) {
    Log("Mail: The numbers in the subject were sent with an earlier delivery of this mail", llInformation,
        "Message-Id: <" + LogHead(Envelope.MessageId) + ">\r\n" + "Envelope sender: <" + Envelope.Sender + ">\r\n" +
            "Subject numbers: " + Joined(subjectNumbers));
    subjectNumbers.clear();
  }
  TPhoneNumberList numbers = addressNumbers;
  numbers.insert(numbers.end(), subjectNumbers.begin(), subjectNumbers.end());
  numbers.insert(numbers.end(), aliasNumbers.begin(), aliasNumbers.end());
  if (numbers.empty()) return platform::mail::DeliveryResult::Accepted;

  TOutgoingMessageArr rows;
  TStoreResult stored = (row.GroupID = dmDatabase->NextGroupID()) >= 0 ? TStoreResult::Stored : TStoreResult::Failed;
  for (size_t i = 0; stored == TStoreResult::Stored && i < numbers.size(); ++i) {
    row.MessageID = dmDatabase->NextMessageID();
    row.PhoneNumber = numbers[i];
    row.IndexNumber = static_cast<int32_t>(i);
    row.StatusTime = std::time(nullptr);
    if (row.MessageID < 0) stored = TStoreResult::Failed;
    rows.push_back(row);
  }
  // The journal knows of the rows before the database has them: the start
  // removes those of a mail whose handling a crash cut short, whose sender
  // was never told it was taken and delivers it again.
  std::vector<int32_t> ids;
  for (const TOutgoingMessage& made : rows) ids.push_back(made.MessageID);
  const bool begun = stored == TStoreResult::Stored && SendJournal.MailBegun(ids);
  if (stored == TStoreResult::Stored && !begun && settings.ForwardIncommingMessages) {
    // The journal is not kept on disk for now: nothing is taken that a
    // restart would not know of.
    Log("Mail: Mail refused, queued SMS cannot be kept", llError,
        "The sender is asked to deliver the mail again later. Nothing of it was stored or sent.\r\n" +
            std::string("From: ") + LogHead(FromAddress) + "\r\n" + "To: " + LogHead(MailTo) + "\r\n" +
            "Subject: " + LogHead(Subject) + "\r\n" + "Reason: " + SendJournal.FailedReason());
    return platform::mail::DeliveryResult::TryLater;
  }
  if (stored == TStoreResult::Stored) stored = dmDatabase->AddOutgoingMessages(rows, body);
  if (stored != TStoreResult::Stored) {
    const bool never = stored == TStoreResult::Refused;
    Log(never ? "Mail: Mail rejected, its messages can never be stored"
              : "Mail: Mail refused, its messages could not be stored",
        llError,
        std::string(never ? "The sender is told that the mail was not taken."
                          : "The sender is asked to deliver the mail again later.") +
            " Nothing of it was stored or sent.\r\n" + "From: " + LogHead(FromAddress) + "\r\n" + "To: " + LogHead(MailTo) +
            "\r\n" + "Subject: " + LogHead(Subject));
    if (begun) SendJournal.MailHandled(ids.front());
    return never ? platform::mail::DeliveryResult::Rejected : platform::mail::DeliveryResult::TryLater;
  }
  // Answered as taken only once the journal holds its N, and that before any
  // of its SMS reaches the modem: a mail answered 451 sent none, so its
  // sender's retry is its only copy.
  bool tried = false;  // its SMS were kept, and its N tried
  bool handled = false;
  const auto handle = [&] {
    tried = true;
    return handled = !begun || SendJournal.MailHandled(ids.front());
  };
  const bool queued = settings.ForwardIncommingMessages ? QueueRowsParts(rows, parts, handle) : handle();
  if (!queued || !handled) {
    // Should the database refuse to remove its rows, they stay and read
    // "Could not send message".
    const bool removed = dmDatabase->RemoveOutgoingMessages(rows);
    if (!removed) {
      for (const TOutgoingMessage& stored : rows) RecordStatus(stored.MessageID, -1, kStatusNotBuilt);
    }
    const std::string rowsFate =
        removed ? "its rows were removed." : "its rows could not be removed and read \"Could not send message\".";
    if (tried && !handled) {
      Log("Mail: Mail refused, its handling could not be kept", llError,
          "The sender is asked to deliver the mail again later. None of its SMS was sent; " + rowsFate + "\r\n" +
              "From: " + LogHead(FromAddress) + "\r\n" + "To: " + LogHead(MailTo) + "\r\n" +
              "Subject: " + LogHead(Subject) + "\r\n" + "Reason: " + SendJournal.FailedReason());
    } else {
      Log("Mail: Mail refused, its SMS could not be kept for sending", llError,
          "The sender is asked to deliver the mail again later. None of its SMS was sent; " + rowsFate + "\r\n" +
              "From: " + LogHead(FromAddress) + "\r\n" + "To: " + LogHead(MailTo) + "\r\n" +
              "Subject: " + LogHead(Subject));
    }
    // Done with in the journal: its rows are gone, or read as not sent.
    if (begun) SendJournal.MailHandled(ids.front());
    return platform::mail::DeliveryResult::TryLater;
  }
  // Recorded once taken, never before: a refusal before would lose them for
  // the retry; a crash between its N and its answer sends the whole mail
  // again with the retry in any case.
  if (!subjectNumbers.empty() && !SentSubjects.Record(subjectKey)) {
    Log("Mail: The numbers in the subject could not be kept as sent", llWarning,
        std::string("A later delivery of this mail after a restart sends them again.\r\n") + "Message-Id: <" +
            LogHead(Envelope.MessageId) + ">\r\n" + "Subject numbers: " + Joined(subjectNumbers));
  }
  if (!FSubjectsForgottenLogged && SentSubjects.ForgottenEarly() > 0) {
    FSubjectsForgottenLogged = true;
    Log("Mail: Too many mails with subject numbers in a day, the oldest are forgotten early", llWarning,
        "At most " + std::to_string(TSentSubjects::kMaxRemembered) +
            " are remembered; a late delivery of a forgotten mail sends its subject numbers again.");
  }
  return platform::mail::DeliveryResult::Accepted;
}

std::string TdmMain::ParseMailCommands(std::string& Subject, std::string& Body) {
  const TSettings settings = CopySettings();
  if (!settings.AllowSettingInMails || settings.NoResponseMail.empty()) return {};
  const std::u32string word = Utf8ToCodePoints(settings.NoResponseMail);
  const bool inSubject = RemoveWord(Subject, word);
  const bool inBody = RemoveWord(Body, word);
  return inSubject || inBody ? settings.NoResponseMail : std::string();
}

TMessageArray TdmMain::SplitMessage(const std::string& Text) {
  const std::u32string text = Utf8ToCodePoints(Text);
  std::vector<size_t> cost(text.size());
  size_t septets = 0;
  for (size_t i = 0; i < text.size(); ++i) septets += cost[i] = Gsm7SeptetCount(CodePointToUtf8(text[i]));
  if (septets <= kPartSeptets) return {Text};

  const int32_t maxSplitCount = CopySettings().MaxSplitCount;
  if (maxSplitCount < 1) {
    Log("Message split: MaxSplitCount is below 1, the text was cut to one SMS", llWarning,
        "MaxSplitCount: " + std::to_string(maxSplitCount) + "\r\n" + "Text: " + Text);
    return {Gsm7Left(Text, kPartSeptets)};
  }
  const size_t limit = std::min(static_cast<size_t>(maxSplitCount), kMaxParts);
  const bool onWhiteSpace = CopySettings().OnlySplitOnWhiteSpace;
  // Width is the room of "/", the total and the blank: 3 while the total has one
  // digit. Cuts at break characters or before an escape pair can need more
  // parts than the septet count promises; then cut again with room for two.
  size_t width = septets <= 1359 ? 3 : 4;
  std::vector<std::u32string> parts = CutParts(text, cost, limit, width, onWhiteSpace);
  if (parts.size() >= 10 && width == 3) parts = CutParts(text, cost, limit, width = 4, onWhiteSpace);

  TMessageArray result;
  for (size_t i = 0; i < parts.size(); ++i) {
    result.push_back(std::to_string(i + 1) + "/" + std::to_string(parts.size()) + " " + CodePointsToUtf8(parts[i]));
  }
  return result;
}

bool TdmMain::ResendMessages(const std::string& Ids) {
  TOutgoingMessageArr rows;
  dmDatabase->GetOutgoingMessages(Ids, rows);
  for (const TOutgoingMessage& row : rows) ResendMessage(row);
  return true;
}

void TdmMain::ResendMessage(const TOutgoingMessage& Row) {
  const TMessageArray parts = MessageParts(SendingText(Row.Body));
  ForgetFailure(Row.MessageID);
  // Marked before the PDUs are queued, so a quick "sent" from the modem is
  // never overwritten by this mark.
  if (CopySettings().LogAllMessagesStatuses) RecordStatus(Row.MessageID, -1, 10);
  QueueMessageParts(Row, parts);
}

std::string TdmMain::SendingText(const std::string& Body) {
  const TSettings settings = CopySettings();
  // Cut where the text lies; only the result is a copy.
  std::string_view text = Body;
  if (settings.UseEndOffset)
    text = text.substr(0, Utf8Advance(text, static_cast<size_t>(std::max(settings.EndOffset, 0))));
  if (settings.UseStartOffset && settings.StartOffset > 1)
    text = text.substr(Utf8Advance(text, static_cast<size_t>(settings.StartOffset - 1)));
  return settings.AllowReturnChars ? std::string(text) : CleanText(text);
}

size_t TdmMain::LongestSentText(const TSettings& settings) {
  // Every character takes at least one septet, and the cleaning only makes
  // the text shorter.
  const size_t skipped = settings.UseStartOffset ? static_cast<size_t>(std::max(settings.StartOffset, 1) - 1) : 0;
  return skipped + kMaxParts * kPartSeptets;
}

TMessageArray TdmMain::MessageParts(const std::string& Text) {
  if (CopySettings().SplitLargeMails) return SplitMessage(Text);
  return {Gsm7Left(Text, kPartSeptets)};
}

bool TdmMain::QueueMessageParts(const TOutgoingMessage& Row, const TMessageArray& Parts) {
  if (QueueRowsParts({Row}, Parts)) return true;
  RecordStatus(Row.MessageID, -1, kStatusNotBuilt);
  return false;
}

std::vector<TSendJournal::TSend> TdmMain::BuildSends(const TOutgoingMessage& Row, const TMessageArray& Parts,
                                                     const std::string& ServiceCentre, std::string& Refused) {
  std::vector<TSendJournal::TSend> sends;
  PduCreator->SetPID(0, 0, 0);
  PduCreator->SetDCS(0, 0, 0, 0, false, false, false, false, false);
  for (size_t k = 0; k < Parts.size(); ++k) {
    // Only the last part asks for a status report.
    PduCreator->SetFirstOctet(0, 0, 0, k + 1 == Parts.size() ? 1 : 0, 1);
    if (!PduCreator->SetAddresses(Row.PhoneNumber, ServiceCentre, 1, 1, 1, 1)) {
      Refused = "The phone number or the service centre address cannot be sent to.";
    } else if (!PduCreator->SetUserData(Parts[k])) {
      Refused = "The text of part " + std::to_string(k + 1) + " does not fit one SMS.";
    }
    if (!Refused.empty()) return {};
    const TPDU pdu = PduCreator->GetPDU();
    const std::string text = pdu.Header + pdu.PID + pdu.DCS + pdu.UserData;
    sends.push_back(
        {Row.MessageID, std::to_string(text.size() / 2 - static_cast<size_t>(PduCreator->SMSCOctets())), text});
  }
  return sends;
}

void TdmMain::RowNotBuilt(const TOutgoingMessage& Row, const std::string& ServiceCentre, const std::string& Reason) {
  Log("Message could not be built as SMS", llError,
      "MessageId: " + std::to_string(Row.MessageID) + "\r\n" + "Phonenumber: " + Row.PhoneNumber + "\r\n" +
          "Service centre: " + ServiceCentre + "\r\n" + "Reason: " + Reason);
  RecordStatus(Row.MessageID, -1, kStatusNotBuilt);
}

bool TdmMain::QueueRowsParts(const TOutgoingMessageArr& Rows, const TMessageArray& Parts,
                             const std::function<bool()>& BeforeRelease) {
  const std::string serviceCentre = FirstPhoneNumber(CopySettings().ServiceCenterAdresse);
  std::vector<std::pair<const TOutgoingMessage*, std::string>> refusals;  // row, reason
  bool kept = true;
  bool released = true;
  {
    TLockGuard pduGuard(FPduLock);
    std::vector<TSendJournal::TSend> sends;
    for (const TOutgoingMessage& row : Rows) {
      std::string refused;
      const std::vector<TSendJournal::TSend> rowSends = BuildSends(row, Parts, serviceCentre, refused);
      if (refused.empty()) {
        sends.insert(sends.end(), rowSends.begin(), rowSends.end());
      } else {
        refusals.emplace_back(&row, refused);
      }
    }
    // Queued under the builder's lock, so the parts of two rows never mix;
    // kept in the journal first, all rows in one record, so a stop or a crash
    // before the modem's answer leaves them for the next start, and a journal
    // that cannot keep them sends none of them.
    kept = SendJournal.Queued(sends);
    if (kept && BeforeRelease && !BeforeRelease()) {
      // Not one of them has reached the modem: all are withdrawn.
      released = false;
      for (size_t k = 0; k < sends.size();) {
        size_t count = 0;
        for (size_t j = k; j < sends.size() && sends[j].MessageID == sends[k].MessageID; ++j) ++count;
        SendJournal.Withdrawn(sends[k].MessageID, count);
        k += count;
      }
    }
    // While the sends the last run left wait for the modem's set-up, these
    // wait behind them: taken later, they go out later.
    if (kept && released) {
      TLockGuard guard(FLeftSendsLock);
      if (!FLeftSends.empty()) {
        FLeftSends.insert(FLeftSends.end(), sends.begin(), sends.end());
        sends.clear();
      }
    }
    for (size_t k = 0; kept && released && k < sends.size(); ++k) {
      if (Modem->SendPDU(sends[k].Length, sends[k].Pdu, sends[k].MessageID)) continue;
      // This one and the rest of its row stay with the modem unsent.
      size_t unsent = 0;
      for (size_t j = k; j < sends.size() && sends[j].MessageID == sends[k].MessageID; ++j) ++unsent;
      SendJournal.Withdrawn(sends[k].MessageID, unsent);
      for (const TOutgoingMessage& row : Rows) {
        if (row.MessageID == sends[k].MessageID) refusals.emplace_back(&row, "The modem refused the PDU.");
      }
      k += unsent - 1;
    }
  }
  // Recorded only for sends that were kept and released: rows whose SMS were
  // not are the caller's to mark or remove.
  if (!kept || !released) {
    // The journal is not kept on disk for now, or the record of these SMS is
    // longer than the journal keeps: these rows are never sent.
    if (const std::string refused = kept ? std::string() : SendJournal.Refused(); !refused.empty()) {
      Log("Mail: The SMS of a mail are more than the list of queued SMS keeps in one record", llError,
          "None of them is sent. Fewer recipients or parts per mail (MaxMailRecipients, MaxSplitCount) keep them "
          "within it.\r\nReason: " + refused);
    }
    return false;
  }
  for (const auto& [row, refused] : refusals) RowNotBuilt(*row, serviceCentre, refused);
  return true;
}

bool TdmMain::QueueLeftRows(const TOutgoingMessageArr& Rows, std::size_t& Parts) {
  const std::string serviceCentre = FirstPhoneNumber(CopySettings().ServiceCenterAdresse);
  std::vector<std::pair<const TOutgoingMessage*, std::string>> refusals;  // row, reason
  std::vector<TSendJournal::TSend> sends;
  {
    TLockGuard pduGuard(FPduLock);
    for (const TOutgoingMessage& row : Rows) {
      std::string refused;
      // A fixed-width PhoneNumber column reads back padded with blanks.
      TOutgoingMessage target = row;
      target.PhoneNumber = TrimText(row.PhoneNumber);
      // Split as its mail was: its row holds the text the mail's rows share.
      const std::vector<TSendJournal::TSend> rowSends =
          BuildSends(target, MessageParts(SendingText(row.Body)), serviceCentre, refused);
      if (refused.empty()) {
        sends.insert(sends.end(), rowSends.begin(), rowSends.end());
      } else {
        refusals.emplace_back(&row, refused);
      }
    }
  }
  // Kept before the modem may have them, all in one record, like any send.
  if (!SendJournal.Queued(sends)) return false;
  for (const auto& [row, refused] : refusals) RowNotBuilt(*row, serviceCentre, refused);
  Parts = sends.size();
  TLockGuard guard(FLeftSendsLock);
  FLeftSends.insert(FLeftSends.end(), sends.begin(), sends.end());
  return true;
}
