// kavrelo-create-tables: creates the gateway's eight tables in a database.
//   kavrelo-create-tables [--driver NAME] CONNECTION-STRING
// The dialect follows the driver the connection string leads to (its Driver=
// or its system data source's driver), or NAME when given. Exit status 0 when
// the tables were made, 1 when they could not be (tables already there among
// them), 2 for a call that cannot work (no connection string, a driver that is
// not supported or cannot be found).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Odbc.h"
#include "uCreateTables.h"

namespace {

constexpr char kUsage[] = "usage: kavrelo-create-tables [--driver NAME] CONNECTION-STRING\n";

// Where unixODBC reads the system data sources (what `odbcinst -j` shows).
std::string SystemDataSourcesFile() {
  const char* folder = std::getenv("ODBCSYSINI");
  return std::string(folder != nullptr && *folder != '\0' ? folder : "/etc") + "/odbc.ini";
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "(none installed)" : text;
}

// How to name a driver instead, with the supported ones installed here.
std::string NameTheDriverHint() {
  return "Name the driver instead: kavrelo-create-tables --driver NAME CONNECTION-STRING, where NAME is one of the "
         "installed drivers the tables can be made for: " +
         Joined(GetSupportedDrivers()) + "\n";
}

// The sentence for tables that are there already, in place of the driver's text.
std::string ExistingTablesText(const std::vector<std::string>& existing) {
  if (existing.size() == kTableNames.size())
    return "The database already holds the gateway's eight tables; nothing was created.\n";
  return "The database already holds " + std::to_string(existing.size()) + " of the gateway's eight tables (" +
         Joined(existing) + "); nothing was created. Remove them, or name an empty database.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string driver, connectionString;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--driver" && i + 1 < argc) {
      driver = argv[++i];
    } else if (connectionString.empty() && arg.rfind("--", 0) != 0) {
      connectionString = arg;
    } else {
      connectionString.clear();
      break;
    }
  }
  if (connectionString.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  if (driver.empty()) {
    driver = ConnectionStringDriver(connectionString);
    const std::string dataSource = platform::odbc::ConnectionStringValue(connectionString, "DSN");
    if (driver.empty() && !dataSource.empty()) {
      std::fprintf(stderr,
                   "The data source '%s' is not among the system data sources.\n"
                   "System data sources are defined in %s: a section [%s] with a Driver= line (`odbcinst -q -s` "
                   "lists them).\n%s",
                   dataSource.c_str(), SystemDataSourcesFile().c_str(), dataSource.c_str(),
                   NameTheDriverHint().c_str());
      return 2;
    }
  }
  int kind = MatchDatabaseKind(driver);
  if (kind < 0) {
    std::fprintf(stderr, "The ODBC driver '%s' is not supported.\n%s", driver.c_str(), NameTheDriverHint().c_str());
    return 2;
  }
  // A SQLite file made here under the root is for the service's user and
  // the administrators' group alike, whatever this process's umask.
  const std::filesystem::path file = kind == kSqliteKind ? SqliteDatabaseFile(connectionString) : "";
  std::error_code missing;
  bool made = false;
  if (!file.empty() && IsBelowRoot(file) && !std::filesystem::exists(file, missing) && !missing) {
    if (const int error = CreateSqliteFile(file); error != 0) {
      std::fprintf(stderr, "%sCannot make %s: %s\n", kCreateTablesFailed.c_str(), file.c_str(), std::strerror(error));
      return 1;
    }
    made = true;
  }
  platform::odbc::Connection connection;
  std::string error;
  try {
    connection.Open(connectionString);
  } catch (const platform::odbc::Error& e) {
    error = e.what();
  }
  if (error.empty()) {
    if (const auto existing = ExistingTables(connection); !existing.empty()) {
      std::fprintf(stderr, "%s", ExistingTablesText(existing).c_str());
      return 1;
    }
    if (CreateTables(connection, kind, error)) {
      std::printf("Successfully created tables!\n");
      return 0;
    }
  }
  connection.Close();
  if (made) std::filesystem::remove(file, missing);
  std::fprintf(stderr, "%s%s\n", kCreateTablesFailed.c_str(), error.c_str());
  return 1;
}
