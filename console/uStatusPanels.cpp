/*
 * Builds the main window's status bar from five widgets in order: service text, a round state
 * image, signal text, a signal bar, and a stretching spare label. SignalDrawingFor turns a modem
 * signal value into colour, value, percent and bar width. SetSignalQuality keeps that result in
 * FSignal and passes its colour back in on the next call, so an out-of-range value keeps the
 * previous colour. SetServiceImage keeps FImage, the drawn circle, the accessible name and the
 * tooltip in step.
 */
#include "uStatusPanels.h"

#include <QPainter>
#include <QStyle>

TSignalDrawing SignalDrawingFor(int signal, const QColor& lastColor) {
  TSignalDrawing d;
  // Tested as an unsigned number: a negative value counts as a large one.
  const unsigned s = static_cast<unsigned>(signal);
  // Worked values: 10 gives red, value 10, 32 percent, width 35; 31 gives green, 100 percent,
  // width 110.
  if (s <= 14) {
    d.Color = QColor(255, 0, 0);
    d.Value = signal;
  } else if (s <= 22) {
    d.Color = QColor(255, 255, 0);
    d.Value = signal;
  } else if (s <= 31) {
    d.Color = QColor(0, 128, 0);
    d.Value = signal;
  } else if (s == 99) {
    d.Color = QColor(255, 0, 0);
    d.Value = 5;
  } else {
    d.Color = lastColor;
    d.Value = 5;
  }
  d.Percent = d.Value * 100 / 31;
  // Value is 0 to 31 or 5 here, so only a value of 0 gives no bar.
  d.BarWidth = d.Value > 0 ? d.Value * 110 / 31 : 0;
  return d;
}

class TStatusPanels::TImagePanel : public QWidget {
 public:
  explicit TImagePanel(QWidget* parent) : QWidget(parent) { setFixedSize(20, 18); }
  void SetImage(TServiceImage image) {
    FImage = image;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Anything other than running or pending, siStopped included, is drawn red.
    const QColor color = FImage == siRunning ? QColor(0, 160, 0) : FImage == siPending ? QColor(230, 170, 0)
                                                                                         : QColor(200, 0, 0);
    painter.setPen(color.darker(150));
    painter.setBrush(color);
    painter.drawEllipse(QRectF(3, 2, 14, 14));
  }

 private:
  TServiceImage FImage = siPending;
};

class TStatusPanels::TSignalPanel : public QWidget {
 public:
  explicit TSignalPanel(QWidget* parent) : QWidget(parent) { setFixedSize(120, 18); }
  void SetDrawing(const TSignalDrawing& drawing) {
    FDrawing = drawing;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The frame 314..426 x 4..16 of the status bar, here from the panel's left.
    const QRect frame(2, 3, 112, 12);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRect(frame);
    // The bar starts one pixel inside the frame; the widest bar, 110 pixels at value 31, ends
    // inside the frame's right edge.
    if (FDrawing.BarWidth > 0) painter.fillRect(QRect(3, 4, FDrawing.BarWidth, 10), FDrawing.Color);
  }

 private:
  // Black and empty until the first SetDrawing.
  TSignalDrawing FDrawing{QColor(0, 0, 0), 0, 0, 0};
};

TStatusPanels::TStatusPanels(QWidget* parent) : QStatusBar(parent) {
  setObjectName(QStringLiteral("StatusBar1"));
  setSizeGripEnabled(true);
  FServiceText = new QLabel(QStringLiteral(" Service Status: "), this);
  FServiceText->setObjectName(QStringLiteral("serviceStatusPanel"));
  FServiceText->setMinimumWidth(169);
  FImagePanel = new TImagePanel(this);
  FImagePanel->setObjectName(QStringLiteral("serviceStatusImage"));
  FSignalText = new QLabel(this);
  FSignalText->setObjectName(QStringLiteral("signalQualityPanel"));
  FSignalText->setMinimumWidth(120);
  FSignalPanel = new TSignalPanel(this);
  FSignalPanel->setObjectName(QStringLiteral("signalQualityBar"));
  FSpare = new QLabel(this);
  FSpare->setMinimumWidth(50);
  addWidget(FServiceText);
  addWidget(FImagePanel);
  addWidget(FSignalText);
  addWidget(FSignalPanel);
  // The spare label takes the remaining width, so the four panels keep their sizes at the left.
  addWidget(FSpare, 1);
  SetServiceImage(siPending);
  // Seeds the colour passed in below; signal 0 then draws red at 0 percent with no bar.
  FSignal = SignalDrawingFor(0, QColor(0, 0, 0));
  SetSignalQuality(0);
}

void TStatusPanels::SetServiceState(const QString& stateText, TServiceImage image) {
  FServiceText->setText(QStringLiteral(" Service Status: ") + stateText);
  SetServiceImage(image);
}

void TStatusPanels::SetServiceImage(TServiceImage image) {
  FImage = image;
  FImagePanel->SetImage(image);
  const QString name = image == siRunning ? QStringLiteral("Service running")
                       : image == siPending ? QStringLiteral("Service pending")
                                            : QStringLiteral("Service stopped");
  FImagePanel->setAccessibleName(name);
  FImagePanel->setToolTip(name);
}

int TStatusPanels::SetSignalQuality(int signal) {
  // Passing the kept colour is what lets an out-of-range value keep the previous colour.
  FSignal = SignalDrawingFor(signal, FSignal.Color);
  FSignalText->setText(QStringLiteral(" Signal Quality: (") + QString::number(FSignal.Percent) + QStringLiteral("%)"));
  FSignalPanel->SetDrawing(FSignal);
  // For 99 this reads "5 of 31", the value actually drawn.
  const QString name = QStringLiteral("Signal quality bar, %1 of 31").arg(FSignal.Value);
  FSignalPanel->setAccessibleName(name);
  FSignalPanel->setToolTip(name);
  return FSignal.Value;
}
