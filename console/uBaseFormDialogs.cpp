// The main window's editors, Send SMS and modem dialogs, made once and handed
// to the pages that open them.

#include <QDialog>

#include "uAccountsPages.h"
#include "uCommandsPage.h"
#include "uEditCommandDialog.h"
#include "uEditGroupDialog.h"
#include "uEditUserDialog.h"
#include "uKavreloBaseForm.h"
#include "uModemSettingsDialog.h"
#include "uSendSMSDialog.h"

// The user editor is made first because the command and group editors are given a reference to it.
// The pickers come from MakeUserPicker, which the page setup assigns, and the pages that receive
// the editors must already exist, so this runs after that setup. Without a picker maker, the
// editors' PickUsers stay as they were.
void TBaseForm::CreateEditorDialogs() {
  EditUserDialog = new TEditUserDialog(DmGUIDatabase(), Boxes(), this);
  EditCommandDialog = new TEditCommandDialog(DmGUIDatabase(), Boxes(), *EditUserDialog, this);
  EditGroupDialog = new TEditGroupDialog(DmGUIDatabase(), Boxes(), *EditUserDialog, this);
  if (MakeUserPicker) {
    EditCommandDialog->PickUsers = MakeUserPicker(EditCommandDialog);
    EditGroupDialog->PickUsers = MakeUserPicker(EditGroupDialog);
  }
  AccountsPages->SetEditors(EditUserDialog, EditGroupDialog);
  CommandsPage->SetEditor(EditCommandDialog);
}

void TBaseForm::CreateModemDialogs() {
  CNMIDialog = new TCNMIDialog(this);
  SendSMSDialog = new TSendSMSDialog(DmGUIDatabase(), Boxes(), this);
}

void TBaseForm::PrepareNewMessage() { SendSMSDialog->PrepareNewMessage(); }

void TBaseForm::ShowSendSMSDialog() { SendSMSDialog->exec(); }

void TBaseForm::ShowModemSettings() {
  // The modem state is loaded on every opening, so the dialog shows the current state rather than
  // the one from its last showing.
  CNMIDialog->LoadModemState();
  CNMIDialog->exec();
}
