#pragma once
// The log viewer "Log Message": one entry of the log page in full, with
// buttons to the entry above and below; the page's selection follows it.
// Modeless, created once by the main window and reused; Close (or Esc) hides
// it and keeps its binding and row. User-interface thread only.
//
// Rows are the log model's rows, 0 for the newest entry.

#include <QDialog>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QToolButton;
class TLogTableModel;

class TViewLogMessageForm : public QDialog {
  Q_OBJECT
 public:
  explicit TViewLogMessageForm(QWidget* parent = nullptr);

  // Binds the viewer to the log grid, whose model is a TLogTableModel.
  void SetGrid(QTableView* grid);
  // Shows the entry of a row: selects that row in the grid and fills the
  // fields. False, with nothing changed, when the row holds no entry.
  bool ShowRow(int row);
  int ShownRow() const { return FRow; }

 private:
  QTableView* FGrid = nullptr;
  int FRow = -1;
  QLineEdit* timeOfEventField;
  QLineEdit* typeOfEventField;
  QPlainTextEdit* messageMemo;
  QPlainTextEdit* messageDetailsMemo;
  QToolButton* upSpeedButton;
  QToolButton* downSpeedButton;
  QPushButton* closeButton;
};
