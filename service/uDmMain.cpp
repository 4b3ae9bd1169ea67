#include "uDmMain.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "EventLog.h"
#include "KavreloRoot.h"
#include "Prompt.h"
#include "uCreateTables.h"
#include "uDateTime.h"
#include "uGSMModemError.h"

namespace {

const char* const kCaption = "Kavrelo 3.0";

const std::string kLogFileQuestion =
    "The Kavrelo 3.0 service was unable to open file for logging.\r\nWe strongly recommend that you address this "
    "problem before starting this service.\r\n\r\n\r\nDo you wish to continue the service startup sequence and "
    "execution? (without logging to file)";

const std::string kLogFileFailed = "Log file: The log file could not be opened";

const std::string kDatabaseCritical = "Database: Critical error";
const std::string kDatabaseFailedLog = "The Kavrelo 3.0 service failed to initialize the database, service is stopping";
const std::string kDatabaseFailedDetails =
    "If you have not specified a database for Kavrelo to work with, you will need to do this before starting the "
    "service.\r\nIf you have already specified a database, make sure that your login and driver information are both "
    "correct, and try again.\r\nFailed with the following message: ";
const std::string kDatabaseFailedBox =
    "The Kavrelo 3.0 service failed to initialize its database, service is stopping\r\nHint: If you have not "
    "specified a database for Kavrelo to work with, you will need to do this before starting the service.\r\nHint: If "
    "you have already specified a database, make sure that your login and driver information are both correct, and "
    "try again.\r\nFailed with the following message: ";

const std::string kSmtpStartFailed =
    "The Kavrelo 3.0 service failed to start its internal SMTP (mail) server, service is stopping";
const std::string kSmtpInitFailed =
    "The Kavrelo 3.0 service failed to initialize its internal SMTP (mail) server, service is stopping";
const std::string kSmtpHint =
    "Hint: Make sure that no other service or aplication are making use of the port number specified as SMTP host "
    "port (default: 25) in the Kavrelo settings";
const std::string kFailedWith = "\r\nFailed with the following message: ";

const std::string kJournalFailed =
    "The Kavrelo 3.0 service cannot keep its list of queued SMS, service is stopping";
const std::string kJournalNotKept = "Modem: The list of queued SMS cannot be written to disk for now";
const std::string kJournalHint =
    "Hint: Make sure that the service may create, read and write files in the folder run/ of its root folder.";

const std::string kStatusesKept = "Database: Status changes are kept until the database takes them";

const std::string kModemFailed =
    "The Kavrelo 3.0 service failed to initialize the connected modem, service is stopping";
const std::string kModemLost = "The Kavrelo 3.0 service lost the connection to its modem, service is stopping";
const std::string kModemHint =
    "Hint: Check cables and power supply, and make sure that no other service or application is making use of the "
    "modem.";

// Set while this thread runs a modem event handler.
thread_local bool InModemEvent = false;

class TModemEventScope {
 public:
  TModemEventScope() : FOuter(InModemEvent) { InModemEvent = true; }
  ~TModemEventScope() { InModemEvent = FOuter; }
  TModemEventScope(const TModemEventScope&) = delete;
  TModemEventScope& operator=(const TModemEventScope&) = delete;

 private:
  bool FOuter;
};

std::string ExceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The mails of an entry, one a line; a long list is cut so that one entry
// stays short however many mails wait.
std::string OutboxMailList(const std::vector<TMailOutbox::TMail>& Mails) {
  constexpr std::size_t kListed = 20;
  std::string text;
  for (std::size_t i = 0; i < Mails.size() && i < kListed; ++i)
    text += "\r\nTo: " + Mails[i].To + ", Subject: " + Mails[i].Subject;
  if (Mails.size() > kListed) text += "\r\n... and " + std::to_string(Mails.size() - kListed) + " more";
  return text;
}

}  // namespace

// ---------------------------------------------------------------- creation

TdmMain::TdmMain() : TdmMain(TOptions{}) {}

TdmMain::TdmMain(TOptions Options)
    : MailOutbox([this](const std::string& To, const std::string& Subject, const std::string& Body,
                        const TMailOutbox::TTry& Try, const std::atomic<bool>& Cancel) {
                   return DeliverOutboxMail(To, Subject, Body, Try, Cancel);
                 },
                 Options.OutboxMaxMails, TMailOutbox::kMaxQueuedBytes, Options.OutboxRetry),
      FOptions(std::move(Options)),
      FServiceLog(FRunSettings, [this](const std::string& text) { Box(text, llError); }, FOptions.Clock) {
  DataModuleCreate();
}

void TdmMain::DataModuleCreate() {
  ReadSettings();
  FRunSettings = CopySettings();
  // Set up before it is shared: no thread uses the builder yet.
  auto pduCreator = std::make_unique<TPduCreator>();
  pduCreator->Init();
  PduCreator = std::move(pduCreator);
  DmPDUMetaData = std::make_unique<TDmPDUMetaData>();
  Modem = std::make_unique<TGSMModem>();
  if (FOptions.ModemWaitCycle.count() > 0) Modem->WaitCycle = FOptions.ModemWaitCycle;
  // The service lists the SIM's read SMS before any unread one.
  Modem->ListAtSetUp = false;
  WireModemEvents();
  FSignalQuality = 0;
}

void TdmMain::WireModemEvents() {
  TGSMModem& m = *Modem;
  m.onRead = [this](const std::string& text) { ModemGuarded("ModemRead", [&] { ModemRead(text); }); };
  m.OnCMSError = [this](int errorNumber, const std::string& text, int msgID) {
    ModemGuarded("ModemCMSError", [&] { ModemCMSError(errorNumber, text, msgID); });
  };
  m.OnCMEError = [this](int errorNumber, const std::string& errorText) {
    ModemGuarded("ModemCMEError", [&] { ModemCMEError(errorNumber, errorText); });
  };
  m.OnFatalError = [this] { ModemGuarded("ModemFatalError", [&] { ModemFatalError(); }); };
  m.OnMessageSent = [this](int msgID, int reference) {
    ModemGuarded("ModemMessageSent", [&] { ModemMessageSent(msgID, reference); });
  };
  m.OnSignalquality = [this](int value) { ModemGuarded("ModemSignalQuality", [&] { ModemSignalQuality(value); }); };
  m.OnNewSMSMessagePDU = [this](int index, int status, const std::string& alpha, int length, const std::string& pdu) {
    if (!ModemGuarded("ModemMessageReceived", [&] { ModemMessageReceived(index, status, alpha, length, pdu); }) &&
        FRunSettings.getIncommingMessages && !LeftAloneSms.Contains({index, pdu})) {
      ++FListedAtStop;
    }
  };
  m.OnSIMIdentity = [this](const std::string& identity) {
    ModemGuarded("ModemSIMIdentity", [&] { ModemSIMIdentity(identity); });
  };
  m.OnStorage = [this](int used, int total) { ModemGuarded("ModemStorage", [&] { ModemStorage(used, total); }); };
  m.OnMessageDeleted = [this](int index) { ModemGuarded("ModemMessageDeleted", [&] { ModemMessageDeleted(index); }); };
  m.OnMessagesListed = [this](int status, bool whole) {
    ModemGuarded("ModemMessagesListed", [&] { ModemMessagesListed(status, whole); });
  };
  m.OnIncommingSMSMessagePDU = [this](const std::string& memory, int index) {
    ModemGuarded("ModemNewMessage", [&] { ModemNewMessage(memory, index); });
  };
  m.OnReceiveStatusReport = [this](int index, const std::string& pdu) {
    ModemGuarded("ModemStatusReport", [&] { ModemStatusReport(index, pdu); });
  };
  m.OnLogMessage = [this](const std::string& message, int type, const std::string& details) {
    ModemGuarded("ModemLog", [&] { ModemLog(message, type, details); });
  };
  m.OnModemLost = [this] { ModemGuarded("ModemLost", [&] { ModemLost(); }); };
  m.OnSendGivenUp = [this](int msgID, int errorNumber, const std::string& errorText) {
    ModemGuarded("ModemSendGivenUp", [&] { ModemSendGivenUp(msgID, errorNumber, errorText); });
  };
  // Not through the handler gate: the driver reports from any thread, also
  // while the stop closes it, and the log guards itself.
  m.OnError = [this](const std::string& text) { ModemError(text); };
  // onWrite stays unassigned.
}

