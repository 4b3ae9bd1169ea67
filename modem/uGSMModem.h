#pragma once
// The driver of one GSM modem on a serial port. It writes queued AT commands
// one at a time and waits for each command's echo and answer (writer thread),
// reads the modem's lines, parses them and raises the events (reader thread),
// unlocks the SIM card, and reports to its owner through the events below.
//
// Threads of the events. Assign every handler before Connect and leave them
// alone while connected.
//   - Reader thread (the driver's one event thread): onRead, OnCMSError,
//     OnMessageSent, OnSignalquality, OnNewSMSMessagePDU,
//     OnIncommingSMSMessagePDU, OnReceiveStatusReport, OnCMEError,
//     OnFatalError and OnLogMessage. They run one at a time, in the order the
//     modem sent the lines; a handler that blocks holds up parsing (the writer
//     goes on while no received line waits). A handler may call the command
//     operations and Disconnect, but must not destroy the driver.
//   - Writer thread: onWrite (the owner's thread for the check in Connect).
//   - OnError: the thread that met the failure (the owner's thread for the
//     property setters, Connect and refused command values).
// Lines and written commands that carry a PIN or PUK reach onRead, onWrite,
// OnError and OnLogMessage masked.
//
// Command operations only queue; they may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Component_Encrypter.h"
#include "uCommandList.h"
#include "uCommandParse.h"

using TOnReadWrite = std::function<void(const std::string& text)>;
using TOnError = std::function<void(const std::string& text)>;
using TOnFatalError = std::function<void()>;
using TOnLogMessage = std::function<void(const std::string& newLogMessage, int logMessageType,
                                         const std::string& logMessageDetails)>;

// The serial character maps between the programs' text (UTF-8) and the bytes
// on the line (GSM default alphabet for the letters it holds).
std::string GSMWriteMap(const std::string& text);
// Maps one complete line of received bytes.
std::string GSMReadMap(const std::string& bytes);

// A command or received line with the PIN or PUK it carries replaced by "****"
// (AT+CPIN=... and AT+CLCK="SC",<mode>,"..."); any other text as it is.
std::string MaskSecrets(const std::string& text);

class TGSMModem {
 public:
  // Loads GlobalModemSettings from the settings store.
  TGSMModem();
  // Stops and joins both threads, closes the port, and publishes the SIM
  // state as undetermined (-1) and no PUK required.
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
  TOnError OnError;
  TOnFatalError OnFatalError;  // the SIM PIN or PUK entry was cancelled
  TOnLogMessage OnLogMessage;  // warnings the driver would show in a box (level 1)

  // --- Connection ---
  // Opens the port and checks that the modem answers "OK" to "AT"; on
  // success starts the reader and the writer. False when the port cannot be
  // opened or the modem does not answer (the port is then closed again).
  bool Connect();
  // A line that hangs up is reported once through OnError ("The modem hung
  // up"); the driver then neither reads nor writes (queued commands stay
  // queued) until Connect opens the port again.
  //
  // Stops both threads and every wait in progress, joins them (except the
  // calling thread when called from an event handler) and closes the port.
  // Queued commands are dropped with the driver, never written after this.
  void Disconnect();

  // --- Commands; each only queues ---
  void Initialize();  // with serviceCenterAddress
  void getMessagesPDU();
  void GetSignalquality();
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

  void Write(const std::string& text);
  std::string WaitFor(const std::string& expected, int tries);
  bool ReadLine(std::string& line, std::chrono::milliseconds wait);
  void DrainPort();
  bool TakeLine(std::string& line);

  void ReaderLoop();
  void WriterLoop();
  void ReadIncoming();
  void ProcessQueue();
  std::vector<TATCommand> TakeGroup();
  void RunGroup(const std::vector<TATCommand>& group);
  std::string RunCommand(const TATCommand& command);
  bool Stopping() const { return FStop.load(); }
  // Notes a serial result: a hang-up is reported once, and from then on the
  // driver neither reads nor writes until the port is opened again.
  void NoteHangUp(int result);
  bool HungUp() const { return FHungUp.load(); }

  // Parser slot handlers.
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
  int FPINTries = 0;  // reader thread only
  TCommandlist FCommands;
  TCommandParse FParser;
  std::thread FReader;
  std::thread FWriter;
  std::recursive_mutex FLock;  // the serial port: one write with its echo wait, one line read
  int FPort = 0;
  std::string FServiceCenterAddress;
  int FMaxResends = 5;
  int FResendCount = 0;  // writer thread only

  // Guarded by FLock.
  std::string FRaw;  // bytes read but not yet taken as a line
  std::chrono::steady_clock::time_point FLastByte;
  bool FWriterActive = false;
  bool FPortOpen = false;

  std::atomic<bool> FStop{false};
  std::atomic<bool> FHungUp{false};
  std::mutex FWakeLock;
  std::condition_variable FWake;  // commands queued, lines to parse, or stop

  // Reader thread only: the PIN attempt in flight and a PIN entered but not
  // yet accepted by the modem.
  TPINAttempt FPINAttempt = TPINAttempt::None;
  std::string FPendingPIN;
};
