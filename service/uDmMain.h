#pragma once
// The gateway's main data module: it owns the modem stack, the database and
// mail modules, the log, the two timers and the control port, and routes
// between mail, modem and database.
//
// Threads. The service thread runs the creation, StartService, StopService and
// both timer ticks. The modem's events run on the modem's reader thread, one at
// a time (a send the modem gave up is reported on its writer thread); mails
// arrive on SMTP connection threads and control commands on control
// connection threads, several at once.
//
// Locking. Each shared object serialises itself: the database module (one
// lock around its connection, ids and inserts), the log (one lock around the
// file), the modem's queue, the mail module's sends. What TdmMain adds, all
// private, each member marked with the lock that guards it (checked by
// scripts/check-thread-safety):
//   - FPduLock guards PduCreator: hold it for one build sequence, from
//     SetPID to the last SendPDU of a row (or of a forwarded SMS); a mail's
//     N record is written under it, between its PDUs kept and handed over.
//   - FMailLock serialises whole mails in MailReceived, from the group id to
//     the last row, so the rows of one mail stay together in the table.
//   - DmPDUMetaData is used from the modem's reader thread only.
//   - FStatusLock keeps the status changes in order (RecordStatus): the
//     database takes them one at a time, and those it has not taken wait in
//     StatusBacklog, which locks itself; FLeftSendsLock guards the sends a
//     previous run left, and those that wait behind them (taken after
//     FPduLock where both are held).
//   - FNoticesLock keeps the notices of the modem's answers, and the
//     journal's Done of each, in the order of the answers (FinishAnswer).
//   - SendJournal, MailOutbox and the settings (CopySettings) lock themselves.
//   - The handler gate: every event handler that the modem, the SMTP server
//     and the control port call is entered through the gate (the wiring does
//     this; the handlers themselves need not). StopService first lets the
//     modem answer the send it holds (the handlers record that answer), then
//     closes the gate and waits until no handler is inside before it closes
//     anything, and a handler that arrives after that does nothing (a mail
//     is then refused with "try again later" and stays with its sender). A
//     handler must never call StopService; a stop asked for from a handler (a
//     cancelled PIN entry) goes through OnStopRequest to the service thread.
//   Lock order: the gate, then FMailLock, then FPduLock or FStatusLock, then
//   the modules' own locks; FNoticesLock before FNoticeBodyLock and the
//   modules' own locks, never with FStatusLock held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "uControlPort.h"
#include "uDmMail.h"
#include "uDmPDUMetadata.h"
#include "uGSMModem.h"
#include "uKavreloUtils.h"
#include "uLeftAloneSms.h"
#include "uLogProc.h"
#include "uMailOutbox.h"
#include "uPDURecords.h"
#include "RecordFile.h"
#include "uPduCreator.h"
#include "uSendJournal.h"
#include "uSentSubjects.h"
#include "uServiceLog.h"
#include "uSettings.h"
#include "uStatusBacklog.h"
#include "uThreadAnnotations.h"
#include "udmDatabase.h"

// The SMS parts of one text, in sending order.
using TMessageArray = std::vector<std::string>;

// Runs timer ticks for TdmMain (the service application's timers). SetTimer
// returns an id for StopTimer; the ticks run in the service thread. When no
// host is given the timers never tick: tests call the tick handlers directly.
struct TTimerHost {
  std::function<int(std::chrono::milliseconds interval, std::function<void()> onTimer)> SetTimer;
  std::function<void(int id)> StopTimer;
};

// Shows an error box (level 2) or reports a question's answer (level 1);
// never blocks.
using TBoxProc = std::function<void(const std::string& text, int level)>;

// Asks the service to stop; Stopped tells whether the request was taken.
using TStopRequestEvent = std::function<void(bool& Stopped)>;