TdmMain::~TdmMain() {
  if (!FStopped) StopService();
  dmDatabase.reset();
  dmMail.reset();
  PduCreator.reset();
  DmPDUMetaData.reset();
  Modem.reset();
  tcpServer.Stop();
  MailOutbox.Stop();
}

// ---------------------------------------------------------------- handler gate

TdmMain::THandlerScope::THandlerScope(TdmMain& Owner) : FOwner(Owner), FEntered(Owner.EnterHandler()) {}

TdmMain::THandlerScope::~THandlerScope() {
  if (FEntered) FOwner.LeaveHandler();
}

bool TdmMain::EnterHandler() {
  TLockGuard guard(FGateLock);
  if (FGateClosed) return false;
  ++FHandlersInside;
  return true;
}

void TdmMain::LeaveHandler() {
  TLockGuard guard(FGateLock);
  if (--FHandlersInside == 0) FGateIdle.notify_all();
}

void TdmMain::CloseHandlerGate() {
  TUniqueLock guard(FGateLock);
  FGateClosed = true;
  FGateIdle.wait(guard.Native(), [this]() REQUIRES(FGateLock) { return FHandlersInside == 0; });
}

template <class F>
bool TdmMain::Guarded(const char* Where, F&& Handler) {
  THandlerScope scope(*this);
  if (!scope.Entered()) return false;
  try {
    Handler();
  } catch (...) {
    Log(std::string("Handler failed: ") + Where, llError, ExceptionText(std::current_exception()));
  }
  return true;
}

template <class F>
bool TdmMain::ModemGuarded(const char* Where, F&& Handler) {
  TModemEventScope scope;
  return Guarded(Where, std::forward<F>(Handler));
}

// ---------------------------------------------------------------- start

void TdmMain::Box(const std::string& Text, int Level) {
  if (FOptions.Box) {
    FOptions.Box(Text, Level);
    return;
  }
  platform::prompt::ShowMessage(kCaption, Text, Level,
                                [](const std::string& text, int level) { platform::eventlog::LogEvent(text, level); });
}

bool TdmMain::StartService() {
  FStarted = true;
  bool ok = true;

  ReadSettings();
  FRunSettings = CopySettings();
  const TSettings& settings = FRunSettings;
  FSignalReported = false;

  if (!OpenLogFile()) {
    // For this run only: the stored settings keep file logging on.
    FRunSettings.LogToFile = false;
    // Which file and why go in an entry beside the question, whose text stays
    // as the console's administrator knows it.
    const std::string failure = "Log file: " + FServiceLog.OpenFailure();
    Log(kLogFileFailed, llError, failure);
    // Without the file, the entry goes where the question goes.
    if (!FOptions.Box) platform::eventlog::LogEvent(kLogFileFailed + "\r\n" + failure, llError);
    ok = platform::prompt::AskYesNo(kCaption, kLogFileQuestion, true,
                                    [this](const std::string& text, int level) { Box(text, level); });
  }
  if (ok) ok = StartDatabase(settings);
  if (ok) ok = StartSendJournal();
  if (ok) ok = StartStatusBacklog();
  if (ok) RemoveUnfinishedMails();
  if (ok) StartSentSubjects();
  // Before the SMTP server takes mail, or a mail to an alias that comes while
  // the modem starts is refused for good as having no recipient.
  if (ok) {
    ReloadCommands();
    ReloadUsers();
    ReloadGroups();
  }
  if (ok) ok = StartMailServer(settings);
  // After the mail module it sends with: the kept mails go out at once.
  if (ok) ok = StartMailOutbox();
  // With the outbox open: the notices a recovered answer owes are kept there.
  if (ok) FinishLeftAnswers();
  FKeptOnModem = false;
  FStoreFailing = false;
  FListReadAtSetUp = true;
  if (ok) StartLeftAloneSms();
  if (ok) ok = StartModem(settings);
  if (ok) StartControlPort();
  if (ok) Log("Kavrelo Service started", llInformation);
  return ok;
}

bool TdmMain::StartDatabase(const TSettings& settings) {
  try {
    dmDatabase = std::make_unique<TdmDatabase>(LogProc());
    std::string connectionString = settings.ConnectionString;
    const bool embedded = connectionString.find_first_not_of(" \t") == std::string::npos;
    const std::string setting = "the setting ConnectionString in section [Database] of " + SettingsFilePath().string();
    std::string origin = "The connection string is " + setting;
    if (embedded) {
      connectionString = EmbeddedConnectionString();
      origin = "No connection string is set (" + setting + "): the embedded default " + connectionString;
    }
    const std::filesystem::path file = SqliteDatabaseFile(connectionString);
    if (!file.empty() && !PrepareSqliteDatabase(file, connectionString, embedded)) return false;
    // The module reports a failed connect itself, as a critical error.
    if (!dmDatabase->Connect(connectionString, origin)) return false;
    if (embedded) StoreEmbeddedConnectionString(connectionString);
    return dmDatabase->CheckWritable(file.empty() ? origin : file.string());
  } catch (...) {
    const std::string text = ExceptionText(std::current_exception());
    Log(kDatabaseFailedLog, llError, kDatabaseFailedDetails + text);
    Box(kDatabaseFailedBox + text, llError);
    return false;
  }
}

bool TdmMain::PrepareSqliteDatabase(const std::filesystem::path& File, const std::string& ConnectionString,
                                    bool Embedded) {
  std::error_code error;
  if (!std::filesystem::exists(File, error) && !error) {
    if (!Embedded) {
      Log(kDatabaseCritical, llError,
          "The database file does not exist: " + File.string() +
              "\r\nMake it with its tables: kavrelo-create-tables '" + ConnectionString + "'");
      return false;
    }
    // The first start on the embedded default makes its database.
    if (const int made = CreateSqliteFile(File); made != 0) {
      Log(kDatabaseCritical, llError, "The database file cannot be made: " + File.string() + ": " + std::strerror(made));
      return false;
    }
    std::string failure;
    try {
      platform::odbc::Connection connection;
      connection.Open(ConnectionString);
      CreateTables(connection, kSqliteKind, failure);
    } catch (const platform::odbc::Error& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      std::filesystem::remove(File, error);  // the next start tries again
      Log(kDatabaseCritical, llError, "The tables cannot be made in " + File.string() + ":\r\n" + failure);
      return false;
    }
    Log("Database: Made the database with its tables", llInformation, File.string());
  }
  if (const std::string problem = SqliteFileProblem(File); !problem.empty()) {
    Log(kDatabaseCritical, llError, "The database cannot be written: " + problem);
    return false;
  }
  return true;
}

