// The console's database module on real databases: every case runs on SQLite3
// and on PostgreSQL, over tables made by the schema module.

#include <gtest/gtest.h>

#include "OdbcTesting.h"
#include "TempFolder.h"
#include "uCreateTables.h"
#include "uDmGUIDatabase.h"
#include "uSettings.h"

namespace odbc = platform::odbc;

namespace {

// Each test gets a new database of the kind named by the parameter, with tables made through sql_,
// and a TDmGUIDatabase connected to that same database.
class DmGUIDatabaseTest : public odbc::testing::IsolatedOdbc, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // GlobalSettings is process-wide, so it is reset here to keep an earlier test's connection
    // string from leaking in.
    GlobalSettings = TSettings{};
    database_ = odbc::testing::NewTestDatabase(GetParam());
    sql_.Open(database_->ConnectionString());
    std::string error;
    ASSERT_TRUE(CreateTables(sql_, Kind(), error)) << error;
    // dm_.Connect reads GlobalSettings.ConnectionString, so the string has to be set before the
    // next line runs.
    GlobalSettings.ConnectionString = database_->ConnectionString();
    ASSERT_TRUE(dm_.Connect());
  }
  void TearDown() override { GlobalSettings = TSettings{}; }

  // The schema kind is chosen from the driver named in the connection string, the same way the
  // console chooses it.
  int Kind() const { return MatchDatabaseKind(ConnectionStringDriver(database_->ConnectionString())); }
  bool Postgres() const { return GetParam() == "PostgreSQL"; }
  // The query must name its count column n; only the first row is read.
  int64_t Count(const std::string& sql, const odbc::Params& params = {}) {
    return sql_.Query(sql, params).Integer(0, "n");
  }
  // Every later statement of that kind on the table fails.
  void Refuse(const std::string& table, const std::string& event) {
    if (Postgres()) {
      // PostgreSQL triggers must call a function, and function names are schema-wide, so the
      // function carries the table in its name. The trigger itself can be named "refuse" because
      // PostgreSQL trigger names are per table.
      sql_.Execute("CREATE FUNCTION refuse_" + table + "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; "
                   "END $$ LANGUAGE plpgsql");
      sql_.Execute("CREATE TRIGGER refuse BEFORE " + event + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION refuse_" +
                   table + "()");
    } else {
      // SQLite trigger names are unique across the whole database, so the table name is appended.
      // RAISE(ABORT) makes the triggering statement fail.
      sql_.Execute("CREATE TRIGGER refuse_" + table + " BEFORE " + event + " ON " + table +
                   " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
  }
  // Ids collects the first column of every row in the order the database returns them.
  std::vector<int64_t> Ids(const std::string& sql, const odbc::Params& params = {}) {
    const odbc::Rows rows = sql_.Query(sql, params);
    std::vector<int64_t> ids;
    for (size_t i = 0; i < rows.Count(); ++i) ids.push_back(rows.Integer(i, rows.Columns()[0]));
    return ids;
  }

  std::unique_ptr<odbc::testing::TestDatabase> database_;
  odbc::Connection sql_;
  TDmGUIDatabase dm_;
};

// On empty tables each Next*Id gives 1, and each load returns false with a fixed "nothing to
// display" text instead of an error.
TEST_P(DmGUIDatabaseTest, EmptyTablesGiveFirstIdsAndTheirTexts) {
  EXPECT_TRUE(dm_.OpenDatasets());
  EXPECT_EQ(dm_.NextCommandId(), 1);
  EXPECT_EQ(dm_.NextUserId(), 1);
  EXPECT_EQ(dm_.NextGroupId(), 1);
  std::string msg;
  EXPECT_FALSE(dm_.RefreshInbox(msg));
  EXPECT_EQ(msg, "No messages to display...");
  EXPECT_FALSE(dm_.RefreshOutbox(msg));
  EXPECT_EQ(msg, "No messages to display...");
  EXPECT_FALSE(dm_.LoadCommands(msg));
  EXPECT_EQ(msg, "No commands to display...");
  EXPECT_FALSE(dm_.LoadUsers(msg));
  EXPECT_EQ(msg, "No users to display...");
  EXPECT_FALSE(dm_.LoadGroups(msg));
  EXPECT_EQ(msg, "No groups to display...");
  EXPECT_TRUE(dm_.LoadedCommands.empty() && dm_.LoadedUsers.empty() && dm_.LoadedGroups.empty());
}

// This second instance never calls Connect, so every call runs without a connection.
TEST_P(DmGUIDatabaseTest, WithoutAConnectionEveryOperationFailsQuietly) {
  TDmGUIDatabase closed;
  std::string msg;
  EXPECT_FALSE(closed.IsConnected());
  EXPECT_FALSE(closed.OpenDatasets());
  EXPECT_FALSE(closed.RefreshInbox(msg));
  EXPECT_EQ(msg, "Not connected to database...");
  EXPECT_FALSE(closed.LoadUsers(msg));
  EXPECT_EQ(msg, "Not connected to database...");
  // -1 signals that no id could be read, since it can never be a valid next id.
  EXPECT_EQ(closed.NextUserId(), -1);
  EXPECT_FALSE(closed.AddUser("anna", "", "+4512345678", "Anna", true, false));
  EXPECT_TRUE(closed.GetCommandPermissions(1).empty());
  // Only the two tests the editors call let the failure through.
  EXPECT_THROW(closed.AliasExists("anna"), odbc::Error);
  EXPECT_THROW(closed.PhoneNumberExists("+4512345678"), odbc::Error);

  // An unknown driver makes Connect return false instead of throwing.
  GlobalSettings.ConnectionString = "Driver=NoSuchDriver;";
  EXPECT_FALSE(closed.Connect());
}

// OpenDatasets fails as soon as any expected table is missing.
TEST_P(DmGUIDatabaseTest, OpenDatasetsStopsAtAMissingTable) {
  sql_.Execute("DROP TABLE Users");
  EXPECT_FALSE(dm_.OpenDatasets());
}

TEST_P(DmGUIDatabaseTest, TextsWithQuotesAndOtherCharactersAreStoredAsTyped) {
  // The name mixes a quote, semicolons, an SQL comment marker and multi-byte UTF-8, and it must
  // come back byte for byte.
  const std::string name = "O'Neill; DROP TABLE Users; -- \xC3\x86gir \xE2\x82\xAC";
  ASSERT_TRUE(dm_.AddUser("o'n", "o'neill@example.org", "+4512345678", name, true, false));
  EXPECT_EQ(dm_.LastInsertedUserId, 1);
  // The arguments are alias, executable, arguments, startup state 3, permission state -1 and the
  // permitted user ids {1}.
  ASSERT_TRUE(dm_.AddCommand("run'it", "/usr/bin/it's", "%phone% 'quoted'", 3, -1, {1}));
  std::string msg;
  ASSERT_TRUE(dm_.LoadUsers(msg)) << msg;
  ASSERT_EQ(dm_.LoadedUsers.size(), 1u);
  const TUser& user = dm_.LoadedUsers[0];
  EXPECT_EQ(user.userAlias, "o'n");
  EXPECT_EQ(user.userName, name);
  EXPECT_EQ(user.userMail, "o'neill@example.org");
  EXPECT_TRUE(user.smsOnSms);
  EXPECT_FALSE(user.mailOnSms);
  EXPECT_GT(user.createdDateTime, 0);
  ASSERT_TRUE(dm_.LoadCommands(msg)) << msg;
  ASSERT_EQ(dm_.LoadedCommands.size(), 1u);
  const TCommand& command = dm_.LoadedCommands[0];
  EXPECT_EQ(command.commandAlias, "run'it");
  EXPECT_EQ(command.commandExecutable, "/usr/bin/it's");
  EXPECT_EQ(command.commandArguments, "%phone% 'quoted'");
  EXPECT_EQ(command.startupState, 3);
  EXPECT_EQ(command.permissionState, -1);
  // A command that has never run loads with executionsId -1 and lastExecutionTime 0.
  EXPECT_EQ(command.executionsId, -1);
  EXPECT_EQ(command.lastExecutionTime, 0);
  // Permission state -1 keeps the ids it is given, for a switch back to 1.
  EXPECT_EQ(dm_.GetCommandPermissions(command.commandId), (TUserIds{1}));
}

TEST_P(DmGUIDatabaseTest, CommandPermissionsFollowThePermissionState) {
  ASSERT_TRUE(dm_.AddCommand("job", "/bin/true", "", 0, 1, {3, 1, 2}));
  // The permitted ids come back in the order they were given, 3, 1, 2, not sorted.
  EXPECT_EQ(dm_.GetCommandPermissions(1), (TUserIds{3, 1, 2}));
  ASSERT_TRUE(dm_.UpdateCommand(1, "job", "/bin/true", "", 0, 1, {2}));
  EXPECT_EQ(dm_.GetCommandPermissions(1), (TUserIds{2}));
  // Any state replaces the permission rows with the ids given.
  for (int32_t state : {0, -1}) {
    ASSERT_TRUE(dm_.UpdateCommand(1, "job", "/bin/true", "", 0, state, {2, 3}));
    EXPECT_EQ(dm_.GetCommandPermissions(1), (TUserIds{2, 3})) << state;
  }
  ASSERT_TRUE(dm_.UpdateCommand(1, "job", "/bin/true", "", 0, 1, {4}));
  ASSERT_TRUE(dm_.DeleteCommand(1));
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM Commands"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM CommandPermissions"), 0);
  // Next ids appear to follow the largest remaining id, so deleting the only command brings
  // NextCommandId back to 1.
  EXPECT_EQ(dm_.NextCommandId(), 1);
}

