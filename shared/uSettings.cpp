/*
 * Maps the configuration, the modem record, the SIM state and the signal values the programs
 * exchange onto text values in the platform's settings store. Whole keys are read with Key::Read,
 * lists of values are stored with Key::Write, and read-modify-write steps run inside Key::Update.
 * The table kSettingFields drives ReadSettings, WriteSettings and SettingsTable: std::visit on
 * each row's member pointer picks integer, boolean or text conversion. ReadSettings and
 * WriteSettings share a last-seen record, so a save overwrites only values this program changed or
 * whose stored text is not their canonical form. The globals' mutex is held only for copies and
 * assignments; the last-seen record has its own mutex, which ReadSettings takes before the
 * globals' mutex.
 */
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
// Plain globals with no lock; ReadSIMState and WriteSIMState move them to and from the
// ModemSettings section.
int32_t CurrentSIMState = 0;
bool CurrentPUKRequired = false;

namespace {

// Guards GlobalSettings and GlobalModemSettings; held only around copies and
// assignments, never across a store operation.
std::mutex& GlobalsLock() {
  // A function-local static, so it is constructed on first use and not in any particular order
  // relative to other globals.
  static std::mutex lock;
  return lock;
}

using platform::registry::Key;
using platform::registry::ParseDecimal;
using platform::registry::Value;
using platform::registry::Values;

constexpr const char* kBaseKey = "SOFTWARE\\Ovrak\\Kavrelo\\";
constexpr const char* kServiceCommunicationKey = "SOFTWARE\\Ovrak\\Kavrelo\\ServiceCommunication";
constexpr const char* kModemKey = "SOFTWARE\\Ovrak\\Kavrelo";
constexpr const char* kModemSection = "ModemSettings";

// Falls back both when the value is absent and when its text is not decimal: a stored "abc" reads
// as fallback, a stored "42" as 42.
int32_t ReadInteger(const Values& values, const char* section, const char* name, int32_t fallback) {
  auto text = values.Get(section, name);
  return text ? ParseDecimal(*text).value_or(fallback) : fallback;
}

// Any decimal other than zero reads true, so "2" and "-1" are true; text that is not decimal, such
// as "yes", gives the fallback.
bool ReadBoolean(const Values& values, const char* section, const char* name, bool fallback) {
  auto text = values.Get(section, name);
  auto number = text ? ParseDecimal(*text) : std::nullopt;
  return number ? *number != 0 : fallback;
}

// Only an absent value gets the fallback; a stored empty text stays empty, so an empty
// smtpClientFrom does not become "Kavrelo".
std::string ReadText(const Values& values, const char* section, const char* name, const char* fallback) {
  return values.Get(section, name).value_or(fallback);
}

// The canonical boolean text, matching what ReadBoolean accepts and what FieldText compares
// against.
std::string BooleanText(bool value) { return value ? "1" : "0"; }

// One value of TSettings: where it is stored, which field holds it, its
// default as stored text, and what it does (the README's table of settings is
// made from these rows).
struct TSettingField {
  const char* Section;
  const char* Name;
  // The variant alternative that is active decides the conversion in ReadField, FieldText and
  // SettingsTable.
  std::variant<int32_t TSettings::*, bool TSettings::*, std::string TSettings::*> Member;
  // For integer and boolean members this must be decimal text, because ReadField dereferences its
  // parse without a check.
  const char* Default;
  const char* Meaning;
};

// In read order.
const std::array<TSettingField, 50> kSettingFields = {{
    {"MailServer", "SmtpServerPort", &TSettings::SmtpServerPort, "25",
     "TCP port of the service's own SMTP server (a port below 1024 needs `CAP_NET_BIND_SERVICE`, which the systemd unit gives)"},
    {"MailServer", "smtpClientHost", &TSettings::smtpClientHost, "",
     "SMTP server for the mail the service sends (answers to senders, SMS forwarded by mail): every such mail needs it; empty, each send fails with a logged error"},
    {"MailServer", "smtpClientPort", &TSettings::smtpClientPort, "25",
     "its port"},
    {"MailServer", "smtpClientUserID", &TSettings::smtpClientUserID, "",
     "login for sending; empty means anonymous sending"},
    {"MailServer", "smtpClientPassword", &TSettings::smtpClientPassword, "",
     "password of that login (never logged)"},
    {"MailServer", "smtpClientFrom", &TSettings::smtpClientFrom, "Kavrelo",
     "sender address of the mail the service sends"},
    {"MailServer", "SmtpTrustedClients", &TSettings::SmtpTrustedClients,
     "127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7",
     "addresses and networks (comma-separated, CIDR) whose mail the SMTP server takes; any other client is refused with 554"},
    {"MailServer", "smtpClientHostName", &TSettings::smtpClientHostName, "",
     "the name the service gives itself when it sends mail: HELO, Message-Id and the domain of a `smtpClientFrom` without \"@\"; empty: the machine's fully qualified name"},
    {"MailServer", "smtpClientAllowPlainLogin", &TSettings::smtpClientAllowPlainLogin, "0",
     "with `smtpClientUserID` set, log in also where the server offers no TLS (the password then travels in the clear); else the login goes only over STARTTLS, or SMTPS on port 465"},
    {"MailServer", "MaxMailRecipients", &TSettings::MaxMailRecipients, "300",
     "the most phone numbers one mail may name: a mail with more is refused with 552, envelope recipients beyond it get 452"},
    {"MailCommands", "NoResponseMail", &TSettings::NoResponseMail, "",
     "the no-response keyword: a mail holding it gets no short notices"},
    {"ResponseMail", "SendMailOnNewMessage", &TSettings::SendMailOnNewMessage, "0",
     "stored and carried; nothing reads it"},
    {"ResponseMail", "SendMessageOnSendt", &TSettings::SendMessageOnSendt, "0",
     "short notice mail to the sender on each sending"},
    {"ResponseMail", "SendMessageOnacknowledgment", &TSettings::SendMessageOnacknowledgment, "0",
     "stored and carried; nothing reads it"},
    {"ResponseMail", "SendMessageOnError", &TSettings::SendMessageOnError, "0",
     "mail to the sender on each send error, and for a mail without a usable recipient"},
    {"Logfile", "LogToFile", &TSettings::LogToFile, "0",
     "write the log file `KavreloLog.txt`"},
    {"Logfile", "LogFilePath", &TSettings::LogFilePath, "",
     "folder of the log file; empty: the root's `log/` folder (`/var/lib/kavrelo/log/`), which the service makes (mode 2770, the root's group); the service's user must be able to write a folder named here, the administrators' group to read it"},
    {"Logfile", "ChangeLogFile", &TSettings::ChangeLogFile, "0",
     "at a day change keep the old log file under a dated name (else it is deleted)"},
    {"Logfile", "LogToEventLog", &TSettings::LogToEventLog, "0",
     "write the event log (syslog, ident `Kavrelo30`, facility daemon)"},
    {"Logfile", "LogAllMessagesStatuses", &TSettings::LogAllMessagesStatuses, "1",
     "add every status change of a message to its status history"},
    {"Logfile", "DetailLog", &TSettings::DetailLog, "0",
     "log every line read from the modem"},
    {"Settings", "UseCommands", &TSettings::UseCommands, "0",
     "run the SMS commands (`Commands` table)"},
    {"Settings", "InsertIDInMessage", &TSettings::InsertIDInMessage, "0",
     "stored and carried; nothing reads it"},
    {"Settings", "SequenceCriteria", &TSettings::SequenceCriteria, "0",
     "stored and carried; nothing reads it"},
    {"Settings", "SequenceTimeout", &TSettings::SequenceTimeout, "0",
     "stored and carried; nothing reads it"},
    {"Settings", "AllowSettingInMails", &TSettings::AllowSettingInMails, "0",
     "honour the no-response keyword in mails"},
    {"Settings", "getIncommingMessages", &TSettings::getIncommingMessages, "1",
     "read received SMS from the modem"},
    {"Settings", "ForwardIncommingMessages", &TSettings::ForwardIncommingMessages, "1",
     "sending switched on: hand accepted mail to the modem as SMS"},
    {"Database", "DataSource", &TSettings::DataSource, "",
     "the ODBC data source chosen in the console"},
    {"Database", "DBLogin", &TSettings::DBLogin, "",
     "database login entered in the console"},
    {"Database", "DBPassword", &TSettings::DBPassword, "",
     "its password (never logged)"},
    {"Database", "ConnectionString", &TSettings::ConnectionString, "",
     "the connection string both programs open the database with: `Driver=SQLite3;Database=...;` or `DSN=...;UID=...;PWD=...;`"},
    {"Modem1", "ComPort", &TSettings::ComPort, "1",
     "COM port of the modem: `devices/COMn` under the root, else `/dev/ttyS<n-1>`"},
    {"Modem1", "ServiceCenterAdresse", &TSettings::ServiceCenterAdresse, "4540590000",
     "SMS service-centre number"},
    // Any text shorter than four characters stands for "no stored PIN".
    {"Modem1", "PinCode", &TSettings::PinCode, "0",
     "the SIM PIN, stored scrambled; shorter than four characters: no stored PIN (the password agent is asked)"},
    {"Messages", "SplitLargeMails", &TSettings::SplitLargeMails, "0",
     "split long texts into numbered parts"},
    {"Messages", "MaxSplitCount", &TSettings::MaxSplitCount, "0",
     "most parts per message (never more than 99)"},
    {"Messages", "OnlySplitOnWhiteSpace", &TSettings::OnlySplitOnWhiteSpace, "0",
     "cut parts only at white space"},
    {"Messages", "AllowReturnChars", &TSettings::AllowReturnChars, "0",
     "keep line breaks instead of cleaning the text"},
    {"Messages", "UseStartOffset", &TSettings::UseStartOffset, "0",
     "cut the text from `StartOffset` on"},
    {"Messages", "StartOffset", &TSettings::StartOffset, "1",
     "first character kept"},
    {"Messages", "UseEndOffset", &TSettings::UseEndOffset, "0",
     "cut the text after `EndOffset` characters"},
    {"Messages", "EndOffset", &TSettings::EndOffset, "10000",
     "characters kept"},
    {"Messages", "MailResponseOnSent", &TSettings::MailResponseOnSent, "1",
     "full mail to the sender when the message was sent (needs `smtpClientHost`)"},
    {"Messages", "MailResponseOnDelivered", &TSettings::MailResponseOnDelivered, "1",
     "full mail to the sender when it was delivered (needs `smtpClientHost`)"},
    {"Messages", "IncludeSubjectInMessage", &TSettings::IncludeSubjectInMessage, "0",
     "put the mail's subject in front of the text"},
    {"Messages", "CheckForNumbersInSubject", &TSettings::CheckForNumbersInSubject, "1",
     "take phone numbers from the subject too"},
    {"Messages", "OnlySendToAliases", &TSettings::OnlySendToAliases, "0",
     "accept only user and group aliases as recipients"},
    {"Messages", "UseMessageSignature", &TSettings::UseMessageSignature, "0",
     "append `MessageSignature` to the text"},
    {"Messages", "MessageSignature", &TSettings::MessageSignature, "",
     "the signature"},
}};

// The write order: as read, but the Database section as DataSource,
// ConnectionString, DBLogin, DBPassword.
std::array<const TSettingField*, kSettingFields.size()> WriteOrder() {
  // Holds pointers into kSettingFields rather than copies, so IndexOf can turn each one back into
  // its table index.
  std::array<const TSettingField*, kSettingFields.size()> order{};
  for (size_t i = 0; i < kSettingFields.size(); ++i) order[i] = &kSettingFields[i];
  // Relies on the four Database rows staying adjacent in the order DataSource, DBLogin,
  // DBPassword, ConnectionString.
  auto dataSource = std::find_if(order.begin(), order.end(),
                                 [](const TSettingField* f) { return std::string_view(f->Name) == "DataSource"; });
  // Rotating [DataSource+1, DataSource+4) around DataSource+3 moves ConnectionString to the front
  // of that range. DBLogin, DBPassword, ConnectionString becomes ConnectionString, DBLogin,
  // DBPassword.
  std::rotate(dataSource + 1, dataSource + 3, dataSource + 4);
  return order;
}

// The default is parsed again on each call; the fallback only applies when the stored text is
// absent or not decimal.
void ReadField(const Values& values, const TSettingField& field, TSettings& settings) {
  std::visit(
      [&](auto member) {
        using T = std::remove_cvref_t<decltype(settings.*member)>;
        // T is the member's own type, so an int32_t member takes the integer branch at compile
        // time.
        if constexpr (std::is_same_v<T, int32_t>)
          settings.*member = ReadInteger(values, field.Section, field.Name, *ParseDecimal(field.Default));
        else if constexpr (std::is_same_v<T, bool>)
          settings.*member = ReadBoolean(values, field.Section, field.Name, *ParseDecimal(field.Default) != 0);
        else
          settings.*member = ReadText(values, field.Section, field.Name, field.Default);
      },
      field.Member);
}

// Produces the canonical stored form of a member. It is the same text WriteSettings stores, so
// comparing it with the stored text finds non-canonical values: a stored "025" reads as 25 but
// FieldText gives "25".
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
  // False until the first ReadSettings or successful WriteSettings; while false, WriteSettings
  // writes every value.
  bool Known = false;
  // Both arrays are indexed like kSettingFields. ValueTexts holds FieldText output, and
  // StoredTexts holds exactly what Values::Get returned, with nullopt for absent.
  std::array<std::string, kSettingFields.size()> ValueTexts;
  std::array<std::optional<std::string>, kSettingFields.size()> StoredTexts;
};

