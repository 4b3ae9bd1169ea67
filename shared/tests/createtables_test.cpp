// The schema and its creation, on SQLite3 and on PostgreSQL.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Odbc.h"
#include "OdbcTesting.h"
#include "RunAs.h"
#include "TempFolder.h"
#include "uCreateTables.h"

namespace odbc = platform::odbc;

namespace {

// The eight tables in the order in which every supported driver's Statements create them. Tests
// index statements by this position, so this list and SupportedDrivers must keep the same order.
const char* const kTables[] = {"IncommingMessages", "OutgoingMessages", "MessageStatus", "Commands",
                               "Users",             "Groups",           "GroupRef",      "CommandPermissions"};

// MatchDatabaseKind gives 0 to 3 only when the name contains its keywords with the exact letter
// case, and -1 otherwise. For example, "SQLite3" gives 2 but "SQLite" and "sql server" give -1.
// IsDriverSupported is true exactly when the kind is not -1.
TEST(DriverKinds, KeywordsMustAllOccurWithTheirLetterCase) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {
      {"Microsoft Access Driver (*.mdb)", 0}, {"Microsoft Excel Driver (*.xls)", -1}, {"microsoft access", -1},
      {"SQL Server", 1},                      {"SQL Server Native Client 11.0", 1},    {"sql server", -1},
      {"SQLite3", 2},                         {"SQLite", -1},                          {"PostgreSQL Unicode", 3},
      {"PostgreSQL ANSI", 3},                 {"postgresql", -1},                      {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchDatabaseKind(c.name), c.kind) << c.name;
    EXPECT_EQ(IsDriverSupported(c.name), c.kind != -1) << c.name;
  }
}

TEST(DriverKinds, EveryKindHasEightStatementsForTheEightTablesInOrder) {
  // rfind starting at position 0 returns 0 only when the statement begins with "CREATE TABLE", the
  // i-th name and " (".
  for (const TSupportedDriver& d : SupportedDrivers)
    for (size_t i = 0; i < 8; ++i)
      EXPECT_EQ(d.Statements[i].rfind(std::string("CREATE TABLE ") + kTables[i] + " (", 0), 0u) << d.Name << " " << i;
}

// The driver lists asserted below expect exactly SQLite3 and PostgreSQL Unicode, as seen through
// the configuration that IsolatedOdbc provides.
class DriverLists : public odbc::testing::IsolatedOdbc, public ::testing::Test {};

TEST_F(DriverLists, InstalledAndSupportedDriversAndLibrariesMappedBackToNames) {
  // Both lists give the two drivers in the same order.
  EXPECT_EQ(GetInstalledDrivers(), (std::vector<std::string>{"SQLite3", "PostgreSQL Unicode"}));
  EXPECT_EQ(GetSupportedDrivers(), (std::vector<std::string>{"SQLite3", "PostgreSQL Unicode"}));
  // DriverNameOf maps a driver library, with or without folder and version suffix, back to its
  // registered name. It returns the argument unchanged when no driver matches.
  EXPECT_EQ(DriverNameOf("libsqlite3odbc-0.9998.so"), "SQLite3");
  EXPECT_EQ(DriverNameOf("/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so"), "PostgreSQL Unicode");
  EXPECT_EQ(DriverNameOf("libunknown.so"), "libunknown.so");

  // Kavrelo names its driver by a library path and Other by a driver name; both resolve to a name.
  // The lookup ignores the data source's letter case, and an unknown source gives an empty string.
  odbc::testing::WriteDataSources(
      "[Kavrelo]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\nDatabase=/nonexistent/k.db\n\n"
      "[Other]\nDriver=PostgreSQL Unicode\n");
  EXPECT_EQ(GetDataSourceDriver("Kavrelo"), "SQLite3");
  EXPECT_EQ(GetDataSourceDriver("kavrelo"), "SQLite3");
  EXPECT_EQ(GetDataSourceDriver("Other"), "PostgreSQL Unicode");
  EXPECT_EQ(GetDataSourceDriver("Missing"), "");
  // The driver is found either through the "Data Source" name, resolved as above, or from a braced
  // Driver= value.
  EXPECT_EQ(ConnectionStringDriver("Provider=MSDASQL.1;User ID=a;Data Source=Kavrelo;Password=b;"), "SQLite3");
  EXPECT_EQ(ConnectionStringDriver("Driver={PostgreSQL Unicode};Server=h;"), "PostgreSQL Unicode");
}

