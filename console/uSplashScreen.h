#pragma once
// The splash window shown while the main window's start-up runs.

#include <QWidget>

class QProgressBar;

class TSplashScreen : public QWidget {
  Q_OBJECT
 public:
  explicit TSplashScreen(QWidget* parent = nullptr);
  // Shows the window and paints it at once, while the start-up keeps the
  // user-interface thread busy.
  void ShowNow();
  // splashProgress, 0 to 100; repainted at once.
  void SetProgress(int value);
  int Progress() const;

 private:
  QProgressBar* splashProgress;
};
