// The log page and its viewer on real log files written in the service's
// entry format, and against the running service.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "ConsoleTesting.h"
#include "LogFolder.h"
#include "RunningService.h"
#include "uControlClient.h"
#include "uGridSelection.h"
#include "uLogFile.h"
#include "uLogPage.h"
#include "uLogTableModel.h"
#include "uSettings.h"
#include "uViewLogMessageForm.h"

namespace {

using consoletesting::kLogName;
using consoletesting::Moment;
using consoletesting::TLogFolder;

QStringList Column(const TLogTableModel* model, int column) {
  QStringList texts;
  for (int row = 0; row < model->rowCount(); ++row) texts << model->data(model->index(row, column), Qt::DisplayRole).toString();
  return texts;
}

// Selects rows first..last of the grid as one range.
void SelectRange(QTableView* grid, int first, int last) {
  QItemSelection range(grid->model()->index(first, 0), grid->model()->index(last, grid->model()->columnCount() - 1));
  grid->selectionModel()->select(range, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void RightClick(QTableView* grid, int row) {
  const QRect cell = grid->visualRect(grid->model()->index(row, 1));
  emit grid->customContextMenuRequested(cell.center());
}

}  // namespace

class LogPageTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { GlobalSettings = TSettings(); }
  void cleanup() {
    // A popup opened by a right click.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->inherits("QMenu")) widget->close();
  }

  // Three complete entries and a fourth with two of its fields: three rows,
  // newest first; the fourth comes at the first refresh after it is complete;
  // two new ones at once go to rows 0 and 1.
  void showsCompleteEntriesNewestFirst() {
    TLogFolder log;
    TScriptedMessageBoxes boxes;
    TControlClient client("localhost", servicetesting::FreePort());
    TLogPage page(boxes, client);
    log.Entry(0, 0, "one");
    log.Entry(1, 1, "two");
    log.Entry(2, 2, "three");
    const std::string fourth = LogEntryText(Moment(3), 0, "four", "d");
    const size_t cut = fourth.find("four") - 1;
    log.Append(fourth.substr(0, cut));
    page.RefreshLog();
    QCOMPARE(Column(page.Model, TLogTableModel::colMessage), (QStringList{"three", "two", "one"}));
    QCOMPARE(Column(page.Model, TLogTableModel::colTime).last(), QStringLiteral("2026-03-04 05:06:07"));
    log.Append(fourth.substr(cut));
    page.RefreshLog();
    QCOMPARE(Column(page.Model, TLogTableModel::colMessage), (QStringList{"four", "three", "two", "one"}));
    log.Entry(4, 0, "five");
    log.Entry(5, 1, "six");
    page.RefreshLog();
    QCOMPARE(Column(page.Model, TLogTableModel::colMessage).mid(0, 3), (QStringList{"six", "five", "four"}));
    // A level outside 0 to 2 shows no image; the known ones do.
    log.Entry(6, 7, "seven");
    page.RefreshLog();
    QVERIFY(page.Model->data(page.Model->index(0, 0), Qt::DecorationRole).value<QIcon>().isNull());
    QVERIFY(!page.Model->data(page.Model->index(1, 0), Qt::DecorationRole).value<QIcon>().isNull());
    QCOMPARE(boxes.Shown.size(), size_t{0});
  }

  // A selection stays on its entries while new ones arrive above them.
  void selectionFollowsItsEntriesAcrossRefreshes() {
    TLogFolder log;
    TScriptedMessageBoxes boxes;
    TControlClient client("localhost", servicetesting::FreePort());
    TLogPage page(boxes, client);
    log.Entry(0, 0, "a");
    log.Entry(1, 0, "b");
    page.RefreshLog();
    SelectOnlyRow(page.logStringGrid, 1);  // "a"
    log.Entry(2, 0, "c");
    page.RefreshLog();
    QCOMPARE(SelectedRows(page.logStringGrid), std::vector<int>{2});
  }

  // The service cleared or replaced the file: the page starts again from the
  // new file; a missing file empties it; a missing folder changes nothing.
  void startsAgainOnAReplacedFile() {
    TLogFolder log;
    TScriptedMessageBoxes boxes;
    TControlClient client("localhost", servicetesting::FreePort());
    TLogPage page(boxes, client);
    for (int i = 0; i < 4; ++i) log.Entry(i, 0, "old " + std::to_string(i));
    page.RefreshLog();
    std::filesystem::remove(log.File());
    log.Entry(10, 1, "new");
    page.RefreshLog();
    QCOMPARE(Column(page.Model, TLogTableModel::colMessage), QStringList{"new"});
    std::filesystem::remove(log.File());
    page.RefreshLog();
    QCOMPARE(page.Model->rowCount(), 0);
    log.Entry(11, 0, "again");
    GlobalSettings.LogFilePath = log.Path().string() + "/absent/";
    page.RefreshLog();
    QCOMPARE(page.Model->rowCount(), 0);
    GlobalSettings.LogFilePath = log.Path().string();  // no trailing "/"
    page.RefreshLog();
    QCOMPARE(Column(page.Model, TLogTableModel::colMessage), QStringList{"again"});
  }

  // Two selected rows: two lines in grid order, each with CR LF, the level's
  // text and the details with their runs of blanks and breaks made single blanks.
  void copiesTheSelectedEntries() {
    TLogFolder log;
    TScriptedMessageBoxes boxes;
    TControlClient client("localhost", servicetesting::FreePort());
    TLogPage page(boxes, client);
    log.Entry(0, 2, "Database error", "Table\r\n  missing\tnow");
    log.Entry(1, 1, "Slow modem", "No details");
    log.Entry(2, 0, "Started", "x");
    page.RefreshLog();
    SelectRange(page.logStringGrid, 1, 2);
    page.CopytoClipboard1->trigger();
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral("2026-03-04 05:06:08 (Warning) Slow modem - No details\r\n"
                            "2026-03-04 05:06:07 (Failure) Database error - Table missing now\r\n"));
  }

