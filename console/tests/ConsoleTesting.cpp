/*
 * Helpers for console tests. PerformSteps turns step strings into key presses, typed text or a
 * pick in a combo box's popup list. TScriptedMessageBoxes records each message box and replies
 * from a queue of answers. TConsoleRig prepares a SQLite database and the settings, optionally
 * creates the tables, and can fill them with demo rows. It then starts the real main window wired
 * to the scripted boxes.
 */
#include "ConsoleTesting.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QTest>

#include <ctime>

#include "uCreateTables.h"
#include "uDateTime.h"
#include "uKavreloBaseForm.h"
#include "uSettings.h"

namespace odbc = platform::odbc;

void PerformSteps(const QStringList& steps, QComboBox* countries) {
  for (const QString& step : steps) {
    // The focus is looked up again for every step, so a Tab that moves the focus sends the next
    // step to the new widget. A step with nothing focused fails the test, naming the step.
    QWidget* focus = QApplication::focusWidget();
    QVERIFY2(focus != nullptr, qPrintable(step));
    if (step == "<Tab>") {
      QTest::keyClick(focus, Qt::Key_Tab);
    } else if (step == "<Backtab>") {
      QTest::keyClick(focus, Qt::Key_Backtab, Qt::ShiftModifier);
    } else if (step == "<Return>") {
      QTest::keyClick(focus, Qt::Key_Return);
    } else if (step.startsWith("<Down*") || step.startsWith("<Up*")) {
      const Qt::Key key = step.startsWith("<Down") ? Qt::Key_Down : Qt::Key_Up;
      // The count sits between '*' and the closing '>'. For "<Down*3>", section gives "3>",
      // chopped gives "3", so there are three presses; a count that does not parse gives 0 and no
      // press.
      const int count = step.section('*', 1).chopped(1).toInt();
      for (int i = 0; i < count; ++i) QTest::keyClick(focus, key);
    } else if (step.startsWith("<Mouse>")) {
      // mid(7) skips the seven characters of "<Mouse>". An item text not in the combo box fails
      // the test.
      const int row = countries->findText(step.mid(7));
      QVERIFY2(row >= 0, qPrintable(step));
      // The popup appears asynchronously, so the click waits until the list is visible. Scrolling
      // first puts the row's rectangle inside the viewport.
      countries->showPopup();
      QAbstractItemView* list = countries->view();
      QTRY_VERIFY(list->isVisible());
      const QModelIndex index = countries->model()->index(row, 0);
      list->scrollTo(index);
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
      QTRY_VERIFY(!list->isVisible());
    } else {
      QTest::keyClicks(focus, step);
    }
  }
}

// Each box is recorded before it is answered, so tests can check even unscripted boxes. Answers
// are used in the order they were queued.
TModalResult TScriptedMessageBoxes::MessageDlg(QWidget*, TMsgDlgType type, const QString& text,
                                               TMsgDlgButtons buttons) {
  Shown.push_back({type, text, buttons});
  if (FAnswers.empty()) {
    ++Unexpected;
    return TModalResult::mrCancel;
  }
  const TModalResult answer = FAnswers.front();
  FAnswers.pop_front();
  return answer;
}

// Settings are reset to their defaults first. dsEmpty and dsTables store the database's connection
// string; dsNoDataSource leaves none. Only dsTables creates the schema, and a failure there throws
// out of the constructor.
TConsoleRig::TConsoleRig(TDatabaseState state) {
  FDatabase = odbc::testing::NewSqliteDatabase();
  GlobalSettings = TSettings();
  if (state != dsNoDataSource) {
    GlobalSettings.ConnectionString = FDatabase->ConnectionString();
    WriteSettings();
  }
  if (state == dsTables) {
    std::string error;
    if (!CreateTables(Db(), MatchDatabaseKind("SQLite3"), error)) throw std::runtime_error(error);
  }
}

TConsoleRig::~TConsoleRig() { FDb.Close(); }

odbc::Connection& TConsoleRig::Db() {
  // The connection is opened on first use and then reused, so all callers share it.
  if (!FDb.IsOpen()) FDb.Open(FDatabase->ConnectionString());
  return FDb;
}

