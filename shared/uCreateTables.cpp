#include "uCreateTables.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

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

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "libsqlite3odbc-0.9998.so" and "/usr/lib/.../libsqlite3odbc.so" both give
// "libsqlite3odbc".
std::string LibraryStem(const std::string& library) {
  std::string name = std::filesystem::path(library).filename().string();
  size_t so = name.find(".so");
  if (so != std::string::npos) name.erase(so);
  size_t dash = name.rfind('-');
  if (dash != std::string::npos && dash + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[dash + 1])))
    name.erase(dash);
  return name;
}

}  // namespace

const TSupportedDrivers SupportedDrivers = {
    {"Access", kAccessStatements, {"Microsoft", "Access"}},
    {"SQL Server", kSqlServerStatements, {"SQL", "Server"}},
    {"SQLite3", kSqlServerStatements, {"SQLite3"}},
    {"PostgreSQL", kPostgreSqlStatements, {"PostgreSQL"}},
};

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

std::string GetDataSourceDriver(const std::string& dataSource) {
  if (dataSource.empty()) return {};
  try {
    for (const odbc::DataSource& s : odbc::DataSources())
      if (Lower(s.name) == Lower(dataSource)) return DriverNameOf(s.driver);
  } catch (const odbc::Error&) {
  }
  return {};
}

std::string ConnectionStringDriver(const std::string& connectionString) {
  std::string driver = odbc::ConnectionStringValue(connectionString, "Driver");
  if (!driver.empty()) return DriverNameOf(driver);
  return GetDataSourceDriver(odbc::ConnectionStringValue(connectionString, "DSN"));
}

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

bool CreateTables(odbc::Connection& connection, int kind, std::string& error) {
  if (kind < 0 || kind >= static_cast<int>(SupportedDrivers.size())) {
    error = "No supported ODBC driver selected";
    return false;
  }
  try {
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
