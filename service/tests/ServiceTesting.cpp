/*
 * Test helpers for the gateway: loopback socket helpers (free ports, held ports, probes, control
 * commands), a polling wait, and builders and readers of SMS PDUs in hex. TGatewayRig's members
 * here set up a root with a log folder, a test database with the gateway's tables, and a modem
 * emulator linked as COM port 1. WriteSettings stores settings that point the service at these
 * parts, so it must run before the service starts. Mail goes in through Python's smtplib, and the
 * log file, settings store, modem and database are read back for checks. Every database call goes
 * through the one test connection under FDbLock.
 */
#include "ServiceTesting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "MailTestSupport.h"
#include "Registry.h"
#include "u7bitAlphabet.h"
#include "uControlProtocol.h"
#include "uCreateTables.h"
#include "uPduCreator.h"

namespace fs = std::filesystem;

namespace servicetesting {

namespace {

// A socket bound to port 0 of every address (IPv6 and IPv4); its port in `port`.
int BindAnyPort(std::uint16_t& port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int off = 0;
  // With IPV6_V6ONLY off, the one socket also covers the IPv4 addresses, so the port the kernel
  // picks is taken on both families.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  // Binding to port 0 lets the kernel choose the port; getsockname reads back which, and length is
  // both the buffer size in and the address size out.
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  // sin6_port is in network byte order, so it is turned around before it is handed back.
  port = ntohs(address.sin6_port);
  return fd;
}

}  // namespace

// The socket is closed before returning, so nothing holds the port afterwards; TPortHolder keeps
// one taken instead.
std::uint16_t FreePort() {
  std::uint16_t port = 0;
  close(BindAnyPort(port));
  return port;
}

bool PortAnswers(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

// Listening with a backlog of 4 keeps the port taken while the object lives, and the kernel
// completes connections to it without any accept.
TPortHolder::TPortHolder() {
  FSocket = BindAnyPort(FPort);
  listen(FSocket, 4);
}

TPortHolder::~TPortHolder() { close(FSocket); }

// True only when the connect succeeds, the whole framed command goes out, and the service then
// ends its side in time. MSG_NOSIGNAL makes a peer that is already gone a failed send rather than
// a SIGPIPE.
bool SendControlCommand(std::uint16_t port, const std::string& command) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string bytes = FrameControlCommand(command);
  if (sent) sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  // Open until the service has read who sent it: it ends its side then. The
  // console gives up after kControlCloseWait; a test waits as long as a
  // sanitizer on a loaded machine may take.
  if (sent) {
    // The wait is over when the socket becomes readable: a recv of 0 (end of stream) or an error
    // counts as closed, while a byte of data or a poll timeout gives false.
    pollfd waiter{fd, POLLIN, 0};
    char byte;
    sent = poll(&waiter, 1, static_cast<int>(std::chrono::milliseconds(mailtest::kClientWait).count())) == 1 &&
           recv(fd, &byte, 1, 0) <= 0;
  }
  close(fd);
  return sent;
}

// Polls every 5 ms. The condition is checked before each deadline test, so it runs at least once
// even with a zero timeout, and once more after a sleep that crosses the deadline.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Builds the PDU the gateway is expected to hand the modem for this number and text. The service
// centre goes in without its first character, and the parts are joined and upper-cased so they
// compare with the modem's hex.
std::string GatewayPdu(const std::string& number, const std::string& text) {
  TPduCreator creator;
  creator.SetPID(0, 0, 0);
  creator.SetDCS(0, 0, 0, 0, false, false, false, false, false);
  creator.SetFirstOctet(0, 0, 0, 1, 1);
  creator.SetAddresses(number, kServiceCentre.substr(1), 1, 1, 1, 1);
  creator.SetUserData(text);
  TPDU pdu = creator.GetPDU();
  return Upper(pdu.Header + pdu.PID + pdu.DCS + pdu.UserData);
}

// Each char is cast to unsigned char first, since std::toupper on a negative char value is
// undefined.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An odd count gets an F and then each pair is swapped: "12345" becomes "12345F" and then
// "2143F5".
std::string SemiOctets(std::string digits) {
  if (digits.size() % 2) digits += 'F';
  for (size_t i = 0; i < digits.size(); i += 2) std::swap(digits[i], digits[i + 1]);
  return digits;
}

// The high nibble comes first, in upper-case digits: the octet 0x9A gives "9A".
std::string Hex(const std::vector<std::uint8_t>& octets) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t o : octets) {
    text += kDigits[o >> 4];
    text += kDigits[o & 15];
  }
  return text;
}

