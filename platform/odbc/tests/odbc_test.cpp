// The ODBC layer against real drivers: SQLite3 on a temporary file and
// PostgreSQL Unicode on the throwaway server, each case on both.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Odbc.h"
#include "OdbcTesting.h"

namespace odbc = platform::odbc;
using odbc::testing::NewTestDatabase;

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
  db_.Rollback();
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

INSTANTIATE_TEST_SUITE_P(Databases, OdbcTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });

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
  for (const auto& c : cases) EXPECT_EQ(platform::odbc::IsConnectionLost(c.state), c.lost) << c.state;
}