void TdmMain::StoreEmbeddedConnectionString(const std::string& ConnectionString) {
  // So the console opens the same database; the start does not depend on it.
  try {
    if (StoreConnectionStringIfNone(ConnectionString))
      Log("Database: No connection string was set; the embedded default is now stored", llInformation,
          ConnectionString);
  } catch (const std::exception& e) {
    Log("Database: The embedded default connection string could not be stored", llWarning, e.what());
  }
}

// Before mail is taken: an accepted mail's sends are always kept.
bool TdmMain::StartSendJournal() {
  std::vector<TSendJournal::TSend> left;
  std::string error;
  const auto folder = platform::KavreloRoot() / "run";
  std::error_code made;
  std::filesystem::create_directories(folder, made);  // a failure shows in the open
  SendJournal.OnFailed = [this](const std::string& error) { SendJournalFailed(error); };
  const auto file = folder / "Kavrelo30.sends";
  SendJournal.OnKeptAgain = [this, file] {
    Log("Modem: The list of queued SMS is kept on disk again", llInformation, "File: " + file.string());
  };
  TSendJournal::TReadReport report;
  if (!SendJournal.Open(file, left, error, &report)) {
    Log(kJournalFailed, llError, kJournalHint + kFailedWith + error);
    Box(kJournalFailed + "\r\n" + kJournalHint + kFailedWith + error, llError);
    return false;
  }
  ReportSetAside(file, report,
                 "The SMS of the records set aside are not sent as they stand (those of a mail whose rows are "
                 "still unsent are queued again from its rows); the file set aside keeps them as they were.");
  TLockGuard guard(FLeftSendsLock);
  FLeftSends = std::move(left);
  return true;
}

// Before anything can change a status: a change that the last run kept is
// written before any newer one.
bool TdmMain::StartStatusBacklog() {
  const auto file = platform::KavreloRoot() / "run" / "Kavrelo30.statuses";
  std::vector<TStatusBacklog::TChange> left;
  TStatusBacklog::TReadReport report;
  std::string error;
  // Not refused: without the file the service still sends and records what
  // the database takes; only the changes it held wait for someone.
  if (!StatusBacklog.Open(file, left, report, error)) {
    Log("Database: The status changes the database has not taken cannot be kept for a restart", llError,
        "File: " + file.string() +
            "\r\nThe file can neither be read nor set aside; the service does not write the changes it holds, and "
            "puts a file with this run's changes in its place as soon as it can, so that no later start reads it. "
            "Until then new changes are kept in memory only: a stop or a crash before the database takes them "
            "loses them.\r\n" +
            kJournalHint + kFailedWith + error);
    return true;
  }
  ReportSetAside(file, report,
                 "The status changes in what was set aside are not written: those messages keep the status the "
                 "database had, and the file set aside keeps the changes as they were.");
  if (StatusBacklog.Failed()) {
    {
      TLockGuard guard(FStatusLock);
      FBacklogFailureLogged = true;
    }
    Log("Database: Status changes the database has not taken cannot be kept for a restart", llError,
        "The file holds the changes the last run kept, but cannot be written afresh; newer changes are kept in "
        "memory until the disk or the database takes them.\r\n" +
            kJournalHint + kFailedWith + StatusBacklog.FailedReason());
  }
  if (left.empty()) return true;
  Log("Database: Writing the status changes the last run kept", llInformation,
      "Status changes: " + std::to_string(left.size()));
  if (!WriteKeptStatuses()) {
    Log(kStatusesKept, llWarning, "Status changes kept: " + std::to_string(KeptStatuses()));
  }
  return true;
}

void TdmMain::ReportSetAside(const std::filesystem::path& File,
                             const platform::files::TRecordFile::TReadReport& Report, const std::string& Then) {
  if (Report.SetAsideLines == 0 && Report.Unreadable.empty()) return;
  const std::string what = Report.Unreadable.empty()
                               ? std::to_string(Report.SetAsideLines) +
                                     (Report.SetAsideLines == 1 ? " line was" : " lines were") + " set aside"
                               : "the whole file was set aside";
  Log("Run files: A file kept across runs was damaged, " + what, llError,
      "File: " + File.string() + "\r\nWhy: " + Report.Describe() + "\r\nSet aside in: " +
          Report.SetAsideIn.string() + (Then.empty() ? "" : "\r\n" + Then));
}

// Not fatal: without the file a mail's subject numbers are still sent once
// per mail within this run, and mail keeps being taken.
void TdmMain::StartSentSubjects() {
  const auto file = platform::KavreloRoot() / "run" / "Kavrelo30.subjects";
  platform::files::TRecordFile::TReadReport report;
  std::string error;
  const bool opened = SentSubjects.Open(file, report, error);
  ReportSetAside(file, report,
                 "A mail delivered again whose record was set aside can send its subject numbers again.");
  if (!opened) {
    Log("Mail: The mails whose subject numbers were sent are not kept for a restart", llWarning,
        "A mail delivered again after a restart can send its subject numbers again.\r\n" + kJournalHint +
            kFailedWith + error);
  }
}

bool TdmMain::StartMailOutbox() {
  const auto file = platform::KavreloRoot() / "run" / "Kavrelo30.mails";
  MailOutbox.OnKeepFailed = [this](const std::string& error) {
    Log("Mail: The outbox cannot be written to disk for now", llError,
        kJournalHint + "\r\nThe file keeps the mails it held; the mails queued are kept in memory and the file is "
                       "written afresh with all of them once the disk takes it. A crash before then loses the "
                       "mails only memory holds." +
            kFailedWith + error);
  };
  MailOutbox.OnKeptAgain = [this, file] {
    Log("Mail: The outbox is kept on disk again", llInformation, "File: " + file.string());
  };
  TMailOutbox::TOpened opened;
  std::string error;
  if (!MailOutbox.Open(file, opened, error)) {
    const std::string text = "The Kavrelo 3.0 service cannot keep the mails waiting to be sent, service is stopping";
    Log(text, llError, kJournalHint + kFailedWith + error);
    Box(text + "\r\n" + kJournalHint + kFailedWith + error, llError);
    return false;
  }
  ReportSetAside(file, opened.Read,
                 "The mails in what was set aside are not sent; the mails that could be read (" +
                     std::to_string(opened.Kept) + ") are.");
  if (!opened.Dropped.empty()) {
    Log("Mail: The outbox is full, its oldest mail was dropped", llWarning,
        "The last run left more mails than the outbox keeps (" + std::to_string(FOptions.OutboxMaxMails) +
            "); dropped: " + std::to_string(opened.Dropped.size()) + OutboxMailList(opened.Dropped));
  }
  // One entry for all of them: a start does not log each kept mail again.
  if (opened.Kept > 0) {
    std::string tried;
    if (opened.Tried > 0) {
      const std::time_t first = static_cast<std::time_t>(opened.FirstTry / 1000);
      tried = "\r\nTried before: " + std::to_string(opened.Tried) + ", the first on " + DateTimeText(first) +
              "; each is tried until " + std::to_string(FOptions.OutboxRetry.TryFor.count() / 1000) +
              " s after its first try.";
    }
    Log("Mail: Sending the mails left by the last run", llInformation,
        "Mails: " + std::to_string(opened.Kept) + tried + "\r\nFile: " + file.string());
  }
  return true;
}

