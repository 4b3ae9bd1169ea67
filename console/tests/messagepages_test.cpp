// The inbox and outbox pages and their viewers in the real main window on a
// real SQLite database; "rs" against a socket that records its bytes.

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QComboBox>

#include "ConsoleTesting.h"
#include "ControlRecorder.h"
#include "uControlClient.h"
#include "uDateTime.h"
#include "uGridModel.h"
#include "uGridObjects.h"
#include "uGridSelection.h"
#include "uKavreloBaseForm.h"
#include "uMessagePages.h"
#include "uSendSMSDialog.h"
#include "uViewInboxMailForm.h"
#include "uViewOutboxMailForm.h"

namespace odbc = platform::odbc;

namespace {

const QString kExpectedNotReachable = QStringLiteral(
    "This operation is only enabled when the Kavrelo service is running.\r\nIf you are sure that the service is "
    "running already, make sure that your windows network settings\r\nare correct, and that no other application is "
    "making use of port 31222");
const QString kDeleteQuestion =
    QStringLiteral("Are you sure that you want to permanently delete the selected messages?");

void SelectRange(QTableView* grid, int first, int last) {
  QItemSelection range(grid->model()->index(first, 0), grid->model()->index(last, grid->model()->columnCount() - 1));
  grid->selectionModel()->select(range, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::int64_t Count(odbc::Connection& db, const std::string& sql) {
  return db.Query(sql).Integer(0, db.Query(sql).Columns()[0]);
}

int RowOfInboxId(TGridModel* model, int id) { return model->RowOfObject(QVariant::fromValue(TInboxMessageObj{id})); }

}  // namespace

class MessagePagesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TConsoleRig> FRig;
  std::unique_ptr<TBaseForm> FForm;
  TMessagePages* FPages = nullptr;

  void Start(bool demo = true) {
    FRig = std::make_unique<TConsoleRig>(TConsoleRig::dsTables);
    if (demo) FRig->FillDemoData();
    FForm = FRig->StartConsole();
    FPages = FForm->MessagePages;
    FForm->SelectFeature(fnOutbox);
    FForm->SelectFeature(fnInbox);
  }

 private slots:
  void cleanup() {
    FForm.reset();
    FRig.reset();
  }

  // The preview follows the selected row: the trimmed body and the sender.
  void inboxPreviewShowsTheSelectedMessage() {
    Start();
    QCOMPARE(FPages->inboxMemoInfoPanel->text(), QStringLiteral("  [Phone: 4512345678]"));
    QCOMPARE(FPages->inboxMemo->toPlainText(), QStringLiteral("Meeting moved to 14:00, room 3"));
    SelectOnlyRow(FForm->MessagePages->inboxStringGrid, RowOfInboxId(FForm->MessagePages->InboxModel, 3));
    QCOMPARE(FPages->inboxMemoInfoPanel->text(), QStringLiteral("  [Phone: 4522334455]"));
    QCOMPARE(FPages->inboxMemo->toPlainText(), QStringLiteral("Server rack B reports high temperature\nPlease check"));
    FForm->SelectFeature(fnOutbox);
    SelectOnlyRow(FForm->MessagePages->outboxStringGrid, 0);
    QCOMPARE(FPages->outboxMemoInfoPanel->text(),
             QStringLiteral("  [From: operations@example.org] [Phone: 4512345678]"));
    QCOMPARE(FPages->outboxMemo->toPlainText(), QStringLiteral("Backup finished without errors"));
  }

  // An empty table: the loader's row, the empty captions, nothing to act on.
  void anEmptyInboxHasOnlyItsTextRow() {
    Start(false);
    QCOMPARE(FForm->MessagePages->InboxModel->Text(0, 0), QStringLiteral("No messages to display..."));
    QCOMPARE(FPages->inboxMemoInfoPanel->text(), QStringLiteral("  [Phone]"));
    SelectOnlyRow(FForm->MessagePages->inboxStringGrid, 0);
    FPages->InboxDeleteMenuItem->trigger();
    FPages->openInboxMailMenuItem->trigger();
    QVERIFY(!FForm->ViewInboxMailForm->isVisible());
    QCOMPARE(FRig->Boxes.Shown.size(), size_t{0});
  }

  // After a sort by another column, delete still removes the selected
  // messages, after the question, and only on Yes.
  void deleteActsOnTheSelectedMessagesAfterASort() {
    Start();
    FForm->MessagePages->inboxStringGrid->sortByColumn(1, Qt::AscendingOrder);  // From Phone
    const int row = RowOfInboxId(FForm->MessagePages->InboxModel, 2);
    SelectOnlyRow(FForm->MessagePages->inboxStringGrid, row);
    FRig->Boxes.Answer(TModalResult::mrNo);
    FPages->InboxDeleteMenuItem->trigger();
    QCOMPARE(FRig->Boxes.Shown.back().Text, kDeleteQuestion);
    QCOMPARE(FRig->Boxes.Shown.back().Buttons, TMsgDlgButtons(mbYes | mbNo));
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM IncommingMessages"), 4);
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->InboxDeleteMenuItem->trigger();
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM IncommingMessages WHERE ID=2"), 0);
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM IncommingMessages"), 3);
    QCOMPARE(FForm->MessagePages->InboxModel->rowCount(), 3);
  }

  // Outbox delete takes every row of the selected MessageIDs and their history.
  void outboxDeleteTakesTheStatusHistoryToo() {
    Start();
    FForm->SelectFeature(fnOutbox);
    const int row = FForm->MessagePages->OutboxModel->RowOfObject(QVariant::fromValue(TOutboxMessageObj{1, 2}));
    SelectOnlyRow(FForm->MessagePages->outboxStringGrid, row);
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->OutboxDeleteMenuItem->trigger();
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM OutgoingMessages WHERE MessageID=2"), 0);
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM MessageStatus WHERE OutgoingMessageID=2"), 0);
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM OutgoingMessages"), 4);
    QCOMPARE(FForm->MessagePages->OutboxModel->rowCount(), 4);
  }

  // Three selected rows send their MessageIDs in grid order (the table keeps
  // MessageID unique, so no id can repeat), then both grids are read again.
  void sendAgainSendsTheSelectedMessageIds() {
    Start(false);
    const std::time_t now = std::time(nullptr);
    int id = 1;
    for (int messageId : {9, 7, 12})
      FRig->Db().Execute("INSERT INTO OutgoingMessages (ID, MessageID, FromAddress, PhoneNumber, Body, Status, "
                         "StatusTime) VALUES (?, ?, 'a@example.org', '4512345678', 'b', 1, ?)",
                         {std::int64_t{id}, std::int64_t{messageId}, odbc::DateTime{DateTimeText(now - 60 * id)}}),
          ++id;
    FForm->SelectFeature(fnOutbox);
    consoletesting::TControlRecorder recorder;
    FForm->tcpClient->SetService("localhost", recorder.Port());
    SelectRange(FForm->MessagePages->outboxStringGrid, 0, 2);
    FRig->Db().Execute("UPDATE OutgoingMessages SET Status=10");
    FPages->SendAgain1->trigger();
    QCOMPARE(recorder.Received(1).size(), size_t{1});
    QCOMPARE(recorder.Received()[0], std::string("rs 9,7,12\x03\r\n"));
    QCOMPARE(FForm->MessagePages->OutboxModel->Text(0, 3), QStringLiteral("Resending message"));
    QCOMPARE(FRig->Boxes.Shown.size(), size_t{0});
  }

  // The service stopped: the warning, nothing sent, the grids as they were.
  void sendAgainWithoutTheServiceWarns() {
    Start();
    FForm->SelectFeature(fnOutbox);
    FForm->tcpClient->SetService("localhost", consoletesting::UnusedLoopbackPort());
    SelectOnlyRow(FForm->MessagePages->outboxStringGrid, 0);
    FRig->Db().Execute("DELETE FROM OutgoingMessages");
    FRig->Boxes.Answer(TModalResult::mrOK);
    FPages->SendAgain1->trigger();
    QCOMPARE(FRig->Boxes.Shown.back().Type, TMsgDlgType::mtWarning);
    QCOMPARE(FRig->Boxes.Shown.back().Text, kExpectedNotReachable);
    QCOMPARE(FForm->MessagePages->OutboxModel->rowCount(), 5);
  }

  // The inbox viewer: fields whole, up and down with the grid following, the
  // rows before the first and after the last refused.
  void inboxViewerStepsThroughTheGrid() {
    Start();
    auto* viewer = FForm->ViewInboxMailForm;
    QVERIFY(!viewer->ShowRow(-1));
    QVERIFY(!viewer->ShowRow(4));
    FPages->OpenInboxMessage(0);
    QVERIFY(viewer->isVisible());
    QCOMPARE(viewer->windowTitle(), QStringLiteral("Inbox Mail"));
    QCOMPARE(viewer->fromField->text(), QStringLiteral("4512345678"));
    QCOMPARE(viewer->serviceCenterTimeField->text(), QStringLiteral("26/12/14 08:00:00+04"));
    QCOMPARE(viewer->viewInboxMailMemo->toPlainText(), QStringLiteral("Meeting moved to 14:00, room 3"));
    QVERIFY(viewer->recievedTimeField->text().contains(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")));
    QVERIFY(!viewer->upSpeedButton->isEnabled());
    viewer->downSpeedButton->click();
    QCOMPARE(SelectedRows(FForm->MessagePages->inboxStringGrid), std::vector<int>{1});
    QCOMPARE(FPages->inboxMemoInfoPanel->text(), QStringLiteral("  [Phone: ") + viewer->fromField->text() + "]");
    viewer->downSpeedButton->click();
    viewer->downSpeedButton->click();
    QCOMPARE(viewer->ShownRow(), 3);
    QVERIFY(!viewer->downSpeedButton->isEnabled());
    QVERIFY(viewer->upSpeedButton->isEnabled());
    // A double click opens the clicked row.
    emit FForm->MessagePages->inboxStringGrid->doubleClicked(FForm->MessagePages->InboxModel->index(2, 0));
    QCOMPARE(viewer->ShownRow(), 2);
  }

  // The outbox viewer: "[none]" without mail commands, status texts in the
  // field and the history, the history toggled, Resend reloading the hidden
  // history and sending the shown message's id.
  void outboxViewerWithItsHistory() {
    Start();
    FForm->SelectFeature(fnOutbox);
    auto* viewer = FForm->ViewOutboxMailForm;
    const int resending = FForm->MessagePages->OutboxModel->RowOfObject(QVariant::fromValue(TOutboxMessageObj{4, 5}));
    FPages->OpenOutboxMessage(resending);
    QCOMPARE(viewer->commandsField->text(), QStringLiteral("[none]"));
    QCOMPARE(viewer->statusField->text(), QStringLiteral("Resending message"));
    QCOMPARE(viewer->fromField->text(), QStringLiteral("hr@example.org"));
    QCOMPARE(viewer->toField->text(), QStringLiteral("4511223344"));
    QCOMPARE(viewer->MessageStatusModel->rowCount(), 1);
    QCOMPARE(viewer->MessageStatusModel->Text(0, 0), QStringLiteral("Resending message"));
    const int failed = FForm->MessagePages->OutboxModel->RowOfObject(QVariant::fromValue(TOutboxMessageObj{3, 4}));
    QVERIFY(viewer->ShowRow(failed));
    QCOMPARE(viewer->statusField->text(), QStringLiteral("Could not send message"));

    // Newest first, whatever was inserted first.
    FRig->Db().Execute("INSERT INTO MessageStatus VALUES (90, 4, 3, ?)",
                       {odbc::DateTime{DateTimeText(std::time(nullptr) + 60)}});
    QVERIFY(viewer->ShowRow(failed));
    QCOMPARE(viewer->MessageStatusModel->Text(0, 0), QStringLiteral("Response from receiver"));

    viewer->statusDetailsSpeedButton->click();
    QVERIFY(!viewer->StatusDetailsShown());
    QVERIFY(viewer->statusDetailsPanel->isHidden());
    consoletesting::TControlRecorder recorder;
    FForm->tcpClient->SetService("localhost", recorder.Port());
    FRig->Db().Execute("INSERT INTO MessageStatus VALUES (91, 4, 10, ?)",
                       {odbc::DateTime{DateTimeText(std::time(nullptr) + 120)}});
    viewer->ResendButton->click();
    QCOMPARE(recorder.Received(1).size(), size_t{1});
    QCOMPARE(recorder.Received()[0], std::string("rs 4\x03\r\n"));
    QCOMPARE(viewer->MessageStatusModel->rowCount(), 3);
    QVERIFY(viewer->statusDetailsPanel->isHidden());
    viewer->statusDetailsSpeedButton->click();
    QVERIFY(!viewer->statusDetailsPanel->isHidden());
  }

  // The outbox viewer acts on the message it shows, by its id: on the bottom
  // row of three, Resend (the service stamps the message, which then sorts
  // first) and, after a new mail arrived and the page was read again, Resend
  // once more both name that message; the viewer's row, its fields, the
  // steps and Forward follow it.
  void outboxViewerActsOnTheMessageItShows() {
    Start(false);
    const std::time_t now = std::time(nullptr);
    auto mail = [this](int id, int messageId, std::time_t at) {
      FRig->Db().Execute("INSERT INTO OutgoingMessages (ID, MessageID, FromAddress, PhoneNumber, Body, Status, "
                         "StatusTime) VALUES (?, ?, 'a@example.org', ?, ?, 1, ?)",
                         {std::int64_t{id}, std::int64_t{messageId}, "45000000" + std::to_string(messageId),
                          "body " + std::to_string(messageId), odbc::DateTime{DateTimeText(at)}});
    };
    mail(1, 11, now - 60);
    mail(2, 12, now - 120);
    mail(3, 13, now - 180);
    FForm->SelectFeature(fnOutbox);
    consoletesting::TControlRecorder recorder;
    FForm->tcpClient->SetService("localhost", recorder.Port());
    auto* viewer = FForm->ViewOutboxMailForm;
    FPages->OpenOutboxMessage(2);
    QCOMPARE(viewer->toField->text(), QStringLiteral("4500000013"));

    FRig->Db().Execute("UPDATE OutgoingMessages SET Status=10, StatusTime=? WHERE MessageID=13",
                       {odbc::DateTime{DateTimeText(now)}});
    viewer->ResendButton->click();
    mail(4, 14, now + 60);  // a new mail, while the viewer stays open
    FForm->MessagePages->RefreshOutbox();
    viewer->ResendButton->click();
    const auto sent = recorder.Received(2);
    QCOMPARE(sent.size(), size_t{2});
    QCOMPARE(QString::fromStdString(sent[0] + sent[1]), QStringLiteral("rs 13\x03\r\nrs 13\x03\r\n"));

    const int row = FForm->MessagePages->OutboxModel->RowOfObject(QVariant::fromValue(TOutboxMessageObj{3, 13}));
    QCOMPARE(row, 1);
    QCOMPARE(viewer->ShownRow(), row);
    QCOMPARE(viewer->toField->text(), QStringLiteral("4500000013"));
    QVERIFY(viewer->upSpeedButton->isEnabled() && viewer->downSpeedButton->isEnabled());
    QString text;
    QTimer::singleShot(0, FForm->SendSMSDialog, [&] {
      text = FForm->SendSMSDialog->sendSMSMemo->toPlainText();
      FForm->SendSMSDialog->reject();
    });
    viewer->forwardButton->click();
    QCOMPARE(text, QStringLiteral("body 13"));
    // A sort by another column moves the row; the next step is from where it is now.
    FForm->MessagePages->outboxStringGrid->sortByColumn(1, Qt::AscendingOrder);  // To Phone: 11, 12, 13, 14
    QCOMPARE(viewer->ShownRow(), 2);
    viewer->downSpeedButton->click();
    QCOMPARE(viewer->toField->text(), QStringLiteral("4500000014"));
    // The message gone: nothing left to act on.
    FRig->Db().Execute("DELETE FROM OutgoingMessages WHERE MessageID=14");
    FForm->MessagePages->RefreshOutbox();
    QCOMPARE(viewer->ShownRow(), -1);
    QVERIFY(!viewer->upSpeedButton->isEnabled() && !viewer->downSpeedButton->isEnabled());
    viewer->ResendButton->click();
    QCOMPARE(recorder.Received().size(), size_t{2});
    QCOMPARE(FRig->Boxes.Shown.size(), size_t{0});
  }

  // The inbox viewer too: an SMS that arrives while it is open pushes the
  // rows down; Reply and the steps still start from the message shown.
  void inboxViewerActsOnTheMessageItShows() {
    Start();
    auto* viewer = FForm->ViewInboxMailForm;
    FPages->OpenInboxMessage(1);
    const QString shown = viewer->fromField->text();
    FRig->Db().Execute("INSERT INTO IncommingMessages (ID, PhoneNumber, Body, ServiceCenterTimeStamp, "
                       "ReceiveTimeStamp) VALUES (9, '4500000009', 'new', '', ?)",
                       {odbc::DateTime{DateTimeText(std::time(nullptr) + 60)}});
    FForm->MessagePages->RefreshInbox();
    QCOMPARE(viewer->ShownRow(), 2);
    QString recipient;
    QTimer::singleShot(0, FForm->SendSMSDialog, [&] {
      recipient = FForm->SendSMSDialog->reciepientsCombo->currentText();
      FForm->SendSMSDialog->reject();
    });
    viewer->replyButton->click();
    QCOMPARE(recipient, shown);
    viewer->upSpeedButton->click();
    QCOMPARE(viewer->ShownRow(), 1);
    QCOMPARE(SelectedRows(FForm->MessagePages->inboxStringGrid), std::vector<int>{1});
  }

  // Reply takes the sender's number trimmed; forward the body as stored,
  // blanks included; both open the Send SMS dialog.
  void replyAndForwardPrepareTheSendDialog() {
    Start();
    FRig->Db().Execute("UPDATE IncommingMessages SET PhoneNumber='  4512345678 ', Body='  spaced body  ' WHERE ID=1");
    FForm->MessagePages->RefreshInbox();
    SelectOnlyRow(FForm->MessagePages->inboxStringGrid, RowOfInboxId(FForm->MessagePages->InboxModel, 1));
    auto* dialog = FForm->SendSMSDialog;
    QString recipient, text;
    QTimer::singleShot(0, dialog, [&] {
      recipient = dialog->reciepientsCombo->currentText();
      dialog->reject();
    });
    FPages->Reply1->trigger();
    QCOMPARE(recipient, QStringLiteral("4512345678"));
    QTimer::singleShot(0, dialog, [&] {
      text = dialog->sendSMSMemo->toPlainText();
      dialog->reject();
    });
    FPages->InboxForwardMenuItem->trigger();
    QCOMPARE(text, QStringLiteral("  spaced body  "));
    // The outbox viewer's Forward does the same for its message.
    FForm->SelectFeature(fnOutbox);
    FPages->OpenOutboxMessage(0);
    QTimer::singleShot(0, dialog, [&] {
      text = dialog->sendSMSMemo->toPlainText();
      dialog->reject();
    });
    FForm->ViewOutboxMailForm->forwardButton->click();
    QCOMPARE(text, QStringLiteral("Backup finished without errors"));
  }

  // Activating the main window hides an open viewer.
  void activatingTheWindowHidesTheViewers() {
    Start();
    FPages->OpenInboxMessage(0);
    QVERIFY(FForm->ViewInboxMailForm->isVisible());
    QApplication::setActiveWindow(FForm.get());
    QTRY_VERIFY(!FForm->ViewInboxMailForm->isVisible());
  }
};

QTEST_MAIN(MessagePagesTest)
#include "messagepages_test.moc"
