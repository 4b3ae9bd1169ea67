#pragma once
// The system's configuration and the signal values the two programs pass each
// other, held in the machine-wide settings store under the key
// "SOFTWARE\Ovrak\Kavrelo". This unit is the only code that reads or writes them.
//
// Every value is stored as text: integers in decimal, booleans "1" and "0".
// A missing value, or an integer or boolean whose text is not a decimal
// integer, reads as its default. A write that the store refuses throws
// platform::registry::StoreError (a std::runtime_error); nothing is caught here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The whole configuration; one global instance, GlobalSettings, per program.
struct TSettings {
  // MailServer
  int32_t SmtpServerPort = 0;
  std::string smtpClientHost;
  int32_t smtpClientPort = 0;
  std::string smtpClientUserID;
  std::string smtpClientPassword;
  std::string smtpClientFrom;
  // MailCommands
  std::string NoResponseMail;
  // ResponseMail
  bool SendMailOnNewMessage = false;
  bool SendMessageOnSendt = false;
  bool SendMessageOnacknowledgment = false;
  bool SendMessageOnError = false;
  // Logfile
  bool LogToFile = false;
  std::string LogFilePath;  // ends with "/" when filled in as the root's log folder
  bool ChangeLogFile = false;
  bool LogToEventLog = false;
  bool LogAllMessagesStatuses = false;
  bool DetailLog = false;
  // Settings
  bool UseCommands = false;
  bool InsertIDInMessage = false;
  int32_t SequenceCriteria = 0;
  int32_t SequenceTimeout = 0;
  bool AllowSettingInMails = false;
  // Modem1
  int32_t ComPort = 0;
  std::string ServiceCenterAdresse;
  std::string PinCode;  // scrambled; shorter than four characters means no stored PIN
  // Settings
  bool getIncommingMessages = false;
  bool ForwardIncommingMessages = false;
  // Database
  std::string DataSource;
  std::string ConnectionString;
  std::string DBLogin;
  std::string DBPassword;
  // Messages
  bool SplitLargeMails = false;
  int32_t MaxSplitCount = 0;
  bool OnlySplitOnWhiteSpace = false;
  bool AllowReturnChars = false;
  bool UseStartOffset = false;
  int32_t StartOffset = 0;
  bool UseEndOffset = false;
  int32_t EndOffset = 0;
  bool MailResponseOnSent = false;
  bool MailResponseOnDelivered = false;
  bool IncludeSubjectInMessage = false;
  bool CheckForNumbersInSubject = false;
  bool OnlySendToAliases = false;
  bool UseMessageSignature = false;
  std::string MessageSignature;
  // MailServer: comma-separated addresses and networks (CIDR) from which the
  // SMTP server takes mail.
  std::string SmtpTrustedClients;
  // MailServer: the name the gateway gives itself when it sends mail (HELO,
  // Message-Id, the domain of a smtpClientFrom without "@"); empty: the
  // machine's fully qualified name.
  std::string smtpClientHostName;
  // MailServer: with smtpClientUserID set, log in also where the server offers
  // no TLS, the password then travelling in the clear.
  bool smtpClientAllowPlainLogin = false;
  // MailServer: the most phone numbers one mail may be sent to; a mail with
  // more is refused, and envelope recipients beyond it are deferred.
  int32_t MaxMailRecipients = 0;

  bool operator==(const TSettings&) const = default;
};

// The signal values under "SOFTWARE\Ovrak\Kavrelo\ServiceCommunication".
// The caller holds the instance.
struct TServiceCommunication {
  int32_t Size = 0;    // section Queue; to the writer, -1 leaves the stored value
  int32_t Signal = 0;  // section Info; to the writer, -1 leaves the stored value
  bool ReloadCommands = false;  // section Com
  bool ReloadUsers = false;     // section Com
  bool ReloadGroups = false;    // section Com
};

// The modem's indication options and settings, section ModemSettings.
struct TModemSettings {
  bool SettingsLoaded = false;
  bool OptionsLoaded = false;
  std::string ModemOptions;
  std::string ModemSettings;
  bool ResetModemSettings = false;
  std::string NewModemSettings;
};

