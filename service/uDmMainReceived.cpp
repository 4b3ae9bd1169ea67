// Received SMS: stored, logged, acted on (commands run, forwards by SMS and
// mail to the users and groups it names and to those with the alias "*"),
// then deleted from the modem.
#include <ctime>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "u7bitAlphabet.h"
#include "uCommandLauncher.h"
#include "KavreloRoot.h"
#include "uDmMain.h"
#include "uPduCreator.h"
#include "uUtf8.h"

namespace {

std::string CommandResultText(int32_t Code) {
  switch (Code) {
    case crStarted:
      return "Execution succeeded";
    case crOutOfResources:
      return "The system is out of memory or resources";
    case crInvalidExecutable:
      return "The executable file is invalid (non-Win32 .exe or error in .exe image)";
    case crFileNotFound:
      return "The specified file was not found";
    case crPathNotFound:
      return "The specified path was not found";
    default:
      return "Execution failed, unknown error";
  }
}

// A received SMS listed before: the modem marks every listed SMS read.
constexpr int kReceivedRead = 1;

const std::string kListedFailed =
    "The Kavrelo 3.0 service cannot read its list of the received SMS it is handling, service is stopping";
const std::string kListedLost = "Modem: The received SMS being handled are not kept for a restart";
const std::string kListedHint =
    "Hint: Mend or remove the file named below; removed, the SMS it names are left alone on the modem.";

}  // namespace

bool TdmMain::StartListedSms() {
  const auto folder = platform::KavreloRoot() / "run";
  std::error_code made;
  std::filesystem::create_directories(folder, made);  // a failure shows at the first write
  std::string error;
  FListedWriteFailed = false;
  {
    TLockGuard guard(FReadListingLock);
    FMetInReadListing.clear();
    FLeftAlone.clear();
    FNewlyLeftAlone.clear();
  }
  if (ListedSms.Open(folder / "Kavrelo30.listed", error)) return true;
  Log(kListedFailed, llError, kListedHint + "\r\n" + error);
  Box(kListedFailed + "\r\n" + kListedHint + "\r\n" + error, llError);
  return false;
}

void TdmMain::RecordListed(const TListedSms::TSms& Sms) {
  std::string error;
  if (ListedSms.Add(Sms, error) || FListedWriteFailed.exchange(true)) return;
  Log(kListedLost, llWarning,
      "An SMS whose handling a stop or a crash cuts short is left alone on the modem at the next start.\r\n"
      "Hint: Make sure that the service may create and write files in the folder run/ of its root folder.\r\n" +
          error);
}

void TdmMain::LeaveAlone(const TListedSms::TSms& Sms) {
  TLockGuard guard(FReadListingLock);
  if (FLeftAlone.insert(Sms).second) FNewlyLeftAlone.push_back(Sms.first);
}

void TdmMain::ModemMessagesListed(int status, bool whole) {
  if (status != kReceivedRead) return;
  // Switched off meanwhile: its messages were not looked at.
  const bool looked = CopySettings().getIncommingMessages;
  std::set<TListedSms::TSms> met;
  std::vector<int> newly;
  {
    TLockGuard guard(FReadListingLock);
    met.swap(FMetInReadListing);
    newly.swap(FNewlyLeftAlone);
    // Those no longer there need no note.
    if (whole && looked) std::erase_if(FLeftAlone, [&](const TListedSms::TSms& each) { return met.count(each) == 0; });
  }
  std::string error;
  if (whole && looked && !ListedSms.KeepOnly(met, error) && !FListedWriteFailed.exchange(true)) {
    Log(kListedLost, llWarning, error);
  }
  if (newly.empty()) return;
  std::string indexes;
  for (int index : newly) indexes += (indexes.empty() ? "" : ", ") + std::to_string(index);
  Log("Modem: SMS messages read before the service listed them are left alone on the modem (" +
          std::to_string(newly.size()) + ")",
      llInformation,
      "They were read on another device or by another program, so they are not the gateway's: they are neither "
      "stored, forwarded, acted on nor deleted.\r\nIndexes: " +
          indexes);
}

void TdmMain::ListReceivedMessages() {
  if (!CopySettings().getIncommingMessages) return;
  Modem->getMessagesPDU();
  Modem->getReadMessagesPDU();
}

void TdmMain::ListReadAtSetUp() {
  if (FListReadAtSetUp.exchange(false) && CopySettings().getIncommingMessages) Modem->getReadMessagesPDU();
}

void TdmMain::ListKeptReceived() {
  if (!FKeptOnModem.exchange(false)) return;
  FStoreFailing = false;
  if (CopySettings().getIncommingMessages) Modem->getReadMessagesPDU();
}

