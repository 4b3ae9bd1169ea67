#include "Odbc.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <utility>

#include "uUtf8.h"

namespace platform::odbc {

std::string Error::SqlState() const {
  const std::string_view text = what();
  if (text.size() < 7 || text[0] != '[' || text[6] != ']') return {};
  return std::string(text.substr(1, 5));
}

bool Error::ConnectionLost() const { return odbc::ConnectionLost(what()); }

bool ConnectionLost(std::string_view diagnostics) {
  // SQLite's driver says "[SQLite]<message> (<result code>)".
  // A full database (13), like an I/O error, can make SQLite roll back the
  // open transaction by itself, behind its driver's back (see Rollback).
  static constexpr int kSqliteFileCodes[] = {5 /* busy */,        6 /* locked */,        10 /* I/O error */,
                                             13 /* full */,        14 /* cannot open */, 26 /* not a database */};
  while (!diagnostics.empty()) {
    const size_t end = diagnostics.find('\n');
    const std::string_view line = diagnostics.substr(0, end);
    diagnostics = end == std::string_view::npos ? std::string_view() : diagnostics.substr(end + 1);
    if (line.size() < 7 || line[0] != '[' || line[6] != ']') continue;  // a message's own further lines
    const std::string_view state = line.substr(1, 5);
    if (state.substr(0, 2) == "08" || state == "57P01" || state == "57P02" || state == "57P03") return true;
    if (line.find("[SQLite]") == std::string_view::npos || line.back() != ')') continue;
    const size_t open = line.rfind('(');
    if (open == std::string_view::npos) continue;
    int code = 0;
    const char* last = line.data() + line.size() - 1;
    auto [stop, error] = std::from_chars(line.data() + open + 1, last, code);
    if (error != std::errc() || stop != last) continue;
    for (int fileCode : kSqliteFileCodes)
      if (code == fileCode) return true;
  }
  return false;
}

namespace {

using WideText = std::vector<SQLWCHAR>;

// UTF-8 to the driver manager's SQLWCHAR (UTF-16), ended by a 0. Decoded
// character by character: a long text costs its UTF-16 form only.
WideText ToWideZ(std::string_view text) {
  WideText out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    char32_t cp = Utf8Next(text, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(cp));
    }
  }
  out.push_back(0);
  return out;
}

std::string FromWide(const SQLWCHAR* text, size_t count) {
  std::u32string cps;
  cps.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cps.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      cps.push_back(unit);
    }
  }
  return CodePointsToUtf8(cps);
}

std::string FromWideZ(const SQLWCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return FromWide(text, n);
}

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The diagnostic records of a handle as "[state] message" lines.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string text;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, message,
                                  static_cast<SQLSMALLINT>(std::size(message)), &length);
    if (!Succeeded(rc)) break;
    if (!text.empty()) text += "\n";
    text += "[" + FromWideZ(state) + "] " + FromWideZ(message);
  }
  return text.empty() ? std::string("ODBC call failed without a diagnostic") : text;
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
  if (!Succeeded(rc)) throw Error(Diagnostics(type, handle));
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameKey(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// One name=value pair of a connection string.
struct Pair {
  std::string key;
  std::string value;
};

std::string Trimmed(std::string_view text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(" \t");
  return std::string(text.substr(b, e - b + 1));
}

// Splits "a=b;c={d;e};f=\"g\"" into pairs. Values may be in braces ("}}" is
// one "}") or in double or single quotes (the quote doubled inside).
std::vector<Pair> ParsePairs(std::string_view s) {
  std::vector<Pair> pairs;
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    size_t semi = s.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) break;
      i = semi + 1;  // a part without "=": skipped
      continue;
    }
    Pair p;
    p.key = Trimmed(s.substr(i, eq - i));
    i = eq + 1;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && (s[i] == '{' || s[i] == '"' || s[i] == '\'')) {
      char close = s[i] == '{' ? '}' : s[i];
      ++i;
      while (i < s.size()) {
        if (s[i] == close) {
          if (i + 1 < s.size() && s[i + 1] == close) {
            p.value += close;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        p.value += s[i++];
      }
      size_t next = s.find(';', i);
      i = next == std::string_view::npos ? s.size() : next + 1;
    } else {
      size_t next = s.find(';', i);
      size_t end = next == std::string_view::npos ? s.size() : next;
      p.value = Trimmed(s.substr(i, end - i));
      i = end == s.size() ? end : end + 1;
    }
    if (!p.key.empty()) pairs.push_back(std::move(p));
  }
  return pairs;
}

