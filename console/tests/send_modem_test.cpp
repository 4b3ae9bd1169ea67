// The Send SMS dialog and the modem indication dialog: their rules on their
// own, then against the real KavreloService30 with the modem emulator, where
// the dialog's mail must come out of the modem as a PDU and Apply must change
// the modem's indication settings.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

#include "ConsoleTesting.h"
#include "MailTestSupport.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"
#include "uDmGUIDatabase.h"
#include "uModemSettingsDialog.h"
#include "uQtText.h"
#include "uSendSMSDialog.h"
#include "uSettings.h"

using namespace std::chrono_literals;

namespace {

const std::string kModemKey = "SOFTWARE\\Ovrak\\Kavrelo";

QStringList Items(const QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

// Chooses the item as the administrator does, with the keyboard.
void Choose(QComboBox* combo, const QString& item) {
  const int wanted = combo->findText(item);
  QVERIFY2(wanted >= 0, qPrintable(item));
  combo->setFocus();
  if (combo->currentIndex() < 0) QTest::keyClick(combo, Qt::Key_Down);
  while (combo->currentIndex() < wanted) QTest::keyClick(combo, Qt::Key_Down);
  while (combo->currentIndex() > wanted) QTest::keyClick(combo, Qt::Key_Up);
}

}  // namespace

class SendAndModemTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<servicetesting::TGatewayRig> FRig;
  std::unique_ptr<TDmGUIDatabase> FDatabase;
  std::unique_ptr<TScriptedMessageBoxes> FBoxes;
  std::unique_ptr<TSendSMSDialog> FSend;
  std::uint16_t FSmtpPort = 0;

  void TypeRecipient(const QString& text) {
    FSend->reciepientsCombo->setEditText(text);
    QTest::keyClick(FSend->reciepientsCombo->lineEdit(), Qt::Key_Return);
  }
  // Any change of the country box counts, a program's too.
  void ChooseCountry(const QString& name) {
    FSend->contryCodeCombobox->setCurrentIndex(FSend->contryCodeCombobox->findText(name));
  }
  QStringList ListEntries() {
    QStringList entries;
    for (int i = 0; i < FSend->recipientsListBox->count(); ++i) entries << FSend->recipientsListBox->item(i)->text();
    return entries;
  }
  std::unique_ptr<servicetesting::TServiceProcess> StartService() {
    auto service = std::make_unique<servicetesting::TServiceProcess>(KAVRELO_SERVICE_PROGRAM);
    if (!service->Started()) return nullptr;
    if (!FRig->WaitForLog("Kavrelo Service started", 60s)) {
      qWarning("service running: %d, log %s: %s", service->Running(), FRig->LogFile().c_str(), FRig->ReadLog().c_str());
      return nullptr;
    }
    return service;
  }

 private slots:
  void init() {
    FRig = std::make_unique<servicetesting::TGatewayRig>();
    FSmtpPort = servicetesting::FreePort();
    FRig->WriteSettings(FSmtpPort);
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
    ReadSettings();
    FRig->AddUser(1, "bob", "4511111111", "bob@example.org", false, false);
    FRig->AddUser(2, "ann", "+4522222222", "ann@example.org", false, false);
    FRig->AddUser(3, "*", "4533333333", "", false, false);
    FRig->AddGroup(1, "team", false, false, {1, 2});
    FRig->AddGroup(2, "bob", false, false, {2});  // a group with a user's alias
    FDatabase = std::make_unique<TDmGUIDatabase>();
    QVERIFY(FDatabase->Connect());
    std::string msg;
    FDatabase->LoadUsers(msg);
    FDatabase->LoadGroups(msg);
    FBoxes = std::make_unique<TScriptedMessageBoxes>();
    FSend = std::make_unique<TSendSMSDialog>(*FDatabase, *FBoxes);
  }
  void cleanup() {
    FSend.reset();
    FDatabase.reset();
    FRig.reset();
    unsetenv("KAVRELO_CONTROL_PORT");
  }

  // ---- Send SMS ----