// Parameterized over "SQLite" and "PostgreSQL". Each SetUp makes a new database, opens it and
// derives kind_ from its connection string, so every test starts from an empty schema. The ASSERT
// stops the test when the driver is not a supported kind.
class CreateTablesTest : public odbc::testing::IsolatedOdbc, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    database_ = odbc::testing::NewTestDatabase(GetParam());
    db_.Open(database_->ConnectionString());
    kind_ = MatchDatabaseKind(ConnectionStringDriver(database_->ConnectionString()));
    ASSERT_NE(kind_, -1);
  }
  // A table counts as present only when the SELECT does not throw odbc::Error. Any such error, not
  // only a missing table, reads as absent.
  bool TableExists(const std::string& table) {
    try {
      db_.Query("SELECT * FROM " + table);
      return true;
    } catch (const odbc::Error&) {
      return false;
    }
  }
  // database_ is declared before db_, so db_ is destroyed first.
  std::unique_ptr<odbc::testing::TestDatabase> database_;
  odbc::Connection db_;
  int kind_ = -1;
};

TEST_P(CreateTablesTest, CreatesTheEightTablesWithTheirColumns) {
  std::string error;
  // After a successful run all eight tables answer a SELECT. The columns are then named in mixed
  // case to show that each dialect accepts them as written.
  ASSERT_TRUE(CreateTables(db_, kind_, error)) << error;
  for (const char* table : kTables) EXPECT_TRUE(TableExists(table)) << table;
  // Names as both programs use them, whatever case the dialect spells.
  odbc::Rows rows = db_.Query("SELECT MessageID, RefID, StatusTime FROM OutgoingMessages");
  EXPECT_EQ(rows.Columns().size(), 3u);
  // The decoder's longest service-centre time stamp fits.
  std::string stamp(47, '9');
  // The stamp is bound as a parameter and must read back unchanged, with no truncation.
  db_.Execute("INSERT INTO IncommingMessages (ID, PhoneNumber, ServiceCenterTimeStamp) VALUES (1, '1234', ?)", {stamp});
  EXPECT_EQ(db_.Query("SELECT ServiceCenterTimeStamp FROM IncommingMessages").Text(0, "ServiceCenterTimeStamp"), stamp);
  // Flags take 1 and 0; a body of digits stays text.
  db_.Execute("INSERT INTO Users (userId, userAlias, userName, smsOnSms, mailOnSms) VALUES (1, 'a', 'n', 1, 0)");
  // The leading zeros of "0045" would be lost if the column held a number.
  db_.Execute("INSERT INTO OutgoingMessages (ID, MessageID, FromAddress, PhoneNumber, Body) VALUES (0, 1, 'f', '1', ?)",
              {std::string("0045")});
  EXPECT_EQ(db_.Query("SELECT Body FROM OutgoingMessages").Text(0, "Body"), "0045");
  odbc::Rows user = db_.Query("SELECT smsOnSms, mailOnSms FROM Users");
  // Boolean reads the stored 1 as true and 0 as false.
  EXPECT_TRUE(user.Boolean(0, "smsOnSms"));
  EXPECT_FALSE(user.Boolean(0, "mailOnSms"));
}

// A Users table made beforehand makes the fifth statement fail. CreateTables returns false with an
// error text. Groups, which comes after Users, was never reached, and the Users table made outside
// CreateTables remains.
TEST_P(CreateTablesTest, AFailureStopsAndLeavesNoHalfMadeSchema) {
  db_.Execute("CREATE TABLE Users (userId INTEGER)");
  std::string error;
  EXPECT_FALSE(CreateTables(db_, kind_, error));
  EXPECT_FALSE(error.empty());
  // The four tables before Users were rolled back with the failure.
  for (const char* table : {"IncommingMessages", "OutgoingMessages", "MessageStatus", "Commands", "Groups"})
    EXPECT_FALSE(TableExists(table)) << table;
  EXPECT_TRUE(TableExists("Users"));
}

// The second run fails on IncommingMessages, the first statement. The error text is lowercased
// before the search because a dialect may fold the name's case. Kind -1 is also refused.
TEST_P(CreateTablesTest, ASecondCreationFailsOnTheFirstTable) {
  std::string error;
  ASSERT_TRUE(CreateTables(db_, kind_, error)) << error;
  EXPECT_FALSE(CreateTables(db_, kind_, error));
  std::string lower = error;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("incommingmessages"), std::string::npos) << error;
  EXPECT_FALSE(CreateTables(db_, -1, error));
}