// Every password value named in a connection string, so it can be kept out of
// diagnostic texts.
std::vector<std::string> Secrets(const std::string& connectionString) {
  std::vector<std::string> secrets;
  for (const Pair& p : ParsePairs(connectionString))
    if ((SameKey(p.key, "PWD") || SameKey(p.key, "Password")) && !p.value.empty()) secrets.push_back(p.value);
  return secrets;
}

std::string WithoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

// Drivers that read data sources load unixODBC's installer library, whose ini
// cache would be orphaned each time the driver is unloaded at disconnect. Held
// loaded for the life of the process, the cache is made once and kept.
void KeepInstallerLoaded() {
  static void* installer = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)installer;
}

// The environment handle every connection and list starts from.
struct Environment {
  SQLHENV env = SQL_NULL_HENV;
  Environment() {
    KeepInstallerLoaded();
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) throw Error("Cannot allocate an ODBC environment");
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  ~Environment() { SQLFreeHandle(SQL_HANDLE_ENV, env); }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
};

// A statement handle freed with its scope.
struct Statement {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  explicit Statement(SQLHDBC dbc) { Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_HANDLE_DBC, dbc); }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

// Buffers of bound parameters; they must live until the statement has run.
struct BoundParams {
  std::vector<WideText> texts;
  std::vector<std::string> repaired;  // narrow texts that were not valid UTF-8
  std::vector<std::int64_t> integers;
  std::vector<SQLLEN> lengths;
};

// A driver that takes narrow (SQL_C_CHAR) text as UTF-8, as it stands, gets it
// so: its own conversion of UTF-16 can cost several times the text.
void Bind(SQLHSTMT stmt, const Params& params, BoundParams& b, bool narrowUtf8) {
  b.texts.reserve(params.size());
  b.repaired.reserve(params.size());
  b.integers.reserve(params.size());
  b.lengths.resize(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    auto n = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    const bool stamp = std::holds_alternative<DateTime>(params[i]);
    std::string_view text;
    if (const auto* v = std::get_if<std::string>(&params[i])) text = *v;
    if (const auto* v = std::get_if<TextView>(&params[i])) text = v->text;
    if (stamp) text = std::get<DateTime>(params[i]).text;
    if (std::holds_alternative<Null>(params[i])) {
      b.lengths[i] = SQL_NULL_DATA;
      rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &b.lengths[i]);
    } else if (const auto* v = std::get_if<std::int64_t>(&params[i])) {
      b.integers.push_back(*v);
      b.lengths[i] = 0;
      rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b.integers.back(), 0,
                            &b.lengths[i]);
    } else if (narrowUtf8 && !stamp) {
      // Text that is not valid UTF-8 is stored as the wide form would store it.
      if (!IsValidUtf8(text)) {
        std::string valid;
        valid.reserve(text.size());
        for (size_t k = 0; k < text.size();) AppendUtf8(valid, Utf8Next(text, k));
        b.repaired.push_back(std::move(valid));
        text = b.repaired.back();
      }
      static char empty[1] = "";
      b.lengths[i] = static_cast<SQLLEN>(text.size());
      rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, std::max<SQLULEN>(text.size(), 1), 0,
                            text.empty() ? empty : const_cast<char*>(text.data()), b.lengths[i], &b.lengths[i]);
    } else {
      b.texts.push_back(ToWideZ(text));
      WideText& w = b.texts.back();
      SQLULEN chars = std::max<SQLULEN>(w.size() - 1, 1);
      b.lengths[i] = static_cast<SQLLEN>((w.size() - 1) * sizeof(SQLWCHAR));
      rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_WCHAR, stamp ? SQL_TYPE_TIMESTAMP : SQL_WVARCHAR,
                            stamp ? 19 : chars, 0, w.data(), b.lengths[i], &b.lengths[i]);
    }
    Check(rc, SQL_HANDLE_STMT, stmt);
  }
}