class TdmMain {
 public:
  // What a start may vary; production takes the defaults.
  struct TOptions {
    std::chrono::milliseconds UpdateInterval{180000};
    std::chrono::milliseconds ServiceComInterval{10000};
    std::chrono::milliseconds ModemComInterval{5000};  // set, never enabled
    // How often a lost database connection is tried again.
    std::chrono::milliseconds DatabaseRetryInterval{3000};
    std::uint16_t ControlPortNumber = TControlPort::kDefaultPort;  // 0: any free port
    // The modem's WaitCycle (one try of its echo and answer waits); zero keeps
    // the modem's own 500 ms. Only tests shorten it.
    std::chrono::milliseconds ModemWaitCycle{0};
    // The stop's time for mail still in the outbox: then the mail being sent
    // is cancelled and the rest logged unsent, so a stop ends well within the
    // service manager's stop time-out.
    std::chrono::milliseconds OutboxStopBudget{10000};
    // The most mails the outbox holds; beyond it the oldest is dropped and logged.
    std::size_t OutboxMaxMails = TMailOutbox::kMaxQueued;
    // The pauses between the tries of a mail the mail server did not take
    // for a reason that may pass, and how long it is tried.
    TMailOutbox::TRetry OutboxRetry;
    // The time-out of each mail the service sends; tests shorten it.
    std::chrono::seconds MailSendTimeout{60};
    TTimerHost Timers;
    TBoxProc Box;                  // empty: platform prompt to stderr and the event log
    TServiceLog::TClock Clock;     // empty: the system clock
  };

  // Reads the settings (from the store under KavreloRoot()), creates the PDU
  // builder, the decoder and the modem, and wires the modem's events.
  TdmMain();
  explicit TdmMain(TOptions Options);
  // Frees dmDatabase, dmMail, PduCreator, DmPDUMetaData and Modem, in this
  // order; the modem publishes the SIM state as undetermined. StopService
  // must have run.
  ~TdmMain();
  TdmMain(const TdmMain&) = delete;
  TdmMain& operator=(const TdmMain&) = delete;

  // ---- Lifecycle (service thread) ----

  // The start sequence: settings, log file, database, SMTP server, modem,
  // lists, timers, control port. True when the service may run. A step that
  // throws counts as that step's failure. Questions take the answer that lets
  // the service go on.
  bool StartService();
  // The stop sequence. Takes effect once; later calls do nothing. A failing
  // step never skips the ones after it. Never call it from an event handler.
  void StopService();
  // Fires OnStopRequest when assigned; Stopped false otherwise.
  void RequestStop(bool& Stopped);
  // True once the modem asked for a stop (a cancelled PIN or PUK entry, a
  // lost modem), also before OnStopRequest was assigned.
  bool FatalStopRequested() const { return FFatalStop.load(); }
  // True once the modem was lost: the stop that follows is a failure, so a
  // supervisor starts the service again.
  bool ModemLostStop() const { return FModemLost.load(); }

  // ---- Timer ticks (service thread) ----
  void UpdateTimerTimer();
  void ServiceComTimerTimer();
  void modemComTimerTimer() {}
  // Opens a lost database connection again; once it is back, writes the kept
  // status changes and lists the modem's received messages as the update
  // tick does, so what waited for the database is stored.
  void DatabaseTimerTimer();

  // ---- Log (any thread) ----
  void Log(const std::string& Message, int Level, const std::string& Details);
  void Log(const std::string& Message, int Level);  // details "No details"
  bool OpenLogFile();
  void RotateLogFile();
  void ClearLogFile();
  // Log as the entry point for other modules.
  TLogProc LogProc();
  // The event-log writer; assigned after a successful start.
  void SetOnLog(TServiceLog::TLogEventProc OnLog);
  // Assigns the stop request; safe while a modem event may fire it.
  void SetOnStopRequest(TStopRequestEvent Handler);

  // ---- Handlers of this module ----
  void ModemFatalError();
  // The modem hung up or its device went away: logged, then the stop of
  // ModemFatalError.
  void ModemLost();
  // The send journal could not write (any thread): logged; the journal goes
  // on in memory until its file is written afresh.
  void SendJournalFailed(const std::string& error);
  // The driver's own failures (any thread), logged as errors.
  void ModemError(const std::string& text);
  void ReloadCommands();
  void ReloadUsers();
  void ReloadGroups();
  void DatabaseCriticalError(const std::string& text);
  void MailServerError(const std::string& text);
  // Sends one mail with the client settings of GlobalSettings; a failure is
  // logged (password hidden) and not retried. Called from a modem event
  // handler it posts the mail to MailOutbox and returns at once, so a slow
  // mail server never holds up the modem's lines; a mail the full outbox
  // drops to make room is logged. Every mail the service sends is posted so:
  // no mail handler sends one, so no stop waits for a mail server. The outbox
  // tries a mail again while its failure may pass, and keeps what it holds
  // in the root's run/ folder for the next start.
  void SendMail(const std::string& To, const std::string& Subject, std::string Body);

