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

namespace {

const char* const kCaption = "Kavrelo 3.0";

const std::string kLogFileQuestion =
    "The Kavrelo 3.0 service was unable to open file for logging.\r\nWe strongly recommend that you address this "
    "problem before starting this service.\r\n\r\n\r\nDo you wish to continue the service startup sequence and "
    "execution? (without logging to file)";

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
const std::string kJournalLost =
    "The Kavrelo 3.0 service can no longer keep its list of queued SMS, service is stopping";
const std::string kJournalHint =
    "Hint: Make sure that the service may create, read and write files in the folder run/ of its root folder.";

const std::string kStatusesFailed =
    "The Kavrelo 3.0 service cannot keep its list of status changes the database has not taken, service is stopping";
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
  m.OnSendGivenUp = [this](int msgID) { ModemGuarded("ModemSendGivenUp", [&] { ModemSendGivenUp(msgID); }); };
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
    // Which file and why: the question alone leaves the administrator guessing.
    const std::string question = kLogFileQuestion + "\r\n\r\nLog file: " + FServiceLog.OpenFailure();
    ok = platform::prompt::AskYesNo(kCaption, question, true,
                                    [this](const std::string& text, int level) { Box(text, level); });
  }
  if (ok) ok = StartDatabase(settings);
  if (ok) ok = StartSendJournal();
  if (ok) ok = StartStatusBacklog();
  if (ok) StartSentSubjects();
  if (ok) ok = StartMailServer(settings);
  // After the mail module it sends with: the kept mails go out at once.
  if (ok) ok = StartMailOutbox();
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
  TSendJournal::TReadReport report;
  if (!SendJournal.Open(file, left, error, &report)) {
    Log(kJournalFailed, llError, kJournalHint + kFailedWith + error);
    Box(kJournalFailed + "\r\n" + kJournalHint + kFailedWith + error, llError);
    return false;
  }
  for (const TSendJournal::TReadReport::TRejected& record : report.Rejected) {
    Log("Modem: A queued SMS left by the last run is not sound and is not sent", llError,
        "File: " + file.string() + "\r\n" + "Line: " + std::to_string(record.Line) + "\r\n" +
            "Reason: " + record.Reason + "\r\n" + "Record: " + LogHead(record.Text) + "\r\n" +
            "Kept in: " + report.RejectedFile.string());
  }
  if (report.CutShort + report.NoRecord > 0) {
    Log("Modem: Lines of the list of queued SMS that hold no record were dropped", llWarning,
        "File: " + file.string() + "\r\n" + "Cut short: " + std::to_string(report.CutShort) + "\r\n" +
            "Not a record: " + std::to_string(report.NoRecord));
  }
  TLockGuard guard(FLeftSendsLock);
  FLeftSends = std::move(left);
  return true;
}

