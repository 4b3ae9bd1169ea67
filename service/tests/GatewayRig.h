#pragma once
// The whole gateway on real parts for tests and benchmarks: a temporary root
// with its settings store, a SQLite database through unixODBC with the tables
// made, the modem emulator on a pseudo-terminal as COM1, a real SMTP server
// (aiosmtpd) that catches the gateway's mail, and the main data module started
// on them. Mail is fed by Python's smtplib.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MailParser.h"
#include "MailTestSupport.h"
#include "ModemEmulator.h"
#include "Odbc.h"
#include "OdbcTesting.h"
#include "u7bitAlphabet.h"
#include "uCreateTables.h"
#include "uDmMain.h"
#include "uLogFile.h"
#include "uSettings.h"

namespace rig {

using namespace std::chrono_literals;
namespace odbc = platform::odbc;

// The service centre the gateway is configured with, and its semi-octets.
inline const std::string kServiceCentre = "+4540590000";
inline const std::string kServiceCentrePart = "06915404950000";

// Polls a condition the gateway changes without telling anyone (rows, log
// lines); true as soon as it holds, false after the timeout.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Digits as swapped semi-octets, an odd count padded with F.
inline std::string SemiOctets(std::string digits) {
  if (digits.size() % 2) digits += 'F';
  for (size_t i = 0; i < digits.size(); i += 2) std::swap(digits[i], digits[i + 1]);
  return digits;
}

inline std::string Hex(const std::vector<uint8_t>& octets) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string text;
  for (uint8_t o : octets) {
    text += kDigits[o >> 4];
    text += kDigits[o & 15];
  }
  return text;
}

inline std::string Octet(size_t value) { return Hex({static_cast<uint8_t>(value)}); }

// An SMS-DELIVER from an international number, 7-bit text, as a modem lists it.
inline std::string DeliverPdu(const std::string& sender, const std::string& text) {
  const T7BitSeqS septets = TextToSeptets(text);
  return "07912143658709F1" "04" + Octet(sender.size()) + "91" + SemiOctets(sender) + "0000" "62101231000000" +
         Octet(septets.size()) + Hex(PackSeptets(septets));
}

// What an SMS-SUBMIT the gateway sent says: its first octet, destination and text.
struct TSubmit {
  int FirstOctet = -1;
  std::string Destination;
  std::string Text;
};

inline TSubmit ReadSubmit(const std::string& pdu) {
  auto octet = [&](size_t at) { return std::stoi(pdu.substr(at * 2, 2), nullptr, 16); };
  TSubmit s;
  size_t p = 1 + static_cast<size_t>(octet(0));  // past the service-centre part
  s.FirstOctet = octet(p);
  const size_t digits = static_cast<size_t>(octet(p + 2));
  std::string semi = pdu.substr((p + 4) * 2, digits + digits % 2);
  for (size_t i = 0; i < semi.size(); i += 2) std::swap(semi[i], semi[i + 1]);
  s.Destination = semi.substr(0, digits);
  p += 4 + (digits + 1) / 2 + 2;  // past the destination, TP-PID and TP-DCS
  const size_t count = static_cast<size_t>(octet(p));
  std::vector<uint8_t> packed;
  for (size_t at = p + 1; at * 2 < pdu.size(); ++at) packed.push_back(static_cast<uint8_t>(octet(at)));
  s.Text = DecodeSeptets(*UnpackSeptets(packed, 0, count));
  return s;
}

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

class TGatewayRig : odbc::testing::IsolatedOdbc {
  // Made first and gone last: everything else lives in them.
  mailtest::TempDir FRoot;
  std::unique_ptr<odbc::testing::TestDatabase> FDatabase;
  emulator::ModemEmulator FModem;
  std::mutex FDbLock;

