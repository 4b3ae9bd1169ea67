/*
 * Implements the console's database module over one shared ODBC connection. Reads go through Read,
 * which reopens a connection marked lost (FLost) and retries a query once if the first failure
 * reports a dropped connection. Refreshes and loads wrap Read and turn failures into a false
 * result with a Msg text. Writes go through Write, which runs a lambda of statements in one
 * transaction and marks the connection lost when the rollback fails or the failure reports a drop.
 * A new id is read as the largest present id plus one before the insert's transaction begins.
 */
#include "uDmGUIDatabase.h"

#include <algorithm>
#include <functional>

#include "uDateTime.h"
#include "uDbRows.h"
#include "uSettings.h"

namespace odbc = platform::odbc;

namespace {

// Reads every column; the grid finds the columns by name.
const std::string kSelectInbox = "SELECT * FROM IncommingMessages ORDER BY ReceiveTimeStamp DESC";
// The outbox reads the columns its page and viewer show (a grid of a hundred
// thousand rows reads a third faster than with every column).
const std::string kSelectOutbox =
    "SELECT ID, MessageID, FromAddress, PhoneNumber, Body, Status, StatusTime, MailCommands FROM OutgoingMessages "
    "ORDER BY StatusTime DESC";
// Newest first, the order LoadedCommands keeps.
const std::string kSelectCommands = "SELECT * FROM Commands  ORDER BY createdDateTime DESC";
const std::string kSelectUsers = "SELECT * FROM Users ORDER BY userId ASC";
const std::string kSelectGroups = "SELECT * FROM Groups ORDER BY groupId DESC";
// The three id queries sort in descending order, so their first row holds the largest id, which is
// the only value NextId uses.
const std::string kSelectCommandIds = "SELECT commandId FROM Commands ORDER BY commandId DESC";
const std::string kSelectGroupIds = "SELECT groupId FROM Groups ORDER BY groupId DESC";
const std::string kSelectUserIds = "SELECT userId FROM Users ORDER BY userId DESC";
// Unordered; used only to prove the table exists and to scan aliases in AliasExists.
const std::string kSelectAliases = "SELECT commandAlias FROM Commands";

// Ids go into one IN list at most this many at a time (drivers limit the
// number of parameters of one statement).
constexpr size_t kIdsPerStatement = 500;

// The creation time of a new row.
odbc::DateTime Now() { return odbc::DateTime{NowText()}; }

// The boolean columns are written as integers 1 and 0.
std::int64_t Flag(bool value) { return value ? 1 : 0; }

// "(?,?,?)" for n parameters.
std::string Placeholders(size_t n) {
  // For n = 3, the result is "(?,?,?)"; n = 0 would give "()", but ExecuteForIds never asks for
  // that.
  std::string text = "(";
  for (size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ",?";
  return text + ")";
}

// Runs "<head> (?,...)" over the ids, in slices.
void ExecuteForIds(odbc::Connection& db, const std::string& head, const std::vector<int32_t>& ids) {
  // Example: 1200 ids run as slices of 500, 500 and 200; an empty list runs no statement at all.
  for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const size_t n = std::min(kIdsPerStatement, ids.size() - start);
    odbc::Params params;
    params.reserve(n);
    for (size_t i = 0; i < n; ++i) params.emplace_back(std::int64_t{ids[start + i]});
    // For instance, "DELETE FROM IncommingMessages WHERE ID IN (?,?);" for a slice of two ids.
    db.Execute(head + " " + Placeholders(n) + ";", params);
  }
}

}  // namespace

TDmGUIDatabase::TDmGUIDatabase() = default;
TDmGUIDatabase::~TDmGUIDatabase() = default;

// ---------------------------------------------------------------- connection

bool TDmGUIDatabase::Connect() {
  // The cached grid rows are dropped, and FLost is reset so that Reconnect does not reopen
  // anything until a real drop is seen.
  queryInbox = {};
  queryOutbox = {};
  FLost = false;
  try {
    // Closing first lets a later Connect switch to whatever string is stored at that time.
    sharedConnection.Close();
    sharedConnection.Open(GlobalSettings.ConnectionString);
    return true;
  } catch (const odbc::Error&) {
    // The connection stays closed and FLost stays false, so every later operation reports that
    // there is no connection until a Connect succeeds.
    return false;
  }
}

bool TDmGUIDatabase::IsConnected() const { return sharedConnection.IsOpen(); }

