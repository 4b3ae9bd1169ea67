#pragma once
// A GSM modem on a pseudo-terminal, for tests and demonstrations. It speaks
// the AT commands of 27.007 and 27.005 in PDU mode that the gateway uses,
// echoes every command line, keeps a SIM with PIN, PUK and lock state and a
// message store, and records everything it receives. Faults can be scripted.
//
// Answers use the verbose form: an echo of the line as received (the line and
// its CR), then each answer line as "\r\n<line>\r\n". Every accessor is
// thread-safe; the emulator answers from a thread of its own.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emulator {

enum class SimState { Ready, PinRequired, PukRequired, Blocked };

struct ModemOptions {
  std::string pin = "1234";
  std::string puk = "12345678";
  bool pinLocked = true;         // the SIM asks for its PIN at power-on ("+CPIN: SIM PIN")
  bool pukRequired = false;      // start in "+CPIN: SIM PUK"
  int pinTries = 3;              // wrong PINs until the PUK is required
  int pukTries = 10;             // wrong PUKs until the SIM is blocked
  int signal = 23;               // +CSQ rssi
  int bitErrorRate = 99;         // +CSQ ber
  std::string indicationSettings = "2,1,0,0,0";                     // +CNMI?
  std::string indicationOptions = "(0-2),(0-3),(0-3),(0-2),(0,1)";  // +CNMI=?
  int firstReference = 1;        // first +CMGS message reference (then +1, modulo 256)
  std::string identity = "240990000000001";  // AT+CIMI; empty: the modem answers ERROR
  int storeCapacity = 30;        // messages the SIM holds, as AT+CPMS? tells
};

struct StoredMessage {
  int index = 0;
  int status = 0;  // 0 received unread, 1 received read, 2 stored unsent, 3 stored sent
  std::string pdu;  // hex, with the service-centre part
};

// A scripted answer: the next `times` command lines that begin with `prefix`
// (case-sensitive; the empty prefix matches every line, and a PDU given after
// AT+CMGS counts as a line of its hex text) are answered with `lines` in place
// of their normal answer, and change no state. For example
// {"AT+CMGS", {"+CMS ERROR: 515"}} makes the next send busy.
struct ScriptedAnswer {
  std::string prefix;
  std::vector<std::string> lines;
  int times = 1;
};

class ModemEmulator {
 public:
  explicit ModemEmulator(ModemOptions options = {});
  // Stops answering and closes the pseudo-terminal (the other end sees a hang-up).
  ~ModemEmulator();
  ModemEmulator(const ModemEmulator&) = delete;
  ModemEmulator& operator=(const ModemEmulator&) = delete;

  // The device a serial port opens to reach the emulator (/dev/pts/N).
  std::string SlavePath() const;

  // Creates KavreloRoot()/devices/COM<comPort> as a symlink to SlavePath(),
  // replacing an old one, and the devices folder when missing. Returns the link.
  std::filesystem::path LinkAsComPort(int comPort) const;

  // --- SIM and modem state ---
  SimState State() const;
  int PinTriesLeft() const;
  int PukTriesLeft() const;
  std::string Pin() const;
  bool LockEnabled() const;  // PIN lock on (AT+CLCK="SC",2 answers 1)
  std::string IndicationSettings() const;  // last AT+CNMI= value, or the option's
  std::string ServiceCentre() const;       // last AT+CSCA= value, quotes removed
  void SetSignal(int rssi, int ber = 99);
  // Another SIM (another AT+CIMI answer; empty: ERROR); the store stays as it is.
  void SetIdentity(const std::string& identity);

  // --- Message store ---
  // Stores a PDU (hex) under the next free index (from 1) and returns it.
  int StoreMessage(const std::string& pduHex, int status = 0);
  std::vector<StoredMessage> Messages() const;
  // PDUs (hex, without Ctrl-Z) received after AT+CMGS, in order.
  std::vector<std::string> SentPdus() const;

  // --- Unsolicited output, written at once ---
  // "+CMTI: <memory>,<index>", memory written as given (e.g. "\"SM\"").
  void AnnounceMessage(int index, const std::string& memory = "\"SM\"");
  // "+CDS: <length>" then the PDU line; length is the octets after the
  // service-centre part.
  void SendStatusReport(const std::string& pduHex);
  // "+CDSI: <memory>,<index>".
  void AnnounceStatusReport(int index, const std::string& memory = "\"SM\"");
  // Raw bytes, as they are.
  void WriteRaw(const std::string& bytes);
  // Queues an unsolicited line for the inside of an echo, as a modem that
  // does not hold such lines back while a line is typed: the next echo (of a
  // command line, or with pduOnly of a PDU given after AT+CMGS only) carries
  // "\r\n<line>\r\n" after its first `at` characters, or at its end when it
  // is shorter. Queued lines go into echoes one each, in order.
  void UnsolicitedInEcho(const std::string& line, std::size_t at, bool pduOnly = false);

  // --- Faults ---
  void SetEcho(bool on);                 // off: command lines are not echoed
  void Script(ScriptedAnswer answer);    // queued; earlier scripts match first
  // Writes every output in pieces of `bytes` bytes with `pause` between them
  // (0 bytes: whole writes).
  void SetPieces(std::size_t bytes, std::chrono::milliseconds pause);
  void SetSilent(bool on);               // records input, writes nothing at all
  // The network's time for each send: the answer to a PDU (its "+CMGS" or
  // error) and all output after it come this long after its Ctrl-Z, and
  // input waits meanwhile. Zero (the default): at once.
  void SetSendDelay(std::chrono::milliseconds delay);
  // On: once the next "> " prompt is written, every byte received is dropped
  // unseen, as when the sender died between the prompt and its PDU; the
  // emulator stays at its prompt. Off: takes input again (still at the prompt
  // when it was reached).
  void HoldAtPrompt(bool on);
  bool AtPrompt() const;                 // waiting for a PDU after "> "
  std::size_t DroppedBytes() const;      // dropped while held at the prompt
  void HangUp();                         // closes the line; the other end sees a hang-up

  // --- What was received ---
  std::string Received() const;             // every byte, exactly
  std::vector<std::string> Commands() const;  // command lines, without their CR, in order
  // Waits until `condition` holds, testing it each time the emulator's state
  // changes and once at the start; false after `timeout`. The condition may
  // call the accessors above.
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `count` command lines beginning with `prefix` were received.
  bool WaitForCommand(const std::string& prefix, int count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int CountCommands(const std::string& prefix) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Test helper on the client's side: reads serial port `port` (platform::serial)
// until what arrived ends with `end`, the line stays quiet for `quiet`, or it
// fails. Returns what arrived.
std::string ReadPortUntil(int port, const std::string& end,
                          std::chrono::milliseconds quiet = std::chrono::seconds(5));

}  // namespace emulator