TEST_P(DmGUIDatabaseTest, DeletingAUserRemovesItsMembershipAndPermissions) {
  ASSERT_TRUE(dm_.AddUser("anna", "", "+4511111111", "Anna", false, false));
  ASSERT_TRUE(dm_.AddUser("bo", "", "+4522222222", "Bo", false, false));
  ASSERT_TRUE(dm_.AddGroup("ops", "Operations", true, false, {1, 2}));
  ASSERT_TRUE(dm_.AddCommand("job", "/bin/true", "", 0, 1, {2, 1}));
  // Deleting user 1 must also drop its GroupRef and CommandPermissions rows while user 2's rows
  // stay.
  ASSERT_TRUE(dm_.DeleteUser(1));
  EXPECT_EQ(Ids("SELECT userId FROM GroupRef"), (std::vector<int64_t>{2}));
  EXPECT_EQ(Ids("SELECT userId FROM CommandPermissions"), (std::vector<int64_t>{2}));
  // A user created later under a free id inherits nothing.
  EXPECT_EQ(dm_.NextUserId(), 3);
}

TEST_P(DmGUIDatabaseTest, GroupsLoadWithTheirMembersInOrder) {
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(dm_.AddUser("u" + std::to_string(i), "", "+451000000" + std::to_string(i), "U", false, false));
  ASSERT_TRUE(dm_.AddGroup("ops", "Operations", true, false, {3, 1}));
  ASSERT_TRUE(dm_.AddGroup("all", "Everybody", false, true, {}));
  // UpdateGroup replaces the whole member list, so {3, 1} becomes {2, 3}.
  ASSERT_TRUE(dm_.UpdateGroup(1, "OPS", "Ops team", false, true, {2, 3}));
  std::string msg;
  ASSERT_TRUE(dm_.LoadGroups(msg)) << msg;
  ASSERT_EQ(dm_.LoadedGroups.size(), 2u);
  EXPECT_EQ(dm_.LoadedGroups[0].groupId, 2);  // the largest id first
  EXPECT_TRUE(dm_.LoadedGroups[0].userIds.empty());
  EXPECT_EQ(dm_.LoadedGroups[1].groupAlias, "OPS");
  EXPECT_EQ(dm_.LoadedGroups[1].groupName, "Ops team");
  EXPECT_FALSE(dm_.LoadedGroups[1].smsOnSms);
  EXPECT_TRUE(dm_.LoadedGroups[1].mailOnSms);
  EXPECT_EQ(dm_.LoadedGroups[1].userIds, (TUserIds{2, 3}));
  ASSERT_TRUE(dm_.DeleteGroup(1));
  // DeleteGroup also removes the group's membership rows.
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM GroupRef"), 0);
}

