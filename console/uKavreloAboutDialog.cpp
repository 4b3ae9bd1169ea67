/*
 * Builds the About dialog top to bottom: an icon in a box, the build text, a line, a row with the
 * web-page link, and a Close button at the right. Activating the link opens kSupportUrl through
 * OpenUrl. If that fails, an error box opens over the dialog.
 */
#include "uKavreloAboutDialog.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "pvlUrl.h"
#include "uMessageBoxes.h"
#include "uQtText.h"

TAboutDialog::TAboutDialog(TMessageBoxes& boxes, QWidget* parent) : QDialog(parent), FBoxes(boxes) {
  setObjectName(QStringLiteral("AboutDialog"));
  setWindowTitle(QStringLiteral("About Kavrelo 3.0"));
  resize(304, 248);
  auto* layout = new QVBoxLayout(this);
  auto* picture = new QLabel(this);
  picture->setFrameShape(QFrame::Box);
  picture->setAlignment(Qt::AlignCenter);
  // A standard style icon drawn at 96 by 96. The 110-pixel minimum height leaves room for the box
  // frame around it.
  picture->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(96, 96));
  picture->setMinimumHeight(110);
  layout->addWidget(picture);
  layout->addWidget(new QLabel(QStringLiteral("build 3.0.0.14"), this));
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  layout->addWidget(line);
  auto* linkRow = new QHBoxLayout();
  linkRow->addWidget(new QLabel(QStringLiteral("For information and support visit the"), this));
  // The href value is not read: the handler always opens kSupportUrl.
  auto* link = new QLabel(QStringLiteral("<a href=\"site\">Kavrelo Website</a>"), this);
  link->setObjectName(QStringLiteral("websiteLink"));
  // These flags make the label emit linkActivated for both a mouse click and the keyboard.
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link->setAccessibleName(QStringLiteral("Kavrelo Website"));
  connect(link, &QLabel::linkActivated, this, [this] {
    if (!OpenUrl(kSupportUrl))
      FBoxes.MessageDlg(this, TMsgDlgType::mtError, QStringLiteral("Couldn't launch default browser"), mbOK);
  });
  linkRow->addWidget(link);
  linkRow->addStretch(1);
  layout->addLayout(linkRow);
  layout->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("closeButton"));
  close->setDefault(true);
  // Close rejects the dialog, so exec() returns Rejected; the dialog has nothing to accept.
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(close);
  layout->addLayout(buttons);
}