  // A right click inside a range keeps it; outside it selects the row alone.
  void rightClickKeepsOrReplacesTheSelection() {
    TLogFolder log;
    TScriptedMessageBoxes boxes;
    TControlClient client("localhost", servicetesting::FreePort());
    TLogPage page(boxes, client);
    page.resize(600, 400);
    page.show();
    for (int i = 0; i < 5; ++i) log.Entry(i, 0, "e" + std::to_string(i));
    page.RefreshLog();
    SelectRange(page.logStringGrid, 1, 3);
    RightClick(page.logStringGrid, 2);
    QCOMPARE(SelectedRows(page.logStringGrid), (std::vector<int>{1, 2, 3}));
    page.logPopup->close();
    RightClick(page.logStringGrid, 4);
    QCOMPARE(SelectedRows(page.logStringGrid), std::vector<int>{4});
  }

  // The viewer shows an entry whole, steps up and down with the grid's
  // selection following, and refuses rows without an entry.
  void viewerShowsAndStepsThroughEntries() {
    TLogFolder log;
    TScriptedMessageBoxes boxes;
    TControlClient client("localhost", servicetesting::FreePort());
    TLogPage page(boxes, client);
    TViewLogMessageForm viewer;
    page.SetViewer(&viewer);
    log.Entry(0, 7, "odd level", "d0");
    log.Entry(1, 1, "Line one\r\nline two", "Details\r\nkept");
    page.RefreshLog();
    QVERIFY(!viewer.ShowRow(-1));
    QVERIFY(!viewer.ShowRow(2));
    QVERIFY(page.OpenLogMessage(0));
    QVERIFY(viewer.isVisible());
    QCOMPARE(viewer.windowTitle(), QStringLiteral("Log Message"));
    QCOMPARE(viewer.findChild<QLineEdit*>("timeOfEventField")->text(), QStringLiteral("2026-03-04 05:06:08"));
    QCOMPARE(viewer.findChild<QLineEdit*>("typeOfEventField")->text(), QStringLiteral("Warning"));
    QCOMPARE(viewer.findChild<QPlainTextEdit*>("messageMemo")->toPlainText(), QStringLiteral("Line one\nline two"));
    QCOMPARE(viewer.findChild<QPlainTextEdit*>("messageDetailsMemo")->toPlainText(), QStringLiteral("Details\nkept"));
    auto* up = viewer.findChild<QToolButton*>("upSpeedButton");
    auto* down = viewer.findChild<QToolButton*>("downSpeedButton");
    QVERIFY(!up->isEnabled());
    QVERIFY(down->isEnabled());
    down->click();
    QCOMPARE(viewer.ShownRow(), 1);
    QCOMPARE(SelectedRows(page.logStringGrid), std::vector<int>{1});
    QCOMPARE(viewer.findChild<QLineEdit*>("typeOfEventField")->text(), QStringLiteral("Unknown event code"));
    QVERIFY(up->isEnabled());
    QVERIFY(!down->isEnabled());
    viewer.findChild<QPushButton*>("closeButton")->click();
    QVERIFY(!viewer.isVisible());
  }