void Run(SQLHSTMT stmt, const std::string& sql, const Params& params, BoundParams& bound, bool narrowUtf8) {
  Bind(stmt, params, bound, narrowUtf8);
  WideText text = ToWideZ(sql);
  SQLRETURN rc = SQLExecDirectW(stmt, text.data(), SQL_NTS);
  if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, stmt);
}

// Decodes UTF-16 that arrives in pieces into UTF-8; a surrogate pair may be
// cut between two pieces. An unpaired surrogate becomes U+FFFD.
class TUtf16Reader {
 public:
  void Append(const SQLWCHAR* text, size_t count) {
    FText.reserve(FText.size() + count);
    for (size_t i = 0; i < count; ++i) {
      const char32_t unit = text[i];
      if (FHigh != 0) {
        const char32_t high = FHigh;
        FHigh = 0;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          FText += CodePointToUtf8(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
          continue;
        }
        FText += CodePointToUtf8(high);  // unpaired: U+FFFD
      }
      if (unit < 0x80)
        FText.push_back(static_cast<char>(unit));
      else if (unit >= 0xD800 && unit <= 0xDBFF)
        FHigh = unit;
      else
        FText += CodePointToUtf8(unit);
    }
  }
  std::string Take() {
    if (FHigh != 0) FText += CodePointToUtf8(FHigh);
    FHigh = 0;
    return std::move(FText);
  }

 private:
  std::string FText;
  char32_t FHigh = 0;
};

// The value of column `col` of the current row as text, or nothing for NULL.
// A driver may convert all of the rest of a long value again at each call, so
// a value that does not fit the first buffer is read in one more call with
// room for all of it when the driver told its length, else with a buffer that
// doubles: reading costs time in proportion to the value's length.
std::optional<std::string> ReadValue(SQLHSTMT stmt, SQLUSMALLINT col) {
  TUtf16Reader value;
  size_t size = 2048;
  auto buffer = std::make_unique_for_overwrite<SQLWCHAR[]>(size);
  for (;;) {
    SQLLEN length = 0;
    SQLRETURN rc = SQLGetData(stmt, col, SQL_C_WCHAR, buffer.get(), static_cast<SQLLEN>(size * sizeof(SQLWCHAR)),
                              &length);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, stmt);
    if (length == SQL_NULL_DATA) return std::nullopt;
    const size_t room = size - 1;
    const bool told = length != SQL_NO_TOTAL;
    const size_t rest = told ? static_cast<size_t>(length) / sizeof(SQLWCHAR) : 0;
    const size_t got = (!told || rest > room) ? room : rest;
    value.Append(buffer.get(), got);
    if (rc == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: truncated, more to come
    const size_t wanted = told && rest > got ? rest - got + 1 : size * 2;
    if (wanted > size) {
      size = wanted;
      buffer = std::make_unique_for_overwrite<SQLWCHAR[]>(size);
    }
  }
  return value.Take();
}

}  // namespace

// ---- Rows ----

Rows::Rows(std::vector<std::string> columns, std::vector<std::vector<std::optional<std::string>>> rows)
    : columns_(std::move(columns)), rows_(std::move(rows)) {}

size_t Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (SameKey(columns_[i], name)) return i;
  throw Error("No column named " + std::string(name) + " in the result");
}

