#pragma once
// "Arguments Help": the legend of the placeholders a command's argument line
// may hold. Opened modally by the command editor; Close (Enter, Esc) closes it.

#include <QDialog>

class QPushButton;

class TArgumentsHelpDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TArgumentsHelpDialog(QWidget* parent = nullptr);

  QPushButton* closeButton;
};
