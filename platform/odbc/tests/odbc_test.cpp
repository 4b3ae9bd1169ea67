// The ODBC layer against real drivers: SQLite3 on a temporary file and
// PostgreSQL Unicode on the throwaway server, each case on both.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sql.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "Odbc.h"
#include "OdbcTesting.h"
#include "SmallDisk.h"

namespace odbc = platform::odbc;
using odbc::testing::NewTestDatabase;

namespace {
// Calls that reached the driver manager's SQLGetData, counted by the one below.
std::atomic<long> getDataCalls{0};
// Rollbacks still to be failed by the one below, without reaching the driver.
std::atomic<int> failedRollbacks{0};
}  // namespace

// Stands in front of the driver manager's own SQLEndTran: a rollback it fails
// leaves the transaction open in the database, as a driver that cannot reach
// its server at that moment does.
extern "C" SQLRETURN SQL_API SQLEndTran(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT completion) {
  using Real = SQLRETURN(SQL_API*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SQLEndTran"));
  if (completion == SQL_ROLLBACK && failedRollbacks.load() > 0) {
    --failedRollbacks;
    return SQL_ERROR;
  }
  return real(handleType, handle, completion);
}

// Stands in front of the driver manager's own SQLGetData, which it calls, so
// that the tests can count how often a value is asked for.
extern "C" SQLRETURN SQL_API SQLGetData(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT type, SQLPOINTER value,
                                        SQLLEN size, SQLLEN* length) {
  using Real = SQLRETURN(SQL_API*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SQLGetData"));
  ++getDataCalls;
  return real(stmt, col, type, value, size, length);
}

namespace {

class OdbcTest : public odbc::testing::IsolatedOdbc, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    database_ = NewTestDatabase(GetParam());
    db_.Open(database_->ConnectionString());
    db_.Execute("CREATE TABLE T (ID INTEGER PRIMARY KEY, Name VARCHAR(255), Body TEXT, Flag SMALLINT, Stamp TIMESTAMP)");
  }
  std::unique_ptr<odbc::testing::TestDatabase> database_;
  odbc::Connection db_;
};

TEST_P(OdbcTest, TextRoundTripsUnchangedThroughBoundParameters) {
  const std::vector<std::string> texts = {
      "plain", "O'Brien's \"quoted\"", "back\\slash\\", "'); DROP TABLE T;--", "Grüße, Ελληνικά, 日本語",
      "emoji \xF0\x9F\x98\x80 beyond the BMP", "line\r\nbreaks\ttab", "", std::string(3000, 'x') + "\xE2\x82\xAC",
      // A pair of surrogates that the reading buffer's end cuts in two.
      std::string(2046, 'x') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 end"};
  for (size_t i = 0; i < texts.size(); ++i)
    db_.Execute("INSERT INTO T (ID, Name, Body) VALUES (?, ?, ?)",
                {static_cast<std::int64_t>(i), texts[i].substr(0, 200), texts[i]});
  odbc::Rows rows = db_.Query("SELECT ID, Name, Body FROM T ORDER BY ID");
  ASSERT_EQ(rows.Count(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(rows.Text(i, "Body"), texts[i]) << i;
    EXPECT_EQ(rows.Text(i, "Name"), texts[i].substr(0, 200)) << i;
  }
  // A parameter compares as a value, never as SQL.
  EXPECT_EQ(db_.Query("SELECT ID FROM T WHERE Body = ?", {texts[3]}).Integer(0, "ID"), 3);
}

// A long text is bound where it lies; bytes that are not UTF-8 are stored as
// U+FFFD, on a driver that takes narrow text as on one that takes UTF-16.
TEST_P(OdbcTest, ViewedAndBrokenTextsGoInAsTheirCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string large = std::string(1 << 20, 'y') + "Grüße \xF0\x9F\x98\x80";
  const std::vector<std::pair<odbc::Param, std::string>> cases = {
      {odbc::TextView{large}, large},
      {odbc::TextView{}, ""},
      {std::string("a\xFF b\xC3"), "a" + replacement + " b" + replacement},
      {odbc::TextView{"\xE2\x82 Grüße"}, replacement + replacement + " Grüße"},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    db_.Execute("INSERT INTO T (ID, Body) VALUES (?, ?)", {static_cast<std::int64_t>(i), cases[i].first});
  odbc::Rows rows = db_.Query("SELECT ID, Body FROM T ORDER BY ID");
  ASSERT_EQ(rows.Count(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows.Text(i, "Body"), cases[i].second) << i;
}

TEST_P(OdbcTest, NullReadsAsZeroEmptyAndFalse) {
  db_.Execute("INSERT INTO T (ID, Name, Flag) VALUES (?, ?, ?)", {std::int64_t{1}, odbc::Null{}, odbc::Null{}});
  db_.Execute("INSERT INTO T (ID, Name, Flag) VALUES (?, ?, ?)", {std::int64_t{2}, std::string("x"), std::int64_t{1}});
  odbc::Rows rows = db_.Query("SELECT * FROM T ORDER BY ID");
  EXPECT_TRUE(rows.IsNull(0, "Name"));
  EXPECT_EQ(rows.Text(0, "Name"), "");
  EXPECT_EQ(rows.Integer(0, "Flag"), 0);
  EXPECT_FALSE(rows.Boolean(0, "Flag"));
  EXPECT_TRUE(rows.Boolean(1, "Flag"));
  // max() over no rows is NULL on both databases.
  EXPECT_EQ(db_.Query("SELECT max(ID) AS maxID FROM T WHERE ID > 100").Integer(0, "maxID"), 0);
}

TEST_P(OdbcTest, ColumnsAreFoundWithoutRegardToCaseAndAMissingOneThrows) {
  db_.Execute("INSERT INTO T (ID, Name) VALUES (7, 'seven')");
  odbc::Rows rows = db_.Query("SELECT ID, Name FROM T");
  EXPECT_EQ(rows.Integer(0, "id"), 7);
  EXPECT_EQ(rows.Text(0, "NAME"), "seven");
  EXPECT_THROW(rows.Text(0, "Missing"), odbc::Error);
}

TEST_P(OdbcTest, MaxRowsReadsAtMostThatMany) {
  for (std::int64_t i = 0; i < 5; ++i) db_.Execute("INSERT INTO T (ID) VALUES (?)", {i});
  EXPECT_EQ(db_.Query("SELECT ID FROM T ORDER BY ID DESC", {}, 2).Count(), 2u);
  EXPECT_EQ(db_.Query("SELECT ID FROM T").Count(), 5u);
}

TEST_P(OdbcTest, ExecuteCountsChangedRowsAndAnUpdateOfNoRowsIsNoError) {
  db_.Execute("INSERT INTO T (ID) VALUES (1)");
  db_.Execute("INSERT INTO T (ID) VALUES (2)");
  EXPECT_EQ(db_.Execute("UPDATE T SET Name = ? WHERE ID > 0", {std::string("a")}), 2);
  EXPECT_EQ(db_.Execute("UPDATE T SET Name = ? WHERE ID > 99", {std::string("a")}), 0);
}

TEST_P(OdbcTest, DateTimeTextGoesIntoATimestampColumnAndComesBackTheSame) {
  db_.Execute("INSERT INTO T (ID, Stamp) VALUES (?, ?)", {std::int64_t{1}, odbc::DateTime{"2024-02-29 23:59:58"}});
  EXPECT_EQ(db_.Query("SELECT Stamp FROM T").Text(0, "Stamp").substr(0, 19), "2024-02-29 23:59:58");
}

TEST_P(OdbcTest, RollbackDiscardsAndCommitKeeps) {
  EXPECT_TRUE(db_.SupportsTransactionalDdl());
  db_.BeginTransaction();
  db_.Execute("INSERT INTO T (ID) VALUES (1)");
  db_.Execute("CREATE TABLE U (A INTEGER)");
  EXPECT_TRUE(db_.Rollback());
  EXPECT_EQ(db_.Query("SELECT ID FROM T").Count(), 0u);
  EXPECT_THROW(db_.Query("SELECT A FROM U"), odbc::Error);

  db_.BeginTransaction();
  db_.Execute("INSERT INTO T (ID) VALUES (2)");
  db_.Commit();
  EXPECT_FALSE(db_.InTransaction());
  db_.Execute("INSERT INTO T (ID) VALUES (3)");  // back to autocommit
  odbc::Connection other;
  other.Open(database_->ConnectionString());
  EXPECT_EQ(other.Query("SELECT ID FROM T").Count(), 2u);
}

TEST_P(OdbcTest, AFailedStatementThrowsTheDiagnosticText) {
  try {
    db_.Execute("INSERT INTO T (ID) VALUES (1)");
    db_.Execute("INSERT INTO T (ID) VALUES (1)");
    FAIL() << "a duplicate key was accepted";
  } catch (const odbc::Error& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 1), "[");
  }
  // The connection stays usable.
  EXPECT_EQ(db_.Query("SELECT ID FROM T").Count(), 1u);
}

TEST_P(OdbcTest, ThePasswordNeverAppearsInAConnectFailure) {
  const std::string secret = "Pw-9e7d3c";
  std::string wrong = GetParam() == "PostgreSQL"
                          ? "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=none;UID=nobody;PWD=" + secret + ";"
                          : "Provider=MSDASQL.1;User ID=u;Data Source=NoSuchSource;Password=" + secret + ";";
  odbc::Connection c;
  try {
    c.Open(wrong);
    FAIL() << "opened " << wrong;
  } catch (const odbc::Error& e) {
    EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
  }
  EXPECT_FALSE(c.IsOpen());
}

TEST_P(OdbcTest, TheAdoFormOpensThroughADataSource) {
  std::string native = database_->ConnectionString();
  std::string driver = GetParam() == "PostgreSQL" ? "PostgreSQL Unicode" : "SQLite3";
  // The native string's options become the data source's lines.
  std::string ini = "[Kavrelo Test]\nDriver=" + driver + "\n";
  for (size_t at = 0; at < native.size();) {
    size_t semi = native.find(';', at);
    std::string part = native.substr(at, semi - at);
    if (part.rfind("Driver=", 0) != 0 && !part.empty()) ini += part + "\n";
    at = semi == std::string::npos ? native.size() : semi + 1;
  }
  if (GetParam() == "PostgreSQL") ini += "Servername=127.0.0.1\nCommLog=0\n";
  odbc::testing::WriteDataSources(ini);
  odbc::Connection ado;
  ado.Open("Provider=MSDASQL.1;Persist Security Info=False;User ID=postgres;Data Source=Kavrelo Test;Password=x;");
  EXPECT_TRUE(ado.IsOpen());
  ado.Execute("INSERT INTO T (ID) VALUES (5)");
  EXPECT_EQ(db_.Query("SELECT ID FROM T").Integer(0, "ID"), 5);

  auto sources = odbc::DataSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "Kavrelo Test");
  EXPECT_EQ(sources[0].driver, driver);
}

// A long value comes back whole, in a number of driver calls that does not
// grow with its length. A driver may convert all of the rest of the value
// again at each call, so a read in pieces of a fixed size costs time that
// grows with the square of the length: 10 MB in 2,048-character pieces would
// be some 5,000 calls, each paying for what is left.
TEST_P(OdbcTest, ALongValueIsReadInAFewDriverCallsWhateverItsLength) {
  constexpr size_t kSmall = 1000 * 1000, kLarge = 10 * kSmall;
  std::string large;
  large.reserve(kLarge);
  for (size_t i = 0; large.size() < kLarge; ++i) large += static_cast<char>('a' + i % 26);
  db_.Execute("INSERT INTO T (ID, Body) VALUES (1, ?)", {large.substr(0, kSmall)});
  db_.Execute("INSERT INTO T (ID, Body) VALUES (2, ?)", {large});
  auto callsToRead = [&](std::int64_t id, size_t expectedSize) {
    const long before = getDataCalls.load();
    odbc::Rows rows = db_.Query("SELECT Body FROM T WHERE ID = ?", {id});
    EXPECT_EQ(rows.Text(0, "Body").size(), expectedSize);
    return getDataCalls.load() - before;
  };
  const long small = callsToRead(1, kSmall);
  const long ten = callsToRead(2, kLarge);
  EXPECT_EQ(db_.Query("SELECT Body FROM T WHERE ID = 2").Text(0, "Body"), large);
  EXPECT_GT(small, 0);
  // A buffer that doubles when the driver cannot tell the length needs about
  // three more calls for ten times as much; one told the length needs none.
  EXPECT_LE(ten, small + 4) << "1 MB in " << small << " calls, 10 MB in " << ten;
}

INSTANTIATE_TEST_SUITE_P(Databases, OdbcTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });

// Failures that mean the connection is gone, as the drivers word them, and
// failures of one statement on a connection that still works.
TEST(OdbcLostConnection, IsToldFromAFailureOfOneStatement) {
  struct Case {
    const char* diagnostics;
    bool lost;
  };
  const Case cases[] = {
      // PostgreSQL stopped for a restart, then the next statement, then a
      // reopen while it is away; a crash; a server still starting.
      {"[57P01] FATAL: terminating connection due to administrator command;\nThe connection has been lost", true},
      {"[08S01] SQLExecDirectW unable due to the connection lost", true},
      {"[08001] connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       true},
      {"[57P01] server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally",
       true},
      {"[57P02] FATAL: terminating connection because of crash of another server process", true},
      {"[57P03] FATAL: the database system is starting up", true},
      {"[08003] [unixODBC][Driver Manager]Connection not open", true},
      {"[08006] connection failure", true},
      // Any record counts, not only the first.
      {"[01000] a warning\n[08S01] Communication link failure", true},
      // SQLite: the file locked or unusable, by its result code.
      {"[HY000] [SQLite]database is locked (5)", true},
      {"[HY000] [SQLite]database table is locked (6)", true},
      {"[HY000] [SQLite]disk I/O error (10)", true},
      // Full: SQLite may have rolled back the transaction by itself.
      {"[HY000] [SQLite]database or disk is full (13)", true},
      {"[HY000] [SQLite]unable to open database file (14)", true},
      {"[HY000] [SQLite]file is not a database (26)", true},
      // Failures of the statement itself.
      {"[22001] ERROR: value too long for type character varying(20);\nError while executing the query", false},
      {"[23505] ERROR: duplicate key value violates unique constraint", false},
      {"[42P01] ERROR: relation \"nosuchtable\" does not exist", false},
      {"[57014] ERROR: canceling statement due to statement timeout", false},
      {"[25006] ERROR: cannot execute INSERT in a read-only transaction", false},
      {"[HY000] [SQLite]attempt to write a readonly database (8)", false},
      {"[HY000] [SQLite]no such table: nosuchtable (1)", false},
      {"[HY000] [SQLite]UNIQUE constraint failed: t.a (19)", false},
      {"[HY000] [SQLite]database is locked", false},  // no result code: not the driver's wording
      // Texts without a record, or with a state only in a message.
      {"The connection is not open", false},
      {"ODBC call failed without a diagnostic", false},
      {"[42000] syntax error near \"[08S01]\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(odbc::ConnectionLost(c.diagnostics), c.lost) << c.diagnostics;
    EXPECT_EQ(odbc::Error(c.diagnostics).ConnectionLost(), c.lost) << c.diagnostics;
  }
}

// A rollback the driver could not make leaves the transaction open in the
// database, and switching autocommit on would commit it: the connection is
// closed instead, nothing of the transaction stays, and the database takes
// writes from a new connection.
TEST_P(OdbcTest, AFailedRollbackCommitsNothingAndClosesTheConnection) {
  db_.BeginTransaction();
  db_.Execute("INSERT INTO T (ID, Name) VALUES (1, 'open')");
  failedRollbacks = 1;
  EXPECT_FALSE(db_.Rollback());
  failedRollbacks = 0;
  EXPECT_FALSE(db_.IsOpen());
  EXPECT_FALSE(db_.InTransaction());
  odbc::Connection other;
  other.Open(database_->ConnectionString());
  EXPECT_EQ(other.Query("SELECT COUNT(*) AS n FROM T").Integer(0, "n"), 0) << "the rolled back row was committed";
  other.Execute("INSERT INTO T (ID, Name) VALUES (2, 'after')");
  db_.Open(database_->ConnectionString());
  EXPECT_EQ(db_.Query("SELECT Name FROM T").Text(0, "Name"), "after");
}

// SQLite ends a transaction by itself when its database is full or cannot be
// written (the whole transaction is rolled back), while its ODBC driver
// still counts that transaction open. A connection left so lets each later
// statement commit on its own, outside any transaction. So a transaction
// that failed leaves no row, its rollback says that the database had ended
// it and closes the connection, and the next one on a new connection is a
// transaction again.
class OdbcFailedTransaction : public odbc::testing::IsolatedOdbc, public ::testing::Test {
 protected:
  void Open(const std::string& connectionString) {
    connectionString_ = connectionString;
    db_.Open(connectionString_);
    db_.Execute("CREATE TABLE T (ID INTEGER, Body TEXT)");
    db_.Execute("INSERT INTO T (ID, Body) VALUES (0, 'kept')");
  }
  // The rows another connection sees.
  std::int64_t Rows() {
    odbc::Connection other;
    other.Open(connectionString_);
    return other.Query("SELECT COUNT(*) AS n FROM T").Integer(0, "n");
  }
  // A transaction of a small row and one with a large text, rolled back
  // after the first failure: the step that failed ("insert" or "commit") and
  // the failure's text, or "" when none failed.
  std::string FailedTransaction(size_t largeText) {
    std::string step = "insert";
    try {
      db_.BeginTransaction();
      db_.Execute("INSERT INTO T (ID, Body) VALUES (1, 'small')");
      db_.Execute("INSERT INTO T (ID, Body) VALUES (2, ?)", {std::string(largeText, 'x')});
      step = "commit";
      db_.Commit();
    } catch (const odbc::Error& e) {
      rolledBack_ = db_.Rollback();
      return step + ": " + e.what();
    }
    return "";
  }
  // A transaction of one row, rolled back: nothing of it may stay.
  void ExpectATransactionAgain() {
    EXPECT_EQ(db_.IsOpen(), rolledBack_) << "a failed rollback closes the connection";
    if (!db_.IsOpen()) db_.Open(connectionString_);
    const std::int64_t before = Rows();
    db_.BeginTransaction();
    db_.Execute("INSERT INTO T (ID, Body) VALUES (3, 'rolled back')");
    EXPECT_TRUE(db_.Rollback());
    EXPECT_EQ(Rows(), before) << "a statement of a transaction committed on its own";
    db_.BeginTransaction();
    db_.Execute("INSERT INTO T (ID, Body) VALUES (4, 'committed')");
    db_.Commit();
    EXPECT_EQ(Rows(), before + 1);
  }
  std::string connectionString_;
  odbc::Connection db_;
  bool rolledBack_ = true;  // what the last failed transaction's rollback said
};

// Unprivileged: the database held to the pages it has (max_page_count), so
// the large text's insert fails as on a full disk (result 13).
TEST_F(OdbcFailedTransaction, AnInsertRefusedForAFullDatabaseLeavesNothing) {
  auto database = odbc::testing::NewSqliteDatabase();
  Open(database->ConnectionString());
  const std::string pages = db_.Query("PRAGMA page_count").Text(0, size_t{0});
  db_.Query("PRAGMA max_page_count = " + pages);
  const std::string failure = FailedTransaction(100000);
  EXPECT_EQ(failure.rfind("insert: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("(13)"), std::string::npos) << failure;
  EXPECT_TRUE(odbc::ConnectionLost(failure.substr(failure.find('['))));
  EXPECT_FALSE(rolledBack_) << "the database had ended the transaction itself";
  EXPECT_EQ(Rows(), 1);
  ExpectATransactionAgain();
}

// On a real full disk: the insert fails when no room is left for the
// rollback journal; with room for the journal but not for the large text,
// the commit fails.
TEST_F(OdbcFailedTransaction, AnInsertOrACommitRefusedForAFullDiskLeavesNothing) {
  if (const std::string why = kavrelo::testing::TSmallDisk::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kavrelo::testing::TSmallDisk disk("odbc-disk", 1024);
  auto database = odbc::testing::NewSqliteDatabaseIn(disk.Path());
  Open(database->ConnectionString());

  disk.Fill();
  std::string failure = FailedTransaction(10);
  EXPECT_EQ(failure.rfind("insert: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("full"), std::string::npos) << failure;
  EXPECT_FALSE(rolledBack_);
  EXPECT_EQ(Rows(), 1);
  disk.Free();
  ExpectATransactionAgain();

  disk.Fill(64 * 1024);
  failure = FailedTransaction(200000);
  EXPECT_EQ(failure.rfind("commit: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("full"), std::string::npos) << failure;
  EXPECT_FALSE(rolledBack_);
  EXPECT_EQ(Rows(), 2);
  disk.Free();
  ExpectATransactionAgain();
}

TEST(OdbcConnectionString, NativeFormsPassAndTheAdoFormIsTranslated) {
  struct Case {
    std::string stored, native;
  } cases[] = {
      {"Driver=SQLite3;Database=/var/lib/kavrelo/kavrelo.db;", "Driver=SQLite3;Database=/var/lib/kavrelo/kavrelo.db;"},
      {"DSN=Kavrelo;UID=sa;PWD=x;", "DSN=Kavrelo;UID=sa;PWD=x;"},
      {"Provider=MSDASQL.1;Persist Security Info=False;User ID=sa;Data Source=Kavrelo;Password=p;",
       "DSN=Kavrelo;UID=sa;PWD=p;"},
      {"Provider=MSDASQL.1;Password=a;b}c;Data Source=My DSN", "DSN=My DSN;PWD=a;"},
      {"Provider=MSDASQL.1;Password=\"a;b}c\";Data Source=My DSN", "DSN=My DSN;PWD={a;b}}c};"},
      {"Provider=MSDASQL.1;Password='x;UID=root';User ID=u", "UID=u;PWD={x;UID=root};"},
      {"provider=MSDASQL.1;data source=Kavrelo;Extended Properties=\"DSN=Kavrelo;CommLog=0\"",
       "DSN=Kavrelo;DSN=Kavrelo;CommLog=0;"},
  };
  for (const Case& c : cases) EXPECT_EQ(odbc::NativeConnectionString(c.stored), c.native) << c.stored;
}

TEST(OdbcLists, DriversAreListedInTheirRegisteredOrderWithTheirLibraries) {
  odbc::testing::IsolateOdbcConfiguration();
  auto drivers = odbc::Drivers();
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0].name, "SQLite3");
  EXPECT_EQ(drivers[0].library, "libsqlite3odbc.so");
  EXPECT_EQ(drivers[1].name, "PostgreSQL Unicode");
  EXPECT_EQ(drivers[1].library, "psqlodbcw.so");
}

}  // namespace

TEST(OdbcErrors, ConnectionLostStatesAreClass08And57P01To57P03) {
  const struct {
    const char* state;
    bool lost;
  } cases[] = {{"08S01", true},  {"08001", true},  {"08003", true},  {"08006", true}, {"57P01", true},
               {"57P02", true},  {"57P03", true},  {"57P04", false}, {"57014", false}, {"HY000", false},
               {"22001", false}, {"42P01", false}, {"08", false},    {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(platform::odbc::ConnectionLost(std::string("[") + c.state + "] message"), c.lost) << c.state;
}
