#pragma once
// The service's only gate to the database: received SMS, outgoing messages and
// their status history, the ids of new rows, and the loaded lists of commands,
// users and groups with their lookups.
//
// Every operation may be called from any thread. Statements, the id caches and
// the connection are serialised by one lock, so an id and the insert that uses
// it are one step; the loaded lists have a lock of their own, and a reload
// swaps a complete new list in, so a lookup never sees a half-read list. An
// operation that runs another with the connection's lock held calls its
// private ...Locked form, which expects the lock.
// Values always reach the database as bound parameters.
//
// Failures never leave an operation as an exception: they are reported as
// "Database: Critical error" (level 2, the failure's sentence and text as
// details) where the operation reports, and the operation returns its failure
// value.
//
// A failure that means the connection is gone (platform::odbc::ConnectionLost,
// SQLite's full disk and I/O errors among them), and a transaction the
// database ended by itself, are logged once; the connection is closed so every
// later statement fails at once, and Reconnect, which the owner calls at a
// short interval, opens a new one once the database takes writes again; its
// return is logged once as well.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Odbc.h"
#include "uKavreloUtils.h"
#include "uLogProc.h"
#include "uSettings.h"
#include "uThreadAnnotations.h"

// One row of OutgoingMessages.
struct TOutgoingMessage {
  int32_t ID = 0;
  int32_t MessageID = 0;  // shared by all parts sent for it
  int32_t RefID = -1;     // the network's reference of the last send; -1 when none
  std::string FromAddress;
  std::string PhoneNumber;
  std::string Body;
  int32_t SequenceCriteria = 0;
  int32_t GroupID = 0;      // shared by all rows made from one mail
  int32_t IndexNumber = 0;  // the recipient's index within that mail
  int32_t Status = 0;
  std::time_t StatusTime = 0;
  std::string MailCommands;  // the no-response keyword found in the mail, if any
};
using TOutgoingMessageArr = std::vector<TOutgoingMessage>;

// What became of a write.
enum class TStoreResult {
  Stored,
  Refused,  // can never be stored as it is (a value longer than its column)
  Failed,   // may pass on a retry (the database unreachable, busy or refusing writes)
};

class TdmDatabase {
 public:
  // Reports go to `log`, which the owner keeps alive as long as this module.
  explicit TdmDatabase(TLogProc log);
  ~TdmDatabase();
  TdmDatabase(const TdmDatabase&) = delete;
  TdmDatabase& operator=(const TdmDatabase&) = delete;

  // ---- Connection ----

  // Opens the connection (the stored ConnectionString, native or ADO form).
  // False, with a critical error, when it cannot be opened. Either way the
  // kept ids are forgotten.
  // `origin` (when not empty) follows the driver's text in that report: where
  // the connection string comes from.
  bool Connect(const std::string& connectionString, const std::string& origin = {}) EXCLUDES(dbMutex_);
  // Whether the connected database takes writes to its tables, tried in a
  // transaction that is rolled back: false, with a critical error naming
  // `what` and the database's reason (a missing table, a read-only file, a
  // login without the right), when it does not.
  bool CheckWritable(const std::string& what) EXCLUDES(dbMutex_);
  void Disconnect() EXCLUDES(dbMutex_);
  bool IsConnected() EXCLUDES(dbMutex_);

  // True from a failure that showed the connection gone until Reconnect
  // opened a new one.
  bool ConnectionLost() const { return lost_.load(); }
  // While the connection is lost: opens a new one from the connection string
  // of Connect (the login bounded by kReconnectLoginTimeout), checks it with a
  // read and with a write that is rolled back, and puts it in place. True when the connection came back with this
  // call. The other operations keep running meanwhile (they fail at once).
  bool Reconnect() EXCLUDES(reconnectMutex_, dbMutex_);
  // Runs a cheap read, so a connection that died while nothing used it is
  // noticed; false when it failed (a lost connection is then marked and logged).
  bool CheckConnection() EXCLUDES(dbMutex_);
  static constexpr int kReconnectLoginTimeout = 5;  // seconds

  // ---- Messages ----