  // ---- Mail to SMS (SMTP and control connection threads) ----
  // The recipients are the envelope's; MailTo is kept for the log and the
  // notices. Accepted when the mail was taken (the client hears "Ok");
  // TryLater when its rows could not be stored this time, Rejected when they
  // never can be, TooManyRecipients when it names more numbers than
  // MaxMailRecipients, NoRecipients when it names none (nothing of the mail
  // is then stored or sent, and the mail server's bounce tells the sender).
  // The numbers in a mail's subject are sent once per mail, whatever the
  // number of its deliveries (see SentSubjects). A bounce (no envelope
  // sender) or a mail whose Auto-Submitted is other than "no" gets no notice,
  // now or later.
  platform::mail::DeliveryResult MailReceived(const std::string& FromHost, const std::string& FromAddress,
                                              const std::string& MailTo, const std::string& Subject,
                                              std::string Body, const TMailEnvelope& Envelope)
      EXCLUDES(FMailLock);
  std::string ParseMailCommands(std::string& Subject, std::string& Body);
  TMessageArray SplitMessage(const std::string& Text);
  bool ResendMessages(const std::string& Ids);
  void ResendMessage(const TOutgoingMessage& Row);
  // The text to send for a stored body: end and start offsets, then the
  // cleaning, with the current settings.
  std::string SendingText(const std::string& Body);
  // SplitMessage when splitting is on, else the first 155 characters.
  TMessageArray MessageParts(const std::string& Text);
  // The most characters of a mail's body any SMS of it can hold under these
  // settings: the most parts with the most characters each, behind the start
  // offset. What lies beyond is never sent, even when splitting is turned on
  // later and the row resent.
  static size_t LongestSentText(const TSettings& settings);
  // Builds and queues the PDUs of the parts for the row (under FPduLock);
  // only the last part asks for a status report. False when the send journal
  // could not keep them: then nothing is sent and the row reads "Could not
  // send message".
  bool QueueMessageParts(const TOutgoingMessage& Row, const TMessageArray& Parts) EXCLUDES(FPduLock);
  // The same for several rows, all kept in the journal before any is sent;
  // when the journal could not keep them the rows are left as they are, for
  // the caller to mark or remove. BeforeRelease, when given, runs once they
  // are kept and before the first reaches the modem; when it returns false
  // they are withdrawn, none is sent, and the rows are the caller's too.
  bool QueueRowsParts(const TOutgoingMessageArr& Rows, const TMessageArray& Parts,
                      const std::function<bool()>& BeforeRelease = {}) EXCLUDES(FPduLock, FLeftSendsLock);
  // The PDUs of the row's parts; none, with Refused saying why, when the
  // builder refuses its number or a part.
  std::vector<TSendJournal::TSend> BuildSends(const TOutgoingMessage& Row, const TMessageArray& Parts,
                                              const std::string& ServiceCentre, std::string& Refused)
      REQUIRES(FPduLock);
  // Logs a row whose SMS the builder refused and marks it "Could not send message".
  void RowNotBuilt(const TOutgoingMessage& Row, const std::string& ServiceCentre, const std::string& Reason);
  // At the start: the SMS of rows whose mail the last run left and whose
  // sends no record of the journal names, built from each row's number and
  // text and split as its mail was; kept in the journal in one record and
  // handed to the modem with the sends the last run left. Parts: how many.
  // False when the journal could not keep them: none is queued.
  bool QueueLeftRows(const TOutgoingMessageArr& Rows, std::size_t& Parts) EXCLUDES(FPduLock, FLeftSendsLock);

  // Stored in a row's MailCommands for a mail that may get no notice.
  static constexpr const char* kNoNotices = "[no notices]";
  // Where a notice about a row goes: the first address of its From text (the
  // whole text when it holds none, so the failed send is logged); nullopt when
  // the row's mail may get no notice.
  static std::optional<std::string> NoticeAddress(const TOutgoingMessage& Row);
  // The Body of a row read without it, for a notice that quotes the mail's
  // text. The last one read is kept: the parts of a long mail are accepted one
  // after another, and its text is read once, not once per part.
  // Shared, not copied: a notice quotes it once.
  // Unread, when given, turns true when the text could not be read for now
  // (the database fails or is away): the notice then waits.
  std::shared_ptr<const std::string> NoticeBody(const TOutgoingMessage& Row, bool* Unread = nullptr);

