// The console's own dialogs and small windows, shown for real under the
// offscreen platform: the data-source setup and table creation over real
// ODBC data sources, the SIM PIN lock form, About, the setup program.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>

#include "ConsoleTesting.h"
#include "OdbcTesting.h"
#include "uCreateTables.h"
#include "uCreateTablesDialog.h"
#include "uDatabaseSetupDialog.h"
#include "uDmGUIDatabase.h"
#include "uKavreloAboutDialog.h"
#include "uKavreloBaseForm.h"
#include "uPINLockUnlockSIMDialog.h"
#include "uSettings.h"

namespace odbc = platform::odbc;

namespace {

// The system data sources, written once for the whole program: the driver
// manager keeps what it read of the file. "kavrelo" is a SQLite file that
// each test starts afresh (FreshDatabase), "Other" one that cannot be opened.
const kavrelo::testing::TTempFolder& DataSourceFolder() {
  static const kavrelo::testing::TTempFolder folder("dsn");
  return folder;
}

std::string KavreloDatabase() { return (DataSourceFolder().Path() / "kavrelo.db").string(); }

void EnsureDataSources() {
  static bool written = false;
  if (written) return;
  written = true;
  odbc::testing::WriteDataSources("[kavrelo]\nDriver=SQLite3\nDatabase=" + KavreloDatabase() +
                                  "\n\n[Other]\nDriver=SQLite3\nDatabase=/nonexistent/folder/x.db\n");
}

// An empty "kavrelo" database, with the tables when asked.
void FreshDatabase(bool withTables) {
  EnsureDataSources();
  std::filesystem::remove(KavreloDatabase());
  if (!withTables) return;
  odbc::Connection db;
  db.Open("Driver=SQLite3;Database=" + KavreloDatabase() + ";");
  std::string error;
  if (!CreateTables(db, MatchDatabaseKind("SQLite3"), error)) throw std::runtime_error(error);
}

bool HasTable(odbc::Connection& db, const std::string& table) {
  try {
    db.Query("SELECT * FROM " + table, {}, 1);
    return true;
  } catch (const odbc::Error&) {
    return false;
  }
}

}  // namespace

class DialogsTest : public QObject {
  Q_OBJECT
 private slots:

  // Without a system data source: the box that says so. (First, before any
  // data source is written.)
  void setupDialogWithoutDataSources() {
    TConsoleRig rig;
    TDatabaseSetupDialog dialog(rig.Boxes, nullptr);
    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.show();
    QCOMPARE(dialog.datasourcesCombo->count(), 0);
    QCOMPARE(rig.Boxes.Shown.size(), size_t{1});
    QCOMPARE(rig.Boxes.Shown[0].Text, QStringLiteral("No ODBC datasources found!\r\nBefore configuring your Kavrelo "
                                                     "database, you must setup an ODBC datasource"));
    // Ok without a data source to choose keeps the working connection string
    // (the embedded default names no data source) and the console's database.
    const std::string working = rig.ConnectionString();
    QCOMPARE(GlobalSettings.ConnectionString, working);
    dialog.okButton->click();
    QCOMPARE(dialog.result(), int{QDialog::Accepted});
    QCOMPARE(GlobalSettings.ConnectionString, working);
    ReadSettings();
    QCOMPARE(GlobalSettings.ConnectionString, working);
    QVERIFY(TDmGUIDatabase().Connect());
  }

  // Data sources listed but none chosen: Ok keeps what is stored, login too.
  void setupDialogOkWithoutAChoiceKeepsTheConnection() {
    TConsoleRig rig;
    FreshDatabase(true);
    GlobalSettings.DataSource = "";
    GlobalSettings.DBLogin = "sa";
    WriteSettings();
    const std::string working = rig.ConnectionString();
    TDatabaseSetupDialog dialog(rig.Boxes, nullptr);
    dialog.show();
    QCOMPARE(dialog.datasourcesCombo->count(), 2);
    dialog.datasourcesCombo->setCurrentIndex(-1);
    dialog.okButton->click();
    QCOMPARE(dialog.result(), int{QDialog::Accepted});
    ReadSettings();
    QCOMPARE(GlobalSettings.ConnectionString, working);
    QCOMPARE(GlobalSettings.DataSource, "");
    QCOMPARE(GlobalSettings.DBLogin, "sa");
    QCOMPARE(rig.Boxes.Shown.size(), size_t{0});
  }

