#pragma once
// The gateway's real parts for the service's tests and benchmarks: a temporary
// root with the settings store, a SQLite database with its tables (ODBC
// configuration isolated), and the modem emulator as COM1. Sets KAVRELO_ROOT
// for the process, so a child program started afterwards finds the same root.
// InProcessRig.h runs the main data module on these parts in the test's own
// process; a test of the real program starts it as a child instead.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ModemEmulator.h"
#include "Odbc.h"
#include "OdbcTesting.h"
#include "TempFolder.h"
#include "uLogFile.h"
#include "uSettings.h"

namespace servicetesting {

// A TCP port that was free a moment ago (bound to port 0 and released).
std::uint16_t FreePort();
// True once something takes a TCP connection on the loopback port.
bool PortAnswers(std::uint16_t port);

// A listening socket on a free port of every address, as another program
// holding the port; closed with the object.
class TPortHolder {
 public:
  TPortHolder();
  ~TPortHolder();
  TPortHolder(const TPortHolder&) = delete;
  TPortHolder& operator=(const TPortHolder&) = delete;
  std::uint16_t Port() const { return FPort; }

 private:
  int FSocket = -1;
  std::uint16_t FPort = 0;
};

// Sends one control command as the console does (the text, 0x03, CR LF) to
// the loopback port, waits for the service to end its side, and closes.
// False when the connection failed or the service did not end its side.
bool SendControlCommand(std::uint16_t port, const std::string& command);

// Polls the condition every few milliseconds until it holds; false after the
// time-out. For states nothing announces (database rows, store values, log lines).
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The service centre of the test settings, and its address as a PDU carries it.
inline const std::string kServiceCentre = "+4540590000";
inline const std::string kServiceCentrePart = "06915404950000";

// The SMS-SUBMIT PDU the gateway sends for one text to one number, upper case.
std::string GatewayPdu(const std::string& number, const std::string& text);
// The text with its ASCII letters in upper case (PDUs compared as hex).
std::string Upper(std::string text);

// Digits as swapped semi-octets, an odd count padded with F.
std::string SemiOctets(std::string digits);
// Octets as upper-case hex.
std::string Hex(const std::vector<std::uint8_t>& octets);
std::string Octet(size_t value);
// An SMS-DELIVER from an international number, 7-bit text, as a modem lists it.
std::string DeliverPdu(const std::string& sender, const std::string& text);

// The PDU of a row of the captured network PDUs (testdata network-pdus.tsv),
// by kind and name; "" when there is none.
std::string CapturedPdu(const std::string& kind, const std::string& name);

// What an SMS-SUBMIT the gateway sent says: its first octet, destination and text.
struct TSubmit {
  int FirstOctet = -1;
  std::string Destination;
  std::string Text;
};
TSubmit ReadSubmit(const std::string& pdu);

// The modem a test gets by default: no PIN lock, references from 171.
emulator::ModemOptions TestModemOptions();

// An outgoing message's row.
struct TRow {
  int MessageID = 0;
  std::string RefId;
  int GroupID = 0;
  int IndexNumber = 0;
  std::string FromAddress;
  std::string PhoneNumber;
  std::string Body;
  int Status = 0;
  std::string MailCommands;
};

// Isolates the ODBC configuration before any member (a connection among them)
// is made.
class TGatewayRig : platform::odbc::testing::IsolatedOdbc {
 public:
  // databaseKind "SQLite", or "PostgreSQL" on the throwaway server (the test
  // then needs the ctest fixture "postgresql").
  explicit TGatewayRig(emulator::ModemOptions modemOptions = TestModemOptions(),
                       const std::string& databaseKind = "SQLite");
  // On a database the test made (one on a server of its own).
  TGatewayRig(emulator::ModemOptions modemOptions, std::unique_ptr<platform::odbc::testing::TestDatabase> database);
  virtual ~TGatewayRig();
  TGatewayRig(const TGatewayRig&) = delete;
  TGatewayRig& operator=(const TGatewayRig&) = delete;

  // Stores the settings a test gateway runs with (log file in the root,
  // SQLite, COM1, the SMTP port given), after `change`.
  void WriteSettings(std::uint16_t smtpPort, const std::function<void(TSettings&)>& change = {});

  const std::filesystem::path& Root() const { return FRoot.Path(); }
  const std::string& ConnectionString() const { return FConnectionString; }
  emulator::ModemEmulator& Modem() { return *FModem; }
  // A connection of the test's own, for checks and fixtures; the helpers
  // below take turns on it, so a test may call them from several threads.
  platform::odbc::Connection& Db() { return FDb; }

  // One mail through Python's smtplib to the loopback port, envelope from
  // sender@example.org; "0 ok" or "0 error <code> <text>" (per copy with count > 1).
  std::string SendMail(std::uint16_t port, const std::string& raw, const std::string& envelopeTo, int count = 1);
  // The same with the envelope given: `from` for MAIL FROM (empty: "<>", as a
  // bounce has) and one RCPT TO per recipient.
  std::string SendMailAs(std::uint16_t port, const std::string& raw, const std::string& from,
                         const std::vector<std::string>& recipients);
  // A mail with a UTF-8 body in base64, so any text survives the trip whole.
  static std::string Mail(const std::string& to, const std::string& subject, const std::string& body,
                          const std::string& from = "Ann <ann@example.org>");

  std::filesystem::path LogFile() const;
  std::string ReadLog() const;
  std::vector<TLogEntry> LogEntries() const;
  // How many entries have this message.
  int Logged(const std::string& message) const;
  // The first entry with that message, or nullopt.
  std::optional<TLogEntry> LogEntry(const std::string& message) const;
  bool WaitForLog(const std::string& message, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // A value of the settings store (registry/...), or "" when absent.
  std::string StoreValue(const std::string& key, const std::string& section, const std::string& name) const;

  // The PDUs the modem got, decoded.
  std::vector<TSubmit> Submits();
  bool WaitForPdus(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  void Execute(const std::string& sql, const platform::odbc::Params& params = {});
  // An outgoing message's column, by MessageID; "" when there is no such row.
  std::string OutgoingValue(int messageID, const std::string& column);
  int64_t Count(const std::string& table);
  std::vector<TRow> OutgoingRows();
  // Status history of a message, oldest first.
  std::vector<int> History(int messageID);
  // The status of a message's row, -1 when there is none.
  int StatusOf(int messageID);
  // Received rows as "phone|body".
  std::vector<std::string> IncomingRows();

  // A user; an empty phone is stored as NULL.
  void AddUser(int id, const std::string& alias, const std::string& phone, const std::string& mail, bool smsOnSms,
               bool mailOnSms);
  void AddGroup(int id, const std::string& alias, bool smsOnSms, bool mailOnSms, const std::vector<int>& members);
  void AddCommand(int id, const std::string& alias, const std::string& executable, const std::string& arguments,
                  int permissionState, const std::vector<int>& permitted = {});

 private:
  kavrelo::testing::TTempRoot FRoot{"service"};  // made first, removed last
  std::unique_ptr<platform::odbc::testing::TestDatabase> FDatabase;
  std::string FConnectionString;
  std::unique_ptr<emulator::ModemEmulator> FModem;
  platform::odbc::Connection FDb;
  std::mutex FDbLock;
};

}  // namespace servicetesting
