// The main window's operations that belong to its editors and modem dialogs.

#include <QDialog>

#include "uEditCommandDialog.h"
#include "uEditGroupDialog.h"
#include "uEditUserDialog.h"
#include "uKavreloBaseForm.h"
#include "uModemSettingsDialog.h"
#include "uSendSMSDialog.h"

void TBaseForm::CreateEditorDialogs() {
  EditUserDialog = new TEditUserDialog(DmGUIDatabase(), Boxes(), this);
  EditCommandDialog = new TEditCommandDialog(DmGUIDatabase(), Boxes(), *EditUserDialog, this);
  EditGroupDialog = new TEditGroupDialog(DmGUIDatabase(), Boxes(), *EditUserDialog, this);
  if (MakeUserPicker) {
    EditCommandDialog->PickUsers = MakeUserPicker(EditCommandDialog);
    EditGroupDialog->PickUsers = MakeUserPicker(EditGroupDialog);
  }
}

void TBaseForm::CreateModemDialogs() {
  CNMIDialog = new TCNMIDialog(this);
  SendSMSDialog = new TSendSMSDialog(DmGUIDatabase(), Boxes(), this);
}

void TBaseForm::PrepareNewMessage() { SendSMSDialog->PrepareNewMessage(); }

bool TBaseForm::RunCommandEditor(const TCommand* command) {
  if (command) {
    EditCommandDialog->PrepareEdit(*command);
  } else {
    EditCommandDialog->PrepareNew();
  }
  return EditCommandDialog->exec() == QDialog::Accepted;
}

void TBaseForm::ShowModemSettings() {
  CNMIDialog->LoadModemState();
  CNMIDialog->exec();
}