void TdmMain::RemoveUnfinishedMails() {
  auto joined = [](const std::vector<int32_t>& Ids) {
    std::string text;
    for (const int32_t id : Ids) text += (text.empty() ? "" : ",") + std::to_string(id);
    return text.empty() ? std::string("none") : text;
  };
  std::vector<TStatusBacklog::TChange> changes;
  {
    TLockGuard guard(FStatusLock);
    changes = StatusBacklog.Pending();
  }
  for (const TSendJournal::TMail& mail : SendJournal.UnfinishedMails()) {
    const std::string ids = joined(mail.MessageIDs);
    // Rows a crash kept from the database need no removal. A row that cannot
    // be read for a lost connection may still be there: a mail whose rows
    // stay then stays in the journal, for the next start to send them.
    TOutgoingMessageArr rows;
    std::vector<int32_t> stored;
    bool unread = false;
    for (const int32_t id : mail.MessageIDs) {
      TOutgoingMessage row;
      if (!dmDatabase->GetOutgoingMessage(id, row, mail.Answered || mail.Unsure)) {
        unread = unread || dmDatabase->ConnectionLost();
        continue;
      }
      rows.push_back(row);
      stored.push_back(id);
    }
    if (mail.Answered || mail.Unsure) {
      // Its rows stay, and are sent: a row still at status 0 whose sends no
      // record names had them in a record set aside (or never queued), so
      // they are queued again from the row, a duplicate rather than a loss.
      TOutgoingMessageArr unnamed;
      std::vector<int32_t> unnamedIds;
      for (const TOutgoingMessage& row : rows) {
        int32_t status = row.Status;
        for (const TStatusBacklog::TChange& change : changes) {
          if (change.MessageID == row.MessageID) status = change.Status;
        }
        if (status != 0 || mail.Named.count(row.MessageID) > 0) continue;
        unnamed.push_back(row);
        unnamedIds.push_back(row.MessageID);
      }
      std::size_t parts = 0;
      const bool queued = unnamed.empty() || QueueLeftRows(unnamed, parts);
      if (!unnamed.empty() && queued) {
        Log("Mail: The SMS of a mail that no kept record names are queued again from its rows", llWarning,
            "MessageIds: " + ids + "\r\nRows queued again from the database: " + joined(unnamedIds) +
                "\r\nSMS parts: " + std::to_string(parts) +
                "\r\nThe record of their SMS was set aside or never written; an SMS of them the modem took before "
                "the last run ended goes out twice.");
      } else if (!queued) {
        Log("Mail: The SMS of a mail that no kept record names cannot be queued again from its rows for now",
            llError,
            "MessageIds: " + ids + "\r\nRows: " + joined(unnamedIds) +
                "\r\nThe list of queued SMS cannot keep them; the mail stays in it, and the next start queues them." +
                kFailedWith + SendJournal.FailedReason());
      }
      if (mail.Unsure && !mail.Handled) {
        std::size_t left = 0;
        {
          TLockGuard guard(FLeftSendsLock);
          for (const TSendJournal::TSend& send : FLeftSends) {
            left +=
                std::find(mail.MessageIDs.begin(), mail.MessageIDs.end(), send.MessageID) != mail.MessageIDs.end();
          }
        }
        Log("Mail: A mail the last run may have answered as taken keeps its rows, a record after it was set aside",
            llWarning,
            "MessageIds: " + ids + "\r\nRows kept: " + joined(stored) + "\r\nSMS left to send: " +
                std::to_string(left) +
                "\r\nThe record set aside may have said the mail was taken, so nothing of it is removed. Should its "
                "sender deliver it again, those rows and SMS are there twice.");
      } else if (!mail.Unsure) {
        Log("Mail: A mail the last run did not answer as taken keeps its rows, the modem answered one of its SMS",
            llWarning,
            "MessageIds: " + ids + "\r\nIts sender may deliver it again: those rows and SMS may then be there twice.");
      }
      if (queued && !unread) SendJournal.MailHandled(mail.MessageIDs.front());
      continue;
    }
    const bool removed = rows.empty() || dmDatabase->RemoveOutgoingMessages(rows);
    // Its SMS are not sent in any case; a mail whose rows stay is left begun,
    // for the next start to remove them.
    for (const int32_t id : mail.MessageIDs) SendJournal.Withdrawn(id, TSendJournal::kMaxRecord);
    if (removed) SendJournal.MailHandled(mail.MessageIDs.front());
    Log(removed ? "Mail: The rows of a mail the last run did not answer as taken were removed"
                : "Mail: The rows of a mail the last run did not answer as taken could not be removed",
        removed ? llWarning : llError,
        "MessageIds: " + ids + "\r\n" + (removed ? "Rows removed, with their status history: " : "Rows: ") +
            joined(stored) + "\r\nNone of its SMS is sent; its sender delivers it again." +
            (removed ? "" : " The next start removes them."));
    {
      TLockGuard guard(FLeftSendsLock);
      std::erase_if(FLeftSends, [&](const TSendJournal::TSend& send) {
        return std::find(mail.MessageIDs.begin(), mail.MessageIDs.end(), send.MessageID) != mail.MessageIDs.end();
      });
    }
  }
}

void TdmMain::FinishLeftAnswers() {
  for (const auto& [id, status] : SendJournal.Failures()) MarkFailed(id, status);
  const std::vector<TSendJournal::TAnswer> owed = SendJournal.Owed();
  if (!owed.empty() && dmDatabase) {
    // The notices go to the outbox, kept on disk before the journal's Done.
    TModemEventScope posting;
    for (const TSendJournal::TAnswer& answer : owed) {
      Log("Modem: A queued SMS left by the last run was answered before that run ended and is not sent again",
          llWarning,
          "MessageId: " + std::to_string(answer.MessageID) + "\r\n" + "MessageReference: " +
              std::to_string(answer.Reference) + "\r\n" + "Status: " + std::to_string(answer.Status) + "\r\n" +
              "The notices its answer asks for are sent again.");
      TOutgoingMessage row;
      // The row and its history are written in one transaction: a row that
      // already shows this answer has its history row too.
      const bool written = dmDatabase->GetOutgoingMessage(answer.MessageID, row, false) &&
                           row.Status == answer.Status && (answer.Reference == -1 || row.RefID == answer.Reference);
      FinishAnswer(answer, {}, !written);
    }
  }
  CloseAnsweredOlderSends();
}

