/*
 * Shows a console box as a modal QMessageBox. The box type picks the icon and title, the button
 * flags pick the standard buttons, and the button pressed is mapped back to a TModalResult.
 */
#include "uMessageBoxes.h"

#include <QMessageBox>

namespace {

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    // mtCustom leaves the switch and gets no icon.
    case TMsgDlgType::mtCustom: break;
  }
  return QMessageBox::NoIcon;
}

QString TitleOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtInformation: return QStringLiteral("Information");
    case TMsgDlgType::mtConfirmation: return QStringLiteral("Confirm");
    case TMsgDlgType::mtWarning: return QStringLiteral("Warning");
    case TMsgDlgType::mtError: return QStringLiteral("Error");
    case TMsgDlgType::mtCustom: break;
  }
  // mtCustom gets the application title.
  return QStringLiteral("Kavrelo 3.0");
}

}  // namespace

TModalResult TQtMessageBoxes::MessageDlg(QWidget* owner, TMsgDlgType type, const QString& text,
                                         TMsgDlgButtons buttons) {
  QMessageBox box(IconOf(type), TitleOf(type), text, QMessageBox::NoButton, owner);
  // The texts carry "\r\n" line breaks; a QMessageBox shows "\r" as a gap.
  box.setText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  // Each flag adds its button on its own, so any combination of the four can be asked for.
  QMessageBox::StandardButtons standard;
  if (buttons & mbYes) standard |= QMessageBox::Yes;
  if (buttons & mbNo) standard |= QMessageBox::No;
  if (buttons & mbOK) standard |= QMessageBox::Ok;
  if (buttons & mbCancel) standard |= QMessageBox::Cancel;
  box.setStandardButtons(standard);
  // Yes wins over OK as the default, so Enter answers Yes in a Yes/No box.
  if (buttons & mbYes) box.setDefaultButton(QMessageBox::Yes);
  else if (buttons & mbOK) box.setDefaultButton(QMessageBox::Ok);
  switch (box.exec()) {
    case QMessageBox::Yes: return TModalResult::mrYes;
    case QMessageBox::No: return TModalResult::mrNo;
    case QMessageBox::Ok: return TModalResult::mrOK;
    // Cancel, Escape and the window's close button all land here as mrCancel.
    default: return TModalResult::mrCancel;
  }
}
