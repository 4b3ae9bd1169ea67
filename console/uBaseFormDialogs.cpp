// The main window's operations that belong to its editors and modem dialogs.
// Each is a placeholder until its dialog is built; the start-up, the menus and
// the commands page already call them at the right moments.

#include "uKavreloBaseForm.h"

void TBaseForm::CreateEditorDialogs() {}
void TBaseForm::CreateModemDialogs() {}
void TBaseForm::PrepareNewMessage() {}
bool TBaseForm::RunCommandEditor(const TCommand*) { return false; }
void TBaseForm::ShowModemSettings() {}