  // Stores a received SMS with the next incoming id and now as its receive
  // time. A text longer than its column (PhoneNumber 20, Body 255,
  // ServiceCenterTimeStamp 50 characters where the database holds it to that)
  // is cut to fit, and the whole text logged as a warning. Failed when it
  // could not be stored (reported); the caller then keeps the SMS.
  TStoreResult AddIncomingMessage(const std::string& phoneNumber, const std::string& body,
                                  const std::string& serviceCenterTimeStamp) EXCLUDES(dbMutex_);

  // How many received SMS with this sender, text and service-centre time
  // stamp are stored, as AddIncomingMessage stores them (cut to fit
  // included); -1 (reported) when the database could not be asked.
  int CountIncomingMessages(const std::string& phoneNumber, const std::string& body,
                            const std::string& serviceCenterTimeStamp) EXCLUDES(dbMutex_);

  // Stores one outgoing row; its ID is always the next row id, whatever the
  // record holds. With LogAllMessagesStatuses on, a stored row also gets its
  // first history row. True when stored.
  bool AddOutgoingMessage(TOutgoingMessage message) EXCLUDES(dbMutex_);
  // Stores the rows of one mail, each with its first history row when
  // LogAllMessagesStatuses is on, in one transaction: all of them or, on any
  // failure (reported), none. Each row's ID is set to the row id it got.
  TStoreResult AddOutgoingMessages(TOutgoingMessageArr& messages) EXCLUDES(dbMutex_);
  // The same for rows that all carry one text: each is stored with Body as
  // its Body, whatever the record holds, so a long text is held once however
  // many recipients it has.
  TStoreResult AddOutgoingMessages(TOutgoingMessageArr& messages, const std::string& Body) EXCLUDES(dbMutex_);

  // Removes the rows of one mail that was not taken after all, by their
  // MessageIDs (unique), with their history rows, in one transaction: all of
  // them or, on a failure (reported), none.
  bool RemoveOutgoingMessages(const TOutgoingMessageArr& messages) EXCLUDES(dbMutex_);

  // The MessageID of the one row that holds the reference; 0 when none or
  // more than one does, or on failure.
  int32_t GetMessageIDByRefID(int32_t refID) EXCLUDES(dbMutex_);

  // A copy of GlobalSettings; when AllowSettingInMails is on and the mail
  // commands hold NoResponseMail (not empty, exact case), the copy has
  // SendMessageOnSendt, SendMessageOnacknowledgment and SendMessageOnError off.
  TSettings GetMailSettings(const std::string& mailCommands);
  // GetMailSettings of the message's stored MailCommands; the plain copy when
  // the message is not found exactly once.
  TSettings GetMailSettingsForMessage(int32_t messageID) EXCLUDES(dbMutex_);

  // Sets Status and StatusTime (now) of the message; a negative id is looked
  // up by the reference. With LogAllMessagesStatuses on, adds a history row,
  // but only when a stored row was updated; row and history row in one
  // transaction. False when a statement failed (reported, nothing written);
  // running it again then does no harm.
  bool UpdateStatus(int32_t messageID, int32_t refID, int32_t status) EXCLUDES(dbMutex_);
  // The statuses of the message's history rows, oldest first; false on
  // failure (reported).
  bool GetMessageHistory(int32_t messageID, std::vector<int32_t>& statuses) EXCLUDES(dbMutex_);
  // Adds a history row (time 0 means now); false on failure (reported).
  bool AddMessageStatus(int32_t messageID, int32_t status, std::time_t statusTime = 0) EXCLUDES(dbMutex_);
  // Gives the message the reference; every earlier holder of it gets "OLD" in
  // front (17 becomes OLD17), since the modem reuses references. False on
  // failure (reported).
  bool SetRefID(int32_t messageID, int32_t refID) EXCLUDES(dbMutex_);
  // SetRefID, then UpdateStatus, in one transaction; false when either
  // failed (nothing written).
  bool SetRefIDAndStatus(int32_t messageID, int32_t refID, int32_t status) EXCLUDES(dbMutex_);

  // New ids: the largest present plus one, queried at each call; never an id
  // this module handed out before, so parallel mails never share one. -1 on
  // failure (reported).
  int32_t NextMessageID() EXCLUDES(dbMutex_);
  int32_t NextGroupID() EXCLUDES(dbMutex_);
  // Kept between calls after the first query (forgotten by Connect and after
  // a failed insert). The first row id of OutgoingMessages is 0, every other
  // first id 1. -1 on failure.
  int32_t NextIncomingID() EXCLUDES(dbMutex_);
  int32_t NextOutgoingRowID() EXCLUDES(dbMutex_);
  int32_t NextStatusID() EXCLUDES(dbMutex_);

