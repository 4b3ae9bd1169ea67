#pragma once
// The driver of one GSM modem on a serial port, in three layers with a thread
// each: the port (uModemPort) reads the line and cuts it into lines as they
// arrive; the command flow (writer thread) writes the queued AT commands one
// at a time and waits for each one's echo and answer in the lines the port
// hands on; the parser (uCommandParse) turns every line into the events
// below, on the reader thread. So an unsolicited line ("+CMTI", "+CDS") is
// handled when it arrives, whatever command is waiting, also inside the echo
// of a command or a PDU (TEchoJoiner puts the echo back together), and no
// wait takes it for its answer. It also unlocks the SIM card.
//
// Where each concern lives: the threads, the port and the command flow in
// uGSMModem.cpp; the SIM card (PIN and PUK entry and prompts, the stored PIN,
// the lock state), the secret masking and the driver's writes to the settings
// store in uGSMModemPin.cpp; the serial character maps beside the alphabet in
// u7bitAlphabet.h.
//
// Threads of the events. Assign every handler before Connect and leave them
// alone while connected. No event is raised while the driver holds a lock.
//   - Reader thread (the driver's one event thread): onRead, OnCMSError,
//     OnMessageSent, OnSignalquality, OnNewSMSMessagePDU,
//     OnIncommingSMSMessagePDU, OnMessagesListed, OnSIMIdentity, OnStorage,
//     OnMessageDeleted,
//     OnReceiveStatusReport,
//     OnCMEError, OnFatalError, OnModemLost and OnLogMessage. They run one at a time, in
//     the order the modem sent the lines; a handler that blocks holds up
//     parsing (the writer goes on while no received line waits). A handler
//     may call the command operations and Disconnect, but must not destroy
//     the driver.
//   - Writer thread: onWrite (the owner's thread for the check in Connect)
//     and OnSendGivenUp.
//   - OnError: the thread that met the failure (the owner's thread for the
//     property setters, Connect and refused command values; the reader thread
//     for a lost line).
// Lines and written commands that carry a PIN or PUK reach onRead, onWrite,
// OnError and OnLogMessage masked.
//
// Command operations only queue; they may be called from any thread. Every
// command but a send is written before the sends queued ahead of it, after at
// most the send under way (TCommandlist::TakeNext).
//
// Locks: the driver's three (the threads' wake-up, the answer feed, the line
// hand-on) and those of the queue, the parser and the port are each held for
// a step on their own data, never across a wait for the modem, never while an
// event runs. The wake-up lock is held with the queue's or the parser's,
// taken after it to test whether there is work; the line hand-on lock with
// the parser's, the wake-up or the feed lock, taken after it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Component_Encrypter.h"
#include "Prompt.h"
#include "uCommandList.h"
#include "uCommandParse.h"
#include "uModemPort.h"

using TOnReadWrite = std::function<void(const std::string& text)>;
using TOnError = std::function<void(const std::string& text)>;
using TOnFatalError = std::function<void()>;
using TOnModemLost = std::function<void()>;
// The busy answer the modem gave last, with its number and text.
using TOnSendGivenUp = std::function<void(int msgID, int errorNumber, const std::string& errorText)>;
using TOnMessagesListed = std::function<void(int status, bool whole)>;
using TOnSIMIdentity = std::function<void(const std::string& identity)>;
using TOnStorage = std::function<void(int used, int total)>;
using TOnMessageDeleted = std::function<void(int index)>;
using TOnLogMessage = std::function<void(const std::string& newLogMessage, int logMessageType,
                                         const std::string& logMessageDetails)>;

// A command or received line with the PIN or PUK it carries replaced by "****"
// (AT+CPIN=... and AT+CLCK="SC",<mode>,"..."); any other text as it is.
std::string MaskSecrets(const std::string& text);  // in uGSMModemPin.cpp

class TGSMModem {
 public:
  // Loads GlobalModemSettings from the settings store.
  TGSMModem();
  // Stops and joins its threads, closes the port, and publishes the SIM
  // state as undetermined (-1) and no PUK required. Never from a handler.
  ~TGSMModem();
  TGSMModem(const TGSMModem&) = delete;
  TGSMModem& operator=(const TGSMModem&) = delete;