  // The list of system data sources, the stored one selected by its exact name.
  void setupDialogListsTheDataSources() {
    TConsoleRig rig;
    FreshDatabase(true);
    TDatabaseSetupDialog dialog(rig.Boxes, nullptr);
    GlobalSettings.DataSource = "Other";
    dialog.show();
    QCOMPARE(dialog.datasourcesCombo->count(), 2);
    QCOMPARE(dialog.datasourcesCombo->currentText(), QStringLiteral("Other"));
    QVERIFY(!dialog.authenticationCheck->isChecked());
    QVERIFY(!dialog.loginEdit->isEnabled());
    dialog.hide();
    GlobalSettings.DataSource = "other";  // letter case counts: the first is taken
    dialog.show();
    QCOMPARE(dialog.datasourcesCombo->currentText(), QStringLiteral("kavrelo"));
    QCOMPARE(rig.Boxes.Shown.size(), size_t{0});
  }

  // The connection string: its entries in order, a login only with
  // authentication, and values that can never add an entry of their own.
  void setupDialogBuildsTheConnectionString() {
    TConsoleRig rig;
    FreshDatabase(true);
    TDatabaseSetupDialog dialog(rig.Boxes, nullptr);
    dialog.show();
    QCOMPARE(dialog.BuildConnectionString(), "Provider=MSDASQL.1;Persist Security Info=False;Data Source=kavrelo;");
    dialog.authenticationCheck->click();
    QVERIFY(dialog.loginEdit->isEnabled() && dialog.passwordEdit->isEnabled());
    QTest::keyClicks(dialog.loginEdit, "sa");
    QTest::keyClicks(dialog.passwordEdit, "pa;ss}");
    QCOMPARE(dialog.passwordEdit->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.BuildConnectionString(), "Provider=MSDASQL.1;Persist Security Info=True;User ID=sa;"
                                             "Data Source=kavrelo;Password={pa;ss}}};");
    // The form the database layer reads: the password stays one value.
    QCOMPARE(odbc::ConnectionStringValue(odbc::NativeConnectionString(dialog.BuildConnectionString()), "PWD"),
             "pa;ss}");
    // Unticked: no login, but the persist flag follows the password box.
    dialog.authenticationCheck->click();
    QCOMPARE(dialog.BuildConnectionString(), "Provider=MSDASQL.1;Persist Security Info=True;Data Source=kavrelo;");
    dialog.okButton->click();
    QCOMPARE(dialog.result(), int{QDialog::Accepted});
    ReadSettings();
    QCOMPARE(GlobalSettings.DataSource, "kavrelo");
    QCOMPARE(GlobalSettings.DBLogin, "");
    QCOMPARE(GlobalSettings.DBPassword, "");
    QCOMPARE(GlobalSettings.ConnectionString,
             "Provider=MSDASQL.1;Persist Security Info=True;Data Source=kavrelo;");
    // The console connects with what was stored.
    TDmGUIDatabase database;
    QVERIFY(database.Connect());
    QVERIFY(database.OpenDatasets());
  }

  // Test: a real connection attempt, with its box either way; nothing stored.
  void setupDialogTestsTheConnection() {
    TConsoleRig rig;
    FreshDatabase(true);
    TDatabaseSetupDialog dialog(rig.Boxes, nullptr);
    const std::string stored = GlobalSettings.ConnectionString;
    dialog.show();
    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.testButton->click();
    dialog.datasourcesCombo->setCurrentIndex(1);  // "Other"
    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.testButton->click();
    QCOMPARE(rig.Boxes.Shown.size(), size_t{2});
    QCOMPARE(rig.Boxes.Shown[0].Text, QStringLiteral("The test was completed successfully!"));
    QCOMPARE(rig.Boxes.Shown[1].Type, TMsgDlgType::mtError);
    QCOMPARE(rig.Boxes.Shown[1].Text, QStringLiteral("The test failed!\r\nCheck your login information and ODBC "
                                                     "datasource configuration"));
    QCOMPARE(GlobalSettings.ConnectionString, stored);
  }

