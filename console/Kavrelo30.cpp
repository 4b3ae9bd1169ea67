// The administrator's console: the main window over the shared database,
// settings store and service.

#include "uKavreloApplication.h"
#include "uKavreloBaseForm.h"
#include "uMessageBoxes.h"

int main(int argc, char* argv[]) {
  TQtMessageBoxes boxes;
  TKavreloApplication application(argc, argv, boxes);
  TBaseForm BaseForm(boxes);
  BaseForm.FormCreate();
  BaseForm.show();
  return TKavreloApplication::exec();
}