const std::optional<std::string>& Rows::Cell(size_t row, std::string_view column) const {
  size_t c = Column(column);
  if (row >= rows_.size()) throw Error("No row " + std::to_string(row) + " in the result");
  return rows_[row][c];
}

bool Rows::IsNull(size_t row, std::string_view column) const { return !Cell(row, column).has_value(); }

std::string Rows::Text(size_t row, std::string_view column) const { return Cell(row, column).value_or(""); }

std::int64_t Rows::Integer(size_t row, std::string_view column) const { return Integer(row, Column(column)); }

std::string Rows::Text(size_t row, size_t column) const {
  if (row >= rows_.size() || column >= columns_.size()) throw Error("No such cell in the result");
  return rows_[row][column].value_or("");
}

std::int64_t Rows::Integer(size_t row, size_t column) const {
  std::string text = Trimmed(Text(row, column));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    // A driver may give a whole number as "5.0"; anything else is 0.
    double d = 0;
    auto [dend, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (dec != std::errc() || dend != text.data() + text.size() || text.empty()) return 0;
    return static_cast<std::int64_t>(d);
  }
  return value;
}

bool Rows::Boolean(size_t row, std::string_view column) const {
  std::string text = Lower(Trimmed(Text(row, column)));
  if (text == "true" || text == "t") return true;
  return Integer(row, column) != 0;
}

// ---- Connection ----

struct Connection::Handles {
  Environment environment;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool open = false;
  // The SQLite driver: it reads narrow text as UTF-8 unchanged on this
  // platform (see Bind), and may lose count of a transaction (see Rollback).
  bool sqlite = false;
};

namespace {

bool IsSqliteDriver(const std::string& driverLibrary) { return driverLibrary.find("sqlite3odbc") != std::string::npos; }

}  // namespace

Connection::Connection() : h_(std::make_unique<Handles>()) {}

Connection::~Connection() { Close(); }

void Connection::Open(const std::string& connectionString, int loginTimeoutSeconds) {
  Close();
  Check(SQLAllocHandle(SQL_HANDLE_DBC, h_->environment.env, &h_->dbc), SQL_HANDLE_ENV, h_->environment.env);
  if (loginTimeoutSeconds > 0) {
    // A driver without it keeps its own wait.
    SQLSetConnectAttr(h_->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
  }
  WideText text = ToWideZ(NativeConnectionString(connectionString));
  SQLWCHAR out[1024];
  SQLSMALLINT outLength = 0;
  SQLRETURN rc = SQLDriverConnectW(h_->dbc, nullptr, text.data(), SQL_NTS, out, static_cast<SQLSMALLINT>(std::size(out)),
                                   &outLength, SQL_DRIVER_NOPROMPT);
  if (!Succeeded(rc)) {
    std::string message = WithoutSecrets(Diagnostics(SQL_HANDLE_DBC, h_->dbc), Secrets(connectionString));
    SQLFreeHandle(SQL_HANDLE_DBC, h_->dbc);
    h_->dbc = SQL_NULL_HDBC;
    throw Error(message);
  }
  h_->open = true;
  try {
    h_->sqlite = IsSqliteDriver(DriverLibrary());
  } catch (const Error&) {
    h_->sqlite = false;  // the wide form suits every driver
  }
}

void Connection::Close() {
  if (h_->dbc == SQL_NULL_HDBC) return;
  if (h_->open && inTransaction_ && !Rollback()) return;  // which closed it
  if (h_->open) SQLDisconnect(h_->dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, h_->dbc);
  h_->dbc = SQL_NULL_HDBC;
  h_->open = false;
}

bool Connection::IsOpen() const { return h_->open; }

static void RequireOpen(bool open) {
  if (!open) throw Error("The connection is not open");
}

std::int64_t Connection::Execute(const std::string& sql, const Params& params) {
  RequireOpen(h_->open);
  Statement s(h_->dbc);
  BoundParams bound;
  Run(s.stmt, sql, params, bound, h_->sqlite);
  SQLLEN count = 0;
  if (!Succeeded(SQLRowCount(s.stmt, &count)) || count < 0) count = 0;
  return count;
}

Rows Connection::Query(const std::string& sql, const Params& params, std::int64_t maxRows) {
  RequireOpen(h_->open);
  Statement s(h_->dbc);
  if (maxRows > 0)
    SQLSetStmtAttr(s.stmt, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(maxRows)), 0);
  BoundParams bound;
  Run(s.stmt, sql, params, bound, h_->sqlite);

  SQLSMALLINT columnCount = 0;
  Check(SQLNumResultCols(s.stmt, &columnCount), SQL_HANDLE_STMT, s.stmt);
  std::vector<std::string> columns;
  for (SQLUSMALLINT c = 1; c <= columnCount; ++c) {
    SQLWCHAR name[256] = {};
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    Check(SQLDescribeColW(s.stmt, c, name, static_cast<SQLSMALLINT>(std::size(name)), &nameLength, &type, &size, &digits,
                          &nullable),
          SQL_HANDLE_STMT, s.stmt);
    columns.push_back(FromWideZ(name));
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  while (columnCount > 0 && (maxRows <= 0 || static_cast<std::int64_t>(rows.size()) < maxRows)) {
    SQLRETURN rc = SQLFetch(s.stmt);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, s.stmt);
    std::vector<std::optional<std::string>> row;
    row.reserve(columns.size());
    for (SQLUSMALLINT c = 1; c <= columnCount; ++c) row.push_back(ReadValue(s.stmt, c));
    rows.push_back(std::move(row));
  }
  return Rows(std::move(columns), std::move(rows));
}

