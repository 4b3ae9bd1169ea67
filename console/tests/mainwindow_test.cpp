// The real main window under the offscreen platform, against a real SQLite
// database: start-up in its three situations, the tree and its pages.

#include <QLabel>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include "ConsoleTesting.h"
#include "uKavreloBaseForm.h"

class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  // No data source and No to the offer: the Inbox page shows the message row
  // and "Create Tables" is disabled.
  void startWithoutDataSource() {
    TConsoleRig rig(TConsoleRig::dsNoDataSource);
    rig.Boxes.Answer(TModalResult::mrNo);
    auto form = rig.StartConsole();
    QCOMPARE(rig.Boxes.Shown.size(), size_t{1});
    QCOMPARE(rig.Boxes.Shown[0].Text,
             QStringLiteral("Kavrelo was unable to connect to database!\r\nWould you like to configure your database "
                            "connection?"));
    QCOMPARE(form->MainPageControl->currentWidget(), form->InboxTab);
    QCOMPARE(form->InboxModel->Text(0, 0), QStringLiteral("Not connected to database..."));
    QVERIFY(!form->createTablesMenuItem->isEnabled());
    QCOMPARE(form->windowTitle(), QStringLiteral("Kavrelo 3.0"));
  }
};

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
