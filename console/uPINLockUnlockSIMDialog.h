#pragma once
// The SIM PIN lock form: shows whether the SIM card asks for its PIN and
// takes the PIN with which the lock command switches that.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class TPINLockUnlockSIMForm : public QDialog {
  Q_OBJECT
 public:
  explicit TPINLockUnlockSIMForm(QWidget* parent);

  // The SIM's lock state: 0 unlocked, 1 locked; other values change only the
  // first part of the information text.
  void SetState(int state);
  // The PIN as typed (masked on the screen); kept between openings.
  QString PIN() const;

  QLabel* StateLabel;
  QLabel* infoLabel;
  QLineEdit* PINEdit;
  QPushButton* StateButton;

 protected:
  void showEvent(QShowEvent* event) override;
};