 public:
  // `configure` changes the settings before they are stored and the service starts.
  explicit TGatewayRig(const std::function<void(TSettings&)>& configure = {},
                       emulator::ModemOptions modem = Unlocked())
      : FDatabase(odbc::testing::NewSqliteDatabase()), FModem(modem) {
    setenv("KAVRELO_ROOT", FRoot.Path().c_str(), 1);
    Db.Open(FDatabase->ConnectionString());
    std::string error;
    if (!CreateTables(Db, 2, error)) throw std::runtime_error("tables: " + error);
    FModem.LinkAsComPort(1);

    GlobalSettings = TSettings{};
    ReadSettings();  // the defaults
    TSettings& s = GlobalSettings;
    s.SmtpServerPort = 0;
    s.SmtpTrustedClients = "127.0.0.1";
    s.smtpClientHost = "127.0.0.1";
    s.smtpClientPort = Sink.Port();
    s.ComPort = 1;
    s.ServiceCenterAdresse = kServiceCentre;
    s.ConnectionString = FDatabase->ConnectionString();
    s.LogToFile = true;
    s.LogFilePath = FRoot.Path().string() + "/";
    s.LogToEventLog = false;
    if (configure) configure(s);
    WriteSettings();
  }
  ~TGatewayRig() { Stop(); }

  static emulator::ModemOptions Unlocked() {
    emulator::ModemOptions options;
    options.pinLocked = false;
    return options;
  }

  // Starts the service and waits until the modem has been set up.
  void Start() {
    TdmMain::TOptions options;
    options.ControlPortNumber = 0;
    options.Box = [](const std::string&, int) {};
    Main = std::make_unique<TdmMain>(options);
    if (!Main->StartService()) throw std::runtime_error("the service did not start");
    if (!FModem.WaitForCommand("AT+CNMI=")) throw std::runtime_error("the modem was not initialised");
  }

  void Stop() {
    if (!Main) return;
    Main->StopService();
    Main.reset();
  }

  emulator::ModemEmulator& Modem() { return FModem; }
  const std::filesystem::path& Root() const { return FRoot.Path(); }

  // One mail through smtplib; "0 ok" or "0 error <code> <text>".
  std::string SendMail(const std::string& raw, const std::string& count = "1") {
    const std::string file = FRoot.Write("mail.eml", raw);
    const auto lines = mailtest::RunLines({mailtest::kPython, mailtest::ScriptPath("smtp_client.py"),
                                           std::to_string(Main->dmMail->BoundPort()), file, count,
                                           "sender@example.org", "envelope@localhost"});
    return lines.empty() ? "<no result>" : lines.front();
  }

  // A mail with a UTF-8 body in base64, so any text survives the trip whole.
  static std::string Mail(const std::string& to, const std::string& subject, const std::string& body,
                          const std::string& from = "Ann <ann@example.org>") {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
    std::string lines;
    for (std::string_view rest(encoded); !rest.empty(); rest.remove_prefix(std::min<size_t>(76, rest.size())))
      lines += std::string(rest.substr(0, 76)) + "\r\n";
    g_free(encoded);
    return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + lines;
  }

  // The next mail the gateway sent, decoded, with its envelope recipients.
  struct TCaught {
    std::string to;  // envelope recipients
    platform::mail::ParsedMail mail;
  };
  std::optional<TCaught> NextCaught(std::chrono::milliseconds timeout = 15s) {
    const auto raw = Sink.NextMail(timeout);
    if (!raw) return std::nullopt;
    std::string error;
    auto parsed = platform::mail::ParseMail(raw->data, error);
    if (!parsed) return std::nullopt;
    return TCaught{raw->to, *parsed};
  }

  std::vector<TRow> OutgoingRows() {
    std::lock_guard guard(FDbLock);
    const odbc::Rows r = Db.Query(
        "SELECT MessageID, RefId, GroupID, IndexNumber, FromAddress, PhoneNumber, Body, Status, MailCommands "
        "FROM OutgoingMessages ORDER BY ID");
    std::vector<TRow> rows;
    for (size_t i = 0; i < r.Count(); ++i) {
      rows.push_back({static_cast<int>(r.Integer(i, "MessageID")), r.Text(i, "RefId"),
                      static_cast<int>(r.Integer(i, "GroupID")), static_cast<int>(r.Integer(i, "IndexNumber")),
                      r.Text(i, "FromAddress"), r.Text(i, "PhoneNumber"), r.Text(i, "Body"),
                      static_cast<int>(r.Integer(i, "Status")), r.Text(i, "MailCommands")});
    }
    return rows;
  }

