/*
 * Stores and reads the service's messages, their status history, and its commands, users and
 * groups through one shared ODBC connection. Every statement runs under dbMutex_; the *Locked
 * helpers serve callers that already hold it. The command, user and group lists are cached under
 * listsMutex_, so lookups never wait for the database. A statement that finds the connection gone
 * marks it lost and closes it, and later statements fail at once until Reconnect, serialised by
 * reconnectMutex_, opens and tests a fresh connection and swaps it in. Row ids are max plus one,
 * cached per table and read again after failures or a reconnect.
 */
#include "udmDatabase.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "uDateTime.h"
#include "uDbRows.h"
#include "uUtf8.h"

namespace odbc = platform::odbc;

namespace {

const std::string kAddIncommingMessages =
    "INSERT INTO IncommingMessages (ID, PhoneNumber, Body, ServiceCenterTimeStamp, ReceiveTimestamp) "
    "Values (?, ?, ?, ?, ?)";
const std::string kAddMessageStatus =
    "INSERT into MessageStatus (ID, OutgoingMessageID, Status, StatusTime) Values (?, ?, ?, ?)";
const std::string kGetOutgoingMessages = "SELECT *\nFROM OutgoingMessages\nWHERE (MessageID =  ?);";
const std::string kGetOutgoingMessageWithoutBody =
    "SELECT ID, MessageID, RefID, FromAddress, PhoneNumber, SequenceCriteria, GroupID, IndexNumber, Status, "
    "StatusTime, MailCommands FROM OutgoingMessages WHERE (MessageID = ?);";
const std::string kMaxIDInOutMsg =
    "select max(MessageID) as maxID, max(GroupID) as maxGroupID from OutgoingMessages;";
const std::string kMaxIDInIncoMsg = "select max(ID) as maxID FROM IncommingMessages";
const std::string kMaxIDInSta = "select max(ID) as maxID from MessageStatus";

const std::string kCriticalError = "Database: Critical error";

// The widest that IncommingMessages holds in any dialect, in characters.
constexpr size_t kIncomingPhoneWidth = 20;
constexpr size_t kIncomingBodyWidth = 255;
constexpr size_t kIncomingStampWidth = 50;

// Times are sent as the text DateTimeText makes of them.
odbc::DateTime Stamp(std::time_t moment) { return odbc::DateTime{DateTimeText(moment)}; }

// A decimal 32-bit number and nothing else, or nothing.
std::optional<int32_t> ParseId(std::string_view text) {
  int32_t value = 0;
  // A leading minus is accepted, so "-3" gives -3, while "", "+3", "3 " and "3,4" give nothing.
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Trim(const std::string& text) {
  // Only blanks are stripped, not tabs: "  12 " becomes "12", and a string of blanks becomes
  // empty.
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

int32_t Int(const odbc::Rows& rows, size_t row, std::string_view column) {
  return static_cast<int32_t>(rows.Integer(row, column));
}

// The reference column's text as a number; -1 for "OLD.." or anything else.
int32_t RefIdOf(const std::string& text) { return ParseId(text).value_or(-1); }

// A row read without its Body leaves Body empty.
TOutgoingMessage MessageFromRow(const odbc::Rows& r, size_t i, bool withBody = true) {
  TOutgoingMessage m;
  m.ID = Int(r, i, "ID");
  m.MessageID = Int(r, i, "MessageID");
  // RefID is a text column, so the "OLD" references that SetRefID leaves behind read as -1.
  m.RefID = RefIdOf(r.Text(i, "RefID"));
  m.FromAddress = r.Text(i, "FromAddress");
  m.PhoneNumber = r.Text(i, "PhoneNumber");
  if (withBody) m.Body = r.Text(i, "Body");
  m.SequenceCriteria = Int(r, i, "SequenceCriteria");
  m.GroupID = Int(r, i, "GroupID");
  m.IndexNumber = Int(r, i, "IndexNumber");
  m.Status = Int(r, i, "Status");
  m.StatusTime = TextToDateTime(r.Text(i, "StatusTime"));
  m.MailCommands = r.Text(i, "MailCommands");
  return m;
}

}  // namespace

TdmDatabase::TdmDatabase(TLogProc log) : log_(std::move(log)), db_(std::make_unique<odbc::Connection>()) {}

TdmDatabase::~TdmDatabase() { Disconnect(); }

// ---- Connection ----

bool TdmDatabase::Connect(const std::string& connectionString, const std::string& origin) {
  TLockGuard lock(dbMutex_);
  // The string is kept because Reconnect opens its new connection from it.
  connectionString_ = connectionString;
  lost_ = false;
  bool opened = true;
  try {
    db_->Open(connectionString);
  } catch (const odbc::Error& e) {
    DoCriticalError(std::string("An error occurred while connecting to the database: \r\n") + e.what() +
                    (origin.empty() ? "" : "\r\n" + origin));
    opened = false;
  }
  // Reset whatever the outcome, so the first ids after a connect are read from the tables again.
  nextIncomingID_ = nextOutgoingRowID_ = nextStatusID_ = -1;
  return opened;
}

std::int64_t TdmDatabase::Execute(const std::string& sql, const odbc::Params& params) {
  // Execute and Query are the paths that notice a lost connection; calls made on db_ directly need
  // NoteFailure themselves, as the transaction handlers do.
  try {
    return db_->Execute(sql, params);
  } catch (const odbc::Error& e) {
    NoteFailure(e);
    throw;
  }
}

odbc::Rows TdmDatabase::Query(const std::string& sql, const odbc::Params& params, std::int64_t maxRows) {
  try {
    return db_->Query(sql, params, maxRows);
  } catch (const odbc::Error& e) {
    NoteFailure(e);
    throw;
  }
}

void TdmDatabase::NoteFailure(const odbc::Error& e) {
  // Only an error the wrapper reports as a lost connection marks it; others, such as a constraint
  // failure, leave the connection in use.
  if (!e.ConnectionLost()) return;
  MarkLost(e.what());
}

void TdmDatabase::MarkLost(const std::string& why) {
  // The first failure alone sets lostAt_ and writes the entry; later failures are only counted by
  // DoCriticalError.
  if (lost_) return;
  lost_ = true;
  lostAt_ = std::chrono::steady_clock::now();
  // A dead connection can hang a statement on its socket: every later one
  // fails at once instead, until Reconnect puts a new one in place.
  db_->Close();
  if (log_) {
    log_("Database: the database connection was lost", llError,
         why + "\r\n" +
             "The service opens it again by itself; until then mail is answered \"try again later\", status "
             "changes are kept and received SMS stay on the modem.");
  }
}

bool TdmDatabase::Reconnect() {
  // One attempt runs at a time. A caller that waited behind a successful one finds lost_ cleared
  // and returns false.
  TLockGuard reconnect(reconnectMutex_);
  if (!lost_) return false;
  std::string connectionString;
  {
    TLockGuard lock(dbMutex_);
    connectionString = connectionString_;
  }
  // Opened and checked without dbMutex_: the other threads' statements fail
  // at once meanwhile rather than wait for the login.
  auto fresh = std::make_unique<odbc::Connection>();
  try {
    fresh->Open(connectionString, kReconnectLoginTimeout);
    fresh->Query("SELECT ID FROM MessageStatus WHERE ID = -1;");
    // A database that can be read but not written (its disk full) is not
    // back: a history row that no message has (ID -1) is written, on empty
    // tables too, which needs the room a mail's rows need first (SQLite's
    // rollback journal). It is removed again before the rollback, so a
    // driver that keeps each statement however its transaction ends keeps
    // nothing either; one left by an earlier try goes first.
    bool transaction = true;
    try {
      fresh->BeginTransaction();
    } catch (const odbc::Error&) {
      transaction = false;  // a driver without transactions
    }
    fresh->Execute("DELETE FROM MessageStatus WHERE ID = -1");
    fresh->Execute(kAddMessageStatus,
                   {std::int64_t{-1}, std::int64_t{-1}, std::int64_t{0}, Stamp(std::time(nullptr))});
    fresh->Execute("DELETE FROM MessageStatus WHERE ID = -1");
    // A rollback the driver refuses counts as the database still being away.
    if (transaction && !fresh->Rollback()) return false;
  } catch (const odbc::Error&) {
    return false;  // still away: the next call tries again
  }
  std::chrono::steady_clock::duration away;
  {
    TLockGuard lock(dbMutex_);
    // The swap happens under dbMutex_, so no statement sees a half-replaced connection. The old
    // connection is left in fresh and destroyed after the lock is released.
    db_.swap(fresh);
    lost_ = false;
    away = std::chrono::steady_clock::now() - lostAt_;
    // Rows may have been added by others while it was away.
    nextIncomingID_ = nextOutgoingRowID_ = nextStatusID_ = -1;
  }
  fresh.reset();  // the closed one
  // The count is read and zeroed in one step, so each failure is told in one entry only. Example:
  // lost for 95 s with 3 failures gives "Opened again 95 s after it was lost; 3 database
  // operations failed meanwhile."
  const long failed = failedWhileLost_.exchange(0);
  if (log_) {
    log_("Database: the database connection is back", llInformation,
         "Opened again " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(away).count()) +
             " s after it was lost; " + std::to_string(failed) + " database operations failed meanwhile.");
  }
  return true;
}

bool TdmDatabase::CheckConnection() {
  TLockGuard lock(dbMutex_);
  // A lost or closed connection is answered without a statement. The probe reads a row id that no
  // message has, and Query marks the connection lost if the probe finds it gone.
  if (lost_ || !db_->IsOpen()) return false;
  try {
    Query("SELECT ID FROM MessageStatus WHERE ID = -1;");
    return true;
  } catch (const odbc::Error&) {
    return false;
  }
}

bool TdmDatabase::CheckWritable(const std::string& what) {
  TLockGuard lock(dbMutex_);
  try {
    db_->BeginTransaction();
    // Touches no row, but asks for the right to write: a read-only SQLite
    // file refuses it as a real write would.
    db_->Execute("UPDATE OutgoingMessages SET Status = Status WHERE 1 = 0");
    // The write test still returns true when only the rollback failed; the connection is then
    // marked lost for Reconnect to replace.
    if (!db_->Rollback()) MarkLost("The transaction that tried a write could not be rolled back.");
    return true;
  } catch (const odbc::Error& e) {
    // A BeginTransaction that fails also lands here.
    if (!db_->Rollback()) MarkLost(std::string("The database ended the transaction by itself:\r\n") + e.what());
    DoCriticalError("The database cannot be written: " + what + "\r\n" + e.what());
    return false;
  }
}

void TdmDatabase::Disconnect() {
  TLockGuard lock(dbMutex_);
  // Closing does not set lost_, so Reconnect does nothing after a Disconnect; only Connect opens
  // the connection again.
  db_->Close();
}

bool TdmDatabase::IsConnected() {
  TLockGuard lock(dbMutex_);
  return db_->IsOpen();
}

void TdmDatabase::DoCriticalError(const std::string& text) {
  {
    TLockGuard lock(lastFailureMutex_);
    // LastFailure gets the newest text even while the connection is lost and nothing is logged.
    lastFailure_ = text;
  }
  // The entry that says the connection was lost tells why every statement
  // fails until it is back; the reconnect's entry gives their count.
  if (lost_) {
    ++failedWhileLost_;
    return;
  }
  if (log_) log_(kCriticalError, llError, text);
}

std::string TdmDatabase::LastFailure() {
  TLockGuard lock(lastFailureMutex_);
  return lastFailure_;
}

// ---- Messages ----

TStoreResult TdmDatabase::AddIncomingMessage(const std::string& phoneNumber, const std::string& body,
                                             const std::string& serviceCenterTimeStamp) {
  TLockGuard lock(dbMutex_);
  // One receive time serves both tries.
  const odbc::DateTime received = Stamp(std::time(nullptr));
  // Tried whole first, so a database without these limits keeps every
  // character; a data exception (SQLSTATE class 22) then retries it cut.
  for (bool cut : {false, true}) {
    // Each try takes its own id: a failed insert resets the cache, so the cut try reads max(ID)+1
    // again.
    const int32_t id = NextIncomingIDLocked();
    if (id < 0) return TStoreResult::Failed;  // already reported
    const std::string phone = cut ? Utf8Left(phoneNumber, kIncomingPhoneWidth) : phoneNumber;
    const std::string text = cut ? Utf8Left(body, kIncomingBodyWidth) : body;
    const std::string stamp = cut ? Utf8Left(serviceCenterTimeStamp, kIncomingStampWidth) : serviceCenterTimeStamp;
    try {
      Execute(kAddIncommingMessages, {std::int64_t{id}, phone, text, stamp, received});
      // The warning keeps the whole values, which the stored row no longer holds.
      if (cut && log_) {
        log_("Database: Received SMS cut to fit its columns", llWarning,
             "Phone number: " + phoneNumber + "\r\n" + "Service centre time stamp: " + serviceCenterTimeStamp +
                 "\r\n" + "Whole text: " + body);
      }
      return TStoreResult::Stored;
    } catch (const odbc::Error& e) {
      nextIncomingID_ = -1;
      // Only a data exception on the first try leads to the cut try; any other error, or one on
      // the cut try, ends as Failed.
      if (!cut && e.SqlState().rfind("22", 0) == 0) continue;
      DoCriticalError(std::string("An error occurred while inserting a new incoming message: \r\n") + e.what());
      return TStoreResult::Failed;
    }
  }
  return TStoreResult::Failed;
}

int TdmDatabase::CountIncomingMessages(const std::string& phoneNumber, const std::string& body,
                                       const std::string& serviceCenterTimeStamp) {
  TLockGuard lock(dbMutex_);
  try {
    // Looked up by the time stamp, a short column in every dialect, and
    // compared here: a long text column cannot be compared in SQL everywhere,
    // a padded column keeps trailing blanks, and the row may hold the text cut.
    const odbc::Rows rows =
        serviceCenterTimeStamp.empty()
            ? Query("SELECT PhoneNumber, Body FROM IncommingMessages WHERE ServiceCenterTimeStamp IS NULL OR "
                    "ServiceCenterTimeStamp = ''")
            : Query("SELECT PhoneNumber, Body FROM IncommingMessages WHERE ServiceCenterTimeStamp = ?",
                    {serviceCenterTimeStamp});
    // Trailing blanks are stripped from the stored phone number, which a fixed-width column pads.
    // The body is not stripped and must equal the text whole or cut to 255.
    auto same = [](std::string stored, const std::string& value, size_t width) {
      while (!stored.empty() && stored.back() == ' ') stored.pop_back();
      return stored == value || stored == Utf8Left(value, width);
    };
    int count = 0;
    for (size_t i = 0; i < rows.Count(); ++i) {
      if (same(rows.Text(i, "PhoneNumber"), phoneNumber, kIncomingPhoneWidth) &&
          (rows.Text(i, "Body") == body || rows.Text(i, "Body") == Utf8Left(body, kIncomingBodyWidth)))
        ++count;
    }
    // The number of stored rows matching all three values; -1 means the lookup failed.
    return count;
  } catch (const odbc::Error& e) {
    DoCriticalError(std::string("An error occurred while looking for a received message: \r\n") + e.what());
    return -1;
  }
}

bool TdmDatabase::AddOutgoingMessage(TOutgoingMessage message) {
  // Only Stored gives true; Refused and Failed both give false.
  TOutgoingMessageArr messages{std::move(message)};
  return AddOutgoingMessages(messages) == TStoreResult::Stored;
}

void TdmDatabase::InsertOutgoingRow(TOutgoingMessage& message, const std::string& body, bool withHistory) {
  // The id is set on the caller's message even when the transaction later rolls back.
  message.ID = NextOutgoingRowIDLocked();
  // It is thrown as an odbc::Error so the caller's transaction handling rolls back the rows
  // already inserted.
  if (message.ID < 0) throw odbc::Error("No row id could be had for the outgoing message");
  Execute(
      "INSERT INTO OutgoingMessages (ID,MessageID,RefID,GroupID,IndexNumber,FromAddress,PhoneNumber,Body,"
      "SequenceCriteria,Status,StatusTime,MailCommands) VALUES ( ?,?,?,?,?,?,?,?,?,?,?,?);",
      {std::int64_t{message.ID}, std::int64_t{message.MessageID}, std::to_string(message.RefID),
       std::int64_t{message.GroupID}, std::int64_t{message.IndexNumber}, message.FromAddress, message.PhoneNumber,
       odbc::TextView{body}, std::int64_t{message.SequenceCriteria}, std::int64_t{message.Status}, Stamp(message.StatusTime),
       message.MailCommands});
  if (!withHistory) return;
  const int32_t statusID = NextStatusIDLocked();
  if (statusID < 0) throw odbc::Error("No id could be had for the status history row");
  // With LogAllMessagesStatuses on, each row's first status also gets a history row stamped now.
  Execute(kAddMessageStatus, {std::int64_t{statusID}, std::int64_t{message.MessageID},
                                  std::int64_t{message.Status}, Stamp(std::time(nullptr))});
}

TStoreResult TdmDatabase::AddOutgoingMessages(TOutgoingMessageArr& messages) {
  return StoreOutgoingRows(messages, nullptr);
}

TStoreResult TdmDatabase::AddOutgoingMessages(TOutgoingMessageArr& messages, const std::string& Body) {
  return StoreOutgoingRows(messages, &Body);
}

TStoreResult TdmDatabase::StoreOutgoingRows(TOutgoingMessageArr& messages, const std::string* body) {
  // The setting is read once for the whole batch, before the lock is taken.
  const bool withHistory = CopySettings().LogAllMessagesStatuses;
  // The connection is shared: holding its lock keeps every other thread's
  // statements out of this transaction.
  TLockGuard lock(dbMutex_);
  try {
    db_->BeginTransaction();
    // When a body is given, every row gets that text instead of its own Body.
    for (TOutgoingMessage& message : messages) InsertOutgoingRow(message, body ? *body : message.Body, withHistory);
    db_->Commit();
    return TStoreResult::Stored;
  } catch (const odbc::Error& e) {
    NoteFailure(e);  // the transaction's own calls fail on a dead connection as well
    // A transaction the database ended by itself (a full disk, an I/O error)
    // leaves nothing either; the connection is opened again like a lost one,
    // once the database takes writes.
    if (!db_->Rollback()) MarkLost(std::string("The database ended the transaction by itself:\r\n") + e.what());
    // Ids taken inside the transaction were not kept: ask again.
    nextOutgoingRowID_ = nextStatusID_ = -1;
    DoCriticalError(std::string("An error occurred while inserting a new outgoing message: \r\n") + e.what());
    // SQLSTATE class 22, a data exception (a text longer than its column, a
    // value out of range), fails the same way however often it is tried.
    return e.SqlState().rfind("22", 0) == 0 ? TStoreResult::Refused : TStoreResult::Failed;
  }
}

bool TdmDatabase::RemoveOutgoingMessages(const TOutgoingMessageArr& messages) {
  TLockGuard lock(dbMutex_);
  try {
    db_->BeginTransaction();
    for (const TOutgoingMessage& message : messages) {
      // For each message the history rows go first, then the message rows, all in one transaction.
      Execute("DELETE FROM MessageStatus WHERE OutgoingMessageID = ?", {std::int64_t{message.MessageID}});
      Execute("DELETE FROM OutgoingMessages WHERE MessageID = ?", {std::int64_t{message.MessageID}});
    }
    db_->Commit();
    return true;
  } catch (const odbc::Error& e) {
    NoteFailure(e);
    if (!db_->Rollback()) MarkLost(std::string("The database ended the transaction by itself:\r\n") + e.what());
    DoCriticalError(std::string("An error occurred while removing the rows of a refused mail: \r\n") + e.what());
    return false;
  }
}

int32_t TdmDatabase::GetMessageIDByRefID(int32_t refID) {
  TLockGuard lock(dbMutex_);
  return GetMessageIDByRefIDLocked(refID);
}

int32_t TdmDatabase::GetMessageIDByRefIDLocked(int32_t refID) {
  try {
    // Two rows are enough to tell one match from several. Exactly one row gives its MessageID;
    // none, several or an error give 0.
    odbc::Rows rows = Query("SELECT MessageID FROM OutgoingMessages WHERE RefID=?;", {std::to_string(refID)}, 2);
    return rows.Count() == 1 ? Int(rows, 0, "MessageID") : 0;
  } catch (const odbc::Error& e) {
    DoCriticalError(std::string("An error occurred while retrieving an outgoing message id from a reference id: \r\n") +
                    e.what());
    return 0;
  }
}

bool TdmDatabase::GetMessageHistory(int32_t messageID, std::vector<int32_t>& statuses) {
  TLockGuard lock(dbMutex_);
  try {
    odbc::Rows rows = Query("SELECT Status FROM MessageStatus WHERE OutgoingMessageID=? ORDER BY ID;",
                            {std::int64_t{messageID}});
    // On a failed read, statuses is left as it was.
    statuses.clear();
    for (size_t i = 0; i < rows.Count(); ++i) statuses.push_back(Int(rows, i, "Status"));
    return true;
  } catch (const odbc::Error& e) {
    DoCriticalError("An error occurred while retrieving the status history of the message with MessageId (" +
                    std::to_string(messageID) + "):\r\n" + e.what());
    return false;
  }
}

TSettings TdmDatabase::GetMailSettings(const std::string& mailCommands) {
  TSettings settings = CopySettings();
  // The empty check matters: searching for an empty string matches any text, which would switch
  // off every reply.
  if (settings.AllowSettingInMails && !settings.NoResponseMail.empty() &&
      mailCommands.find(settings.NoResponseMail) != std::string::npos) {
    settings.SendMessageOnSendt = false;
    settings.SendMessageOnacknowledgment = false;
    settings.SendMessageOnError = false;
  }
  return settings;
}

TSettings TdmDatabase::GetMailSettingsForMessage(int32_t messageID) {
  TLockGuard lock(dbMutex_);
  try {
    odbc::Rows rows =
        Query("SELECT MailCommands FROM OutgoingMessages WHERE MessageID=?;", {std::int64_t{messageID}}, 2);
    // Only exactly one row is used; no row, several rows or an error give the plain settings.
    if (rows.Count() == 1) return GetMailSettings(rows.Text(0, "MailCommands"));
  } catch (const odbc::Error& e) {
    DoCriticalError("An error occurred while retrieving mailsettings on a message with MessageId (" +
                    std::to_string(messageID) + "):" + "\r\n" + e.what());
  }
  return CopySettings();
}

bool TdmDatabase::UpdateStatus(int32_t messageID, int32_t refID, int32_t status) {
  TLockGuard lock(dbMutex_);
  // The status update and its history row commit or roll back together.
  return InOneTransactionLocked([&]() REQUIRES(dbMutex_) { return UpdateStatusLocked(messageID, refID, status); });
}

bool TdmDatabase::InOneTransactionLocked(const std::function<bool()>& Write) {
  try {
    db_->BeginTransaction();
  } catch (const odbc::Error& e) {
    NoteFailure(e);
    DoCriticalError(std::string("A transaction could not be begun: \r\n") + e.what());
    return false;
  }
  // A Write that returns false, or a commit that fails, ends in the rollback below.
  if (Write()) {
    try {
      db_->Commit();
      return true;
    } catch (const odbc::Error& e) {
      NoteFailure(e);
      DoCriticalError(std::string("A transaction could not be committed: \r\n") + e.what());
    }
  }
  // A transaction the database ended by itself leaves nothing either; the
  // connection is opened again like a lost one.
  if (!db_->Rollback()) MarkLost("The database ended the transaction by itself.");
  return false;
}

bool TdmDatabase::UpdateStatusLocked(int32_t messageID, int32_t refID, int32_t status) {
  // A negative messageID means only the reference is known. A reference nobody holds looks up 0,
  // and the update is then made with MessageID 0.
  if (messageID < 0) messageID = GetMessageIDByRefIDLocked(refID);
  try {
    std::int64_t changed = Execute("UPDATE OutgoingMessages SET Status = ?, StatusTime = ? WHERE MessageID = ?;",
                                       {std::int64_t{status}, Stamp(std::time(nullptr)), std::int64_t{messageID}});
    // No history for a message that is not stored or a reference nobody holds.
    if (changed > 0 && CopySettings().LogAllMessagesStatuses) return AddMessageStatusLocked(messageID, status, 0);
    // The result is true also when no row was changed.
    return true;
  } catch (const odbc::Error& e) {
    DoCriticalError("An error occurred while adding the status (" + std::to_string(status) +
                    ") to the message with MessageId (" + std::to_string(messageID) +
                    ") in the OutgoingMessages table:" + "\r\n" + e.what());
    return false;
  }
}

bool TdmDatabase::AddMessageStatus(int32_t messageID, int32_t status, std::time_t statusTime) {
  TLockGuard lock(dbMutex_);
  return AddMessageStatusLocked(messageID, status, statusTime);
}

bool TdmDatabase::AddMessageStatusLocked(int32_t messageID, int32_t status, std::time_t statusTime) {
  // A time of 0 stands for now.
  if (statusTime == 0) statusTime = std::time(nullptr);
  int32_t id = NextStatusIDLocked();
  if (id < 0) return false;  // already reported
  try {
    Execute(kAddMessageStatus, {std::int64_t{id}, std::int64_t{messageID}, std::int64_t{status}, Stamp(statusTime)});
    return true;
  } catch (const odbc::Error& e) {
    // The cache is reset so the next id is read from the table again.
    nextStatusID_ = -1;
    DoCriticalError("An error occurred while adding the status (" + MessageStatusText(status) +
                    ") to the message with MessageId (" + std::to_string(messageID) + ") in the MessageStatus table: " +
                    "\r\n" + e.what());
    return false;
  }
}

bool TdmDatabase::SetRefID(int32_t messageID, int32_t refID) {
  TLockGuard lock(dbMutex_);
  return SetRefIDLocked(messageID, refID);
}

bool TdmDatabase::SetRefIDLocked(int32_t messageID, int32_t refID) {
  std::string reference = std::to_string(refID);
  try {
    // The reference moves: rows still holding "42" become "OLD42", then the message's row gets
    // "42", so a lookup by reference finds only its newest holder.
    Execute("UPDATE OutgoingMessages SET RefID=? WHERE RefID=?;", {"OLD" + reference, reference});
    Execute("UPDATE OutgoingMessages SET RefID=? WHERE MessageID=?;", {reference, std::int64_t{messageID}});
    return true;
  } catch (const odbc::Error& e) {
    DoCriticalError("An error occured while setting reference id (" + reference + ") on message with id (" +
                    std::to_string(messageID) + ") in OutgoingMessages table:" + "\r\n" + e.what());
    return false;
  }
}

bool TdmDatabase::SetRefIDAndStatus(int32_t messageID, int32_t refID, int32_t status) {
  TLockGuard lock(dbMutex_);
  return InOneTransactionLocked([&]() REQUIRES(dbMutex_) {
    // The status is updated only after the reference was set, and both commit together.
    return SetRefIDLocked(messageID, refID) && UpdateStatusLocked(messageID, refID, status);
  });
}

int32_t TdmDatabase::MaxPlusOne(const std::string& sql, const char* column, const std::string& failure) {
  try {
    // The result is max plus one from the first row. An empty failure text keeps the error
    // unreported; -1 is returned either way.
    return Int(Query(sql), 0, column) + 1;
  } catch (const odbc::Error& e) {
    if (!failure.empty()) DoCriticalError(failure + e.what());
    return -1;
  }
}

int32_t TdmDatabase::NextMessageID() {
  TLockGuard lock(dbMutex_);
  int32_t id = MaxPlusOne(kMaxIDInOutMsg, "maxID",
                          "An error occurred while retrieving max id data from the table OutgoingMessages:\r\n");
  if (id < 0) return -1;
  // An id handed out but not yet inserted still counts as taken.
  lastMessageID_ = std::max(id, lastMessageID_ + 1);
  return lastMessageID_;
}

int32_t TdmDatabase::NextGroupID() {
  TLockGuard lock(dbMutex_);
  int32_t id = MaxPlusOne(kMaxIDInOutMsg, "maxGroupID",
                          "An error occurred while retrieving max id data from OutgoingMessages table:\r\n");
  if (id < 0) return -1;
  // Group ids follow the same rule as message ids.
  lastGroupID_ = std::max(id, lastGroupID_ + 1);
  return lastGroupID_;
}

int32_t TdmDatabase::CachedNextId(int32_t& cache, const std::string& sql, const std::string& failure) {
  // Only the first call reads the table; later ids are counted on in memory. Rows added by others
  // are not seen until a failure, Connect or Reconnect resets the cache to -1.
  if (cache < 0) {
    int32_t id = MaxPlusOne(sql, "maxID", failure);
    if (id < 0) return -1;
    cache = id;
    return cache;
  }
  return ++cache;
}

int32_t TdmDatabase::NextIncomingID() {
  TLockGuard lock(dbMutex_);
  return NextIncomingIDLocked();
}

int32_t TdmDatabase::NextIncomingIDLocked() {
  return CachedNextId(nextIncomingID_, kMaxIDInIncoMsg,
                      "An error occurred while retrieving max id data from the table IncommingMessages:\r\n");
}

int32_t TdmDatabase::NextStatusID() {
  TLockGuard lock(dbMutex_);
  return NextStatusIDLocked();
}

int32_t TdmDatabase::NextStatusIDLocked() {
  return CachedNextId(nextStatusID_, kMaxIDInSta,
                      "An error occurred while retrieving max id data from the table MessageStatus:\r\n");
}

int32_t TdmDatabase::NextOutgoingRowID() {
  TLockGuard lock(dbMutex_);
  return NextOutgoingRowIDLocked();
}

int32_t TdmDatabase::NextOutgoingRowIDLocked() {
  // Cached like CachedNextId, but the value comes from the top row by ID DESC, with 0 for an empty
  // table. An error is not reported here; InsertOutgoingRow throws on the -1.
  if (nextOutgoingRowID_ >= 0) return ++nextOutgoingRowID_;
  try {
    odbc::Rows rows = Query("SELECT ID FROM OutgoingMessages ORDER BY ID DESC;", {}, 2);
    nextOutgoingRowID_ = rows.Empty() ? 0 : Int(rows, 0, "ID") + 1;
    return nextOutgoingRowID_;
  } catch (const odbc::Error&) {
    return -1;
  }
}

bool TdmDatabase::GetOutgoingMessage(int32_t messageID, TOutgoingMessage& message, bool withBody) {
  TLockGuard lock(dbMutex_);
  try {
    odbc::Rows rows =
        Query(withBody ? kGetOutgoingMessages : kGetOutgoingMessageWithoutBody, {std::int64_t{messageID}}, 2);
    if (rows.Count() != 1) return false;
    // The caller's ID is kept; only the other fields come from the row.
    int32_t id = message.ID;
    message = MessageFromRow(rows, 0, withBody);
    message.ID = id;
    return true;
  } catch (const odbc::Error& e) {
    DoCriticalError("An error occurred while attempting to retrieve the outgoing message with id (" +
                    std::to_string(messageID) + "):" + "\r\n" + e.what());
    return false;
  }
}

void TdmDatabase::GetOutgoingMessages(const std::string& idList, TOutgoingMessageArr& messages) {
  messages.clear();
  TLockGuard lock(dbMutex_);
  if (!db_->IsOpen()) return;
  odbc::Params ids;
  std::string marks;
  // The loop runs to size inclusive, so the text after the last comma is parsed too. An empty list
  // or a trailing comma makes an empty item, which refuses the whole list. Example: "3, 5,7" gives
  // ids 3, 5 and 7 with marks "?,?,?".
  for (size_t at = 0; at <= idList.size();) {
    size_t comma = idList.find(',', at);
    if (comma == std::string::npos) comma = idList.size();
    std::optional<int32_t> id = ParseId(Trim(idList.substr(at, comma - at)));
    if (!id) {
      if (log_) log_("Refused a resend list that is not message ids separated by commas", llWarning, idList);
      return;
    }
    ids.emplace_back(std::int64_t{*id});
    marks += marks.empty() ? "?" : ",?";
    at = comma + 1;
  }
  try {
    // One placeholder per id; ids not in the table are simply missing from the result.
    odbc::Rows rows = Query("SELECT * FROM OutgoingMessages WHERE MessageID IN (" + marks + ");", ids);
    for (size_t i = 0; i < rows.Count(); ++i) {
      TOutgoingMessage m = MessageFromRow(rows, i);
      // These columns are trimmed because fixed-width columns may pad them.
      m.RefID = RefIdOf(Trim(rows.Text(i, "RefID")));
      m.PhoneNumber = Trim(m.PhoneNumber);
      m.MailCommands = Trim(m.MailCommands);
      messages.push_back(std::move(m));
    }
  } catch (const odbc::Error&) {
    // A failed read leaves the list empty and is not reported.
    messages.clear();
  }
}

// ---- Commands, users and groups ----

template <class TRow>
bool TdmDatabase::ReadRows(const char* sql, TRow (*fromRow)(const odbc::Rows&, size_t), std::vector<TRow>& out) {
  TLockGuard lock(dbMutex_);
  return ReadRowsLocked(sql, fromRow, out);
}

template <class TRow>
bool TdmDatabase::ReadRowsLocked(const char* sql, TRow (*fromRow)(const odbc::Rows&, size_t),
                                 std::vector<TRow>& out) {
  // out is emptied first and stays empty on failure or when the connection is closed.
  out.clear();
  if (!db_->IsOpen()) return false;
  try {
    odbc::Rows rows = Query(sql);
    for (size_t i = 0; i < rows.Count(); ++i) out.push_back(fromRow(rows, i));
    return true;
  } catch (const odbc::Error&) {
    out.clear();
    return false;
  }
}

bool TdmDatabase::ReloadCommands() {
  TCommands loaded;
  // Newest first: FindCommand takes the first match, so the newest command with an alias wins.
  if (!ReadRows("SELECT * FROM Commands  ORDER BY createdDateTime DESC;", CommandFromRow, loaded)) return false;
  // The list is replaced under listsMutex_ only after a complete read; a failed read keeps the old
  // list.
  TLockGuard lists(listsMutex_);
  commands_ = std::move(loaded);
  return true;
}

bool TdmDatabase::ReloadUsers() {
  TUsers loaded;
  // Lowest userId first, so FindUser returns the lowest id among users sharing an alias.
  if (!ReadRows("SELECT * FROM Users ORDER BY userId ASC", UserFromRow, loaded)) return false;
  TLockGuard lists(listsMutex_);
  users_ = std::move(loaded);
  return true;
}

// Fills every group's member ids; false when any group's read fails.
bool TdmDatabase::ReadGroupMembers(TGroups& groups) {
  bool complete = true;
  for (TGroup& g : groups) {
    // A group whose read fails is skipped, and the remaining groups are still filled.
    try {
      odbc::Rows rows = Query("SELECT userId FROM GroupRef WHERE groupId=?;", {std::int64_t{g.groupId}});
      for (size_t i = 0; i < rows.Count(); ++i) g.userIds.push_back(Int(rows, i, "userId"));
    } catch (const odbc::Error&) {
      complete = false;
    }
  }
  return complete;
}

bool TdmDatabase::ReloadGroups() {
  TGroups loaded;
  {
    TLockGuard lock(dbMutex_);  // the groups and their members in one read
    if (!ReadRowsLocked("SELECT * FROM Groups ORDER BY groupId DESC", GroupFromRow, loaded)) return false;
    // A group without its members is no complete group: keep the old list.
    if (!ReadGroupMembers(loaded)) return false;
  }
  TLockGuard lists(listsMutex_);
  groups_ = std::move(loaded);
  return true;
}

bool TdmDatabase::IsCommandAlias(const std::string& alias) {
  TSharedLockGuard lists(listsMutex_);
  // Rows with the alias "*" are wildcards, not aliases.
  for (const TCommand& c : commands_)
    if (c.commandAlias != "*" && SameAlias(c.commandAlias, alias)) return true;
  return false;
}

bool TdmDatabase::IsUserAlias(const std::string& alias) {
  TSharedLockGuard lists(listsMutex_);
  for (const TUser& u : users_)
    if (u.userAlias != "*" && SameAlias(u.userAlias, alias)) return true;
  return false;
}

bool TdmDatabase::IsGroupAlias(const std::string& alias) {
  TSharedLockGuard lists(listsMutex_);
  for (const TGroup& g : groups_)
    if (g.groupAlias != "*" && SameAlias(g.groupAlias, alias)) return true;
  return false;
}

TCommand TdmDatabase::FindCommand(const std::string& alias) {
  TSharedLockGuard lists(listsMutex_);
  for (const TCommand& c : commands_)
    if (SameAlias(c.commandAlias, alias)) return c;
  return {};
}

TUser TdmDatabase::FindUser(const std::string& alias) {
  // "" and "*" never find a user; a default TUser is returned when none matches.
  if (alias.empty() || alias == "*") return {};
  TSharedLockGuard lists(listsMutex_);
  for (const TUser& u : users_)
    if (SameAlias(u.userAlias, alias)) return u;
  return {};
}

TGroup TdmDatabase::FindGroup(const std::string& alias) {
  if (alias.empty() || alias == "*") return {};
  TSharedLockGuard lists(listsMutex_);
  for (const TGroup& g : groups_)
    if (SameAlias(g.groupAlias, alias)) return g;
  return {};
}

TUser TdmDatabase::FindUserById(int32_t userId) {
  TSharedLockGuard lists(listsMutex_);
  for (const TUser& u : users_)
    if (u.userId == userId) return u;
  return {};
}

void TdmDatabase::GetGroupUsers(const TGroup& group, TUsers& users) {
  users.clear();
  // An id with no user in the cached list adds a default TUser in its place.
  for (int32_t id : group.userIds) users.push_back(FindUserById(id));
}

void TdmDatabase::GetWildcardCommands(TCommands& commands) {
  // Read from the database, not the cached lists; on failure the list is empty.
  ReadRows("SELECT * FROM Commands WHERE commandAlias='*'", CommandFromRow, commands);
}

void TdmDatabase::GetWildcardUsers(TUsers& users) {
  ReadRows("SELECT * FROM Users WHERE userAlias='*'", UserFromRow, users);
}

void TdmDatabase::GetWildcardGroups(TGroups& groups) {
  TLockGuard lock(dbMutex_);  // the groups and their members in one read
  if (!ReadRowsLocked("SELECT * FROM Groups WHERE groupAlias='*'", GroupFromRow, groups)) return;
  // One group whose members could not be read empties the whole result.
  if (!ReadGroupMembers(groups)) groups.clear();
}

TUsers TdmDatabase::CopyUsers() {
  TSharedLockGuard lists(listsMutex_);
  return users_;
}

bool TdmDatabase::CheckCommandPermission(const TCommand& command, const std::string& phoneNumber) {
  // -1 lets anyone run the command, 1 allows only users listed in CommandPermissions, and any
  // other value allows nobody.
  if (command.permissionState == -1) return true;
  if (command.permissionState != 1) return false;
  const TUser* sender = nullptr;
  // A copy is used so listsMutex_ is not held while dbMutex_ is taken.
  TUsers users = CopyUsers();
  for (const TUser& u : users) {
    TPhoneNumberList numbers = ExtractPhoneNumbers(u.userPhone, false, false);
    // Only each user's first number counts, and when several users hold it, the last one wins.
    if (!numbers.empty() && numbers.front() == phoneNumber) sender = &u;
  }
  if (sender == nullptr) return false;
  TLockGuard lock(dbMutex_);
  try {
    // One row is enough to grant the permission.
    return !Query("SELECT * FROM CommandPermissions WHERE commandId=? AND userId=?;",
                      {std::int64_t{command.commandId}, std::int64_t{sender->userId}}, 1)
                .Empty();
  } catch (const odbc::Error& e) {
    DoCriticalError("An error occurred while retrieving command permissions for command: " + command.commandAlias +
                    "(id: " + std::to_string(command.commandId) + ")" + "\r\n" +
                    "An exception was cast with the following message:" + "\r\n" + e.what());
    return false;
  }
}

bool TdmDatabase::UpdateCommandExecution(const TCommand& command, const std::string& phoneNumber, std::time_t time,
                                         const std::string& message, const std::string& outcome) {
  TLockGuard lock(dbMutex_);
  try {
    Execute(
        "UPDATE Commands SET lastExecutionTime=?,lastExecutionPhone=?,lastExecutionMessage=?,lastExecutionReturnVal=? "
        "WHERE commandId = ?;",
        {Stamp(time), phoneNumber, message, outcome, std::int64_t{command.commandId}});
    return true;
  } catch (const odbc::Error&) {
    // The failure is not reported; it shows only in the return value.
    return false;
  }
}
