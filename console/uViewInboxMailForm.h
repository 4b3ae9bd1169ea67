#pragma once
// The inbox viewer "Inbox Mail": one received SMS of the inbox grid in full,
// with buttons to the message above and below; the grid's selection and the
// page's preview follow it. Modeless, created once by the main window and
// reused; Close (or Esc) hides it. "Reply" and "Forward" do what the inbox
// page's menu items do. User-interface thread only.
//
// Rows are the inbox grid's rows, 0 for the first.

#include <QDialog>
#include <QVariant>
#include <functional>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QToolButton;
class TDmGUIDatabase;

class TViewInboxMailForm : public QDialog {
  Q_OBJECT
 public:
  TViewInboxMailForm(TDmGUIDatabase& database, QWidget* parent = nullptr);

  // Binds the viewer to the inbox grid (its model a TGridModel whose rows
  // carry TInboxMessageObj); the rows are the database module's inbox rows.
  void SetGrid(QTableView* grid);
  // Shows a row's message: selects the row in the grid, runs OnRowChanging
  // and fills the fields. False, with nothing changed, when the row is not
  // one of the inbox's records or holds no message.
  bool ShowRow(int row);
  // The row of the shown message; it follows the message when the grid's
  // rows are reloaded or sorted (-1 once the message is gone).
  int ShownRow() const { return FRow; }

  // The grid's row-change handler, run as for a row change in the grid.
  std::function<void(int oldRow, int newRow)> OnRowChanging;
  // Reply and Forward for the shown row.
  std::function<void(int row)> OnReply;
  std::function<void(int row)> OnForward;

  QLineEdit* fromField;
  QLineEdit* recievedTimeField;
  QLineEdit* serviceCenterTimeField;
  QPlainTextEdit* viewInboxMailMemo;
  QToolButton* upSpeedButton;
  QToolButton* downSpeedButton;
  QPushButton* replyButton;
  QPushButton* forwardButton;
  QPushButton* closeButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TDmGUIDatabase& FDatabase;
  QTableView* FGrid = nullptr;
  int FRow = -1;
  QVariant FShown;  // the object of the shown row: the message, whatever row it moves to (FRow follows)
};