  // Status history of a message, oldest first.
  std::vector<int> History(int messageID) {
    std::lock_guard guard(FDbLock);
    const odbc::Rows r = Db.Query("SELECT Status FROM MessageStatus WHERE OutgoingMessageID = ? ORDER BY ID",
                                  {static_cast<std::int64_t>(messageID)});
    std::vector<int> statuses;
    for (size_t i = 0; i < r.Count(); ++i) statuses.push_back(static_cast<int>(r.Integer(i, "Status")));
    return statuses;
  }

  int StatusOf(int messageID) {
    for (const TRow& row : OutgoingRows())
      if (row.MessageID == messageID) return row.Status;
    return -1;
  }

  // Received rows as "phone|body".
  std::vector<std::string> IncomingRows() {
    std::lock_guard guard(FDbLock);
    const odbc::Rows r = Db.Query("SELECT PhoneNumber, Body FROM IncommingMessages ORDER BY ID");
    std::vector<std::string> rows;
    for (size_t i = 0; i < r.Count(); ++i) rows.push_back(r.Text(i, "PhoneNumber") + "|" + r.Text(i, "Body"));
    return rows;
  }

  void Execute(const std::string& sql, const odbc::Params& params = {}) {
    std::lock_guard guard(FDbLock);
    Db.Execute(sql, params);
  }

  // A user; an empty phone is stored as NULL.
  void AddUser(int id, const std::string& alias, const std::string& phone, const std::string& mail, bool smsOnSms,
               bool mailOnSms) {
    Execute("INSERT INTO Users (userId, userAlias, userMail, userPhone, userName, smsOnSms, mailOnSms) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {std::int64_t{id}, alias, mail, phone.empty() ? odbc::Param{} : odbc::Param{phone},
             "User " + std::to_string(id), std::int64_t{smsOnSms}, std::int64_t{mailOnSms}});
  }
  void AddGroup(int id, const std::string& alias, bool smsOnSms, bool mailOnSms, const std::vector<int>& members) {
    Execute("INSERT INTO Groups (groupId, groupAlias, groupName, smsOnSms, mailOnSms) VALUES (?, ?, ?, ?, ?)",
            {std::int64_t{id}, alias, "Group " + std::to_string(id), std::int64_t{smsOnSms}, std::int64_t{mailOnSms}});
    for (int member : members)
      Execute("INSERT INTO GroupRef (groupId, userId) VALUES (?, ?)", {std::int64_t{id}, std::int64_t{member}});
  }
  void AddCommand(int id, const std::string& alias, const std::string& executable, const std::string& arguments,
                  int permissionState, const std::vector<int>& permitted = {}) {
    Execute("INSERT INTO Commands (commandId, commandAlias, commandExecutable, commandArguments, startupState, "
            "permissionState, executionsId, createdDateTime) VALUES (?, ?, ?, ?, 0, ?, -1, ?)",
            {std::int64_t{id}, alias, executable, arguments, std::int64_t{permissionState},
             odbc::DateTime{"2026-01-01 00:00:00"}});
    for (int user : permitted)
      Execute("INSERT INTO CommandPermissions (commandId, userId) VALUES (?, ?)", {std::int64_t{id}, std::int64_t{user}});
  }

  std::vector<TLogEntry> LogEntries() {
    std::ifstream file(LogFileNameIn(FRoot.Path().string()), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return ParseLogEntries(bytes).Entries;
  }
  // The first entry with that message, or nullopt.
  std::optional<TLogEntry> LogEntry(const std::string& message) {
    for (const TLogEntry& e : LogEntries())
      if (e.Message == message) return e;
    return std::nullopt;
  }
  bool WaitForLog(const std::string& message, std::chrono::milliseconds timeout = 15s) {
    return Eventually([&] { return LogEntry(message).has_value(); }, timeout);
  }

  // The PDUs the modem got, decoded.
  std::vector<TSubmit> Submits() {
    std::vector<TSubmit> submits;
    for (const std::string& pdu : FModem.SentPdus()) submits.push_back(ReadSubmit(pdu));
    return submits;
  }
  bool WaitForPdus(size_t count, std::chrono::milliseconds timeout = 15s) {
    return FModem.WaitUntil([&] { return FModem.SentPdus().size() >= count; }, timeout);
  }

  mailtest::SmtpSink Sink;
  odbc::Connection Db;  // the test's own connection to the gateway's database
  std::unique_ptr<TdmMain> Main;
};

}  // namespace rig
