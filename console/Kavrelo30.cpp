// The administrator's console: the main window over the shared database,
// settings store and service.

#include <QApplication>

#include "uKavreloBaseForm.h"
#include "uMessageBoxes.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kavrelo 3.0"));
  QApplication::setApplicationDisplayName(QStringLiteral("Kavrelo 3.0"));
  TQtMessageBoxes boxes;
  TBaseForm BaseForm(boxes);
  BaseForm.FormCreate();
  BaseForm.show();
  return QApplication::exec();
}
