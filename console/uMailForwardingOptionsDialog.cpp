/*
 * Builds the modal dialog for the settings that shape a mail's text into SMS: a start and an end
 * offset, each behind its own check box, and splitting with a maximum count and a whitespace rule.
 * LoadSettings must run before each showing. It copies GlobalSettings into the controls, enables
 * the spin boxes to match their check boxes and shows the offset help. Apply writes every control
 * back into GlobalSettings and accepts the dialog; Cancel rejects it and writes nothing. The two
 * help buttons form an exclusive group that swaps the text in the help panel.
 */
#include "uMailForwardingOptionsDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "uSettings.h"

namespace {

// The object name lets the control be found by name. The range clamps both typed and loaded
// values: setValue raises or lowers a stored setting into the range, and Apply then writes the
// clamped number back. Example: a stored StartOffset of 0 shows as 1.
QSpinBox* Spin(const char* name, int minimum, int maximum, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(name);
  spin->setRange(minimum, maximum);
  spin->setMaximumWidth(100);
  return spin;
}

QCheckBox* Check(const char* name, const char* text, QWidget* parent) {
  auto* check = new QCheckBox(text, parent);
  check->setObjectName(name);
  return check;
}

}  // namespace

TMailForwardingOptionsDialog::TMailForwardingOptionsDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("MailForwardingOptionsDialog");
  setWindowTitle("Mail Formatting Options");
  setModal(true);

  useStartOffsetCheckBox =
      Check("useStartOffsetCheckBox", "Use a start-offset when extracting message text from e-mails", this);
  // Both offsets count characters, from 1 to 99999.
  StartOffsetSpinEdit = Spin("StartOffsetSpinEdit", 1, 99999, this);
  useEndOffsetCheckBox = Check("useEndOffsetCheckBox", "Use an end-offset when extracting message text from e-mails", this);
  EndOffsetSpinEdit = Spin("EndOffsetSpinEdit", 1, 99999, this);
  splitLargeMessagesCheckBox =
      Check("splitLargeMessagesCheckBox", "Split large e-mails into multiple SMS messages", this);
  // This range matches the label's "(2 - 99)", so the two must change together.
  maximumSplitCountEdit = Spin("maximumSplitCountEdit", 2, 99, this);
  onlySpiltOnWhitespaceCheckBox = Check("onlySpiltOnWhitespaceCheckBox",
                                        "Only split on whitespace (don't split words between messages)", this);

  auto* options = new QFormLayout;
  options->addRow(useStartOffsetCheckBox);
  // Each check box takes a whole row; the spin box it governs follows on its own labelled row.
  options->addRow("Start-offset in e-mail message text (in characters)", StartOffsetSpinEdit);
  options->addRow(useEndOffsetCheckBox);
  options->addRow("End-offset in e-mail message text (in characters)", EndOffsetSpinEdit);
  options->addRow(splitLargeMessagesCheckBox);
  options->addRow("Maximum number of split messages: (2 - 99)", maximumSplitCountEdit);
  options->addRow(onlySpiltOnWhitespaceCheckBox);

  auto* help = new QGroupBox("Help and Information", this);
  offsetHelpSpeedButton = new QPushButton("Offsets", help);
  offsetHelpSpeedButton->setObjectName("offsetHelpSpeedButton");
  offsetHelpSpeedButton->setAccessibleName("The end- and start-offset settings");
  splitMessagesHelpSpeedButton = new QPushButton("Splitting", help);
  splitMessagesHelpSpeedButton->setObjectName("splitMessagesHelpSpeedButton");
  splitMessagesHelpSpeedButton->setAccessibleName("The message splitting settings");
  // Checkable buttons show which help is on display. Turning autoDefault off keeps Enter for
  // Apply, even when a help button has the focus.
  for (QPushButton* button : {offsetHelpSpeedButton, splitMessagesHelpSpeedButton}) {
    button->setCheckable(true);
    button->setAutoDefault(false);
  }
  // The exclusive group keeps exactly one help button checked. ShowOffsetHelp and ShowSplitHelp
  // also check their own button, so the state is right when LoadSettings calls one directly.
  auto* helpButtons = new QButtonGroup(this);
  helpButtons->setExclusive(true);
  helpButtons->addButton(offsetHelpSpeedButton);
  helpButtons->addButton(splitMessagesHelpSpeedButton);
  helpHeaderLabel = new QLabel(help);
  helpHeaderLabel->setObjectName("helpHeaderLabel");
  QFont bold = helpHeaderLabel->font();
  bold.setBold(true);
  helpHeaderLabel->setFont(bold);
  helpLabel = new QLabel(help);
  helpLabel->setObjectName("helpLabel");
  helpLabel->setWordWrap(true);
  helpLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* helpLayout = new QHBoxLayout(help);
  auto* helpButtonColumn = new QVBoxLayout;
  helpButtonColumn->addWidget(offsetHelpSpeedButton);
  helpButtonColumn->addWidget(splitMessagesHelpSpeedButton);
  helpButtonColumn->addStretch();
  auto* helpText = new QVBoxLayout;
  helpText->addWidget(helpHeaderLabel);
  // The stretch factor gives the help text any extra height in the panel.
  helpText->addWidget(helpLabel, 1);
  helpLayout->addLayout(helpButtonColumn);
  helpLayout->addLayout(helpText, 1);

  applyButton = new QPushButton("Apply", this);
  applyButton->setObjectName("applyButton");
  applyButton->setDefault(true);
  cancelButton = new QPushButton("Cancel", this);
  cancelButton->setObjectName("cancelButton");
  cancelButton->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(applyButton);
  buttons->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(options);
  // The help box takes the dialog's spare height, ahead of the options and buttons.
  layout->addWidget(help, 1);
  layout->addLayout(buttons);
  resize(469, 480);  // room for the longer help text without clipping it

  // Any of the three toggles recomputes every enabled state, not just the one it governs.
  for (QCheckBox* check : {useStartOffsetCheckBox, useEndOffsetCheckBox, splitLargeMessagesCheckBox})
    connect(check, &QCheckBox::toggled, this, &TMailForwardingOptionsDialog::UpdateEnabled);
  connect(offsetHelpSpeedButton, &QPushButton::clicked, this, &TMailForwardingOptionsDialog::ShowOffsetHelp);
  connect(splitMessagesHelpSpeedButton, &QPushButton::clicked, this, &TMailForwardingOptionsDialog::ShowSplitHelp);
  connect(applyButton, &QPushButton::clicked, this, &TMailForwardingOptionsDialog::applyButtonClick);
  // Cancel only rejects. GlobalSettings keep their values, and the next LoadSettings overwrites
  // whatever was typed.
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TMailForwardingOptionsDialog::LoadSettings() {
  useStartOffsetCheckBox->setChecked(GlobalSettings.UseStartOffset);
  StartOffsetSpinEdit->setValue(GlobalSettings.StartOffset);
  useEndOffsetCheckBox->setChecked(GlobalSettings.UseEndOffset);
  EndOffsetSpinEdit->setValue(GlobalSettings.EndOffset);
  splitLargeMessagesCheckBox->setChecked(GlobalSettings.SplitLargeMails);
  maximumSplitCountEdit->setValue(GlobalSettings.MaxSplitCount);
  onlySpiltOnWhitespaceCheckBox->setChecked(GlobalSettings.OnlySplitOnWhiteSpace);
  // UpdateEnabled is called explicitly because toggled fires only on a change of state. A check
  // box already in the loaded state would otherwise leave its spin box enabled or disabled from
  // the last opening.
  UpdateEnabled();
  // Each opening starts on the offset help, whatever was shown last.
  ShowOffsetHelp();
}

