/*
 * Exercises the settings unit against a real store kept in a temporary root. The Read functions
 * fill the process-wide GlobalSettings, GlobalModemSettings and SIM globals, and the Write
 * functions save them. The service-communication functions pass reload flags, Signal and Size
 * through a separate key. Stored reads values straight from the store, so a test can check what
 * was actually written without going through the unit's own parsing. InOtherProgram and the fork
 * in the flag test run a second process on the same store, which pins down how writes from two
 * programs are merged.
 */
#include "uSettings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "KavreloRoot.h"
#include "Registry.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using platform::registry::Key;

namespace {

// Backslash-separated key paths, which the store keeps as nested folders under the root's registry
// folder, as the first test checks for the SOFTWARE and Ovrak levels. kComKey lies beneath
// kBaseKey, so both share one folder tree.
const char* const kBaseKey = "SOFTWARE\\Ovrak\\Kavrelo";
const char* const kComKey = "SOFTWARE\\Ovrak\\Kavrelo\\ServiceCommunication";

// Every test gets a fresh, empty root and fresh globals.
class SettingsTest : public ::testing::Test {
 protected:
  // The settings live in globals that outlive each test, so they are reset here; without this a
  // test would start from whatever the previous test read or wrote.
  void SetUp() override {
    GlobalSettings = TSettings{};
    GlobalModemSettings = TModemSettings{};
  }
  // Reads one value directly from the store, bypassing the settings unit; std::nullopt means the
  // value was never written, which the modem-request test relies on.
  static std::optional<std::string> Stored(const char* key, const char* section, const char* name) {
    return Key(key).Read(section, name);
  }
  // Runs body in a forked child: another program using the same store.
  static void InOtherProgram(const std::function<void()>& body) {
    // In the child, any exception becomes exit code 1. _exit skips destructors and atexit
    // handlers, so the child runs neither the fixture's teardown nor the test framework's shutdown
    // on the store both processes share.
    pid_t pid = ::fork();
    if (pid == 0) {
      int code = 0;
      try {
        body();
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    // ASSERT_* in a void helper only returns from the helper, but the failure is still recorded
    // for the test. The child must have exited normally with status 0.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // temp_ is declared before root_ and members are initialized in declaration order, so root_ can
  // take its path from the already built temp_; swapping the two would read an unconstructed
  // object.
  kavrelo::testing::TTempRoot temp_{"settings"};
  fs::path root_ = temp_.Path();
};

// The programs' own folder is not one the service may write: the log goes to
// the root's log/ folder.
std::string LogFolderWithSlash() { return (platform::KavreloRoot() / "log").string() + "/"; }

// Fields left unset here keep TSettings' own member defaults, so the comparison also fixes those
// as what an empty store reads. Reading alone must create the key's folders, as the last check
// shows.
TEST_F(SettingsTest, AnEmptyStoreReadsEveryDefault) {
  ReadSettings();
  TSettings expected;
  expected.SmtpServerPort = 25;
  expected.smtpClientPort = 25;
  expected.smtpClientFrom = "Kavrelo";
  expected.SmtpTrustedClients = "127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";
  expected.MaxMailRecipients = 300;
  expected.LogFilePath = LogFolderWithSlash();
  expected.LogAllMessagesStatuses = true;
  expected.ComPort = 1;
  expected.ServiceCenterAdresse = "4540590000";
  expected.PinCode = "0";
  expected.getIncommingMessages = true;
  expected.ForwardIncommingMessages = true;
  expected.StartOffset = 1;
  expected.EndOffset = 10000;
  expected.MailResponseOnSent = true;
  expected.MailResponseOnDelivered = true;
  expected.CheckForNumbersInSubject = true;
  EXPECT_TRUE(GlobalSettings == expected);
  // Checked again on its own because the == comparison gives no hint which field differs, and this
  // one depends on the temporary root.
  EXPECT_EQ(GlobalSettings.LogFilePath, expected.LogFilePath);
  EXPECT_LT(GlobalSettings.PinCode.size(), 4u);  // no stored PIN
  EXPECT_TRUE(fs::is_directory(root_ / "registry/SOFTWARE/Ovrak"));
}

// Each text goes into an integer and two booleans at once. Only a whole, unpadded int32 text is
// accepted; a nonzero value is true and zero is false. Anything else leaves the defaults 25, false
// and true: an empty text, blanks on either side, "true", or 2147483648, which is one past
// INT32_MAX.
TEST_F(SettingsTest, StoredTextsParseAsIntegersAndBooleansOrFallBackToTheDefault) {
  struct Case {
    const char* text;
    int32_t port;    // SmtpServerPort, default 25
    bool logToFile;  // default false
    bool logAll;     // LogAllMessagesStatuses, default true
  } cases[] = {
      {"2", 2, true, true},
      {"-5", -5, true, true},
      {"0", 0, false, false},
      {"1", 1, true, true},
      {"", 25, false, true},
      {"abc", 25, false, true},
      {" 1", 25, false, true},
      {"1 ", 25, false, true},
      {"2147483648", 25, false, true},
      {"-2147483648", INT32_MIN, true, true},
      {"true", 25, false, true},
  };
  // The store is not cleared between cases; each Write overwrites the same three values, so every
  // case is read on its own.
  for (const Case& c : cases) {
    Key(kBaseKey).Write({{"MailServer", "SmtpServerPort", c.text},
                         {"Logfile", "LogToFile", c.text},
                         {"Logfile", "LogAllMessagesStatuses", c.text}});
    ReadSettings();
    EXPECT_EQ(GlobalSettings.SmtpServerPort, c.port) << '"' << c.text << '"';
    EXPECT_EQ(GlobalSettings.LogToFile, c.logToFile) << '"' << c.text << '"';
    EXPECT_EQ(GlobalSettings.LogAllMessagesStatuses, c.logAll) << '"' << c.text << '"';
  }
}

// Starting from the read defaults, values are set to text a line-, section- or escape-based format
// could misread: brackets, '=', backslash, ';', CR LF, surrounding blanks and non-ASCII UTF-8. The
// numbers include -1 and INT32_MAX. Each value must come back unchanged.
TEST_F(SettingsTest, EveryValueRoundTripsWithAwkwardText) {
  ReadSettings();
  TSettings written = GlobalSettings;
  written.SmtpServerPort = 2525;
  written.smtpClientHost = "mail.example.org";
  written.smtpClientPassword = "p=ss[word]\\;\r\n";
  written.smtpClientFrom = "Kavrelo <gateway@example.org>";
  written.NoResponseMail = "[noreply]";
  written.SendMessageOnError = true;
  written.LogFilePath = "/var/log/kavrelo/";
  written.LogAllMessagesStatuses = false;
  written.SequenceTimeout = -1;
  written.ConnectionString = "Driver=SQLite3;Database=/var/lib/kavrelo/k.db;";
  written.DBPassword = "  blanks kept  ";
  written.ComPort = 16;
  written.PinCode = "ABCD";
  written.getIncommingMessages = false;
  written.MaxSplitCount = 99;
  written.EndOffset = 2147483647;
  written.MessageSignature = "\r\n-- \r\nSendt fra Kavrelo: Grüße 🙂";
  written.SmtpTrustedClients = "127.0.0.1";
  written.smtpClientHostName = "gateway.example.org";
  written.smtpClientAllowPlainLogin = true;
  written.MaxMailRecipients = 5;
  GlobalSettings = written;
  WriteSettings();
  // Resetting before the read makes the comparison prove the values came from the store, not from
  // memory left by the write.
  GlobalSettings = TSettings{};
  ReadSettings();
  EXPECT_TRUE(GlobalSettings == written);
  // Checked as stored text: blanks are trimmed neither on write nor on read, and false is stored
  // as "0".
  EXPECT_EQ(Stored(kBaseKey, "Database", "DBPassword"), "  blanks kept  ");
  EXPECT_EQ(Stored(kBaseKey, "Logfile", "LogAllMessagesStatuses"), "0");
}

// An empty stored LogFilePath is replaced on read by the root's log folder with a trailing slash,
// not by the program folder. The following WriteSettings saves that substituted path, so the empty
// text is gone from the store.
TEST_F(SettingsTest, AnEmptyLogFilePathReadsAsTheRootsLogFolderAndIsThenStored) {
  Key(kBaseKey).Write({{"Logfile", "LogFilePath", ""}});
  ReadSettings();
  EXPECT_EQ(GlobalSettings.LogFilePath, root_.string() + "/log/");
  EXPECT_NE(GlobalSettings.LogFilePath, platform::ProgramFolder().string() + "/");
  WriteSettings();
  EXPECT_EQ(Stored(kBaseKey, "Logfile", "LogFilePath"), root_.string() + "/log/");
}

// After reading an empty store, the first write stores every value under its own section, empty
// texts and false booleans included.
TEST_F(SettingsTest, TheFirstWriteStoresEveryValueInItsSection) {
  ReadSettings();
  WriteSettings();
  platform::registry::Values stored = Key(kBaseKey).Read();
  EXPECT_EQ(stored.Get("MailServer", "smtpClientFrom"), "Kavrelo");
  EXPECT_EQ(stored.Get("Settings", "ForwardIncommingMessages"), "1");
  EXPECT_EQ(stored.Get("Modem1", "ServiceCenterAdresse"), "4540590000");
  EXPECT_EQ(stored.Get("Messages", "EndOffset"), "10000");
  EXPECT_EQ(stored.Get("Database", "ConnectionString"), "");
  EXPECT_EQ(stored.Get("MailCommands", "NoResponseMail"), "");
  EXPECT_EQ(stored.Get("ResponseMail", "SendMessageOnSendt"), "0");
}

// The service stores a new SIM PIN while the console saves its settings from
// an older copy: each keeps the other's change.
TEST_F(SettingsTest, WriteSettingsKeepsWhatAnotherProgramChangedMeanwhile) {
  // The parent reads first; then the child reads, changes only PinCode and writes. The parent's
  // copy still holds the old PIN, yet its write must keep K3Y9 and add 2525. The test expects
  // WriteSettings to write only what this program changed since its own last read or write.
  ReadSettings();
  InOtherProgram([] {
    ReadSettings();
    GlobalSettings.PinCode = "K3Y9";
    WriteSettings();
  });
  GlobalSettings.SmtpServerPort = 2525;
  WriteSettings();
  EXPECT_EQ(Stored(kBaseKey, "Modem1", "PinCode"), "K3Y9");
  EXPECT_EQ(Stored(kBaseKey, "MailServer", "SmtpServerPort"), "2525");
  // Saving again from the same old copy still keeps the other program's value.
  GlobalSettings.SmtpServerPort = 2526;
  WriteSettings();
  // The second write has no change of its own; it must not count the stale PIN as a change and put
  // it back.
  WriteSettings();
  EXPECT_EQ(Stored(kBaseKey, "Modem1", "PinCode"), "K3Y9");
  EXPECT_EQ(Stored(kBaseKey, "MailServer", "SmtpServerPort"), "2526");
  // A value this program changes is written even though the other program wrote it too.
  GlobalSettings.PinCode = "Z0Z0";
  WriteSettings();
  EXPECT_EQ(Stored(kBaseKey, "Modem1", "PinCode"), "Z0Z0");
}

// The stored "abc" reads as the default 25, yet the write must still store "25". A value therefore
// counts as changed against the stored text, not against the parsed number.
TEST_F(SettingsTest, AValueStoredAsAnUnparsableTextIsRewrittenWithItsValue) {
  Key(kBaseKey).Write({{"MailServer", "SmtpServerPort", "abc"}});
  ReadSettings();
  WriteSettings();
  EXPECT_EQ(Stored(kBaseKey, "MailServer", "SmtpServerPort"), "25");
}

// A plain file sits where the store expects the Ovrak folder. Reading tolerates it and yields
// defaults. WriteSettings must throw StoreError, and so must SignalReloadUsers, which writes under
// kComKey below that same path.
TEST_F(SettingsTest, AStoreThatCannotBeWrittenThrowsToTheCaller) {
  fs::create_directories(root_ / "registry/SOFTWARE");
  { std::ofstream(root_ / "registry/SOFTWARE/Ovrak") << "not a folder"; }
  ReadSettings();  // reads as defaults
  EXPECT_EQ(GlobalSettings.SmtpServerPort, 25);
  EXPECT_THROW(WriteSettings(), platform::registry::StoreError);
  EXPECT_THROW(SignalReloadUsers(true), platform::registry::StoreError);
}

// On an empty store, Signal and Size read as 0 and all three reload flags read as true. A Size or
// Signal of -1 leaves the stored number alone, while the flags are always written. After 3/17 and
// then -1/-1, the store still holds 3 and 17, but ReloadUsers is now false.
TEST_F(SettingsTest, ServiceCommunicationDefaultsAndTheMinusOneRule) {
  TServiceCommunication com;
  ReadServiceCommunication(com);
  EXPECT_EQ(com.Signal, 0);
  EXPECT_EQ(com.Size, 0);
  EXPECT_TRUE(com.ReloadCommands && com.ReloadUsers && com.ReloadGroups);

  WriteServiceCommunication({.Size = 3, .Signal = 17, .ReloadCommands = false, .ReloadUsers = true, .ReloadGroups = false});
  WriteServiceCommunication({.Size = -1, .Signal = -1, .ReloadCommands = true, .ReloadUsers = false, .ReloadGroups = true});
  ReadServiceCommunication(com);
  EXPECT_EQ(com.Signal, 17);
  EXPECT_EQ(com.Size, 3);
  EXPECT_TRUE(com.ReloadCommands);
  EXPECT_FALSE(com.ReloadUsers);
  EXPECT_TRUE(com.ReloadGroups);
  // Signal and Size are kept in different sections of the communication key, Info and Queue.
  EXPECT_EQ(Stored(kComKey, "Info", "Signal"), "17");
  EXPECT_EQ(Stored(kComKey, "Queue", "Size"), "3");
}

// Flags start all false and are not reset between cases, so the expected columns are cumulative:
// each signal adds its own flag and leaves the earlier ones set.
TEST_F(SettingsTest, EachReloadSignalWritesOnlyItsOwnFlag) {
  WriteServiceCommunication({.Size = 0, .Signal = 0, .ReloadCommands = false, .ReloadUsers = false, .ReloadGroups = false});
  struct Case {
    void (*signal)(bool);
    bool commands, users, groups;
  } cases[] = {
      {SignalReloadUsers, false, true, false},
      {SignalReloadCommands, true, true, false},
      {SignalReloadGroups, true, true, true},
  };
  for (const Case& c : cases) {
    c.signal(true);
    TServiceCommunication com;
    ReadServiceCommunication(com);
    EXPECT_EQ(com.ReloadCommands, c.commands);
    EXPECT_EQ(com.ReloadUsers, c.users);
    EXPECT_EQ(com.ReloadGroups, c.groups);
  }
  // Passing false writes the flag as "0" in the Com section.
  SignalReloadUsers(false);
  EXPECT_EQ(Stored(kComKey, "Com", "ReloadUsers"), "0");
}

// ReadAndClearReloadFlags returns all five values and clears in the store only the flags it found
// set, so a second call reports all false. WriteServiceState(-1, 9) follows the -1 rule: Signal
// stays 21, Size becomes 9 and the flags are not touched.
TEST_F(SettingsTest, ReadAndClearReloadFlagsClearsOnlyTheSetFlagsAndLeavesSignalAndSize) {
  WriteServiceCommunication({.Size = 4, .Signal = 21, .ReloadCommands = true, .ReloadUsers = false, .ReloadGroups = true});
  TServiceCommunication com;
  ReadAndClearReloadFlags(com);
  EXPECT_EQ(com.Signal, 21);
  EXPECT_EQ(com.Size, 4);
  EXPECT_TRUE(com.ReloadCommands);
  EXPECT_FALSE(com.ReloadUsers);
  EXPECT_TRUE(com.ReloadGroups);
  ReadAndClearReloadFlags(com);
  EXPECT_FALSE(com.ReloadCommands || com.ReloadUsers || com.ReloadGroups);

  WriteServiceState(-1, 9);
  ReadServiceCommunication(com);
  EXPECT_EQ(com.Signal, 21);
  EXPECT_EQ(com.Size, 9);
  EXPECT_FALSE(com.ReloadCommands || com.ReloadUsers || com.ReloadGroups);
}

// The console sets a reload flag while the service runs its 10 s cycle in a
// tight loop: read and clear the flags, publish Signal and Size. Every flag
// the console sets is seen exactly once.
TEST_F(SettingsTest, AFlagSetByOneProgramSurvivesTheOthersReadModifyWriteLoop) {
  // The forked child plays the service. Each tick it reads and clears the flags and writes Signal
  // and Size, until the parent stores Test/Stop = "1"; then it reports how many ReloadUsers flags
  // it saw. The parent sets ReloadUsers kSignals times and waits for each one to be cleared. An
  // overwritten flag would not be counted, so the count must be exactly kSignals.
  constexpr int kSignals = 100;
  WriteServiceCommunication({.Size = 0, .Signal = 0, .ReloadCommands = false, .ReloadUsers = false, .ReloadGroups = false});
  pid_t service = ::fork();
  if (service == 0) {
    int seen = 0;
    int code = 0;
    try {
      // Read returns std::nullopt until Stop is written, and nullopt compares unequal to "1", so
      // the loop runs until the parent stops it.
      for (int tick = 0; Key(kComKey).Read("Test", "Stop") != "1"; ++tick) {
        TServiceCommunication com;
        ReadAndClearReloadFlags(com);
        if (com.ReloadUsers) ++seen;
        // Signal and Size change every tick, so each pass is a real write competing with the
        // parent's flag writes.
        WriteServiceState(tick % 32, tick);
      }
      Key(kComKey).Write({{"Test", "Seen", std::to_string(seen)}});
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  // If the child stops clearing flags, for example after an exception, the inner wait ends at this
  // deadline and the outer loop stops early. The failure then shows as a wrong Seen count or exit
  // code instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < kSignals && std::chrono::steady_clock::now() < deadline; ++i) {
    SignalReloadUsers(true);
    // Wait until the service has taken it, so each signal is a separate one.
    for (TServiceCommunication com;; std::this_thread::yield()) {
      ReadServiceCommunication(com);
      if (!com.ReloadUsers || std::chrono::steady_clock::now() > deadline) break;
    }
  }
  // Written only after the last flag was seen cleared, so the child has counted every signal
  // before it stops.
  Key(kComKey).Write({{"Test", "Stop", "1"}});
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Stored(kComKey, "Test", "Seen"), std::to_string(kSignals));
}

// An empty store reads with all flags false and empty texts. The designated initializers must name
// the members in TModemSettings' declaration order, as C++20 requires. After the write and a reset
// of the global, every text and flag must come back from the ModemSettings section.
TEST_F(SettingsTest, ModemSettingsRoundTripInTheirOwnSection) {
  ReadModemSettings();
  EXPECT_FALSE(GlobalModemSettings.SettingsLoaded || GlobalModemSettings.OptionsLoaded ||
               GlobalModemSettings.ResetModemSettings);
  EXPECT_EQ(GlobalModemSettings.ModemOptions, "");
  GlobalModemSettings = {.SettingsLoaded = true,
                         .OptionsLoaded = true,
                         .ModemOptions = "+CNMI: (0-3),(0-3),(0,2),(0-2),(0,1)",
                         .ModemSettings = "+CNMI: 2,1,0,2,0",
                         .ResetModemSettings = true,
                         .NewModemSettings = "2,1,0,2,0"};
  WriteModemSettings();
  TModemSettings written = GlobalModemSettings;
  GlobalModemSettings = {};
  ReadModemSettings();
  EXPECT_EQ(GlobalModemSettings.ModemOptions, written.ModemOptions);
  EXPECT_EQ(GlobalModemSettings.ModemSettings, written.ModemSettings);
  EXPECT_EQ(GlobalModemSettings.NewModemSettings, written.NewModemSettings);
  EXPECT_TRUE(GlobalModemSettings.SettingsLoaded && GlobalModemSettings.OptionsLoaded &&
              GlobalModemSettings.ResetModemSettings);
  EXPECT_EQ(Stored(kBaseKey, "ModemSettings", "ModemSettings"), "+CNMI: 2,1,0,2,0");
}

// The modem, the service and the console each write only their own values, so
// the console's pending request survives the modem's answers; the service's
// stop clears it.
TEST_F(SettingsTest, ModemSettingsWritersLeaveTheConsolesRequestAlone) {
  // WriteModemSettingsRequest sets the flag both in the global and in the store and writes nothing
  // else, so SettingsLoaded stays absent. The later writes of options and current settings must
  // leave the request in place.
  GlobalModemSettings = {};
  WriteModemSettingsRequest("2,1,0,2,0");  // the console's request
  EXPECT_TRUE(GlobalModemSettings.ResetModemSettings);
  EXPECT_EQ(Stored(kBaseKey, "ModemSettings", "ResetModemSettings"), "1");
  EXPECT_EQ(Stored(kBaseKey, "ModemSettings", "SettingsLoaded"), std::nullopt);  // untouched
  GlobalModemSettings = {};

  WriteModemOptions("+CNMI: (0-3),(0-3),(0,2),(0-2),(0,1)");
  WriteModemIndicationSettings("+CNMI: 1,1,0,0,0");
  ReadModemSettings();
  EXPECT_TRUE(GlobalModemSettings.ResetModemSettings);
  EXPECT_EQ(GlobalModemSettings.NewModemSettings, "2,1,0,2,0");

  std::string request;
  // TakeModemSettingsRequest hands out the pending text and clears the request. SettingsLoaded is
  // false afterwards as well, while the options text stays.
  ASSERT_TRUE(TakeModemSettingsRequest(request));
  EXPECT_EQ(request, "2,1,0,2,0");
  ReadModemSettings();
  EXPECT_FALSE(GlobalModemSettings.ResetModemSettings || GlobalModemSettings.SettingsLoaded);
  EXPECT_EQ(GlobalModemSettings.ModemOptions, "+CNMI: (0-3),(0-3),(0,2),(0-2),(0,1)");
  EXPECT_FALSE(TakeModemSettingsRequest(request));  // taken once only

  // The stop: the flags and a pending request cleared, the values kept.
  WriteModemIndicationSettings("+CNMI: 1,1,0,0,0");
  WriteModemSettingsRequest("2,1,0,2,0");
  // ClearModemSettingsAtStop clears ResetModemSettings in memory and in the store, and clears both
  // loaded flags, but keeps the texts. NewModemSettings still reads as 2,1,0,2,0, yet Take fails,
  // so the flag, not the text, marks a pending request.
  ClearModemSettingsAtStop();
  EXPECT_FALSE(GlobalModemSettings.ResetModemSettings);
  ReadModemSettings();
  EXPECT_FALSE(GlobalModemSettings.ResetModemSettings);
  EXPECT_EQ(GlobalModemSettings.NewModemSettings, "2,1,0,2,0");
  EXPECT_EQ(GlobalModemSettings.ModemOptions, "+CNMI: (0-3),(0-3),(0,2),(0-2),(0,1)");
  EXPECT_EQ(GlobalModemSettings.ModemSettings, "+CNMI: 1,1,0,0,0");
  EXPECT_FALSE(GlobalModemSettings.SettingsLoaded || GlobalModemSettings.OptionsLoaded);
  EXPECT_FALSE(TakeModemSettingsRequest(request));
}

TEST_F(SettingsTest, SIMStateDefaultsAndRoundTrip) {
  // The globals are given other values first, so the test sees that an empty store overwrites them
  // with -1 and false rather than leaving them. Both are stored under ModemSettings, with true as
  // "1".
  CurrentSIMState = 5;
  CurrentPUKRequired = true;
  ReadSIMState();
  EXPECT_EQ(CurrentSIMState, -1);
  EXPECT_FALSE(CurrentPUKRequired);
  CurrentSIMState = 1;
  CurrentPUKRequired = true;
  WriteSIMState();
  CurrentSIMState = 0;
  CurrentPUKRequired = false;
  ReadSIMState();
  EXPECT_EQ(CurrentSIMState, 1);
  EXPECT_TRUE(CurrentPUKRequired);
  EXPECT_EQ(Stored(kBaseKey, "ModemSettings", "SIMState"), "1");
  EXPECT_EQ(Stored(kBaseKey, "ModemSettings", "PUKRequired"), "1");
}

// The table the settings are read from is the one the README shows: every
// value with its section and default, read back as that default, and the
// README's copy is exactly what scripts/settings-table prints from it.
TEST_F(SettingsTest, TheReadmeShowsTheSettingsTableTheCodeReads) {
  // The table holds 50 entries, each with a meaning. Writing every listed default and then reading
  // must give the same TSettings as an empty store, so the table's defaults and the read defaults
  // cannot drift apart.
  const auto table = SettingsTable();
  ASSERT_EQ(table.size(), 50u);
  for (const TSettingInfo& s : table) {
    SCOPED_TRACE(s.Name);
    EXPECT_FALSE(s.Meaning.empty());
    // Each default is what an empty store reads: stored, it changes nothing.
    Key(kBaseKey).Write({{s.Section, s.Name, s.Default}});
  }
  ReadSettings();
  const TSettings stored = GlobalSettings;
  // Removing the registry folder returns to an empty store for the comparison read.
  fs::remove_all(root_ / "registry");
  GlobalSettings = TSettings{};
  ReadSettings();
  EXPECT_TRUE(stored == GlobalSettings);

  // The macro must expand to a string literal, since it is pasted into the command. The single
  // quotes let the shell take a path with blanks as one word, and pclose must report exit status
  // 0.
  FILE* pipe = ::popen("'" KAVRELO_SETTINGS_TABLE_PROGRAM "'", "r");
  ASSERT_NE(pipe, nullptr);
  std::string printed;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) printed += buffer;
  ASSERT_EQ(::pclose(pipe), 0);
  // The searched prefix matches the first two cells of the tool's row format, so each name must be
  // listed together with its section.
  for (const TSettingInfo& s : table) EXPECT_NE(printed.find("| `" + s.Name + "` | `" + s.Section + "` |"), std::string::npos) << s.Name;

  std::ifstream in(KAVRELO_README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  // The begin marker includes its newline, so the extracted text starts at the table's first line
  // and must equal the printed output byte for byte.
  const std::string begin = "<!-- settings-table -->\n", end = "<!-- end of settings-table -->";
  const auto from = readme.find(begin), to = readme.find(end);
  ASSERT_NE(from, std::string::npos) << "README.md has no settings table";
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), printed)
      << "README.md's table of settings differs from the code's: run scripts/settings-table";
}

}  // namespace
