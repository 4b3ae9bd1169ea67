// The user, group and command editors on a real SQLite database: each rule
// table checks the whole error text, and the rows after OK and after Cancel.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConsoleTesting.h"
#include "ServiceTesting.h"
#include "uArgumentsHelpDialog.h"
#include "uDmGUIDatabase.h"
#include "uEditCommandDialog.h"
#include "uEditGroupDialog.h"
#include "uEditUserDialog.h"
#include "uEditorRules.h"
#include "uMessageBoxes.h"
#include "uQtText.h"
#include "uSettings.h"
#include "uStoreAccess.h"
#include "uUserListBox.h"

namespace {

QString Rejected(const QStringList& rules) {
  QString text = kRejectedHeader;
  for (const QString& rule : rules) text += "\r\n" + rule;
  return text;
}

const QString kRule1 = kFirstCharacterRule;
const QString kRule2 = kWildcardRule;
const QString kExists = kAliasExistsRule;
const QString kBadPhone = "- The specified phonenumber is not valid.";
const QString kSamePhone = "- A user with the specified phonenumber already exists.";
const QString kNoGroupAlias = "- You must specify an alias for groups";
const QString kNoCommandAlias = "- You must specify an alias for commands.";
const QString kNoExecutable = "- The specified executable file, does not exist.";

}  // namespace

class EditorsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<servicetesting::TGatewayRig> FRig;
  std::unique_ptr<TDmGUIDatabase> FDatabase;
  std::unique_ptr<TScriptedMessageBoxes> FBoxes;  // every box is an error box with OK alone
  std::unique_ptr<TEditUserDialog> FUserEditor;
  std::unique_ptr<TEditGroupDialog> FGroupEditor;
  std::unique_ptr<TEditCommandDialog> FCommandEditor;
  // What the picker returns next; nullopt: Cancel.
  std::optional<TUserIds> FPicked;
  std::string FProgram;

  // The rows of a query, each as its columns joined by "|".
  QStringList Table(const std::string& sql) {
    const platform::odbc::Rows rows = FRig->Db().Query(sql);
    QStringList result;
    for (size_t r = 0; r < rows.Count(); ++r) {
      QStringList columns;
      for (const std::string& column : rows.Columns()) columns << ToQString(rows.Text(r, column));
      result << columns.join('|');
    }
    return result;
  }
  QStringList Users() { return Table("SELECT userId, userAlias, userMail, userPhone, userName, smsOnSms, mailOnSms FROM Users ORDER BY userId"); }
  QStringList Groups() { return Table("SELECT groupId, groupAlias, groupName, smsOnSms, mailOnSms FROM Groups ORDER BY groupId"); }
  QStringList GroupRefs() { return Table("SELECT groupId, userId FROM GroupRef ORDER BY groupId, userId"); }
  QStringList Commands() {
    return Table("SELECT commandId, commandAlias, commandExecutable, commandArguments, startupState, permissionState "
                 "FROM Commands ORDER BY commandId");
  }
  QStringList Permissions() { return Table("SELECT commandId, userId FROM CommandPermissions ORDER BY commandId, userId"); }

  std::vector<QString> Texts() const {
    std::vector<QString> texts;
    for (const auto& box : FBoxes->Shown) texts.push_back(box.Text);
    return texts;
  }

  void Reload() {
    std::string msg;
    FDatabase->LoadUsers(msg);
    FDatabase->LoadGroups(msg);
    FDatabase->LoadCommands(msg);
  }
  const TGroup& LoadedGroup(int32_t id) {
    for (const TGroup& group : FDatabase->LoadedGroups)
      if (group.groupId == id) return group;
    throw std::runtime_error("no group " + std::to_string(id));
  }
  const TCommand& LoadedCommand(int32_t id) {
    for (const TCommand& command : FDatabase->LoadedCommands)
      if (command.commandId == id) return command;
    throw std::runtime_error("no command " + std::to_string(id));
  }
  const TUser& LoadedUser(int32_t id) {
    for (const TUser& user : FDatabase->LoadedUsers)
      if (user.userId == id) return user;
    throw std::runtime_error("no user " + std::to_string(id));
  }
  // Answers the next modal dialog (the user editor opened from a grid) by
  // running `answer` on it once it shows.
  void WhenUserEditorShows(std::function<void(TEditUserDialog&)> answer) {
    QTimer::singleShot(0, this, [this, answer] {
      QTRY_VERIFY(FUserEditor->isVisible());
      answer(*FUserEditor);
    });
  }
  // A test's two rows: the group editor and the command editor.
  static void BothEditors() {
    QTest::addColumn<bool>("command");  // false: the group editor
    QTest::newRow("group editor") << false;
    QTest::newRow("command editor") << true;
  }
  // The group editor on "team", or the command editor on a command that bob
  // alone may run, shown: either way a user list whose one row is bob.
  TUserListBox* ShowEditorWithBob(bool command) {
    if (command) {
      FRig->AddCommand(5, "some", FProgram, "", 1, {1});
      Reload();
      FCommandEditor->PrepareEdit(LoadedCommand(5));
      FCommandEditor->show();
      return FCommandEditor->UserList;
    }
    FGroupEditor->PrepareEdit(LoadedGroup(1));
    FGroupEditor->show();
    return FGroupEditor->UserList;
  }
  // Selects the grid's row as the administrator's click would.
  static void SelectRow(QTableWidget* grid, int row) {
    grid->setCurrentCell(row, 0);
    grid->selectRow(row);
  }

 private slots:
  void init() {
    FRig = std::make_unique<servicetesting::TGatewayRig>();
    FRig->WriteSettings(servicetesting::FreePort());
    ReadSettings();
    // bob (1), ann (2), a user "*" (3); group team (1) with bob; command run (1).
    FRig->AddUser(1, "bob", "4511111111", "bob@example.org", true, false);
    FRig->AddUser(2, "ann", "4522222222", "ann@example.org", false, true);
    FRig->AddUser(3, "*", "4533333333", "all@example.org", false, false);
    FRig->AddGroup(1, "team", true, false, {1});
    FProgram = FRig->Root().string() + "/program.sh";
    std::ofstream(FProgram) << "#!/bin/sh\n";
    FRig->AddCommand(1, "run", FProgram, "%phone", -1);
    FDatabase = std::make_unique<TDmGUIDatabase>();
    QVERIFY(FDatabase->Connect());
    QVERIFY(FDatabase->OpenDatasets());
    Reload();
    FBoxes = std::make_unique<TScriptedMessageBoxes>();
    FUserEditor = std::make_unique<TEditUserDialog>(*FDatabase, *FBoxes);
    FGroupEditor = std::make_unique<TEditGroupDialog>(*FDatabase, *FBoxes, *FUserEditor);
    FCommandEditor = std::make_unique<TEditCommandDialog>(*FDatabase, *FBoxes, *FUserEditor);
    FPicked.reset();
    auto pick = [this](QWidget*, TUserIds& ids) {
      if (!FPicked) return false;
      ids = *FPicked;
      return true;
    };
    FGroupEditor->PickUsers = pick;
    FCommandEditor->PickUsers = pick;
  }
  void cleanup() {
    FCommandEditor.reset();
    FGroupEditor.reset();
    FUserEditor.reset();
    FDatabase.reset();
    FRig.reset();
  }

  // ---- User editor ----

  void userAddRules_data() {
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("error");  // empty: stored

    QTest::newRow("digit first and no phone") << "1abc" << "" << Rejected({kRule1, kBadPhone});
    QTest::newRow("plus first") << "+bob" << "4512345678" << Rejected({kRule1});
    QTest::newRow("wildcard with more") << "*x" << "4512345678" << Rejected({kRule2});
    QTest::newRow("wildcard alone, also when taken") << "*" << "4512345678" << "";
    QTest::newRow("a user's alias") << "bob" << "4512345678" << Rejected({kExists});
    QTest::newRow("a group's alias") << "team" << "4512345678" << Rejected({kExists});
    QTest::newRow("a command's alias") << "run" << "4512345678" << Rejected({kExists});
    QTest::newRow("an alias in capitals") << "BOB" << "4512345678" << Rejected({kExists});
    QTest::newRow("three digits") << "carl" << "123" << Rejected({kBadPhone});
    QTest::newRow("number among words, stored as typed") << "carl" << "call 4512345678 now" << "";
    QTest::newRow("a stored phone text") << "carl" << "4511111111" << Rejected({kSamePhone});
    QTest::newRow("the same number with a plus") << "carl" << "+4511111111" << "";
    QTest::newRow("no alias") << "" << "4512345678" << "";
    QTest::newRow("a quote") << "o'neil" << "4512345678" << "";
    QTest::newRow("every rule at once") << "1" << "" << Rejected({kRule1, kBadPhone});
    QTest::newRow("taken alias and phone") << "ann" << "4522222222" << Rejected({kExists, kSamePhone});
  }
  void userAddRules() {
    QFETCH(QString, alias);
    QFETCH(QString, phone);
    QFETCH(QString, error);
    const QStringList before = Users();
    FUserEditor->PrepareNew();
    FUserEditor->show();
    FUserEditor->aliasField->setText(alias);
    FUserEditor->nameField->setText("Carl's name");
    FUserEditor->mailField->setText("carl@example.org");
    FUserEditor->phoneField->setText(phone);
    FUserEditor->forwardMailCheckBox->setChecked(true);
    QTest::mouseClick(FUserEditor->addButton, Qt::LeftButton);
    if (error.isEmpty()) {
      QVERIFY(Texts().empty());
      QCOMPARE(FUserEditor->result(), int(QDialog::Accepted));
      QVERIFY(!FUserEditor->isVisible());
      QStringList expected = before;
      expected << "4|" + alias + "|carl@example.org|" + phone + "|Carl's name|0|1";
      QCOMPARE(Users(), expected);
      QCOMPARE(FDatabase->LastInsertedUserId, 4);
    } else {
      QCOMPARE(Texts(), (std::vector<QString>{error}));
      QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtError);
      QVERIFY(FUserEditor->isVisible());  // open for correction
      QCOMPARE(Users(), before);
      FUserEditor->cancelButton->click();
      QCOMPARE(FUserEditor->result(), int(QDialog::Rejected));
      QCOMPARE(Users(), before);
    }
  }

  // A user needs no alias, so the alias rule leaves an empty one alone: a
  // second and a third user without an alias are stored too.
  void usersWithoutAnAlias() {
    const QStringList before = Users();
    for (const char* phone : {"4561111111", "4562222222", "4563333333"}) {
      FUserEditor->PrepareNew();
      FUserEditor->show();
      FUserEditor->phoneField->setText(phone);
      FUserEditor->addButton->click();
      QCOMPARE(Texts().empty() ? QString() : Texts().front(), QString());
      QCOMPARE(FUserEditor->result(), int(QDialog::Accepted));
    }
    QCOMPARE(Users().size(), before.size() + 3);
    QCOMPARE(Users().back(), QString("6|||4563333333||0|0"));
  }

  // Updating runs neither uniqueness rule; Cancel writes nothing.
  void userUpdate() {
    FUserEditor->PrepareEdit(LoadedUser(2));
    QCOMPARE(FUserEditor->windowTitle(), QString("Edit User"));
    QCOMPARE(FUserEditor->addButton->text(), QString("Update"));
    QCOMPARE(FUserEditor->phoneField->text(), QString("4522222222"));
    QVERIFY(FUserEditor->forwardMailCheckBox->isChecked());
    FUserEditor->show();
    FUserEditor->aliasField->setText("team");           // a group's alias
    FUserEditor->phoneField->setText("4511111111");     // bob's phone
    FUserEditor->cancelButton->click();
    QCOMPARE(Users().at(1), QString("2|ann|ann@example.org|4522222222|User 2|0|1"));

    FUserEditor->PrepareEdit(LoadedUser(2));
    FUserEditor->show();
    FUserEditor->aliasField->setText("team");
    FUserEditor->phoneField->setText("+4522222222");
    FUserEditor->addButton->click();
    QVERIFY(Texts().empty());
    QCOMPARE(FUserEditor->result(), int(QDialog::Accepted));
    QCOMPARE(Users().at(1), QString("2|team|ann@example.org|+4522222222|User 2|0|1"));
    // The table keeps phone texts unique: taking bob's is a failed write,
    // reported with the fixed sentence, and the dialog closes with Cancel.
    FUserEditor->PrepareEdit(LoadedUser(2));
    FUserEditor->show();
    FUserEditor->phoneField->setText("4511111111");
    FUserEditor->addButton->click();
    QCOMPARE(Texts(), (std::vector<QString>{kTableFailure}));
    QCOMPARE(FUserEditor->result(), int(QDialog::Rejected));
    QCOMPARE(Users().at(1), QString("2|team|ann@example.org|+4522222222|User 2|0|1"));
    FBoxes->Shown.clear();
    // A phone text that holds no number still fails when updating.
    FUserEditor->PrepareEdit(LoadedUser(1));
    FUserEditor->show();
    FUserEditor->phoneField->setText("none");
    FUserEditor->addButton->click();
    QCOMPARE(Texts(), (std::vector<QString>{Rejected({kBadPhone})}));
  }

  // The country box swaps the code in front of the phone text.
  void userCountryChange() {
    FUserEditor->PrepareNew();
    FUserEditor->show();
    QCOMPARE(FUserEditor->countryCodeComboBox->count(), 57);
    QCOMPARE(FUserEditor->countryCodeComboBox->currentText(), QString("Denmark"));
    FUserEditor->phoneField->setText("+4512345678");
    FUserEditor->countryCodeComboBox->setCurrentIndex(FUserEditor->countryCodeComboBox->findText("Sweden"));
    emit FUserEditor->countryCodeComboBox->activated(FUserEditor->countryCodeComboBox->currentIndex());
    QCOMPARE(FUserEditor->phoneField->text(), QString("+4612345678"));
    FUserEditor->countryCodeComboBox->setCurrentIndex(FUserEditor->countryCodeComboBox->findText("Azerbaijan"));
    emit FUserEditor->countryCodeComboBox->activated(FUserEditor->countryCodeComboBox->currentIndex());
    QCOMPARE(FUserEditor->phoneField->text(), QString("+99412345678"));
    // The next preparation keeps the country.
    FUserEditor->PrepareNew();
    QCOMPARE(FUserEditor->countryCodeComboBox->currentText(), QString("Azerbaijan"));
  }

  // A new user as an administrator enters one, by keys and clicks from the
  // alias field on: the number is stored with the code of the country shown,
  // whenever the country was chosen and however.
  void userPhoneAsEntered_data() {
    QTest::addColumn<QStringList>("steps");  // see PerformSteps
    QTest::addColumn<QString>("phone");      // as stored

    const QString tabs4 = "<Tab>,<Tab>,<Tab>,<Tab>";  // alias to the phone field
    QTest::newRow("typed with Denmark shown") << (tabs4 + ",91000001").split(',') << "+4591000001";
    QTest::newRow("typed, then Norway by keyboard") << (tabs4 + ",91000001,<Backtab>,<Down*24>").split(',')
                                                    << "+4791000001";
    QTest::newRow("Norway by keyboard, then typed") << QString("<Tab>,<Tab>,<Tab>,<Down*24>,<Tab>,91000001").split(',')
                                                    << "+4791000001";
    QTest::newRow("typed, then Norway by mouse") << (tabs4 + ",91000001,<Mouse>Norway").split(',') << "+4791000001";
    QTest::newRow("typed, then Azerbaijan, then Norway")
        << (tabs4 + ",91000001,<Backtab>,<Up*8>,<Down*32>").split(',') << "+4791000001";
    QTest::newRow("Norway by mouse, then typed at the end")
        << QString("<Mouse>Norway,<Tab>,<Tab>,<Tab>,<Tab>,91000001").split(',') << "+4791000001";
  }
  void userPhoneAsEntered() {
    QFETCH(QStringList, steps);
    QFETCH(QString, phone);
    const QStringList before = Users();
    FUserEditor->PrepareNew();
    FUserEditor->show();
    QVERIFY(QTest::qWaitForWindowActive(FUserEditor.get()));
    QTRY_COMPARE(QApplication::focusWidget(), FUserEditor->aliasField);
    QTest::keyClicks(FUserEditor->aliasField, "carl");
    PerformSteps(steps, FUserEditor->countryCodeComboBox);
    if (QTest::currentTestFailed()) return;
    QTest::mouseClick(FUserEditor->addButton, Qt::LeftButton);
    QCOMPARE(Texts(), std::vector<QString>{});
    QCOMPARE(FUserEditor->result(), int(QDialog::Accepted));
    QCOMPARE(Users(), before + QStringList{"4|carl||" + phone + "||0|0"});
  }

  // The edited user's number and the country box agree from the start, also
  // for a number that names no country of the table.
  void userEditShowsTheNumbersCountry() {
    FRig->AddUser(4, "nils", "+4791000001", "nils@example.org", true, false);
    Reload();
    FUserEditor->PrepareEdit(LoadedUser(4));
    QCOMPARE(FUserEditor->countryCodeComboBox->currentText(), QString("Norway"));
    FUserEditor->countryCodeComboBox->setCurrentIndex(FUserEditor->countryCodeComboBox->findText("Sweden"));
    QCOMPARE(FUserEditor->phoneField->text(), QString("+4691000001"));
    // ann's "4522222222": no country until one is chosen, which puts its code in front.
    FUserEditor->PrepareEdit(LoadedUser(2));
    QCOMPARE(FUserEditor->countryCodeComboBox->currentIndex(), -1);
    QCOMPARE(FUserEditor->phoneField->text(), QString("4522222222"));
    FUserEditor->countryCodeComboBox->setCurrentIndex(FUserEditor->countryCodeComboBox->findText("Denmark"));
    QCOMPARE(FUserEditor->phoneField->text(), QString("+454522222222"));
    // A new user after it starts with the country shown.
    FUserEditor->PrepareNew();
    QCOMPARE(FUserEditor->countryCodeComboBox->currentText(), QString("Denmark"));
    QCOMPARE(FUserEditor->phoneField->text(), QString("+45"));
    // Of two countries with one code, the one shown stays.
    FRig->AddUser(5, "sam", "+12025550101", "sam@example.org", false, false);
    Reload();
    FUserEditor->countryCodeComboBox->setCurrentIndex(FUserEditor->countryCodeComboBox->findText("USA"));
    FUserEditor->PrepareEdit(LoadedUser(5));
    QCOMPARE(FUserEditor->countryCodeComboBox->currentText(), QString("USA"));
    FUserEditor->PrepareEdit(LoadedUser(4));
    FUserEditor->PrepareEdit(LoadedUser(5));
    QCOMPARE(FUserEditor->countryCodeComboBox->currentText(), QString("Canada"));  // the table's first "+1"
  }

  // A failed write closes with Cancel after the fixed sentence; a failed alias
  // lookup shows its own text and keeps the dialog open.
  void userDatabaseFailures() {
    FRig->Execute("DROP TABLE Users");
    FUserEditor->PrepareEdit(LoadedUser(1));
    FUserEditor->show();
    FUserEditor->addButton->click();
    QCOMPARE(Texts(), (std::vector<QString>{kTableFailure}));
    QCOMPARE(FUserEditor->result(), int(QDialog::Rejected));
    QVERIFY(!FUserEditor->isVisible());

    FBoxes->Shown.clear();
    FUserEditor->PrepareNew();
    FUserEditor->show();
    FUserEditor->aliasField->setText("carl");
    FUserEditor->phoneField->setText("4512345678");
    FUserEditor->addButton->click();
    QCOMPARE(Texts().size(), size_t{1});
    QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtError);
    QVERIFY(!Texts()[0].startsWith(kRejectedHeader));
    QVERIFY(FUserEditor->isVisible());
    FUserEditor->hide();
  }

  // ---- Group editor ----

  void groupAddRules_data() {
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("error");
    QTest::newRow("no alias") << "" << Rejected({kNoGroupAlias});
    QTest::newRow("digit first") << "9ab" << Rejected({kRule1});
    QTest::newRow("plus first") << "+ab" << Rejected({kRule1});
    QTest::newRow("wildcard with more") << "**" << Rejected({kRule2});
    QTest::newRow("wildcard alone") << "*" << "";
    QTest::newRow("a user's alias") << "ann" << Rejected({kExists});
    QTest::newRow("a group's alias in capitals") << "TEAM" << Rejected({kExists});
    QTest::newRow("a free alias") << "sales" << "";
  }
  void groupAddRules() {
    QFETCH(QString, alias);
    QFETCH(QString, error);
    const QStringList before = Groups();
    FGroupEditor->PrepareNew();
    QCOMPARE(FGroupEditor->windowTitle(), QString("New Group"));
    QCOMPARE(FGroupEditor->usersStringGrid->item(0, 0)->text(), QString(kNoUsersDefined));
    FGroupEditor->show();
    FGroupEditor->aliasField->setText(alias);
    FGroupEditor->nameField->setText("Sales people");
    FGroupEditor->forwardSMSCheckBox->setChecked(true);
    FGroupEditor->addButton->click();
    if (error.isEmpty()) {
      QVERIFY(Texts().empty());
      QCOMPARE(FGroupEditor->result(), int(QDialog::Accepted));
      QStringList expected = before;
      expected << "2|" + alias + "|Sales people|1|0";
      QCOMPARE(Groups(), expected);
      QCOMPARE(GroupRefs(), QStringList{"1|1"});  // a group without members has no rows
    } else {
      QCOMPARE(Texts(), (std::vector<QString>{error}));
      QVERIFY(FGroupEditor->isVisible());
      FGroupEditor->cancelButton->click();
      QCOMPARE(Groups(), before);
    }
  }

  // Members picked, removed and added as new users reach GroupRef only by
  // Add or Update; Cancel leaves both the rows and the loaded group alone.
  void groupMembers() {
    FGroupEditor->PrepareEdit(LoadedGroup(1));
    QCOMPARE(FGroupEditor->windowTitle(), QString("Edit Group"));
    QCOMPARE(FGroupEditor->usersStringGrid->rowCount(), 1);
    QCOMPARE(FGroupEditor->usersStringGrid->item(0, 3)->text(), QString("4511111111"));
    FGroupEditor->show();

    FPicked = TUserIds{1, 2};
    FGroupEditor->UserList->PickUsersButton->click();
    QCOMPARE(FGroupEditor->usersStringGrid->rowCount(), 2);
    SelectRow(FGroupEditor->usersStringGrid, 0);
    FGroupEditor->UserList->RemoveUserMenuItem->trigger();
    QCOMPARE(FGroupEditor->MemberIds(), (TUserIds{2}));
    FGroupEditor->cancelButton->click();
    QCOMPARE(GroupRefs(), QStringList{"1|1"});
    QCOMPARE(LoadedGroup(1).userIds, (TUserIds{1}));  // the loaded group is untouched

    FGroupEditor->PrepareEdit(LoadedGroup(1));
    FGroupEditor->show();
    FPicked.reset();  // the picker cancelled: nothing changes
    FGroupEditor->UserList->PickUsersMenuItem->trigger();
    QCOMPARE(FGroupEditor->MemberIds(), (TUserIds{1}));
    FPicked = TUserIds{1, 2};
    FGroupEditor->UserList->PickUsersMenuItem->trigger();
    SelectRow(FGroupEditor->usersStringGrid, 0);
    FGroupEditor->UserList->RemoveUserMenuItem->trigger();
    FGroupEditor->addButton->click();
    QCOMPARE(FGroupEditor->result(), int(QDialog::Accepted));
    QCOMPARE(GroupRefs(), QStringList{"1|2"});
    QCOMPARE(Groups().at(0), QString("1|team|Group 1|1|0"));
  }

  // A user made with "New User" stays even when the group is cancelled; its
  // membership is written only with the group.
  void groupNewUser() {
    FGroupEditor->PrepareEdit(LoadedGroup(1));
    FGroupEditor->show();
    WhenUserEditorShows([](TEditUserDialog& editor) {
      editor.aliasField->setText("dora");
      editor.phoneField->setText("4544444444");
      editor.addButton->click();
    });
    FGroupEditor->UserList->NewUserMenuItem->trigger();
    QCOMPARE(FGroupEditor->MemberIds(), (TUserIds{1, 4}));
    QCOMPARE(FGroupEditor->usersStringGrid->rowCount(), 2);
    QCOMPARE(FRig->StoreValue("SOFTWARE\\Ovrak\\Kavrelo\\ServiceCommunication", "Com", "ReloadUsers"), "1");
    FGroupEditor->cancelButton->click();
    QCOMPARE(Users().size(), 4);
    QCOMPARE(GroupRefs(), QStringList{"1|1"});

    FGroupEditor->PrepareEdit(LoadedGroup(1));
    FGroupEditor->show();
    WhenUserEditorShows([](TEditUserDialog& editor) {
      editor.aliasField->setText("erik");
      editor.phoneField->setText("4555555555");
      editor.addButton->click();
    });
    FGroupEditor->UserList->NewUserMenuItem->trigger();
    FGroupEditor->addButton->click();
    QCOMPARE(GroupRefs(), (QStringList{"1|1", "1|5"}));
  }

  // "Edit User" on a member writes the user; on the text row it does nothing.
  void groupEditUser() {
    FGroupEditor->PrepareNew();
    FGroupEditor->show();
    SelectRow(FGroupEditor->usersStringGrid, 0);  // "No users defined..."
    FGroupEditor->UserList->EditUserMenuItem->trigger();
    QVERIFY(!FUserEditor->isVisible());
    FGroupEditor->UserList->RemoveUserMenuItem->trigger();
    QVERIFY(FGroupEditor->MemberIds().empty());
    FGroupEditor->hide();

    FGroupEditor->PrepareEdit(LoadedGroup(1));
    FGroupEditor->show();
    SelectRow(FGroupEditor->usersStringGrid, 0);
    WhenUserEditorShows([](TEditUserDialog& editor) {
      QCOMPARE(editor.aliasField->text(), QString("bob"));
      editor.nameField->setText("Robert");
      editor.addButton->click();
    });
    FGroupEditor->UserList->EditUserMenuItem->trigger();
    QCOMPARE(FGroupEditor->usersStringGrid->item(0, 1)->text(), QString("Robert"));
    QCOMPARE(Users().at(0), QString("1|bob|bob@example.org|4511111111|Robert|1|0"));
    FGroupEditor->hide();
  }

  // The user list both editors share: the group keeps the loaded order, the
  // command sorts by alias; a double click opens the user editor, the Delete
  // key removes the selected user, and the picker is shown over the editor.
  void gridOfUsers_data() {
    QTest::addColumn<bool>("command");  // false: the group editor
    QTest::addColumn<QStringList>("aliases");
    QTest::newRow("group editor") << false << QStringList{"bob", "ann"};
    QTest::newRow("command editor") << true << QStringList{"ann", "bob"};
  }
  void gridOfUsers() {
    QFETCH(bool, command);
    QFETCH(QStringList, aliases);
    QDialog* editor = nullptr;
    TUserListBox* list = nullptr;
    QWidget* pickedOver = nullptr;
    auto pick = [&pickedOver](QWidget* owner, TUserIds& ids) {
      pickedOver = owner;
      ids = {2, 1};
      return true;
    };
    if (command) {
      FCommandEditor->PrepareNew();
      FCommandEditor->allowAllCheckBox->click();
      FCommandEditor->PickUsers = pick;
      editor = FCommandEditor.get();
      list = FCommandEditor->UserList;
      QCOMPARE(FCommandEditor->usersStringGrid, list->usersStringGrid);
    } else {
      FGroupEditor->PrepareNew();
      FGroupEditor->PickUsers = pick;
      editor = FGroupEditor.get();
      list = FGroupEditor->UserList;
      QCOMPARE(FGroupEditor->usersStringGrid, list->usersStringGrid);
    }
    editor->show();
    QTableWidget* grid = list->usersStringGrid;
    list->PickUsersButton->click();
    QCOMPARE(pickedOver, editor);
    QCOMPARE(list->UserIds(), (TUserIds{2, 1}));
    QCOMPARE((QStringList{grid->item(0, 0)->text(), grid->item(1, 0)->text()}), aliases);

    const int bob = aliases.indexOf("bob");
    SelectRow(grid, bob);
    WhenUserEditorShows([](TEditUserDialog& userEditor) {
      QCOMPARE(userEditor.aliasField->text(), QString("bob"));
      userEditor.cancelButton->click();
    });
    emit grid->cellDoubleClicked(bob, 1);
    QVERIFY(!FUserEditor->isVisible());

    QApplication::setActiveWindow(editor);
    QVERIFY(QTest::qWaitForWindowActive(editor));
    grid->setFocus();
    QTRY_VERIFY(grid->hasFocus());
    SelectRow(grid, bob);
    QTest::keyClick(grid, Qt::Key_Delete);
    QCOMPARE(list->UserIds(), (TUserIds{2}));
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(grid->item(0, 0)->text(), QString("ann"));
    QVERIFY(Texts().empty());
    editor->hide();
  }

  // The service cannot be told to reload the users (its store refuses the
  // write) after a user was written from an editor's grid: the refusal is
  // shown in the store's words, and the grid still shows the user as stored.
  void gridUserWhileTheStoreRefuses_data() { BothEditors(); }
  void gridUserWhileTheStoreRefuses() {
    QFETCH(bool, command);
    TUserListBox* list = ShowEditorWithBob(command);
    QTableWidget* grid = list->usersStringGrid;
    QAction* editUser = list->EditUserMenuItem;
    QAction* newUser = list->NewUserMenuItem;
    // A folder where the store keeps its lock file: every write is refused.
    const std::filesystem::path lock = ServiceCommunicationStoreFile().string() + ".lock";
    std::filesystem::remove(lock);
    std::filesystem::create_directories(lock);
    const QString refused = StoreWriteFailedText("Cannot open the lock file of " +
                                                 ServiceCommunicationStoreFile().string() + ": " +
                                                 std::strerror(EISDIR));

    SelectRow(grid, 0);
    WhenUserEditorShows([](TEditUserDialog& editor) {
      editor.nameField->setText("Robert");
      editor.addButton->click();
    });
    editUser->trigger();
    QCOMPARE(Users().at(0), QString("1|bob|bob@example.org|4511111111|Robert|1|0"));
    QCOMPARE(Texts(), (std::vector<QString>{refused}));
    QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtError);
    QCOMPARE(grid->item(0, 1)->text(), QString("Robert"));
    QCOMPARE(LoadedUser(1).userName, std::string("Robert"));

    FBoxes->Shown.clear();
    WhenUserEditorShows([](TEditUserDialog& editor) {
      editor.aliasField->setText("dora");
      editor.phoneField->setText("4544444444");
      editor.addButton->click();
    });
    newUser->trigger();
    QCOMPARE(Users().size(), 4);
    QCOMPARE(Texts(), (std::vector<QString>{refused}));
    QCOMPARE(grid->rowCount(), 2);
    QStringList aliases{grid->item(0, 0)->text(), grid->item(1, 0)->text()};
    aliases.sort();
    QCOMPARE(aliases, (QStringList{"bob", "dora"}));
    std::filesystem::remove(lock);
  }

  // Users that cannot be read back after a user was written from an editor's
  // grid (a column gone from the table): the failure is shown in the driver's
  // words, and the user stays written.
  void gridUserWhenTheUsersCannotBeReadBack_data() { BothEditors(); }
  void gridUserWhenTheUsersCannotBeReadBack() {
    QFETCH(bool, command);
    TUserListBox* list = ShowEditorWithBob(command);
    FRig->Execute("ALTER TABLE Users DROP COLUMN createdDateTime");
    SelectRow(list->usersStringGrid, 0);
    WhenUserEditorShows([](TEditUserDialog& editor) {
      editor.nameField->setText("Robert");
      editor.addButton->click();
    });
    list->EditUserMenuItem->trigger();
    QCOMPARE(Texts(), (std::vector<QString>{"No column named createdDateTime in the result"}));
    QVERIFY(FBoxes->Shown[0].Type == TMsgDlgType::mtError);
    QCOMPARE(Users().at(0).section('|', 4, 4), QString("Robert"));
  }

  // ---- Command editor ----

  void commandAddRules_data() {
    QTest::addColumn<QString>("alias");
    QTest::addColumn<bool>("realProgram");
    QTest::addColumn<int>("argumentsLength");
    QTest::addColumn<QString>("error");
    const QString tooLong =
        "- Length of the specified arguments is too long, has to be less than 256 characters. Your arguments have "
        "'45' too many characters";
    QTest::newRow("no alias, no program") << "" << false << 0 << Rejected({kNoCommandAlias, kNoExecutable});
    QTest::newRow("digit first is allowed") << "1go" << true << 0 << "";
    QTest::newRow("plus first is allowed") << "+go" << true << 0 << "";
    QTest::newRow("wildcard with more") << "*go" << true << 0 << Rejected({kRule2});
    QTest::newRow("wildcard alone") << "*" << true << 0 << "";
    QTest::newRow("a command's alias") << "RUN" << true << 0 << Rejected({kExists});
    QTest::newRow("a user's alias") << "bob" << true << 0 << Rejected({kExists});
    QTest::newRow("arguments of 300") << "go" << true << 300 << Rejected({tooLong});
    QTest::newRow("arguments of 255") << "go" << true << 255 << "";
    QTest::newRow("everything wrong") << "*x" << false << 300 << Rejected({kRule2, kNoExecutable, tooLong});
  }
  void commandAddRules() {
    QFETCH(QString, alias);
    QFETCH(bool, realProgram);
    QFETCH(int, argumentsLength);
    QFETCH(QString, error);
    const QStringList before = Commands();
    FCommandEditor->PrepareNew();
    QCOMPARE(FCommandEditor->windowTitle(), QString("New Command"));
    QVERIFY(FCommandEditor->allowAllCheckBox->isChecked());
    QVERIFY(!FCommandEditor->UserList->PickUsersButton->isEnabled());
    FCommandEditor->show();
    const QString program = realProgram ? ToQString(FProgram) : ToQString(FProgram + ".missing");
    const QString arguments = QString("é").repeated(argumentsLength);  // characters, not bytes
    FCommandEditor->commandAliasField->setText(alias);
    FCommandEditor->executableField->setText(program);
    FCommandEditor->argumentsField->setText(arguments);
    FCommandEditor->startupStateComboBox->setCurrentIndex(3);
    FCommandEditor->addButton->click();
    if (error.isEmpty()) {
      QVERIFY(Texts().empty());
      QCOMPARE(FCommandEditor->result(), int(QDialog::Accepted));
      QStringList expected = before;
      expected << "2|" + alias + "|" + program + "|" + arguments + "|3|-1";
      QCOMPARE(Commands(), expected);
      QVERIFY(Permissions().isEmpty());
    } else {
      QCOMPARE(Texts(), (std::vector<QString>{error}));
      QVERIFY(FCommandEditor->isVisible());
      FCommandEditor->cancelButton->click();
      QCOMPARE(Commands(), before);
    }
  }

  void commandExecutableTooLong() {
    FCommandEditor->PrepareNew();
    FCommandEditor->show();
    FCommandEditor->commandAliasField->setText("go");
    FCommandEditor->executableField->setText("/" + QString("x").repeated(259));
    FCommandEditor->addButton->click();
    QCOMPARE(Texts(),
             (std::vector<QString>{Rejected(
                 {kNoExecutable,
                  "- Length of the specified executable is too long, has to be less than 256 characters. specified "
                  "executable uses '5' too many characters"})}));
    FCommandEditor->hide();
  }

  // Listed users are written as permission rows, also while anyone may run
  // the command.
  void commandPermissions() {
    FCommandEditor->PrepareNew();
    FCommandEditor->show();
    FCommandEditor->commandAliasField->setText("go");
    FCommandEditor->executableField->setText(ToQString(FProgram));
    FCommandEditor->allowAllCheckBox->click();  // unchecked: only listed users
    QVERIFY(FCommandEditor->UserList->PickUsersButton->isEnabled());
    FPicked = TUserIds{2, 1};
    FCommandEditor->UserList->PickUsersButton->click();
    // Sorted by alias.
    QCOMPARE(FCommandEditor->usersStringGrid->item(0, 0)->text(), QString("ann"));
    QCOMPARE(FCommandEditor->usersStringGrid->item(1, 0)->text(), QString("bob"));
    FCommandEditor->addButton->click();
    QCOMPARE(Commands().at(1).section('|', 5), QString("1"));
    QCOMPARE(Permissions(), (QStringList{"2|1", "2|2"}));

    // Checking "anyone" after defining users: -1, the users' rows kept.
    Reload();
    FCommandEditor->PrepareEdit(LoadedCommand(2));
    QVERIFY(!FCommandEditor->allowAllCheckBox->isChecked());
    QCOMPARE(FCommandEditor->PermittedIds(), (TUserIds{2, 1}));
    FCommandEditor->show();
    FCommandEditor->allowAllCheckBox->click();
    FCommandEditor->addButton->click();
    QCOMPARE(Commands().at(1).section('|', 5), QString("-1"));
    QCOMPARE(Permissions(), (QStringList{"2|1", "2|2"}));
    // And back: the same users may run it, nothing defined again.
    Reload();
    FCommandEditor->PrepareEdit(LoadedCommand(2));
    QVERIFY(FCommandEditor->allowAllCheckBox->isChecked());
    FCommandEditor->show();
    FCommandEditor->allowAllCheckBox->click();
    FCommandEditor->addButton->click();
    QCOMPARE(Commands().at(1).section('|', 5), QString("1"));
    QCOMPARE(Permissions(), (QStringList{"2|1", "2|2"}));
  }

  // A state other than -1 and 1 shows "anyone", and survives an Update that
  // leaves the box alone.
  void commandOtherPermissionStateSurvives() {
    FRig->AddCommand(5, "none", FProgram, "", 0, {1});
    Reload();
    FCommandEditor->PrepareEdit(LoadedCommand(5));
    QVERIFY(FCommandEditor->allowAllCheckBox->isChecked());
    QCOMPARE(FCommandEditor->usersStringGrid->rowCount(), 0);
    FCommandEditor->show();
    FCommandEditor->argumentsField->setText("%1");
    FCommandEditor->addButton->click();
    QCOMPARE(FCommandEditor->result(), int(QDialog::Accepted));
    QCOMPARE(Commands().at(1), QString("5|none|") + ToQString(FProgram) + "|%1|0|0");
    QCOMPARE(Permissions(), QStringList{"5|1"});

    // Unchecking keeps the loaded ids out of the grid until they are defined,
    // and Update stores them.
    FRig->Execute("INSERT INTO CommandPermissions (commandId, userId) VALUES (5, 2)");
    Reload();
    FCommandEditor->PrepareEdit(LoadedCommand(5));
    FCommandEditor->show();
    FCommandEditor->allowAllCheckBox->click();
    QCOMPARE(FCommandEditor->usersStringGrid->rowCount(), 0);
    FCommandEditor->addButton->click();
    QCOMPARE(Commands().at(1).section('|', 5), QString("1"));
    QCOMPARE(Permissions(), (QStringList{"5|1", "5|2"}));
  }

  // "Remove User" and "Edit User" on the text row change nothing; Cancel
  // after changes writes nothing.
  void commandGridOperations() {
    Reload();
    FCommandEditor->PrepareEdit(LoadedCommand(1));
    FCommandEditor->show();
    FCommandEditor->allowAllCheckBox->click();
    FPicked = TUserIds{};
    FCommandEditor->UserList->PickUsersMenuItem->trigger();
    QCOMPARE(FCommandEditor->usersStringGrid->item(0, 0)->text(), QString(kNoUsersDefined));
    SelectRow(FCommandEditor->usersStringGrid, 0);
    FCommandEditor->UserList->RemoveUserMenuItem->trigger();
    FCommandEditor->UserList->EditUserMenuItem->trigger();
    QVERIFY(!FUserEditor->isVisible());
    FPicked = TUserIds{1, 2};
    FCommandEditor->UserList->PickUsersMenuItem->trigger();
    SelectRow(FCommandEditor->usersStringGrid, 1);  // bob
    FCommandEditor->UserList->RemoveUserMenuItem->trigger();
    QCOMPARE(FCommandEditor->PermittedIds(), (TUserIds{2}));
    FCommandEditor->cancelButton->click();
    QCOMPARE(Commands().at(0).section('|', 5), QString("-1"));
    QVERIFY(Permissions().isEmpty());
  }

  // The legend opens from the toggle, which springs back when it closes.
  void commandArgumentsHelp() {
    FCommandEditor->PrepareNew();
    FCommandEditor->show();
    QTimer::singleShot(0, this, [this] {
      QTRY_VERIFY(FCommandEditor->ArgumentsHelpDialog->isVisible());
      QCOMPARE(FCommandEditor->ArgumentsHelpDialog->windowTitle(), QString("Arguments Help"));
      FCommandEditor->ArgumentsHelpDialog->closeButton->click();
    });
    FCommandEditor->argsLegendSpeedButton->click();
    QVERIFY(!FCommandEditor->argsLegendSpeedButton->isChecked());
    FCommandEditor->hide();
  }
};

QTEST_MAIN(EditorsTest)
#include "editors_test.moc"
