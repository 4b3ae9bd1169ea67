#include "ServiceTesting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Registry.h"
#include "uPduCreator.h"
#include "uCreateTables.h"

namespace fs = std::filesystem;

namespace servicetesting {

namespace {

// A socket bound to port 0 of every address (IPv6 and IPv4); its port in `port`.
int BindAnyPort(std::uint16_t& port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(address.sin6_port);
  return fd;
}

}  // namespace

std::uint16_t FreePort() {
  std::uint16_t port = 0;
  close(BindAnyPort(port));
  return port;
}

TPortHolder::TPortHolder() {
  FSocket = BindAnyPort(FPort);
  listen(FSocket, 4);
}

TPortHolder::~TPortHolder() { close(FSocket); }

bool SendControlCommand(std::uint16_t port, const std::string& command) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string bytes = command + "\x03\r\n";
  if (sent) sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return sent;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string GatewayPdu(const std::string& number, const std::string& text) {
  TPduCreator creator;
  creator.SetPID(0, 0, 0);
  creator.SetDCS(0, 0, 0, 0, false, false, false, false, false);
  creator.SetFirstOctet(0, 0, 0, 1, 1);
  creator.SetAddresses(number, kServiceCentre, 1, 1, 1, 1);
  creator.SetUserData(text);
  TPDU pdu = creator.GetPDU();
  return Upper(pdu.Header + pdu.PID + pdu.DCS + pdu.UserData);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

emulator::ModemOptions TestModemOptions() {
  emulator::ModemOptions options;
  options.pinLocked = false;
  options.firstReference = 171;
  return options;
}

TGatewayRig::TGatewayRig(emulator::ModemOptions modemOptions) {
  fs::create_directories(Root() / "log");
  platform::odbc::testing::IsolateOdbcConfiguration();
  FDatabase = platform::odbc::testing::NewSqliteDatabase();
  FConnectionString = FDatabase->ConnectionString();
  FDb.Open(FConnectionString);
  std::string error;
  if (!CreateTables(FDb, MatchDatabaseKind("SQLite3"), error)) throw std::runtime_error("tables: " + error);
  FModem = std::make_unique<emulator::ModemEmulator>(modemOptions);
  FModem->LinkAsComPort(1);
}

TGatewayRig::~TGatewayRig() {
  FDb.Close();
  FModem.reset();
  FDatabase.reset();
}

void TGatewayRig::WriteSettings(std::uint16_t smtpPort, const std::function<void(TSettings&)>& change) {
  ReadSettings();
  TSettings& s = GlobalSettings;
  s.SmtpServerPort = smtpPort;
  s.ConnectionString = FConnectionString;
  s.ComPort = 1;
  s.ServiceCenterAdresse = "+" + kServiceCentre;
  s.LogToFile = true;
  s.LogFilePath = (Root() / "log").string() + "/";
  s.LogToEventLog = false;
  s.getIncommingMessages = true;
  s.ForwardIncommingMessages = true;
  s.LogAllMessagesStatuses = true;
  s.MailResponseOnSent = false;
  s.MailResponseOnDelivered = false;
  if (change) change(s);
  ::WriteSettings();
}

std::string TGatewayRig::ReadLog() const {
  std::ifstream file(LogFile(), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<TLogEntry> TGatewayRig::LogEntries() const { return ParseLogEntries(ReadLog()).Entries; }

int TGatewayRig::Logged(const std::string& message) const {
  int count = 0;
  for (const auto& entry : LogEntries())
    if (entry.Message == message) ++count;
  return count;
}

std::string TGatewayRig::StoreValue(const std::string& key, const std::string& section,
                                    const std::string& name) const {
  return platform::registry::Key(key).Read(section, name).value_or("");
}

std::string TGatewayRig::OutgoingValue(int messageID, const std::string& column) {
  auto rows = FDb.Query("SELECT " + column + " FROM OutgoingMessages WHERE MessageID = ?", {int64_t{messageID}});
  return rows.Empty() ? "" : rows.Text(0, column);
}

int64_t TGatewayRig::Count(const std::string& table) {
  return FDb.Query("SELECT COUNT(*) AS n FROM " + table).Integer(0, "n");
}

}  // namespace servicetesting
