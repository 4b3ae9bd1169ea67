#pragma once
// Test support for database tests: an ODBC configuration of their own (so the
// machine's odbcinst.ini, with its logging drivers, is never read) and a fresh,
// empty database per test on SQLite or on the throwaway PostgreSQL server.

#include <filesystem>
#include <memory>
#include <string>

namespace platform::odbc::testing {

// Points ODBCSYSINI and ODBCINI at a private folder holding the drivers
// "SQLite3" and "PostgreSQL Unicode" (CommLog=0) and no data sources. unixODBC
// reads the variables at its first call, so this must come before any ODBC
// call of the process. Safe to call more than once.
void IsolateOdbcConfiguration();

// A base for test fixtures: isolates the configuration before the fixture's
// members (connections among them) are made.
struct IsolatedOdbc {
  IsolatedOdbc() { IsolateOdbcConfiguration(); }
};

// Writes the system data sources (odbc.ini) of the private configuration.
void WriteDataSources(const std::string& iniText);

// The folder of the private configuration.
std::string ConfigurationFolder();

// One empty database, removed with the object.
class TestDatabase {
 public:
  virtual ~TestDatabase() = default;
  // "SQLite" or "PostgreSQL".
  virtual std::string Kind() const = 0;
  // A native connection string for it.
  virtual std::string ConnectionString() const = 0;
};

// A new SQLite file in a folder of its own.
std::unique_ptr<TestDatabase> NewSqliteDatabase();
// A new SQLite file in a folder the caller owns (a small disk, say).
std::unique_ptr<TestDatabase> NewSqliteDatabaseIn(const std::filesystem::path& folder);
// A new database on the throwaway server; throws when the server is not running.
std::unique_ptr<TestDatabase> NewPostgresDatabase();
// The same on another server started with scripts/pg-throwaway, named by its
// connection file.
std::unique_ptr<TestDatabase> NewPostgresDatabase(const std::string& connectionFile);
// By kind: "SQLite" or "PostgreSQL".
std::unique_ptr<TestDatabase> NewTestDatabase(const std::string& kind);

// Host, port and user of the throwaway server, as "Server=..;Port=..;UID=..;".
std::string PostgresServerOptions();
std::string PostgresServerOptions(const std::string& connectionFile);

}  // namespace platform::odbc::testing
