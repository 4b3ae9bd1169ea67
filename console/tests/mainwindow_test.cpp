// The real main window under the offscreen platform, against a real SQLite
// database: start-up in its three situations, the tree with its pages and
// headers, the grids and their order, the status bar against the store.

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>

#include "ConsoleTesting.h"
#include "uCreateTablesDialog.h"
#include "uDatabaseSetupDialog.h"
#include "uGridObjects.h"
#include "uCommandsPage.h"
#include "uKavreloBaseForm.h"
#include "uLogFile.h"
#include "uLogPage.h"
#include "uLogTableModel.h"
#include "uMessagePages.h"
#include "uSettings.h"
#include "uStatusPanels.h"
#include "uDateTime.h"
#include "uStoreAccess.h"
#include "RootAccess.h"
#include "TempFolder.h"

#include <unistd.h>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

// Runs `act` on the next modal dialog of that class once it is shown (from
// within its exec), polling the event loop.
template <class TDialog>
void WhenShown(std::function<void(TDialog*)> act) {
  auto* timer = new QTimer();
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
    if (auto* dialog = qobject_cast<TDialog*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(dialog);
    }
  });
  timer->start();
}

QStringList Column(const TGridModel* model, int column) {
  QStringList texts;
  for (int row = 0; row < model->rowCount(); ++row) texts << model->Text(row, column);
  return texts;
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  // No data source and No to the offer: every grid shows the message row and
  // "Create Tables" is disabled.
  void startWithoutDataSource() {
    TConsoleRig rig(TConsoleRig::dsNoDataSource);
    rig.Boxes.Answer(TModalResult::mrNo);
    auto form = rig.StartConsole();
    QCOMPARE(rig.Boxes.Shown.size(), size_t{1});
    QCOMPARE(rig.Boxes.Shown[0].Type, TMsgDlgType::mtInformation);
    QCOMPARE(rig.Boxes.Shown[0].Buttons, TMsgDlgButtons{mbYes | mbNo});
    QCOMPARE(rig.Boxes.Shown[0].Text,
             QStringLiteral("Kavrelo was unable to connect to database!\r\nWould you like to configure your database "
                            "connection?"));
    QVERIFY(form->isVisible());
    QCOMPARE(form->windowTitle(), QStringLiteral("Kavrelo 3.0"));
    QCOMPARE(form->SelectedFeature(), int{fnInbox});
    QCOMPARE(form->MainPageControl->currentWidget(), form->InboxTab);
    QCOMPARE(form->MessagePages->InboxModel->rowCount(), 1);
    QCOMPARE(form->MessagePages->InboxModel->Text(0, 0), QStringLiteral("Not connected to database..."));
    QVERIFY(!form->MessagePages->InboxModel->Object(0).isValid());
    // The message row spans the grid, so its text is readable whole.
    QCOMPARE(form->MessagePages->inboxStringGrid->columnSpan(0, 0), form->MessagePages->InboxModel->columnCount());
    form->SelectFeature(fnOutbox);
    QCOMPARE(form->MessagePages->OutboxModel->Text(0, 0), QStringLiteral("Not connected to database..."));
    QCOMPARE(form->CommandsPage->CommandsModel->Text(0, 0), QStringLiteral("Not connected to database..."));
    QVERIFY(!form->createTablesMenuItem->isEnabled());
    // The command operations act on no row.
    form->SelectFeature(fnCommands);
    form->CommandsPage->EditCommand();
    QCOMPARE(rig.Boxes.Shown.size(), size_t{1});
  }

  // Yes to the offer shows the data-source dialog; closing it leaves the
  // console unconnected, as before.
  void startWithoutDataSourceOffersTheSetup() {
    TConsoleRig rig(TConsoleRig::dsNoDataSource);
    rig.Boxes.Answer(TModalResult::mrYes);
    rig.Boxes.Answer(TModalResult::mrOK);  // "No ODBC datasources found!"
    bool shown = false;
    WhenShown<TDatabaseSetupDialog>([&](TDatabaseSetupDialog* dialog) {
      shown = true;
      dialog->CancelBtn->click();
    });
    auto form = rig.StartConsole();
    QVERIFY(shown);
    QCOMPARE(rig.Boxes.Shown.size(), size_t{2});
    QVERIFY(rig.Boxes.Shown[1].Text.startsWith(QStringLiteral("No ODBC datasources found!")));
    QVERIFY(!form->createTablesMenuItem->isEnabled());
  }

  // An empty database: the console offers the tables; No leaves "Create
  // Tables" enabled for later.
  void startWithEmptyDatabaseDeclined() {
    TConsoleRig rig(TConsoleRig::dsEmpty);
    rig.Boxes.Answer(TModalResult::mrNo);
    auto form = rig.StartConsole();
    QCOMPARE(rig.Boxes.Shown.size(), size_t{1});
    QCOMPARE(rig.Boxes.Shown[0].Type, TMsgDlgType::mtConfirmation);
    QCOMPARE(rig.Boxes.Shown[0].Text, QStringLiteral("Kavrelo was unable to locate the required tables in the "
                                                     "specified database\r\nWould you like to create these tables now?"));
    QVERIFY(form->createTablesMenuItem->isEnabled());
    QCOMPARE(form->MessagePages->InboxModel->Text(0, 0), QStringLiteral("Not connected to database..."));
  }

  // Yes and a cancelled dialog: still enabled.
  void startWithEmptyDatabaseCancelled() {
    TConsoleRig rig(TConsoleRig::dsEmpty);
    rig.Boxes.Answer(TModalResult::mrYes);
    rig.Boxes.Answer(TModalResult::mrOK);  // the driver detection
    WhenShown<TCreateTablesDialog>([](TCreateTablesDialog* dialog) { dialog->cancelButton->click(); });
    auto form = rig.StartConsole();
    QCOMPARE(rig.Boxes.Unexpected, 0);
    QVERIFY(form->createTablesMenuItem->isEnabled());
  }

  // Yes and Create: the tables are made, the lists open empty and "Create
  // Tables" is disabled.
  void startWithEmptyDatabaseCreatesTheTables() {
    TConsoleRig rig(TConsoleRig::dsEmpty);
    rig.Boxes.Answer(TModalResult::mrYes);
    rig.Boxes.Answer(TModalResult::mrOK);  // "Driver detected successfully!..."
    rig.Boxes.Answer(TModalResult::mrOK);  // "Successfully created tables!"
    QString detected;
    WhenShown<TCreateTablesDialog>([&](TCreateTablesDialog* dialog) {
      detected = dialog->driversCombo->currentText();
      QVERIFY(dialog->createButton->isEnabled());
      dialog->createButton->click();
    });
    auto form = rig.StartConsole();
    QCOMPARE(detected, QStringLiteral("SQLite3"));
    QCOMPARE(rig.Boxes.Unexpected, 0);
    QCOMPARE(rig.Boxes.Shown.size(), size_t{3});
    QVERIFY(rig.Boxes.Shown[1].Text.startsWith(QStringLiteral("Driver detected successfully!\r\nThe ODBC driver "
                                                                "'SQLite3', was matched")));
    QCOMPARE(rig.Boxes.Shown[2].Text, QStringLiteral("Successfully created tables!"));
    QVERIFY(!form->createTablesMenuItem->isEnabled());
    QCOMPARE(form->MessagePages->InboxModel->Text(0, 0), QStringLiteral("No messages to display..."));
    form->SelectFeature(fnOutbox);
    QCOMPARE(form->MessagePages->OutboxModel->Text(0, 0), QStringLiteral("No messages to display..."));
    QCOMPARE(form->CommandsPage->CommandsModel->Text(0, 0), QStringLiteral("No commands to display..."));
  }

  // A filled database: the grids hold the rows, newest first, and each row
  // carries its ids.
  void startWithFilledDatabase() {
    TConsoleRig rig;
    rig.FillDemoData();
    auto form = rig.StartConsole();
    QCOMPARE(rig.Boxes.Shown.size(), size_t{0});
    QVERIFY(!form->createTablesMenuItem->isEnabled());
    QCOMPARE(form->MessagePages->InboxModel->rowCount(), 4);
    QCOMPARE(Column(form->MessagePages->InboxModel, 1),
             (QStringList{"4512345678", "4587654321", "4522334455", "4599887766"}));  // received newest first
    QCOMPARE(form->MessagePages->InboxModel->Object(0).value<TInboxMessageObj>().ID, 1);
    // The first line of a message of several lines.
    QCOMPARE(form->MessagePages->InboxModel->data(form->MessagePages->InboxModel->index(2, 2)).toString(),
             QStringLiteral("Server rack B reports high temperature"));
    QVERIFY(form->MessagePages->InboxModel->Text(0, 0).contains(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")));

    form->SelectFeature(fnOutbox);
    QCOMPARE(form->MessagePages->OutboxModel->rowCount(), 5);
    QCOMPARE(Column(form->MessagePages->OutboxModel, 3),
             (QStringList{"Acknowledgment received", "Message sent", "Mail received", "Could not send message",
                          "Resending message"}));
    const auto first = form->MessagePages->OutboxModel->Object(0).value<TOutboxMessageObj>();
    QCOMPARE(first.ID, 0);
    QCOMPARE(first.MessageID, 1);
    QVERIFY(form->MessagePages->OutboxModel->Text(0, 2).contains(
        QRegularExpression("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d$")));

    form->SelectFeature(fnCommands);
    QCOMPARE(Column(form->CommandsPage->CommandsModel, 0), (QStringList{"*", "REBOOT", "STATUS"}));  // alias ascending
    QCOMPARE(Column(form->CommandsPage->CommandsModel, 3), (QStringList{"Hidden", "Normal", "Normal"}));
  }

  // A header click sorts by value: numbers as numbers, times as times.
  void gridsSortByValue() {
    TConsoleRig rig;
    rig.FillDemoData();
    // Two rows whose "dd/mm/yyyy" texts sort against their times.
    for (const auto& [id, time] : {std::pair{10, "2024-12-15 10:00:00"}, {11, "2025-01-02 10:00:00"}})
      rig.Db().Execute("INSERT INTO OutgoingMessages (ID, MessageID, GroupID, IndexNumber, FromAddress, PhoneNumber, "
                       "Body, Status, StatusTime) VALUES (?, ?, 9, 0, 'old@example.org', ?, 'old', 2, ?)",
                       {std::int64_t{id}, std::int64_t{id}, "45000000" + std::to_string(id),
                        platform::odbc::DateTime{time}});
    auto form = rig.StartConsole();
    form->SelectFeature(fnOutbox);
    QHeaderView* header = form->MessagePages->outboxStringGrid->horizontalHeader();
    // Status by its number: 0, 1, 1, 2, 10, 1042 would read 0, 1, 10, 1042, 2 as text.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(3) + 5, 5));
    QCOMPARE(form->MessagePages->OutboxModel->SortColumn(), 3);
    QStringList statuses = Column(form->MessagePages->OutboxModel, 3);
    if (form->MessagePages->OutboxModel->SortOrder() == Qt::DescendingOrder)
      std::reverse(statuses.begin(), statuses.end());
    QCOMPARE(statuses, (QStringList{"Mail received", "Message sent", "Acknowledgment received",
                                     "Acknowledgment received", "Acknowledgment received", "Resending message",
                                     "Could not send message"}));
    // Status time by the moment, not by its "dd/mm/yyyy" text.
    form->MessagePages->OutboxModel->sort(2, Qt::AscendingOrder);
    QStringList phones = Column(form->MessagePages->OutboxModel, 1);
    QCOMPARE(phones, (QStringList{"4500000010", "4500000011", "4511223344", "4599887766", "4522334455", "4587654321",
                                  "4512345678"}));
    // The selection stays on its row through a sort.
    form->MessagePages->outboxStringGrid->selectRow(0);
    const QVariant selected = form->MessagePages->OutboxModel->Object(0);
    form->MessagePages->OutboxModel->sort(2, Qt::DescendingOrder);
    const int row = form->MessagePages->outboxStringGrid->selectionModel()->selectedRows().value(0).row();
    QCOMPARE(form->MessagePages->OutboxModel->Object(row), selected);
    QCOMPARE(row, 6);
    // A reload keeps the sort the administrator chose.
    form->MessagePages->RefreshOutbox();
    QCOMPARE(Column(form->MessagePages->OutboxModel, 1).first(), QStringLiteral("4512345678"));
  }

  // Every node of the tree: its main page, sub-page and header.
  void everyNodeShowsItsPage() {
    TConsoleRig rig;
    rig.FillDemoData();
    auto form = rig.StartConsole();
    struct Case {
      int node;
      QWidget* page;
      QWidget* subPage;
      QLabel* header;
      const char* caption;
    };
    const Case cases[] = {
        {fnInbox, form->InboxTab, nullptr, form->Panel1, "  [Inbox]"},
        {fnOutbox, form->OutboxTab, nullptr, form->MainTopPanel, "  [Outbox]"},
        {fnAccounts, form->AccountsTab, form->UserRootTab, form->AccountsPanel, "  [Accounts]"},
        {fnUsers, form->AccountsTab, form->UsersTab, form->AccountsPanel, "  [Accounts] - [Users]"},
        {fnGroups, form->AccountsTab, form->AliasesTab, form->AccountsPanel, "  [Accounts] - [Groups]"},
        {fnSettings, form->SettingsTab, form->SettingsRootTab, form->SettingsTopPanel, "  [Settings]"},
        {fnDatabase, form->SettingsTab, form->DatabaseTab, form->SettingsTopPanel, "  [Settings] - [Database]"},
        {fnSmtp, form->SettingsTab, form->SmtpTab, form->SettingsTopPanel, "  [Settings] - [Smtp]"},
        {fnCommandSettings, form->SettingsTab, form->CommandSettingsTab, form->SettingsTopPanel,
         "  [Settings] - [Commands]"},
        {fnModem, form->SettingsTab, form->ModemsTab, form->SettingsTopPanel, "  [Settings] - [Modem]"},
        {fnMessages, form->SettingsTab, form->messageSetupTab, form->SettingsTopPanel, "  [Settings] - [Messages]"},
        {fnMessageFormat, form->SettingsTab, form->FormatTab, form->SettingsTopPanel,
         "  [Settings] - [Message Format]"},
        {fnLogSettings, form->SettingsTab, form->LogSettingsTab, form->SettingsTopPanel, "  [Settings] - [Log]"},
        {fnCommands, form->CommandsTab, nullptr, form->Panel24, "  [Commands]"},
        {fnLog, form->LogTab, nullptr, form->Panel4, "  [Log]"},
    };
    QCOMPARE(std::size(cases), size_t{fnNodeCount});
    // In reverse as well, so no page is shown only because it was the last one.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
        form->SelectFeature(c.node);
        QCOMPARE(form->SelectedFeature(), c.node);
        QCOMPARE(form->MainPageControl->currentWidget(), c.page);
        QCOMPARE(c.header->text(), QString::fromLatin1(c.caption));
        if (c.subPage) QVERIFY(c.subPage->isVisible());
        QVERIFY(c.page->isVisible());
      }
    }
    // The tab buttons are hidden: the tree is the only way between pages.
    QVERIFY(!form->MainPageControl->tabBar()->isVisible());
    QVERIFY(!form->SettingsPageControl->tabBar()->isVisible());
    QVERIFY(!form->UsersPageControl->tabBar()->isVisible());
    QCOMPARE(rig.Boxes.Shown.size(), size_t{0});
  }

  // The tree works from the keyboard: the arrows move through the nodes.
  void treeFromTheKeyboard() {
    TConsoleRig rig;
    auto form = rig.StartConsole();
    form->activateWindow();
    form->FeatureView->setFocus();
    QTest::keyClick(form->FeatureView, Qt::Key_Down);
    QCOMPARE(form->SelectedFeature(), int{fnOutbox});
    QCOMPARE(form->MainPageControl->currentWidget(), form->OutboxTab);
    QTest::keyClick(form->FeatureView, Qt::Key_End);
    QCOMPARE(form->SelectedFeature(), int{fnLog});
    QCOMPARE(form->MainPageControl->currentWidget(), form->LogTab);
  }

  // A sub-page changed by the user selects its node; changes made by the
  // navigation itself do not loop back.
  void subPageChangesSelectTheirNode() {
    TConsoleRig rig;
    auto form = rig.StartConsole();
    form->SelectFeature(fnSmtp);
    form->SettingsPageControl->setCurrentIndex(4);  // as Ctrl+Tab does
    QCOMPARE(form->SelectedFeature(), int{fnMessages});
    QCOMPARE(form->SettingsTopPanel->text(), QStringLiteral("  [Settings] - [Messages]"));
    form->SelectFeature(fnUsers);
    form->UsersPageControl->setCurrentIndex(1);
    QCOMPARE(form->SelectedFeature(), int{fnGroups});
  }

  // "Commands" and "Log" each name two nodes: a settings node shows its
  // sub-page and reads nothing, the top-level node reads its own page's data.
  void nodesOfTheSameTextReachTheirOwnPages() {
    TConsoleRig rig;
    rig.FillDemoData();
    auto form = rig.StartConsole();
    kavrelo::testing::TTempFolder log("treelog");
    GlobalSettings.LogFilePath = log.Path().string();
    std::ofstream(LogFileNameIn(GlobalSettings.LogFilePath), std::ios::binary)
        << LogEntryText(std::time(nullptr), 0, "written", "No details");
    rig.Db().Execute(
        "INSERT INTO Commands (commandId, commandAlias, commandExecutable, commandArguments, startupState, "
        "permissionState, executionsId, createdDateTime) VALUES (4, 'UPTIME', '/usr/bin/uptime', '', 0, -1, -1, ?)",
        {platform::odbc::DateTime{"2026-03-04 05:06:07"}});
    struct Case {
      int node;
      QWidget* page;
      QWidget* subPage;
      int commandRows;
      int logRows;
    };
    const Case cases[] = {
        {fnCommandSettings, form->SettingsTab, form->CommandSettingsTab, 3, 0},
        {fnLogSettings, form->SettingsTab, form->LogSettingsTab, 3, 0},
        {fnCommands, form->CommandsTab, nullptr, 4, 0},
        {fnLog, form->LogTab, nullptr, 4, 1},
    };
    for (const Case& c : cases) {
      form->SelectFeature(c.node);
      QCOMPARE(form->SelectedFeature(), c.node);
      QCOMPARE(form->FeatureView->currentItem()->data(0, Qt::UserRole).toInt(), c.node);
      QCOMPARE(form->MainPageControl->currentWidget(), c.page);
      if (c.subPage) QCOMPARE(form->SettingsPageControl->currentWidget(), c.subPage);
      QCOMPARE(form->CommandsPage->CommandsModel->rowCount(), c.commandRows);
      QCOMPARE(form->LogPage->Model->rowCount(), c.logRows);
    }
    QCOMPARE(form->CommandsPage->CommandsModel->Text(3, 0), QStringLiteral("UPTIME"));
  }

  // Activating the main window hides a non-modal viewer.
  void activationHidesTheViewers() {
    TConsoleRig rig;
    auto form = rig.StartConsole();
    auto* viewer = new QWidget(form.get(), Qt::Window);
    form->RegisterViewer(viewer);
    viewer->show();
    QVERIFY(viewer->isVisible());
    QApplication::setActiveWindow(viewer);
    QApplication::setActiveWindow(form.get());
    QTRY_VERIFY(!viewer->isVisible());
  }

  // A store file this user cannot use is named, with the group that grants
  // access. (Run as root, the check runs as the user nobody.)
  void storeAccessProblemNamesFileAndGroup() {
    TConsoleRig rig;
    QCOMPARE(StoreAccessProblem(), QString());
    QVERIFY(std::filesystem::exists(SettingsStoreFile()));
    std::filesystem::permissions(SettingsStoreFile(), std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
    const bool root = geteuid() == 0;
    if (root) QVERIFY(seteuid(65534) == 0);
    else std::filesystem::permissions(SettingsStoreFile(), std::filesystem::perms::none);
    const QString problem = StoreAccessProblem();
    if (root) QVERIFY(seteuid(0) == 0);
    QVERIFY2(problem.contains(QString::fromStdString(SettingsStoreFile().string())) ||
                 problem.contains(QString::fromStdString(rig.Root().Path().string())),
             qPrintable(problem));
    QVERIFY2(problem.contains(QStringLiteral("Permission denied")), qPrintable(problem));
    const QString group = QString::fromStdString("administrators' group \"" + platform::RootGroupName() + "\"");
    QVERIFY2(problem.contains(group), qPrintable(problem));
  }

  // Grid time cells are the moments the shared reader gives, across both
  // daylight-saving changes, and 0 for texts that are no time.
  void dateTimeCellsMatchTheSharedReader() {
    const QByteArray oldZone = qgetenv("TZ");
    qputenv("TZ", "Europe/Copenhagen");
    tzset();
    for (const char* day : {"2024-03-31", "2024-10-27", "2025-01-02"}) {
      for (int minutes = 0; minutes < 5 * 60; minutes += 7) {
        const std::string text = std::string(day) + " " + (minutes / 60 < 10 ? "0" : "") +
                                 std::to_string(minutes / 60) + ":" + (minutes % 60 < 10 ? "0" : "") +
                                 std::to_string(minutes % 60) + ":09";
        QCOMPARE(TGridCell::OfDateTimeText(text).Number, std::int64_t{TextToDateTime(text)});
        QCOMPARE(TGridCell::OfDateTimeText(text + ".000").Number, std::int64_t{TextToDateTime(text)});
      }
    }
    for (const char* junk : {"", "2024-03-31", "2024-03-31T10:00:00", "2024-0x-31 10:00:00", "yesterday"})
      QCOMPARE(TGridCell::OfDateTimeText(junk).Number, std::int64_t{0});
    if (oldZone.isNull()) qunsetenv("TZ");
    else qputenv("TZ", oldZone);
    tzset();
  }

  // What the window shows is readable through the accessibility interface:
  // the painted status panels and the tool buttons carry names, the grids
  // their cells' texts.
  void readableThroughAccessibility() {
    TConsoleRig rig;
    rig.FillDemoData();
    auto form = rig.StartConsole();
    WriteServiceState(31, 0);
    form->AppUpdateTimer();
    auto name = [](QObject* object) {
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
      return accessible ? accessible->text(QAccessible::Name) : QString();
    };
    QCOMPARE(name(form->StatusBar1->findChild<QWidget*>(QStringLiteral("signalQualityBar"))),
             QStringLiteral("Signal quality bar, 31 of 31"));
    QCOMPARE(name(form->StatusBar1->findChild<QWidget*>(QStringLiteral("serviceStatusImage"))),
             QStringLiteral("Service stopped"));
    QCOMPARE(name(form->StatusBar1->findChild<QLabel*>(QStringLiteral("signalQualityPanel"))),
             QStringLiteral(" Signal Quality: (100%)"));
    for (QToolButton* button : {form->newMessageToolButton, form->ToolButton2, form->ToolButton3, form->ToolButton4,
                                form->serviceStarStopButton})
      QVERIFY(!name(button).isEmpty());
    QCOMPARE(name(form->FeatureView), QStringLiteral("Kavrelo Control Center"));
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(form->MessagePages->inboxStringGrid);
    QVERIFY(grid && grid->tableInterface());
    QAccessibleInterface* cell = grid->tableInterface()->cellAt(0, 1);
    QVERIFY(cell);
    QCOMPARE(cell->text(QAccessible::Name), QStringLiteral("4512345678"));
  }

  // The signal bar's rule, value by value.
  void signalDrawing() {
    struct Case {
      int signal;
      QColor last;
      QColor color;
      int value;
      int percent;
      int width;
    } cases[] = {
        {31, Qt::black, QColor(0, 128, 0), 31, 100, 110},
        {23, Qt::black, QColor(0, 128, 0), 23, 74, 81},
        {22, Qt::black, QColor(255, 255, 0), 22, 70, 78},
        {15, Qt::black, QColor(255, 255, 0), 15, 48, 53},
        {14, Qt::black, QColor(255, 0, 0), 14, 45, 49},
        {0, Qt::black, QColor(255, 0, 0), 0, 0, 0},
        {99, QColor(0, 128, 0), QColor(255, 0, 0), 5, 16, 17},
        {50, QColor(0, 128, 0), QColor(0, 128, 0), 5, 16, 17},  // out of range keeps the last colour
        {-1, QColor(255, 255, 0), QColor(255, 255, 0), 5, 16, 17},
        {32, Qt::black, Qt::black, 5, 16, 17},
    };
    for (const Case& c : cases) {
      const TSignalDrawing d = SignalDrawingFor(c.signal, c.last);
      QCOMPARE(d.Color, c.color);
      QCOMPARE(d.Value, c.value);
      QCOMPARE(d.Percent, c.percent);
      QCOMPARE(d.BarWidth, c.width);
    }
  }

  // The timer's tick against the store: signal, modem-settings button and
  // SIM lock item; a service that is not installed.
  void statusBarFollowsTheStore() {
    TConsoleRig rig;
    auto form = rig.StartConsole();
    auto* modemButton = new QPushButton(form->ModemsTab);
    form->modemSettingsButton = modemButton;
    QCOMPARE(form->StatusBar1->SignalText(), QStringLiteral(" Signal Quality: (0%)"));
    QCOMPARE(form->StatusBar1->ServiceText(), QStringLiteral(" Service Status: Unknown"));
    QCOMPARE(form->serviceStarStopButton->toolTip(),
             QStringLiteral("Service State Unknown (Service might not have been installed)"));
    QVERIFY(!form->serviceStarStopButton->isEnabled());
    QVERIFY(!form->serviceStateMenuItem->isEnabled());
    QVERIFY(!form->LockUnlockSIMMenuItem->isEnabled());

    WriteServiceState(15, 0);
    form->AppUpdateTimer();
    QCOMPARE(form->StatusBar1->SignalText(), QStringLiteral(" Signal Quality: (48%)"));
    WriteServiceState(99, 0);
    form->AppUpdateTimer();
    QCOMPARE(form->StatusBar1->SignalText(), QStringLiteral(" Signal Quality: (16%)"));
    QCOMPARE(form->StatusBar1->Signal().Color, QColor(255, 0, 0));

    GlobalModemSettings = TModemSettings();
    WriteModemIndicationSettings("1,1,0,0,0");  // SettingsLoaded without OptionsLoaded
    form->AppUpdateTimer();
    QVERIFY(!modemButton->isEnabled());
    QCOMPARE(modemButton->text(), QStringLiteral("Loading Settings..."));
    WriteModemOptions("(0-2),(0-3),(0-2),(0-1),(0,1)");
    form->AppUpdateTimer();
    QVERIFY(modemButton->isEnabled());
    QCOMPARE(modemButton->text(), QStringLiteral("Advanced Settings"));

    CurrentSIMState = 1;
    WriteSIMState();
    form->AppUpdateTimer();
    QVERIFY(form->LockUnlockSIMMenuItem->isEnabled());
  }
};

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
