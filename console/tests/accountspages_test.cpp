// The users, groups and commands pages and the member picker in the real
// main window on a real SQLite database, with the reload flags read back from
// the settings store.

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>
#include <QTimer>

#include "ConsoleTesting.h"
#include "uAccountsPages.h"
#include "uDateTime.h"
#include "uDmGUIDatabase.h"
#include "uEditGroupDialog.h"
#include "uEditGroupUsersDialog.h"
#include "uEditUserDialog.h"
#include "uGridModel.h"
#include "uGridObjects.h"
#include "uGridSelection.h"
#include "uCommandsPage.h"
#include "uKavreloBaseForm.h"
#include "uSettings.h"

namespace odbc = platform::odbc;

namespace {

std::int64_t Count(odbc::Connection& db, const std::string& sql) {
  const odbc::Rows rows = db.Query(sql);
  return rows.Integer(0, rows.Columns()[0]);
}

TServiceCommunication Flags() {
  TServiceCommunication com;
  ReadServiceCommunication(com);
  return com;
}

void ClearFlags() {
  SignalReloadUsers(false);
  SignalReloadGroups(false);
  SignalReloadCommands(false);
}

int RowOfId(TGridModel* model, int id) { return model->RowOfObject(QVariant::fromValue<int>(id)); }

QStringList ColumnTexts(TGridModel* model, int column) {
  QStringList texts;
  for (int row = 0; row < model->rowCount(); ++row) texts << model->Text(row, column);
  return texts;
}

void SelectRange(QTableView* grid, int first, int last) {
  QItemSelection range(grid->model()->index(first, 0), grid->model()->index(last, grid->model()->columnCount() - 1));
  grid->selectionModel()->select(range, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

}  // namespace

class AccountsPagesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TConsoleRig> FRig;
  std::unique_ptr<TBaseForm> FForm;
  TAccountsPages* FPages = nullptr;

  void Start(bool demo = true) {
    FRig = std::make_unique<TConsoleRig>(TConsoleRig::dsTables);
    if (demo) FRig->FillDemoData();
    FForm = FRig->StartConsole();
    FPages = FForm->AccountsPages;
    ClearFlags();
  }

 private slots:
  void cleanup() {
    FForm.reset();
    FRig.reset();
  }

  // The users grid sorted by alias; removing a user asks by name, then takes
  // the user with the rows that name it and tells the service.
  void removeUserAsksByNameAndTakesItsRows() {
    Start();
    FForm->SelectFeature(fnUsers);
    QCOMPARE(ColumnTexts(FPages->UsersModel, 0), (QStringList{"anna", "bo", "carl"}));
    SelectOnlyRow(FPages->usersGrid, RowOfId(FPages->UsersModel, 3));
    FRig->Boxes.Answer(TModalResult::mrNo);
    FPages->RemoveUserMenuItem->trigger();
    QCOMPARE(FRig->Boxes.Shown.back().Text,
             QStringLiteral("Are you sure you want to remove the user 'Carl O'Neill' permanently?"));
    QCOMPARE(FRig->Boxes.Shown.back().Buttons, TMsgDlgButtons(mbYes | mbNo));
    QVERIFY(!Flags().ReloadUsers);
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->RemoveUserMenuItem->trigger();
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM Users WHERE userId=3"), 0);
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM GroupRef WHERE userId=3"), 0);
    QVERIFY(Flags().ReloadUsers);
    QCOMPARE(ColumnTexts(FPages->UsersModel, 0), (QStringList{"anna", "bo"}));
  }

  // No users: the loader's row, and the menu does nothing with it.
  void anEmptyUsersGridActsOnNothing() {
    Start(false);
    FForm->SelectFeature(fnUsers);
    QCOMPARE(FPages->UsersModel->Text(0, 0), QStringLiteral("No users to display..."));
    SelectOnlyRow(FPages->usersGrid, 0);
    FPages->RemoveUserMenuItem->trigger();
    FPages->EditUserMenuItem->trigger();
    QCOMPARE(FRig->Boxes.Shown.size(), size_t{0});
    FForm->SelectFeature(fnGroups);
    QCOMPARE(FPages->GroupsModel->Text(0, 0), QStringLiteral("No groups to display..."));
    QCOMPARE(FPages->MembersModel->Text(0, 0), QStringLiteral("No group selected..."));
    QCOMPARE(FPages->UsersInGroupPanel->text(), QStringLiteral("  [Users In Group]"));
    QVERIFY(!FPages->NewUser1->isEnabled());
  }

  // The Groups tab shows the first group's members; another group's follow
  // its selection; a group without members says so.
  void groupsShowTheirMembers() {
    Start();
    FRig->Db().Execute("INSERT INTO Groups VALUES (3, 'empty', 'Nobody yet', ?, 0, 0)",
                       {odbc::DateTime{NowText()}});
    FForm->SelectFeature(fnGroups);
    QCOMPARE(ColumnTexts(FPages->GroupsModel, 0), (QStringList{"all", "empty", "ops"}));
    QCOMPARE(ColumnTexts(FPages->GroupsModel, 2), (QStringList{"No", "No", "Yes"}));
    QCOMPARE(FPages->UsersInGroupPanel->text(), QStringLiteral("  [Users In Group: all]"));
    QCOMPARE(ColumnTexts(FPages->MembersModel, 0), (QStringList{"carl", "bo", "anna"}));
    SelectOnlyRow(FPages->groupsGrid, RowOfId(FPages->GroupsModel, 3));
    QCOMPARE(FPages->MembersModel->Text(0, 0), QStringLiteral("No users defined..."));
    SelectOnlyRow(FPages->groupsGrid, RowOfId(FPages->GroupsModel, 1));
    QCOMPARE(FPages->UsersInGroupPanel->text(), QStringLiteral("  [Users In Group: ops]"));
    QCOMPARE(ColumnTexts(FPages->MembersModel, 0), (QStringList{"carl", "anna"}));
    QVERIFY(FPages->NewUser1->isEnabled());
  }

  // Removing a group names it by its description; taking a member out names
  // the user and, after a line break, the group's alias.
  void groupRemovalsAskByTheRightNames() {
    Start();
    FForm->SelectFeature(fnGroups);
    SelectOnlyRow(FPages->groupsGrid, RowOfId(FPages->GroupsModel, 1));
    SelectOnlyRow(FPages->usersInGroupStringGrid, RowOfId(FPages->MembersModel, 3));
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->RemoveUser2->trigger();
    QCOMPARE(FRig->Boxes.Shown.back().Text,
             QStringLiteral("Are you sure that you want to remove the user 'Carl O'Neill'\r\n from the group 'ops'?"));
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM GroupRef WHERE groupId=1"), 1);
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM Users WHERE userId=3"), 1);
    QVERIFY(Flags().ReloadGroups);
    QCOMPARE(FPages->UsersInGroupPanel->text(), QStringLiteral("  [Users In Group: ops]"));
    QCOMPARE(ColumnTexts(FPages->MembersModel, 0), QStringList{"anna"});

    ClearFlags();
    FRig->Boxes.Answer(TModalResult::mrNo);
    FPages->RemoveGroupMenuItem->trigger();
    QCOMPARE(FRig->Boxes.Shown.back().Text,
             QStringLiteral("Are you sure you want to remove the group 'Operations on call' permanently?"));
    QVERIFY(!Flags().ReloadGroups);
    FRig->Boxes.Answer(TModalResult::mrYes);
    FPages->RemoveGroupMenuItem->trigger();
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM Groups WHERE groupId=1"), 0);
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM GroupRef WHERE groupId=1"), 0);
    QVERIFY(Flags().ReloadGroups);
    QCOMPARE(ColumnTexts(FPages->GroupsModel, 0), QStringList{"all"});
  }

  // A new member made from the members grid is stored as a user and joins
  // the selected group; both reload flags are set.
  void aNewMemberJoinsTheSelectedGroup() {
    Start();
    FForm->SelectFeature(fnGroups);
    SelectOnlyRow(FPages->groupsGrid, RowOfId(FPages->GroupsModel, 1));
    auto* editor = FForm->EditUserDialog;
    QTimer::singleShot(0, editor, [editor] {
      editor->aliasField->setText("dora");
      editor->nameField->setText("Dora Holm");
      editor->phoneField->setText("+4566778899");
      editor->addButton->click();
      if (editor->isVisible()) editor->reject();
    });
    FPages->NewUser1->trigger();
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM Users WHERE userAlias='dora'"), 1);
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM GroupRef WHERE groupId=1 AND userId=4"), 1);
    QVERIFY(Flags().ReloadUsers);
    QVERIFY(Flags().ReloadGroups);
    QCOMPARE(FPages->UsersInGroupPanel->text(), QStringLiteral("  [Users In Group: ops]"));
    QVERIFY(ColumnTexts(FPages->MembersModel, 0).contains("dora"));
    QCOMPARE(FRig->Boxes.Unexpected, 0);
  }

  // Members that cannot be read (the read fails part-way, at the second
  // group) give the groups grid its failure row, and no edit or new member
  // can then write a group back with the members that were not read.
  void unreadableMembersAreNeverWrittenBack() {
    Start();
    odbc::Connection& db = FRig->Db();
    db.Execute("ALTER TABLE GroupRef RENAME TO GroupRefData");
    // "all" (2) is read first; reading "ops" (1) fails on an overflow.
    db.Execute("CREATE VIEW GroupRef AS SELECT groupId, CASE WHEN groupId=1 THEN abs(-9223372036854775808) "
               "ELSE userId END AS userId FROM GroupRefData");
    FForm->SelectFeature(fnGroups);
    QCOMPARE(FPages->GroupsModel->rowCount(), 1);
    QVERIFY(!FPages->GroupsModel->HasObjects());
    QCOMPARE(FPages->MembersModel->Text(0, 0), QStringLiteral("No group selected..."));
    // Readable again, but this load is what the page acts on.
    db.Execute("DROP VIEW GroupRef");
    db.Execute("ALTER TABLE GroupRefData RENAME TO GroupRef");
    SelectOnlyRow(FPages->groupsGrid, RowOfId(FPages->GroupsModel, 1));
    auto* groupEditor = FForm->EditGroupDialog;
    QTimer::singleShot(0, groupEditor, [groupEditor] {
      if (groupEditor->isVisible()) groupEditor->addButton->click();
    });
    FPages->EditGroupMenuItem->trigger();
    auto* userEditor = FForm->EditUserDialog;
    QTimer::singleShot(0, userEditor, [userEditor] {
      if (!userEditor->isVisible()) return;
      userEditor->phoneField->setText("+4566778899");
      userEditor->addButton->click();
    });
    FPages->NewUser1->trigger();
    QCOMPARE(Count(db, "SELECT COUNT(*) FROM GroupRef WHERE groupId=1"), 2);
    QCOMPARE(Count(db, "SELECT COUNT(*) FROM GroupRef"), 5);
    QVERIFY(!Flags().ReloadGroups);
    // The next reload reads them all.
    FPages->RefreshGroups();
    QCOMPARE(ColumnTexts(FPages->GroupsModel, 0), (QStringList{"all", "ops"}));
  }

  // Cancelling the group editor sets no flag but reloads the grids.
  void aCancelledGroupEditSetsNoFlag() {
    Start();
    FForm->SelectFeature(fnGroups);
    FRig->Db().Execute("UPDATE Groups SET groupName='Renamed elsewhere' WHERE groupId=2");
    auto* editor = FForm->EditGroupDialog;
    QTimer::singleShot(0, editor, [editor] { editor->reject(); });
    FPages->EditGroupMenuItem->trigger();
    QVERIFY(!Flags().ReloadGroups);
    QVERIFY(ColumnTexts(FPages->GroupsModel, 1).contains("Renamed elsewhere"));
  }

  // The commands page: the pane for a command never run, for one that ran,
  // and the removal with its question and flag.
  void commandsPaneAndRemoval() {
    Start();
    FRig->Db().Execute("UPDATE Commands SET lastExecutionTime=?, lastExecutionPhone='4512345678', "
                       "lastExecutionMessage='STATUS  now\r\nplease', lastExecutionReturnVal='0' WHERE commandId=1",
                       {odbc::DateTime{"2026-03-04 05:06:07"}});
    FRig->Db().Execute("UPDATE Commands SET lastExecutionMessage='ran', lastExecutionReturnVal='1' WHERE commandId=2");
    FForm->SelectFeature(fnCommands);
    QCOMPARE(ColumnTexts(FForm->CommandsPage->CommandsModel, 0), (QStringList{"*", "REBOOT", "STATUS"}));
    const int status = FForm->CommandsPage->CommandsModel->RowOfObject(QVariant::fromValue(TCommandRowObj{1}));
    const int reboot = FForm->CommandsPage->CommandsModel->RowOfObject(QVariant::fromValue(TCommandRowObj{2}));
    SelectOnlyRow(FForm->CommandsPage->commandsGrid, status);
    QVERIFY(FForm->CommandsPage->lastExecutionPanel->isVisibleTo(FForm->CommandsPage->exeDetailsPanel));
    QCOMPARE(FForm->CommandsPage->lastExecutionTimeField->text(), QStringLiteral("2026-03-04 05:06:07"));
    QCOMPARE(FForm->CommandsPage->lastExecutionMessageField->text(), QStringLiteral("STATUS now please"));
    QCOMPARE(FForm->CommandsPage->lastExecutionReturnField->text(), QStringLiteral("0"));
    QCOMPARE(FForm->CommandsPage->lastExecutionFromField->text(), QStringLiteral("4512345678"));
    // Values without a phone: never executed.
    SelectOnlyRow(FForm->CommandsPage->commandsGrid, reboot);
    QVERIFY(FForm->CommandsPage->notExecutedPanel->isVisibleTo(FForm->CommandsPage->exeDetailsPanel));
    QCOMPARE(FForm->CommandsPage->commandInfoLabel->text(), QStringLiteral("Selected command has not been executed"));
    FForm->CommandsPage->commandsGridRowChanging(-1);
    QCOMPARE(FForm->CommandsPage->commandInfoLabel->text(), QStringLiteral("No command selected"));

    SelectOnlyRow(FForm->CommandsPage->commandsGrid, reboot);
    FRig->Boxes.Answer(TModalResult::mrYes);
    FForm->CommandsPage->Remove1->trigger();
    QCOMPARE(FRig->Boxes.Shown.back().Text,
             QStringLiteral("Are you sure you want to remove the command 'REBOOT' permanently?"));
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM Commands WHERE commandId=2"), 0);
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM CommandPermissions WHERE commandId=2"), 0);
    QVERIFY(Flags().ReloadCommands);
    QCOMPARE(FForm->CommandsPage->CommandsModel->rowCount(), 2);
  }

  // The commands page needs no main window: on a database module, the boxes
  // and a page of its own it loads, removes after the confirmation and tells
  // the service; without its editor, New and Edit open nothing.
  void commandsPageStandsOnItsOwn() {
    FRig = std::make_unique<TConsoleRig>(TConsoleRig::dsTables);
    FRig->FillDemoData();
    ClearFlags();
    TDmGUIDatabase database;
    QVERIFY(database.Connect());
    QWidget page;
    new QVBoxLayout(&page);
    auto* commands = new TCommandsPage(database, FRig->Boxes, &page);
    QCOMPARE(commands->parent(), &page);
    QCOMPARE(page.findChild<QTableView*>("commandsGrid"), commands->commandsGrid);
    commands->RefreshCommands();
    QCOMPARE(ColumnTexts(commands->CommandsModel, 0), (QStringList{"*", "REBOOT", "STATUS"}));
    QCOMPARE(commands->commandInfoLabel->text(), QStringLiteral("Selected command has not been executed"));

    SelectOnlyRow(commands->commandsGrid, commands->CommandsModel->RowOfObject(QVariant::fromValue(TCommandRowObj{2})));
    commands->NewCommand();
    commands->EditCommand();
    QCOMPARE(FRig->Boxes.Shown.size(), size_t{0});
    QVERIFY(!Flags().ReloadCommands);
    FRig->Boxes.Answer(TModalResult::mrYes);
    commands->Remove1->trigger();
    QCOMPARE(FRig->Boxes.Shown.back().Text,
             QStringLiteral("Are you sure you want to remove the command 'REBOOT' permanently?"));
    QCOMPARE(Count(FRig->Db(), "SELECT COUNT(*) FROM Commands WHERE commandId=2"), 0);
    QVERIFY(Flags().ReloadCommands);
    QCOMPARE(ColumnTexts(commands->CommandsModel, 0), (QStringList{"*", "STATUS"}));
    QCOMPARE(FRig->Boxes.Unexpected, 0);
  }

  // The picker: moves keep the order of the ids, an id without a loaded user
  // survives them, and nothing reaches the caller's list but the result.
  void pickerMovesUsersBetweenTheGrids() {
    Start();
    FForm->AccountsPages->RefreshUsers();
    TEditGroupUsersDialog picker(FForm->DmGUIDatabase(), FForm.get());
    QCOMPARE(picker.windowTitle(), QStringLiteral("Define Users"));
    const TUserIds callers{2, 99};
    picker.Prepare(callers);
    QCOMPARE(picker.groupUsersStringGrid->model()->rowCount(), 1);
    QCOMPARE(picker.allUsersStringGrid->model()->rowCount(), 2);
    // Both remaining users to the left, in the right grid's order.
    SelectRange(picker.allUsersStringGrid, 0, 1);
    picker.addUsersButton->click();
    QCOMPARE(picker.UserIds(), (TUserIds{2, 99, 1, 3}));
    QCOMPARE(picker.allUsersStringGrid->model()->rowCount(), 0);
    picker.addUsersButton->click();  // nothing left to add
    QCOMPARE(picker.UserIds(), (TUserIds{2, 99, 1, 3}));
    // Remove "anna" (row 1 of the left grid: loaded order 1, 2, 3).
    SelectOnlyRow(picker.groupUsersStringGrid, 0);
    picker.RemoveFromGroup1->trigger();
    QCOMPARE(picker.UserIds(), (TUserIds{2, 99, 3}));
    TUserIds result;
    picker.GetUserIds(result);
    QCOMPARE(result, (TUserIds{2, 99, 3}));
    QCOMPARE(callers, (TUserIds{2, 99}));

    // Empty list: the left grid is empty, ">>" does nothing.
    picker.Prepare({});
    QCOMPARE(picker.groupUsersStringGrid->model()->rowCount(), 0);
    QCOMPARE(picker.allUsersStringGrid->model()->rowCount(), 3);
    picker.removeUsersButton->click();
    QVERIFY(picker.UserIds().empty());
    // A double click on a right-hand row adds the selection.
    SelectOnlyRow(picker.allUsersStringGrid, 1);
    emit picker.allUsersStringGrid->doubleClicked(picker.allUsersStringGrid->model()->index(1, 0));
    QCOMPARE(picker.UserIds(), TUserIds{2});
    // Apply closes with OK, Cancel with Cancel.
    QTimer::singleShot(0, &picker, [&picker] { picker.addButton->click(); });
    QCOMPARE(picker.exec(), int(QDialog::Accepted));
    QTimer::singleShot(0, &picker, [&picker] { picker.cancelButton->click(); });
    QCOMPARE(picker.exec(), int(QDialog::Rejected));
  }
};

QTEST_MAIN(AccountsPagesTest)
#include "accountspages_test.moc"
