#pragma once
// The main window's status bar: the service state as text and image, the
// modem's signal quality as text and bar. The two drawn panels carry
// accessible names with what they show, so a screen reader reads them too.
//
// User-interface thread only.

#include <QColor>
#include <QLabel>
#include <QStatusBar>

// The signal bar's rule: the colour and the value drawn for a signal value.
struct TSignalDrawing {
  QColor Color;    // the bar's colour
  int Value = 0;   // the value drawn (5 for 99 and for values out of range)
  int Percent = 0; // Value * 100 / 31, the remainder dropped
  int BarWidth = 0;  // Value * 110 / 31 pixels; 0 draws no bar
};
// The last colour stays for a value out of range (other than 99).
TSignalDrawing SignalDrawingFor(int signal, const QColor& lastColor);

class TStatusPanels : public QStatusBar {
  Q_OBJECT
 public:
  // The state images: 2 running, 3 pending or paused, 4 stopped or unknown.
  enum TServiceImage { siRunning = 2, siPending = 3, siStopped = 4 };

  explicit TStatusPanels(QWidget* parent = nullptr);

  // Panel 0 " Service Status: <state>" and panel 1's image.
  void SetServiceState(const QString& stateText, TServiceImage image);
  void SetServiceImage(TServiceImage image);
  // Panels 2 and 3 for a published signal value; returns the value kept as
  // the last one drawn (5 in place of 99 or a value out of range).
  int SetSignalQuality(int signal);

  QString ServiceText() const { return FServiceText->text(); }
  TServiceImage ServiceImage() const { return FImage; }
  QString SignalText() const { return FSignalText->text(); }
  const TSignalDrawing& Signal() const { return FSignal; }

 private:
  class TImagePanel;
  class TSignalPanel;
  QLabel* FServiceText;
  TImagePanel* FImagePanel;
  QLabel* FSignalText;
  TSignalPanel* FSignalPanel;
  QLabel* FSpare;
  TServiceImage FImage = siPending;
  TSignalDrawing FSignal;
};
