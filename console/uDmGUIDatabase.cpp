#include "uDmGUIDatabase.h"

#include "uSettings.h"

namespace odbc = platform::odbc;

TDmGUIDatabase::TDmGUIDatabase() = default;
TDmGUIDatabase::~TDmGUIDatabase() = default;

bool TDmGUIDatabase::Connect() {
  try {
    sharedConnection.Open(GlobalSettings.ConnectionString);
    return true;
  } catch (const odbc::Error&) {
    return false;
  }
}

bool TDmGUIDatabase::IsConnected() const { return sharedConnection.IsOpen(); }

bool TDmGUIDatabase::OpenDatasets() { return false; }

bool TDmGUIDatabase::RefreshInbox(std::string& Msg) {
  Msg = kNotConnected;
  return false;
}
bool TDmGUIDatabase::RefreshOutbox(std::string& Msg) {
  Msg = kNotConnected;
  return false;
}
bool TDmGUIDatabase::LoadCommands(std::string& Msg) {
  Msg = kNotConnected;
  return false;
}
bool TDmGUIDatabase::LoadUsers(std::string& Msg) {
  Msg = kNotConnected;
  return false;
}
bool TDmGUIDatabase::LoadGroups(std::string& Msg) {
  Msg = kNotConnected;
  return false;
}
int32_t TDmGUIDatabase::NextCommandId() { return -1; }
int32_t TDmGUIDatabase::NextUserId() { return -1; }
int32_t TDmGUIDatabase::NextGroupId() { return -1; }
bool TDmGUIDatabase::AddCommand(const std::string&, const std::string&, const std::string&, int32_t, int32_t,
                                const TUserIds&) {
  return false;
}
bool TDmGUIDatabase::UpdateCommand(int32_t, const std::string&, const std::string&, const std::string&, int32_t,
                                   int32_t, const TUserIds&) {
  return false;
}
bool TDmGUIDatabase::DeleteCommand(int32_t) { return false; }
bool TDmGUIDatabase::AddUser(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                             bool) {
  return false;
}
bool TDmGUIDatabase::UpdateUser(int32_t, const std::string&, const std::string&, const std::string&,
                                const std::string&, bool, bool) {
  return false;
}
bool TDmGUIDatabase::DeleteUser(int32_t) { return false; }
bool TDmGUIDatabase::AddGroup(const std::string&, const std::string&, bool, bool, const TUserIds&) { return false; }
bool TDmGUIDatabase::UpdateGroup(int32_t, const std::string&, const std::string&, bool, bool, const TUserIds&) {
  return false;
}
bool TDmGUIDatabase::DeleteGroup(int32_t) { return false; }
bool TDmGUIDatabase::DeleteInboxMessages(const std::vector<int32_t>&) { return false; }
bool TDmGUIDatabase::DeleteOutboxMessages(const std::vector<int32_t>&) { return false; }
bool TDmGUIDatabase::AliasExists(const std::string&) { throw odbc::Error("not yet built"); }
bool TDmGUIDatabase::PhoneNumberExists(const std::string&) { throw odbc::Error("not yet built"); }
TUserIds TDmGUIDatabase::GetCommandPermissions(int32_t) { return {}; }
bool TDmGUIDatabase::IsUserAlias(const std::string&) const { return false; }
bool TDmGUIDatabase::IsGroupAlias(const std::string&) const { return false; }
TUsers TDmGUIDatabase::GetUsersByIds(const TUserIds&) const { return {}; }
TUsers TDmGUIDatabase::GetUsersNotInIds(const TUserIds&) const { return {}; }
std::string TDmGUIDatabase::OutboxStatusText(int32_t status) { return MessageStatusText(status); }