TEST_P(CreateTablesTest, TheProgramCreatesTablesForAConnectionString) {
  // db_ is closed for the program's run and reopened afterwards. Single quotes make the shell pass
  // the path and the connection string literally.
  db_.Close();
  std::string command = std::string("'") + KAVRELO_CREATE_TABLES_PROGRAM + "' '" + database_->ConnectionString() +
                        "' >/dev/null 2>&1";
  int status = std::system(command.c_str());
  // WEXITSTATUS is meaningful only after WIFEXITED confirms a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  db_.Open(database_->ConnectionString());
  for (const char* table : kTables) EXPECT_TRUE(TableExists(table)) << table;
  // Again: the tables exist, so it fails.
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
}

// The program's exit status and what it wrote on standard error.
struct TProgramRun {
  int Status = -1;
  std::string Errors;
};

// Runs the program through the shell with each argument in single quotes and throws standard
// output away. Standard error goes to a unique temporary file, which is read whole and then
// removed. Status stays -1 when the program did not exit normally, for example when a signal
// killed it.
TProgramRun RunCreateTables(const std::vector<std::string>& arguments) {
  std::string errors = (std::filesystem::temp_directory_path() / "kavrelo-create-tables-XXXXXX").string();
  // mkstemp replaces the XXXXXX in place through errors.data() and opens the file. Only the name
  // is needed, so the descriptor is closed and the shell reopens the file for its redirection.
  const int fd = ::mkstemp(errors.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::string command = std::string("'") + KAVRELO_CREATE_TABLES_PROGRAM + "'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  command += std::string(" >/dev/null 2>'") + errors + "'";
  TProgramRun run;
  const int status = std::system(command.c_str());
  if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  run.Errors = text.str();
  std::remove(errors.c_str());
  return run;
}

// Tables that are there already are refused with a sentence of ours, naming
// them, not with the driver's text; nothing is created beside them.
TEST_P(CreateTablesTest, TheProgramNamesTablesThatAreThereAlready) {
  // ExistingTables lists only the gateway tables that are present, in kTables order, so Users
  // comes before GroupRef. Exit status 1 carries the exact sentence with their count. Once they
  // are dropped, one run succeeds and the next gives the shorter sentence for all eight.
  db_.Execute("CREATE TABLE Users (userId INTEGER)");
  db_.Execute("CREATE TABLE GroupRef (groupId INTEGER NOT NULL,userId INTEGER NOT NULL)");
  EXPECT_EQ(ExistingTables(db_), (std::vector<std::string>{"Users", "GroupRef"}));
  db_.Close();
  TProgramRun run = RunCreateTables({database_->ConnectionString()});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Errors,
            "The database already holds 2 of the gateway's eight tables (Users, GroupRef); nothing was created. "
            "Remove them, or name an empty database.\n");
  db_.Open(database_->ConnectionString());
  EXPECT_FALSE(TableExists("IncommingMessages"));

  db_.Execute("DROP TABLE Users");
  db_.Execute("DROP TABLE GroupRef");
  db_.Close();
  ASSERT_EQ(RunCreateTables({database_->ConnectionString()}).Status, 0);
  run = RunCreateTables({database_->ConnectionString()});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Errors, "The database already holds the gateway's eight tables; nothing was created.\n");
}

// The lambda names each instance after its parameter, so results show up under SQLite and
// PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Databases, CreateTablesTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });

// A data source the driver manager does not know: the program says where
// system data sources are defined and how to name the driver instead, in
// place of "The ODBC driver '' is not supported".
TEST_F(DriverLists, TheProgramExplainsADataSourceThatIsNotDefined) {
  // Only Other is defined, so "kavrelo" is unknown in both the DSN= form and the Data Source=
  // form. The program exits with 2. The message names the odbc.ini under ConfigurationFolder,
  // suggests --driver NAME and lists the supported drivers separated by commas. The password must
  // not appear in it.
  odbc::testing::WriteDataSources("[Other]\nDriver=SQLite3\nDatabase=/nonexistent/k.db\n");
  const std::string file = odbc::testing::ConfigurationFolder() + "/odbc.ini";
  for (const std::string connection : {"DSN=kavrelo;UID=gateway;PWD=secret;",
                                       "Provider=MSDASQL.1;User ID=gateway;Data Source=kavrelo;Password=secret;"}) {
    SCOPED_TRACE(connection);
    const TProgramRun run = RunCreateTables({connection});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Errors.find("The data source 'kavrelo' is not among the system data sources."), std::string::npos)
        << run.Errors;
    EXPECT_NE(run.Errors.find("System data sources are defined in " + file), std::string::npos) << run.Errors;
    EXPECT_NE(run.Errors.find("--driver NAME"), std::string::npos) << run.Errors;
    EXPECT_NE(run.Errors.find("SQLite3, PostgreSQL Unicode"), std::string::npos) << run.Errors;
    EXPECT_EQ(run.Errors.find("secret"), std::string::npos) << run.Errors;
  }
}

