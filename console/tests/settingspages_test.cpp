// The settings pages and the mail formatting dialog in the real main window,
// against the real settings store of a temporary root.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "ConsoleTesting.h"
#include "Registry.h"
#include "uCreateTablesDialog.h"
#include "uDatabaseSetupDialog.h"
#include "uKavreloBaseForm.h"
#include "uLogPage.h"
#include "uMailForwardingOptionsDialog.h"
#include "uSettings.h"
#include "uSettingsPages.h"

namespace {

// What the store holds now, without disturbing the console's record.
TSettings Stored() {
  const TSettings mine = GlobalSettings;
  ReadSettings();
  const TSettings stored = GlobalSettings;
  GlobalSettings = mine;
  return stored;
}

const QString kSaveQuestion =
    QStringLiteral("Save and overwrite settings?\r\nFor the settings to take proper effect, restart the service");
const QString kReloadQuestion = QStringLiteral("Reload last saved settings, and discard any changes?");

// Runs `step` once the dialog's modal event loop runs; the dialog is closed
// afterwards even when a check in the step failed.
void WhenModal(QDialog* dialog, std::function<void()> step) {
  QTimer::singleShot(0, dialog, [dialog, step = std::move(step)] {
    step();
    if (dialog->isVisible()) dialog->reject();
  });
}

}  // namespace

class SettingsPagesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TConsoleRig> FRig;
  std::unique_ptr<TBaseForm> FForm;
  TSettingsPages* FPages = nullptr;

  // A console whose store holds these settings.
  void Start(const std::function<void(TSettings&)>& change = {},
             TConsoleRig::TDatabaseState database = TConsoleRig::dsNoDataSource) {
    FRig = std::make_unique<TConsoleRig>(database);
    const std::string connection = GlobalSettings.ConnectionString;
    const std::string dataSource = GlobalSettings.DataSource;
    ReadSettings();  // this root's store, so the write below stores every value set here
    GlobalSettings.SmtpServerPort = 25;
    GlobalSettings.smtpClientHost = "mail.example.org";
    GlobalSettings.smtpClientPort = 587;
    GlobalSettings.smtpClientUserID = "gateway";
    GlobalSettings.smtpClientPassword = "s3cret";
    GlobalSettings.smtpClientFrom = "gateway@example.org";
    GlobalSettings.UseCommands = true;
    GlobalSettings.ComPort = 3;
    GlobalSettings.ServiceCenterAdresse = "4540590000";
    GlobalSettings.OnlySendToAliases = false;
    GlobalSettings.MailResponseOnSent = true;
    GlobalSettings.MailResponseOnDelivered = false;
    GlobalSettings.LogAllMessagesStatuses = false;
    GlobalSettings.UseMessageSignature = true;
    GlobalSettings.MessageSignature = "-- Ops\r\nDesk";
    GlobalSettings.LogToFile = true;
    GlobalSettings.LogFilePath = FRig->Root().Path().string() + "/";
    GlobalSettings.StartOffset = 10;
    GlobalSettings.UseStartOffset = true;
    GlobalSettings.EndOffset = 100;
    GlobalSettings.MaxSplitCount = 3;
    GlobalSettings.DataSource = "kavrelo";
    GlobalSettings.ConnectionString = connection;
    if (database != TConsoleRig::dsNoDataSource) GlobalSettings.DataSource = dataSource;
    if (change) change(GlobalSettings);
    WriteSettings();
    // No database: do not set one up; no tables: do not create them.
    if (database != TConsoleRig::dsTables) FRig->Boxes.Answer(TModalResult::mrNo);
    FForm = FRig->StartConsole();
    FRig->Boxes.Shown.clear();
    FPages = FForm->SettingsPages;
  }

 private slots:
  void cleanup() {
    FForm.reset();
    FRig.reset();
  }

  void fillsEveryControlFromTheStore() {
    Start();
    QCOMPARE(FPages->datasourceEdit->text(), QStringLiteral("kavrelo"));
    QVERIFY(FPages->datasourceEdit->isReadOnly());
    QCOMPARE(FPages->smtpServerPortSpin->value(), 25);
    QCOMPARE(FPages->smtpClientHostAddressEdit->text(), QStringLiteral("mail.example.org"));
    QCOMPARE(FPages->smtpClientPortSpin->value(), 587);
    QCOMPARE(FPages->smtpClientUserIdEdit->text(), QStringLiteral("gateway"));
    QCOMPARE(FPages->smtpClientPasswordEdit->text(), QStringLiteral("s3cret"));
    QCOMPARE(FPages->smtpClientPasswordEdit->echoMode(), QLineEdit::Password);
    QCOMPARE(FPages->smtpClientMailFromEdit->text(), QStringLiteral("gateway@example.org"));
    QVERIFY(FPages->enableCommandsCheckbox->isChecked());
    QCOMPARE(FPages->modemComPortSpin->value(), 3);
    QCOMPARE(FPages->modemServiceCenterAddressEdit->currentText(), QStringLiteral("4540590000"));
    QCOMPARE(FPages->modemServiceCenterAddressEdit->count(), 5);
    QVERIFY(FPages->responseOnSMSSentCheckbox->isChecked());
    QVERIFY(!FPages->responseOnSMSDeliveredCheckbox->isChecked());
    QVERIFY(FPages->logToFileCheck->isChecked());
    QCOMPARE(FPages->logFileLocationEdit->text(), QString::fromStdString(GlobalSettings.LogFilePath));
    // The hidden signature still carries its values.
    QVERIFY(FPages->signatureGroup->isHidden());
    QVERIFY(FPages->UseSignatureCheck->isChecked());
    QCOMPARE(FPages->SignatureMemo->toPlainText(), QStringLiteral("-- Ops\nDesk"));
    QCOMPARE(FForm->createTablesButton.data(), static_cast<QWidget*>(FPages->createTablesButton));
    QCOMPARE(FPages->smtpServerPortSpin->maximum(), 65000);
  }

  void aValueBeyondTheRangeIsBroughtIntoIt() {
    Start([](TSettings& s) { s.SmtpServerPort = 70000; });
    QCOMPARE(FPages->smtpServerPortSpin->value(), 65000);
  }

  // Reload asks first: Yes brings back the stored port, No keeps the edit.
  void reloadAsksAndBringsBackTheStoredValues() {
    Start();
    FPages->smtpServerPortSpin->setValue(2525);
    FRig->Boxes.Answer(TModalResult::mrNo);
    FPages->reloadSettingsButton->click();
    QCOMPARE(FRig->Boxes.Shown.back().Text, kReloadQuestion);
    QCOMPARE(FRig->Boxes.Shown.back().Type, TMsgDlgType::mtConfirmation);
    QCOMPARE(FRig->Boxes.Shown.back().Buttons, TMsgDlgButtons(mbYes | mbNo));
    QCOMPARE(FPages->smtpServerPortSpin->value(), 2525);
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->reloadSettingsButton->click();
    QCOMPARE(FPages->smtpServerPortSpin->value(), 25);
  }

  // Save asks first; Yes writes the controls, No writes nothing.
  void saveAsksAndWritesTheControls() {
    Start();
    FPages->smtpServerPortSpin->setValue(2525);
    FPages->smtpClientPasswordEdit->setText("n3w");
    FPages->modemServiceCenterAddressEdit->setEditText("4528187000");
    FPages->logDetailedLogCheck->setChecked(true);
    FRig->Boxes.Answer(TModalResult::mrNo);
    FPages->saveSettingsButton->click();
    QCOMPARE(FRig->Boxes.Shown.back().Text, kSaveQuestion);
    QCOMPARE(Stored().SmtpServerPort, 25);
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->saveSettingsButton->click();
    const TSettings stored = Stored();
    QCOMPARE(stored.SmtpServerPort, 2525);
    QCOMPARE(stored.smtpClientPassword, std::string("n3w"));
    QCOMPARE(stored.ServiceCenterAdresse, std::string("4528187000"));
    QVERIFY(stored.DetailLog);
    // The hidden signature goes back as it was read.
    QCOMPARE(stored.MessageSignature, std::string("-- Ops\r\nDesk"));
    QCOMPARE(FRig->Boxes.Unexpected, 0);
  }

  // The four settings the service reads beside the page's own: shown, kept
  // by Reload with No, brought back by Reload with Yes, written by Save with
  // Yes only.
  void theServiceMailSettingsAreShownAndSaved() {
    Start([](TSettings& s) {
      s.SmtpTrustedClients = "127.0.0.1,10.0.0.0/8";
      s.smtpClientHostName = "gateway.example.org";
      s.smtpClientAllowPlainLogin = true;
      s.MaxMailRecipients = 25;
    });
    auto* trusted = FForm->findChild<QLineEdit*>("smtpTrustedClientsEdit");
    auto* hostName = FForm->findChild<QLineEdit*>("smtpClientHostNameEdit");
    auto* plainLogin = FForm->findChild<QCheckBox*>("smtpClientAllowPlainLoginCheck");
    auto* maxRecipients = FForm->findChild<QSpinBox*>("maxMailRecipientsSpin");
    QVERIFY(trusted && hostName && plainLogin && maxRecipients);
    QCOMPARE(trusted->text(), QStringLiteral("127.0.0.1,10.0.0.0/8"));
    QCOMPARE(hostName->text(), QStringLiteral("gateway.example.org"));
    QVERIFY(plainLogin->isChecked());
    QCOMPARE(maxRecipients->value(), 25);
    // Every one of them is on the Smtp page.
    for (QWidget* control : std::initializer_list<QWidget*>{trusted, hostName, plainLogin, maxRecipients})
      QVERIFY(FForm->SmtpTab->isAncestorOf(control));

    const auto edit = [&] {
      trusted->setText("192.168.0.0/16, ::1");
      hostName->setText("gw.example.test");
      plainLogin->setChecked(false);
      maxRecipients->setValue(7);
    };
    edit();
    FRig->Boxes.Answer(TModalResult::mrNo);
    FPages->reloadSettingsButton->click();
    QCOMPARE(trusted->text(), QStringLiteral("192.168.0.0/16, ::1"));
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->reloadSettingsButton->click();
    QCOMPARE(trusted->text(), QStringLiteral("127.0.0.1,10.0.0.0/8"));
    QCOMPARE(hostName->text(), QStringLiteral("gateway.example.org"));
    QVERIFY(plainLogin->isChecked());
    QCOMPARE(maxRecipients->value(), 25);

    edit();
    FRig->Boxes.Answer(TModalResult::mrNo);
    FPages->saveSettingsButton->click();
    QCOMPARE(Stored().SmtpTrustedClients, std::string("127.0.0.1,10.0.0.0/8"));
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->saveSettingsButton->click();
    const TSettings stored = Stored();
    QCOMPARE(stored.SmtpTrustedClients, std::string("192.168.0.0/16, ::1"));
    QCOMPARE(stored.smtpClientHostName, std::string("gw.example.test"));
    QVERIFY(!stored.smtpClientAllowPlainLogin);
    QCOMPARE(stored.MaxMailRecipients, 7);
    QCOMPARE(FRig->Boxes.Unexpected, 0);
  }

  // A trusted-clients list the service could not read would keep its SMTP
  // server from starting: the save is refused with the entry named, and
  // nothing typed is lost.
  void aTrustedClientsListTheServiceCannotReadIsNotSaved_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("named");
    QTest::newRow("a host name") << "127.0.0.1,localhost"
                                 << "SmtpTrustedClients: not an address or network: \"localhost\"";
    QTest::newRow("a prefix too long") << "10.0.0.0/33" << "\"10.0.0.0/33\"";
    QTest::newRow("an octet too large") << "10.0.0.300" << "\"10.0.0.300\"";
  }
  void aTrustedClientsListTheServiceCannotReadIsNotSaved() {
    QFETCH(QString, list);
    QFETCH(QString, named);
    Start([](TSettings& s) { s.SmtpTrustedClients = "127.0.0.1"; });
    auto* trusted = FForm->findChild<QLineEdit*>("smtpTrustedClientsEdit");
    QVERIFY(trusted);
    trusted->setText(list);
    FPages->smtpServerPortSpin->setValue(2525);
    FRig->Boxes.Answer(TModalResult::mrYes);
    FRig->Boxes.Answer(TModalResult::mrOK);
    FPages->saveSettingsButton->click();
    QCOMPARE(FRig->Boxes.Shown.size(), size_t{2});
    QCOMPARE(FRig->Boxes.Shown.back().Type, TMsgDlgType::mtError);
    QVERIFY2(FRig->Boxes.Shown.back().Text.contains(named), qPrintable(FRig->Boxes.Shown.back().Text));
    const TSettings stored = Stored();
    QCOMPARE(stored.SmtpTrustedClients, std::string("127.0.0.1"));
    QCOMPARE(stored.SmtpServerPort, 25);
    QCOMPARE(trusted->text(), list);
    QCOMPARE(FPages->smtpServerPortSpin->value(), 2525);
  }

  // The SIM PIN the service stored after the console read the settings is
  // not written back by a save.
  void aSaveKeepsThePinTheServiceStoredMeanwhile() {
    Start([](TSettings& s) { s.PinCode = "old!"; });
    // The service, another program, stores a new PIN meanwhile.
    platform::registry::Key("SOFTWARE\\Ovrak\\Kavrelo").Write({{"Modem1", "PinCode", "new!"}});
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->saveSettingsButton->click();
    QCOMPARE(Stored().PinCode, std::string("new!"));
  }

  // Two check boxes take effect in memory at once.
  void onlyAliasesAndStatusLogTakeEffectAtOnce() {
    Start();
    FPages->OnlyAliasesCheckBox->click();
    FPages->logAllMsgStatusesCheckbox->click();
    QVERIFY(GlobalSettings.OnlySendToAliases);
    QVERIFY(GlobalSettings.LogAllMessagesStatuses);
    QVERIFY(!Stored().OnlySendToAliases);
  }

  // Browse puts the folder into the edit and the record at once; the store
  // keeps the old one until a save; the log page reads the new folder.
  void browseTakesTheFolderInMemory() {
    Start();
    kavrelo::testing::TTempFolder folder("logdir");
    folder.Write("KavreloLog.txt", std::string("\x02") + "2026-01-02 03:04:05\x03\r\n\x02" "0\x03\r\n\x02" "from the new folder\x03\r\n\x02" "d\x03\r\n\r\n");
    QString caption;
    FPages->BrowseForFolder = [&](QWidget*, const QString& title, const QString&) {
      caption = title;
      return QString::fromStdString(folder.Path().string());
    };
    FPages->browseLogDirButton->click();
    QCOMPARE(caption, QStringLiteral("Select directory of Kavrelo log file"));
    QCOMPARE(FPages->logFileLocationEdit->text(), QString::fromStdString(folder.Path().string()));
    QCOMPARE(GlobalSettings.LogFilePath, folder.Path().string());
    QVERIFY(Stored().LogFilePath != folder.Path().string());
    FForm->SelectFeature(fnLog);
    QCOMPARE(FForm->LogPage->Cache().Records().size(), size_t{1});
    // Cancelled: nothing changes.
    FPages->BrowseForFolder = [](QWidget*, const QString&, const QString&) { return QString(); };
    FPages->browseLogDirButton->click();
    QCOMPARE(GlobalSettings.LogFilePath, folder.Path().string());
  }

  // Tables missing and declined at start: "Create Tables" stays enabled on
  // the Database page; creating them there disables it.
  void createTablesFromTheDatabasePage() {
    Start({}, TConsoleRig::dsEmpty);
    QVERIFY(FPages->createTablesButton->isEnabled());
    QVERIFY(FForm->createTablesMenuItem->isEnabled());
    auto* dialog = FForm->CreateTablesDialog;
    WhenModal(dialog, [dialog] { dialog->createButton->click(); });
    FRig->Boxes.Answer(TModalResult::mrOK);  // the outcome
    FPages->createTablesButton->click();
    QVERIFY(!FPages->createTablesButton->isEnabled());
    QVERIFY(!FForm->createTablesMenuItem->isEnabled());
  }

  // The connection set-up, whatever its answer, ends by showing the stored
  // settings again; a database whose tables open leaves "Create Tables" off.
  void connectionSetupShowsTheStoredSettingsAgain() {
    Start({}, TConsoleRig::dsTables);
    FPages->smtpServerPortSpin->setValue(2525);
    auto* dialog = FForm->DatabaseSetupDialog;
    WhenModal(dialog, [dialog] { dialog->CancelBtn->click(); });
    FRig->Boxes.Answer(TModalResult::mrOK);  // the dialog finds no system data source here
    FPages->connectionSetupButton->click();
    QCOMPARE(FPages->smtpServerPortSpin->value(), 25);
    QVERIFY(!FPages->createTablesButton->isEnabled());
    QCOMPARE(FRig->Boxes.Unexpected, 0);
  }

  // The formatting dialog: Apply keeps the values in memory, Save stores
  // them; Apply followed by Reload brings back the stored offset next time.
  void formattingOptionsReachTheStoreOnlyWithSave() {
    Start();
    auto* dialog = FForm->MailForwardingOptionsDialog;
    WhenModal(dialog, [dialog] {
      QCOMPARE(dialog->StartOffsetSpinEdit->value(), 10);
      QVERIFY(dialog->StartOffsetSpinEdit->isEnabled());
      QVERIFY(!dialog->EndOffsetSpinEdit->isEnabled());
      QCOMPARE(dialog->helpHeaderLabel->text(), QStringLiteral("The end- and start-offset settings"));
      QVERIFY(dialog->offsetHelpSpeedButton->isChecked());
      dialog->splitMessagesHelpSpeedButton->click();
      QCOMPARE(dialog->helpHeaderLabel->text(), QStringLiteral("The message splitting settings"));
      QVERIFY(!dialog->offsetHelpSpeedButton->isChecked());
      dialog->StartOffsetSpinEdit->setValue(42);
      dialog->applyButton->click();
    });
    FPages->mailForwardingButton->click();
    QCOMPARE(GlobalSettings.StartOffset, 42);
    QCOMPARE(Stored().StartOffset, 10);
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->saveSettingsButton->click();
    QCOMPARE(Stored().StartOffset, 42);

    WhenModal(dialog, [dialog] {
      dialog->StartOffsetSpinEdit->setValue(77);
      dialog->applyButton->click();
    });
    FPages->mailForwardingButton->click();
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->reloadSettingsButton->click();
    int shown = 0;
    WhenModal(dialog, [dialog, &shown] {
      shown = dialog->StartOffsetSpinEdit->value();
      dialog->cancelButton->click();
    });
    FPages->mailForwardingButton->click();
    QCOMPARE(shown, 42);
    // Cancel discards: the split count edit is enabled only with splitting on.
    WhenModal(dialog, [dialog] {
      QVERIFY(!dialog->maximumSplitCountEdit->isEnabled());
      dialog->splitLargeMessagesCheckBox->click();
      QVERIFY(dialog->maximumSplitCountEdit->isEnabled());
      QVERIFY(dialog->onlySpiltOnWhitespaceCheckBox->isEnabled());
      dialog->cancelButton->click();
    });
    FPages->mailForwardingButton->click();
    QVERIFY(!GlobalSettings.SplitLargeMails);
  }
};

QTEST_MAIN(SettingsPagesTest)
#include "settingspages_test.moc"