  // Table creation: the driver detected from the data source, the tables
  // made; a second attempt fails on the first table with the database's text.
  void createTablesDialogCreatesTheTables() {
    TConsoleRig rig(TConsoleRig::dsEmpty);
    FreshDatabase(false);
    GlobalSettings.DataSource = "kavrelo";
    GlobalSettings.ConnectionString = "Provider=MSDASQL.1;Persist Security Info=False;Data Source=kavrelo;";
    TCreateTablesDialog dialog(rig.Boxes, nullptr);
    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.show();
    QCOMPARE(rig.Boxes.Shown.size(), size_t{1});
    QCOMPARE(rig.Boxes.Shown[0].Text, QStringLiteral("Driver detected successfully!\r\nThe ODBC driver 'SQLite3', was "
                                                     "matched for the data source 'kavrelo'"));
    QVERIFY(dialog.showSupportedCheckbox->isChecked());
    QCOMPARE(dialog.driversCombo->currentText(), QStringLiteral("SQLite3"));
    QCOMPARE(dialog.supportedInfoLabel->text(), QStringLiteral("The selected driver is supported"));
    QVERIFY(dialog.createButton->isEnabled());

    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.createButton->click();
    QCOMPARE(rig.Boxes.Shown.back().Text, QStringLiteral("Successfully created tables!"));
    QCOMPARE(dialog.result(), int{QDialog::Accepted});
    odbc::Connection db;
    db.Open("Driver=SQLite3;Database=" + KavreloDatabase() + ";");
    for (const char* table : {"IncommingMessages", "OutgoingMessages", "MessageStatus", "Commands", "Users", "Groups",
                              "GroupRef", "CommandPermissions"})
      QVERIFY2(HasTable(db, table), table);

    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.createButton->click();
    QCOMPARE(rig.Boxes.Shown.back().Type, TMsgDlgType::mtError);
    QVERIFY(rig.Boxes.Shown.back().Text.startsWith(QStringLiteral(
        "Failed to create tables!\r\nAn exception was raied, with the following message:\r\n")));
  }

  // Every attempt opens the connection anew with the connection string stored
  // then: a failed attempt does not tie the next one to the old database.
  void createTablesUsesTheCurrentConnectionString() {
    TConsoleRig rig;  // its database has the tables: creating them there fails
    FreshDatabase(false);
    TCreateTablesDialog dialog(rig.Boxes, nullptr);
    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.show();
    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.createButton->click();
    QCOMPARE(rig.Boxes.Shown.back().Type, TMsgDlgType::mtError);
    // The administrator chooses another database, then tries again.
    GlobalSettings.ConnectionString = "Driver=SQLite3;Database=" + KavreloDatabase() + ";";
    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.createButton->click();
    QCOMPARE(rig.Boxes.Shown.back().Text, QStringLiteral("Successfully created tables!"));
    odbc::Connection db;
    db.Open(GlobalSettings.ConnectionString);
    QVERIFY(HasTable(db, "Users"));
  }

  // Drivers beyond the supported ones, a driver that cannot be detected, and
  // a selection that is not the data source's own driver.
  void createTablesDialogDriverChoice() {
    TConsoleRig rig(TConsoleRig::dsEmpty);
    {
      std::ofstream ini(odbc::testing::ConfigurationFolder() + "/odbcinst.ini", std::ios::app);
      ini << "\n[Microsoft Excel Driver]\nDriver=/nonexistent/libexcel.so\n";
    }
    GlobalSettings.DataSource = "gone";
    GlobalSettings.ConnectionString = "Provider=MSDASQL.1;Persist Security Info=False;Data Source=gone;";
    TCreateTablesDialog dialog(rig.Boxes, nullptr);
    rig.Boxes.Answer(TModalResult::mrOK);
    dialog.show();
    QCOMPARE(rig.Boxes.Shown[0].Type, TMsgDlgType::mtError);
    QCOMPARE(rig.Boxes.Shown[0].Text, QStringLiteral("Could not detect driver!\r\nThe ODBC driver '', specified for "
                                                     "the data source 'gone',\r\ncould not be found among the "
                                                     "installed drivers"));
    QCOMPARE(dialog.driversCombo->count(), 2);  // the supported ones
    dialog.showSupportedCheckbox->click();
    QCOMPARE(dialog.driversCombo->count(), 3);
    dialog.driversCombo->setCurrentIndex(2);
    emit dialog.driversCombo->activated(2);
    QCOMPARE(dialog.driversCombo->currentText(), QStringLiteral("Microsoft Excel Driver"));
    QCOMPARE(dialog.supportedInfoLabel->text(), QStringLiteral("The selected driver is NOT supported"));
    QVERIFY(!dialog.createButton->isEnabled());
    dialog.showSupportedCheckbox->click();
    QCOMPARE(dialog.driversCombo->currentText(), QStringLiteral("SQLite3"));
    QVERIFY(dialog.createButton->isEnabled());
    // Not the data source's driver: asked first; No keeps the dialog open.
    rig.Boxes.Answer(TModalResult::mrNo);
    dialog.createButton->click();
    QVERIFY(rig.Boxes.Shown.back().Text.startsWith(
        QStringLiteral("The selected driver is not an exact match of the one defined\r\nin the data source 'gone'.")));
    QVERIFY(dialog.isVisible());
  }