TLastSeen& LastSeen() {
  // One record per program, shared by every thread that reads or writes the settings.
  static TLastSeen seen;
  return seen;
}

// Valid only for pointers into kSettingFields, such as those WriteOrder returns.
size_t IndexOf(const TSettingField* field) { return size_t(field - kSettingFields.data()); }

}  // namespace

std::vector<TSettingInfo> SettingsTable() {
  std::vector<TSettingInfo> table;
  for (const TSettingField& field : kSettingFields) {
    // The member pointer is only used inside decltype with std::declval, so no TSettings object is
    // needed.
    const char* type = std::visit(
        [](auto member) {
          using T = std::remove_cvref_t<decltype(std::declval<TSettings&>().*member)>;
          if constexpr (std::is_same_v<T, int32_t>)
            return "integer";
          else if constexpr (std::is_same_v<T, bool>)
            return "boolean";
          else
            return "text";
        },
        field.Member);
    // Type names here match the conversion ReadField applies to the same row.
    table.push_back({field.Section, field.Name, type, field.Default, field.Meaning});
  }
  return table;
}

TSettings CopySettings() {
  std::lock_guard lock(GlobalsLock());
  // Returns by value, so callers work on a snapshot that later changes to GlobalSettings do not
  // touch.
  return GlobalSettings;
}

