/*
 * Builds and runs the modem's new-message-indication dialog: one tab with five rows, each a list
 * of supported values plus a help toggle, then a help panel and Apply/Cancel. LoadModemState
 * parses the service's published options and current values into the lists and their help entries.
 * Apply becomes usable once a list has been changed by hand and every list has a choice; it then
 * writes the chosen first characters as a request and closes. The help toggles and the
 * general-help button share one exclusive group, so the panel shows one topic at a time.
 */
#include "uModemSettingsDialog.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "uQtText.h"
#include "uSettings.h"

namespace {

// The five values in list order. Each loop here walks them in this order, and Combo and HelpButton
// index their arrays the same way.
constexpr TCNMIValue kValues[kCNMIValueCount] = {TCNMIValue::Mode, TCNMIValue::Mt, TCNMIValue::Bm, TCNMIValue::Ds,
                                                 TCNMIValue::Bfr};

QLabel* BoldLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

QToolButton* HelpToggle(const QString& accessibleName, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText("?");
  button->setCheckable(true);
  button->setAccessibleName(accessibleName);
  button->setToolTip(accessibleName);
  return button;
}

}  // namespace

TCNMIDialog::TCNMIDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Advanced Modem Settings");
  setWindowFlag(Qt::WindowMinimizeButtonHint, true);

  FPages = new QTabWidget(this);
  auto* cnmiTabSheet = new QWidget(FPages);
  auto* grid = new QGridLayout(cnmiTabSheet);
  grid->addWidget(BoldLabel("New Message Indication Settings", cnmiTabSheet), 0, 0, 1, 3);
  const char* labels[kCNMIValueCount] = {"Mode", "Routing", "Broardcast Messages", "Status Report", "Buffer"};
  // Pointers to the member fields let one loop create and store each row's list and help button.
  QComboBox** combos[kCNMIValueCount] = {&currentMode, &currentRouting, &currentBM, &currentSR, &currentBuffer};
  QToolButton** helps[kCNMIValueCount] = {&modeHelpSpeedButton, &routingHelpSpeedButton, &broadcastHelpSpeedButton,
                                          &statusHelpSpeedButton, &bufferHelpSpeedButton};
  FHelpButtons = new QButtonGroup(this);
  // Exclusive: checking one help toggle unchecks the one checked before, including the
  // general-help button added below.
  FHelpButtons->setExclusive(true);
  for (std::size_t i = 0; i < kCNMIValueCount; ++i) {
    auto* label = new QLabel(labels[i], cnmiTabSheet);
    auto* combo = new QComboBox(cnmiTabSheet);  // a choice from the list only
    combo->setMinimumWidth(330);
    label->setBuddy(combo);
    *combos[i] = combo;
    *helps[i] = HelpToggle(QString("Help for ") + labels[i], cnmiTabSheet);
    FHelpButtons->addButton(*helps[i]);
    // Row 0 holds the bold heading, so value i sits in row i + 1.
    const int row = static_cast<int>(i) + 1;
    grid->addWidget(label, row, 0);
    grid->addWidget(combo, row, 1);
    grid->addWidget(*helps[i], row, 2);
    const TCNMIValue value = kValues[i];
    // activated fires only for a choice made by the user, not for setCurrentIndex in FillCombos,
    // so loading never counts as a hand-made choice.
    connect(combo, &QComboBox::activated, this, [this, value] { ComboChange(value); });
    connect(*helps[i], &QToolButton::clicked, this, [this, value] { HelpButtonClick(value); });
  }
  // The stretch row after the last value keeps the rows packed at the top.
  grid->setRowStretch(static_cast<int>(kCNMIValueCount) + 1, 1);
  FPages->addTab(cnmiTabSheet, "CNMI Settings");

  auto* helpGroup = new QGroupBox("Help and Information", this);
  auto* helpLayout = new QVBoxLayout(helpGroup);
  helpHeaderLabel = BoldLabel(QString(), helpGroup);
  helpLabel = new QLabel(helpGroup);
  helpLabel->setWordWrap(true);
  helpLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  helpLabel->setMinimumHeight(70);
  helpLayout->addWidget(helpHeaderLabel);
  helpLayout->addWidget(helpLabel, 1);

  generalHelpSpeedButton = HelpToggle("General help", this);
  generalHelpSpeedButton->setChecked(true);
  FHelpButtons->addButton(generalHelpSpeedButton);
  connect(generalHelpSpeedButton, &QToolButton::clicked, this, [this] { SetGeneralHelp(); });
  applyButton = new QPushButton("Apply", this);
  applyButton->setEnabled(false);
  connect(applyButton, &QPushButton::clicked, this, [this] { applyButtonClick(); });
  cancelButton = new QPushButton("Cancel", this);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  auto* bar = new QHBoxLayout;
  bar->addWidget(generalHelpSpeedButton);
  bar->addStretch(1);
  bar->addWidget(applyButton);
  bar->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FPages);
  layout->addWidget(helpGroup);
  layout->addLayout(bar);
  // The dialog takes its layout's size and cannot be resized by hand.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Both parses must run before FillCombos, which reads FOptions and FCurrent.
void TCNMIDialog::LoadModemState() {
  FOptions = ParseOptions(GlobalModemSettings.ModemOptions);
  ParseCurrentSettings(GlobalModemSettings.ModemSettings, FCurrent);
  FillCombos();
}