bool TDmGUIDatabase::Reconnect() {
  if (IsConnected()) return true;
  if (!FLost) return false;  // never connected, or closed on purpose
  try {
    sharedConnection.Open(GlobalSettings.ConnectionString);
  } catch (const odbc::Error&) {
    return false;  // the server is still away: the next use tries again
  }
  // FLost is cleared only once the open has succeeded; after a failure it stays set, so the next
  // call tries again.
  FLost = false;
  return true;
}

bool TDmGUIDatabase::ConnectionLost(const odbc::Error& failure) {
  // A failure that is not a drop leaves the connection open and unmarked.
  if (!failure.ConnectionLost()) return false;
  sharedConnection.Close();
  FLost = true;
  return true;
}

odbc::Rows TDmGUIDatabase::Read(const std::string& sql, const odbc::Params& params, std::int64_t maxRows) {
  // The thrown error carries the kNotConnected text that callers show.
  if (!Reconnect()) throw odbc::Error(kNotConnected);
  try {
    return sharedConnection.Query(sql, params, maxRows);
  } catch (const odbc::Error& failure) {
    // A server that restarted dropped the connection: one new one, one more try.
    if (!ConnectionLost(failure) || !Reconnect()) throw;
  }
  // The second attempt is outside the try, so its failure goes to the caller: one query runs at
  // most twice.
  return sharedConnection.Query(sql, params, maxRows);
}

bool TDmGUIDatabase::OpenDatasets() {
  // Each standing query is opened once to prove its table is there; the rows
  // themselves are read by the refreshes and loads.
  static const std::string* const kQueries[] = {&kSelectOutbox,     &kSelectInbox,    &kSelectCommands,
                                                &kSelectUsers,      &kSelectGroups,   &kSelectCommandIds,
                                                &kSelectGroupIds,   &kSelectAliases};
  // Fails at once when there is no connection, before any query runs.
  if (!Reconnect()) return false;
  try {
    // maxRows 1 keeps each probe to a single row; the first query that throws ends the loop.
    for (const std::string* sql : kQueries) Read(*sql, {}, 1);
    return true;
  } catch (const odbc::Error&) {
    return false;
  }
}

// ---------------------------------------------------------------- message lists

bool TDmGUIDatabase::RefreshMessages(const std::string& sql, odbc::Rows& rows, std::string& Msg) {
  // The rows are emptied and Msg is preset first, so every false return leaves empty rows and a
  // text; a failed read keeps kNotConnected.
  rows = {};
  Msg = kNotConnected;
  if (!Reconnect()) return false;
  try {
    rows = Read(sql);
  } catch (const odbc::Error&) {
    return false;
  }
  // An empty table is also reported as false, with kNoMessages.
  if (rows.Empty()) {
    Msg = kNoMessages;
    return false;
  }
  Msg.clear();
  return true;
}

bool TDmGUIDatabase::RefreshInbox(std::string& Msg) { return RefreshMessages(kSelectInbox, queryInbox, Msg); }
bool TDmGUIDatabase::RefreshOutbox(std::string& Msg) { return RefreshMessages(kSelectOutbox, queryOutbox, Msg); }

// ---------------------------------------------------------------- loaded lists

template <class TList, class TRead>
bool TDmGUIDatabase::LoadList(const std::string& sql, TList& list, TRead fromRow, const char* noRows,
                              std::string& Msg) {
  // Without a connection, the function returns before the list is touched, so the old list stays
  // as it was.
  Msg = kNotConnected;
  if (!Reconnect()) return false;
  odbc::Rows rows;
  try {
    rows = Read(sql);
  } catch (const odbc::Error&) {
    // After a failed read, the list is emptied and Msg keeps kNotConnected.
    list.clear();
    return false;
  }
  list.clear();
  if (rows.Empty()) {
    Msg = noRows;
    return false;
  }
  list.reserve(rows.Count());
  // fromRow builds one element from row i; an element is appended only once it has been fully
  // built.
  for (size_t i = 0; i < rows.Count(); ++i) list.push_back(fromRow(rows, i));
  Msg.clear();
  return true;
}

bool TDmGUIDatabase::LoadCommands(std::string& Msg) {
  return LoadList(
      kSelectCommands, LoadedCommands,
      [](const odbc::Rows& rows, size_t i) {
        // After CommandFromRow, lastExecutionReturnVal is set from that column's text in the same
        // row.
        TCommand command = CommandFromRow(rows, i);
        command.lastExecutionReturnVal = rows.Text(i, "lastExecutionReturnVal");
        return command;
      },
      kNoCommands, Msg);
}