void TMailForwardingOptionsDialog::applyButtonClick() {
  // Values are read straight from the controls, disabled spin boxes included, so an offset keeps
  // its number while its check box is off.
  GlobalSettings.UseStartOffset = useStartOffsetCheckBox->isChecked();
  GlobalSettings.StartOffset = StartOffsetSpinEdit->value();
  GlobalSettings.UseEndOffset = useEndOffsetCheckBox->isChecked();
  GlobalSettings.EndOffset = EndOffsetSpinEdit->value();
  GlobalSettings.SplitLargeMails = splitLargeMessagesCheckBox->isChecked();
  GlobalSettings.MaxSplitCount = maximumSplitCountEdit->value();
  GlobalSettings.OnlySplitOnWhiteSpace = onlySpiltOnWhitespaceCheckBox->isChecked();
  accept();
}

void TMailForwardingOptionsDialog::UpdateEnabled() {
  StartOffsetSpinEdit->setEnabled(useStartOffsetCheckBox->isChecked());
  EndOffsetSpinEdit->setEnabled(useEndOffsetCheckBox->isChecked());
  // The whitespace rule is enabled together with the split count, both following the split check
  // box.
  maximumSplitCountEdit->setEnabled(splitLargeMessagesCheckBox->isChecked());
  onlySpiltOnWhitespaceCheckBox->setEnabled(splitLargeMessagesCheckBox->isChecked());
}

void TMailForwardingOptionsDialog::ShowOffsetHelp() {
  // Checking the button here keeps the group in step when the help is shown without a click.
  offsetHelpSpeedButton->setChecked(true);
  helpHeaderLabel->setText("The end- and start-offset settings");
  helpLabel->setText(
      "When forwarding e-mails as SMS messages, you might not want to include the entire body of received e-mails, "
      "in forwarded SMS messages. Use the start-offset option, if you know that you never want to include a specific "
      "number of characters from the beginning of the e-mail body.\r\nUse the end-offset option if you only want to "
      "include a specific number of characters from the e-mail message body, in the forwarded SMS message.");
}

void TMailForwardingOptionsDialog::ShowSplitHelp() {
  // Checking the button here keeps the group in step, as in ShowOffsetHelp.
  splitMessagesHelpSpeedButton->setChecked(true);
  helpHeaderLabel->setText("The message splitting settings");
  helpLabel->setText(
      "Enabling the message spillting options, allows you to forward e-mails larger than the maximum size of SMS "
      "messages (160 characters) in multiple messages. Set the maximum number of split messages, to control the "
      "maximum number of SMS messages to be used when forwarding a single e-mail.\r\nUse the 'only split on "
      "whitespace' option, if you don't want message splitting to cause words to be split between messages, but "
      "rather put the entire word in the following message.");
}