  // --- Properties; set them before Connect ---
  // 1 to 16; any other value keeps the port and reports "Comport out of range (1..16)".
  int ComPort() const { return FPort + 1; }
  void SetComPort(int value);
  // Empty, or an optional "+" and digits; anything else keeps the old value
  // and reports "Wrong phoneNumber".
  const std::string& serviceCenterAddress() const { return FServiceCenterAddress; }
  void SetserviceCenterAddress(const std::string& value);
  std::string PinCode;  // as the owner stored it; the driver does not read it
  int Baud = 5;         // serial layer codes, passed on unchanged
  int Parity = 0;
  int DataBits = 8;
  int StopBits = 0;
  // Accepted for the owner's sake: every event runs on the reader thread.
  bool SynchronizeEvents = false;
  // The length of one try of a wait (a command's echo or answer waits 100
  // tries plus one); tests shorten it.
  std::chrono::milliseconds WaitCycle{500};
  // The initialisation lists the unread messages; an owner that must see the
  // read ones first sets it false and lists them itself.
  bool ListAtSetUp = true;

  int readQueueCount() const { return FParser.Count(); }
  int writeQueueCount() const { return FCommands.Count(); }

  static bool ValidatePhoneNumber(const std::string& number);

  // --- Events ---
  TOnReadWrite onRead;  // every non-blank line read, as parsing takes it
  TOnReadWrite onWrite;  // every command written, after its echo wait
  TOnCMSError OnCMSError;
  TOnMessageSent OnMessageSent;
  TOnSignalquality OnSignalquality;
  TOnNewSMSMessagePDU OnNewSMSMessagePDU;
  TOnIncommingSMSMessagePDU OnIncommingSMSMessagePDU;
  TOnReceiveStatusReport OnReceiveStatusReport;
  TOnCMEError OnCMEError;
  // A wait of a send that ran out adds "\r\nMessageId: <msgID>" to its text.
  TOnError OnError;
  TOnFatalError OnFatalError;  // the SIM PIN or PUK entry was cancelled
  // The line is gone (the modem hung up, its device went away); raised once,
  // after OnError "The modem hung up" and the lines read before it.
  TOnModemLost OnModemLost;
  TOnLogMessage OnLogMessage;  // warnings the driver would show in a box (level 1)
  // The modem answered a send with an id busy to its first write and to every
  // repeat, and the driver moved on to the next command; or it answered busy
  // to the last send queued, which is not written again: that PDU was not
  // sent. Raised before the next command is written, so before any answer to
  // a later send, with the last busy answer's number and text.
  TOnSendGivenUp OnSendGivenUp;
  // A listing of received messages (getMessagesPDU: status 0,
  // getReadMessagesPDU: status 1) is over: raised after OnNewSMSMessagePDU
  // for each message it listed. whole: the modem ended it with "OK", so it
  // showed every message of that status.
  TOnMessagesListed OnMessagesListed;
  // The answer to GetSIMIdentity: the SIM's subscriber number, or "" when
  // the modem does not tell it (an error, no answer).
  TOnSIMIdentity OnSIMIdentity;
  // The answer to GetStorage: messages in the store the modem reads from,
  // and how many it can hold; -1 each when the modem does not tell.
  TOnStorage OnStorage;
  // The modem answered "OK" to DeleteMessage(index): the index is free, and
  // a message listed there after this event is another. Raised in turn with
  // the lines read, so before any listing that follows the delete.
  TOnMessageDeleted OnMessageDeleted;