  // ---- Status changes (any thread) ----
  // Writes a status change of a message (with its new network reference when
  // RefID is not -1; by reference when MessageID is negative). A change the
  // database does not take is kept, in order, with every change after it, in
  // run/ (StatusBacklog), and written once the database takes writes again:
  // at the next change or the next 10 s tick, or, while the connection is
  // lost, once it is back; a change kept when the service ends is written
  // after its next start. Never causes a send.
  void RecordStatus(int32_t MessageID, int32_t RefID, int32_t Status) EXCLUDES(FStatusLock);
  // Writes the kept changes in order, up to the first the database refuses;
  // true when none is left. Tries nothing while the connection is lost.
  bool WriteKeptStatuses() EXCLUDES(FStatusLock);
  // Status changes kept for a database that refused them.
  std::size_t KeptStatuses() EXCLUDES(FStatusLock);

  // ---- Send feedback (modem reader thread) ----
  void ModemMessageSent(int msgID, int MessageReference);
  void ModemStatusReport(int index, const std::string& pdu);
  void ModemCMSError(int errorNumber, const std::string& text, int msgID);
  // The modem stayed busy and the driver gave the send up (writer thread):
  // failed with the last busy answer.
  void ModemSendGivenUp(int msgID, int errorNumber, const std::string& errorText);
  void ModemCMEError(int errorNumber, const std::string& errorText);
  void ModemSignalQuality(int Value);
  void ModemRead(const std::string& text);
  void ModemLog(const std::string& newLogMessage, int logMessageType, const std::string& logMessageDetails);

  // ---- Received SMS (modem reader thread) ----
  // The listing of the received SMS (any thread): the unread ones, then those
  // read before and still on the modem, which every store that failed and
  // every stop or crash in a listing leaves behind. Until the read SMS of the
  // SIM were judged once in this run, that first listing instead. Nothing
  // when getIncommingMessages is off: the SMS then stay on the modem unread.
  void ListReceivedMessages();
  void ModemNewMessage(const std::string& memory, int index);
  // The SIM's identity (empty: the modem does not tell it) before the first
  // listing of its read SMS: a SIM the record was not made for is new, and
  // every read SMS on it another's. An identity not told, now or when the
  // record was made, matches none.
  void ModemSIMIdentity(const std::string& identity);
  // Handles one listed SMS. An unread one is the gateway's. A read one is
  // left alone when LeftAloneSms holds it, or, in the first listing on a new
  // SIM, always (it is then recorded there). Any other read SMS is the
  // gateway's to finish: this run stored it and its delete is on its way
  // (skipped), an earlier run stored it and ended before deleting it, as
  // LeftAloneSms notes (deleted; its forwards done again when that run ended
  // while doing them), or its store failed or never happened (stored now,
  // when the database takes it). With a record that was damaged, or a SIM
  // whose identity was not told, the read SMS that may be another's are
  // handled without their commands.
  void ModemMessageReceived(int index, int status, const std::string& alpha, int length, const std::string& pdu);
  // A listing is over: the first whole one of the read SMS, all looked at,
  // is recorded and, once the record is written, followed by the unread
  // ones; a later whole one shows which recorded SMS are gone; the SMS it
  // left alone for the first time are logged.
  void ModemMessagesListed(int status, bool whole);
  // How full the SIM is: a warning when the SMS left alone leave it little room.
  void ModemStorage(int used, int total);
  // The modem deleted the SMS at index: what was known of it ends there.
  void ModemMessageDeleted(int index);
  // A handling done again: the forward rows by SMS of the last one that never
  // reached the send journal are removed, as it writes them anew; a noted
  // MessageID whose row is not that SMS's forward (a kill came before the
  // row was stored, and the ID went to another) is left.
  void RemoveUnsentForwards(const TLeftAloneSms::TSms& Sms, const TPDUMetaData& Decoded);
  // Stores a received SMS; false when it could not be stored (the database
  // module reports why).
  bool StoreReceived(const std::string& sender, const std::string& text, const std::string& serviceCentreTime);
  // Received SMS that could not be stored and wait on the modem; the 10 s
  // tick lists them again while there are any.
  bool ReceivedKeptOnModem() const { return FKeptOnModem.load(); }
  // Runs the command for the SMS being handled.
  void RunCommand(const TCommand& command, const TPDUMetaData& SMS);
  void ForwardSmsToUser(const TUser& user, const TPDUMetaData& SMS);
  void ForwardSmsToGroup(const TGroup& group, const TPDUMetaData& SMS);
  void SendSms(const std::string& Text, const std::string& FromAddress, const std::string& PhoneNumber);

