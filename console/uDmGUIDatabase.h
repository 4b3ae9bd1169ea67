#pragma once
// The console's only way into the shared database: one connection, the rows
// behind the inbox and outbox grids, the loaded lists of commands, users and
// groups with their member and permission ids, new ids, and every statement by
// which the console adds, changes and deletes rows.
//
// Only the user-interface thread uses the module; nothing is locked. Every
// value reaches the database as a bound parameter. Every operation except
// AliasExists and PhoneNumberExists catches database failures and reports them
// through its result alone (false, an id of -1, an empty list, or Msg, a short
// text the caller shows in place of a list). A write that changes several rows
// (a command with its permissions, a group with its members, a user with the
// rows that name it) runs in one transaction, so a failure leaves nothing half
// written.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Odbc.h"
#include "uKavreloUtils.h"

// The texts the callers show in place of a list.
inline constexpr const char* kNotConnected = "Not connected to database...";
inline constexpr const char* kNoMessages = "No messages to display...";
inline constexpr const char* kNoCommands = "No commands to display...";
inline constexpr const char* kNoUsers = "No users to display...";
inline constexpr const char* kNoGroups = "No groups to display...";

class TDmGUIDatabase {
 public:
  TDmGUIDatabase();
  ~TDmGUIDatabase();
  TDmGUIDatabase(const TDmGUIDatabase&) = delete;
  TDmGUIDatabase& operator=(const TDmGUIDatabase&) = delete;

  // ---- Connection ----

  // Closes an open connection and opens one with GlobalSettings.ConnectionString
  // as stored. False on any failure (no message).
  bool Connect();
  bool IsConnected() const;
  // A connection that the server dropped (it restarted; odbc::Error::ConnectionLost) is
  // closed, and opened again by the next operation; a read that meets the
  // drop reconnects at once and runs once more. Until the server is back,
  // the lists say "Not connected to database...". True when connected.
  bool Reconnect();
  // Reads through the shared connection as the module does (for readers
  // beside it: the outbox viewer's status history). Throws
  // platform::odbc::Error, "Not connected to database..." without a connection.
  platform::odbc::Rows Read(const std::string& sql, const platform::odbc::Params& params = {},
                            std::int64_t maxRows = 0);
  // Opens, in order, the outbox, inbox, commands, users, groups, command-id,
  // group-id and alias queries; stops at the first failure (typically a missing
  // table) and gives false. True when all of them opened.
  bool OpenDatasets();

  // ---- Message lists ----

  // Reread every row of IncommingMessages, newest ReceiveTimeStamp first, into
  // InboxRows(). False with Msg "Not connected to database..." without a
  // connection or on a failure, "No messages to display..." for no rows.
  bool RefreshInbox(std::string& Msg);
  // The same for OutgoingMessages, newest StatusTime first, into OutboxRows():
  // the columns ID, MessageID, FromAddress, PhoneNumber, Body, Status,
  // StatusTime and MailCommands.
  bool RefreshOutbox(std::string& Msg);
  // The rows of the last refresh (columns found by name).
  const platform::odbc::Rows& InboxRows() const { return queryInbox; }
  const platform::odbc::Rows& OutboxRows() const { return queryOutbox; }

  // ---- Loaded lists ----

  // Each replaces its list whole. Without a connection: false, Msg
  // "Not connected to database...", the list left as it was. No rows: false,
  // Msg "No commands to display..." (users, groups), the list empty. A failure
  // while reading: false, Msg "Not connected to database...", the list empty.
  // A list never holds a half-read row.
  // LoadGroups also reads each group's member ids; a failure there gives false
  // with an empty Msg and an empty list.
  bool LoadCommands(std::string& Msg);
  bool LoadUsers(std::string& Msg);
  bool LoadGroups(std::string& Msg);

  TCommands LoadedCommands;  // by createdDateTime, newest first
  TUsers LoadedUsers;        // by userId
  TGroups LoadedGroups;      // by groupId, largest first
  int32_t LastInsertedUserId = 0;  // the id given by the last successful AddUser