// A write of several statements is one unit: a failure on its last statement
// leaves every row as it was.
TEST_P(DmGUIDatabaseTest, AFailedWriteLeavesNoHalfWrittenRows) {
  ASSERT_TRUE(dm_.AddUser("anna", "", "+4511111111", "Anna", false, false));
  ASSERT_TRUE(dm_.AddGroup("ops", "Operations", true, false, {1}));
  ASSERT_TRUE(dm_.AddCommand("job", "/bin/true", "", 0, 1, {1}));

  Refuse("GroupRef", "INSERT");
  // UpdateGroup writes the group row and then its members. The refused member insert must roll
  // back the rename as well.
  EXPECT_FALSE(dm_.UpdateGroup(1, "new", "Renamed", false, false, {1}));
  EXPECT_EQ(Ids("SELECT userId FROM GroupRef WHERE groupId=1"), (std::vector<int64_t>{1}));
  EXPECT_EQ(sql_.Query("SELECT groupAlias FROM Groups").Text(0, "groupAlias"), "ops");
  // A new group with a member fails on the same refused insert, and no group row is left behind.
  EXPECT_FALSE(dm_.AddGroup("two", "Second", false, false, {1}));
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM Groups"), 1);

  Refuse("CommandPermissions", "INSERT");
  // The command row and its permission rows are written together, so the refused permission insert
  // keeps the old alias "job".
  EXPECT_FALSE(dm_.UpdateCommand(1, "renamed", "/bin/false", "", 0, 1, {1}));
  EXPECT_EQ(sql_.Query("SELECT commandAlias FROM Commands").Text(0, "commandAlias"), "job");
  EXPECT_EQ(Ids("SELECT userId FROM CommandPermissions"), (std::vector<int64_t>{1}));
  EXPECT_FALSE(dm_.AddCommand("two", "/bin/true", "", 0, 1, {1}));
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM Commands"), 1);
}