  // ---- Owned modules ----
  // Public because the tests drive and inspect them as they run (the modem's
  // state, the database's rows, the SMTP and control ports bound, what the
  // outbox and the journal hold) and the service module watches the log. Each
  // serialises itself, so any thread may call them; the locks of this module
  // stay private.
  std::unique_ptr<TGSMModem> Modem;
  std::unique_ptr<TdmDatabase> dmDatabase;  // made by StartService
  std::unique_ptr<TdmMail> dmMail;          // made by StartService
  TControlPort tcpServer;
  // Mail of the modem event handlers; drained by StopService.
  TMailOutbox MailOutbox;
  // Every PDU handed to the modem until the modem answers it; opened by
  // StartService, under the root's run/ folder.
  TSendJournal SendJournal;
  // The read SMS on the SIM that are not the gateway's, and the one being
  // handled; opened by StartService, under the root's run/ folder.
  TLeftAloneSms LeftAloneSms;
  TServiceLog& ServiceLog() { return FServiceLog; }

  // Last signal quality reported, 0 until the first report; published as Signal.
  std::atomic<int> FSignalQuality{0};
  // The low-signal warning was given since the start.
  std::atomic<bool> FSignalReported{false};

 private:
  // Serialises whole mails in MailReceived (see the header comment).
  TMutex FMailLock ACQUIRED_BEFORE(FPduLock, FStatusLock);
  // Held for one build sequence of PduCreator, through to the modem's queue.
  TMutex FPduLock;
  std::unique_ptr<TPduCreator> PduCreator PT_GUARDED_BY(FPduLock);
  // Used from the modem's reader thread only.
  std::unique_ptr<TDmPDUMetaData> DmPDUMetaData;
  // The mails whose subject numbers were sent, for a day; opened by
  // StartService, under the root's run/ folder. Read and recorded under
  // FMailLock, together with the mail's rows.
  TSentSubjects SentSubjects;

  struct TTimerSlot {
    std::chrono::milliseconds Interval{0};
    int Id = -1;  // -1 while disabled
  };

  // The handler gate (see the header comment).
  class THandlerScope {
   public:
    explicit THandlerScope(TdmMain& Owner);
    ~THandlerScope();
    THandlerScope(const THandlerScope&) = delete;
    THandlerScope& operator=(const THandlerScope&) = delete;
    bool Entered() const { return FEntered; }

   private:
    TdmMain& FOwner;
    bool FEntered;
  };
  bool EnterHandler();
  void LeaveHandler();
  void CloseHandlerGate();
  // Runs a handler through the gate; an exception is logged and ends that
  // handler only.
  // False when the gate was closed and the handler did not run.
  template <class F>
  bool Guarded(const char* Where, F&& Handler);
  // Guarded, marking the thread as in a modem event (see SendMail).
  template <class F>
  bool ModemGuarded(const char* Where, F&& Handler);

  // Hands the modem the sends the last run left unanswered, once per run: when
  // the modem is set up (its first signal report) or at the first update tick;
  // the sends of mail taken before then wait behind them (QueueRowsParts).
  void SendLeftSends() EXCLUDES(FPduLock, FLeftSendsLock);
  bool StartSendJournal();
  void StartSentSubjects();
  // The one entry for a kept file whose lines (or whole file) were set aside
  // at the start: an error naming the file, how many lines and why, where
  // they went, and Then: what the service does without them.
  void ReportSetAside(const std::filesystem::path& File, const platform::files::TRecordFile::TReadReport& Report,
                      const std::string& Then);
  // Opens StatusBacklog and writes what the last run kept; false, logged,
  // when its file cannot be read or written (nothing kept is dropped).
  bool StartStatusBacklog() EXCLUDES(FStatusLock);

