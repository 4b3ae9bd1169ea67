#pragma once
// "Mail Formatting Options": the seven settings that shape a mail's text into
// SMS (offsets, splitting). Apply copies them into GlobalSettings in memory
// only; they reach the store with the next full save of the settings. Created
// once by the main window and reloaded from GlobalSettings at every opening.
// User-interface thread only.

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;

class TMailForwardingOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TMailForwardingOptionsDialog(QWidget* parent = nullptr);

  // Sets the controls from GlobalSettings and shows the offset help.
  void LoadSettings();
  // Copies the controls into GlobalSettings (memory only) and closes with OK.
  void applyButtonClick();

  QCheckBox* useStartOffsetCheckBox;
  QSpinBox* StartOffsetSpinEdit;
  QCheckBox* useEndOffsetCheckBox;
  QSpinBox* EndOffsetSpinEdit;
  QCheckBox* splitLargeMessagesCheckBox;
  QSpinBox* maximumSplitCountEdit;
  QCheckBox* onlySpiltOnWhitespaceCheckBox;
  QPushButton* offsetHelpSpeedButton;
  QPushButton* splitMessagesHelpSpeedButton;
  QLabel* helpHeaderLabel;
  QLabel* helpLabel;
  QPushButton* applyButton;
  QPushButton* cancelButton;

 private:
  void UpdateEnabled();
  void ShowOffsetHelp();
  void ShowSplitHelp();
};
