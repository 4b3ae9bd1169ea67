/*
 * Catches any std::exception thrown during event dispatch in notify. It shows the exception in an
 * error box over the active window and returns false, so the event loop keeps running.
 */
#include "uKavreloApplication.h"

#include "Registry.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uStoreAccess.h"

TKavreloApplication::TKavreloApplication(int& argc, char** argv, TMessageBoxes& boxes)
    : QApplication(argc, argv), FBoxes(boxes) {
  setApplicationName(QStringLiteral("Kavrelo 3.0"));
  setApplicationDisplayName(QStringLiteral("Kavrelo 3.0"));
}

QString TKavreloApplication::ErrorText(const std::exception& error) {
  // A settings-store error gets the store-write text built from its what(); any other exception
  // shows its what() as it is.
  if (dynamic_cast<const platform::registry::StoreError*>(&error) != nullptr) return StoreWriteFailedText(error.what());
  return ToQString(error.what());
}

bool TKavreloApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    FBoxes.MessageDlg(activeWindow(), TMsgDlgType::mtError, ErrorText(error), mbOK);
  }
  // An event whose handler threw counts as not handled.
  return false;
}
