#pragma once
// A small ADO-like layer over unixODBC: one connection, statements with bound
// `?` parameters, transactions, and the machine's data-source and driver lists.
// Text goes in and out as UTF-8. Failures are thrown as platform::odbc::Error,
// whose text is the driver manager's diagnostics; it never holds a password.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::odbc {

// A failure reported by ODBC: "[SQLSTATE] message" lines from SQLGetDiagRec.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The SQLSTATE of the first record ("22001"); empty when the text has none.
  std::string SqlState() const;
  // See ConnectionLost below.
  bool ConnectionLost() const;
};

// True when diagnostics (the "[SQLSTATE] message" lines of an Error) say the
// connection is gone and only a new one can go on: in any record an SQLSTATE
// of class 08 (connection exception, the driver's communication-link
// failures among them) or PostgreSQL's 57P01 to 57P03 (the server shut down,
// crashed or is starting), or a SQLite error that its database file could
// not be used (busy, locked, I/O error, full, cannot open, not a database).
bool ConnectionLost(std::string_view diagnostics);

// One bound parameter. A date-time is written as "yyyy-mm-dd hh:nn:ss" text and
// bound as a time stamp, so a TIMESTAMP column takes it on every driver.
struct DateTime {
  std::string text;
};
// A text bound where it lies, without a copy of it in the parameter list: for
// long values. What it views must stay unchanged until the statement has run.
struct TextView {
  std::string_view text;
};
using Null = std::monostate;
using Param = std::variant<Null, std::int64_t, std::string, DateTime, TextView>;
using Params = std::vector<Param>;

// Rows read by a query, held in memory. Every value is kept as its text; the
// accessors convert, and read NULL as 0, empty or false.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<std::optional<std::string>>> rows);

  size_t Count() const { return rows_.size(); }
  bool Empty() const { return rows_.empty(); }
  const std::vector<std::string>& Columns() const { return columns_; }

  // The column's index, found by name without regard to letter case; throws
  // Error when the result has no such column.
  size_t Column(std::string_view name) const;

  bool IsNull(size_t row, std::string_view column) const;
  // The value as stored; NULL reads as empty.
  std::string Text(size_t row, std::string_view column) const;
  // A decimal integer (leading and trailing blanks ignored); NULL or a text
  // that is not a number reads as 0.
  std::int64_t Integer(size_t row, std::string_view column) const;
  // Non-zero numbers and "true"/"t" read as true; NULL as false.
  bool Boolean(size_t row, std::string_view column) const;

  // The same by the column's index (from Column), for readers of many rows.
  std::string Text(size_t row, size_t column) const;
  std::int64_t Integer(size_t row, size_t column) const;

 private:
  const std::optional<std::string>& Cell(size_t row, std::string_view column) const;

  std::vector<std::string> columns_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
};

// One connection to a data source. Not safe for simultaneous use from two
// threads: callers that share one serialise their calls.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection from a stored connection string (see
  // NativeConnectionString), without a login prompt. Closes an open one first.
  // A login timeout above zero bounds the wait for a server that does not
  // answer, where the driver supports it.
  void Open(const std::string& connectionString, int loginTimeoutSeconds = 0);
  void Close();
  bool IsOpen() const;

  // Runs one statement with its parameters bound in order; returns the number
  // of rows it changed (0 where the driver does not say).
  std::int64_t Execute(const std::string& sql, const Params& params = {});

  // Runs one statement and reads its rows. maxRows > 0 asks the driver for at
  // most that many (SQL_ATTR_MAX_ROWS) and never reads more.
  Rows Query(const std::string& sql, const Params& params = {}, std::int64_t maxRows = 0);

  // Manual commit from BeginTransaction until Commit or Rollback; statements
  // run between them are one unit. A Commit that fails leaves the
  // transaction open: the caller rolls it back.
  void BeginTransaction();
  void Commit();
  // Ends the transaction, discarding its statements; never throws. False when
  // the driver could not end it (the server gone, or the database had ended
  // it by itself, as SQLite does on a full disk or an I/O error): the
  // connection is then closed without committing anything, and the caller
  // takes the database as failing and opens a new connection.
  bool Rollback() noexcept;
  bool InTransaction() const { return inTransaction_; }

  // True when the data source can run CREATE TABLE inside a transaction.
  bool SupportsTransactionalDdl();

  // The driver's library file name, as SQLGetInfo(SQL_DRIVER_NAME) gives it.
  std::string DriverLibrary();

 private:
  struct Handles;
  std::unique_ptr<Handles> h_;
  bool inTransaction_ = false;
};

// The native ODBC form of a stored connection string. A native string
// ("Driver=...;Database=...;" or "DSN=...;UID=...;PWD=...;") comes back as it
// is; the ADO form ("Provider=MSDASQL.1;User ID=..;Data Source=..;Password=..;")
// becomes "DSN=..;UID=..;PWD=..;", a value in braces (see BraceQuoted) when it
// holds a character that would end it or start another attribute.
std::string NativeConnectionString(const std::string& connectionString);

// The value of one attribute of a connection string in its native form (key
// compared without regard to case, braces or quotes removed); empty when absent.
std::string ConnectionStringValue(const std::string& connectionString, std::string_view key);

// A connection-string value: as it is when plain, else in braces with "}"
// doubled, so it can never add or end an attribute.
std::string BraceQuoted(std::string_view value);

struct DataSource {
  std::string name;
  std::string driver;  // the driver named for it: a driver name or a library path
};
// The system data sources (SQLDataSources). Empty when there are none.
std::vector<DataSource> DataSources();

struct Driver {
  std::string name;
  std::string library;  // its Driver= attribute
};
// The installed drivers in their registered order (SQLDrivers).
std::vector<Driver> Drivers();

}  // namespace platform::odbc