  // Fills the record (all but ID) from the message's row when exactly one
  // row has that MessageID; leaves it untouched otherwise. True when filled.
  // Without the body, Body is left empty: a notice that does not quote the
  // mail's text need not read all of it.
  bool GetOutgoingMessage(int32_t messageID, TOutgoingMessage& message, bool withBody = true) EXCLUDES(dbMutex_);
  // The rows of a comma-separated list of message ids (from the console's
  // resend command), in the database's order. A list that is not decimal ids
  // separated by commas is refused and logged, and gives no rows; so does a
  // failure.
  void GetOutgoingMessages(const std::string& idList, TOutgoingMessageArr& messages) EXCLUDES(dbMutex_);

  // Reports "Database: Critical error" with the text as details.
  void DoCriticalError(const std::string& text) EXCLUDES(lastFailureMutex_);
  // The text of the last failure reported, the database's reason in it.
  std::string LastFailure() EXCLUDES(lastFailureMutex_);

  // ---- Commands, users and groups ----

  // Reload a list from the database. On failure (or without a connection) the
  // old list is kept and the result is false, so the caller can try again.
  bool ReloadCommands() EXCLUDES(dbMutex_, listsMutex_);
  bool ReloadUsers() EXCLUDES(dbMutex_, listsMutex_);
  bool ReloadGroups() EXCLUDES(dbMutex_, listsMutex_);

  // True when a loaded object's alias equals the alias (letters A to Z
  // without regard to case) and is not "*".
  bool IsCommandAlias(const std::string& alias) EXCLUDES(listsMutex_);
  bool IsUserAlias(const std::string& alias) EXCLUDES(listsMutex_);
  bool IsGroupAlias(const std::string& alias) EXCLUDES(listsMutex_);

  // The first loaded object in list order with the alias (copies: a reload
  // never changes what a caller holds); an empty object when none. FindUser
  // and FindGroup do not search for "" or "*".
  TCommand FindCommand(const std::string& alias) EXCLUDES(listsMutex_);
  TUser FindUser(const std::string& alias) EXCLUDES(listsMutex_);
  TGroup FindGroup(const std::string& alias) EXCLUDES(listsMutex_);
  TUser FindUserById(int32_t userId) EXCLUDES(listsMutex_);
  // One user per member id, in order; an empty user for an id without one.
  void GetGroupUsers(const TGroup& group, TUsers& users) EXCLUDES(listsMutex_);

  // The "*" rows, read from the database at each call; empty on failure.
  void GetWildcardCommands(TCommands& commands) EXCLUDES(dbMutex_);
  void GetWildcardUsers(TUsers& users) EXCLUDES(dbMutex_);
  void GetWildcardGroups(TGroups& groups) EXCLUDES(dbMutex_);

  // Whether the sender may run the command: permissionState -1 everyone; 1 the
  // users listed in CommandPermissions, the sender being the last loaded user
  // whose first phone number equals it; anything else nobody.
  bool CheckCommandPermission(const TCommand& command, const std::string& phoneNumber) EXCLUDES(dbMutex_);
  // Records a run in the command's row (the loaded list is not changed).
  bool UpdateCommandExecution(const TCommand& command, const std::string& phoneNumber, std::time_t time,
                              const std::string& message, const std::string& outcome) EXCLUDES(dbMutex_);

