// The main window's operations that belong to its pages: settings, log,
// messages, users and groups, and the control-port client. Each is a
// placeholder until its page is built; the start-up and the tree already call
// them at the right moments.

#include "uKavreloBaseForm.h"
#include "uSettings.h"

void TBaseForm::CreatePages() {}
void TBaseForm::ShowSettings() { ReadSettings(); }
void TBaseForm::ResetLogPage() {}
void TBaseForm::CreateViewers() {}
void TBaseForm::CreateMailForwardingOptions() {}
void TBaseForm::SetupControlClient() {}
void TBaseForm::RefreshUsers() {}
void TBaseForm::RefreshGroups() {}
void TBaseForm::RefreshLog(const QString&) {}
void TBaseForm::NewUser() {}
void TBaseForm::NewGroup() {}
void TBaseForm::ShowSendSMSDialog() {}
void TBaseForm::SetupConnection() {}
void TBaseForm::CreateTables() {}
void TBaseForm::LockUnlockSIM() {}
void TBaseForm::inboxStringGridRowChanging(int) {}
void TBaseForm::commandsGridRowChanging(int) {}
