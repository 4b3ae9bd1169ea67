// filled in by the mail-to-SMS handlers
#include "uDmMain.h"

bool TdmMain::MailReceived(const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&) {
  return true;
}
std::string TdmMain::ParseMailCommands(std::string&, std::string&) { return {}; }
TMessageArray TdmMain::SplitMessage(const std::string&) { return {}; }
bool TdmMain::ResendMessages(const std::string&) { return true; }
void TdmMain::ResendMessage(const TOutgoingMessage&) {}
std::string TdmMain::SendingText(const std::string& Body) { return Body; }
TMessageArray TdmMain::MessageParts(const std::string&) { return {}; }
void TdmMain::QueueMessageParts(const TOutgoingMessage&, const TMessageArray&) {}