// The cast keeps only the low 8 bits: 300 gives 44, written "2C".
std::string Octet(size_t value) { return Hex({static_cast<std::uint8_t>(value)}); }

// The address length is the sender's digit count, not its octets: ten digits give "0A". The user
// data length is the septet count, and the text is packed 7-bit.
std::string DeliverPdu(const std::string& sender, const std::string& text) {
  const T7BitSeqS septets = TextToSeptets(text);
  return "07912143658709F1" "04" + Octet(sender.size()) + "91" + SemiOctets(sender) + "0000" "62101231000000" +
         Octet(septets.size()) + Hex(PackSeptets(septets));
}

// Reads tab-separated lines of kind, name and PDU, and returns the PDU of the first line matching
// both. Extra columns are ignored, and a missing file or no match gives "".
std::string CapturedPdu(const std::string& kind, const std::string& name) {
  std::ifstream file(std::string(KAVRELO_TESTDATA) + "/network-pdus.tsv");
  std::string line;
  while (std::getline(file, line)) {
    std::vector<std::string> columns;
    std::stringstream row(line);
    std::string column;
    while (std::getline(row, column, '\t')) columns.push_back(column);
    if (columns.size() >= 3 && columns[0] == kind && columns[1] == name) return columns[2];
  }
  return "";
}

// octet(at) reads the hex pair of octet index at. The first octet counts the service-centre octets
// that follow, so p lands on the first octet of the SMS-SUBMIT.
TSubmit ReadSubmit(const std::string& pdu) {
  auto octet = [&](size_t at) { return std::stoi(pdu.substr(at * 2, 2), nullptr, 16); };
  TSubmit s;
  size_t p = 1 + static_cast<size_t>(octet(0));  // past the service-centre part
  s.FirstOctet = octet(p);
  // p + 1 is the message reference, so p + 2 holds the destination length, counted in digits.
  const size_t digits = static_cast<size_t>(octet(p + 2));
  // An odd count is padded to whole octets: 11 digits take 12 characters, and the pad F is cut off
  // by the substr below.
  std::string semi = pdu.substr((p + 4) * 2, digits + digits % 2);
  for (size_t i = 0; i < semi.size(); i += 2) std::swap(semi[i], semi[i + 1]);
  s.Destination = semi.substr(0, digits);
  // The 4 covers the first octet, message reference, address length and address type. No
  // validity-period field is skipped, so only PDUs without one are read right. With 10 digits, p
  // moves on by 4 + 5 + 2 = 11.
  p += 4 + (digits + 1) / 2 + 2;  // past the destination, TP-PID and TP-DCS
  const size_t count = static_cast<size_t>(octet(p));
  std::vector<std::uint8_t> packed;
  // Every remaining whole octet after the user data length is taken as packed text.
  for (size_t at = p + 1; at * 2 < pdu.size(); ++at) packed.push_back(static_cast<std::uint8_t>(octet(at)));
  s.Text = DecodeSeptets(*UnpackSeptets(packed, 0, count));
  return s;
}

// The emulator starts without a PIN lock, so the service's startup needs no PIN.
emulator::ModemOptions TestModemOptions() {
  emulator::ModemOptions options;
  options.pinLocked = false;
  options.firstReference = 171;
  return options;
}

TGatewayRig::TGatewayRig(emulator::ModemOptions modemOptions, const std::string& databaseKind)
    : TGatewayRig(std::move(modemOptions), platform::odbc::testing::NewTestDatabase(databaseKind)) {}

// The log folder is made before anything else. A PostgreSQL database is matched as "PostgreSQL
// Unicode" and every other kind as SQLite3, and a failure to make the tables throws. The modem is
// linked as COM port 1, which WriteSettings names.
TGatewayRig::TGatewayRig(emulator::ModemOptions modemOptions,
                         std::unique_ptr<platform::odbc::testing::TestDatabase> database) {
  fs::create_directories(Root() / "log");
  FDatabase = std::move(database);
  FConnectionString = FDatabase->ConnectionString();
  FDb.Open(FConnectionString);
  std::string error;
  const int kind = MatchDatabaseKind(FDatabase->Kind() == "PostgreSQL" ? "PostgreSQL Unicode" : "SQLite3");
  if (!CreateTables(FDb, kind, error)) throw std::runtime_error("tables: " + error);
  FModem = std::make_unique<emulator::ModemEmulator>(modemOptions);
  FModem->LinkAsComPort(1);
}