  void DeliverMail(const std::string& To, const std::string& Subject, const std::string& Body,
                   const std::atomic<bool>* Cancel);
  // One try of a mail of the outbox.
  TMailOutbox::TSendResult DeliverOutboxMail(const std::string& To, const std::string& Subject,
                                             const std::string& Body, const TMailOutbox::TTry& Try,
                                             const std::atomic<bool>& Cancel);
  // Keeps the outbox in the root's run/ folder and queues what the last run
  // left there, with one entry for all of them and one for what was set aside;
  // false, logged, when what is damaged cannot be set aside or the file
  // cannot be written.
  bool StartMailOutbox();
  void DataModuleCreate();
  void WireModemEvents();
  void Box(const std::string& Text, int Level);
  void EnableTimer(TTimerSlot& Timer, std::chrono::milliseconds Interval, std::function<void()> OnTimer);
  void DisableTimer(TTimerSlot& Timer);
  bool StartDatabase(const TSettings& settings);
  // A SQLite database file: made with its tables when it is the embedded
  // default and missing; false, logged, when it is missing or cannot be
  // written.
  bool PrepareSqliteDatabase(const std::filesystem::path& File, const std::string& ConnectionString, bool Embedded);
  void StoreEmbeddedConnectionString(const std::string& ConnectionString);
  bool StartMailServer(const TSettings& settings);
  bool StartModem(const TSettings& settings);
  void StartControlPort();

  TOptions FOptions;
  // The settings of this run as the log reads them: copied by the creation and
  // the start, before any thread of the module runs, and not changed after
  // that. File logging is switched off here, never in the store, when the log
  // file cannot be opened.
  TSettings FRunSettings;
  TServiceLog FServiceLog;
  TTimerSlot UpdateTimer;
  TTimerSlot ServiceComTimer;
  TTimerSlot modemComTimer;
  TTimerSlot DatabaseTimer;

  TMutex FGateLock;
  std::condition_variable FGateIdle;
  int FHandlersInside GUARDED_BY(FGateLock) = 0;
  bool FGateClosed GUARDED_BY(FGateLock) = false;

  // One change to the database; false when it was not taken.
  bool WriteStatus(const TStatusBacklog::TChange& Change);
  // CountRefusal: this try counts towards setting aside a change the database
  // refuses for a cause other than a lost connection (the 10 s tick's).
  bool WriteKeptStatusesLocked(bool CountRefusal = false) REQUIRES(FStatusLock);
  // The connection is there (not lost): worth a try.
  bool DatabaseReachable() const;
  TMutex FStatusLock;  // before the database's own lock
  // The changes the database has not taken, under run/; opened by StartService.
  TStatusBacklog StatusBacklog;
  // The backlog's file failure was logged.
  bool FBacklogFailureLogged GUARDED_BY(FStatusLock) = false;
  // Ticks at which the first kept change was refused for a cause other than
  // a lost connection; at kRefusedStatusTries it is set aside.
  static constexpr int kRefusedStatusTries = 3;
  int FRefusedTries GUARDED_BY(FStatusLock) = 0;