  // --- Connection ---
  // Opens the port, cancels a send an earlier run may have left at the
  // modem's "> " prompt (escape), and checks that the modem answers "OK" to
  // "AT"; on success starts the reader and the writer. False when the port
  // cannot be opened or the modem does not answer (the port is then closed
  // again).
  bool Connect();
  // Why the last Connect could not open the port: the device and the
  // system's reason, e.g. "/dev/ttyUSB0: Device or resource busy". Empty
  // when it opened. For the owner's report; OnError says "Cannot open port".
  std::string PortError() const { return FSerial.OpenError(); }
  // A line that hangs up is reported once through OnError ("The modem hung
  // up") and OnModemLost; the driver then neither reads nor writes (queued
  // commands stay queued) until Connect opens the port again.
  //
  // Stops every thread, every wait in progress and an open PIN or PUK
  // question (its password agent is ended), joins the threads (except the
  // calling thread when called from an event handler) and closes the port.
  // Queued commands are dropped with the driver, never written after this.
  void Disconnect();
  // Ends the writing before a stop: no command is taken from the queue any
  // more, the wait of a command in progress ends, and a send whose PDU is
  // not written yet is not written (a "> " prompt already given is
  // cancelled); a send whose PDU was written keeps its wait for the modem's
  // answer. Returns true once the events of every line read by then have
  // run, so that answer is handled; false when the modem did not answer that
  // PDU within the driver's wait for an answer (an answer the parser booked to
  // its send counts, also one the wait missed), or the events took longer
  // than that (the send may then have gone out unanswered). Unanswered, when
  // given, gets whether it was a PDU written that went unanswered, and
  // UnansweredID the msgID of its send.
  // Disconnect follows; Connect writes again. Call it from the owner's
  // thread, never from a handler.
  bool FinishWriting(bool* Unanswered = nullptr, int* UnansweredID = nullptr);

  // --- Commands; each only queues ---
  void Initialize();  // with serviceCenterAddress
  void getMessagesPDU();      // received unread messages; the modem marks them read
  void getReadMessagesPDU();  // received messages already read and still stored
  void GetSignalquality();
  void GetSIMIdentity();  // answered through OnSIMIdentity
  void GetStorage();      // answered through OnStorage
  // length: decimal octets of the PDU after its service-centre part; pdu:
  // hexadecimal. With msgID other than -1 the answers are booked to that id.
  // False (and OnError) when either is malformed; nothing is queued then.
  bool SendPDU(const std::string& length, const std::string& pdu, int msgID);
  void DeleteMessage(int index);
  // The five indication values joined by commas; false (and OnError) otherwise.
  bool NewMessageIndication(const std::string& settings);
  void CheckPIN();
  // mode 1 switches the SIM's PIN lock on, 0 off; pin 4 to 8 digits. False
  // (and OnError) otherwise; nothing is sent then.
  bool SetSIMState(int mode, const std::string& pin);
  void GetSIMState();

 private:
  enum class TPINAttempt { None, Stored, Entered };

  bool OpenPort();
  void ClosePort();
  bool CheckModem();
  void DoError(const std::string& text);
  void Warn(const std::string& text);
  void Queued();
  // The parser booked an answer to the send msgID (reader thread).
  void AnswerBooked(int msgID);

  // The port's handlers (port thread, or the writing thread for a hang-up).
  void PortLine(const std::string& bytes);
  void PortHangUp();
  // Tells the echo joiner the echo of the text now written (empty: none);
  // a piece of an echo it still held is handed on.
  void AwaitEcho(const std::string& text);
  // Hands one received line to the parser and the answer feed.
  void HandOn(const std::string& bytes);

  // Command flow (writer thread; the owner's in Connect). The answer feed
  // holds the lines read since the current command was written.
  void OpenFeed();
  void CloseFeed();
  void Write(const std::string& text);
  // Lines, when given, gets every line the wait took, the answer last.
  std::string WaitFor(const std::string& expected, int tries, std::vector<std::string>* Lines = nullptr);

  void ReaderLoop();
  void WriterLoop();
  void ProcessQueue();
  std::vector<TATCommand> TakeGroup();
  void RunGroup(const std::vector<TATCommand>& group);
  // Drops the last group for good; a send among it is reported given up.
  void GiveUpLastGroup();
  std::string RunCommand(const TATCommand& command);
  // Marks where the listing's answer ends in the parsed lines, for OnMessagesListed.
  void MarkListingEnd(const TATCommand& command, const std::string& answer);
  // Hands the answer of an identity or storage query on, in turn with the
  // parsed lines.
  void MarkQueryAnswer(const TATCommand& command, const std::vector<std::string>& lines);
  // Hands a delete's "OK" on, in turn with the parsed lines.
  void MarkDeleted(const TATCommand& command, const std::string& answer);
  bool Stopping() const { return FStop.load(); }
  bool Finishing() const { return FFinishing.load(); }
  // A wait that FinishWriting ends: any but those of a PDU written, whose
  // answer is what the finish waits for.
  bool WaitEndsAtFinish() const { return Finishing() && !FPduWritten.load(); }
  bool HungUp() const { return FHungUp.load(); }