// A SQLite file the program makes under the root belongs to the service's
// user and the administrators alike: mode 0660 and the root folder's group,
// whatever the umask of the administrator who ran it.
TEST_F(DriverLists, TheProgramGivesASqliteFileItMakesUnderTheRootTheRootsGroupAndMode0660) {
  kavrelo::testing::TTempRoot root("tables-root");
  // When run as root, the root folder gets nogroup, if that group exists, and mode 0770. The
  // expected group then differs from the creator's own, so the check shows the program sets the
  // group itself. Otherwise the effective group is expected.
  gid_t group = ::getegid();
  if (::geteuid() == 0) {
    // A group other than the creator's, without the set-group-id bit that
    // would pass it on by itself.
    const struct group* other = ::getgrnam("nogroup");
    if (other != nullptr) group = other->gr_gid;
    ASSERT_EQ(::chown(root.Path().c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(root.Path().c_str(), 0770), 0);
  }
  const auto file = root.Path() / "kavrelo.db";
  // A umask of 022 would clear group write, so mode 0660 shows the program sets the mode itself.
  // The previous umask is restored right after the run.
  const mode_t umask = ::umask(022);
  const TProgramRun run = RunCreateTables({"Driver=SQLite3;Database=" + file.string() + ";"});
  ::umask(umask);
  EXPECT_EQ(run.Status, 0) << run.Errors;
  struct stat made {};
  ASSERT_EQ(::stat(file.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0660u);
  EXPECT_EQ(made.st_gid, group);
  odbc::Connection db;
  db.Open("Driver=SQLite3;Database=" + file.string() + ";");
  EXPECT_EQ(ExistingTables(db).size(), 8u);
}

// What keeps a program from writing a SQLite file, named with the file and
// its owner, group and mode. Tried by a user without root's powers: this one,
// or nobody when the test runs as root.
TEST(SqliteFile, AProblemNamesTheFileAndTheReason) {
  kavrelo::testing::TTempFolder temp("sqlite-file");
  // Others get read and search permission on the temporary folder, so the unprivileged user can
  // reach the case folders inside it.
  std::filesystem::permissions(temp.Path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t fileMode;  // 0: no file
    std::string expected;  // in the problem; empty: no problem
  } cases[] = {
      {"writable", 0777, 0666, ""},
      {"read-only file", 0777, 0444, "kavrelo.db: the file cannot be written: Permission denied (owner "},
      {"read-only folder", 0555, 0666, "its folder "},
      {"missing", 0777, 0, "kavrelo.db: No such file or directory"},
  };
  uid_t uid = 0;
  gid_t gid = 0;
  // OrdinaryUser fills uid and gid; without such a user the whole test is skipped.
  if (!kavrelo::testing::OrdinaryUser(uid, gid)) GTEST_SKIP() << "no user nobody";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = temp.Path() / c.name;
    std::filesystem::create_directory(folder);
    const auto file = folder / "kavrelo.db";
    // The file is made and given its mode before the folder's mode is narrowed, which for one case
    // is 0555.
    if (c.fileMode != 0) {
      std::ofstream(file).close();
      ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    std::string problem;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The check runs in a child process under the ordinary user. It sends its text back through
    // the pipe because the child shares no memory with the test. The child returns 0 only when one
    // write sent the whole text.
    const int result = kavrelo::testing::InChildAs(uid, gid, [&] {
      const std::string text = SqliteFileProblem(file);
      return ::write(pipeFds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    ::close(pipeFds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) problem.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    ASSERT_EQ(result, 0);
    // An empty expectation means no problem at all; otherwise the expected text only has to occur
    // somewhere in the problem.
    if (c.expected.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
    }
    ::chmod(folder.c_str(), 0777);
  }
}

}  // namespace
