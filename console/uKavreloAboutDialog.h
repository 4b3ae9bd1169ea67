#pragma once
// Help > "About": the build and a link to the product's web page.

#include <QDialog>

class TMessageBoxes;

class TAboutDialog : public QDialog {
  Q_OBJECT
 public:
  TAboutDialog(TMessageBoxes& boxes, QWidget* parent);

 private:
  TMessageBoxes& FBoxes;
};
