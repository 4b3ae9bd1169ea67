#pragma once
// The inbox and outbox pages of the main window around the grids the window
// loads: a preview under each grid, the context menus (open, reply, forward,
// send again, delete, refresh), and the outbox viewer's resend and forward.
// Grid rows are tied to their messages only through their row objects, so
// any sort of the grids leaves every action on the selected messages.
// User-interface thread only.

#include <QObject>
#include <cstdint>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class TBaseForm;

// The warning shown when a command cannot reach the service's control port.
extern const char kServiceNotReachable[];

class TMessagePages : public QObject {
  Q_OBJECT
 public:
  explicit TMessagePages(TBaseForm& form);

  // The previews of a grid row (-1: none).
  void InboxPreview(int row);
  void OutboxPreview(int row);

  void OpenInboxMessage(int row);
  void OpenOutboxMessage(int row);
  void InboxReplyMenuItem();
  void InboxForwardMenuItemClick();
  void OutboxForwardMenuItem();
  void SendAgain1Click();
  void InboxDeleteMenuItemClick();
  void OutboxDeleteMenuItemClick();
  // The outbox viewer's Resend and Forward for a grid row.
  void ResendOutboxMessage(int row);
  void ForwardOutboxMessage(int row);
  // The inbox viewer's Reply and Forward for a grid row.
  void ReplyToInboxRow(int row);
  void ForwardInboxRow(int row);

  QLabel* inboxMemoInfoPanel;
  QPlainTextEdit* inboxMemo;
  QLabel* outboxMemoInfoPanel;
  QPlainTextEdit* outboxMemo;
  QMenu* inboxPopup;
  QAction* openInboxMailMenuItem;
  QAction* Reply1;
  QAction* InboxForwardMenuItem;
  QAction* InboxDeleteMenuItem;
  QAction* refreshInboxMenuItem;
  QMenu* outboxPopup;
  QAction* openOutboxMailMenuItem;
  QAction* Forward1;
  QAction* SendAgain1;
  QAction* OutboxDeleteMenuItem;
  QAction* refreshOutboxMenuItem;

 private:
  // The row objects' ids of the selected rows, top to bottom; rows without
  // a message give nothing.
  std::vector<std::int32_t> SelectedInboxIds() const;
  std::vector<std::int32_t> SelectedOutboxMessageIds() const;
  // Sends "rs" for the ids; false after the warning box when the service
  // cannot be reached.
  bool SendResend(const std::vector<std::int32_t>& messageIds);
  void ShowServiceNotReachable();

  TBaseForm& FForm;
};
