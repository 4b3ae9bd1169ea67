/*
 * Creates the program's tables through ODBC for each supported database kind, and finds which kind
 * a driver, data source or connection string belongs to. SupportedDrivers pairs each kind with its
 * statements and the keywords a driver name must contain. ConnectionStringDriver turns a Driver or
 * DSN entry into an installed driver's name, and MatchDatabaseKind maps that name to an index into
 * SupportedDrivers. CreateTables then runs that kind's statements, inside one transaction when the
 * connection supports transactional DDL. For an SQLite file, CreateSqliteFile makes a new file
 * with the shared mode and the root's group, and SqliteFileProblem explains why an existing file
 * cannot be used.
 */
#include "uCreateTables.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "KavreloRoot.h"
#include "RootAccess.h"

namespace odbc = platform::odbc;

namespace {

// The SQL Server statements; SQLite3 takes them as they stand. The
// ServiceCenterTimeStamp column is wide enough for the longest time-stamp text
// the decoder produces (47 characters) in every dialect.
const std::array<std::string, 8> kSqlServerStatements = {
    "CREATE TABLE IncommingMessages (ID int PRIMARY KEY NOT NULL ,PhoneNumber varchar(20) NOT NULL ,Body "
    "varchar(255) NULL ,ServiceCenterTimeStamp varchar(50) NULL ,ReceiveTimeStamp datetime NULL);",
    "CREATE TABLE OutgoingMessages (ID INT PRIMARY KEY,MessageId int UNIQUE NOT NULL,RefId varchar(10) NULL,GroupID "
    "int NULL ,IndexNumber int NULL,FromAddress varchar(255) NOT NULL ,PhoneNumber varchar(20) NOT NULL ,Body TEXT "
    "NULL ,SequenceCriteria int NULL ,Status int NULL ,StatusTime datetime NULL ,MailCommands varchar(255) NULL);",
    "CREATE TABLE MessageStatus (ID int PRIMARY KEY NOT NULL,OutgoingMessageID int NOT NULL ,Status int NULL "
    ",StatusTime datetime NULL);",
    "CREATE TABLE Commands (commandId INT PRIMARY KEY,commandAlias VARCHAR(8) NOT NULL,commandExecutable "
    "VARCHAR(255) NOT NULL,commandArguments VARCHAR(255) NOT NULL,startupState INT,permissionState INT NOT NULL "
    "DEFAULT -1,executionsId INT NOT NULL DEFAULT -1,createdDateTime DATETIME NOT NULL,lastExecutionTime DATETIME "
    "DEFAULT NULL,lastExecutionPhone VARCHAR(20),lastExecutionMessage VARCHAR(180),lastExecutionReturnVal "
    "VARCHAR(100));",
    "CREATE TABLE Users (userId INTEGER PRIMARY KEY,userAlias VARCHAR(8) NOT NULL,userMail VARCHAR(80),userPhone "
    "VARCHAR(20) UNIQUE,userName VARCHAR(50) NOT NULL,createdDateTime DATETIME,smsOnSms BIT,mailOnSms BIT);",
    "CREATE TABLE Groups (groupId INTEGER PRIMARY KEY,groupAlias VARCHAR(8) NOT NULL,groupName VARCHAR(50) NOT "
    "NULL,createdDateTime DATETIME,smsOnSms BIT,mailOnSms BIT);",
    "CREATE TABLE GroupRef (groupId INTEGER NOT NULL,userId INTEGER NOT NULL);",
    "CREATE TABLE CommandPermissions (commandId INTEGER NOT NULL,userId INTEGER NOT NULL);",
};

// The Access dialect uses INTEGER, TIMESTAMP and MEMO, and drops the NULL markers and the DEFAULT
// -1 clauses of permissionState and executionsId. It creates the same eight tables in the same
// order as the other sets.
const std::array<std::string, 8> kAccessStatements = {
    "CREATE TABLE IncommingMessages (ID INTEGER PRIMARY KEY,PhoneNumber CHAR(20) NOT NULL,Body "
    "VARCHAR,ServiceCenterTimeStamp CHAR(50),ReceiveTimeStamp TIMESTAMP);",
    "CREATE TABLE OutgoingMessages (ID INTEGER PRIMARY KEY,MessageID INTEGER UNIQUE NOT NULL,RefID CHAR(10),GroupID "
    "INTEGER,IndexNumber INTEGER,FromAddress VARCHAR NOT NULL,PhoneNumber CHAR(20) NOT NULL,Body MEMO,SequenceCriteria "
    "INTEGER,Status INTEGER,StatusTime TIMESTAMP,MailCommands VARCHAR);",
    "CREATE TABLE MessageStatus (ID INTEGER PRIMARY KEY,OutgoingMessageID INTEGER NOT NULL,Status INTEGER,StatusTime "
    "TIMESTAMP);",
    "CREATE TABLE Commands (commandId INTEGER PRIMARY KEY,commandAlias VARCHAR(8) NOT NULL,commandExecutable "
    "VARCHAR(255) NOT NULL,commandArguments VARCHAR(255) NOT NULL,startupState INTEGER,permissionState INTEGER NOT "
    "NULL,executionsId INTEGER NOT NULL,createdDateTime TIMESTAMP NOT NULL,lastExecutionTime "
    "TIMESTAMP,lastExecutionPhone VARCHAR(20),lastExecutionMessage VARCHAR(180),lastExecutionReturnVal VARCHAR(100));",
    "CREATE TABLE Users (userId INTEGER PRIMARY KEY,userAlias VARCHAR(8) NOT NULL,userMail VARCHAR(80),userPhone "
    "VARCHAR(20) UNIQUE,userName VARCHAR(50) NOT NULL,createdDateTime TIMESTAMP,smsOnSms BIT,mailOnSms BIT);",
    "CREATE TABLE Groups (groupId INTEGER PRIMARY KEY,groupAlias VARCHAR(8) NOT NULL,groupName VARCHAR(50) NOT "
    "NULL,createdDateTime TIMESTAMP,smsOnSms BIT,mailOnSms BIT);",
    "CREATE TABLE GroupRef (groupId INTEGER NOT NULL,userId INTEGER NOT NULL);",
    "CREATE TABLE CommandPermissions (commandId INTEGER NOT NULL,userId INTEGER NOT NULL);",
};

// The SQL Server statements in PostgreSQL's words: TIMESTAMP for datetime,
// SMALLINT for BIT (1 and 0 still work), VARCHAR where CHAR would pad.
const std::array<std::string, 8> kPostgreSqlStatements = {
    "CREATE TABLE IncommingMessages (ID int PRIMARY KEY NOT NULL ,PhoneNumber varchar(20) NOT NULL ,Body "
    "varchar(255) NULL ,ServiceCenterTimeStamp varchar(50) NULL ,ReceiveTimeStamp TIMESTAMP NULL);",
    "CREATE TABLE OutgoingMessages (ID INT PRIMARY KEY,MessageId int UNIQUE NOT NULL,RefId varchar(10) NULL,GroupID "
    "int NULL ,IndexNumber int NULL,FromAddress varchar(255) NOT NULL ,PhoneNumber varchar(20) NOT NULL ,Body TEXT "
    "NULL ,SequenceCriteria int NULL ,Status int NULL ,StatusTime TIMESTAMP NULL ,MailCommands varchar(255) NULL);",
    "CREATE TABLE MessageStatus (ID int PRIMARY KEY NOT NULL,OutgoingMessageID int NOT NULL ,Status int NULL "
    ",StatusTime TIMESTAMP NULL);",
    "CREATE TABLE Commands (commandId INT PRIMARY KEY,commandAlias VARCHAR(8) NOT NULL,commandExecutable "
    "VARCHAR(255) NOT NULL,commandArguments VARCHAR(255) NOT NULL,startupState INT,permissionState INT NOT NULL "
    "DEFAULT -1,executionsId INT NOT NULL DEFAULT -1,createdDateTime TIMESTAMP NOT NULL,lastExecutionTime TIMESTAMP "
    "DEFAULT NULL,lastExecutionPhone VARCHAR(20),lastExecutionMessage VARCHAR(180),lastExecutionReturnVal "
    "VARCHAR(100));",
    "CREATE TABLE Users (userId INTEGER PRIMARY KEY,userAlias VARCHAR(8) NOT NULL,userMail VARCHAR(80),userPhone "
    "VARCHAR(20) UNIQUE,userName VARCHAR(50) NOT NULL,createdDateTime TIMESTAMP,smsOnSms SMALLINT,mailOnSms "
    "SMALLINT);",
    "CREATE TABLE Groups (groupId INTEGER PRIMARY KEY,groupAlias VARCHAR(8) NOT NULL,groupName VARCHAR(50) NOT "
    "NULL,createdDateTime TIMESTAMP,smsOnSms SMALLINT,mailOnSms SMALLINT);",
    "CREATE TABLE GroupRef (groupId INTEGER NOT NULL,userId INTEGER NOT NULL);",
    "CREATE TABLE CommandPermissions (commandId INTEGER NOT NULL,userId INTEGER NOT NULL);",
};

// Each char is cast to unsigned char before std::tolower, because passing a negative char value is
// undefined behaviour; this lets data source names be compared without regard to case.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "libsqlite3odbc-0.9998.so" and "/usr/lib/.../libsqlite3odbc.so" both give
// "libsqlite3odbc".
std::string LibraryStem(const std::string& library) {
  // Only the first ".so" counts, so "libx.so.2" becomes "libx". A dash is cut only when a digit
  // follows it, so "libmy-odbc" stays whole while "libsqlite3odbc-0.9998" loses its version.
  std::string name = std::filesystem::path(library).filename().string();
  size_t so = name.find(".so");
  if (so != std::string::npos) name.erase(so);
  size_t dash = name.rfind('-');
  if (dash != std::string::npos && dash + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[dash + 1])))
    name.erase(dash);
  return name;
}

