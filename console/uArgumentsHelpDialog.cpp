/*
 * Builds the modal "Arguments Help" dialog at construction; beyond its Close button it keeps no
 * state. A group box holds an information icon on the left and, on the right, an introduction, a
 * two-column legend of the argument-line placeholders with their meanings, and a closing note. The
 * Close button below is the default button and rejects the dialog, so closing with it ends the
 * dialog the same way as Esc.
 */
#include "uArgumentsHelpDialog.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

TArgumentsHelpDialog::TArgumentsHelpDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Arguments Help");

  auto* frame = new QGroupBox("Help and Information", this);
  auto* image = new QLabel(frame);
  // The icon is the current style's standard information icon, drawn at 32 by 32 so it keeps its
  // size however tall the text grows.
  image->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
  image->setAlignment(Qt::AlignTop);
  auto* intro = new QLabel(
      "Specify in the 'Arguments' input field, the arguments to be passed to the executable. The following "
      "parameters are available for your use in the arguments line. They will, upon command execution, be resolved "
      "to the corresponding values:",
      frame);
  intro->setWordWrap(true);

  auto* legend = new QGridLayout;
  // Each entry pairs a placeholder with its description; adding an entry adds one legend row and
  // needs no other change.
  const char* const rows[][2] = {
      {"%1..%n", "Parameter is replaced with the word of the specified number, from the message text"},
      {"%phone", "Replaced with the phonenumber of the message sender"},
      {"%rawtext", "Replaced with the raw text message"},
      {"%cleantext",
       "Replaced with a cleaned version of the message text (no more than one space character at a time, return and "
       "linefeed characters are replaced with spaces)"},
  };
  int row = 0;
  for (const auto& entry : rows) {
    auto* placeholder = new QLabel(entry[0], frame);
    QFont bold = placeholder->font();
    bold.setBold(true);
    placeholder->setFont(bold);
    placeholder->setAlignment(Qt::AlignTop);
    auto* text = new QLabel(entry[1], frame);
    text->setWordWrap(true);
    // The bold placeholder goes in column 0 and its description in column 1, on the same row
    // index.
    legend->addWidget(placeholder, row, 0);
    legend->addWidget(text, row, 1);
    ++row;
  }
  // Only the description column stretches, so the wrapped descriptions take whatever width the
  // placeholders leave.
  legend->setColumnStretch(1, 1);
  auto* outro = new QLabel("Any other text specfied in the arguments field, is passed directly to the executable", frame);
  outro->setWordWrap(true);

  auto* texts = new QVBoxLayout;
  texts->addWidget(intro);
  texts->addLayout(legend);
  texts->addWidget(outro);
  auto* frameLayout = new QHBoxLayout(frame);
  frameLayout->addWidget(image);
  frameLayout->addLayout(texts, 1);

  closeButton = new QPushButton("Close", this);
  closeButton->setDefault(true);  // Enter closes, as does Esc
  connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  bar->addWidget(closeButton);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame);
  layout->addLayout(bar);
  // The width is fixed first so the word-wrapped labels take their height from it; the size
  // constraint then holds the dialog at its size hint, so it cannot be resized.
  setFixedWidth(520);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}
