/*
 * Builds a fixed-size frameless splash window: a raised panel holding a white band with a large
 * bold title and a stock computer icon, a loading line with the build label, and a progress bar
 * from 0 to 100, centred on the primary screen. ShowNow and SetProgress paint straight away
 * instead of waiting for the event loop, so the window and bar stay current while the start-up
 * keeps the user-interface thread busy.
 */
#include "uSplashScreen.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

TSplashScreen::TSplashScreen(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("SplashScreen"));
  setWindowTitle(QStringLiteral("Kavrelo 3.0"));
  setFixedSize(411, 240);
  auto* outer = new QFrame(this);
  outer->setFrameShape(QFrame::Panel);
  outer->setFrameShadow(QFrame::Raised);
  auto* outerLayout = new QVBoxLayout(this);
  // Zero margins let the framed panel fill the whole 411 by 240 window.
  outerLayout->setContentsMargins(0, 0, 0, 0);
  outerLayout->addWidget(outer);
  auto* layout = new QVBoxLayout(outer);
  auto* white = new QWidget(outer);
  white->setAutoFillBackground(true);
  QPalette palette = white->palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  white->setPalette(palette);
  auto* whiteLayout = new QHBoxLayout(white);
  auto* title = new QLabel(QStringLiteral("Kavrelo\u00AE 3.0"), white);
  QFont font = title->font();
  font.setBold(true);
  font.setPointSize(font.pointSize() * 2);
  title->setFont(font);
  auto* picture = new QLabel(white);
  // A standard style icon needs no image file, at 64 by 64 pixels.
  picture->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(64, 64));
  whiteLayout->addWidget(title, 1);
  whiteLayout->addWidget(picture);
  layout->addWidget(white, 1);
  auto* line = new QHBoxLayout();
  line->addWidget(new QLabel(QStringLiteral("Loading application..."), outer), 1);
  line->addWidget(new QLabel(QStringLiteral("build 3.0.0.14"), outer));
  layout->addLayout(line);
  splashProgress = new QProgressBar(outer);
  splashProgress->setObjectName(QStringLiteral("splashProgress"));
  splashProgress->setRange(0, 100);
  splashProgress->setTextVisible(false);
  splashProgress->setAccessibleName(QStringLiteral("Loading application"));
  layout->addWidget(splashProgress);
  // Uses rect() after setFixedSize, so the window's centre lands on the centre of the available
  // area; with no primary screen the window keeps its default position.
  if (QScreen* screen = QApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TSplashScreen::ShowNow() {
  show();
  raise();
  repaint();
  // Runs the pending paint and layout events but keeps clicks and keys out while start-up is under
  // way.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TSplashScreen::SetProgress(int value) {
  splashProgress->setValue(value);
  // repaint() paints at once where update() would wait for an event loop that does not run between
  // start-up steps.
  splashProgress->repaint();
}

int TSplashScreen::Progress() const { return splashProgress->value(); }