TEST_P(DmGUIDatabaseTest, AFailedDeleteLeavesNoHalfDeletedRows) {
  ASSERT_TRUE(dm_.AddUser("anna", "", "+4511111111", "Anna", false, false));
  ASSERT_TRUE(dm_.AddGroup("ops", "Operations", true, false, {1}));
  ASSERT_TRUE(dm_.AddCommand("job", "/bin/true", "", 0, 1, {1}));
  Refuse("CommandPermissions", "DELETE");
  // DeleteUser removes memberships and permissions too. The refused permission delete rolls back
  // the GroupRef delete, leaving both counts at 1.
  EXPECT_FALSE(dm_.DeleteUser(1));
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM Users"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM GroupRef"), 1);
  EXPECT_FALSE(dm_.DeleteCommand(1));
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM Commands"), 1);
  // The connection is usable after the rollback.
  EXPECT_TRUE(dm_.UpdateUser(1, "anna", "a@example.org", "+4511111111", "Anna B", true, true));
  std::string msg;
  ASSERT_TRUE(dm_.LoadUsers(msg));
  EXPECT_EQ(dm_.LoadedUsers[0].userName, "Anna B");
}

TEST_P(DmGUIDatabaseTest, MessagesAreDeletedByTheirIds) {
  for (int i = 1; i <= 3; ++i) {
    // The rows are inserted directly with later timestamps for higher i. Inbox IDs are 1 to 3,
    // while outbox IDs are 0 to 2 with MessageIDs 10, 20 and 30, which the status rows reference.
    sql_.Execute("INSERT INTO IncommingMessages (ID, PhoneNumber, Body, ServiceCenterTimeStamp, ReceiveTimeStamp) "
                 "VALUES (?, '4512345678', 'hi', '', ?)",
                 {int64_t{i}, odbc::DateTime{"2024-01-0" + std::to_string(i) + " 10:00:00"}});
    sql_.Execute("INSERT INTO OutgoingMessages (ID, MessageID, GroupID, IndexNumber, FromAddress, PhoneNumber, Body, "
                 "Status, StatusTime) VALUES (?, ?, 1, 0, 'a@example.org', '4512345678', 'x', 0, ?)",
                 {int64_t{i - 1}, int64_t{10 * i}, odbc::DateTime{"2024-01-0" + std::to_string(i) + " 10:00:00"}});
    sql_.Execute("INSERT INTO MessageStatus (ID, OutgoingMessageID, Status, StatusTime) VALUES (?, ?, 1, ?)",
                 {int64_t{i}, int64_t{10 * i}, odbc::DateTime{"2024-01-01 10:00:00"}});
  }
  std::string msg;
  ASSERT_TRUE(dm_.RefreshInbox(msg));
  ASSERT_EQ(dm_.InboxRows().Count(), 3u);
  EXPECT_EQ(dm_.InboxRows().Integer(0, "ID"), 3);  // newest first
  ASSERT_TRUE(dm_.RefreshOutbox(msg));
  EXPECT_EQ(dm_.OutboxRows().Integer(0, "MessageID"), 30);

  ASSERT_TRUE(dm_.DeleteInboxMessages({1, 3}));
  EXPECT_EQ(Ids("SELECT ID FROM IncommingMessages"), (std::vector<int64_t>{2}));
  // Outbox messages are deleted by MessageID, not by ID, and their MessageStatus rows go with
  // them.
  ASSERT_TRUE(dm_.DeleteOutboxMessages({10, 30}));
  EXPECT_EQ(Ids("SELECT MessageID FROM OutgoingMessages"), (std::vector<int64_t>{20}));
  EXPECT_EQ(Ids("SELECT OutgoingMessageID FROM MessageStatus"), (std::vector<int64_t>{20}));
  // An empty id list deletes nothing and still reports success.
  EXPECT_TRUE(dm_.DeleteInboxMessages({}));

  // More ids than one statement carries.
  std::vector<int32_t> many;
  for (int32_t i = 0; i < 1200; ++i) many.push_back(i);
  // Most of these ids match no row; only inbox row 2 remained, so the table ends empty.
  EXPECT_TRUE(dm_.DeleteInboxMessages(many));
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM IncommingMessages"), 0);
}

