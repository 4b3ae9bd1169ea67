// Received SMS: stored, logged, acted on (commands run, forwards by SMS and
// mail to the users and groups it names and to those with the alias "*"),
// then deleted from the modem.
#include <ctime>
#include <exception>
#include <string>

#include "u7bitAlphabet.h"
#include "uCommandLauncher.h"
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

}  // namespace

void TdmMain::ModemNewMessage(const std::string&, int) {
  if (CopySettings().getIncommingMessages) Modem->getMessagesPDU();
}

void TdmMain::ModemMessageReceived(int index, int, const std::string&, int, const std::string& pdu) {
  const TSettings settings = CopySettings();
  if (!settings.getIncommingMessages) return;

  TPDUMetaData sms;
  if (!DmPDUMetaData->DecodeDeliver(pdu, sms)) {
    // Kept as a row with the raw PDU as its text, so nothing received is lost,
    // and deleted, so it is not met again at every listing.
    Log("Modem: SMS message could not be decoded", llError,
        "Index: " + std::to_string(index) + "\r\n" + "Reason: " + DmPDUMetaData->LastError() + "\r\n" + "PDU: " + pdu);
    if (!StoreReceived(index, sms.SenderNumber, pdu, sms.ServiceCenterTimestamp)) return;
    Modem->DeleteMessage(index);
    return;
  }

  // Deleted from the modem only once it is stored: until then it stays there
  // and is met again at the next listing.
  if (!StoreReceived(index, sms.SenderNumber, sms.UserDataText, sms.ServiceCenterTimestamp)) return;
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

bool TdmMain::StoreReceived(int index, const std::string& sender, const std::string& text,
                            const std::string& serviceCentreTime) {
  if (dmDatabase->AddIncomingMessage(sender, text, serviceCentreTime) == TStoreResult::Stored) return true;
  Log("Modem: SMS message could not be stored, it stays on the modem", llError,
      "Index: " + std::to_string(index) + "\r\n" + "Sender: " + sender + "\r\n" + "Message: " + text);
  return false;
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
