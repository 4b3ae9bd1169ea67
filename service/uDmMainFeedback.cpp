// filled in by the feedback handlers
#include "uDmMain.h"

void TdmMain::ModemMessageSent(int, int) {}
void TdmMain::ModemStatusReport(int, const std::string&) {}
void TdmMain::ModemCMSError(int, const std::string&, int) {}
void TdmMain::ModemCMEError(int, const std::string&) {}
void TdmMain::ModemSignalQuality(int) {}
void TdmMain::ModemRead(const std::string&) {}
void TdmMain::ModemLog(const std::string&, int, const std::string&) {}