// The service's threads share these two records: the modem's reader thread
// stores an entered PIN and the modem's indication values while SMTP
// connection threads, the timers and the mail outbox read the settings. Every
// reader and writer of this unit takes one lock around them; code that may run
// beside another thread reads a copy (CopySettings) and changes them through
// ChangeSettings, never the globals themselves. A program's single thread
// (the console, a test before the service starts) may use them directly.
extern TSettings GlobalSettings;
extern TModemSettings GlobalModemSettings;
// SIMState: -1 undetermined, 0 PIN lock off, 1 PIN lock on.
extern int32_t CurrentSIMState;
extern bool CurrentPUKRequired;

// One value of TSettings as the store holds it.
struct TSettingInfo {
  std::string Section;
  std::string Name;
  std::string Type;     // "integer", "boolean" (stored 1 or 0) or "text"
  std::string Default;  // as stored text
  std::string Meaning;  // what it does, one sentence
};
// Every value of TSettings, in read order: the table ReadSettings and
// WriteSettings work from.
std::vector<TSettingInfo> SettingsTable();

// GlobalSettings as it is now, copied under the lock.
TSettings CopySettings();
// Changes GlobalSettings under the lock (Change must not call into this unit).
void ChangeSettings(const std::function<void(TSettings&)>& Change);
// GlobalModemSettings as it is now, copied under the lock.
TModemSettings CopyModemSettings();

// Loads every value into GlobalSettings; an empty LogFilePath becomes the
// root's log folder with a trailing "/".
void ReadSettings();

// Stores Value as ConnectionString when the store holds none (absent or
// empty), in one locked step, and nothing else; a connection string stored
// meanwhile is kept. True when it stored Value. Throws
// platform::registry::StoreError when the store cannot be written.
bool StoreConnectionStringIfNone(const std::string& Value);
// The settings file that holds ConnectionString, for messages.
std::filesystem::path SettingsFilePath();

// Stores GlobalSettings in one atomic step. A value is written when this
// program changed it since it last read or wrote the settings, or when the
// store still holds the text read there but that is not the value's text
// (absent, not a number, an empty log folder). A value another program stored
// meanwhile, and this one did not change, is kept. Before the first
// ReadSettings every value is written.
void WriteSettings();

// Fills Com from the store: Signal, Size and the three reload flags
// (a flag never written reads true).
void ReadServiceCommunication(TServiceCommunication& Com);

// Stores Com: Signal and Size unless -1, then always the three flags.
// Writing a flag false here can wipe a flag the console set since it was read;
// the service clears flags with ReadAndClearReloadFlags instead.
void WriteServiceCommunication(const TServiceCommunication& Com);

// In one locked step: reads Signal, Size and the three flags into Com and
// clears each flag that read true. A flag set after this call stays for the next.
void ReadAndClearReloadFlags(TServiceCommunication& Com);

// Stores Signal and Size (each unless -1) and leaves the reload flags alone.
void WriteServiceState(int32_t Signal, int32_t Size);

void ReadModemSettings();
// Stores the whole record. Only a program that owns every value may use it:
// the service and the console each change some of them, so both use the
// single-purpose writers below.
void WriteModemSettings();

// The modem's answer to the indication query: stores ModemOptions with
// OptionsLoaded set, and nothing else.
void WriteModemOptions(const std::string& Options);
// The modem's current indication values: stores ModemSettings with
// SettingsLoaded set, and nothing else.
void WriteModemIndicationSettings(const std::string& Settings);
// The console's request for new indication values: stores NewModemSettings
// with ResetModemSettings set, and nothing else.
void WriteModemSettingsRequest(const std::string& NewSettings);
// In one locked step: when ResetModemSettings is set, clears it and
// SettingsLoaded, gives NewModemSettings and returns true. A request the
// console writes after this call stays for the next.
bool TakeModemSettingsRequest(std::string& NewSettings);
// At the service's stop: clears SettingsLoaded, OptionsLoaded and
// ResetModemSettings; NewModemSettings stays as the console wrote it.
void ClearModemSettingsAtStop();

// Stores CurrentPUKRequired, then CurrentSIMState.
void WriteSIMState();
// Loads CurrentSIMState (default -1) and CurrentPUKRequired (default false).
void ReadSIMState();

// Each stores its one flag and leaves the other two alone.
void SignalReloadCommands(bool Value);
void SignalReloadUsers(bool Value);
void SignalReloadGroups(bool Value);