// Falls back to the numeric id when the account database has no entry, so the problem text still
// names an owner.
std::string UserName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// Falls back to the numeric id the same way when no group entry exists.
std::string GroupName(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// Whether the path lies in the folder or below it, compared as written with
// "." and ".." resolved.
bool IsBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto inside = std::filesystem::absolute(path).lexically_normal();
  const auto outer = std::filesystem::absolute(folder).lexically_normal();
  // Compares whole path components, not characters, so "/root2/db" is not below "/root" ("root2"
  // differs from "root"). Symbolic links are not followed.
  auto a = inside.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // the trailing "/" of a folder
    if (a == inside.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

// MatchDatabaseKind takes the first entry whose keywords all appear, so the order of entries
// decides ties and their indices are the kinds callers pass around. The SQLite3 entry reuses the
// SQL Server statements.
const TSupportedDrivers SupportedDrivers = {
    {"Access", kAccessStatements, {"Microsoft", "Access"}},
    {"SQL Server", kSqlServerStatements, {"SQL", "Server"}},
    {"SQLite3", kSqlServerStatements, {"SQLite3"}},
    {"PostgreSQL", kPostgreSqlStatements, {"PostgreSQL"}},
};

// Keyword search is case-sensitive substring search. "Microsoft Access Driver (*.mdb)" contains
// both "Microsoft" and "Access" and gives 0. "SQLite3 ODBC Driver" gives 2.
int MatchDatabaseKind(const std::string& driverName) {
  for (size_t i = 0; i < SupportedDrivers.size(); ++i) {
    const auto& keywords = SupportedDrivers[i].Keywords;
    if (std::all_of(keywords.begin(), keywords.end(),
                    [&](const std::string& k) { return driverName.find(k) != std::string::npos; }))
      return static_cast<int>(i);
  }
  return -1;
}

bool IsDriverSupported(const std::string& driverName) { return MatchDatabaseKind(driverName) != -1; }

// A failure to enumerate drivers gives an empty list instead of an exception, so callers see no
// drivers installed.
std::vector<std::string> GetInstalledDrivers() {
  std::vector<std::string> names;
  try {
    for (const odbc::Driver& d : odbc::Drivers()) names.push_back(d.name);
  } catch (const odbc::Error&) {
    // No driver manager configuration: no drivers.
  }
  return names;
}

std::vector<std::string> GetSupportedDrivers() {
  std::vector<std::string> names;
  for (const std::string& name : GetInstalledDrivers())
    if (IsDriverSupported(name)) names.push_back(name);
  return names;
}

// Takes either a driver name or a library path, as a data source entry may name either. An exact
// name match wins; otherwise library stems are compared. For example, "/usr/lib/libsqlite3odbc.so"
// matches a driver whose library is "libsqlite3odbc-0.9998.so". When nothing matches, or
// enumeration fails, the input is returned unchanged so keyword matching can still try it.
std::string DriverNameOf(const std::string& driverOrLibrary) {
  std::vector<odbc::Driver> drivers;
  try {
    drivers = odbc::Drivers();
  } catch (const odbc::Error&) {
    return driverOrLibrary;
  }
  for (const odbc::Driver& d : drivers)
    if (d.name == driverOrLibrary) return d.name;
  std::string stem = LibraryStem(driverOrLibrary);
  for (const odbc::Driver& d : drivers)
    if (!d.library.empty() && LibraryStem(d.library) == stem) return d.name;
  return driverOrLibrary;
}

// An empty name, an unknown data source or an enumeration failure all give "".
std::string GetDataSourceDriver(const std::string& dataSource) {
  if (dataSource.empty()) return {};
  try {
    for (const odbc::DataSource& s : odbc::DataSources())
      if (Lower(s.name) == Lower(dataSource)) return DriverNameOf(s.driver);
  } catch (const odbc::Error&) {
  }
  return {};
}

// A Driver entry takes precedence over a DSN entry; with neither, the result is "".
std::string ConnectionStringDriver(const std::string& connectionString) {
  std::string driver = odbc::ConnectionStringValue(connectionString, "Driver");
  if (!driver.empty()) return DriverNameOf(driver);
  return GetDataSourceDriver(odbc::ConnectionStringValue(connectionString, "DSN"));
}

// Each table is probed with a query that returns no rows. Any ODBC error counts as the table being
// absent, including an error on a table that exists but cannot be read.
std::vector<std::string> ExistingTables(odbc::Connection& connection) {
  std::vector<std::string> existing;
  for (const std::string& table : kTableNames) {
    try {
      connection.Query("SELECT * FROM " + table + " WHERE 1=0");
      existing.push_back(table);
    } catch (const odbc::Error&) {
      // No such table.
    }
  }
  return existing;
}

// Only odbc::Error is turned into false plus a message; other exceptions pass through to the
// caller.
bool CreateTables(odbc::Connection& connection, int kind, std::string& error) {
  if (kind < 0 || kind >= static_cast<int>(SupportedDrivers.size())) {
    error = "No supported ODBC driver selected";
    return false;
  }
  try {
    // Without transactional DDL the statements run one by one, so a failing statement leaves the
    // tables created before it in place.
    bool atomic = connection.SupportsTransactionalDdl();
    if (atomic) connection.BeginTransaction();
    try {
      for (const std::string& statement : SupportedDrivers[kind].Statements) connection.Execute(statement);
      if (atomic) connection.Commit();
    } catch (...) {
      connection.Rollback();
      throw;
    }
  } catch (const odbc::Error& e) {
    error = e.what();
    return false;
  }
  return true;
}

bool IsBelowRoot(const std::filesystem::path& path) { return IsBelow(path, platform::KavreloRoot()); }

std::filesystem::path EmbeddedDatabaseFile() { return platform::KavreloRoot() / "kavrelo.db"; }

// The database path is inserted as it stands into the connection string.
std::string EmbeddedConnectionString() { return "Driver=SQLite3;Database=" + EmbeddedDatabaseFile().string() + ";"; }

// Gives an empty path for any connection string that does not resolve to the SQLite kind;
// otherwise the Database value as written, which may be relative.
std::filesystem::path SqliteDatabaseFile(const std::string& connectionString) {
  if (MatchDatabaseKind(ConnectionStringDriver(connectionString)) != kSqliteKind) return {};
  return odbc::ConnectionStringValue(connectionString, "Database");
}

int CreateSqliteFile(const std::filesystem::path& file) {
  // O_EXCL makes the call fail with EEXIST instead of taking over an existing file. The return
  // value is 0 on success, otherwise an errno value.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, platform::kSharedFileMode);
  if (fd < 0) return errno;
  int error = 0;
  // The mode is set again because the process umask may have cleared bits that open was asked for.
  if (::fchmod(fd, platform::kSharedFileMode) != 0) error = errno;
  // A set-group-id root passes its group on by itself; a root made without
  // it does not.
  struct stat root {};
  struct stat made {};
  // The group is changed only for a file below the root whose group differs from the root's; a
  // failing stat of the root or of the new file skips the change without counting as an error.
  if (error == 0 && IsBelow(file, platform::KavreloRoot()) && ::stat(platform::KavreloRoot().c_str(), &root) == 0 &&
      ::fstat(fd, &made) == 0 && made.st_gid != root.st_gid && ::fchown(fd, static_cast<uid_t>(-1), root.st_gid) != 0)
    error = errno;
  ::close(fd);
  // On any error after creation the new file is removed, so a retry does not hit EEXIST on a
  // half-prepared file.
  if (error != 0) ::unlink(file.c_str());
  return error;
}

// Returns "" when the file is usable, a stat error when the file cannot be examined, and otherwise
// a reason with owner, group, mode and the running user. eaccess checks with the effective ids,
// the ones the process opens files with.
std::string SqliteFileProblem(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return file.string() + ": " + std::strerror(errno);
  std::string reason;
  if (::eaccess(file.c_str(), R_OK | W_OK) != 0) {
    reason = std::string("the file cannot be written: ") + std::strerror(errno);
  } else {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (::eaccess(folder.c_str(), W_OK | X_OK) != 0)
      reason = "its folder " + folder.string() + " cannot be written (SQLite keeps its journal there): " +
               std::strerror(errno);
  }
  if (reason.empty()) return {};
  char mode[8];
  // The permission bits print as four octal digits, for example 0660 as "0660"; the largest value,
  // 07777, fits the buffer with its terminator.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return file.string() + ": " + reason + " (owner " + UserName(info.st_uid) + ", group " + GroupName(info.st_gid) +
         ", mode " + mode + "; this program runs as " + platform::CurrentUserName() + ")";
}