void ChangeSettings(const std::function<void(TSettings&)>& Change) {
  std::lock_guard lock(GlobalsLock());
  // Change runs while the non-recursive std::mutex is held, so calling CopySettings or any other
  // locking function from it would deadlock.
  Change(GlobalSettings);
}

TModemSettings CopyModemSettings() {
  std::lock_guard lock(GlobalsLock());
  // Taken under the same mutex as GlobalSettings.
  return GlobalModemSettings;
}

void ReadSettings() {
  // The whole key is read once; every row below looks its value up in this snapshot.
  Values values = Key(kBaseKey).Read();
  TSettings settings;
  for (const TSettingField& field : kSettingFields) ReadField(values, field, settings);
  // Done after the loop, so ValueTexts records the filled-in folder while StoredTexts keeps the
  // absent or empty text. A later WriteSettings then sees the two differ and stores the folder.
  if (settings.LogFilePath.empty()) settings.LogFilePath = platform::LogFolder().string() + "/";

  TLastSeen& seen = LastSeen();
  // Held across the update of the last-seen record and the assignment below, so a concurrent
  // WriteSettings sees either the old pair or the new one, never a mix.
  std::lock_guard lock(seen.Guard);
  for (size_t i = 0; i < kSettingFields.size(); ++i) {
    seen.ValueTexts[i] = FieldText(kSettingFields[i], settings);
    seen.StoredTexts[i] = values.Get(kSettingFields[i].Section, kSettingFields[i].Name);
  }
  seen.Known = true;
  // Lock order here is seen.Guard, then GlobalsLock; WriteSettings releases GlobalsLock before
  // taking seen.Guard, so the two are never taken in the opposite order.
  std::lock_guard globals(GlobalsLock());
  GlobalSettings = settings;
}