 private:
  // The statements of one row, with body as its Body, and its history row;
  // throws on failure.
  void InsertOutgoingRow(TOutgoingMessage& message, const std::string& body, bool withHistory) REQUIRES(dbMutex_);
  // body: the one Body of all the rows; null: each row's own.
  TStoreResult StoreOutgoingRows(TOutgoingMessageArr& messages, const std::string* body) EXCLUDES(dbMutex_);
  int32_t MaxPlusOne(const std::string& sql, const char* column, const std::string& failure) REQUIRES(dbMutex_);
  int32_t CachedNextId(int32_t& cache, const std::string& sql, const std::string& failure) REQUIRES(dbMutex_);
  bool ReadGroupMembers(TGroups& groups) REQUIRES(dbMutex_);
  // The connection's statements: a failure that shows the connection gone
  // marks it lost before it is passed on.
  std::int64_t Execute(const std::string& sql, const platform::odbc::Params& params = {}) REQUIRES(dbMutex_);
  platform::odbc::Rows Query(const std::string& sql, const platform::odbc::Params& params = {},
                             std::int64_t maxRows = 0) REQUIRES(dbMutex_);
  void NoteFailure(const platform::odbc::Error& e) REQUIRES(dbMutex_);
  // Logs the loss once and closes the connection: every later statement
  // fails at once until Reconnect puts a new one in place.
  void MarkLost(const std::string& why) REQUIRES(dbMutex_);
  TUsers CopyUsers() EXCLUDES(listsMutex_);
  // Runs one query and turns every row into an object; false (and `out`
  // empty) without a connection or on an error.
  template <class TRow>
  bool ReadRows(const char* sql, TRow (*fromRow)(const platform::odbc::Rows&, size_t), std::vector<TRow>& out)
      EXCLUDES(dbMutex_);
  template <class TRow>
  bool ReadRowsLocked(const char* sql, TRow (*fromRow)(const platform::odbc::Rows&, size_t), std::vector<TRow>& out)
      REQUIRES(dbMutex_);
  // The public operations of the same names, with dbMutex_ held.
  int32_t GetMessageIDByRefIDLocked(int32_t refID) REQUIRES(dbMutex_);
  bool UpdateStatusLocked(int32_t messageID, int32_t refID, int32_t status) REQUIRES(dbMutex_);
  // Runs Write in one transaction: committed when it returns true, rolled
  // back when it returns false (its statements report their own errors).
  bool InOneTransactionLocked(const std::function<bool()>& Write) REQUIRES(dbMutex_);
  bool AddMessageStatusLocked(int32_t messageID, int32_t status, std::time_t statusTime) REQUIRES(dbMutex_);
  bool SetRefIDLocked(int32_t messageID, int32_t refID) REQUIRES(dbMutex_);
  int32_t NextIncomingIDLocked() REQUIRES(dbMutex_);
  int32_t NextOutgoingRowIDLocked() REQUIRES(dbMutex_);
  int32_t NextStatusIDLocked() REQUIRES(dbMutex_);

  TLogProc log_;
  // Connection, id caches, handed-out ids. This module never takes it twice
  // (the ...Locked forms); it stays recursive so that a way back in through a
  // report made with it held (the log's handlers) cannot deadlock.
  TRecursiveMutex dbMutex_;
  // Replaced whole by Reconnect; never null.
  std::unique_ptr<platform::odbc::Connection> db_ GUARDED_BY(dbMutex_) PT_GUARDED_BY(dbMutex_);
  std::string connectionString_ GUARDED_BY(dbMutex_);  // of the last Connect, for Reconnect
  std::atomic<bool> lost_{false};
  TMutex lastFailureMutex_;
  std::string lastFailure_ GUARDED_BY(lastFailureMutex_);
  std::chrono::steady_clock::time_point lostAt_ GUARDED_BY(dbMutex_);
  // Failures while the connection is lost: counted, not logged one by one.
  std::atomic<long> failedWhileLost_{0};
  TMutex reconnectMutex_ ACQUIRED_BEFORE(dbMutex_);  // one Reconnect at a time
  int32_t nextIncomingID_ GUARDED_BY(dbMutex_) = -1;
  int32_t nextOutgoingRowID_ GUARDED_BY(dbMutex_) = -1;
  int32_t nextStatusID_ GUARDED_BY(dbMutex_) = -1;
  int32_t lastMessageID_ GUARDED_BY(dbMutex_) = 0;  // the largest MessageID handed out
  int32_t lastGroupID_ GUARDED_BY(dbMutex_) = 0;    // the largest GroupID handed out

  TSharedMutex listsMutex_;  // the three loaded lists
  TCommands commands_ GUARDED_BY(listsMutex_);
  TUsers users_ GUARDED_BY(listsMutex_);
  TGroups groups_ GUARDED_BY(listsMutex_);
};
