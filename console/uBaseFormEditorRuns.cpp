// How the pages open the user and group editors and the Send SMS dialog.
// The dialogs are built beside the pages; until their headers are part of the
// tree, an editor answers Cancel and the Send SMS dialog is not shown.

#include "uKavreloBaseForm.h"

#if __has_include("uEditUserDialog.h") && __has_include("uEditGroupDialog.h") && __has_include("uSendSMSDialog.h")
#include "uEditGroupDialog.h"
#include "uEditUserDialog.h"
#include "uSendSMSDialog.h"

bool TBaseForm::RunUserEditor(const TUser* user) {
  if (!EditUserDialog) return false;
  if (user)
    EditUserDialog->PrepareEdit(*user);
  else
    EditUserDialog->PrepareNew();
  return EditUserDialog->exec() == QDialog::Accepted;
}

bool TBaseForm::RunGroupEditor(const TGroup* group) {
  if (!EditGroupDialog) return false;
  if (group)
    EditGroupDialog->PrepareEdit(*group);
  else
    EditGroupDialog->PrepareNew();
  return EditGroupDialog->exec() == QDialog::Accepted;
}

void TBaseForm::PrepareReply(const std::string& phoneNumber) {
  if (SendSMSDialog) SendSMSDialog->PrepareReply(phoneNumber);
}

void TBaseForm::PrepareForward(const std::string& text) {
  if (SendSMSDialog) SendSMSDialog->PrepareForward(text);
}

void TBaseForm::ShowSendSMSDialog() {
  if (SendSMSDialog) SendSMSDialog->exec();
}

#else

bool TBaseForm::RunUserEditor(const TUser*) { return false; }
bool TBaseForm::RunGroupEditor(const TGroup*) { return false; }
void TBaseForm::PrepareReply(const std::string&) {}
void TBaseForm::PrepareForward(const std::string&) {}
void TBaseForm::ShowSendSMSDialog() {}

#endif