void TCNMIDialog::FillCombos() {
  for (TCNMIValue value : kValues) {
    QComboBox* combo = Combo(value);
    combo->clear();
    const std::string& digits = FOptions[value];
    // The current value as a digit character: a stored value of 2 gives '2'.
    const char current = static_cast<char>('0' + FCurrent[static_cast<std::size_t>(value)]);
    for (std::size_t at = 0; at < digits.size(); ++at) {
      const std::string item = CNMIItemText(value, digits[at]);
      // A digit without an item text is not offered; its help entry keeps its
      // place, so each item carries the position of its digit.
      if (item.empty()) continue;
      combo->addItem(ToQString(item), static_cast<int>(at));
    }
    // Cleared first, so if no item starts with the current digit the list shows nothing and
    // UpdateApplyButton keeps Apply disabled.
    combo->setCurrentIndex(-1);
    // The match is by the first character of the item text: current '1' selects the first item
    // beginning with "1".
    for (int i = 0; i < combo->count(); ++i) {
      if (combo->itemText(i).startsWith(QChar(current))) {
        combo->setCurrentIndex(i);
        break;
      }
    }
    // Built from the whole digit string, so the positions stored as item data above index it
    // directly. For example, digits "013" with no text for '1' give items whose data are 0 and 2.
    HelpArray(value) = CNMIHelpArray(value, digits);
  }
  // Run once, after all five lists are filled, because Apply needs every list to have a choice.
  UpdateApplyButton();
}

TAlteredSettings TCNMIDialog::GetSelectedValues() const {
  TAlteredSettings settings;
  for (TCNMIValue value : kValues) {
    const QString shown = Combo(value)->currentText();
    // Only the leading character is kept, the digit the item text starts with; a list with nothing
    // shown gives "".
    settings[value] = shown.isEmpty() ? std::string() : ToUtf8(shown.left(1));
  }
  return settings;
}

void TCNMIDialog::applyButtonClick() {
  // Only the request is stored: the values the service publishes stay its own.
  WriteModemSettingsRequest(JoinAlteredSettings(GetSelectedValues()));
  // accept closes the dialog with Accepted only after the request has been written.
  accept();
}

void TCNMIDialog::ComboChange(TCNMIValue value) {
  FChoiceMade = true;
  UpdateApplyButton();
  // The panel is refreshed only when this value's toggle is the checked one, so general help or
  // another value's help stays put.
  if (HelpButton(value)->isChecked()) ShowValueHelp(value);
}

void TCNMIDialog::UpdateApplyButton() {
  // A request with an empty value would send the modem a command it refuses.
  bool allChosen = true;
  for (TCNMIValue value : kValues) allChosen = allChosen && Combo(value)->currentIndex() >= 0;
  applyButton->setEnabled(FChoiceMade && allChosen);
}

void TCNMIDialog::HelpButtonClick(TCNMIValue value) { ShowValueHelp(value); }

void TCNMIDialog::ShowValueHelp(TCNMIValue value) {
  helpHeaderLabel->setText(ToQString(CNMIHelpHeader(value)));
  const QComboBox* combo = Combo(value);
  const std::vector<std::string>& help = HelpArray(value);
  QString text;
  if (combo->currentIndex() >= 0) {
    // The item data is the digit's position in the options string, not the list index, so skipped
    // digits do not shift the help text; a position past the end leaves the panel empty.
    const auto at = static_cast<std::size_t>(combo->currentData().toInt());
    if (at < help.size()) text = ToQString(help[at]);
  }
  helpLabel->setText(text);
}

void TCNMIDialog::SetGeneralHelp() {
  helpHeaderLabel->setText(kCNMIGeneralHelpHeader);
  helpLabel->setText(kCNMIGeneralHelpText);
}

// Each showing starts on general help and the first tab, whatever was shown when the dialog last
// closed.
void TCNMIDialog::showEvent(QShowEvent* event) {
  SetGeneralHelp();
  FPages->setCurrentIndex(0);
  QDialog::showEvent(event);
}

// The array is built on each call from the current member pointers and indexed by the enum's
// value, in kValues order.
QComboBox* TCNMIDialog::Combo(TCNMIValue value) const {
  QComboBox* const combos[kCNMIValueCount] = {currentMode, currentRouting, currentBM, currentSR, currentBuffer};
  return combos[static_cast<std::size_t>(value)];
}

QToolButton* TCNMIDialog::HelpButton(TCNMIValue value) const {
  QToolButton* const buttons[kCNMIValueCount] = {modeHelpSpeedButton, routingHelpSpeedButton,
                                                 broadcastHelpSpeedButton, statusHelpSpeedButton,
                                                 bufferHelpSpeedButton};
  return buttons[static_cast<std::size_t>(value)];
}

// Bfr leaves the switch and reaches the final return, so every path returns a reference.
std::vector<std::string>& TCNMIDialog::HelpArray(TCNMIValue value) {
  switch (value) {
    case TCNMIValue::Mode: return FAllowedModes;
    case TCNMIValue::Mt: return FAllowedMt;
    case TCNMIValue::Bm: return FAllowedBm;
    case TCNMIValue::Ds: return FAllowedDs;
    case TCNMIValue::Bfr: break;
  }
  return FAllowedBfr;
}
