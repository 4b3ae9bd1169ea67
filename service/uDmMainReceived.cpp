// filled in by the received-SMS handlers
#include "uDmMain.h"

void TdmMain::ModemNewMessage(const std::string&, int) {}
void TdmMain::ModemMessageReceived(int, int, const std::string&, int, const std::string&) {}
void TdmMain::RunCommand(const TCommand&, const TPDUMetaData&) {}
void TdmMain::ForwardSmsToUser(const TUser&, const TPDUMetaData&) {}
void TdmMain::ForwardSmsToGroup(const TGroup&, const TPDUMetaData&) {}
void TdmMain::SendSms(const std::string&, const std::string&, const std::string&) {}
