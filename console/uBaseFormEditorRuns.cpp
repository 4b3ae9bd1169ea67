// How the pages open the user and group editors and the Send SMS dialog.

#include "uEditGroupDialog.h"
#include "uEditUserDialog.h"
#include "uKavreloBaseForm.h"
#include "uSendSMSDialog.h"

// A null user prepares the editor for a new entry; otherwise the editor is filled from the given
// user. The result is true only when the dialog ended accepted.
bool TBaseForm::RunUserEditor(const TUser* user) {
  if (user)
    EditUserDialog->PrepareEdit(*user);
  else
    EditUserDialog->PrepareNew();
  return EditUserDialog->exec() == QDialog::Accepted;
}

// Works like the user editor: null starts a new group, and the result tells whether the dialog was
// accepted.
bool TBaseForm::RunGroupEditor(const TGroup* group) {
  if (group)
    EditGroupDialog->PrepareEdit(*group);
  else
    EditGroupDialog->PrepareNew();
  return EditGroupDialog->exec() == QDialog::Accepted;
}

void TBaseForm::PrepareReply(const std::string& phoneNumber) { SendSMSDialog->PrepareReply(phoneNumber); }

void TBaseForm::PrepareForward(const std::string& text) { SendSMSDialog->PrepareForward(text); }

void TBaseForm::ShowSendSMSDialog() { SendSMSDialog->exec(); }