void TdmMain::CloseAnsweredOlderSends() {
  std::vector<TSendJournal::TSend> left;
  {
    TLockGuard guard(FLeftSendsLock);
    for (const TSendJournal::TSend& send : FLeftSends) {
      if (send.FromOlderVersion) left.push_back(send);
    }
  }
  if (left.empty() || !dmDatabase) return;
  const bool history = CopySettings().LogAllMessagesStatuses;
  std::vector<TStatusBacklog::TChange> kept;
  {
    TLockGuard guard(FStatusLock);
    kept = StatusBacklog.Pending();
  }
  std::map<int32_t, std::size_t> pending;
  std::vector<int32_t> messages;
  for (const TSendJournal::TSend& send : left) {
    if (pending[send.MessageID]++ == 0) messages.push_back(send.MessageID);
  }
  auto answered = [](int32_t status) { return status == 1 || (status >= 1000 && status < 2000); };
  auto reported = [](int32_t status) { return status == 2 || (status >= 2000 && status < 3000); };

  // The notices go to the outbox, kept on disk before the journal closes a send.
  TModemEventScope posting;
  std::map<int32_t, std::size_t> closedOf;
  for (const int32_t id : messages) {
    TOutgoingMessage row;
    if (!dmDatabase->GetOutgoingMessage(id, row)) continue;
    std::vector<int32_t> statuses;
    if (history && !dmDatabase->GetMessageHistory(id, statuses)) continue;
    int32_t rowStatus = row.Status;
    // Changes the database has not taken yet count as written.
    for (const TStatusBacklog::TChange& change : kept) {
      if (change.MessageID != id) continue;
      if (history) statuses.push_back(change.Status);
      rowStatus = change.Status;
    }
    // That version wrote an answer to the row before its history row: a row
    // that shows an answer its history does not end with had one more.
    if (history && row.RefID != -1 && (answered(rowStatus) || reported(rowStatus)) &&
        (statuses.empty() || statuses.back() != rowStatus))
      statuses.push_back(rowStatus);
    const std::size_t sends = pending[id];
    const std::size_t parts = std::max(sends, MessageParts(SendingText(row.Body)).size());
    // The answers of the send under way: each part's answer leaves one
    // history row (1, or 1000 + the error); the send starts at its row's
    // first history row (0) or at a resend (10). A status report answers the
    // last part, so every part.
    std::vector<int32_t> answers;
    bool delivered = false;
    if (history) {
      for (const int32_t status : statuses) {
        if (status == 0 || status == 10) {
          answers.clear();
          delivered = false;
        } else if (answered(status)) {
          answers.push_back(status);
        } else if (reported(status)) {
          delivered = true;
        }
      }
    } else if (parts == 1 && row.RefID != -1 && (answered(rowStatus) || reported(rowStatus))) {
      // Without a history only the row tells, and only of a message of one part.
      answers.push_back(answered(rowStatus) ? rowStatus : 1);
    }
    for (const int32_t status : answers) {
      if (status >= 1000) MarkFailed(id, status);
    }
    std::size_t closed = 0;
    if (delivered) {
      closed = sends;
    } else if (answers.size() > parts - sends) {
      closed = std::min(sends, answers.size() - (parts - sends));
    }
    if (closed == 0) continue;
    for (std::size_t k = 0; k < closed; ++k) {
      const std::size_t at = answers.size() - closed + k;
      const int32_t status = at < answers.size() ? answers[at] : 1;
      if (status >= 1000) {
        PostErrorNotice(id, status - 1000, CMSErrorText(status - 1000));
      } else if (!FailedStatus(id)) {
        PostSentNotices(id);
      }
      SendJournal.Answered(id, status >= 1000 ? -1 : row.RefID, status);
      SendJournal.Done(id);
    }
    closedOf[id] = closed;
    Log("Modem: A queued SMS left by the last run was answered before that run ended and is not sent again",
        llWarning,
        "MessageId: " + std::to_string(id) + "\r\n" + "SMS parts answered: " + std::to_string(closed) + " of the " +
            std::to_string(sends) + " left" + "\r\n" + "Status: " + std::to_string(rowStatus) + "\r\n" +
            "The notices its answers ask for are sent again.");
  }
  if (closedOf.empty()) return;
  TLockGuard guard(FLeftSendsLock);
  std::vector<TSendJournal::TSend> rest;
  for (TSendJournal::TSend& send : FLeftSends) {
    std::size_t& drop = closedOf[send.MessageID];
    if (drop > 0) {
      --drop;  // the oldest sends of a message are the ones answered
      continue;
    }
    rest.push_back(std::move(send));
  }
  FLeftSends = std::move(rest);
}

void TdmMain::SendLeftSends() {
  // The builder's lock first: a send queued meanwhile either joins these
  // (QueueRowsParts) or follows them to the modem, never goes before them.
  TLockGuard pduGuard(FPduLock);
  std::vector<TSendJournal::TSend> left;
  {
    TLockGuard guard(FLeftSendsLock);
    left.swap(FLeftSends);
  }
  if (left.empty()) return;
  std::string ids;
  for (const TSendJournal::TSend& send : left) {
    const std::string id = std::to_string(send.MessageID);
    if (ids.empty() || ids.rfind(id) != ids.size() - id.size()) ids += (ids.empty() ? "" : ",") + id;
  }
  Log("Modem: Sending the queued SMS left by the last run", llInformation,
      "SMS parts: " + std::to_string(left.size()) + "\r\n" + "MessageIds: " + ids);
  // Under the builder's lock, like any other queueing, so no other message's
  // parts come between the parts of one of these.
  for (const TSendJournal::TSend& send : left) {
    if (!Modem->SendPDU(send.Length, send.Pdu, send.MessageID)) SendJournal.Withdrawn(send.MessageID, 1);
  }
}

bool TdmMain::StartMailServer(const TSettings& settings) {
  try {
    dmMail = std::make_unique<TdmMail>();
    dmMail->OnMailReceived = [this](const std::string& FromHost, const std::string& FromAddress,
                                    const std::string& MailTo, const std::string& Subject, std::string Body,
                                    const TMailEnvelope& Envelope) {
      // Unless the handler says otherwise, the client keeps the mail and tries again later.
      auto result = platform::mail::DeliveryResult::TryLater;
      Guarded("MailReceived",
              [&] { result = MailReceived(FromHost, FromAddress, MailTo, Subject, std::move(Body), Envelope); });
      return result;
    };
    dmMail->OnError = [this](const std::string& text) { MailServerError(text); };
    dmMail->OnLog = LogProc();
    dmMail->SendTimeout = FOptions.MailSendTimeout;
    dmMail->SmtpPort = settings.SmtpServerPort;
    dmMail->SmtpTrustedClients = settings.SmtpTrustedClients;
    dmMail->MaxRecipients = static_cast<std::size_t>(std::max(settings.MaxMailRecipients, 1));
    dmMail->MaxHtmlCharacters = [] { return LongestSentText(CopySettings()); };
    if (dmMail->StartSmtpServer()) return true;
    Log(kSmtpStartFailed, llError, kSmtpHint);
    Box(kSmtpStartFailed + "\r\n" + kSmtpHint, llError);
    return false;
  } catch (...) {
    const std::string text = ExceptionText(std::current_exception());
    Log(kSmtpInitFailed, llError, kSmtpHint + kFailedWith + text);
    Box(kSmtpInitFailed + "\r\n" + kSmtpHint + kFailedWith + text, llError);
    return false;
  }
}

bool TdmMain::StartModem(const TSettings& settings) {
  bool connected = false;
  try {
    Modem->SynchronizeEvents = true;
    Modem->SetComPort(settings.ComPort);
    Modem->PinCode = settings.PinCode;
    Modem->SetserviceCenterAddress(settings.ServiceCenterAdresse);
    connected = Modem->Connect();
    if (connected) Modem->CheckPIN();
  } catch (...) {
    // Counted as a modem that does not answer; the text goes with the details.
    const std::string text = ExceptionText(std::current_exception());
    Log(kModemFailed, llError, kModemHint + kFailedWith + text);
    Box(kModemFailed + "\r\n" + kModemHint + kFailedWith + text, llError);
    return false;
  }
  if (!connected) {
    // The device and the system's reason, when the port itself would not open.
    const std::string port = Modem->PortError();
    const std::string why = port.empty() ? "" : kFailedWith + "Cannot open port " + port;
    Log(kModemFailed, llError, kModemHint + why);
    Box(kModemFailed + "\r\n" + kModemHint + why, llError);
    return false;
  }
  EnableTimer(UpdateTimer, FOptions.UpdateInterval, [this] { UpdateTimerTimer(); });
  EnableTimer(ServiceComTimer, FOptions.ServiceComInterval, [this] { ServiceComTimerTimer(); });
  modemComTimer.Interval = FOptions.ModemComInterval;  // stays disabled
  EnableTimer(DatabaseTimer, FOptions.DatabaseRetryInterval, [this] { DatabaseTimerTimer(); });
  return true;
}