  void pinLockFormStates() {
    TPINLockUnlockSIMForm form(nullptr);
    form.SetState(1);
    QCOMPARE(form.StateLabel->text(), QStringLiteral("Locked"));
    QCOMPARE(form.StateButton->text(), QStringLiteral("Unlock"));
    QCOMPARE(form.infoLabel->text(),
             QStringLiteral("To change this state, enter the PIN code for the SIM card, and press Unlock"));
    form.SetState(0);
    QCOMPARE(form.StateLabel->text(), QStringLiteral("Unlocked"));
    QVERIFY(form.infoLabel->text().endsWith(QStringLiteral("press Lock")));
    form.SetState(-1);  // only the first part; label and button stay
    QCOMPARE(form.infoLabel->text(),
             QStringLiteral("To change this state, enter the PIN code for the SIM card, and press "));
    QCOMPARE(form.StateButton->text(), QStringLiteral("Lock"));
    // The PIN typed is kept for the next opening, and never shown.
    QTimer::singleShot(0, &form, [&] {
      QTest::keyClicks(form.PINEdit, "1234");
      form.StateButton->click();
    });
    QCOMPARE(form.exec(), int{QDialog::Accepted});
    QTimer::singleShot(0, &form, [&] { form.reject(); });
    form.exec();
    QCOMPARE(form.PIN(), QStringLiteral("1234"));
    QCOMPARE(form.PINEdit->echoMode(), QLineEdit::Password);
  }

  void aboutDialog() {
    TScriptedMessageBoxes boxes;
    TAboutDialog about(boxes, nullptr);
    QCOMPARE(about.windowTitle(), QStringLiteral("About Kavrelo 3.0"));
    QTimer::singleShot(0, &about, [&] { about.findChild<QPushButton*>(QStringLiteral("closeButton"))->click(); });
    QCOMPARE(about.exec(), int{QDialog::Rejected});
  }

  // The setup program is found in PATH's folders only, never in the current folder.
  void setupProgramOnPathOnly() {
    TConsoleRig rig;
    auto form = rig.StartConsole();
    const std::string oldPath = std::getenv("PATH");
    const kavrelo::testing::TTempFolder bin("ostrel");
    const std::filesystem::path marker = bin.Path() / "ran";
    bin.Write("Ostrel.exe", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
    std::filesystem::permissions(bin.Path() / "Ostrel.exe", std::filesystem::perms::owner_all);
    const auto oldFolder = std::filesystem::current_path();
    std::filesystem::current_path(bin.Path());
    setenv("PATH", "/usr/bin:/bin", 1);
    rig.Boxes.Answer(TModalResult::mrOK);
    form->runOstrelMenuItem->trigger();
    QCOMPARE(rig.Boxes.Shown.size(), size_t{1});
    QCOMPARE(rig.Boxes.Shown[0].Type, TMsgDlgType::mtWarning);
    QCOMPARE(rig.Boxes.Shown[0].Text, QStringLiteral("Could not locate Ostrel.exe."));
    setenv("PATH", (bin.Path().string() + ":/usr/bin:/bin").c_str(), 1);
    form->runOstrelMenuItem->trigger();
    QCOMPARE(rig.Boxes.Shown.size(), size_t{1});
    QTRY_VERIFY(std::filesystem::exists(marker));
    std::filesystem::current_path(oldFolder);
    setenv("PATH", oldPath.c_str(), 1);
  }
};

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