// The test connection is closed before the database it points to is dropped.
TGatewayRig::~TGatewayRig() {
  FDb.Close();
  FModem.reset();
  FDatabase.reset();
}

// Starts from fresh settings and reads back what is stored, so values a test stored earlier
// survive except the ones set here. change may override any of them, and ::WriteSettings names the
// global function, not this member.
void TGatewayRig::WriteSettings(std::uint16_t smtpPort, const std::function<void(TSettings&)>& change) {
  GlobalSettings = TSettings{};
  ReadSettings();  // the defaults, or what a test stored before
  TSettings& s = GlobalSettings;
  s.SmtpServerPort = smtpPort;
  s.ConnectionString = FConnectionString;
  s.ComPort = 1;
  s.ServiceCenterAdresse = kServiceCentre;
  s.LogToFile = true;
  // The service logs into the same folder LogFile reads, with a trailing slash.
  s.LogFilePath = LogFile().parent_path().string() + "/";
  s.LogToEventLog = false;
  s.getIncommingMessages = true;
  s.ForwardIncommingMessages = true;
  s.LogAllMessagesStatuses = true;
  // No one catches the gateway's own mail unless the test says where.
  s.MailResponseOnSent = false;
  s.MailResponseOnDelivered = false;
  if (change) change(s);
  ::WriteSettings();
}

// Each call overwrites mail.eml in the root. Only the script's first output line is returned, and
// "<no result>" when it printed none.
std::string TGatewayRig::SendMail(std::uint16_t port, const std::string& raw, const std::string& envelopeTo,
                                  int count) {
  const std::string file = FRoot.Write("mail.eml", raw);
  const auto lines = mailtest::SendWithSmtplib(port, file, count, "sender@example.org", envelopeTo);
  return lines.empty() ? "<no result>" : lines.front();
}

std::string TGatewayRig::SendMailAs(std::uint16_t port, const std::string& raw, const std::string& from,
                                    const std::vector<std::string>& recipients) {
  const std::string file = FRoot.Write("mail.eml", raw);
  const auto lines = mailtest::SendWithSmtplib(port, file, 1, from, recipients);
  return lines.empty() ? "<no result>" : lines.front();
}

// The base64 text is cut into lines of 76 characters, each ended by CRLF: 100 encoded characters
// give lines of 76 and 24.
std::string TGatewayRig::Mail(const std::string& to, const std::string& subject, const std::string& body,
                              const std::string& from) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
  std::string lines;
  for (std::string_view rest(encoded); !rest.empty(); rest.remove_prefix(std::min<size_t>(76, rest.size())))
    lines += std::string(rest.substr(0, 76)) + "\r\n";
  g_free(encoded);
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + lines;
}

fs::path TGatewayRig::LogFile() const { return LogFileNameIn((Root() / "log").string()); }

// The whole file as bytes; a file that is missing yields "".
std::string TGatewayRig::ReadLog() const {
  std::ifstream file(LogFile(), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<TLogEntry> TGatewayRig::LogEntries() const { return ParseLogEntries(ReadLog()).Entries; }

// Counts entries whose message matches exactly, not ones that contain it.
int TGatewayRig::Logged(const std::string& message) const {
  int count = 0;
  for (const auto& entry : LogEntries())
    if (entry.Message == message) ++count;
  return count;
}

std::optional<TLogEntry> TGatewayRig::LogEntry(const std::string& message) const {
  for (const TLogEntry& e : LogEntries())
    if (e.Message == message) return e;
  return std::nullopt;
}

bool TGatewayRig::WaitForLog(const std::string& message, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return LogEntry(message).has_value(); }, timeout);
}

// Absent values come back as "", the same as stored empty ones.
std::string TGatewayRig::StoreValue(const std::string& key, const std::string& section,
                                    const std::string& name) const {
  return platform::registry::Key(key).Read(section, name).value_or("");
}

std::vector<TSubmit> TGatewayRig::Submits() {
  std::vector<TSubmit> submits;
  for (const std::string& pdu : FModem->SentPdus()) submits.push_back(ReadSubmit(pdu));
  return submits;
}

// True once at least count PDUs have gone out; more than count also satisfies it.
bool TGatewayRig::WaitForPdus(size_t count, std::chrono::milliseconds timeout) {
  return FModem->WaitUntil([&] { return FModem->SentPdus().size() >= count; }, timeout);
}

// FDbLock keeps the single test connection to one caller at a time, whichever thread calls.
void TGatewayRig::Execute(const std::string& sql, const platform::odbc::Params& params) {
  std::lock_guard guard(FDbLock);
  FDb.Execute(sql, params);
}