void TdmMain::StartControlPort() {
  tcpServer.OnResendMessages = [this](const std::string& ids) {
    Guarded("ResendMessages", [&] { ResendMessages(ids); });
  };
  tcpServer.OnSetSIMState = [this](int mode, const std::string& pin) {
    Guarded("SetSIMState", [&] {
      if (Modem->SetSIMState(mode, pin)) Modem->GetSIMState();
    });
  };
  tcpServer.OnClearLogFile = [this] { Guarded("ClearLogFile", [&] { ClearLogFile(); }); };
  tcpServer.OnLog = LogProc();
  // The service runs on without its control port, and says nothing of it; the
  // console's commands then fail on its side only.
  try {
    tcpServer.Start(FOptions.ControlPortNumber);  // false: not listening
  } catch (...) {
    // Swallowed like a port that cannot be bound.
  }
}

// ---------------------------------------------------------------- stop

void TdmMain::StopService() {
  if (FStopped) return;
  FStopped = true;

  auto step = [this](const char* what, auto&& action) {
    try {
      action();
    } catch (...) {
      Log(std::string("Stop: ") + what + " failed", llError, ExceptionText(std::current_exception()));
    }
  };

  DisableTimer(UpdateTimer);
  DisableTimer(ServiceComTimer);
  DisableTimer(modemComTimer);
  DisableTimer(DatabaseTimer);
  // The modem takes no new send, and the one it holds gets its answer while
  // the handlers still run to record it: only what the modem never took is
  // left for the next start.
  // The send the modem took and never answered: the next start sends it
  // again, but it is not among those the modem never took.
  bool unanswered = false;
  int unansweredID = -1;
  step("finishing the modem's send", [&] {
    if (Modem->FinishWriting(&unanswered, &unansweredID)) return;
    // The journal tells: a send it no longer holds had its answer recorded.
    if (unanswered && unansweredID != -1) {
      const std::vector<int32_t> pending = SendJournal.PendingMessages();
      if (std::ranges::find(pending, unansweredID) == pending.end()) {
        unanswered = false;
        return;
      }
    }
    const std::string details =
        "The next start sends it again, as the modem's answer never came." +
        (unanswered && unansweredID != -1 ? "\r\nMessageId: " + std::to_string(unansweredID) : std::string());
    // The service ends on a modem that went away: no stop was asked for.
    if (ModemLostStop()) {
      if (unanswered) Log("Modem: The modem went away before it answered the SMS it was sending", llWarning, details);
      return;
    }
    Log("Stop: The modem did not answer the SMS it was sending", llWarning, details);
  });
  // From here no handler starts, and none is still using what is closed below.
  CloseHandlerGate();
  step("closing the modem", [&] { Modem->Disconnect(); });
  step("leaving the listed SMS", [&] {
    // Read on the modem now, and no other's: the next start finishes them.
    if (const int left = FListedAtStop.load(); left > 0) {
      Log("Stop: " + std::to_string(left) + " received SMS listed and not handled are left on the modem for the next "
              "start",
          llWarning, "The next start stores, forwards and acts on each of them once.");
    }
  });
  step("keeping the queued SMS", [&] {
    // A last try for the notices that wait for their rows; those still
    // waiting stay owed in the journal, for the next start to post.
    {
      TModemEventScope posting;
      PostWaitingNotices();
    }
    if (const std::vector<int32_t> waiting = WaitingNotices(); !waiting.empty()) {
      std::string ids;
      for (const int32_t id : waiting) ids += (ids.empty() ? "" : ",") + std::to_string(id);
      Log("Stop: The notices of " + std::to_string(waiting.size()) +
              " SMS answers wait for their rows to be read, the next start posts them",
          llWarning, "MessageIds: " + ids);
    }
    // Writes the file afresh first when a write failed and the disk has room again.
    const bool kept = SendJournal.Close();
    std::vector<int32_t> left = SendJournal.PendingMessages();
    std::size_t parts = SendJournal.PendingSends();
    // The PDU the modem took unanswered is its message's oldest one still
    // pending: the modem never took only the rest.
    if (unanswered && unansweredID != -1 && std::ranges::find(left, unansweredID) != left.end()) {
      const std::vector<TSendJournal::TSend> pending = SendJournal.Pending();
      if (std::ranges::count(pending, unansweredID, &TSendJournal::TSend::MessageID) == 1)
        std::erase(left, unansweredID);
      --parts;
    }
    if (!kept) {
      Log("Stop: The list of queued SMS could not be written to disk", llError,
          "The next start reads the file as the last write that reached it left it: SMS answered since are sent "
          "again.\r\n" +
              kJournalHint + kFailedWith + SendJournal.FailedReason());
    } else if (!left.empty()) {
      std::string ids;
      for (int32_t id : left) ids += (ids.empty() ? "" : ",") + std::to_string(id);
      Log("Stop: " + std::to_string(left.size()) + " queued SMS left for the next start", llWarning,
          "SMS parts: " + std::to_string(parts) + "\r\n" + "MessageIds: " + ids);
    }
  });
  step("stopping the SMTP server", [&] {
    if (dmMail) dmMail->StopSmtpServer();
    // No mail after this: a record a failed write left in memory is written now.
    SentSubjects.Close();
  });
  step("sending the queued mail", [&] {
    // What the file holds is known only once the stop has made its last
    // tries to write it.
    TMailOutbox::TLeft left;
    MailOutbox.Stop(FOptions.OutboxStopBudget, &left);
    // What the next start sends: the mails left in the file, and those the
    // file could not mark as sent.
    const std::size_t kept = left.Kept.size() + left.SentAgain.size();
    if (kept == 0 && left.Lost.empty()) return;
    std::string details = "The stop gives the outbox " + std::to_string(FOptions.OutboxStopBudget.count()) +
                          " ms; the mail server did not take these in that time, or they wait for another try:";
    details += OutboxMailList(left.Kept);
    if (!left.SentAgain.empty()) {
      details += "\r\nSent already, but the file could not take that they were: sent again by the next start: " +
                 std::to_string(left.SentAgain.size()) + OutboxMailList(left.SentAgain);
    }
    const std::string keptText =
        "Stop: " + std::to_string(kept) + " mails in the outbox are kept for the next start";
    if (left.Lost.empty()) {
      Log(keptText, llWarning, details);
      return;
    }
    // Every lost mail is named: nothing else tells of them.
    std::string lost = "\r\nLost, the file could not take them within " +
                       std::to_string(FOptions.OutboxRetry.KeepAtStop.count()) + " ms of tries (" + left.Why +
                       "): " + std::to_string(left.Lost.size());
    for (const TMailOutbox::TMail& mail : left.Lost) lost += "\r\nTo: " + mail.To + ", Subject: " + mail.Subject;
    Log(keptText + ", " + std::to_string(left.Lost.size()) + " are lost", llError, details + lost);
  });
  step("writing the kept status changes", [&] {
    const bool written = WriteKeptStatuses();
    StatusBacklog.Close();  // a last try to put on the disk what memory holds
    const std::vector<TStatusBacklog::TChange> kept = StatusBacklog.Pending();
    const std::size_t onDisk = std::min(StatusBacklog.OnDisk(), kept.size());
    if (written) return;
    auto listed = [&](std::size_t From, std::size_t To) {
      std::string changes;
      for (std::size_t k = From; k < To; ++k) {
        changes += "\r\nMessageId: " + std::to_string(kept[k].MessageID) + ", Reference: " +
                   std::to_string(kept[k].RefID) + ", Status: " + std::to_string(kept[k].Status);
      }
      return changes;
    };
    if (onDisk == kept.size()) {
      Log("Stop: " + std::to_string(kept.size()) + " status changes the database did not take are kept for the next start",
          llWarning, "The next start writes them once the database takes them; their SMS are not sent again." +
                         listed(0, kept.size()));
    } else {
      Log("Stop: status changes the database did not take are lost", llError,
          "Neither the database nor the disk took them (" + StatusBacklog.FailedReason() +
              "); their messages keep the status the database has. Their SMS are not sent again." +
              listed(onDisk, kept.size()) +
              (onDisk == 0 ? std::string()
                           : "\r\nThe " + std::to_string(onDisk) +
                                 " older ones are kept for the next start, which writes them:" + listed(0, onDisk)));
    }
  });
  step("closing the database", [&] {
    if (dmDatabase) dmDatabase->Disconnect();
  });
  step("logging the refused control connections", [&] { tcpServer.LogUntoldRefusals(); });
  if (FRunSettings.LogToFile) {
    Log("Kavrelo Service stopped", llInformation);
    if (!FServiceLog.CloseLogFile())
      platform::prompt::ShowMessage(kCaption, "The log file could not be closed: " + FServiceLog.LogFileName(),
                                    llError, {});
  }
  step("publishing the service state", [&] {
    TServiceCommunication com;
    com.Size = 0;
    com.Signal = 0;
    com.ReloadCommands = com.ReloadUsers = com.ReloadGroups = true;
    WriteServiceCommunication(com);
  });
  step("publishing the modem settings state", [&] {
    // A request of the console not applied by now is dropped: the next start
    // publishes the modem's own values, and the console asks again.
    ClearModemSettingsAtStop();
  });
  step("stopping the control port", [&] { tcpServer.Stop(); });
}