// Before anything can change a status: a change that the last run kept is
// written before any newer one.
bool TdmMain::StartStatusBacklog() {
  const auto file = platform::KavreloRoot() / "run" / "Kavrelo30.statuses";
  std::vector<TStatusBacklog::TChange> left;
  std::size_t dropped = 0;
  std::string error;
  if (!StatusBacklog.Open(file, left, dropped, error)) {
    Log(kStatusesFailed, llError, kJournalHint + kFailedWith + error);
    Box(kStatusesFailed + "\r\n" + kJournalHint + kFailedWith + error, llError);
    return false;
  }
  if (dropped > 0) {
    Log("Database: Lines of the kept status changes were no sound record and were dropped", llWarning,
        "File: " + file.string() + "\r\n" + "Lines dropped: " + std::to_string(dropped));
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
  std::string error;
  if (!SentSubjects.Open(file, error)) {
    Log("Mail: The mails whose subject numbers were sent are not kept for a restart", llWarning,
        "A mail delivered again after a restart can send its subject numbers again.\r\n" + kJournalHint +
            kFailedWith + error);
  }
}

bool TdmMain::StartMailOutbox() {
  const auto file = platform::KavreloRoot() / "run" / "Kavrelo30.mails";
  MailOutbox.OnKeepFailed = [this](const std::string& error) {
    Log("Mail: The outbox is no longer kept on disk", llError,
        kJournalHint + "\r\nThe mails queued now are sent by this run only: a stop or a crash loses those not "
                       "sent by then." +
            kFailedWith + error);
  };
  TMailOutbox::TOpened opened;
  std::string error;
  if (!MailOutbox.Open(file, opened, error)) {
    const std::string text = "The Kavrelo 3.0 service cannot keep the mails waiting to be sent, service is stopping";
    Log(text, llError, kJournalHint + kFailedWith + error);
    Box(text + "\r\n" + kJournalHint + kFailedWith + error, llError);
    return false;
  }
  if (!opened.KeptAside.empty()) {
    Log("Mail: The outbox file could not all be read and was set aside", llError,
        "File: " + file.string() + "\r\nSet aside as: " + opened.KeptAside.string() + "\r\nProblem: " +
            opened.Problem + "\r\nThe mails that could be read (" + std::to_string(opened.Kept) +
            ") are sent; the others are in the file set aside.");
  }
  for (const TMailOutbox::TMail& mail : opened.Dropped) {
    Log("Mail: The outbox is full, its oldest mail was dropped", llWarning,
        "The last run left more mails than the outbox keeps (" + std::to_string(FOptions.OutboxMaxMails) +
            ").\r\nTo: " + mail.To + "\r\nSubject: " + mail.Subject);
  }
  if (opened.Kept > 0) {
    Log("Mail: Sending the mails left by the last run", llInformation,
        "Mails: " + std::to_string(opened.Kept) + "\r\nFile: " + file.string());
  }
  return true;
}

void TdmMain::SendLeftSends() {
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
  TLockGuard pduGuard(FPduLock);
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
    Box(kModemFailed + "\r\n" + kModemHint, llError);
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
  ReloadCommands();
  ReloadUsers();
  ReloadGroups();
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
  // From here no handler starts, and none is still using what is closed below.
  CloseHandlerGate();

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
    const std::vector<int32_t> left = SendJournal.PendingMessages();
    // A failed journal keeps nothing more; it was logged when it failed.
    if (!left.empty() && !SendJournal.Failed()) {
      std::string ids;
      for (int32_t id : left) ids += (ids.empty() ? "" : ",") + std::to_string(id);
      Log("Stop: " + std::to_string(left.size()) + " queued SMS left for the next start", llWarning,
          "SMS parts: " + std::to_string(SendJournal.PendingSends()) + "\r\n" + "MessageIds: " + ids);
    }
    SendJournal.Close();
  });
  step("stopping the SMTP server", [&] {
    if (dmMail) dmMail->StopSmtpServer();
  });
  step("sending the queued mail", [&] {
    const bool kept = MailOutbox.Keeping();
    const std::vector<TMailOutbox::TMail> left = MailOutbox.Stop(FOptions.OutboxStopBudget);
    if (left.empty()) return;
    std::string mails;
    for (const TMailOutbox::TMail& mail : left) mails += "\r\nTo: " + mail.To + ", Subject: " + mail.Subject;
    const std::string why = "The stop gives the outbox " + std::to_string(FOptions.OutboxStopBudget.count()) +
                            " ms; the mail server did not take these in that time, or they wait for another try:";
    if (kept) {
      Log("Stop: " + std::to_string(left.size()) + " mails in the outbox are kept for the next start", llWarning,
          why + mails);
    } else {
      Log("Stop: " + std::to_string(left.size()) + " mails in the outbox were not sent", llError, why + mails);
    }
  });
  step("writing the kept status changes", [&] {
    const bool written = WriteKeptStatuses();
    const std::vector<TStatusBacklog::TChange> kept = StatusBacklog.Pending();
    const bool onDisk = !StatusBacklog.Failed();
    StatusBacklog.Close();
    if (written) return;
    std::string changes;
    for (const TStatusBacklog::TChange& change : kept) {
      changes += "\r\nMessageId: " + std::to_string(change.MessageID) + ", Reference: " +
                 std::to_string(change.RefID) + ", Status: " + std::to_string(change.Status);
    }
    if (onDisk) {
      Log("Stop: " + std::to_string(kept.size()) + " status changes the database did not take are kept for the next start",
          llWarning, "The next start writes them once the database takes them; their SMS are not sent again." + changes);
    } else {
      Log("Stop: status changes the database did not take are lost", llError,
          "Their SMS are not sent again." + changes);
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
  FModemLost = true;
  ModemFatalError();
}

void TdmMain::SendJournalFailed(const std::string& error) {
  // Without the journal a stop or a crash would lose queued SMS or send
  // answered ones again: the service stops rather than send unrecorded.
  Log(kJournalLost, llError,
      kJournalHint + "\r\nSMS queued from now on would not be kept for a restart; mail is refused until the "
                     "service runs again." +
          kFailedWith + error);
  FJournalLost = true;
  ModemFatalError();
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
  std::string notKept;
  {
    TLockGuard guard(FStatusLock);
    // Straight to the database while nothing waits; otherwise behind what
    // waits, and while the connection is lost, without a try.
    first = StatusBacklog.Count() == 0;
    if (first && DatabaseReachable() && WriteStatus(change)) return;
    if (!StatusBacklog.Keep(change) && !FBacklogFailureLogged && StatusBacklog.Failed()) {
      FBacklogFailureLogged = true;
      notKept = StatusBacklog.FailedReason();
    }
    if (!first) WriteKeptStatusesLocked();
  }
  if (!notKept.empty()) {
    Log("Database: Status changes the database has not taken cannot be kept for a restart", llError,
        "They are kept in memory until the database takes them; a stop or a crash before that loses them.\r\n" +
            kJournalHint + kFailedWith + notKept);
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

bool TdmMain::WriteKeptStatusesLocked() {
  const std::vector<TStatusBacklog::TChange> kept = StatusBacklog.Pending();
  std::size_t written = 0;
  // A write that fails for a lost connection marks it lost: the rest wait.
  while (written < kept.size() && DatabaseReachable() && WriteStatus(kept[written])) ++written;
  StatusBacklog.Written(written);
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
    if (dmDatabase && !dmDatabase->ConnectionLost()) WriteKeptStatuses();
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
    if (!dmDatabase || !dmDatabase->ConnectionLost() || !dmDatabase->Reconnect()) return;
    WriteKeptStatuses();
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