// One alias namespace spans users, groups and commands. Only A to Z compare without regard to
// case, and a trailing space makes a different alias.
TEST_P(DmGUIDatabaseTest, AliasesAreComparedAsTheServiceMatchesThem) {
  ASSERT_TRUE(dm_.AddUser("anna", "", "+4511111111", "Anna", false, false));
  ASSERT_TRUE(dm_.AddUser("*", "", "+4522222222", "All", false, false));
  ASSERT_TRUE(dm_.AddGroup("Ops", "Operations", true, false, {}));
  ASSERT_TRUE(dm_.AddCommand("\xC3\x86gir", "/bin/true", "", 0, -1, {}));
  struct Case {
    const char* alias;
    bool exists;
  } cases[] = {{"anna", true},  {"ANNA", true},  {"oPS", true}, {"ops ", false}, {"\xC3\x86GIR", true},
               {"\xC3\xA6gir", false},  // letters beyond A to Z keep their case
               {"*", true},     {"bo", false}};
  for (const Case& c : cases) EXPECT_EQ(dm_.AliasExists(c.alias), c.exists) << c.alias;

  // Phone numbers match exactly, so the number without its plus sign is not found.
  EXPECT_TRUE(dm_.PhoneNumberExists("+4511111111"));
  EXPECT_FALSE(dm_.PhoneNumberExists("4511111111"));

  std::string msg;
  ASSERT_TRUE(dm_.LoadUsers(msg));
  ASSERT_TRUE(dm_.LoadGroups(msg));
  // IsUserAlias checks the users loaded above without regard to case; "*" is not reported as a
  // user alias even though such a user exists.
  EXPECT_TRUE(dm_.IsUserAlias("Anna"));
  EXPECT_FALSE(dm_.IsUserAlias("*"));
  EXPECT_FALSE(dm_.IsUserAlias("ops"));
  EXPECT_TRUE(dm_.IsGroupAlias("OPS"));
  // GetUsersByIds keeps duplicate ids and skips unknown ones, so {2, 2, 9} gives two copies of
  // user 2.
  EXPECT_EQ(dm_.GetUsersByIds({2, 2, 9}).size(), 2u);
  EXPECT_EQ(dm_.GetUsersByIds({2, 2})[1].userAlias, "*");
  ASSERT_EQ(dm_.GetUsersNotInIds({2}).size(), 1u);
  EXPECT_EQ(dm_.GetUsersNotInIds({2})[0].userAlias, "anna");
}

// The parameter strings become the test name suffixes; Postgres() expects exactly "PostgreSQL".
INSTANTIATE_TEST_SUITE_P(Databases, DmGUIDatabaseTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });

}  // namespace