void TdmMain::SetOnStopRequest(TStopRequestEvent Handler) {
  TLockGuard guard(FStopRequestLock);
  OnStopRequest = std::move(Handler);
}

void TdmMain::RequestStop(bool& Stopped) {
  Stopped = false;
  TStopRequestEvent handler;
  {
    TLockGuard guard(FStopRequestLock);
    handler = OnStopRequest;
  }
  if (handler) handler(Stopped);
}

void TdmMain::ModemFatalError() {
  // Runs on the modem's thread: the stop itself runs on the service thread.
  FFatalStop = true;
  bool stopped = false;
  RequestStop(stopped);
}

void TdmMain::ModemLost() {
  Log(kModemLost, llError, kModemHint);
  // The service ends on it: said in the event log also when the log does
  // not go there.
  if (!FRunSettings.LogToEventLog) Box(kModemLost + "\r\n" + kModemHint, llError);
  FModemLost = true;
  ModemFatalError();
}

void TdmMain::SendJournalFailed(const std::string& error) {
  // The journal goes on in memory and writes its file afresh once the disk
  // takes it: no SMS is queued meanwhile, and the answers the modem gives
  // stay known to this run.
  Log(kJournalNotKept, llError,
      kJournalHint + "\r\nThe file keeps what it held; the queued SMS and the modem's answers are kept in memory "
                     "and the file is written afresh with them once the disk takes it. Until then mail is "
                     "answered 451, to be delivered later; a crash before then sends again the SMS answered "
                     "since." +
          kFailedWith + error);
}

void TdmMain::ModemError(const std::string& text) {
  try {
    Log("Modem: Modem error", llError, text);
  } catch (...) {
    // Nowhere left to report it.
  }
}

// ---------------------------------------------------------------- status changes

void TdmMain::RecordStatus(int32_t MessageID, int32_t RefID, int32_t Status) {
  const TStatusBacklog::TChange change{MessageID, RefID, Status};
  bool first = false;
  bool keptAgain = false;
  std::string notKept;
  {
    TLockGuard guard(FStatusLock);
    // Straight to the database while nothing waits; otherwise behind what
    // waits, and while the connection is lost, without a try.
    first = StatusBacklog.Count() == 0;
    if (first && DatabaseReachable() && WriteStatus(change)) return;
    if (!StatusBacklog.Keep(change)) {
      if (!FBacklogFailureLogged && StatusBacklog.Failed()) {
        FBacklogFailureLogged = true;
        notKept = StatusBacklog.FailedReason();
      }
    } else if (FBacklogFailureLogged) {
      FBacklogFailureLogged = false;  // on the disk again: said again should it fail again
      keptAgain = true;
    }
    if (!first) WriteKeptStatusesLocked();
  }
  if (!notKept.empty()) {
    Log("Database: Status changes the database has not taken cannot be kept for a restart", llError,
        "The changes the file took stay in it; newer ones are kept in memory until the database or the disk takes "
        "them: a stop or a crash before that loses those.\r\n" +
            kJournalHint + kFailedWith + notKept);
  }
  if (keptAgain) {
    Log("Database: Status changes the database has not taken are kept for a restart again", llInformation,
        "Status changes kept: " + std::to_string(KeptStatuses()));
  }
  // Said once, when the database begins to refuse; each refusal itself is
  // reported by the database module.
  if (first) {
    Log(kStatusesKept, llWarning,
        "MessageId: " + std::to_string(MessageID) + "\r\n" + "Reference: " + std::to_string(RefID) + "\r\n" +
            "Status: " + std::to_string(Status));
  }
}

bool TdmMain::DatabaseReachable() const { return dmDatabase && !dmDatabase->ConnectionLost(); }

bool TdmMain::WriteStatus(const TStatusBacklog::TChange& Change) {
  return Change.RefID != -1 && Change.MessageID >= 0
             ? dmDatabase->SetRefIDAndStatus(Change.MessageID, Change.RefID, Change.Status)
             : dmDatabase->UpdateStatus(Change.MessageID, Change.RefID, Change.Status);
}

bool TdmMain::WriteKeptStatuses() {
  TLockGuard guard(FStatusLock);
  return WriteKeptStatusesLocked();
}

bool TdmMain::WriteKeptStatusesLocked(bool CountRefusal) {
  const std::vector<TStatusBacklog::TChange> kept = StatusBacklog.Pending();
  std::size_t written = 0;
  std::vector<std::pair<TStatusBacklog::TChange, std::string>> setAside;
  while (written < kept.size() && DatabaseReachable()) {
    if (WriteStatus(kept[written])) {
      ++written;
      FRefusedTries = 0;
      continue;
    }
    // A write that fails for a lost connection marks it lost: the rest wait.
    if (!DatabaseReachable()) break;
    // Refused for another cause (a permission, a rule of the database): tried
    // again at the next tick, and after a few ticks set aside, so the changes
    // behind it go on. Only the ticks count, so a burst of changes behind it
    // does not use up its tries at once.
    if (!CountRefusal || ++FRefusedTries < kRefusedStatusTries) break;
    FRefusedTries = 0;
    setAside.emplace_back(kept[written], dmDatabase->LastFailure());
    ++written;
  }
  StatusBacklog.Written(written);
  for (const auto& [change, reason] : setAside) {
    Log("Database: A status change the database refuses was set aside", llError,
        "MessageId: " + std::to_string(change.MessageID) + "\r\n" + "Reference: " + std::to_string(change.RefID) +
            "\r\n" + "Status: " + std::to_string(change.Status) + "\r\n" + "Tries: " +
            std::to_string(kRefusedStatusTries) + "\r\n" + "Reason: " + reason);
  }
  return written == kept.size();
}