void Connection::BeginTransaction() {
  RequireOpen(h_->open);
  Check(SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        SQL_HANDLE_DBC, h_->dbc);
  inTransaction_ = true;
}

void Connection::Commit() {
  RequireOpen(h_->open);
  Check(SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_COMMIT), SQL_HANDLE_DBC, h_->dbc);
  inTransaction_ = false;
  Check(SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
        SQL_HANDLE_DBC, h_->dbc);
}

bool Connection::Rollback() noexcept {
  if (!h_->open || !inTransaction_) return true;
  inTransaction_ = false;
  if (Succeeded(SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK))) {
    SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return true;
  }
  // Autocommit is not switched on: with the transaction still open that
  // would commit it. The connection is closed instead, and the database
  // discards what a connection that went left open.
  if (h_->sqlite) {
    // Its driver lets no connection go while it counts a transaction open.
    // SQLite's own ROLLBACK ends one still open; then a transaction begun
    // under the driver's count (SQLite may have ended its own by itself, on
    // a full disk or an I/O error) lets the driver's rollback end the count.
    try {
      auto run = [&](const char* text) {
        Statement statement(h_->dbc);
        WideText sql = ToWideZ(text);
        return Succeeded(SQLExecDirectW(statement.stmt, sql.data(), SQL_NTS));
      };
      run("ROLLBACK");
      if (run("BEGIN")) SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
    } catch (...) {
      // No statement could be had: the connection is beyond help.
    }
  }
  if (!Succeeded(SQLDisconnect(h_->dbc))) {
    // A driver that will not let go keeps its handle, unused, rather than
    // have the transaction committed.
    h_->dbc = SQL_NULL_HDBC;
    h_->open = false;
    return false;
  }
  SQLFreeHandle(SQL_HANDLE_DBC, h_->dbc);
  h_->dbc = SQL_NULL_HDBC;
  h_->open = false;
  return false;
}

bool Connection::SupportsTransactionalDdl() {
  RequireOpen(h_->open);
  SQLUSMALLINT capable = SQL_TC_NONE;
  Check(SQLGetInfoW(h_->dbc, SQL_TXN_CAPABLE, &capable, sizeof capable, nullptr), SQL_HANDLE_DBC, h_->dbc);
  return capable == SQL_TC_ALL;
}

