#pragma once
// "Advanced Modem Settings": the modem's new-message-indication values (mode,
// mt, bm, ds, bfr of "AT+CNMI"). The service publishes what the modem supports
// and what it uses (GlobalModemSettings, reloaded by the main window); the
// dialog offers only the supported values, and Apply stores the chosen ones as
// the console's request, which the service sends to the modem at its next 10 s
// tick. Created once; the window calls LoadModemState before each showing.
// User-interface thread only.

#include <QDialog>

#include <array>

#include "uCNMIOptions.h"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QToolButton;

class TCNMIDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TCNMIDialog(QWidget* parent = nullptr);

  // Rebuilds the lists, the current values and the help entries from
  // GlobalModemSettings.ModemOptions and .ModemSettings.
  void LoadModemState();

  // The first character of each list's shown item, mode to bfr ("" for none).
  TAlteredSettings GetSelectedValues() const;

  // Controls, for the window's tests and the screenshots.
  QComboBox* currentMode;
  QComboBox* currentRouting;
  QComboBox* currentBM;
  QComboBox* currentSR;
  QComboBox* currentBuffer;
  QToolButton* modeHelpSpeedButton;
  QToolButton* routingHelpSpeedButton;
  QToolButton* broadcastHelpSpeedButton;
  QToolButton* statusHelpSpeedButton;
  QToolButton* bufferHelpSpeedButton;
  QToolButton* generalHelpSpeedButton;
  QLabel* helpHeaderLabel;
  QLabel* helpLabel;
  QPushButton* applyButton;
  QPushButton* cancelButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void applyButtonClick();
  void FillCombos();
  // A list's choice by the administrator: Apply may be enabled; the panel
  // follows when that value's help is shown.
  void ComboChange(TCNMIValue value);
  void HelpButtonClick(TCNMIValue value);
  void SetGeneralHelp();
  void ShowValueHelp(TCNMIValue value);
  void UpdateApplyButton();
  QComboBox* Combo(TCNMIValue value) const;
  QToolButton* HelpButton(TCNMIValue value) const;
  std::vector<std::string>& HelpArray(TCNMIValue value);

  QTabWidget* FPages;
  QButtonGroup* FHelpButtons;
  TCNMIOptions FOptions;
  TCNMICurrentValues FCurrent{};  // kept between openings for values the settings text lacks
  TAllowedModes FAllowedModes;
  TAllowedMt FAllowedMt;
  TAllowedBm FAllowedBm;
  TAllowedDs FAllowedDs;
  TAllowedBfr FAllowedBfr;
  bool FChoiceMade = false;  // a list was changed by hand, in this or an earlier opening
};
