#pragma once
// The console's application object. An error that an event handler does not
// handle itself is shown in an error box with its text, and the program goes
// on; a refused write of the settings store is shown naming the file and the
// administrators' group.

#include <QApplication>

class TMessageBoxes;

class TKavreloApplication : public QApplication {
  Q_OBJECT
 public:
  TKavreloApplication(int& argc, char** argv, TMessageBoxes& boxes);

  bool notify(QObject* receiver, QEvent* event) override;

  // The text the error box shows for an exception.
  static QString ErrorText(const std::exception& error);

 private:
  TMessageBoxes& FBoxes;
};
