/*
 * Builds a private unixODBC configuration for the test process and hands out throwaway databases
 * behind TestDatabase. IsolateOdbcConfiguration creates a temporary folder once, writes the driver
 * list and empty data-source files there, and points ODBCSYSINI and ODBCINI at them. The other
 * entry points, except NewSqliteDatabaseIn, call it first. SqliteDatabase keeps a file path in a
 * fresh or caller-given folder, while PostgresDatabase creates a uniquely named database through
 * an admin connection to "postgres" and drops it on destruction. Server host, port and user come
 * from a key=value connection file.
 */
#include "OdbcTesting.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>
#include <stdexcept>
#include <utility>

#include "Odbc.h"

namespace platform::odbc::testing {

namespace {

std::string MakeTempFolder() {
  // mkdtemp replaces the trailing XXXXXX in place, so on success pattern holds the created
  // folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "kavrelo-odbc.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string& Folder() {
  // Function-local static shared by every entry point; it stays empty until
  // IsolateOdbcConfiguration runs.
  static std::string folder;
  return folder;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // The stream is checked after the write, so a failure to open or to write throws.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::map<std::string, std::string> ReadServer(const std::string& connectionFile) {
  std::ifstream in(connectionFile);
  if (!in) throw std::runtime_error("the throwaway PostgreSQL server is not running (no " + connectionFile + ")");
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Splits at the first '=', so a value may itself contain '='; lines without one are skipped,
    // and a repeated key keeps its last value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class SqliteDatabase : public TestDatabase {
 public:
  // own_ stays true here, so the destructor removes the whole temporary folder.
  SqliteDatabase() : folder_(MakeTempFolder()) {}
  // In a folder the caller owns: only the database's files are removed.
  explicit SqliteDatabase(std::string folder) : folder_(std::move(folder)), own_(false) {}
  ~SqliteDatabase() override {
    std::error_code ec;
    if (own_) {
      std::filesystem::remove_all(folder_, ec);
      return;
    }
    // Errors go into ec, so the destructor never throws, for example when the journal file was
    // never created.
    for (const char* file : {"/kavrelo.db", "/kavrelo.db-journal"}) std::filesystem::remove(folder_ + file, ec);
  }
  std::string Kind() const override { return "SQLite"; }
  std::string ConnectionString() const override {
    return "Driver=SQLite3;Database=" + folder_ + "/kavrelo.db;";
  }

 private:
  std::string folder_;
  bool own_ = true;
};

class PostgresDatabase : public TestDatabase {
 public:
  explicit PostgresDatabase(std::string serverOptions) : serverOptions_(std::move(serverOptions)) {
    static std::atomic<int> counter{0};
    // The process id plus a per-process counter, e.g. "kt_4321_0" and then "kt_4321_1", keeps
    // names apart across parallel test processes and within one.
    name_ = "kt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    Connection admin;
    admin.Open(Server("postgres"));
    // Dropping first clears a database left behind by an earlier process that had the same id.
    admin.Execute("DROP DATABASE IF EXISTS " + name_);
    admin.Execute("CREATE DATABASE " + name_ + " ENCODING 'UTF8' TEMPLATE template0");
  }
  ~PostgresDatabase() override {
    try {
      Connection admin;
      admin.Open(Server("postgres"));
      // FORCE ends other sessions still connected, such as a test's second Connection.
      admin.Execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // The server goes away with the test run anyway.
    }
  }
  std::string Kind() const override { return "PostgreSQL"; }
  std::string ConnectionString() const override { return Server(name_); }

 private:
  std::string Server(const std::string& database) const {
    // serverOptions_ already ends with ';', as PostgresServerOptions builds it.
    return "Driver={PostgreSQL Unicode};" + serverOptions_ + "Database=" + database + ";";
  }
  std::string serverOptions_;
  std::string name_;
};

}  // namespace

void IsolateOdbcConfiguration() {
  static std::once_flag once;
  std::call_once(once, [] {
    Folder() = MakeTempFolder();
    WriteFile(Folder() + "/odbcinst.ini",
              "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\nSetup=libsqlite3odbc.so\n\n"
              "[PostgreSQL Unicode]\nDescription=PostgreSQL ODBC driver (Unicode version)\nDriver=psqlodbcw.so\n"
              "Debug=0\nCommLog=0\n");
    WriteFile(Folder() + "/odbc.ini", "");
    WriteFile(Folder() + "/user-odbc.ini", "");
    // unixODBC reads these once per process.
    setenv("ODBCSYSINI", Folder().c_str(), 1);
    setenv("ODBCINI", (Folder() + "/user-odbc.ini").c_str(), 1);
    // Registered inside call_once, so the folder is removed once, at exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
  });
}

void WriteDataSources(const std::string& iniText) {
  IsolateOdbcConfiguration();
  std::string path = Folder() + "/odbc.ini";
  WriteFile(path, iniText);
  // unixODBC keeps an ini file cached until its modification time changes, in
  // whole seconds: every write gets a time of its own.
  static std::atomic<int> writes{0};
  // The n-th write is pushed n seconds ahead of its real time, so two writes within one second
  // still get different times.
  auto stamp = std::filesystem::last_write_time(path) + std::chrono::seconds(++writes);
  std::filesystem::last_write_time(path, stamp);
}

std::string ConfigurationFolder() {
  IsolateOdbcConfiguration();
  return Folder();
}

std::string PostgresServerOptions() { return PostgresServerOptions(KAVRELO_PG_CONNECTION_FILE); }

std::string PostgresServerOptions(const std::string& connectionFile) {
  auto server = ReadServer(connectionFile);
  // operator[] yields "" for a key missing from the file rather than throwing.
  return "Server=" + server["host"] + ";Port=" + server["port"] + ";UID=" + server["user"] + ";";
}

std::unique_ptr<TestDatabase> NewSqliteDatabase() {
  IsolateOdbcConfiguration();
  return std::make_unique<SqliteDatabase>();
}

std::unique_ptr<TestDatabase> NewSqliteDatabaseIn(const std::filesystem::path& folder) {
  // Unlike NewSqliteDatabase, this does not call IsolateOdbcConfiguration.
  return std::make_unique<SqliteDatabase>(folder.string());
}

std::unique_ptr<TestDatabase> NewPostgresDatabase() { return NewPostgresDatabase(KAVRELO_PG_CONNECTION_FILE); }

std::unique_ptr<TestDatabase> NewPostgresDatabase(const std::string& connectionFile) {
  IsolateOdbcConfiguration();
  return std::make_unique<PostgresDatabase>(PostgresServerOptions(connectionFile));
}

std::unique_ptr<TestDatabase> NewTestDatabase(const std::string& kind) {
  if (kind == "PostgreSQL") return NewPostgresDatabase();
  // Any kind other than "PostgreSQL" gets SQLite.
  return NewSqliteDatabase();
}

}  // namespace platform::odbc::testing
