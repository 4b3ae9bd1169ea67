#pragma once
// Every box the console shows goes through one TMessageBoxes, so tests can
// read and answer them. The real one (TQtMessageBoxes) is a modal QMessageBox;
// tests install a scripted one (console/tests/ConsoleTesting.h).
//
// Boxes are shown from the user-interface thread only.

#include <QString>

class QWidget;

// The kind of a box: its icon and title.
enum class TMsgDlgType {
  mtInformation,   // "Information"
  mtConfirmation,  // "Confirm"
  mtWarning,       // "Warning"
  mtError,         // "Error"
  mtCustom,        // the application title, no icon (a plain message)
};

// Buttons, combined with |.
enum TMsgDlgBtn : unsigned {
  mbYes = 1u << 0,
  mbNo = 1u << 1,
  mbOK = 1u << 2,
  mbCancel = 1u << 3,
};
using TMsgDlgButtons = unsigned;

// The answer: the button pressed; mrCancel also when the box was closed
// without one (Escape, the window's close button).
enum class TModalResult { mrNone, mrOK, mrCancel, mrYes, mrNo };

class TMessageBoxes {
 public:
  virtual ~TMessageBoxes() = default;

  // Shows a modal box owned by `owner` (may be null) and returns the answer.
  virtual TModalResult MessageDlg(QWidget* owner, TMsgDlgType type, const QString& text, TMsgDlgButtons buttons) = 0;

  // A plain box with OK.
  void ShowMessage(QWidget* owner, const QString& text) { MessageDlg(owner, TMsgDlgType::mtCustom, text, mbOK); }
};

// QMessageBox with the buttons asked for; the first of Yes, OK is the default.
class TQtMessageBoxes : public TMessageBoxes {
 public:
  TModalResult MessageDlg(QWidget* owner, TMsgDlgType type, const QString& text, TMsgDlgButtons buttons) override;
};