  // Parser slot handlers, with the SIM card's steps (uGSMModemPin.cpp).
  void HandleCPIN(const std::string& text);
  void HandlePINError(const std::string& line);
  void HandlePUKRequired();
  void HandleSIMState(int state);
  void HandleCNMIOptions(const std::string& text);
  void HandleCNMISettings(const std::string& text);
  void SIMPinSteps();
  bool EnterPUK(const std::string& cancelText);
  // Asks again, up to three times, while the answer breaks the rule.
  template <class TDialog>
  bool AskCode(std::string& code, bool (*valid)(const std::string&), const char* rule);
  bool AskPIN(std::string& pin);
  bool AskPUK(std::string& puk);
  std::string StoredPIN() const;
  void EnterEnteredPIN(const std::string& pin);

  TComponent_Encrypter FEncrypter;
  std::vector<TATCommand> FLastGroup;  // writer thread only
  std::atomic<bool> FBusy{false};
  // The last busy answer parsed, set before FBusy: its number and whether it
  // was a CME error.
  std::atomic<int> FBusyNumber{0};
  std::atomic<bool> FBusyCme{false};
  int FPINTries = 0;  // reader thread only
  TCommandlist FCommands;
  TCommandParse FParser;
  TModemPort FSerial;
  std::thread FReader;
  std::thread FWriter;
  int FPort = 0;
  std::string FServiceCenterAddress;
  int FMaxResends = 5;
  int FResendCount = 0;  // writer thread only
  // The last group written was a send whose answer is still to be judged once
  // the queue is empty (writer thread only).
  bool FSendToJudge = false;

  std::atomic<bool> FStop{false};
  std::atomic<bool> FHungUp{false};
  // Wakes the reader (lines to parse, a lost line, stop) and the writer
  // (commands queued, stop).
  std::mutex FWakeLock;
  std::condition_variable FWake;
  bool FLostToReport = false;  // guarded by FWakeLock
  // FinishWriting: asked for; the writer runs; the reader has raised the
  // events of the lines read before the writer stopped (guarded by FWakeLock).
  std::atomic<bool> FFinishing{false};
  std::atomic<bool> FWriterRunning{false};
  bool FWritingFinished = false;
  // The writer is writing a PDU or waiting for its answer.
  std::atomic<bool> FPduWritten{false};
  // The msgID of the send whose PDU the last group wrote and the modem has
  // not answered (yet), -1 for a send without one; kNoPduAwaited when no
  // answer is awaited. Set by the writer; cleared by the reader too, once an
  // answer is booked to that send, though the writer's wait missed it; read
  // by FinishWriting.
  static constexpr int kNoPduAwaited = -2;
  std::atomic<int> FPduAwaited{kNoPduAwaited};
  // The msgID of the send group being written, -1 for none (writer thread;
  // the owner's in Connect), which the error of a wait that runs out names.
  int FGroupMessageID = -1;
  // The reader waits for a PIN or PUK to be entered.
  std::atomic<bool> FAsking{false};

  // Puts back together an echo an unsolicited line cut (port thread, and
  // the writer as it awaits an echo); held with the parser's, the wake-up and
  // the feed lock taken after it, as it hands lines on in their order.
  std::mutex FLineLock;
  TEchoJoiner FEcho;  // guarded by FLineLock

  std::mutex FFeedLock;
  std::condition_variable FFeedChanged;
  std::deque<std::string> FFeed;  // guarded by FFeedLock
  bool FFeedOpen = false;         // guarded by FFeedLock

  // Withdraws an open PIN or PUK question at Disconnect.
  platform::prompt::TCancel FQuestionCancel;

  // Reader thread only: the PIN attempt in flight and a PIN entered but not
  // yet accepted by the modem.
  TPINAttempt FPINAttempt = TPINAttempt::None;
  std::string FPendingPIN;
};
