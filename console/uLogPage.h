#pragma once
// The log page: the service's log as a list, newest entry first, kept current
// by reading only what was added since the last refresh (uLogCache.h), with
// its popup menu: open an entry in the log viewer, copy entries to the
// clipboard, clear the log (through the service's "cl", or by deleting the
// file when the service cannot be reached), refresh.
// User-interface thread only.

#include <QWidget>
#include <string>

#include "uLogCache.h"

class QAction;
class QMenu;
class QTableView;
class TControlClient;
class TLogTableModel;
class TMessageBoxes;
class TViewLogMessageForm;

class TLogPage : public QWidget {
  Q_OBJECT
 public:
  TLogPage(TMessageBoxes& boxes, TControlClient& client, QWidget* parent = nullptr);

  // The viewer that "Open" and a double click show entries in.
  void SetViewer(TViewLogMessageForm* viewer);

  // Reads what was added to the log file in the folder LogFilePath of the
  // settings. A missing folder changes nothing; a missing file empties the
  // list; a file that cannot be read changes nothing and shows no box (the
  // refresh repeats every second).
  void RefreshLog();
  // Forgets every entry and the read position (start-up).
  void Reset();

  // Shows the entry of a row in the viewer, modeless and focused; false when
  // the row holds no entry.
  bool OpenLogMessage(int row);
  // Every selected entry, top to bottom, as one line each, on the clipboard.
  void CopytoClipboard1Click();
  // The service clears its log; without the service the file is deleted here.
  void ClearLogMenuItemClick();
  // The text CopytoClipboard1Click puts on the clipboard.
  QString SelectionText() const;

  QTableView* logStringGrid;
  TLogTableModel* Model;
  QMenu* logPopup;
  QAction* OpenMenuItem;
  QAction* CopytoClipboard1;
  QAction* ClearLogMenuItem;
  QAction* RefreshMenuItem;

  const TLogCache& Cache() const { return FCache; }

 private:
  TMessageBoxes& FBoxes;
  TControlClient& FClient;
  TViewLogMessageForm* FViewer = nullptr;
  TLogCache FCache;
};