bool TDmGUIDatabase::LoadUsers(std::string& Msg) { return LoadList(kSelectUsers, LoadedUsers, UserFromRow, kNoUsers, Msg); }

bool TDmGUIDatabase::LoadGroups(std::string& Msg) {
  // If the main read fails, LoadedGroups is whatever LoadList left, and Msg keeps LoadList's text.
  if (!LoadList(kSelectGroups, LoadedGroups, GroupFromRow, kNoGroups, Msg)) return false;
  try {
    for (TGroup& group : LoadedGroups) {
      // One query per group: n groups cost n + 1 reads, all through Read with its single retry.
      const odbc::Rows rows = Read("SELECT userId FROM GroupRef WHERE groupId=?;", {std::int64_t{group.groupId}});
      for (size_t i = 0; i < rows.Count(); ++i) group.userIds.push_back(static_cast<int32_t>(rows.Integer(i, "userId")));
    }
  } catch (const odbc::Error&) {
    // Msg stays empty. No group is kept: one whose members were not read
    // would be written back without them by the next edit.
    LoadedGroups.clear();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- ids

int32_t TDmGUIDatabase::NextId(const std::string& sql) {
  if (!Reconnect()) return -1;
  try {
    // Only row 0 is used; descending order makes it the largest id. Ids 7 and 3 give 8; an empty
    // table gives 1.
    const odbc::Rows rows = Read(sql, {}, 2);
    if (rows.Empty()) return 1;
    // The column is taken by the name of the first column rather than by a fixed name, so the same
    // code serves all three id queries.
    return static_cast<int32_t>(rows.Integer(0, rows.Columns()[0]) + 1);
  } catch (const odbc::Error&) {
    // Callers treat any id below 1 as a failure and write nothing.
    return -1;
  }
}

int32_t TDmGUIDatabase::NextCommandId() { return NextId(kSelectCommandIds); }
int32_t TDmGUIDatabase::NextUserId() { return NextId(kSelectUserIds); }
int32_t TDmGUIDatabase::NextGroupId() { return NextId(kSelectGroupIds); }

// ---------------------------------------------------------------- writes

bool TDmGUIDatabase::Write(const std::function<void(odbc::Connection&)>& statements) {
  // Reconnect runs first, so a lost connection is reopened before the transaction begins.
  if (!Reconnect()) return false;
  try {
    sharedConnection.BeginTransaction();
    statements(sharedConnection);
    // Commits only after every statement has run; the first throw skips the commit.
    sharedConnection.Commit();
    return true;
  } catch (const odbc::Error& failure) {
    // A rollback that failed closed the connection: opened again like a lost one.
    if (!sharedConnection.Rollback()) FLost = true;
    // Not run again: the caller reports the failure; its next reload reconnects.
    ConnectionLost(failure);
    return false;
  }
}

namespace {

// The rows are written whatever the state: the service reads them only while
// the state is 1, and a command switched to "anyone" and back keeps its users.
void InsertPermissions(odbc::Connection& db, int32_t commandId, const TUserIds& userIds) {
  // VALUES is positional: commandId first, then userId.
  for (int32_t userId : userIds)
    db.Execute("INSERT INTO CommandPermissions VALUES (?,?);", {std::int64_t{commandId}, std::int64_t{userId}});
}

void InsertMembers(odbc::Connection& db, int32_t groupId, const TUserIds& memberIds) {
  // VALUES is positional: groupId first, then userId.
  for (int32_t userId : memberIds)
    db.Execute("INSERT INTO GroupRef VALUES (?,?);", {std::int64_t{groupId}, std::int64_t{userId}});
}

}  // namespace

bool TDmGUIDatabase::AddCommand(const std::string& alias, const std::string& executable, const std::string& arguments,
                                int32_t startupState, int32_t permissionState, const TUserIds& permittedUserIds) {
  const int32_t id = NextCommandId();
  // The id is taken before Write, outside its transaction; -1 from a failed read stops the add.
  if (id < 1) return false;
  return Write([&](odbc::Connection& db) {
    // The seventh column is written as -1 and the last four as NULL; the creation time comes from
    // Now().
    db.Execute("INSERT INTO Commands VALUES (?,?,?,?,?,?,-1,?,NULL,NULL,NULL,NULL);",
               {std::int64_t{id}, alias, executable, arguments, std::int64_t{startupState},
                std::int64_t{permissionState}, Now()});
    // The permission rows go in the same transaction as the command, so both are written or
    // neither.
    InsertPermissions(db, id, permittedUserIds);
  });
}

bool TDmGUIDatabase::UpdateCommand(int32_t commandId, const std::string& alias, const std::string& executable,
                                   const std::string& arguments, int32_t startupState, int32_t permissionState,
                                   const TUserIds& permittedUserIds) {
  return Write([&](odbc::Connection& db) {
    // The SET list names permissionState before startupState, and the bound values follow that
    // same order.
    db.Execute("UPDATE Commands SET commandAlias=?,commandExecutable=?,commandArguments=?,permissionState=?,"
               "startupState=? WHERE commandId=?;",
               {alias, executable, arguments, std::int64_t{permissionState}, std::int64_t{startupState},
                std::int64_t{commandId}});
    // Deleting and reinserting replaces the permission list whole; an empty list leaves the
    // command with no permission rows.
    db.Execute("DELETE FROM CommandPermissions WHERE commandId=?;", {std::int64_t{commandId}});
    InsertPermissions(db, commandId, permittedUserIds);
  });
}

bool TDmGUIDatabase::DeleteCommand(int32_t commandId) {
  return Write([&](odbc::Connection& db) {
    db.Execute("DELETE FROM Commands WHERE commandId=?;", {std::int64_t{commandId}});
    db.Execute("DELETE FROM CommandPermissions WHERE commandId=?;", {std::int64_t{commandId}});
  });
}

bool TDmGUIDatabase::AddUser(const std::string& alias, const std::string& mail, const std::string& phone,
                             const std::string& name, bool smsOnSms, bool mailOnSms) {
  const int32_t id = NextUserId();
  if (id < 1) return false;
  // The lambda captures id by reference, and it is used only within this call.
  const bool added = Write([&](odbc::Connection& db) {
    db.Execute("INSERT INTO Users VALUES (?,?,?,?,?,?,?,?);",
               {std::int64_t{id}, alias, mail, phone, name, Now(), Flag(smsOnSms), Flag(mailOnSms)});
  });
  // Set only after a commit, so a failed add keeps the previous value.
  if (added) LastInsertedUserId = id;
  return added;
}

bool TDmGUIDatabase::UpdateUser(int32_t userId, const std::string& alias, const std::string& mail,
                                const std::string& phone, const std::string& name, bool smsOnSms, bool mailOnSms) {
  return Write([&](odbc::Connection& db) {
    db.Execute("UPDATE Users SET userAlias=?,userMail=?,userPhone=?,userName=?,smsOnSms=?,mailOnSms=? "
               "WHERE userId=?;",
               {alias, mail, phone, name, Flag(smsOnSms), Flag(mailOnSms), std::int64_t{userId}});
  });
}

bool TDmGUIDatabase::DeleteUser(int32_t userId) {
  return Write([&](odbc::Connection& db) {
    // The user's row, memberships and permissions go in one transaction.
    db.Execute("DELETE FROM Users WHERE userId=?;", {std::int64_t{userId}});
    db.Execute("DELETE FROM GroupRef WHERE userId=?;", {std::int64_t{userId}});
    db.Execute("DELETE FROM CommandPermissions WHERE userId=?;", {std::int64_t{userId}});
  });
}

bool TDmGUIDatabase::AddGroup(const std::string& alias, const std::string& name, bool smsOnSms, bool mailOnSms,
                              const TUserIds& memberIds) {
  const int32_t id = NextGroupId();
  if (id < 1) return false;
  return Write([&](odbc::Connection& db) {
    db.Execute("INSERT INTO Groups VALUES (?,?,?,?,?,?);",
               {std::int64_t{id}, alias, name, Now(), Flag(smsOnSms), Flag(mailOnSms)});
    InsertMembers(db, id, memberIds);
  });
}

bool TDmGUIDatabase::UpdateGroup(int32_t groupId, const std::string& alias, const std::string& name, bool smsOnSms,
                                 bool mailOnSms, const TUserIds& memberIds) {
  return Write([&](odbc::Connection& db) {
    db.Execute("UPDATE Groups SET groupAlias=?,groupName=?,smsOnSms=?,mailOnSms=? WHERE groupId=?;",
               {alias, name, Flag(smsOnSms), Flag(mailOnSms), std::int64_t{groupId}});
    // As with commands, the member list is replaced whole by deleting and reinserting.
    db.Execute("DELETE FROM GroupRef WHERE groupId=?;", {std::int64_t{groupId}});
    InsertMembers(db, groupId, memberIds);
  });
}

bool TDmGUIDatabase::DeleteGroup(int32_t groupId) {
  return Write([&](odbc::Connection& db) {
    db.Execute("DELETE FROM Groups WHERE groupId=?;", {std::int64_t{groupId}});
    db.Execute("DELETE FROM GroupRef WHERE groupId=?;", {std::int64_t{groupId}});
  });
}

bool TDmGUIDatabase::DeleteInboxMessages(const std::vector<int32_t>& ids) {
  // An empty id list runs no statement and commits an empty transaction, which returns true.
  return Write([&](odbc::Connection& db) { ExecuteForIds(db, "DELETE FROM IncommingMessages WHERE ID IN", ids); });
}

bool TDmGUIDatabase::DeleteOutboxMessages(const std::vector<int32_t>& messageIds) {
  return Write([&](odbc::Connection& db) {
    // Both deletes use the same ids: OutgoingMessages by MessageID and MessageStatus by
    // OutgoingMessageID.
    ExecuteForIds(db, "DELETE FROM OutgoingMessages WHERE MessageID IN", messageIds);
    ExecuteForIds(db, "DELETE FROM MessageStatus WHERE OutgoingMessageID IN", messageIds);
  });
}

// ---------------------------------------------------------------- tests and lookups

bool TDmGUIDatabase::AliasExists(const std::string& alias) {
  // Compared here rather than in SQL, so the rule is the service's on every database.
  const std::pair<std::string, std::string> sources[] = {{kSelectAliases, "commandAlias"},
                                                         {"SELECT userAlias FROM Users", "userAlias"},
                                                         {"SELECT groupAlias FROM Groups", "groupAlias"}};
  for (const auto& [sql, column] : sources) {
    // Not caught: a failure from Read goes to the caller. Each table is read whole and scanned
    // until the first match.
    const odbc::Rows rows = Read(sql);
    for (size_t i = 0; i < rows.Count(); ++i)
      if (SameAlias(rows.Text(i, column), alias)) return true;
  }
  return false;
}

bool TDmGUIDatabase::PhoneNumberExists(const std::string& phone) {
  // maxRows 2 is enough because only emptiness matters; failures propagate.
  return !Read("SELECT userId FROM Users WHERE userPhone=?;", {phone}, 2).Empty();
}

TUserIds TDmGUIDatabase::GetCommandPermissions(int32_t commandId) {
  TUserIds ids;
  try {
    const odbc::Rows rows = Read("SELECT userId FROM CommandPermissions WHERE commandId=?;", {std::int64_t{commandId}});
    for (size_t i = 0; i < rows.Count(); ++i) ids.push_back(static_cast<int32_t>(rows.Integer(i, "userId")));
  } catch (const odbc::Error&) {
    // A failed read gives the same empty list as a command with no permissions.
    ids.clear();
  }
  return ids;
}

bool TDmGUIDatabase::IsUserAlias(const std::string& alias) const {
  // Entries whose alias is "*" never match, whatever alias is asked for.
  return std::any_of(LoadedUsers.begin(), LoadedUsers.end(),
                     [&](const TUser& u) { return u.userAlias != "*" && SameAlias(u.userAlias, alias); });
}

bool TDmGUIDatabase::IsGroupAlias(const std::string& alias) const {
  return std::any_of(LoadedGroups.begin(), LoadedGroups.end(),
                     [&](const TGroup& g) { return g.groupAlias != "*" && SameAlias(g.groupAlias, alias); });
}

TUsers TDmGUIDatabase::GetUsersByIds(const TUserIds& ids) const {
  TUsers users;
  // Order follows LoadedUsers, not ids; ids {2, 2} yield user 2 twice.
  for (const TUser& user : LoadedUsers)
    for (int32_t id : ids)
      if (user.userId == id) users.push_back(user);
  return users;
}

TUsers TDmGUIDatabase::GetUsersNotInIds(const TUserIds& ids) const {
  TUsers users;
  for (const TUser& user : LoadedUsers)
    if (std::find(ids.begin(), ids.end(), user.userId) == ids.end()) users.push_back(user);
  return users;
}

std::string TDmGUIDatabase::OutboxStatusText(int32_t status) { return MessageStatusText(status); }
