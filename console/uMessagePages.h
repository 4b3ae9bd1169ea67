#pragma once
// The inbox and outbox pages of the main window: the two grids with their
// loaders, a preview under each grid, the context menus (open, reply, forward,
// send again, delete, refresh), and the viewers' reply, resend and forward.
// Grid rows are tied to their messages only through their row objects, so
// any sort of the grids leaves every action on the selected messages. A reply
// or forward is handed to the main window, which owns the Send SMS dialog.
// User-interface thread only.

#include <QObject>
#include <cstdint>
#include <string>
#include <vector>

#include "uGridModel.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTableView;
class QWidget;
class TControlClient;
class TDmGUIDatabase;
class TMessageBoxes;
class TViewInboxMailForm;
class TViewOutboxMailForm;

// The warning shown when a command cannot reach the service's control port.
extern const char kServiceNotReachable[];

class TMessagePages : public QObject {
  Q_OBJECT
 public:
  // Fills the two pages (each with a vertical layout, its header on top).
  TMessagePages(TDmGUIDatabase& database, TMessageBoxes& boxes, TControlClient& client, QWidget* inboxTab,
                QWidget* outboxTab);

  // The viewers the pages open; created by the start-up after the pages.
  void SetViewers(TViewInboxMailForm* inbox, TViewOutboxMailForm* outbox);

  static std::vector<TGridColumn> InboxColumns();
  static std::vector<TGridColumn> OutboxColumns();

  // Reload a grid from the database module; the inbox then previews its top
  // selected row.
  void RefreshInbox();
  void RefreshOutbox();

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

  QTableView* inboxStringGrid;
  QTableView* outboxStringGrid;
  TGridModel* InboxModel;
  TGridModel* OutboxModel;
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

signals:
  // The Send SMS dialog, prepared as a reply to the number or as a forward
  // of the text, then shown.
  void ReplyRequested(const std::string& phoneNumber);
  void ForwardRequested(const std::string& text);

 private:
  // The row objects' ids of the selected rows, top to bottom; rows without
  // a message give nothing.
  std::vector<std::int32_t> SelectedInboxIds() const;
  std::vector<std::int32_t> SelectedOutboxMessageIds() const;
  // Sends "rs" for the ids; false after the warning box when the service
  // cannot be reached.
  bool SendResend(const std::vector<std::int32_t>& messageIds);
  void ShowServiceNotReachable();
  QWidget* DialogOwner() const;

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  TControlClient& FClient;
  QWidget* FInboxTab;
  TViewInboxMailForm* FInboxViewer = nullptr;
  TViewOutboxMailForm* FOutboxViewer = nullptr;
};