  // A send failed (answered with an error, or given up): the journal records
  // its status (1000 + the error), then FinishAnswer.
  void FailSend(int32_t msgID, int errorNumber, const std::string& text);
  // What an answer the journal recorded asks for: the row's status and
  // reference (unless WriteRow is false: the row shows it already), the
  // notices, then the journal's Done; while the row cannot be read the
  // notices and the Done wait (FWaitingNotices). ErrorText names the error
  // of a failed part.
  void FinishAnswer(const TSendJournal::TAnswer& Answer, const std::string& ErrorText = {}, bool WriteRow = true);
  // The notices of an accepted part, and of a failed send, as the settings
  // ask; false when the row cannot be read now: nothing was posted.
  bool PostSentNotices(int32_t msgID);
  bool PostErrorNotice(int32_t msgID, int errorNumber, const std::string& text);
  // How the row of a notice was read: a row that is not there (removed, or
  // twins) is no failure of the database, and its notices go as they always
  // did; one that cannot be read now (the database fails or is away) makes
  // the notices wait.
  enum class TNoticeRow { Read, Missing, NotNow };
  TNoticeRow ReadNoticeRow(int32_t msgID, TOutgoingMessage& Row);
  // An answer whose notices wait for its row, and the error text of a failed part.
  struct TWaitingNotice {
    TSendJournal::TAnswer Answer;
    std::string ErrorText;
  };
  // Posts the notices of an answer; false when its row cannot be read now.
  bool PostNotices(const TWaitingNotice& Notice);
  // Posts the notices that wait, oldest first, each followed by the
  // journal's Done, until one's row still cannot be read. Within a modem
  // event scope, so they go to the outbox.
  void PostWaitingNotices() EXCLUDES(FNoticesLock);
  // The same under the lock; the messages whose notices it posted.
  std::vector<int32_t> PostWaitingLocked() REQUIRES(FNoticesLock);
  void LogWaitedNoticesPosted(const std::vector<int32_t>& Posted);
  // The messages whose answers' notices wait, oldest first.
  std::vector<int32_t> WaitingNotices() EXCLUDES(FNoticesLock);
  // Held from an answer's notices to its Done, so the answers are closed in
  // the journal in their order.
  TMutex FNoticesLock ACQUIRED_BEFORE(FNoticeBodyLock);
  // Answers whose notices could not be posted yet, their journal entries
  // still owed (a restart posts them too), oldest first; a later answer
  // waits behind them. Only the database keeps a row from being read, so
  // when the oldest cannot be, none can.
  std::deque<TWaitingNotice> FWaitingNotices GUARDED_BY(FNoticesLock);
  // The failed status of the message's send under way, when a part of it
  // failed; a resend starts it afresh.
  std::optional<int32_t> FailedStatus(int32_t msgID) EXCLUDES(FFailedLock);
  void MarkFailed(int32_t msgID, int32_t Status) EXCLUDES(FFailedLock);
  void ForgetFailure(int32_t msgID) EXCLUDES(FFailedLock);
  TMutex FFailedLock;
  std::map<int32_t, int32_t> FFailedSends GUARDED_BY(FFailedLock);
  // At the start, once the outbox is open: the answers the last run recorded
  // in the journal but did not finish are finished, and the failures of the
  // sends it left under way are known again.
  void FinishLeftAnswers();
  // At the start, before mail is taken: the rows of a mail the last run began
  // and never answered as taken are removed with their history and their
  // sends withdrawn, for its sender delivers it again; unless the modem
  // answered one of its SMS, which is never un-recorded, or a record after
  // its M was set aside. The rows of such a mail stay, and those at status 0
  // whose sends no record names are queued again (QueueLeftRows).
  void RemoveUnfinishedMails() EXCLUDES(FLeftSendsLock, FStatusLock, FPduLock);
  // The sends the previous version left whose answers the database (or the
  // status backlog) already holds: closed in the journal, not sent, their
  // notices posted again. That version recorded an answer in the database
  // before the journal, so the database is all there is to tell.
  void CloseAnsweredOlderSends() EXCLUDES(FLeftSendsLock, FStatusLock);

  TMutex FNoticeBodyLock;  // before the database's own lock
  // MessageID and GroupID of FNoticeBody
  std::pair<int32_t, int32_t> FNoticeBodyOf GUARDED_BY(FNoticeBodyLock){0, 0};
  std::shared_ptr<const std::string> FNoticeBody GUARDED_BY(FNoticeBodyLock);

  bool FSubjectsForgottenLogged GUARDED_BY(FMailLock) = false;

