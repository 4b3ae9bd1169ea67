#pragma once
// The outbox viewer "Outbox Mail": one outgoing message of the outbox grid in
// full with its status history, buttons to the message above and below, and
// Forward and Resend, which call back into the main window. Modeless, created
// once and reused; Close (or Esc) hides it. User-interface thread only.
//
// Rows are the outbox grid's rows, 0 for the first.

#include <QDialog>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <string>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QToolButton;
class TDmGUIDatabase;
class TGridModel;
class TMessageBoxes;

class TViewOutboxMailForm : public QDialog {
  Q_OBJECT
 public:
  TViewOutboxMailForm(TDmGUIDatabase& database, TMessageBoxes& boxes, QWidget* parent = nullptr);

  // Binds the viewer to the outbox grid (rows carrying TOutboxMessageObj);
  // the rows are the database module's outbox rows, the history is read on
  // its connection.
  void SetGrid(QTableView* grid);
  // As the inbox viewer; also remembers the MessageID and, while the history
  // shows, reloads it.
  bool ShowRow(int row);
  // The row of the shown message; it follows the message when the grid's
  // rows are reloaded or sorted (-1 once the message is gone).
  int ShownRow() const { return FRow; }
  // Rereads the status history of a MessageID, newest first. A database
  // failure shows an error box with its text and leaves the history empty.
  void LoadMessageStatus(std::int32_t messageId);
  // Shows or hides the status history; showing reloads it.
  void SetStatusDetailsShown(bool shown);
  bool StatusDetailsShown() const { return FStatusDetailsShown; }

  std::function<void(int oldRow, int newRow)> OnRowChanging;
  // The main window's resend and forward of the shown row.
  std::function<void(int row)> OnResend;
  std::function<void(int row)> OnForward;

  QLineEdit* fromField;
  QLineEdit* toField;
  QLineEdit* commandsField;
  QLineEdit* statusField;
  QLineEdit* statusTimeField;
  QPlainTextEdit* viewOutboxMailMemo;
  QWidget* statusDetailsPanel;
  QTableView* messageStatusStringGrid;
  TGridModel* MessageStatusModel;
  QToolButton* statusDetailsSpeedButton;
  QToolButton* upSpeedButton;
  QToolButton* downSpeedButton;
  QPushButton* forwardButton;
  QPushButton* ResendButton;
  QPushButton* closeButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ResendButtonClick();
  // The MessageID of the row object of the shown row; -1 when none.
  std::int32_t ShownMessageId() const;

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  QTableView* FGrid = nullptr;
  int FRow = -1;
  QVariant FShown;  // the object of the shown row: the message, whatever row it moves to (FRow follows)
  std::int32_t FMessageId = -1;
  bool FStatusDetailsShown = true;
};
