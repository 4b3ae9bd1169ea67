#include "uSettings.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "KavreloRoot.h"
#include "Registry.h"

TSettings GlobalSettings;
TModemSettings GlobalModemSettings;
int32_t CurrentSIMState = 0;
bool CurrentPUKRequired = false;

namespace {

using platform::registry::Key;
using platform::registry::ParseDecimal;
using platform::registry::Value;
using platform::registry::Values;

constexpr const char* kBaseKey = "SOFTWARE\\Ovrak\\Kavrelo\\";
constexpr const char* kServiceCommunicationKey = "SOFTWARE\\Ovrak\\Kavrelo\\ServiceCommunication";
constexpr const char* kModemKey = "SOFTWARE\\Ovrak\\Kavrelo";
constexpr const char* kModemSection = "ModemSettings";

int32_t ReadInteger(const Values& values, const char* section, const char* name, int32_t fallback) {
  auto text = values.Get(section, name);
  return text ? ParseDecimal(*text).value_or(fallback) : fallback;
}

bool ReadBoolean(const Values& values, const char* section, const char* name, bool fallback) {
  auto text = values.Get(section, name);
  auto number = text ? ParseDecimal(*text) : std::nullopt;
  return number ? *number != 0 : fallback;
}

std::string ReadText(const Values& values, const char* section, const char* name, const char* fallback) {
  return values.Get(section, name).value_or(fallback);
}

std::string BooleanText(bool value) { return value ? "1" : "0"; }

// One value of TSettings: where it is stored, which field holds it, and its
// default as stored text.
struct TSettingField {
  const char* Section;
  const char* Name;
  std::variant<int32_t TSettings::*, bool TSettings::*, std::string TSettings::*> Member;
  const char* Default;
};

// In read order.
const std::array<TSettingField, 47> kSettingFields = {{
    {"MailServer", "SmtpServerPort", &TSettings::SmtpServerPort, "25"},
    {"MailServer", "smtpClientHost", &TSettings::smtpClientHost, ""},
    {"MailServer", "smtpClientPort", &TSettings::smtpClientPort, "25"},
    {"MailServer", "smtpClientUserID", &TSettings::smtpClientUserID, ""},
    {"MailServer", "smtpClientPassword", &TSettings::smtpClientPassword, ""},
    {"MailServer", "smtpClientFrom", &TSettings::smtpClientFrom, "Kavrelo"},
    {"MailServer", "SmtpTrustedClients", &TSettings::SmtpTrustedClients,
     "127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7"},
    {"MailCommands", "NoResponseMail", &TSettings::NoResponseMail, ""},
    {"ResponseMail", "SendMailOnNewMessage", &TSettings::SendMailOnNewMessage, "0"},
    {"ResponseMail", "SendMessageOnSendt", &TSettings::SendMessageOnSendt, "0"},
    {"ResponseMail", "SendMessageOnacknowledgment", &TSettings::SendMessageOnacknowledgment, "0"},
    {"ResponseMail", "SendMessageOnError", &TSettings::SendMessageOnError, "0"},
    {"Logfile", "LogToFile", &TSettings::LogToFile, "0"},
    {"Logfile", "LogFilePath", &TSettings::LogFilePath, ""},
    {"Logfile", "ChangeLogFile", &TSettings::ChangeLogFile, "0"},
    {"Logfile", "LogToEventLog", &TSettings::LogToEventLog, "0"},
    {"Logfile", "LogAllMessagesStatuses", &TSettings::LogAllMessagesStatuses, "1"},
    {"Logfile", "DetailLog", &TSettings::DetailLog, "0"},
    {"Settings", "UseCommands", &TSettings::UseCommands, "0"},
    {"Settings", "InsertIDInMessage", &TSettings::InsertIDInMessage, "0"},
    {"Settings", "SequenceCriteria", &TSettings::SequenceCriteria, "0"},
    {"Settings", "SequenceTimeout", &TSettings::SequenceTimeout, "0"},
    {"Settings", "AllowSettingInMails", &TSettings::AllowSettingInMails, "0"},
    {"Settings", "getIncommingMessages", &TSettings::getIncommingMessages, "1"},
    {"Settings", "ForwardIncommingMessages", &TSettings::ForwardIncommingMessages, "1"},
    {"Database", "DataSource", &TSettings::DataSource, ""},
    {"Database", "DBLogin", &TSettings::DBLogin, ""},
    {"Database", "DBPassword", &TSettings::DBPassword, ""},
    {"Database", "ConnectionString", &TSettings::ConnectionString, ""},
    {"Modem1", "ComPort", &TSettings::ComPort, "1"},
    {"Modem1", "ServiceCenterAdresse", &TSettings::ServiceCenterAdresse, "4540590000"},
    // Any text shorter than four characters stands for "no stored PIN".
    {"Modem1", "PinCode", &TSettings::PinCode, "0"},
    {"Messages", "SplitLargeMails", &TSettings::SplitLargeMails, "0"},
    {"Messages", "MaxSplitCount", &TSettings::MaxSplitCount, "0"},
    {"Messages", "OnlySplitOnWhiteSpace", &TSettings::OnlySplitOnWhiteSpace, "0"},
    {"Messages", "AllowReturnChars", &TSettings::AllowReturnChars, "0"},
    {"Messages", "UseStartOffset", &TSettings::UseStartOffset, "0"},
    {"Messages", "StartOffset", &TSettings::StartOffset, "1"},
    {"Messages", "UseEndOffset", &TSettings::UseEndOffset, "0"},
    {"Messages", "EndOffset", &TSettings::EndOffset, "10000"},
    {"Messages", "MailResponseOnSent", &TSettings::MailResponseOnSent, "1"},
    {"Messages", "MailResponseOnDelivered", &TSettings::MailResponseOnDelivered, "1"},
    {"Messages", "IncludeSubjectInMessage", &TSettings::IncludeSubjectInMessage, "0"},
    {"Messages", "CheckForNumbersInSubject", &TSettings::CheckForNumbersInSubject, "1"},
    {"Messages", "OnlySendToAliases", &TSettings::OnlySendToAliases, "0"},
    {"Messages", "UseMessageSignature", &TSettings::UseMessageSignature, "0"},
    {"Messages", "MessageSignature", &TSettings::MessageSignature, ""},
}};

// The write order: as read, but the Database section as DataSource,
// ConnectionString, DBLogin, DBPassword.
std::array<const TSettingField*, kSettingFields.size()> WriteOrder() {
  std::array<const TSettingField*, kSettingFields.size()> order{};
  for (size_t i = 0; i < kSettingFields.size(); ++i) order[i] = &kSettingFields[i];
  auto dataSource = std::find_if(order.begin(), order.end(),
                                 [](const TSettingField* f) { return std::string_view(f->Name) == "DataSource"; });
  std::rotate(dataSource + 1, dataSource + 3, dataSource + 4);
  return order;
}

void ReadField(const Values& values, const TSettingField& field, TSettings& settings) {
  std::visit(
      [&](auto member) {
        using T = std::remove_cvref_t<decltype(settings.*member)>;
        if constexpr (std::is_same_v<T, int32_t>)
          settings.*member = ReadInteger(values, field.Section, field.Name, *ParseDecimal(field.Default));
        else if constexpr (std::is_same_v<T, bool>)
          settings.*member = ReadBoolean(values, field.Section, field.Name, *ParseDecimal(field.Default) != 0);
        else
          settings.*member = ReadText(values, field.Section, field.Name, field.Default);
      },
      field.Member);
}

std::string FieldText(const TSettingField& field, const TSettings& settings) {
  return std::visit(
      [&](auto member) -> std::string {
        using T = std::remove_cvref_t<decltype(settings.*member)>;
        if constexpr (std::is_same_v<T, int32_t>)
          return std::to_string(settings.*member);
        else if constexpr (std::is_same_v<T, bool>)
          return BooleanText(settings.*member);
        else
          return settings.*member;
      },
      field.Member);
}

// What this program last read or wrote, per settings value: the text of the
// value it then held, and the text then stored (absent, or as written by
// anyone; a value of another program's that a write kept does not count).
// WriteSettings writes a value when this program changed it, or when
// the stored text is still the one it read but not the text of its value
// (absent, not a number, an empty log folder); a value another program stored
// meanwhile is left alone.
struct TLastSeen {
  std::mutex Guard;
  bool Known = false;
  std::array<std::string, kSettingFields.size()> ValueTexts;
  std::array<std::optional<std::string>, kSettingFields.size()> StoredTexts;
};

TLastSeen& LastSeen() {
  static TLastSeen seen;
  return seen;
}

size_t IndexOf(const TSettingField* field) { return size_t(field - kSettingFields.data()); }

std::string ProgramFolderText() {
  std::string folder = platform::ProgramFolder().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

void ReadSettings() {
  Values values = Key(kBaseKey).Read();
  TSettings settings;
  for (const TSettingField& field : kSettingFields) ReadField(values, field, settings);
  if (settings.LogFilePath.empty()) settings.LogFilePath = ProgramFolderText();

  TLastSeen& seen = LastSeen();
  std::lock_guard lock(seen.Guard);
  for (size_t i = 0; i < kSettingFields.size(); ++i) {
    seen.ValueTexts[i] = FieldText(kSettingFields[i], settings);
    seen.StoredTexts[i] = values.Get(kSettingFields[i].Section, kSettingFields[i].Name);
  }
  seen.Known = true;
  GlobalSettings = settings;
}

void WriteSettings() {
  const TSettings settings = GlobalSettings;
  TLastSeen& seen = LastSeen();
  std::lock_guard lock(seen.Guard);
  auto valueTexts = seen.ValueTexts;
  auto storedTexts = seen.StoredTexts;
  Key(kBaseKey).Update([&](Values& current) {
    for (const TSettingField* field : WriteOrder()) {
      const size_t i = IndexOf(field);
      const std::string text = FieldText(*field, settings);
      const std::optional<std::string> stored = current.Get(field->Section, field->Name);
      const bool changedHere = !seen.Known || text != seen.ValueTexts[i];
      const bool changedElsewhere = seen.Known && stored != seen.StoredTexts[i];
      if (changedHere || (!changedElsewhere && stored != text)) {
        current.Set(field->Section, field->Name, text);
        storedTexts[i] = text;
      } else if (stored == text) {
        storedTexts[i] = stored;
      }
      // Otherwise another program's value stays, and so does the text this
      // program last saw stored: a later save from the same copy keeps it too.
      valueTexts[i] = text;
    }
  });
  seen.ValueTexts = valueTexts;
  seen.StoredTexts = storedTexts;
  seen.Known = true;
}

void ReadServiceCommunication(TServiceCommunication& Com) {
  Values values = Key(kServiceCommunicationKey).Read();
  Com.Signal = ReadInteger(values, "Info", "Signal", 0);
  Com.Size = ReadInteger(values, "Queue", "Size", 0);
  Com.ReloadCommands = ReadBoolean(values, "Com", "ReloadCommands", true);
  Com.ReloadUsers = ReadBoolean(values, "Com", "ReloadUsers", true);
  Com.ReloadGroups = ReadBoolean(values, "Com", "ReloadGroups", true);
}

void WriteServiceCommunication(const TServiceCommunication& Com) {
  std::vector<Value> changes;
  if (Com.Signal != -1) changes.push_back({"Info", "Signal", std::to_string(Com.Signal)});
  if (Com.Size != -1) changes.push_back({"Queue", "Size", std::to_string(Com.Size)});
  changes.push_back({"Com", "ReloadCommands", BooleanText(Com.ReloadCommands)});
  changes.push_back({"Com", "ReloadUsers", BooleanText(Com.ReloadUsers)});
  changes.push_back({"Com", "ReloadGroups", BooleanText(Com.ReloadGroups)});
  Key(kServiceCommunicationKey).Write(changes);
}

void ReadAndClearReloadFlags(TServiceCommunication& Com) {
  Key(kServiceCommunicationKey).Update([&Com](Values& values) {
    Com.Signal = ReadInteger(values, "Info", "Signal", 0);
    Com.Size = ReadInteger(values, "Queue", "Size", 0);
    auto take = [&values](const char* name) {
      bool set = ReadBoolean(values, "Com", name, true);
      if (set) values.Set("Com", name, "0");
      return set;
    };
    Com.ReloadCommands = take("ReloadCommands");
    Com.ReloadUsers = take("ReloadUsers");
    Com.ReloadGroups = take("ReloadGroups");
  });
}

void WriteServiceState(int32_t Signal, int32_t Size) {
  std::vector<Value> changes;
  if (Signal != -1) changes.push_back({"Info", "Signal", std::to_string(Signal)});
  if (Size != -1) changes.push_back({"Queue", "Size", std::to_string(Size)});
  if (!changes.empty()) Key(kServiceCommunicationKey).Write(changes);
}

void ReadModemSettings() {
  Values values = Key(kModemKey).Read();
  TModemSettings settings;
  settings.OptionsLoaded = ReadBoolean(values, kModemSection, "OptionsLoaded", false);
  settings.SettingsLoaded = ReadBoolean(values, kModemSection, "SettingsLoaded", false);
  settings.ModemOptions = ReadText(values, kModemSection, "ModemOptions", "");
  settings.ModemSettings = ReadText(values, kModemSection, "ModemSettings", "");
  settings.ResetModemSettings = ReadBoolean(values, kModemSection, "ResetModemSettings", false);
  settings.NewModemSettings = ReadText(values, kModemSection, "NewModemSettings", "");
  GlobalModemSettings = settings;
}

void WriteModemSettings() {
  const TModemSettings& m = GlobalModemSettings;
  Key(kModemKey).Write({
      {kModemSection, "SettingsLoaded", BooleanText(m.SettingsLoaded)},
      {kModemSection, "OptionsLoaded", BooleanText(m.OptionsLoaded)},
      {kModemSection, "ModemOptions", m.ModemOptions},
      {kModemSection, "ModemSettings", m.ModemSettings},
      {kModemSection, "ResetModemSettings", BooleanText(m.ResetModemSettings)},
      {kModemSection, "NewModemSettings", m.NewModemSettings},
  });
}

void WriteModemOptions(const std::string& Options) {
  GlobalModemSettings.OptionsLoaded = true;
  GlobalModemSettings.ModemOptions = Options;
  Key(kModemKey).Write({{kModemSection, "OptionsLoaded", "1"}, {kModemSection, "ModemOptions", Options}});
}

void WriteModemIndicationSettings(const std::string& Settings) {
  GlobalModemSettings.SettingsLoaded = true;
  GlobalModemSettings.ModemSettings = Settings;
  Key(kModemKey).Write({{kModemSection, "SettingsLoaded", "1"}, {kModemSection, "ModemSettings", Settings}});
}

void WriteModemSettingsRequest(const std::string& NewSettings) {
  GlobalModemSettings.ResetModemSettings = true;
  GlobalModemSettings.NewModemSettings = NewSettings;
  Key(kModemKey).Write({{kModemSection, "NewModemSettings", NewSettings}, {kModemSection, "ResetModemSettings", "1"}});
}

bool TakeModemSettingsRequest(std::string& NewSettings) {
  bool requested = false;
  Key(kModemKey).Update([&](Values& values) {
    if (!ReadBoolean(values, kModemSection, "ResetModemSettings", false)) return;
    requested = true;
    NewSettings = ReadText(values, kModemSection, "NewModemSettings", "");
    values.Set(kModemSection, "ResetModemSettings", "0");
    values.Set(kModemSection, "SettingsLoaded", "0");
  });
  if (requested) {
    GlobalModemSettings.ResetModemSettings = false;
    GlobalModemSettings.SettingsLoaded = false;
    GlobalModemSettings.NewModemSettings = NewSettings;
  }
  return requested;
}

void ClearModemSettingsLoaded() {
  GlobalModemSettings.SettingsLoaded = false;
  GlobalModemSettings.OptionsLoaded = false;
  Key(kModemKey).Write({{kModemSection, "SettingsLoaded", "0"}, {kModemSection, "OptionsLoaded", "0"}});
}

void WriteSIMState() {
  Key(kModemKey).Write({
      {kModemSection, "PUKRequired", BooleanText(CurrentPUKRequired)},
      {kModemSection, "SIMState", std::to_string(CurrentSIMState)},
  });
}

void ReadSIMState() {
  Values values = Key(kModemKey).Read();
  CurrentSIMState = ReadInteger(values, kModemSection, "SIMState", -1);
  CurrentPUKRequired = ReadBoolean(values, kModemSection, "PUKRequired", false);
}

void SignalReloadCommands(bool Value) {
  Key(kServiceCommunicationKey).Write({{"Com", "ReloadCommands", BooleanText(Value)}});
}

void SignalReloadUsers(bool Value) {
  Key(kServiceCommunicationKey).Write({{"Com", "ReloadUsers", BooleanText(Value)}});
}

void SignalReloadGroups(bool Value) {
  Key(kServiceCommunicationKey).Write({{"Com", "ReloadGroups", BooleanText(Value)}});
}