// column is put into the SQL text as it stands, so it must be a column name. Only the first
// matching row is read, and "" is returned when none matches.
std::string TGatewayRig::OutgoingValue(int messageID, const std::string& column) {
  std::lock_guard guard(FDbLock);
  auto rows = FDb.Query("SELECT " + column + " FROM OutgoingMessages WHERE MessageID = ?", {int64_t{messageID}});
  return rows.Empty() ? "" : rows.Text(0, column);
}

// The table name is put into the SQL text as it stands; the count is read through the alias n.
int64_t TGatewayRig::Count(const std::string& table) {
  std::lock_guard guard(FDbLock);
  return FDb.Query("SELECT COUNT(*) AS n FROM " + table).Integer(0, "n");
}

// ORDER BY ID returns the rows in the order they were inserted.
std::vector<TRow> TGatewayRig::OutgoingRows() {
  std::lock_guard guard(FDbLock);
  const platform::odbc::Rows r = FDb.Query(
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

std::vector<int> TGatewayRig::History(int messageID) {
  std::lock_guard guard(FDbLock);
  const platform::odbc::Rows r = FDb.Query(
      "SELECT Status FROM MessageStatus WHERE OutgoingMessageID = ? ORDER BY ID", {static_cast<std::int64_t>(messageID)});
  std::vector<int> statuses;
  for (size_t i = 0; i < r.Count(); ++i) statuses.push_back(static_cast<int>(r.Integer(i, "Status")));
  return statuses;
}

// Reads every outgoing row and gives -1 when none has that MessageID.
int TGatewayRig::StatusOf(int messageID) {
  for (const TRow& row : OutgoingRows())
    if (row.MessageID == messageID) return row.Status;
  return -1;
}

std::vector<std::string> TGatewayRig::IncomingRows() {
  std::lock_guard guard(FDbLock);
  const platform::odbc::Rows r = FDb.Query("SELECT PhoneNumber, Body FROM IncommingMessages ORDER BY ID");
  std::vector<std::string> rows;
  for (size_t i = 0; i < r.Count(); ++i) rows.push_back(r.Text(i, "PhoneNumber") + "|" + r.Text(i, "Body"));
  return rows;
}

// The booleans are stored as the integers 0 and 1.
void TGatewayRig::AddUser(int id, const std::string& alias, const std::string& phone, const std::string& mail,
                          bool smsOnSms, bool mailOnSms) {
  Execute("INSERT INTO Users (userId, userAlias, userMail, userPhone, userName, smsOnSms, mailOnSms) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {std::int64_t{id}, alias, mail, phone.empty() ? platform::odbc::Param{} : platform::odbc::Param{phone},
           "User " + std::to_string(id), std::int64_t{smsOnSms}, std::int64_t{mailOnSms}});
}

// The group row goes in first, then one GroupRef row per member. Each insert takes the lock by
// itself, so other callers may run in between.
void TGatewayRig::AddGroup(int id, const std::string& alias, bool smsOnSms, bool mailOnSms,
                           const std::vector<int>& members) {
  Execute("INSERT INTO Groups (groupId, groupAlias, groupName, smsOnSms, mailOnSms) VALUES (?, ?, ?, ?, ?)",
          {std::int64_t{id}, alias, "Group " + std::to_string(id), std::int64_t{smsOnSms}, std::int64_t{mailOnSms}});
  for (int member : members)
    Execute("INSERT INTO GroupRef (groupId, userId) VALUES (?, ?)", {std::int64_t{id}, std::int64_t{member}});
}

// The permitted users are written to CommandPermissions only after the command row itself exists.
void TGatewayRig::AddCommand(int id, const std::string& alias, const std::string& executable,
                             const std::string& arguments, int permissionState, const std::vector<int>& permitted) {
  Execute("INSERT INTO Commands (commandId, commandAlias, commandExecutable, commandArguments, startupState, "
          "permissionState, executionsId, createdDateTime) VALUES (?, ?, ?, ?, 0, ?, -1, ?)",
          {std::int64_t{id}, alias, executable, arguments, std::int64_t{permissionState},
           platform::odbc::DateTime{"2026-01-01 00:00:00"}});
  for (int user : permitted)
    Execute("INSERT INTO CommandPermissions (commandId, userId) VALUES (?, ?)",
            {std::int64_t{id}, std::int64_t{user}});
}

}  // namespace servicetesting