std::size_t TdmMain::KeptStatuses() {
  TLockGuard guard(FStatusLock);
  return StatusBacklog.Count();
}

// ---------------------------------------------------------------- timers

void TdmMain::EnableTimer(TTimerSlot& Timer, std::chrono::milliseconds Interval, std::function<void()> OnTimer) {
  DisableTimer(Timer);
  Timer.Interval = Interval;
  if (FOptions.Timers.SetTimer) Timer.Id = FOptions.Timers.SetTimer(Interval, std::move(OnTimer));
}

void TdmMain::DisableTimer(TTimerSlot& Timer) {
  if (Timer.Id != -1 && FOptions.Timers.StopTimer) FOptions.Timers.StopTimer(Timer.Id);
  Timer.Id = -1;
}

void TdmMain::UpdateTimerTimer() {
  try {
    SendLeftSends();
    Modem->GetSignalquality();
    ListReceivedMessages();
    if (FServiceLog.LogDayChanged()) RotateLogFile();
  } catch (...) {
    Log("Update timer failed", llError, ExceptionText(std::current_exception()));
  }
}

void TdmMain::ServiceComTimerTimer() {
  try {
    // A connection that died while nothing used it is noticed here, so it is
    // opened again before the next mail needs it.
    if (dmDatabase) dmDatabase->CheckConnection();
    // While the connection is lost the database timer writes them once it is back.
    if (dmDatabase && !dmDatabase->ConnectionLost()) {
      {
        TLockGuard guard(FStatusLock);
        WriteKeptStatusesLocked(true);
      }
      TModemEventScope posting;
      PostWaitingNotices();
    }
    if (dmMail) dmMail->ReportBusyRefusals();
    // While the connection is lost the database timer lists them once it is back.
    if (dmDatabase && !dmDatabase->ConnectionLost()) ListKeptReceived();
    // Flags are taken and cleared in one locked step; a flag the console sets
    // afterwards waits for the next tick.
    TServiceCommunication com;
    ReadAndClearReloadFlags(com);
    WriteServiceState(FSignalQuality.load(), Modem->readQueueCount() + Modem->writeQueueCount());
    // A reload that failed, or threw, sets its flag again, so the next tick
    // retries it and no flag taken above is lost.
    auto reloaded = [this](bool (TdmDatabase::*reload)()) {
      try {
        return dmDatabase && (dmDatabase.get()->*reload)();
      } catch (...) {
        Log("Service communication failed", llError, ExceptionText(std::current_exception()));
        return false;
      }
    };
    if (com.ReloadCommands && !reloaded(&TdmDatabase::ReloadCommands)) SignalReloadCommands(true);
    if (com.ReloadUsers && !reloaded(&TdmDatabase::ReloadUsers)) SignalReloadUsers(true);
    if (com.ReloadGroups && !reloaded(&TdmDatabase::ReloadGroups)) SignalReloadGroups(true);

    std::string newSettings;
    if (TakeModemSettingsRequest(newSettings)) Modem->NewMessageIndication(newSettings);
  } catch (...) {
    Log("Service communication failed", llError, ExceptionText(std::current_exception()));
  }
}

void TdmMain::DatabaseTimerTimer() {
  try {
    // Status changes that only memory holds go on the disk once it has room
    // again, also while the database is away and no new change comes.
    if (StatusBacklog.Failed()) StatusBacklog.KeepOnDisk();
    if (!dmDatabase || !dmDatabase->ConnectionLost() || !dmDatabase->Reconnect()) return;
    WriteKeptStatuses();
    {
      TModemEventScope posting;
      PostWaitingNotices();
    }
    // Received SMS that waited on the modem, read ones among them.
    ListReceivedMessages();
  } catch (...) {
    Log("Database timer failed", llError, ExceptionText(std::current_exception()));
  }
}

// ---------------------------------------------------------------- log

void TdmMain::Log(const std::string& Message, int Level, const std::string& Details) {
  FServiceLog.Log(Message, Level, Details);
}

void TdmMain::Log(const std::string& Message, int Level) { FServiceLog.Log(Message, Level); }

bool TdmMain::OpenLogFile() { return FServiceLog.OpenLogFile(); }

void TdmMain::RotateLogFile() { FServiceLog.RotateLogFile(); }

void TdmMain::ClearLogFile() { FServiceLog.ClearLogFile(); }

TLogProc TdmMain::LogProc() { return FServiceLog.LogProc(); }

void TdmMain::SetOnLog(TServiceLog::TLogEventProc OnLog) { FServiceLog.SetOnLog(std::move(OnLog)); }

// ---------------------------------------------------------------- small handlers

void TdmMain::ReloadCommands() {
  if (dmDatabase) dmDatabase->ReloadCommands();
}

void TdmMain::ReloadUsers() {
  if (dmDatabase) dmDatabase->ReloadUsers();
}

void TdmMain::ReloadGroups() {
  if (dmDatabase) dmDatabase->ReloadGroups();
}

void TdmMain::DatabaseCriticalError(const std::string& text) { Log("Database: Critical error", llError, text); }

void TdmMain::MailServerError(const std::string& text) { Log("MailServer: Mail error", llError, text); }

void TdmMain::SendMail(const std::string& To, const std::string& Subject, std::string Body) {
  if (!InModemEvent) {
    DeliverMail(To, Subject, Body, nullptr);
    return;
  }
  for (const TMailOutbox::TMail& mail : MailOutbox.Post(To, Subject, std::move(Body))) {
    Log("Mail: The outbox is full, its oldest mail was dropped", llWarning,
        "The mail server has not taken the service's mail for a while; the outbox keeps the newest " +
            std::to_string(FOptions.OutboxMaxMails) + " mails.\r\n" + "To: " + mail.To + "\r\n" +
            "Subject: " + mail.Subject);
  }
}

TMailOutbox::TSendResult TdmMain::DeliverOutboxMail(const std::string& To, const std::string& Subject,
                                                    const std::string& Body, const TMailOutbox::TTry& Try,
                                                    const std::atomic<bool>& Cancel) {
  const TdmMail::TTry attempt{Try.Number, Try.Last, Try.NextPause};
  TdmMail::TTryResult result;
  if (dmMail) {
    result = dmMail->TrySendMailWithSettings(CopySettings(), To, Subject, Body, attempt, LogProc(), &Cancel);
  } else {
    TdmMail sender;
    result = sender.TrySendMailWithSettings(CopySettings(), To, Subject, Body, attempt, LogProc(), &Cancel);
  }
  return result == TdmMail::TTryResult::TryLater ? TMailOutbox::TSendResult::TryLater
                                                  : TMailOutbox::TSendResult::Done;
}

void TdmMain::DeliverMail(const std::string& To, const std::string& Subject, const std::string& Body,
                          const std::atomic<bool>* Cancel) {
  if (dmMail) {
    dmMail->SendMailWithSettings(CopySettings(), To, Subject, Body, LogProc(), Cancel);
  } else {
    TdmMail sender;
    sender.SendMailWithSettings(CopySettings(), To, Subject, Body, LogProc(), Cancel);
  }
}