  void toText_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("to");
    QTest::newRow("a number with its code") << QStringList{"+4512345678"} << "<4512345678@localhost>";
    QTest::newRow("a blank after the code") << QStringList{"+45 12345678"} << "<12345678@localhost>";
    QTest::newRow("a number and a user") << QStringList{"4512345678 ann"}
                                         << "<4512345678@localhost>,<ann@localhost>";
    QTest::newRow("an alias as typed") << QStringList{"Ann"} << "<Ann@localhost>";
    QTest::newRow("no trailing comma") << QStringList{"4512345678", "foo"} << "<4512345678@localhost>";
    QTest::newRow("nobody") << QStringList{"foo", "bar"} << "";
    QTest::newRow("a word of nine") << QStringList{"annabelle"} << "";
    QTest::newRow("a number twice") << QStringList{"4512345678", "4512345678"}
                                    << "<4512345678@localhost>,<4512345678@localhost>";
    QTest::newRow("a user's and a group's alias") << QStringList{"bob"} << "<bob@localhost>,<bob@localhost>";
    QTest::newRow("numbers first") << QStringList{"team", "004587654321"}
                                   << "<4587654321@localhost>,<team@localhost>";
    QTest::newRow("the wildcard is nobody's alias") << QStringList{"*"} << "";
    QTest::newRow("a bare code") << QStringList{"+45"} << "";
  }
  void toText() {
    QFETCH(QStringList, entries);
    QFETCH(QString, to);
    std::vector<std::string> list;
    for (const QString& entry : entries) list.push_back(ToUtf8(entry));
    const std::string text = RecipientsToText(
        list, [this](const std::string& a) { return FDatabase->IsUserAlias(a); },
        [this](const std::string& a) { return FDatabase->IsGroupAlias(a); });
    QCOMPARE(ToQString(text), to);
  }

  void preparations() {
    for (int i = 0; i < 3; ++i) FSend->PrepareNewMessage();
    QCOMPARE(FSend->contryCodeCombobox->count(), 57);  // never a country twice
    QCOMPARE(FSend->contryCodeCombobox->currentText(), QString("Denmark"));
    QVERIFY(FSend->contryCodeCombobox->isEnabled());
    QCOMPARE(FSend->reciepientsCombo->currentText(), QString("+45"));
    QVERIFY(FSend->sendSMSMemo->toPlainText().isEmpty());

    FSend->PrepareForward("Forwarded\r\ntext");
    QCOMPARE(FSend->sendSMSMemo->toPlainText(), QString("Forwarded\ntext"));
    QCOMPARE(FSend->reciepientsCombo->currentText(), QString("+45"));

    FSend->show();
    TypeRecipient("4512345678");
    FSend->PrepareReply("4587654321");
    QVERIFY(FSend->recipientsListBox->count() == 0);  // the reply's number is not added
    QCOMPARE(FSend->reciepientsCombo->currentText(), QString("4587654321"));
    QVERIFY(!FSend->contryCodeCombobox->isEnabled());
    QVERIFY(FSend->sendButton->isEnabled());
    // The reply's number begins with no code: tabbed into, it is selected whole.
    QVERIFY(QTest::qWaitForWindowActive(FSend.get()));
    PerformSteps({"<Backtab>", "<Tab>"}, FSend->contryCodeCombobox);
    QVERIFY(FSend->reciepientsCombo->hasFocus());
    QCOMPARE(FSend->reciepientsCombo->lineEdit()->selectedText(), QString("4587654321"));
    QCOMPARE(FSend->reciepientsCombo->currentText(), QString("4587654321"));
    FSend->hide();
  }

  void countryChangeAndAdd() {
    FSend->PrepareNewMessage();
    FSend->show();
    FSend->reciepientsCombo->setEditText("+4512345678");
    ChooseCountry("Sweden");
    QCOMPARE(FSend->reciepientsCombo->currentText(), QString("+4612345678"));
    FSend->reciepientsCombo->setEditText("12345678");  // no code: kept whole behind the new one
    ChooseCountry("Norway");
    QCOMPARE(FSend->reciepientsCombo->currentText(), QString("+4712345678"));
    FSend->reciepientsCombo->setEditText("+99412345678");  // a longer code than the one shown
    ChooseCountry("Sweden");
    QCOMPARE(FSend->reciepientsCombo->currentText(), QString("+4612345678"));

    FSend->reciepientsCombo->setEditText("+4611223344");
    QTest::mouseClick(FSend->AddButton, Qt::LeftButton);
    TypeRecipient("");  // an empty text is added too
    QCOMPARE(ListEntries(), (QStringList{"+4611223344", ""}));
    // The box holds the code again, and what is typed next follows it.
    QCOMPARE(FSend->reciepientsCombo->currentText(), QString("+46"));
    QCOMPARE(FSend->reciepientsCombo->lineEdit()->selectedText(), QString());
    QCOMPARE(FSend->reciepientsCombo->lineEdit()->cursorPosition(), 3);
    QVERIFY(FSend->reciepientsCombo->lineEdit()->hasFocus() || !QApplication::focusWidget());

    FSend->recipientsListBox->clearSelection();
    FSend->recipientsListBox->setCurrentRow(-1);
    FSend->DelButton->click();  // nothing selected: nothing deleted
    QCOMPARE(FSend->recipientsListBox->count(), 2);
    FSend->recipientsListBox->setCurrentRow(1);
    FSend->DelButton->click();
    QCOMPARE(ListEntries(), QStringList{"+4611223344"});
    FSend->hide();
  }

  // Recipients as an administrator enters them, by keys and clicks from the
  // recipient box on, each added with Enter, then Send: every number in the
  // list and in the mail is the international one with all the digits typed,
  // whenever and however the country was chosen.
  void recipientAsEntered_data() {
    QTest::addColumn<QStringList>("steps");    // see PerformSteps
    QTest::addColumn<QStringList>("entries");  // the recipients list
    QTest::addColumn<QString>("recipients");   // the mail's, as the server got them

    const QString retyped = "<Backtab>,<Tab>,91000001";  // over the code tabbed into
    const QString norwayByKeys = "<Backtab>,<Down*24>,<Tab>";
    QTest::newRow("typed with Denmark shown") << QString("91000001,<Return>").split(',') << QStringList{"+4591000001"}
                                              << "4591000001@localhost";
    QTest::newRow("typed into the code tabbed into")
        << (retyped + ",<Return>").split(',') << QStringList{"+4591000001"} << "4591000001@localhost";
    QTest::newRow("typed, then Norway by keyboard")
        << (retyped + "," + norwayByKeys + ",<Return>").split(',') << QStringList{"+4791000001"}
        << "4791000001@localhost";
    QTest::newRow("typed, then Norway by mouse") << (retyped + ",<Mouse>Norway,<Return>").split(',')
                                                 << QStringList{"+4791000001"} << "4791000001@localhost";
    QTest::newRow("Norway by keyboard, then typed") << (norwayByKeys + ",91000001,<Return>").split(',')
                                                    << QStringList{"+4791000001"} << "4791000001@localhost";
    QTest::newRow("Norway by mouse, then typed") << QString("<Mouse>Norway,91000001,<Return>").split(',')
                                                 << QStringList{"+4791000001"} << "4791000001@localhost";
    QTest::newRow("typed, then Azerbaijan, then Norway")
        << (retyped + ",<Backtab>,<Up*8>,<Down*32>,<Tab>,<Return>").split(',') << QStringList{"+4791000001"}
        << "4791000001@localhost";
    QTest::newRow("the next one typed after Enter, then Norway")
        << ("91000001,<Return>,92000002," + norwayByKeys + ",<Return>").split(',')
        << QStringList{"+4591000001", "+4792000002"} << "4591000001@localhost,4792000002@localhost";
    QTest::newRow("a group's alias after the code")
        << QString("91000001,<Return>,team,<Return>").split(',') << QStringList{"+4591000001", "+45team"}
        << "4591000001@localhost,team@localhost";
  }
  void recipientAsEntered() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, entries);
    QFETCH(QString, recipients);
    mailtest::Child server({mailtest::kPython, mailtest::ScriptPath("smtp_sink.py"), "--no-auth"});
    const auto port = server.ReadLine();
    QVERIFY(port && port->rfind("PORT ", 0) == 0);
    GlobalSettings.SmtpServerPort = std::stoi(port->substr(5));
    FSend->PrepareNewMessage();
    FSend->show();
    QVERIFY(QTest::qWaitForWindowActive(FSend.get()));
    QTRY_VERIFY(FSend->reciepientsCombo->hasFocus());
    PerformSteps(steps, FSend->contryCodeCombobox);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(ListEntries(), entries);
    FSend->sendSMSMemo->setPlainText("Hello");
    FBoxes->Answer(TModalResult::mrOK);
    QTest::mouseClick(FSend->sendButton, Qt::LeftButton);
    QCOMPARE(FBoxes->Shown.size(), size_t{1});
    QCOMPARE(FBoxes->Shown[0].Text, QString("Message successfully sent"));
    const auto mail = server.ReadLine(30s);
    QVERIFY(mail);
    QCOMPARE(ToQString(*mail).split('\t').value(2), recipients);
  }

  void characterCount() {
    FSend->PrepareNewMessage();
    FSend->sendSMSMemo->setPlainText("ab\nc");
    QCOMPARE(FSend->charsLeftLabel->text(), QString("Characters Used: 5"));
    FSend->sendSMSMemo->setPlainText("Grüße 😀");
    QCOMPARE(FSend->charsLeftLabel->text(), QString("Characters Used: 7"));
  }

  // An empty list sends nothing and shows nothing; no recipient warns.
  void sendWithoutRecipients() {
    FSend->PrepareNewMessage();
    FSend->show();
    FSend->sendButton->click();
    QVERIFY(FBoxes->Shown.empty());
    QCOMPARE(FSend->result(), int(QDialog::Accepted));
    QVERIFY(!FSend->sendButton->isEnabled());

    FSend->PrepareNewMessage();
    FSend->show();
    TypeRecipient("foo");
    TypeRecipient("bar");
    FBoxes->Answer(TModalResult::mrOK);
    FSend->sendButton->click();
    QCOMPARE(FBoxes->Shown.size(), size_t{1});
    QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtWarning);
    QCOMPARE(FBoxes->Shown[0].Text, QString("No valid receipients found, message was not sent."));
    QVERIFY(!FSend->isVisible());
  }

  // With no service on the port the error box names the failure; the texts
  // are emptied and the recipient kept in the history.
  void sendWithoutService() {
    FSend->PrepareNewMessage();
    FSend->show();
    TypeRecipient("4512345678");
    FSend->reciepientsCombo->setEditText("4599999999");
    FSend->sendSMSMemo->setPlainText("lost");
    FBoxes->Answer(TModalResult::mrOK);
    FSend->sendButton->click();
    QCOMPARE(FBoxes->Shown.size(), size_t{1});
    QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtError);
    QVERIFY2(FBoxes->Shown[0].Text.startsWith("Failed to send message!\r\n") &&
                 FBoxes->Shown[0].Text.size() > 30,
             qPrintable(FBoxes->Shown[0].Text));
    QVERIFY(FSend->sendSMSMemo->toPlainText().isEmpty());
    QVERIFY(FSend->reciepientsCombo->currentText().isEmpty());
    QCOMPARE(Items(FSend->reciepientsCombo), QStringList{"4599999999"});
    QVERIFY(FSend->sendButton->isEnabled());
  }

  // The dialog's mail is taken by the running service, and each recipient's
  // PDU reaches the modem: a number, a user by alias, a group's members.
  void sendThroughTheService() {
    auto service = StartService();
    QVERIFY(service);
    FSend->PrepareNewMessage();
    FSend->show();
    TypeRecipient("+4512345678");
    TypeRecipient("Ann");
    TypeRecipient("team");
    FSend->sendSMSMemo->setPlainText("Hello from the console\nsecond line");
    FBoxes->Answer(TModalResult::mrOK);
    FSend->sendButton->click();
    QCOMPARE(FBoxes->Shown.size(), size_t{1});
    QCOMPARE(FBoxes->Shown[0].Text, QString("Message successfully sent"));
    QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtInformation);

    QVERIFY(FRig->WaitForPdus(4, 30s));
    std::vector<std::string> numbers;
    for (const auto& submit : FRig->Submits()) {
      numbers.push_back(submit.Destination);
      QCOMPARE(ToQString(submit.Text), QString("Hello from the console second line"));
    }
    std::sort(numbers.begin(), numbers.end());
    QCOMPARE(numbers, (std::vector<std::string>{"4511111111", "4512345678", "4522222222", "4522222222"}));
    const auto rows = FRig->OutgoingRows();
    QCOMPARE(rows.size(), size_t{4});
    for (const auto& row : rows) QCOMPARE(ToQString(row.FromAddress), QString("Kavrelo Interface"));
    service->Terminate();
    QCOMPARE(service->ExitStatus(), std::optional<int>(0));
  }

  // A number still in the recipient box when Send is pressed is a recipient:
  // the reply's number reaches the modem; a bare country code left behind
  // adds nobody.
  void aNumberLeftInTheRecipientBoxIsSent() {
    auto service = StartService();
    QVERIFY(service);
    // Sends the prepared dialog; the n-th message reaches the modem for `number`.
    const auto sendAndExpect = [&](size_t n, const std::string& number) {
      FSend->sendSMSMemo->setPlainText("Message " + QString::number(n));
      FBoxes->Answer(TModalResult::mrOK);
      FSend->sendButton->click();
      QCOMPARE(FBoxes->Shown.size(), n);
      QCOMPARE(FBoxes->Shown.back().Text, QString("Message successfully sent"));
      QVERIFY(FRig->WaitForPdus(n, 30s));
      QCOMPARE(FRig->Submits().at(n - 1).Destination, number);
    };
    FSend->PrepareReply("4587654321");
    FSend->show();
    sendAndExpect(1, "4587654321");
    QCOMPARE(Items(FSend->reciepientsCombo), QStringList{"4587654321"});

    FSend->PrepareNewMessage();
    FSend->show();
    TypeRecipient("4512345678");
    QCOMPARE(FSend->reciepientsCombo->currentText(), QString("+45"));
    sendAndExpect(2, "4512345678");
    QCOMPARE(FRig->OutgoingRows().size(), size_t{2});
    service->Terminate();
    QCOMPARE(service->ExitStatus(), std::optional<int>(0));
  }

  // A mail server that refuses the mail, at a recipient or at the end of the
  // data as the gateway does for a mail without a usable recipient: the
  // error box carries its reply, and no box says the message was sent.
  void aRefusalIsShownWithTheServersReply_data() {
    QTest::addColumn<QString>("at");
    QTest::newRow("at the recipient") << "rcpt";
    QTest::newRow("at the end of the data") << "data";
  }
  void aRefusalIsShownWithTheServersReply() {
    QFETCH(QString, at);
    mailtest::Child server({mailtest::kPython, mailtest::ScriptPath("smtp_sink.py"), "--no-auth", "--refuse-at",
                            ToUtf8(at), "--reply", "550 5.1.1 No valid phone numbers found"});
    const auto port = server.ReadLine();
    QVERIFY(port && port->rfind("PORT ", 0) == 0);
    GlobalSettings.SmtpServerPort = std::stoi(port->substr(5));
    FSend->PrepareNewMessage();
    FSend->show();
    TypeRecipient("team");
    FSend->sendSMSMemo->setPlainText("To nobody");
    FBoxes->Answer(TModalResult::mrOK);
    FSend->sendButton->click();
    QCOMPARE(server.ReadLine(5s), std::optional<std::string>("REFUSED"));
    QCOMPARE(FBoxes->Shown.size(), size_t{1});
    QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtError);
    QVERIFY2(FBoxes->Shown[0].Text.startsWith("Failed to send message!\r\n") &&
                 FBoxes->Shown[0].Text.contains("550 5.1.1 No valid phone numbers found"),
             qPrintable(FBoxes->Shown[0].Text));
  }

  // The real service refuses a mail to a group without members, after it
  // refused the console's EHLO: the error box names the refusal of the mail,
  // not the refused greeting.
  void aRefusalByTheServiceIsNamed() {
    FRig->AddGroup(3, "nobody", false, false, {});
    std::string msg;
    FDatabase->LoadGroups(msg);
    auto service = StartService();
    QVERIFY(service);
    FSend->PrepareNewMessage();
    FSend->show();
    TypeRecipient("nobody");
    FSend->sendSMSMemo->setPlainText("To nobody");
    FBoxes->Answer(TModalResult::mrOK);
    FSend->sendButton->click();
    QCOMPARE(FBoxes->Shown.size(), size_t{1});
    QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtError);
    const QString text = FBoxes->Shown[0].Text;
    QVERIFY2(text.startsWith("Failed to send message!\r\n") &&
                 text.contains("(server reply: 550 5.1.1 No valid phone numbers found)") &&
                 !text.contains("Command Not Recognised"),
             qPrintable(text));
    QCOMPARE(FRig->OutgoingRows().size(), size_t{0});
    service->Terminate();
    QCOMPARE(service->ExitStatus(), std::optional<int>(0));
  }

  // ---- Modem indication settings ----

  void modemLists() {
    TCNMIDialog dialog;
    GlobalModemSettings = {};
    GlobalModemSettings.ModemOptions = " (0-3),(0-3),(0-3),(0-2),(0,1)";
    GlobalModemSettings.ModemSettings = " 2,1,0,0,0";
    dialog.LoadModemState();
    QCOMPARE(dialog.currentMode->count(), 4);
    QCOMPARE(dialog.currentRouting->count(), 4);
    QCOMPARE(dialog.currentBM->count(), 4);
    QCOMPARE(dialog.currentSR->count(), 3);
    QCOMPARE(dialog.currentBuffer->count(), 2);
    QCOMPARE(dialog.currentMode->currentText(), QString("2: TA-TE Is Reserved"));
    QCOMPARE(dialog.currentRouting->currentText(), QString("1: Routed Using Unsoliceted Code"));
    QCOMPARE(dialog.currentBM->currentText(), QString("0: No CBM Are Routed"));
    QCOMPARE(dialog.currentSR->currentText(), QString("0: No Status Report Are Routed"));
    QCOMPARE(dialog.currentBuffer->currentText(), QString("0: Buffer Flushed To TE When Mode 1..3 Is Entered"));
    QVERIFY(!dialog.applyButton->isEnabled());  // nothing chosen yet

    dialog.show();
    QCOMPARE(dialog.helpHeaderLabel->text(), QString("Modem Message Indication Settings"));
    QVERIFY(dialog.generalHelpSpeedButton->isChecked());
    Choose(dialog.currentMode, "3: Forward");
    QVERIFY(dialog.applyButton->isEnabled());
    dialog.modeHelpSpeedButton->click();
    QVERIFY(!dialog.generalHelpSpeedButton->isChecked());
    QCOMPARE(dialog.helpHeaderLabel->text(), QString("Settings Legend For Mode"));
    QCOMPARE(dialog.helpLabel->text(), ToQString(CNMIHelpText(TCNMIValue::Mode, '3')));
    Choose(dialog.currentMode, "1: Discard And Reject");  // the panel follows the choice
    QCOMPARE(dialog.helpLabel->text(), ToQString(CNMIHelpText(TCNMIValue::Mode, '1')));
    dialog.generalHelpSpeedButton->click();
    QVERIFY(!dialog.modeHelpSpeedButton->isChecked());
    QCOMPARE(dialog.helpLabel->text(), QString(kCNMIGeneralHelpText));
    dialog.reject();
    QCOMPARE(FRig->StoreValue(kModemKey, "ModemSettings", "ResetModemSettings"), std::string());  // Cancel writes nothing
  }

  // A group (1,3): only two items, and the help of "3: Forward" is the second entry.
  void modemSparseOptionsAndApply() {
    TCNMIDialog dialog;
    GlobalModemSettings = {};
    GlobalModemSettings.ModemOptions = " (1,3),(0-3),(0-3),(0-2),(0,1)";
    GlobalModemSettings.ModemSettings = " 1,1,0,0,0";
    dialog.LoadModemState();
    QCOMPARE(Items(dialog.currentMode), (QStringList{"1: Discard And Reject", "3: Forward"}));
    dialog.show();
    Choose(dialog.currentMode, "3: Forward");
    dialog.modeHelpSpeedButton->click();
    QCOMPARE(dialog.helpLabel->text(), ToQString(CNMIHelpText(TCNMIValue::Mode, '3')));
    QCOMPARE(JoinAlteredSettings(dialog.GetSelectedValues()), std::string("3,1,0,0,0"));
    dialog.applyButton->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(FRig->StoreValue(kModemKey, "ModemSettings", "NewModemSettings"), std::string("3,1,0,0,0"));
    QCOMPARE(FRig->StoreValue(kModemKey, "ModemSettings", "ResetModemSettings"), std::string("1"));
    // Only the request is written: the service's values stay as they are.
    QCOMPARE(FRig->StoreValue(kModemKey, "ModemSettings", "ModemOptions"), std::string());
  }

  // Empty options give five empty lists, and Apply stays off even after a
  // choice in an earlier opening: a request of four commas is never written.
  void modemEmptyOptions() {
    TCNMIDialog dialog;
    GlobalModemSettings = {};
    GlobalModemSettings.ModemOptions = " (0-3),(0-3),(0-3),(0-2),(0,1)";
    GlobalModemSettings.ModemSettings = " 2,1,0,0,0";
    dialog.LoadModemState();
    dialog.show();
    Choose(dialog.currentMode, "3: Forward");
    QVERIFY(dialog.applyButton->isEnabled());
    dialog.reject();
    GlobalModemSettings.ModemOptions.clear();
    dialog.LoadModemState();
    for (QComboBox* combo : {dialog.currentMode, dialog.currentRouting, dialog.currentBM, dialog.currentSR,
                             dialog.currentBuffer})
      QCOMPARE(combo->count(), 0);
    QCOMPARE(JoinAlteredSettings(dialog.GetSelectedValues()), std::string(",,,,"));
    QVERIFY(!dialog.applyButton->isEnabled());
    // A settings text whose first character is a digit: that digit is skipped.
    GlobalModemSettings.ModemOptions = " (0-3),(0-3),(0-3),(0-2),(0,1)";
    GlobalModemSettings.ModemSettings = "31,2,0,1,1";
    dialog.LoadModemState();
    QCOMPARE(JoinAlteredSettings(dialog.GetSelectedValues()), std::string("1,2,0,1,1"));
    QVERIFY(dialog.applyButton->isEnabled());  // a choice was made in an earlier opening
  }

  // The service publishes the modem's answers; the dialog offers them, and
  // Apply makes the service send the new values to the modem.
  void modemApplyThroughTheService() {
    auto service = StartService();
    QVERIFY(service);
    QVERIFY(servicetesting::Eventually([this] {
      return FRig->StoreValue(kModemKey, "ModemSettings", "SettingsLoaded") == "1" &&
             FRig->StoreValue(kModemKey, "ModemSettings", "OptionsLoaded") == "1";
    }, 30s));
    ReadModemSettings();
    TCNMIDialog dialog;
    dialog.LoadModemState();
    // The emulator answers (0-2),(0-3),(0-3),(0-2),(0,1) and 2,1,0,0,0.
    QCOMPARE(dialog.currentMode->count(), 3);
    QCOMPARE(dialog.currentRouting->count(), 4);
    QCOMPARE(dialog.currentMode->currentText(), QString("2: TA-TE Is Reserved"));
    dialog.show();
    Choose(dialog.currentMode, "1: Discard And Reject");
    Choose(dialog.currentSR, "2: Status Report Are Routed Using Unsolicited Code");
    dialog.applyButton->click();
    QVERIFY(FRig->Modem().WaitUntil([this] { return FRig->Modem().IndicationSettings() == "1,1,0,2,0"; }, 40s));
    QVERIFY(servicetesting::Eventually(
        [this] { return FRig->StoreValue(kModemKey, "ModemSettings", "ResetModemSettings") == "0"; }, 15s));
    service->Terminate();
    QCOMPARE(service->ExitStatus(), std::optional<int>(0));
  }
};

QTEST_MAIN(SendAndModemTest)
#include "send_modem_test.moc"
