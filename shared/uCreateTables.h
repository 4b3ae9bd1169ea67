#pragma once
// The database schema shared by both programs: the eight CREATE TABLE
// statements in each dialect, the driver kinds that pick a dialect, and the
// creation of the tables. No windows here: the console's dialog and the
// kavrelo-create-tables program both use it.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "Odbc.h"

// One dialect: its eight statements in execution order and the keywords that
// identify its drivers (all must occur in a driver name, letter case kept).
struct TSupportedDriver {
  std::string Name;
  std::array<std::string, 8> Statements;
  std::vector<std::string> Keywords;
};
using TSupportedDrivers = std::vector<TSupportedDriver>;

// The eight tables, in creation order.
inline const std::array<std::string, 8> kTableNames = {
    "IncommingMessages", "OutgoingMessages", "MessageStatus", "Commands",
    "Users",             "Groups",           "GroupRef",      "CommandPermissions"};

// Kinds in match order: 0 Access, 1 SQL Server, 2 SQLite3, 3 PostgreSQL.
extern const TSupportedDrivers SupportedDrivers;
inline constexpr int kSqliteKind = 2;

// The index of the first kind all of whose keywords occur in the driver name,
// or -1.
int MatchDatabaseKind(const std::string& driverName);

// MatchDatabaseKind of the name is not -1.
bool IsDriverSupported(const std::string& driverName);

// The installed ODBC drivers' names, in their registered order.
std::vector<std::string> GetInstalledDrivers();

// The installed drivers that IsDriverSupported, in the same order.
std::vector<std::string> GetSupportedDrivers();

// The installed driver's name for a driver name or a driver library (a path or
// file name, versioned or not). The text itself when nothing installed matches.
std::string DriverNameOf(const std::string& driverOrLibrary);

// The driver name registered for a system data source (name compared without
// regard to letter case), a library path mapped back to its driver name.
// Empty when there is no such data source.
std::string GetDataSourceDriver(const std::string& dataSource);

// The driver name a connection string leads to: its Driver= value, or the
// driver of its DSN= (or ADO "Data Source") data source. Empty when neither.
std::string ConnectionStringDriver(const std::string& connectionString);

// What the console shows in front of a failure's text.
inline const std::string kCreateTablesFailed =
    "Failed to create tables!\r\nAn exception was raied, with the following message:\r\n";

// Those of the eight tables that the connected database already holds, in
// creation order. Call it outside a transaction: a probe that fails (the
// table is missing) would end one on some databases.
std::vector<std::string> ExistingTables(platform::odbc::Connection& connection);

// Runs the eight statements of a kind in order over an open connection,
// stopping at the first failure, whose text goes to `error`. Where the data
// source can create tables inside a transaction they run as one, so a failure
// leaves no table made; elsewhere the tables made before it remain. False for
// a kind that is not a valid index.
bool CreateTables(platform::odbc::Connection& connection, int kind, std::string& error);

// ---- The embedded default: a SQLite file in the root folder ----

// <root>/kavrelo.db, and the connection string that opens it,
// "Driver=SQLite3;Database=<root>/kavrelo.db;".
std::filesystem::path EmbeddedDatabaseFile();
std::string EmbeddedConnectionString();

// The database file of a connection string whose driver is SQLite3 (its
// Database= value); empty for any other driver or a data source name.
std::filesystem::path SqliteDatabaseFile(const std::string& connectionString);

// Whether the path lies in the root folder or below it.
bool IsBelowRoot(const std::filesystem::path& path);

// Makes an empty SQLite database file that does not exist yet: mode 0660
// whatever the umask, and below the root the root folder's group, so the
// service's user and the administrators can both write it. 0 when made, else
// the errno (EEXIST when it is there already); nothing is left on failure.
int CreateSqliteFile(const std::filesystem::path& file);

// What keeps this process from writing the SQLite database file: empty when
// nothing, else a sentence naming the file, the reason, and the file's owner,
// group and mode. SQLite writes its journal beside the file, so the folder
// must be writable too.
std::string SqliteFileProblem(const std::filesystem::path& file);