void TConsoleRig::FillDemoData() {
  odbc::Connection& db = Db();
  // Timestamps are relative to the present. at(10) is ten minutes ago, so inbox row i is received
  // 10, 20, 30 or 40 minutes back.
  const std::time_t now = std::time(nullptr);
  auto at = [now](int minutesAgo) { return odbc::DateTime{DateTimeText(now - minutesAgo * 60)}; };
  const char* inbox[][2] = {{"4512345678", "Meeting moved to 14:00, room 3"},
                            {"4587654321", "STATUS"},
                            {"4522334455", "Server rack B reports high temperature\nPlease check"},
                            {"4599887766", "Thanks, received."}};
  // The service-center stamps differ only in a single minute digit, 0 to 3, which stays one digit
  // because i is below 10.
  for (int i = 0; i < 4; ++i)
    db.Execute("INSERT INTO IncommingMessages (ID, PhoneNumber, Body, ServiceCenterTimeStamp, ReceiveTimeStamp) "
               "VALUES (?, ?, ?, ?, ?)",
               {std::int64_t{i + 1}, std::string(inbox[i][0]), std::string(inbox[i][1]),
                std::string("26/12/14 08:0") + std::to_string(i) + ":00+04", at(10 * (i + 1))});
  struct {
    const char* from;
    const char* phone;
    const char* body;
    int status;
  } outbox[] = {{"operations@example.org", "4512345678", "Backup finished without errors", 2},
                {"Kavrelo Interface", "4587654321", "Gate code changed to 4711", 1},
                {"alerts@example.org", "4522334455", "Disk /var 91% full on db01", 0},
                {"alerts@example.org", "4599887766", "Link down: branch office", 1042},
                {"hr@example.org", "4511223344", "Reminder: fire drill tomorrow 10:00", 10}};
  // Outgoing IDs start at 0, while MessageID and the history's OutgoingMessageID both use i+1.
  // Each status row copies its message's status and time.
  for (int i = 0; i < 5; ++i) {
    db.Execute("INSERT INTO OutgoingMessages (ID, MessageID, RefID, GroupID, IndexNumber, FromAddress, PhoneNumber, "
               "Body, Status, StatusTime, SequenceCriteria, MailCommands) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, '')",
               {std::int64_t{i}, std::int64_t{i + 1}, std::to_string(20 + i), std::int64_t{i + 1}, std::int64_t{0},
                std::string(outbox[i].from), std::string(outbox[i].phone), std::string(outbox[i].body),
                std::int64_t{outbox[i].status}, at(7 * (i + 1))});
    db.Execute("INSERT INTO MessageStatus (ID, OutgoingMessageID, Status, StatusTime) VALUES (?, ?, ?, ?)",
               {std::int64_t{i + 1}, std::int64_t{i + 1}, std::int64_t{outbox[i].status}, at(7 * (i + 1))});
  }
  const char* users[][4] = {{"anna", "anna@example.org", "+4512345678", "Anna Berg"},
                            {"bo", "bo@example.org", "+4587654321", "Bo Lund"},
                            {"carl", "", "+4522334455", "Carl O'Neill"}};
  for (int i = 0; i < 3; ++i)
    db.Execute("INSERT INTO Users VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               {std::int64_t{i + 1}, std::string(users[i][0]), std::string(users[i][1]), std::string(users[i][2]),
                std::string(users[i][3]), at(1000 - i), std::int64_t{i % 2}, std::int64_t{1}});
  db.Execute("INSERT INTO Groups VALUES (1, 'ops', 'Operations on call', ?, 1, 0)", {at(900)});
  db.Execute("INSERT INTO Groups VALUES (2, 'all', 'Everybody', ?, 0, 1)", {at(800)});
  for (auto [group, user] : {std::pair{1, 1}, {1, 3}, {2, 1}, {2, 2}, {2, 3}})
    db.Execute("INSERT INTO GroupRef VALUES (?, ?)", {std::int64_t{group}, std::int64_t{user}});
  const char* commands[][3] = {{"STATUS", "/usr/local/bin/gateway-status", "%phone%"},
                               {"REBOOT", "/usr/local/sbin/reboot-router", "--router branch"},
                               {"*", "/usr/local/bin/log-sms", "%phone% %message%"}};
  // Only the third command ("*") gets startup state 3, and only the second (REBOOT) gets
  // permission state 1. The others get 0 and -1.
  for (int i = 0; i < 3; ++i)
    db.Execute("INSERT INTO Commands (commandId, commandAlias, commandExecutable, commandArguments, startupState, "
               "permissionState, executionsId, createdDateTime) VALUES (?, ?, ?, ?, ?, ?, -1, ?)",
               {std::int64_t{i + 1}, std::string(commands[i][0]), std::string(commands[i][1]),
                std::string(commands[i][2]), std::int64_t{i == 2 ? 3 : 0}, std::int64_t{i == 1 ? 1 : -1}, at(600 - i)});
  db.Execute("INSERT INTO CommandPermissions VALUES (2, 1)");
}

std::unique_ptr<TBaseForm> TConsoleRig::StartConsole() {
  auto form = std::make_unique<TBaseForm>(Boxes);
  form->FormCreate();
  form->show();
  return form;
}
