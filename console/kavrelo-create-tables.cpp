// kavrelo-create-tables: creates the gateway's eight tables in a database.
//   kavrelo-create-tables [--driver NAME] CONNECTION-STRING
// The dialect follows the driver the connection string leads to (its Driver=
// or its data source's driver), or NAME when given. Exit status 0 on success.

#include <cstdio>
#include <string>

#include "Odbc.h"
#include "uCreateTables.h"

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
    std::fprintf(stderr, "usage: kavrelo-create-tables [--driver NAME] CONNECTION-STRING\n");
    return 2;
  }
  if (driver.empty()) driver = ConnectionStringDriver(connectionString);
  int kind = MatchDatabaseKind(driver);
  if (kind < 0) {
    std::fprintf(stderr, "The ODBC driver '%s' is not supported; name one with --driver\n", driver.c_str());
    return 2;
  }
  platform::odbc::Connection connection;
  std::string error;
  try {
    connection.Open(connectionString);
  } catch (const platform::odbc::Error& e) {
    error = e.what();
  }
  if (error.empty() && CreateTables(connection, kind, error)) {
    std::printf("Successfully created tables!\n");
    return 0;
  }
  std::fprintf(stderr, "%s%s\n", kCreateTablesFailed.c_str(), error.c_str());
  return 1;
}
