#pragma once
// What the console's tests share: message boxes the test answers, and a
// console rig (a temporary root with its settings store, an isolated ODBC
// configuration and a SQLite database) on which the real main window runs.

#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Odbc.h"
#include "OdbcTesting.h"
#include "TempFolder.h"
#include "uMessageBoxes.h"

class QComboBox;
class TBaseForm;

// Keys and clicks as an administrator enters them, each on the widget with the
// focus: "<Tab>", "<Backtab>", "<Return>", "<Down*N>" and "<Up*N>" (N presses)
// are keys, "<Mouse>Name" picks the item Name from the open list of
// `countries`, anything else is typed. Fails the running test at a step it
// cannot take.
void PerformSteps(const QStringList& steps, QComboBox* countries);

// Boxes answered from a script. Every box shown is recorded; a box for which
// no answer is queued is answered with Cancel (and counted as unexpected).
class TScriptedMessageBoxes : public TMessageBoxes {
 public:
  struct TShownBox {
    TMsgDlgType Type;
    QString Text;
    TMsgDlgButtons Buttons;
  };

  // Queues the answer to the next box.
  void Answer(TModalResult answer) { FAnswers.push_back(answer); }
  TModalResult MessageDlg(QWidget* owner, TMsgDlgType type, const QString& text, TMsgDlgButtons buttons) override;

  std::vector<TShownBox> Shown;
  int Unexpected = 0;

 private:
  std::deque<TModalResult> FAnswers;
};

// A root, an ODBC configuration of its own and a SQLite database for one test.
// The settings store names the database unless WithoutDatabase is asked for.
class TConsoleRig : platform::odbc::testing::IsolatedOdbc {
 public:
  enum TDatabaseState { dsNoDataSource, dsEmpty, dsTables };
  explicit TConsoleRig(TDatabaseState state = dsTables);
  ~TConsoleRig();

  const kavrelo::testing::TTempRoot& Root() const { return FRoot; }
  std::string ConnectionString() const { return FDatabase->ConnectionString(); }
  // A connection of the test's own to the database.
  platform::odbc::Connection& Db();

  // Demo rows: inbox and outbox messages with their status history, users,
  // groups with members, commands with permissions.
  void FillDemoData();

  // A main window over the rig, started (FormCreate) and shown; its boxes
  // are the rig's Boxes.
  std::unique_ptr<TBaseForm> StartConsole();

  TScriptedMessageBoxes Boxes;

 private:
  kavrelo::testing::TTempRoot FRoot{"console"};
  std::unique_ptr<platform::odbc::testing::TestDatabase> FDatabase;
  platform::odbc::Connection FDb;
};