  // Without the service the page deletes the file itself; when that fails
  // the error box names the file and the reason.
  void clearWithoutTheServiceDeletesTheFile() {
    TLogFolder log;
    TScriptedMessageBoxes boxes;
    TControlClient client("localhost", servicetesting::FreePort());
    TLogPage page(boxes, client);
    log.Entry(0, 0, "entry");
    page.ClearLogMenuItem->trigger();
    QVERIFY(!std::filesystem::exists(log.File()));
    QCOMPARE(boxes.Shown.size(), size_t{0});
    page.ClearLogMenuItem->trigger();  // nothing there: nothing to report
    QCOMPARE(boxes.Shown.size(), size_t{0});
    // A folder where the file should be cannot be deleted as a file, not even by root.
    std::filesystem::create_directory(log.File());
    page.ClearLogMenuItem->trigger();
    QCOMPARE(boxes.Shown.size(), size_t{1});
    QCOMPARE(boxes.Shown[0].Type, TMsgDlgType::mtError);
    QCOMPARE(boxes.Shown[0].Text,
             QString::fromStdString("Unable to clear logfile.\r\nKavrelo inteface was unable to connect to the "
                                    "service (tcp winsock connection),\r\nAttempt to clear logfile directly from "
                                    "interface failed with the following message:\r\n" +
                                    log.File() + ": Is a directory"));
    QVERIFY(std::filesystem::exists(log.File()));
  }

  // No folder in the settings: the page reads, and without the service
  // deletes, the log in the root's log/ folder, where the service writes it.
  void anEmptyLogFolderIsTheRootsLogFolder() {
    kavrelo::testing::TTempRoot root("logpage-root");
    std::filesystem::create_directory(root.Path() / "log");
    const std::string file = (root.Path() / "log" / "KavreloLog.txt").string();
    std::ofstream(file, std::ios::binary) << LogEntryText(Moment(), 2, "in the root", "No details");
    GlobalSettings.LogFilePath = "";
    TScriptedMessageBoxes boxes;
    TControlClient client("localhost", servicetesting::FreePort());
    TLogPage page(boxes, client);
    page.RefreshLog();
    QCOMPARE(Column(page.Model, TLogTableModel::colMessage), QStringList{"in the root"});
    page.ClearLogMenuItem->trigger();
    QVERIFY(!std::filesystem::exists(file));
    QCOMPARE(boxes.Shown.size(), size_t{0});
  }

  // Against the running service: the page shows the log it writes, "cl"
  // makes the service clear it, and the next refresh shows the new file.
  void clearThroughTheRunningService() {
    consoletesting::TRunningService service;
    QVERIFY(service.Running());
    QVERIFY(service.Rig().WaitForLog("Kavrelo Service started"));
    GlobalSettings.LogFilePath = service.Rig().LogFile().parent_path().string();
    TScriptedMessageBoxes boxes;
    TControlClient client;
    TLogPage page(boxes, client);
    page.RefreshLog();
    const auto written = service.Rig().LogEntries();
    QCOMPARE(page.Model->rowCount(), static_cast<int>(written.size()));
    QCOMPARE(page.Model->Record(0)->MessageText, written.back().Message);
    page.ClearLogMenuItem->trigger();
    QVERIFY(servicetesting::Eventually([&] { return service.Rig().Logged("Kavrelo Service started") == 0; }));
    page.RefreshLog();
    for (int row = 0; row < page.Model->rowCount(); ++row)
      QVERIFY(page.Model->Record(row)->MessageText != "Kavrelo Service started");
    QCOMPARE(boxes.Shown.size(), size_t{0});
  }

};

QTEST_MAIN(LogPageTest)
#include "logpage_test.moc"
