#pragma once
// "Create Kavrelo Tables": chooses the dialect from the ODBC driver of the
// configured data source and creates the eight tables over a connection
// opened with the saved connection string.

#include <QDialog>

#include "Odbc.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class TMessageBoxes;

class TCreateTablesDialog : public QDialog {
  Q_OBJECT
 public:
  TCreateTablesDialog(TMessageBoxes& boxes, QWidget* parent);

  void FillSupportedDrivers();
  void AutoDetectDriver();
  void UpdateSupportIndicator();
  void createButtonClick();
  // Runs the eight statements of the selected kind; shows the outcome. The
  // connection is closed again after every attempt, so the next one opens
  // with the connection string saved then.
  bool CreateTables();

  int SelectedDriverKind() const { return FSelectedDriverKind; }

  QComboBox* driversCombo;
  QToolButton* autoDetectSpeedButton;
  QCheckBox* showSupportedCheckbox;
  QLabel* supportedImage;
  QLabel* supportedInfoLabel;
  QPushButton* createButton;
  QPushButton* cancelButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FillDrivers(bool supportedOnly);
  void driversComboChange();

  TMessageBoxes& FBoxes;
  int FSelectedDriverKind = -1;
};