  // ---- New ids: the largest present plus one, 1 in an empty table; -1 on failure ----

  int32_t NextCommandId();
  int32_t NextUserId();
  int32_t NextGroupId();

  // ---- Writes: true when every statement ran ----

  // startupState 0..3; permissionState -1 everyone, 1 the listed users,
  // anything else nobody. The ids are written as permission rows whatever
  // the state (an update replaces the command's rows with them).
  bool AddCommand(const std::string& alias, const std::string& executable, const std::string& arguments,
                  int32_t startupState, int32_t permissionState, const TUserIds& permittedUserIds);
  bool UpdateCommand(int32_t commandId, const std::string& alias, const std::string& executable,
                     const std::string& arguments, int32_t startupState, int32_t permissionState,
                     const TUserIds& permittedUserIds);
  // Removes the command and its permission rows.
  bool DeleteCommand(int32_t commandId);

  // Sets LastInsertedUserId on success.
  bool AddUser(const std::string& alias, const std::string& mail, const std::string& phone, const std::string& name,
               bool smsOnSms, bool mailOnSms);
  bool UpdateUser(int32_t userId, const std::string& alias, const std::string& mail, const std::string& phone,
                  const std::string& name, bool smsOnSms, bool mailOnSms);
  // Removes the user with its membership and permission rows.
  bool DeleteUser(int32_t userId);

  bool AddGroup(const std::string& alias, const std::string& name, bool smsOnSms, bool mailOnSms,
                const TUserIds& memberIds);
  // Replaces the group's row and its whole member list.
  bool UpdateGroup(int32_t groupId, const std::string& alias, const std::string& name, bool smsOnSms,
                   bool mailOnSms, const TUserIds& memberIds);
  bool DeleteGroup(int32_t groupId);

  // Removes the IncommingMessages rows with these IDs. An empty list does nothing (true).
  bool DeleteInboxMessages(const std::vector<int32_t>& ids);
  // Removes the OutgoingMessages rows with these MessageIDs and their status history.
  bool DeleteOutboxMessages(const std::vector<int32_t>& messageIds);

  // ---- Tests and lookups ----

  // True when a command, user or group carries the alias; the alias and the
  // stored ones are compared case-folded, as the service matches them.
  // Throws platform::odbc::Error on a database failure (also without a connection).
  bool AliasExists(const std::string& alias);
  // True when a user's phone text equals the text whole. Throws as AliasExists.
  bool PhoneNumberExists(const std::string& phone);
  // The user ids permitted to run the command, in the order read; empty on failure.
  TUserIds GetCommandPermissions(int32_t commandId);
  // A loaded user (group) has the alias, letters A to Z without regard to
  // case, and it is not "*". No database access.
  bool IsUserAlias(const std::string& alias) const;
  bool IsGroupAlias(const std::string& alias) const;
  // Copies of the loaded users, in LoadedUsers order, whose id is in the list
  // (once per occurrence of the id), or not in it.
  TUsers GetUsersByIds(const TUserIds& ids) const;
  TUsers GetUsersNotInIds(const TUserIds& ids) const;

  // ---- Display texts ----

  // MessageStatusText of an outgoing row's Status.
  static std::string OutboxStatusText(int32_t status);

 private:
  bool RefreshMessages(const std::string& sql, platform::odbc::Rows& rows, std::string& Msg);
  template <class TList, class TRead>
  bool LoadList(const std::string& sql, TList& list, TRead fromRow, const char* noRows, std::string& Msg);
  int32_t NextId(const std::string& sql);
  // Runs the statements in one transaction; false (all undone) on a failure.
  bool Write(const std::function<void(platform::odbc::Connection&)>& statements);
  // True, with the connection closed and marked lost, when the failure says
  // the connection is gone.
  bool ConnectionLost(const platform::odbc::Error& failure);

  platform::odbc::Connection sharedConnection;
  platform::odbc::Rows queryInbox;
  platform::odbc::Rows queryOutbox;
  bool FLost = false;  // the open connection was dropped by the server
};