void TdmMain::ModemNewMessage(const std::string&, int) {
  if (CopySettings().getIncommingMessages) Modem->getMessagesPDU();
}

TdmMain::TModemSms TdmMain::KnownSms(int Index, const std::string& Pdu) {
  TLockGuard guard(FModemSmsLock);
  const auto found = FModemSms.find(Index);
  return found != FModemSms.end() && found->second.Pdu == Pdu ? found->second.State : TModemSms::Unknown;
}

void TdmMain::RememberSms(int Index, const std::string& Pdu, TModemSms State) {
  TLockGuard guard(FModemSmsLock);
  FModemSms[Index] = {Pdu, State};
}

void TdmMain::KeepOnModem(int Index, const std::string& Pdu) {
  RememberSms(Index, Pdu, TModemSms::Kept);
  FStoreFailing = true;
  FKeptOnModem = true;
}

void TdmMain::ModemMessageReceived(int index, int status, const std::string&, int, const std::string& pdu) {
  const TSettings settings = CopySettings();
  if (!settings.getIncommingMessages) return;

  // The modem marks every listed SMS read, and the service deletes each one it
  // stores only after storing it: a read one it recorded is still here because
  // its delete is still queued, because a run ended before it, or because its
  // store failed. One it never recorded was read elsewhere.
  const bool listedBefore = status == kReceivedRead;
  const TListedSms::TSms listed{index, pdu};
  if (listedBefore) {
    {
      TLockGuard guard(FReadListingLock);
      FMetInReadListing.insert(listed);
    }
    if (!ListedSms.Contains(listed)) {
      LeaveAlone(listed);
      return;
    }
  } else {
    RecordListed(listed);
  }
  const TModemSms known = KnownSms(index, pdu);
  if (listedBefore && known == TModemSms::Stored) return;  // its delete is on its way
  if (listedBefore && FStoreFailing) {
    FKeptOnModem = true;
    return;
  }
  // Each kept SMS is logged when it is first met in this run, not at every retry.
  const bool report = known != TModemSms::Kept;

  TPDUMetaData sms;
  const bool decoded = DmPDUMetaData->DecodeDeliver(pdu, sms);
  // One that cannot be decoded is kept as a row with the raw PDU as its text,
  // so nothing received is lost, and deleted, so it is not met again at every
  // listing.
  const std::string text = decoded ? sms.UserDataText : pdu;
  if (!decoded && report) {
    Log("Modem: SMS message could not be decoded", llError,
        "Index: " + std::to_string(index) + "\r\n" + "Reason: " + DmPDUMetaData->LastError() + "\r\n" + "PDU: " + pdu);
  }
  // Until it is stored it stays on the modem, and a later listing stores it.
  auto keep = [&] {
    if (report) {
      Log("Modem: SMS message could not be stored, it stays on the modem until the database takes it", llError,
          "Index: " + std::to_string(index) + "\r\n" + "Sender: " + sms.SenderNumber + "\r\n" + "Message: " + text);
    }
    KeepOnModem(index, pdu);
  };

  if (listedBefore) {
    switch (dmDatabase->FindIncomingMessage(sms.SenderNumber, text, sms.ServiceCenterTimestamp)) {
      case TdmDatabase::TFound::Yes:
        // Stored and handled by an earlier run, which ended before its delete.
        Log("Modem: SMS message was stored before, it is deleted from the modem", llInformation,
            "Index: " + std::to_string(index) + "\r\n" + "Sender: " + sms.SenderNumber + "\r\n" + "Message: " + text);
        RememberSms(index, pdu, TModemSms::Stored);
        Modem->DeleteMessage(index);
        return;
      case TdmDatabase::TFound::Failed:  // reported by the database module
        keep();
        return;
      case TdmDatabase::TFound::No:
        break;
    }
  }

  if (!StoreReceived(sms.SenderNumber, text, sms.ServiceCenterTimestamp)) {
    keep();
    return;
  }
  RememberSms(index, pdu, TModemSms::Stored);
  if (!decoded) {
    Modem->DeleteMessage(index);
    return;
  }
  Log("Modem: SMS message received (+" + sms.SenderNumber + ") (" + sms.UserDataText + ")", llInformation,
      TDmPDUMetaData::DescribeDeliver(sms));

  // From here on commands may run and forwards go out; whatever fails later,
  // the SMS is deleted, so a new listing never runs or sends anything twice.
  try {
    const std::string word = FirstWord(sms.UserDataText);
    if (settings.UseCommands && dmDatabase->IsCommandAlias(word)) {
      const TCommand command = dmDatabase->FindCommand(word);
      if (dmDatabase->CheckCommandPermission(command, sms.SenderNumber)) RunCommand(command, sms);
    }
    if (dmDatabase->IsUserAlias(word)) ForwardSmsToUser(dmDatabase->FindUser(word), sms);
    if (dmDatabase->IsGroupAlias(word)) ForwardSmsToGroup(dmDatabase->FindGroup(word), sms);
    if (settings.UseCommands) {
      TCommands commands;
      dmDatabase->GetWildcardCommands(commands);
      for (const TCommand& command : commands) {
        if (dmDatabase->CheckCommandPermission(command, sms.SenderNumber)) RunCommand(command, sms);
      }
    }
    TUsers users;
    dmDatabase->GetWildcardUsers(users);
    for (const TUser& user : users) ForwardSmsToUser(user, sms);
    TGroups groups;
    dmDatabase->GetWildcardGroups(groups);
    for (const TGroup& group : groups) ForwardSmsToGroup(group, sms);
  } catch (const std::exception& e) {
    Log("Modem: Handling of SMS message failed", llError,
        "Sender: " + sms.SenderNumber + "\r\n" + "Message: " + sms.UserDataText + "\r\n" + "Error: " + e.what());
  }
  Modem->DeleteMessage(index);
}

