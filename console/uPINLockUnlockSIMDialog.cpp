/*
 * Builds the SIM PIN lock dialog: a bold state label, an information line, a masked PIN field
 * beside a state button, a fixed help text and a Close button. SetState fills the label, the
 * button text and the information line from the lock state. The state button accepts the dialog
 * and Close rejects it, so exec returns Accepted only through the state button, after which PIN()
 * gives the typed code.
 */
#include "uPINLockUnlockSIMDialog.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TPINLockUnlockSIMForm::TPINLockUnlockSIMForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("PINLockUnlockSIMForm"));
  setWindowTitle(QStringLiteral("PIN Lock/Unlock SIM"));
  resize(407, 232);
  auto* layout = new QVBoxLayout(this);
  auto* stateRow = new QHBoxLayout();
  stateRow->addWidget(new QLabel(QStringLiteral("Current State:"), this));
  StateLabel = new QLabel(this);
  StateLabel->setObjectName(QStringLiteral("StateLabel"));
  QFont bold = StateLabel->font();
  bold.setBold(true);
  StateLabel->setFont(bold);
  stateRow->addWidget(StateLabel, 1);
  layout->addLayout(stateRow);
  infoLabel = new QLabel(this);
  infoLabel->setObjectName(QStringLiteral("infoLabel"));
  infoLabel->setWordWrap(true);
  layout->addWidget(infoLabel);
  auto* pinRow = new QHBoxLayout();
  auto* pinLabel = new QLabel(QStringLiteral("PIN code:"), this);
  PINEdit = new QLineEdit(this);
  PINEdit->setObjectName(QStringLiteral("PINEdit"));
  PINEdit->setEchoMode(QLineEdit::Password);  // a secret is never shown on the screen
  pinLabel->setBuddy(PINEdit);
  pinRow->addWidget(pinLabel);
  pinRow->addWidget(PINEdit, 1);
  StateButton = new QPushButton(this);
  StateButton->setObjectName(QStringLiteral("StateButton"));
  // As the default button it is pressed by Enter in the PIN field.
  StateButton->setDefault(true);
  connect(StateButton, &QPushButton::clicked, this, &QDialog::accept);
  pinRow->addWidget(StateButton);
  layout->addLayout(pinRow);
  auto* help = new QGroupBox(QStringLiteral("Help and Information"), this);
  auto* helpLayout = new QVBoxLayout(help);
  auto* helpText = new QLabel(
      QStringLiteral("This tool enables you to PIN lock and unlock your SIM card. A PIN locked SIM card will require "
                     "a PIN code before use, while an unlocked SIM card will not."),
      help);
  helpText->setWordWrap(true);
  helpLayout->addWidget(helpText);
  layout->addWidget(help, 1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("closeButton"));
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  auto* closeRow = new QHBoxLayout();
  closeRow->addStretch(1);
  closeRow->addWidget(close);
  layout->addLayout(closeRow);
}

void TPINLockUnlockSIMForm::SetState(int state) {
  const QString first = QStringLiteral("To change this state, enter the PIN code for the SIM card, and press ");
  if (state == 0) {
    StateLabel->setText(QStringLiteral("Unlocked"));
    StateButton->setText(QStringLiteral("Lock"));
  } else if (state == 1) {
    StateLabel->setText(QStringLiteral("Locked"));
    StateButton->setText(QStringLiteral("Unlock"));
  } else {
    infoLabel->setText(first);
    return;
  }
  // The prompt ends with the button's own word: state 1 gives "...and press Unlock".
  infoLabel->setText(first + StateButton->text());
}

QString TPINLockUnlockSIMForm::PIN() const { return PINEdit->text(); }

void TPINLockUnlockSIMForm::showEvent(QShowEvent* event) {
  // Focus is set after the base show, so the PIN can be typed at once on every opening.
  QDialog::showEvent(event);
  PINEdit->setFocus();
}