  // What the handlers know of the SMS at each index of the modem's store:
  // stored (its delete is queued), kept (its store failed, and was logged)
  // or waiting (stored, and forwards of it wait for the send journal). One
  // entry per index, replaced when another SMS is found there.
  enum class TModemSms { Unknown, Stored, Kept, Waiting };
  struct TModemSmsEntry {
    std::string Pdu;
    TModemSms State = TModemSms::Unknown;
  };
  TModemSms KnownSms(int Index, const std::string& Pdu);
  void RememberSms(int Index, const std::string& Pdu, TModemSms State);
  // Takes note of a store that failed: the SMS waits on the modem, and read
  // ones wait for the next tick rather than failing again in this listing.
  void KeepOnModem(int Index, const std::string& Pdu);
  TMutex FModemSmsLock;
  std::map<int, TModemSmsEntry> FModemSms GUARDED_BY(FModemSmsLock);
  // The received SMS whose forwards are being sent (modem event thread
  // only): SendSms notes each row's MessageID for it.
  std::optional<TLeftAloneSms::TSms> FForwarding;
  // A forward by SMS that could not be queued, for the send journal was not
  // kept on disk: its row waits at status 0 and its SMS on the modem, undone.
  struct TWaitingForward {
    TOutgoingMessage Row;  // its PhoneNumber the number sent to
    TMessageArray Parts;
  };
  // Those of the SMS being handled (modem event thread only), then of each
  // SMS that waits, until the 10 s tick queues them and ends its handling.
  std::vector<TWaitingForward> FForwardsWaitingNow;
  std::map<TLeftAloneSms::TSms, std::vector<TWaitingForward>> FWaitingForwards GUARDED_BY(FModemSmsLock);
  void SendWaitingForwards() EXCLUDES(FModemSmsLock);
  // The received SMS this run stored, by sender, text and service-centre
  // time, while an earlier run's note may be judged by the rows alike (modem
  // event thread only): the rows that run left are told from them.
  std::map<std::tuple<std::string, std::string, std::string>, int> FStoredThisRun;
  // A received SMS waits on the modem for the database (cleared by the tick
  // that lists the read SMS again).
  std::atomic<bool> FKeptOnModem{false};
  // A store failed since that tick: read SMS are not tried again until the
  // next one, so an outage costs one failed store per tick, not one per SMS.
  std::atomic<bool> FStoreFailing{false};
  // The read SMS are listed once the modem is set up after a start (its
  // initialisation lists nothing).
  std::atomic<bool> FListReadAtSetUp{false};
  void ListReadAtSetUp();
  // The SIM's identity and its read SMS, before anything unread is listed.
  void QueueSetUpListing();
  // The 10 s tick's retry: lists the read SMS again while one is kept.
  void ListKeptReceived();
  // Before the modem; a record that cannot be read is set aside and reported.
  void StartLeftAloneSms();
  // A failed write of the record is logged once, with what then happens.
  void RecordFailed(const std::string& Error);
  void RecordFailed(const std::string& Error, const std::string& Then);
  void LeaveAlone(const TLeftAloneSms::TSms& Sms);
  // How the read SMS of the first listing are judged, once the SIM told
  // who it is: Fresh, a SIM the record was not made for (all another's);
  // Known, the SIM of the record; Untold, the record's SIM or this one has
  // no identity told, so either may be the other; Legacy, the last
  // version's list of the gateway's SMS is all there is.
  enum class TSimCheck { Unknown, Fresh, Known, Untold, Legacy };
  // The read SMS of the SIM were judged in this run: the unread ones may be listed.
  std::atomic<bool> FSimKnown{false};
  std::atomic<bool> FSetUpQueued{false};
  TMutex FReadListingLock;
  TSimCheck FSimCheck GUARDED_BY(FReadListingLock) = TSimCheck::Unknown;
  std::string FSimIdentity GUARDED_BY(FReadListingLock);
  // The read SMS the first listing left alone, for the record.
  std::set<TLeftAloneSms::TSms> FSetUpAlone GUARDED_BY(FReadListingLock);
  // Read SMS a damaged record may have named as another's: handled, but
  // without their commands.
  std::set<TLeftAloneSms::TSms> FNoCommands GUARDED_BY(FReadListingLock);
  // The read SMS met in the listing under way.
  std::set<TLeftAloneSms::TSms> FMetInReadListing GUARDED_BY(FReadListingLock);
  // The read SMS left alone and logged in this run, and those met since the
  // last log entry.
  std::set<TLeftAloneSms::TSms> FLeftAlone GUARDED_BY(FReadListingLock);
  std::vector<int> FNewlyLeftAlone GUARDED_BY(FReadListingLock);
  std::atomic<bool> FRecordWriteFailed{false};
  // A read SMS was listed while reading was off: that listing decides nothing.
  std::atomic<bool> FReadTurnedAway{false};
  std::atomic<bool> FFullWarned{false};
  // Listed SMS whose handler the closing gate turned away: they stay on the
  // modem for the next start.
  std::atomic<int> FListedAtStop{0};

  TMutex FLeftSendsLock;
  // Read by StartService, sent once.
  std::vector<TSendJournal::TSend> FLeftSends GUARDED_BY(FLeftSendsLock);

  TMutex FStopRequestLock;
  TStopRequestEvent OnStopRequest GUARDED_BY(FStopRequestLock);
  std::atomic<bool> FFatalStop{false};
  std::atomic<bool> FModemLost{false};
  bool FStarted = false;  // StartService ran
  bool FStopped = false;  // StopService ran
};