bool TdmMain::StoreReceived(const std::string& sender, const std::string& text,
                            const std::string& serviceCentreTime) {
  return dmDatabase->AddIncomingMessage(sender, text, serviceCentreTime) == TStoreResult::Stored;
}

void TdmMain::RunCommand(const TCommand& command, const TPDUMetaData& SMS) {
  const std::time_t time = std::time(nullptr);
  std::string parameters;
  const int32_t code = ExecuteCommand(command, SMS, parameters);
  const std::string text = CommandResultText(code);
  Log("Executed command (" + command.commandAlias + ") (" + text + ")", code == crStarted ? llInformation : llError,
      "Successfully executed command\r\nCommand alias: " + command.commandAlias + "\r\n" +
          "Executeable: " + command.commandExecutable + "\r\n" + "Execution parameter: " + parameters + "\r\n" +
          "Return message: " + text + "\r\n" + "Executed from phone: " + SMS.SenderNumber + "\r\n" +
          "Execution Message: " + SMS.UserDataText);
  dmDatabase->UpdateCommandExecution(command, SMS.SenderNumber, time, SMS.UserDataText, text);
}

void TdmMain::ForwardSmsToUser(const TUser& user, const TPDUMetaData& SMS) {
  if (user.smsOnSms) SendSms(SMS.UserDataText, SMS.SenderNumber, user.userPhone);
  if (user.mailOnSms) {
    SendMail(user.userMail, "(Kavrelo) SMS from: " + SMS.SenderNumber + " (" + Utf8Left(SMS.UserDataText, 10) + "...)",
                    "Message:\r\n" + SMS.UserDataText);
  }
}

void TdmMain::ForwardSmsToGroup(const TGroup& group, const TPDUMetaData& SMS) {
  TUsers members;
  dmDatabase->GetGroupUsers(group, members);
  // Every SMS goes out before the first mail.
  if (group.smsOnSms) {
    for (const TUser& member : members) SendSms(SMS.UserDataText, SMS.SenderNumber, member.userPhone);
  }
  if (group.mailOnSms) {
    for (const TUser& member : members) {
      SendMail(member.userMail,
                      "(Kavrelo) SMS from: " + SMS.SenderNumber + " (" + Utf8Left(SMS.UserDataText, 10) + "...)",
                      "Message:\r\n" + SMS.UserDataText);
    }
  }
}

void TdmMain::SendSms(const std::string& Text, const std::string& FromAddress, const std::string& PhoneNumber) {
  TOutgoingMessage row;
  row.RefID = -1;
  row.IndexNumber = 1;
  row.FromAddress = FromAddress;
  row.PhoneNumber = PhoneNumber;
  row.Body = Text;
  row.SequenceCriteria = 0;
  row.Status = 0;
  row.StatusTime = std::time(nullptr);
  row.MessageID = dmDatabase->NextMessageID();
  row.GroupID = dmDatabase->NextGroupID();
  // Only a stored row is sent, so every PDU has a row for its feedback.
  if (row.MessageID < 0 || row.GroupID < 0 || !dmDatabase->AddOutgoingMessage(row)) return;

  const TPhoneNumberList numbers = ExtractPhoneNumbers(PhoneNumber);
  if (numbers.empty()) return;  // stays with status 0
  // One SMS, never split: cut to what one SMS carries.
  const std::string text = CopySettings().AllowReturnChars ? Text : CleanText(Text);
  TOutgoingMessage target = row;
  target.PhoneNumber = numbers.front();
  QueueMessageParts(target, {Gsm7Left(text, TPduCreator::kMaxSeptets)});
}
