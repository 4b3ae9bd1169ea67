// The service's database module on real databases: every case runs on SQLite3
// and on PostgreSQL, over tables made by the schema module.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "OdbcTesting.h"
#include "SmallDisk.h"
#include "uCreateTables.h"
#include "uDateTime.h"
#include "udmDatabase.h"

namespace odbc = platform::odbc;

namespace {
// While set, the one below turns every rollback into a commit, as a driver
// without transactions keeps each statement however it is ended.
std::atomic<bool> rollbacksCommit{false};
}  // namespace

// Takes the place of the ODBC library's SQLEndTran for calls from this test program. Each call is
// passed on to the next definition in the library search order, which dlsym with RTLD_NEXT finds.
// The completion type goes through unchanged, except that a rollback is turned into a commit while
// rollbacksCommit is set.
extern "C" SQLRETURN SQL_API SQLEndTran(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT completion) {
  using Real = SQLRETURN(SQL_API*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  // The static local is looked up once, on the first call, and C++ makes that one-time
  // initialisation thread-safe, so the parallel tests below share one pointer.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SQLEndTran"));
  // Only SQL_ROLLBACK is turned into something else; SQL_COMMIT and a rollback with the flag clear
  // reach the library as they came.
  return real(handleType, handle, completion == SQL_ROLLBACK && rollbacksCommit ? SQL_COMMIT : completion);
}

namespace {

// One call of the module's log callback, kept for checks: the level is compared with llError and
// with the plain numbers 1 and 2 below.
struct LogEntry {
  std::string message;
  int level;
  std::string details;
};

// Each test runs once per parameter, "SQLite" or "PostgreSQL", on a database NewTestDatabase makes
// for that test. The fixture holds two connections to it: sql_, which the test uses to set up and
// inspect rows behind the module's back, and the module dm_ under test.
class DbServiceTest : public odbc::testing::IsolatedOdbc, public ::testing::TestWithParam<std::string> {
 protected:
  // Settings are reset before anything else because the module reads GlobalSettings. The tables
  // are made over sql_, and dm_ connects only once they exist; a failed CreateTables stops the
  // test with the driver's error text.
  void SetUp() override {
    GlobalSettings = TSettings{};
    database_ = odbc::testing::NewTestDatabase(GetParam());
    sql_.Open(database_->ConnectionString());
    std::string error;
    ASSERT_TRUE(CreateTables(sql_, MatchDatabaseKind(ConnectionStringDriver(database_->ConnectionString())), error))
        << error;
    ASSERT_TRUE(dm_.Connect(database_->ConnectionString()));
  }
  // Resetting again keeps a test's changes to GlobalSettings, such as LogAllMessagesStatuses or
  // NoResponseMail, from reaching the next test in the same process.
  void TearDown() override { GlobalSettings = TSettings{}; }

  // Returns a copy taken under the lock, since dm_'s callback may append from other threads while
  // a test reads the log.
  std::vector<LogEntry> Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
  // "Database: Critical error" is the message the module logs for a failed statement; most tests
  // expect none, and a test that expects a failure expects exactly one.
  size_t CriticalErrors() {
    auto log = Log();
    return std::count_if(log.begin(), log.end(), [](const LogEntry& e) { return e.message == "Database: Critical error"; });
  }
  // The caller picks MessageID, so two calls with the same id make rows that collide on the unique
  // MessageID, as AFailedInsertIsReportedAndGetsNoHistoryRow uses. Group 1 and the current time
  // are fixed.
  TOutgoingMessage Message(int32_t messageId, const std::string& body = "hello") {
    TOutgoingMessage m;
    m.MessageID = messageId;
    m.GroupID = 1;
    m.FromAddress = "sender@example.org";
    m.PhoneNumber = "4512345678";
    m.Body = body;
    m.StatusTime = std::time(nullptr);
    return m;
  }
  // The query must name its single counted column "n"; only row 0 is read.
  int64_t Count(const std::string& sql, const odbc::Params& params = {}) {
    return sql_.Query(sql, params).Integer(0, "n");
  }
  void AddUser(int id, const std::string& alias, const std::string& phone) {
    sql_.Execute("INSERT INTO Users (userId, userAlias, userMail, userPhone, userName, createdDateTime, smsOnSms, mailOnSms) "
                 "VALUES (?, ?, ?, ?, ?, ?, 1, 0)",
                 {int64_t{id}, alias, alias + "@example.org", phone, "Name " + alias, odbc::DateTime{"2024-01-02 03:04:05"}});
  }
  // One GroupRef row per member, in the given order. A member needs no Users row; id 99 below has
  // none.
  void AddGroup(int id, const std::string& alias, std::vector<int> members) {
    sql_.Execute("INSERT INTO Groups (groupId, groupAlias, groupName, createdDateTime, smsOnSms, mailOnSms) "
                 "VALUES (?, ?, ?, ?, 0, 1)",
                 {int64_t{id}, alias, "Group " + alias, odbc::DateTime{"2024-01-02 03:04:05"}});
    for (int m : members) sql_.Execute("INSERT INTO GroupRef (groupId, userId) VALUES (?, ?)", {int64_t{id}, int64_t{m}});
  }
  // Every command runs /bin/true with executionsId -1. The created date decides which of two
  // commands with equal aliases the loaded list puts first.
  void AddCommand(int id, const std::string& alias, int permissionState, const std::string& created) {
    sql_.Execute("INSERT INTO Commands (commandId, commandAlias, commandExecutable, commandArguments, startupState, "
                 "permissionState, executionsId, createdDateTime) VALUES (?, ?, '/bin/true', '', 0, ?, -1, ?)",
                 {int64_t{id}, alias, int64_t{permissionState}, odbc::DateTime{created}});
  }

  // Owns the test database for the fixture's lifetime.
  std::unique_ptr<odbc::testing::TestDatabase> database_;
  // The test's own connection, apart from the module's, so a session the server ends for dm_ can
  // leave this one open.
  odbc::Connection sql_;
  std::mutex logMutex_;
  std::vector<LogEntry> log_;
  // Declared last, so the mutex and vector its callback uses are built before it and destroyed
  // after it.
  TdmDatabase dm_{[this](const std::string& m, int level, const std::string& d) {
    std::lock_guard lock(logMutex_);
    log_.push_back({m, level, d});
  }};
};

// Every id counter starts at 1 on empty tables, while the row ID of OutgoingMessages starts at 0:
// two inserts give row IDs 0 and 1.
TEST_P(DbServiceTest, AnEmptyDatabaseGivesTheFirstIds) {
  EXPECT_EQ(dm_.NextMessageID(), 1);
  EXPECT_EQ(dm_.NextGroupID(), 1);
  EXPECT_EQ(dm_.NextIncomingID(), 1);
  EXPECT_EQ(dm_.NextStatusID(), 1);
  ASSERT_TRUE(dm_.AddOutgoingMessage(Message(1)));
  ASSERT_TRUE(dm_.AddOutgoingMessage(Message(2)));
  odbc::Rows rows = sql_.Query("SELECT ID, MessageID FROM OutgoingMessages ORDER BY ID");
  ASSERT_EQ(rows.Count(), 2u);
  EXPECT_EQ(rows.Integer(0, "ID"), 0);
  EXPECT_EQ(rows.Integer(1, "ID"), 1);
  // Kept ids are not queried again: a row added behind the module's back is not seen...
  sql_.Execute("INSERT INTO IncommingMessages (ID, PhoneNumber) VALUES (2, '1234')");
  // Gives 2 although a row with ID 2 now exists: the counter the module keeps does not look at the
  // table again.
  EXPECT_EQ(dm_.NextIncomingID(), 2);
  // ...until a new connection forgets them.
  ASSERT_TRUE(dm_.Connect(database_->ConnectionString()));
  // After the new connection the counter is read from the table again, so the maximum ID of 2
  // gives 3.
  EXPECT_EQ(dm_.NextIncomingID(), 3);
  // Rows 0 and 1 exist, so the next outgoing row id is 2.
  EXPECT_EQ(dm_.NextOutgoingRowID(), 2);
  EXPECT_EQ(CriticalErrors(), 0u);
}

// The texts carry quotes, backslashes, an SQL comment, multibyte UTF-8 including a 4-byte
// character, a backtick and LIKE wildcards. Each goes into the body, the from address and the mail
// commands of one message, and must read back byte for byte.
TEST_P(DbServiceTest, HostileTextIsStoredAndReadBackUnchanged) {
  const std::string texts[] = {"It's O'Brien's", "back\\slash \\' \\\\", "'); DROP TABLE Users;--",
                               "Grüße ✓ 日本 \xF0\x9F\x93\xB1", "\"double\" and `tick` and %_ wildcards"};
  int32_t id = 10;
  for (const std::string& text : texts) {
    TOutgoingMessage m = Message(++id, text);
    m.FromAddress = text;
    m.MailCommands = text;
    ASSERT_TRUE(dm_.AddOutgoingMessage(m)) << text;
    TOutgoingMessage back;
    // Set beforehand and checked after the read, which shows that GetOutgoingMessage leaves the ID
    // field as it was.
    back.ID = 77;
    ASSERT_TRUE(dm_.GetOutgoingMessage(id, back));
    EXPECT_EQ(back.ID, 77);
    EXPECT_EQ(back.Body, text);
    EXPECT_EQ(back.FromAddress, text);
    EXPECT_EQ(back.MailCommands, text);
    EXPECT_EQ(back.MessageID, id);
    // A message that never got a reference reads back as -1.
    EXPECT_EQ(back.RefID, -1);
    EXPECT_EQ(back.StatusTime, m.StatusTime);
    // Only the first 20 characters of the text serve as the time stamp here. The bodies are
    // checked in ID order after the loop.
    dm_.AddIncomingMessage("4512345678", text, text.substr(0, 20));
  }
  odbc::Rows in = sql_.Query("SELECT Body FROM IncommingMessages ORDER BY ID");
  ASSERT_EQ(in.Count(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(in.Text(i, "Body"), texts[i]);

  AddCommand(1, "run", -1, "2024-01-01 00:00:00");
  TCommand command;
  command.commandId = 1;
  EXPECT_TRUE(dm_.UpdateCommandExecution(command, "4512345678", std::time(nullptr), texts[2], texts[0]));
  odbc::Rows c = sql_.Query("SELECT lastExecutionMessage, lastExecutionReturnVal FROM Commands");
  EXPECT_EQ(c.Text(0, "lastExecutionMessage"), texts[2]);
  EXPECT_EQ(c.Text(0, "lastExecutionReturnVal"), texts[0]);
  // Users is still there and empty, so the text with DROP TABLE was stored as text and did not
  // run.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM Users"), 0);  // the table is still there
  EXPECT_EQ(CriticalErrors(), 0u);
}

TEST_P(DbServiceTest, AReceivedSmsWithTheLongestServiceCentreTimeStampIsStored) {
  const std::string stamp = "24/02/29 23:59:58 GMT+13:45 (timezone 55 quarters)";  // 47+ characters, cut by nobody
  // The stamp is cut to 47 characters by the test, and the row must hold all 47 of them. As the
  // first received SMS, it gets ID 1.
  dm_.AddIncomingMessage("4512345678", "hi", stamp.substr(0, 47));
  odbc::Rows rows = sql_.Query("SELECT * FROM IncommingMessages");
  ASSERT_EQ(rows.Count(), 1u);
  EXPECT_EQ(rows.Integer(0, "ID"), 1);
  EXPECT_EQ(rows.Text(0, "ServiceCenterTimeStamp"), stamp.substr(0, 47));
  EXPECT_FALSE(rows.Text(0, "ReceiveTimestamp").empty());
}

// Received SMS are counted as they were stored: by sender, text and time
// stamp, also when their text was stored cut to fit, twins each; an SMS
// differing in any of them is not; without its table the count is a
// reported failure.
TEST_P(DbServiceTest, AReceivedSmsIsCountedAsItWasStored) {
  const std::string stamp = "26/12/14 13:53:15 GMT+01:00";
  // The third store has 300 characters. Its count below still finds it when given the same 300
  // characters, even where the column keeps only 255.
  const std::string longText(300, 'x');  // cut to 255 where the column holds 255
  ASSERT_EQ(dm_.AddIncomingMessage("4512345678", "hello", stamp), TStoreResult::Stored);
  ASSERT_EQ(dm_.AddIncomingMessage("4512345678", "hello", stamp), TStoreResult::Stored);
  ASSERT_EQ(dm_.AddIncomingMessage("4512345678", longText, stamp), TStoreResult::Stored);
  ASSERT_EQ(dm_.AddIncomingMessage("4587654321", "no stamp", ""), TStoreResult::Stored);
  struct Case {
    const char* phone;
    std::string text;
    std::string stamp;
    int count;
  };
  // Two identical stores count 2. Changing the last digit of the phone number, adding one
  // character to the text, moving the stamp one second on, or leaving the stamp empty each gives
  // 0.
  const Case cases[] = {
      {"4512345678", "hello", stamp, 2},
      {"4512345678", longText, stamp, 1},
      {"4587654321", "no stamp", "", 1},
      {"4512345679", "hello", stamp, 0},
      {"4512345678", "hello!", stamp, 0},
      {"4512345678", "hello", "26/12/14 13:53:16 GMT+01:00", 0},
      {"4512345678", "hello", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(dm_.CountIncomingMessages(c.phone, c.text, c.stamp), c.count) << c.text;
  EXPECT_EQ(CriticalErrors(), 0u);
  // With the table gone, the count is -1 and one critical error is logged, so a caller can tell a
  // failure from "none stored".
  sql_.Execute("DROP TABLE IncommingMessages");
  EXPECT_EQ(dm_.CountIncomingMessages("4512345678", "hello", stamp), -1);
  EXPECT_EQ(CriticalErrors(), 1u);
}

TEST_P(DbServiceTest, AReferenceBelongsOnlyToItsNewestHolder) {
  for (int32_t id = 1; id <= 3; ++id) ASSERT_TRUE(dm_.AddOutgoingMessage(Message(id)));
  // Each message in turn takes reference 17. Each earlier holder's RefID column is rewritten to
  // "OLD17", so only message 3 keeps "17".
  for (int32_t id = 1; id <= 3; ++id) dm_.SetRefID(id, 17);
  odbc::Rows rows = sql_.Query("SELECT MessageID, RefID FROM OutgoingMessages ORDER BY MessageID");
  EXPECT_EQ(rows.Text(0, "RefID"), "OLD17");
  EXPECT_EQ(rows.Text(1, "RefID"), "OLD17");
  EXPECT_EQ(rows.Text(2, "RefID"), "17");
  EXPECT_EQ(dm_.GetMessageIDByRefID(17), 3);
  TOutgoingMessage old;
  ASSERT_TRUE(dm_.GetOutgoingMessage(1, old));
  // A stored "OLD17" reads back as no reference.
  EXPECT_EQ(old.RefID, -1);
  // A reference two rows hold (written by another program) names no message.
  sql_.Execute("UPDATE OutgoingMessages SET RefID='17' WHERE MessageID=2");
  // Two rows holding "17" make the lookup give 0, the same answer as the unknown reference 99
  // below.
  EXPECT_EQ(dm_.GetMessageIDByRefID(17), 0);
  EXPECT_EQ(dm_.GetMessageIDByRefID(99), 0);
}

TEST_P(DbServiceTest, StatusChangesAndTheirHistory) {
  // With every status logged, the insert itself adds a history row with status 0.
  GlobalSettings.LogAllMessagesStatuses = true;
  ASSERT_TRUE(dm_.AddOutgoingMessage(Message(1)));
  EXPECT_EQ(Count("SELECT count(*) AS n FROM MessageStatus WHERE OutgoingMessageID=1 AND Status=0"), 1);

  dm_.SetRefIDAndStatus(1, 42, 1);
  TOutgoingMessage m;
  ASSERT_TRUE(dm_.GetOutgoingMessage(1, m));
  EXPECT_EQ(m.Status, 1);
  EXPECT_EQ(m.RefID, 42);
  // Message id -1 makes the update find its row by the reference 42 set just above. The history is
  // then statuses 0, 1 and 2, three rows.
  dm_.UpdateStatus(-1, 42, 2);  // a status report finds the message by its reference
  ASSERT_TRUE(dm_.GetOutgoingMessage(1, m));
  EXPECT_EQ(m.Status, 2);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM MessageStatus WHERE OutgoingMessageID=1"), 3);

  // An unknown reference updates nothing and leaves no history row.
  dm_.UpdateStatus(-1, 99, 2);
  // Neither an unknown reference nor the unknown message id 555 adds a row. IDs 1 to 3 stay
  // without a gap, so the failed updates used no history id.
  dm_.UpdateStatus(555, 0, 1005);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM MessageStatus"), 3);
  odbc::Rows ids = sql_.Query("SELECT ID FROM MessageStatus ORDER BY ID");
  EXPECT_EQ(ids.Integer(0, "ID"), 1);
  EXPECT_EQ(ids.Integer(2, "ID"), 3);
  EXPECT_EQ(CriticalErrors(), 0u);
}

TEST_P(DbServiceTest, AFailedInsertIsReportedAndGetsNoHistoryRow) {
  GlobalSettings.LogAllMessagesStatuses = true;
  ASSERT_TRUE(dm_.AddOutgoingMessage(Message(1)));
  // Inserting MessageID 1 twice fails. The second insert adds no history row, so the count stays
  // at the first insert's single row.
  EXPECT_FALSE(dm_.AddOutgoingMessage(Message(1)));  // MessageID is unique
  EXPECT_EQ(Count("SELECT count(*) AS n FROM MessageStatus"), 1);
  auto log = Log();
  ASSERT_EQ(CriticalErrors(), 1u);
  // The critical error is logged at level 2, and its details start with the fixed text and a CRLF.
  EXPECT_EQ(log.back().level, 2);
  EXPECT_EQ(log.back().details.rfind("An error occurred while inserting a new outgoing message: \r\n", 0), 0u);
  // The module stays usable and the next row gets a fresh id.
  EXPECT_TRUE(dm_.AddOutgoingMessage(Message(2)));
}

// A status and its history row are one write: when the history row cannot be
// added (here another program took the id it gets), the row keeps its old
// status and reference too, so it never reads answered without its history.
TEST_P(DbServiceTest, AStatusWhoseHistoryRowFailsIsNotWrittenEither) {
  GlobalSettings.LogAllMessagesStatuses = true;
  ASSERT_TRUE(dm_.AddOutgoingMessage(Message(1)));
  // After message 1, whose history row is 1, this gives 2. The test takes ID 2 itself, so the
  // module's kept counter hands out an id that already exists.
  const int64_t taken = Count("SELECT max(ID) AS n FROM MessageStatus") + 1;
  sql_.Execute("INSERT INTO MessageStatus (ID, OutgoingMessageID, Status) VALUES (?, 99, 0)", {taken});
  // The history insert fails, and the status and reference are not kept either: status 0 and RefID
  // -1 stay.
  EXPECT_FALSE(dm_.SetRefIDAndStatus(1, 42, 1));
  TOutgoingMessage m;
  ASSERT_TRUE(dm_.GetOutgoingMessage(1, m));
  EXPECT_EQ(m.Status, 0);
  EXPECT_EQ(m.RefID, -1);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM MessageStatus WHERE OutgoingMessageID=1"), 1);
  // Written whole once the history row can be added.
  EXPECT_TRUE(dm_.SetRefIDAndStatus(1, 42, 1));
  ASSERT_TRUE(dm_.GetOutgoingMessage(1, m));
  EXPECT_EQ(m.Status, 1);
  EXPECT_EQ(m.RefID, 42);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM MessageStatus WHERE OutgoingMessageID=1"), 2);
}

TEST_P(DbServiceTest, MailSettingsFollowTheNoResponseKeyword) {
  GlobalSettings.NoResponseMail = "#noreply";
  GlobalSettings.SendMessageOnSendt = GlobalSettings.SendMessageOnacknowledgment = true;
  GlobalSettings.SendMessageOnError = GlobalSettings.SendMailOnNewMessage = true;
  GlobalSettings.MailResponseOnSent = GlobalSettings.MailResponseOnDelivered = true;
  // The cases, in order: with setting in mails not allowed, the keyword changes nothing; the
  // keyword anywhere in the commands silences; matching is case-sensitive, so "#NOREPLY" does not;
  // an empty keyword or empty commands never silence.
  struct Case {
    bool allow;
    std::string keyword, commands;
    bool quiet;
  } cases[] = {
      {false, "#noreply", "#noreply", false}, {true, "#noreply", "x #noreply y", true},
      {true, "#noreply", "#NOREPLY", false},  {true, "", "anything", false},
      {true, "#noreply", "", false},
  };
  for (const Case& c : cases) {
    GlobalSettings.AllowSettingInMails = c.allow;
    GlobalSettings.NoResponseMail = c.keyword;
    // Only the three SendMessageOn flags follow the keyword; the mail flags stay true.
    // GlobalSettings itself keeps SendMessageOnSendt, so the result is a changed copy.
    TSettings s = dm_.GetMailSettings(c.commands);
    EXPECT_EQ(s.SendMessageOnSendt, !c.quiet) << c.commands;
    EXPECT_EQ(s.SendMessageOnacknowledgment, !c.quiet) << c.commands;
    EXPECT_EQ(s.SendMessageOnError, !c.quiet) << c.commands;
    EXPECT_TRUE(s.SendMailOnNewMessage && s.MailResponseOnSent && s.MailResponseOnDelivered);
    EXPECT_TRUE(GlobalSettings.SendMessageOnSendt);
  }
  GlobalSettings.AllowSettingInMails = true;
  GlobalSettings.NoResponseMail = "#noreply";
  TOutgoingMessage m = Message(5);
  m.MailCommands = "#noreply";
  ASSERT_TRUE(dm_.AddOutgoingMessage(m));
  EXPECT_FALSE(dm_.GetMailSettingsForMessage(5).SendMessageOnSendt);
  // Message 6 was never stored, and it gets the unchanged settings, with SendMessageOnSendt true.
  EXPECT_TRUE(dm_.GetMailSettingsForMessage(6).SendMessageOnSendt);
}

TEST_P(DbServiceTest, TheResendListTakesOnlyMessageIds) {
  for (int32_t id = 1; id <= 3; ++id) {
    TOutgoingMessage m = Message(id);
    // The spaces around "#q" are trimmed when the row is stored or read; the check below reads
    // "#q".
    m.MailCommands = " #q ";
    ASSERT_TRUE(dm_.AddOutgoingMessage(m));
  }
  dm_.SetRefID(2, 7);
  TOutgoingMessageArr rows;
  // Spaces after commas are accepted, and the unknown id 9 just adds no row. The order of the
  // result is not fixed, hence the sort.
  dm_.GetOutgoingMessages("1, 2,9", rows);
  ASSERT_EQ(rows.size(), 2u);
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.MessageID < b.MessageID; });
  EXPECT_EQ(rows[0].MessageID, 1);
  EXPECT_EQ(rows[0].RefID, -1);
  EXPECT_EQ(rows[0].MailCommands, "#q");
  EXPECT_EQ(rows[1].RefID, 7);
  EXPECT_EQ(rows[1].Body, "hello");

  // Each of these lists gives no rows and exactly one log entry, at level 1. The list is refused
  // as a whole: an empty list, an empty item, hex, a sign, and a number beyond 32 bits alike. The
  // table keeps its 3 rows.
  for (const char* hostile : {"1) OR (1=1", "1;DELETE FROM OutgoingMessages", "", "1,,2", "0x10", "+1", "99999999999"}) {
    size_t before = Log().size();
    dm_.GetOutgoingMessages(hostile, rows);
    EXPECT_TRUE(rows.empty()) << hostile;
    ASSERT_EQ(Log().size(), before + 1) << hostile;
    EXPECT_EQ(Log().back().level, 1);
  }
  EXPECT_EQ(Count("SELECT count(*) AS n FROM OutgoingMessages"), 3);
}

TEST_P(DbServiceTest, ParallelMailsNeverShareAnId) {
  constexpr int kThreads = 8, kMails = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMails; ++i) {
        // Eight threads each take 50 message ids and 50 group ids from the one module. The counts
        // below need 400 distinct values of each, with no failed insert.
        TOutgoingMessage m = Message(dm_.NextMessageID(), "thread " + std::to_string(t));
        m.GroupID = dm_.NextGroupID();
        dm_.AddOutgoingMessage(m);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(CriticalErrors(), 0u);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM OutgoingMessages"), kThreads * kMails);
  EXPECT_EQ(Count("SELECT count(DISTINCT MessageID) AS n FROM OutgoingMessages"), kThreads * kMails);
  EXPECT_EQ(Count("SELECT count(DISTINCT GroupID) AS n FROM OutgoingMessages"), kThreads * kMails);
}

TEST_P(DbServiceTest, AliasesAreFoundInTheLoadedLists) {
  AddUser(2, "Sales", "+45 1234 5678");
  AddUser(1, "sales", "4598765432");
  AddUser(3, "*", "4511111111");
  AddGroup(1, "Team", {1, 99, 2});
  AddGroup(2, "*", {3});
  AddCommand(1, "Reboot", -1, "2024-01-01 00:00:00");
  ASSERT_TRUE(dm_.ReloadUsers());
  ASSERT_TRUE(dm_.ReloadGroups());
  ASSERT_TRUE(dm_.ReloadCommands());

  EXPECT_TRUE(dm_.IsUserAlias("SALES"));
  // Aliases match without regard to case. Of "Sales" (user 2) and "sales" (user 1), the lower
  // userId is found.
  EXPECT_EQ(dm_.FindUser("SALES").userId, 1);  // the lower userId of two equal aliases
  EXPECT_FALSE(dm_.IsUserAlias("*"));
  EXPECT_EQ(dm_.FindUser("*").userId, 0);
  EXPECT_EQ(dm_.FindUser("").userId, 0);
  EXPECT_EQ(dm_.FindUser("nobody").userAlias, "");
  TUser sales = dm_.FindUserById(2);
  EXPECT_EQ(sales.userPhone, "+45 1234 5678");
  EXPECT_EQ(sales.userMail, "Sales@example.org");
  EXPECT_TRUE(sales.smsOnSms);
  EXPECT_FALSE(sales.mailOnSms);
  EXPECT_NE(sales.createdDateTime, 0);

  EXPECT_TRUE(dm_.IsCommandAlias("reboot"));
  EXPECT_EQ(dm_.FindCommand("REBOOT").commandExecutable, "/bin/true");
  EXPECT_EQ(dm_.FindCommand("REBOOT").permissionState, -1);

  TGroup team = dm_.FindGroup("team");
  // Members come in GroupRef order, including 99, which has no user.
  EXPECT_EQ(team.userIds, (TUserIds{1, 99, 2}));
  EXPECT_TRUE(team.mailOnSms);
  TUsers members;
  dm_.GetGroupUsers(team, members);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].userId, 1);
  // The missing user 99 keeps its place as an empty user with userId 0, so members stay aligned
  // with userIds.
  EXPECT_EQ(members[1].userId, 0);  // a deleted user leaves an empty user in its place
  EXPECT_EQ(members[2].userId, 2);

  TUsers stars;
  dm_.GetWildcardUsers(stars);
  ASSERT_EQ(stars.size(), 1u);
  EXPECT_EQ(stars[0].userId, 3);
  TGroups starGroups;
  dm_.GetWildcardGroups(starGroups);
  ASSERT_EQ(starGroups.size(), 1u);
  EXPECT_EQ(starGroups[0].userIds, (TUserIds{3}));
  TCommands starCommands;
  dm_.GetWildcardCommands(starCommands);
  EXPECT_TRUE(starCommands.empty());
  // Reading the "*" rows does not disturb a reload.
  ASSERT_TRUE(dm_.ReloadUsers());
  EXPECT_EQ(dm_.FindUserById(3).userAlias, "*");

  // A deleted command is matched until the next reload.
  sql_.Execute("DELETE FROM Commands");
  // The loaded list still holds the deleted command; only ReloadCommands reads the table again.
  EXPECT_TRUE(dm_.IsCommandAlias("Reboot"));
  ASSERT_TRUE(dm_.ReloadCommands());
  EXPECT_FALSE(dm_.IsCommandAlias("Reboot"));
}

TEST_P(DbServiceTest, ListOrdersDecideBetweenEqualAliases) {
  AddCommand(1, "job", -1, "2024-01-01 00:00:00");
  AddCommand(2, "JOB", 1, "2024-03-01 00:00:00");  // the newest command comes first
  AddCommand(3, "job", 0, "2024-02-01 00:00:00");
  AddCommand(4, "*", -1, "2023-01-01 00:00:00");
  AddGroup(1, "crew", {});
  AddGroup(2, "Crew", {});  // the higher groupId comes first
  AddGroup(3, "*", {});
  AddUser(1, "*", "4511111111");
  // The cases below rely on the list order: commands by newest created date first, so id 2; groups
  // by higher groupId first, so id 2.
  ASSERT_TRUE(dm_.ReloadCommands() && dm_.ReloadGroups() && dm_.ReloadUsers());

  struct Case {
    std::string alias;
    bool isCommand, isGroup, isUser;
    int32_t command, group, user;
  } cases[] = {
      {"job", true, false, false, 2, 0, 0},   {"Job", true, false, false, 2, 0, 0},
      {"crew", false, true, false, 0, 2, 0},  {"CREW", false, true, false, 0, 2, 0},
      {"*", false, false, false, 4, 0, 0},  // "*" is never an alias, yet a command find takes any alias
      {"", false, false, false, 0, 0, 0},     {"jöb", false, false, false, 0, 0, 0},
  };
  // "*" is no alias for any kind, but FindCommand still returns command 4 for it. "jöb" differs by
  // a letter and matches nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(dm_.IsCommandAlias(c.alias), c.isCommand) << c.alias;
    EXPECT_EQ(dm_.IsGroupAlias(c.alias), c.isGroup) << c.alias;
    EXPECT_EQ(dm_.IsUserAlias(c.alias), c.isUser) << c.alias;
    EXPECT_EQ(dm_.FindCommand(c.alias).commandId, c.command) << c.alias;
    EXPECT_EQ(dm_.FindGroup(c.alias).groupId, c.group) << c.alias;
    EXPECT_EQ(dm_.FindUser(c.alias).userId, c.user) << c.alias;
  }

  // A run is recorded in the row, not in the loaded list; a reload reads it
  // back, all but the outcome.
  TCommand job = dm_.FindCommand("job");
  const std::time_t ran = TextToDateTime("2024-04-05 06:07:08");
  ASSERT_TRUE(dm_.UpdateCommandExecution(job, "4512345678", ran, "job it's", "started"));
  EXPECT_EQ(dm_.FindCommand("job").lastExecutionTime, 0);
  ASSERT_TRUE(dm_.ReloadCommands());
  TCommand reloaded = dm_.FindCommand("job");
  EXPECT_EQ(reloaded.commandId, 2);
  // The reload reads back the time, phone and message. The return value stays empty, and
  // executionsId and permissionState keep the row's values.
  EXPECT_EQ(reloaded.lastExecutionTime, ran);
  EXPECT_EQ(reloaded.lastExecutionPhone, "4512345678");
  EXPECT_EQ(reloaded.lastExecutionMessage, "job it's");
  EXPECT_EQ(reloaded.lastExecutionReturnVal, "");
  EXPECT_EQ(reloaded.executionsId, -1);
  EXPECT_EQ(reloaded.permissionState, 1);
  EXPECT_EQ(CriticalErrors(), 0u);
}

TEST_P(DbServiceTest, AFailedReloadKeepsTheOldList) {
  AddUser(1, "ann", "4512345678");
  AddGroup(1, "team", {1});
  AddCommand(1, "run", -1, "2024-01-01 00:00:00");
  ASSERT_TRUE(dm_.ReloadUsers() && dm_.ReloadGroups() && dm_.ReloadCommands());
  // Dropping GroupRef is enough to make ReloadGroups fail as well.
  sql_.Execute("DROP TABLE Users");
  sql_.Execute("DROP TABLE GroupRef");
  sql_.Execute("DROP TABLE Commands");
  EXPECT_FALSE(dm_.ReloadUsers());
  EXPECT_FALSE(dm_.ReloadGroups());
  EXPECT_FALSE(dm_.ReloadCommands());
  EXPECT_TRUE(dm_.IsUserAlias("ann"));
  EXPECT_EQ(dm_.FindGroup("team").userIds, (TUserIds{1}));
  EXPECT_TRUE(dm_.IsCommandAlias("run"));
  // Without a connection a reload still fails and keeps the list loaded earlier.
  dm_.Disconnect();
  EXPECT_FALSE(dm_.ReloadUsers());
  EXPECT_TRUE(dm_.IsUserAlias("ann"));
  // The array starts with one element, and a failed read leaves it empty rather than as it was.
  TOutgoingMessageArr rows{TOutgoingMessage{}};
  dm_.GetOutgoingMessages("1", rows);
  EXPECT_TRUE(rows.empty());
}

TEST_P(DbServiceTest, WhoMayRunACommand) {
  AddUser(1, "ann", "4512345678 home");
  // Ann's phone text begins with the same number. Bob, added later, is the user that number
  // resolves to, and the permission row names bob (user 2).
  AddUser(2, "bob", "4512345678");  // the same first number: the later user decides
  AddUser(3, "cy", "no number here");
  AddUser(4, "dee", "4599999999");
  sql_.Execute("INSERT INTO CommandPermissions (commandId, userId) VALUES (1, 2)");
  ASSERT_TRUE(dm_.ReloadUsers());
  // State -1 lets any number run the command. 0 and 2 let none. 1 needs a CommandPermissions row
  // for the user the number resolves to, so dee (no row) and an unknown number are refused.
  struct Case {
    int permissionState;
    std::string phone;
    bool may;
  } cases[] = {
      {-1, "1111", true},       {0, "4512345678", false}, {2, "4512345678", false},
      {1, "4512345678", true},  {1, "4599999999", false},  {1, "4500000000", false},
  };
  for (const Case& c : cases) {
    TCommand command;
    command.commandId = 1;
    command.permissionState = c.permissionState;
    EXPECT_EQ(dm_.CheckCommandPermission(command, c.phone), c.may) << c.permissionState << " " << c.phone;
  }
  // With ann after bob the permission is not hers.
  sql_.Execute("UPDATE CommandPermissions SET userId = 1");
  // The row now names ann, but the number still resolves to bob, so the check refuses.
  TCommand command;
  command.commandId = 1;
  command.permissionState = 1;
  EXPECT_FALSE(dm_.CheckCommandPermission(command, "4512345678"));
  // A failing check is reported and refuses.
  sql_.Execute("DROP TABLE CommandPermissions");
  // A failed permission query refuses and logs one critical error, whose details name the command
  // id.
  EXPECT_FALSE(dm_.CheckCommandPermission(command, "4512345678"));
  ASSERT_EQ(CriticalErrors(), 1u);
  EXPECT_EQ(Log().back().details.rfind("An error occurred while retrieving command permissions for command: (id: 1)\r\n"
                                       "An exception was cast with the following message:\r\n", 0),
            0u);
}

// A second module with its own callback, so its log entries land in the fixture's log beside
// dm_'s.
TEST_P(DbServiceTest, AConnectionThatCannotOpenIsOneCriticalError) {
  TdmDatabase other([this](const std::string& m, int level, const std::string& d) {
    std::lock_guard lock(logMutex_);
    log_.push_back({m, level, d});
  });
  // A connection string no driver can open: Connect returns false and logs one critical error.
  EXPECT_FALSE(other.Connect("Provider=MSDASQL.1;User ID=u;Data Source=Nowhere;Password=Secret-4711;"));
  ASSERT_EQ(CriticalErrors(), 1u);
  EXPECT_EQ(Log().back().details.rfind("An error occurred while connecting to the database: \r\n", 0), 0u);
  // The password from the connection string must not appear in the logged details.
  EXPECT_EQ(Log().back().details.find("Secret-4711"), std::string::npos);
  // Without a connection every operation fails quietly or with its report.
  EXPECT_EQ(other.NextMessageID(), -1);
  // Without a connection, inserting an outgoing message returns false, and the message id above is
  // -1.
  EXPECT_FALSE(other.AddOutgoingMessage(Message(1)));
  // A received SMS on a module without a connection only has to return; nothing of it is checked.
  other.AddIncomingMessage("1234", "x", "");
}

// The server ends the module's session (as at a restart) while mails are
// stored from several threads: the loss is logged once, statements fail at
// once until Reconnect, which runs meanwhile, has put a new connection in
// place, and its return is logged once.
TEST_P(DbServiceTest, ASessionTheServerEndsIsLoggedOnceAndOpenedAgain) {
  // SQLite is a file with no server session to end, so only PostgreSQL runs this.
  if (GetParam() != "PostgreSQL") GTEST_SKIP() << "only a server ends sessions";
  ASSERT_TRUE(dm_.AddOutgoingMessage(Message(dm_.NextMessageID())));
  // Ends every other session on this database, which includes dm_'s. sql_'s own session is spared
  // by the pg_backend_pid condition.
  sql_.Query("SELECT pg_terminate_backend(pid) AS n FROM pg_stat_activity "
             "WHERE datname = current_database() AND pid <> pg_backend_pid();");
  // The loss is noticed only when a statement fails; the next call gives -1 and marks the
  // connection lost.
  EXPECT_FALSE(dm_.ConnectionLost());  // nothing has noticed yet
  EXPECT_EQ(dm_.NextMessageID(), -1);
  EXPECT_TRUE(dm_.ConnectionLost());

  // Each thread keeps trying until it has made 20 tries begun after it saw back set. Earlier tries
  // may fail, with -1 ids or failed inserts, and pause 1 ms.
  constexpr int kThreads = 6;
  std::atomic<bool> back{false};
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Until 20 mails begun after the connection was back, each of which is stored.
      for (int after = 0; after < 20;) {
        // Read before the try, so a try that began while the connection was still lost is not
        // counted among the 20.
        const bool wasBack = back;
        TOutgoingMessage m = Message(dm_.NextMessageID());
        // A counted try must store its row; a failed one adds nothing to stored.
        if (m.MessageID >= 0 && dm_.AddOutgoingMessage(m)) ++stored;
        if (wasBack) ++after;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  // Reconnect is retried every 10 ms until it returns true, and only then is back set.
  std::thread reconnecter([&] {
    while (!dm_.Reconnect()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    back = true;
  });
  reconnecter.join();
  for (auto& t : threads) t.join();

  EXPECT_FALSE(dm_.ConnectionLost());
  // Reconnect returns false when the connection is not lost, and does nothing.
  EXPECT_FALSE(dm_.Reconnect());  // nothing to do
  EXPECT_TRUE(dm_.CheckConnection());
  EXPECT_GE(stored.load(), kThreads * 20);
  // The first message plus exactly one row per counted store, so no failed try left a row.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM OutgoingMessages"), 1 + stored.load());
  const auto log = Log();
  const auto lost = std::count_if(log.begin(), log.end(), [](const LogEntry& e) {
    return e.message == "Database: the database connection was lost" && e.level == llError;
  });
  const auto again = std::count_if(log.begin(), log.end(),
                                   [](const LogEntry& e) { return e.message == "Database: the database connection is back"; });
  // Many threads failed while the connection was lost, yet the loss is logged once, at llError,
  // and the return once.
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(again, 1);
}

// The reconnect proves that the database takes writes, and leaves nothing of
// that proof behind, also where a rollback keeps what the transaction did.
TEST_P(DbServiceTest, TheReconnectsWriteLeavesNothingWhereARollbackKeepsIt) {
  // The probe is checked where a rollback would keep its write. With the flag set, every rollback
  // Reconnect makes is committed instead.
  if (GetParam() != "PostgreSQL") GTEST_SKIP() << "the test ends the session through a server; a SQLite file has none";
  ASSERT_TRUE(dm_.AddOutgoingMessage(Message(dm_.NextMessageID())));
  const int64_t history = Count("SELECT count(*) AS n FROM MessageStatus");
  sql_.Query("SELECT pg_terminate_backend(pid) AS n FROM pg_stat_activity "
             "WHERE datname = current_database() AND pid <> pg_backend_pid();");
  EXPECT_EQ(dm_.NextMessageID(), -1);
  ASSERT_TRUE(dm_.ConnectionLost());
  // Set only around Reconnect, so sql_'s counting queries and the earlier calls end their
  // transactions as usual.
  rollbacksCommit = true;
  const bool back = dm_.Reconnect();
  rollbacksCommit = false;
  EXPECT_TRUE(back);
  // The message still has status 0, no row was added, and the history count is unchanged, so
  // Reconnect's proof of a write changed nothing that a commit could keep.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM OutgoingMessages WHERE Status = 0"), 1) << "the probe changed a row";
  EXPECT_EQ(Count("SELECT count(*) AS n FROM OutgoingMessages"), 1);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM MessageStatus"), history) << "the probe left a row";
}

// A read that finds the connection gone marks it lost, so an idle connection
// is opened again before the next mail needs it.
TEST_P(DbServiceTest, TheCheckNoticesASessionThatEndedWhileIdle) {
  // Ending a session needs a server, so only PostgreSQL runs this.
  if (GetParam() != "PostgreSQL") GTEST_SKIP() << "only a server ends sessions";
  EXPECT_TRUE(dm_.CheckConnection());
  sql_.Query("SELECT pg_terminate_backend(pid) AS n FROM pg_stat_activity "
             "WHERE datname = current_database() AND pid <> pg_backend_pid();");
  // The check is a read. It fails once the session is gone, marks the connection lost, and logs no
  // critical error, so Reconnect can run before a mail needs the connection.
  EXPECT_FALSE(dm_.CheckConnection());
  EXPECT_TRUE(dm_.ConnectionLost());
  EXPECT_TRUE(dm_.Reconnect());
  EXPECT_TRUE(dm_.CheckConnection());
  EXPECT_EQ(CriticalErrors(), 0u);
}

// The parameter text is the test name, so each case shows up as …/SQLite or …/PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Databases, DbServiceTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });

// SQLite whose disk fills up: a mail refused because its insert failed (no
// room for the rollback journal) or its commit (room for the journal, not
// for a long text) leaves no row. The connection is opened again as a lost
// one is, and comes back only once the database takes a write again, also
// while its tables are empty.
TEST(DbServiceFullDisk, ARefusedMailLeavesNoRowAndTheConnectionComesBackOnceThereIsRoom) {
  // TSmallDisk gives a reason when it cannot make a small disk on this machine, and the test is
  // skipped with it.
  if (const std::string why = kavrelo::testing::TSmallDisk::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  odbc::testing::IsolateOdbcConfiguration();
  GlobalSettings = TSettings{};
  // The SQLite file lives on this disk, so filling the disk refuses the database's own writes.
  kavrelo::testing::TSmallDisk disk("dbservice-disk", 1024);
  auto database = odbc::testing::NewSqliteDatabaseIn(disk.Path());
  odbc::Connection sql;
  sql.Open(database->ConnectionString());
  std::string error;
  ASSERT_TRUE(CreateTables(sql, MatchDatabaseKind("SQLite3"), error)) << error;
  std::vector<LogEntry> log;
  std::mutex logMutex;
  TdmDatabase dm([&](const std::string& m, int level, const std::string& d) {
    std::lock_guard lock(logMutex);
    log.push_back({m, level, d});
  });
  ASSERT_TRUE(dm.Connect(database->ConnectionString()));
  // One row with fresh message and group ids, stored through AddOutgoingMessages with the body
  // passed apart. The TStoreResult decides each case below.
  auto mail = [&](const std::string& body) {
    TOutgoingMessage m;
    m.MessageID = dm.NextMessageID();
    m.GroupID = dm.NextGroupID();
    m.PhoneNumber = "4512345678";
    m.StatusTime = std::time(nullptr);
    TOutgoingMessageArr rows{m};
    return dm.AddOutgoingMessages(rows, body);
  };
  // The rows of both tables, counted over the test's own connection. A failed mail must leave this
  // sum unchanged.
  auto rows = [&] {
    return sql.Query("SELECT count(*) AS n FROM OutgoingMessages").Integer(0, "n") +
           sql.Query("SELECT count(*) AS n FROM MessageStatus").Integer(0, "n");
  };
  auto logged = [&](const std::string& message) {
    std::lock_guard lock(logMutex);
    return std::count_if(log.begin(), log.end(), [&](const LogEntry& e) { return e.message == message; });
  };
  // Nothing stored yet: the reconnect finds no row to change, and still
  // proves that a write can be made.
  disk.Fill();
  // On a full disk, the first insert fails and marks the connection lost, as a server's lost
  // session would.
  EXPECT_EQ(mail("insert refused"), TStoreResult::Failed);
  EXPECT_TRUE(dm.ConnectionLost());
  // With no row to change, Reconnect still tries a write and fails while the disk is full.
  EXPECT_FALSE(dm.Reconnect()) << "back on empty tables while no write can be made";
  disk.Free();
  // With room again the write succeeds, and the next line checks that it left nothing.
  EXPECT_TRUE(dm.Reconnect());
  EXPECT_EQ(rows(), 0) << "the reconnect left a row behind";

  ASSERT_EQ(mail("before"), TStoreResult::Stored);
  const auto before = rows();  // one mail's rows

  disk.Fill();
  EXPECT_EQ(mail("insert refused"), TStoreResult::Failed);
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(dm.ConnectionLost());
  EXPECT_FALSE(dm.Reconnect()) << "back while no write can be made";

  // Frees the disk, then fills all but 256 KiB. That leaves enough for Reconnect's write, but not
  // for a 600 KiB body.
  disk.Free();
  disk.Fill(256 * 1024);
  EXPECT_TRUE(dm.Reconnect());
  // This failure comes at the commit, and it too leaves no row and marks the connection lost.
  EXPECT_EQ(mail(std::string(600 * 1024, 'x')), TStoreResult::Failed);
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(dm.ConnectionLost());

  disk.Free();
  EXPECT_TRUE(dm.Reconnect());
  EXPECT_EQ(mail("after"), TStoreResult::Stored);
  EXPECT_EQ(rows(), 2 * before);
  EXPECT_EQ(sql.Query("SELECT Body FROM OutgoingMessages ORDER BY ID").Text(1, "Body"), "after");
  // Three losses, at the three failed mails, and three returns, at the three Reconnects that
  // succeeded. The Reconnects that failed logged no extra entries.
  EXPECT_EQ(logged("Database: the database connection was lost"), 3);
  EXPECT_EQ(logged("Database: the database connection is back"), 3);
  dm.Disconnect();
}

}  // namespace