bool StoreConnectionStringIfNone(const std::string& Value) {
  bool stored = false;
  // The check and the Set run in one Update callback, so a connection string written by another
  // program between them cannot be overwritten.
  Key(kBaseKey).Update([&](Values& current) {
    const std::optional<std::string> now = current.Get("Database", "ConnectionString");
    // An empty stored string counts as none, so it is replaced just like an absent one.
    if (now.has_value() && !now->empty()) return;
    current.Set("Database", "ConnectionString", Value);
    stored = true;
  });
  return stored;
}

std::filesystem::path SettingsFilePath() { return Key(kBaseKey).FilePath(); }

void WriteSettings() {
  // Copied first and the globals' lock released, so the store write below never runs under
  // GlobalsLock.
  const TSettings settings = CopySettings();
  TLastSeen& seen = LastSeen();
  // Held for the whole Update so ReadSettings cannot replace the last-seen record mid-save.
  std::lock_guard lock(seen.Guard);
  // Updated copies are committed only after Update returns; if the store throws, the last-seen
  // record stays as it was.
  auto valueTexts = seen.ValueTexts;
  auto storedTexts = seen.StoredTexts;
  Key(kBaseKey).Update([&](Values& current) {
    for (const TSettingField* field : WriteOrder()) {
      const size_t i = IndexOf(field);
      const std::string text = FieldText(*field, settings);
      const std::optional<std::string> stored = current.Get(field->Section, field->Name);
      // Compared against the committed record, not the local copies, so every row is judged
      // against the same earlier state.
      const bool changedHere = !seen.Known || text != seen.ValueTexts[i];
      // Example: read stored "abc" for MaxMailRecipients, giving value 300. If the store now holds
      // "200" from the console, that counts as a change elsewhere and is kept. If it still holds
      // "abc", "300" is written.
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
  // valueTexts was updated for every row, so the next save measures this program's changes from
  // the values just saved.
  seen.ValueTexts = valueTexts;
  seen.StoredTexts = storedTexts;
  seen.Known = true;
}

void ReadServiceCommunication(TServiceCommunication& Com) {
  Values values = Key(kServiceCommunicationKey).Read();
  Com.Signal = ReadInteger(values, "Info", "Signal", 0);
  Com.Size = ReadInteger(values, "Queue", "Size", 0);
  // A flag never written reads true, so a fresh store asks for all three reloads.
  Com.ReloadCommands = ReadBoolean(values, "Com", "ReloadCommands", true);
  Com.ReloadUsers = ReadBoolean(values, "Com", "ReloadUsers", true);
  Com.ReloadGroups = ReadBoolean(values, "Com", "ReloadGroups", true);
}

void WriteServiceCommunication(const TServiceCommunication& Com) {
  std::vector<Value> changes;
  // -1 skips the value entirely, leaving whatever is stored; any other number, negative ones
  // included, is written.
  if (Com.Signal != -1) changes.push_back({"Info", "Signal", std::to_string(Com.Signal)});
  if (Com.Size != -1) changes.push_back({"Queue", "Size", std::to_string(Com.Size)});
  changes.push_back({"Com", "ReloadCommands", BooleanText(Com.ReloadCommands)});
  changes.push_back({"Com", "ReloadUsers", BooleanText(Com.ReloadUsers)});
  changes.push_back({"Com", "ReloadGroups", BooleanText(Com.ReloadGroups)});
  // One Write call with all collected values.
  Key(kServiceCommunicationKey).Write(changes);
}

void ReadAndClearReloadFlags(TServiceCommunication& Com) {
  // Reading and clearing happen in one Update, so a flag set by another program after this step
  // survives for the next call.
  Key(kServiceCommunicationKey).Update([&Com](Values& values) {
    Com.Signal = ReadInteger(values, "Info", "Signal", 0);
    Com.Size = ReadInteger(values, "Queue", "Size", 0);
    auto take = [&values](const char* name) {
      bool set = ReadBoolean(values, "Com", name, true);
      // Only a flag that read true is rewritten, as "0". An absent flag or one with non-decimal
      // text also reads true and so ends up stored as "0".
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
  // With both arguments -1 the store is not touched at all.
  if (!changes.empty()) Key(kServiceCommunicationKey).Write(changes);
}

void ReadModemSettings() {
  Values values = Key(kModemKey).Read();
  // Built from defaults and assigned as a whole, so values missing from the store reset the
  // global's fields too.
  TModemSettings settings;
  settings.OptionsLoaded = ReadBoolean(values, kModemSection, "OptionsLoaded", false);
  settings.SettingsLoaded = ReadBoolean(values, kModemSection, "SettingsLoaded", false);
  settings.ModemOptions = ReadText(values, kModemSection, "ModemOptions", "");
  settings.ModemSettings = ReadText(values, kModemSection, "ModemSettings", "");
  settings.ResetModemSettings = ReadBoolean(values, kModemSection, "ResetModemSettings", false);
  settings.NewModemSettings = ReadText(values, kModemSection, "NewModemSettings", "");
  std::lock_guard globals(GlobalsLock());
  GlobalModemSettings = settings;
}

void WriteModemSettings() {
  // Copied under the lock, then written with the lock released, as GlobalsLock requires.
  const TModemSettings m = CopyModemSettings();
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
  {
    // The inner block releases the lock before the store write; if Write throws, the global
    // already holds the new values.
    std::lock_guard globals(GlobalsLock());
    GlobalModemSettings.OptionsLoaded = true;
    GlobalModemSettings.ModemOptions = Options;
  }
  // OptionsLoaded is written as "1" directly, the same text BooleanText gives for true.
  Key(kModemKey).Write({{kModemSection, "OptionsLoaded", "1"}, {kModemSection, "ModemOptions", Options}});
}

void WriteModemIndicationSettings(const std::string& Settings) {
  {
    std::lock_guard globals(GlobalsLock());
    GlobalModemSettings.SettingsLoaded = true;
    GlobalModemSettings.ModemSettings = Settings;
  }
  // Only SettingsLoaded and ModemSettings are written, so OptionsLoaded and the request values
  // stay as stored.
  Key(kModemKey).Write({{kModemSection, "SettingsLoaded", "1"}, {kModemSection, "ModemSettings", Settings}});
}

void WriteModemSettingsRequest(const std::string& NewSettings) {
  GlobalModemSettings.ResetModemSettings = true;
  GlobalModemSettings.NewModemSettings = NewSettings;
  // The request text and its flag go in one Write call.
  Key(kModemKey).Write({{kModemSection, "NewModemSettings", NewSettings}, {kModemSection, "ResetModemSettings", "1"}});
}

bool TakeModemSettingsRequest(std::string& NewSettings) {
  bool requested = false;
  Key(kModemKey).Update([&](Values& values) {
    // An absent or non-decimal flag reads false, so no request is taken; any nonzero decimal
    // counts as a request.
    if (!ReadBoolean(values, kModemSection, "ResetModemSettings", false)) return;
    requested = true;
    // An absent NewModemSettings gives an empty string; when no request is taken, NewSettings is
    // left untouched.
    NewSettings = ReadText(values, kModemSection, "NewModemSettings", "");
    values.Set(kModemSection, "ResetModemSettings", "0");
    // SettingsLoaded is cleared together with the request, so the loaded indication values read as
    // stale until WriteModemIndicationSettings stores new ones.
    values.Set(kModemSection, "SettingsLoaded", "0");
  });
  // The global mirrors the store only after Update returned, and only when a request was taken.
  if (requested) {
    std::lock_guard globals(GlobalsLock());
    GlobalModemSettings.ResetModemSettings = false;
    GlobalModemSettings.SettingsLoaded = false;
    GlobalModemSettings.NewModemSettings = NewSettings;
  }
  return requested;
}

void ClearModemSettingsAtStop() {
  {
    std::lock_guard globals(GlobalsLock());
    GlobalModemSettings.SettingsLoaded = false;
    GlobalModemSettings.OptionsLoaded = false;
    GlobalModemSettings.ResetModemSettings = false;
  }
  // NewModemSettings is not in this list, so a pending request text survives the stop.
  Key(kModemKey).Write({{kModemSection, "SettingsLoaded", "0"},
                        {kModemSection, "OptionsLoaded", "0"},
                        {kModemSection, "ResetModemSettings", "0"}});
}

void WriteSIMState() {
  Key(kModemKey).Write({
      {kModemSection, "PUKRequired", BooleanText(CurrentPUKRequired)},
      {kModemSection, "SIMState", std::to_string(CurrentSIMState)},
  });
}

void ReadSIMState() {
  Values values = Key(kModemKey).Read();
  // Both an absent value and non-decimal text read as -1.
  CurrentSIMState = ReadInteger(values, kModemSection, "SIMState", -1);
  CurrentPUKRequired = ReadBoolean(values, kModemSection, "PUKRequired", false);
}

void SignalReloadCommands(bool Value) {
  // Writing true leaves the flag for the service; ReadAndClearReloadFlags is what later sets it
  // back to "0".
  Key(kServiceCommunicationKey).Write({{"Com", "ReloadCommands", BooleanText(Value)}});
}

void SignalReloadUsers(bool Value) {
  Key(kServiceCommunicationKey).Write({{"Com", "ReloadUsers", BooleanText(Value)}});
}

void SignalReloadGroups(bool Value) {
  Key(kServiceCommunicationKey).Write({{"Com", "ReloadGroups", BooleanText(Value)}});
}
