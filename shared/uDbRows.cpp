/*
 * Builds command, user and group records from one row of an ODBC result, reading each column by
 * name. Integers are narrowed to 32 bits, and date-time columns, stored as text, go through
 * TextToDateTime. Each function only reads the row and returns a new record.
 */
#include "uDbRows.h"

#include "uDateTime.h"

namespace odbc = platform::odbc;

namespace {

int32_t Int(const odbc::Rows& rows, size_t row, std::string_view column) {
  // Rows::Integer's value is cast to int32_t, the width of every id and state field in the
  // records.
  return static_cast<int32_t>(rows.Integer(row, column));
}

}  // namespace

TCommand CommandFromRow(const odbc::Rows& r, size_t i) {
  TCommand c;
  c.commandId = Int(r, i, "commandId");
  c.commandAlias = r.Text(i, "commandAlias");
  c.commandExecutable = r.Text(i, "commandExecutable");
  c.commandArguments = r.Text(i, "commandArguments");
  c.startupState = Int(r, i, "startupState");
  c.permissionState = Int(r, i, "permissionState");
  c.executionsId = Int(r, i, "executionsId");
  // Dates are read as text and parsed here, so the stored form must be one that TextToDateTime
  // accepts.
  c.createdDateTime = TextToDateTime(r.Text(i, "createdDateTime"));
  c.lastExecutionTime = TextToDateTime(r.Text(i, "lastExecutionTime"));
  c.lastExecutionPhone = r.Text(i, "lastExecutionPhone");
  c.lastExecutionMessage = r.Text(i, "lastExecutionMessage");
  return c;
}

TUser UserFromRow(const odbc::Rows& r, size_t i) {
  TUser u;
  u.userId = Int(r, i, "userId");
  u.userAlias = r.Text(i, "userAlias");
  u.userMail = r.Text(i, "userMail");
  u.userPhone = r.Text(i, "userPhone");
  u.userName = r.Text(i, "userName");
  u.createdDateTime = TextToDateTime(r.Text(i, "createdDateTime"));
  u.smsOnSms = r.Boolean(i, "smsOnSms");
  u.mailOnSms = r.Boolean(i, "mailOnSms");
  return u;
}

TGroup GroupFromRow(const odbc::Rows& r, size_t i) {
  TGroup g;
  g.groupId = Int(r, i, "groupId");
  g.groupAlias = r.Text(i, "groupAlias");
  g.groupName = r.Text(i, "groupName");
  g.createdDateTime = TextToDateTime(r.Text(i, "createdDateTime"));
  g.smsOnSms = r.Boolean(i, "smsOnSms");
  g.mailOnSms = r.Boolean(i, "mailOnSms");
  return g;
}