std::string Connection::DriverLibrary() {
  RequireOpen(h_->open);
  SQLWCHAR name[512] = {};
  SQLSMALLINT length = 0;
  Check(SQLGetInfoW(h_->dbc, SQL_DRIVER_NAME, name, sizeof name, &length), SQL_HANDLE_DBC, h_->dbc);
  return FromWideZ(name);
}

// ---- Connection strings ----

std::string BraceQuoted(std::string_view value) {
  // Some drivers (psqlodbc) take braces literally, so a plain value stays plain.
  bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ' &&
               value.find_first_of(";{}=") == std::string_view::npos;
  if (plain) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

std::string NativeConnectionString(const std::string& connectionString) {
  std::vector<Pair> pairs = ParsePairs(connectionString);
  bool ado = std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return SameKey(p.key, "Provider"); });
  if (!ado) return connectionString;

  static const std::pair<const char*, const char*> kNames[] = {
      {"Data Source", "DSN"}, {"User ID", "UID"}, {"Password", "PWD"}, {"Initial Catalog", "DATABASE"}};
  std::string native;
  for (const auto& [adoName, odbcName] : kNames)
    for (const Pair& p : pairs)
      if (SameKey(p.key, adoName)) native += std::string(odbcName) + "=" + BraceQuoted(p.value) + ";";
  // The provider's own pass-through: already a native string.
  for (const Pair& p : pairs)
    if (SameKey(p.key, "Extended Properties") && !p.value.empty()) {
      native += p.value;
      if (native.back() != ';') native += ';';
    }
  return native;
}

std::string ConnectionStringValue(const std::string& connectionString, std::string_view key) {
  for (const Pair& p : ParsePairs(NativeConnectionString(connectionString)))
    if (SameKey(p.key, key)) return p.value;
  return {};
}

// ---- Lists ----

std::vector<DataSource> DataSources() {
  Environment e;
  std::vector<DataSource> list;
  SQLUSMALLINT direction = SQL_FETCH_FIRST_SYSTEM;
  for (;;) {
    SQLWCHAR name[SQL_MAX_DSN_LENGTH * 4 + 1] = {};
    SQLWCHAR driver[1024] = {};
    SQLSMALLINT nameLength = 0, driverLength = 0;
    SQLRETURN rc = SQLDataSourcesW(e.env, direction, name, static_cast<SQLSMALLINT>(std::size(name)), &nameLength,
                                   driver, static_cast<SQLSMALLINT>(std::size(driver)), &driverLength);
    if (!Succeeded(rc)) break;
    list.push_back({FromWideZ(name), FromWideZ(driver)});
    direction = SQL_FETCH_NEXT;
  }
  return list;
}

std::vector<Driver> Drivers() {
  Environment e;
  std::vector<Driver> list;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLWCHAR name[512] = {};
    SQLWCHAR attributes[4096] = {};
    SQLSMALLINT nameLength = 0, attributesLength = 0;
    SQLRETURN rc = SQLDriversW(e.env, direction, name, static_cast<SQLSMALLINT>(std::size(name)), &nameLength,
                               attributes, static_cast<SQLSMALLINT>(std::size(attributes)), &attributesLength);
    if (!Succeeded(rc)) break;
    Driver d{FromWideZ(name), {}};
    // Attributes are "key=value" texts, each ended by a NUL, the list by two.
    for (const SQLWCHAR* a = attributes; *a != 0 && a < attributes + std::size(attributes);) {
      std::string attribute = FromWideZ(a);
      size_t eq = attribute.find('=');
      if (eq != std::string::npos && SameKey(attribute.substr(0, eq), "Driver")) d.library = attribute.substr(eq + 1);
      while (*a != 0) ++a;
      ++a;
    }
    list.push_back(std::move(d));
    direction = SQL_FETCH_NEXT;
  }
  return list;
}

}  // namespace platform::odbc
