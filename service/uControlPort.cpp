#include "uControlPort.h"

#include <charconv>
#include <cstdint>
#include <exception>

#include "KavreloRoot.h"
#include "Users.h"

namespace {

constexpr char kEndOfCommand[] = {kControlCommandEnd, '\0'};
// Beyond this many users with refused connections, the quiet ones are forgotten.
constexpr std::size_t kMaxRefusingUsers = 256;

bool IsDigits(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

bool IsMessageIdList(const std::string& ids) {
  if (ids.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = ids.find(',', start);
    if (end == std::string::npos) end = ids.size();
    std::int32_t value;
    const char* first = ids.data() + start;
    const char* last = ids.data() + end;
    auto [stop, error] = std::from_chars(first, last, value);
    // from_chars accepts "-" but not "+"; both forms are checked against the text itself.
    if (error != std::errc() || stop != last || first == last) return false;
    if (end == ids.size()) return true;
    start = end + 1;
  }
}

bool IsSIMPin(const std::string& pin) { return pin.size() >= 4 && pin.size() <= 8 && IsDigits(pin, 0, pin.size()); }

TControlPort::~TControlPort() { Stop(); }

bool TControlPort::Start(std::uint16_t port, std::string* error) {
  platform::net::TListenOptions options;
  options.Addresses = platform::net::LoopbackAddresses();
  options.Port = port;
  options.MaxConnections = 16;  // beyond them, closed without a word: the port never answers
  return tcpServer.Listen(options, [this](platform::net::TConnection& connection) { tcpServerExecute(connection); },
                          error);
}

void TControlPort::Stop() {
  tcpServer.Stop();
  LogUntoldRefusals();
}

void TControlPort::Log(const std::string& message, int level, const std::string& details) const {
  if (OnLog) OnLog(message, level, details);
}

bool TControlPort::MayCommand(std::uint32_t uid) {
  if (uid == 0 || uid == platform::users::ProcessUser()) return true;
  const auto administrators = platform::users::OwningGroup(platform::KavreloRoot());
  return administrators && platform::users::IsMemberOf(uid, *administrators);
}

bool TControlPort::PeerMayCommand(const platform::net::TConnection& connection) {
  std::string error;
  const auto uid = platform::net::LocalPeerUid(connection, &error);
  if (uid && MayCommand(*uid)) return true;
  std::string user = "unknown (" + error + ")";
  if (uid) {
    const std::string name = platform::users::UserName(*uid);
    user = std::to_string(*uid) + (name.empty() ? "" : " (" + name + ")");
  }
  LogRefusal(uid ? static_cast<std::int64_t>(*uid) : -1, user, connection.PeerAddress());
  return false;
}

void TControlPort::LogRefusal(std::int64_t uid, const std::string& user, const std::string& peer) {
  const auto now = Clock ? Clock() : std::chrono::steady_clock::now();
  std::uint64_t untold = 0;
  {
    TLockGuard guard(FRefusalsLock);
    auto found = FRefusals.find(uid);
    if (found != FRefusals.end() && now - found->second.Logged < RefusalLogInterval) {
      ++found->second.Untold;
      return;
    }
    if (found != FRefusals.end()) untold = found->second.Untold;
    if (FRefusals.size() >= kMaxRefusingUsers) {
      // Users quiet for an interval and with nothing untold need no entry.
      std::erase_if(FRefusals, [&](const auto& each) {
        return each.second.Untold == 0 && now - each.second.Logged >= RefusalLogInterval;
      });
    }
    FRefusals[uid] = {now, 0, user};
  }
  Log("Control port: command from a user who may not administer the gateway refused", llWarning,
      "User id: " + user + "\r\nPeer: " + peer +
          "\r\nAllowed: root, the service's own user and the members of the group that owns " +
          platform::KavreloRoot().string() + "\r\nRefused since the last entry for this user and not logged: " +
          std::to_string(untold));
}

void TControlPort::LogUntoldRefusals() {
  std::map<std::int64_t, TRefusals> refusals;
  {
    TLockGuard guard(FRefusalsLock);
    refusals.swap(FRefusals);
  }
  for (const auto& [uid, each] : refusals) {
    if (each.Untold == 0) continue;
    Log("Control port: refused connections not logged one by one", llWarning,
        "User id: " + each.User + "\r\nRefused since the last entry for this user: " + std::to_string(each.Untold));
  }
}

void TControlPort::tcpServerExecute(platform::net::TConnection& connection) {
  const std::string peer = connection.PeerAddress();
  // Listening on loopback already keeps others out; this holds should the
  // addresses ever change.
  if (!connection.PeerIsLoopback()) {
    Log("Control port: connection from another machine refused", llWarning, "Peer: " + peer);
    return;
  }
  if (!PeerMayCommand(connection)) return;
  // The client may close once it reads the end of the stream: it is known now.
  connection.ShutdownWrite();
  std::string command;
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    switch (connection.ReadUntil(kEndOfCommand, command, kReadTimeout, kMaxCommandLength)) {
      case platform::net::TReadStatus::Ok:
        ExecuteCommand(command, peer);
        idleSince = std::chrono::steady_clock::now();
        break;
      case platform::net::TReadStatus::TimedOut:
        // Nothing complete yet: read again, unless the client has been idle too long.
        if (std::chrono::steady_clock::now() - idleSince >= IdleTimeout) return;
        break;
      case platform::net::TReadStatus::TooLong:
        Log("Control port: command too long, connection closed", llWarning,
            "Peer: " + peer + "\r\nLimit: " + std::to_string(kMaxCommandLength) + " bytes");
        return;
      case platform::net::TReadStatus::Closed:
        return;
    }
  }
}

void TControlPort::ExecuteCommand(const std::string& command, const std::string& peer) {
  if (command.empty()) return;
  try {
    if (command.starts_with(kResendCommand)) {
      // The character after the command word separates it from its argument.
      std::string ids = command.size() > 3 ? command.substr(3) : std::string();
      if (!IsMessageIdList(ids)) {
        Log("Control port: resend command with an invalid id list ignored", llWarning,
            "Peer: " + peer + "\r\nIds: " + ids);
        return;
      }
      if (OnResendMessages) OnResendMessages(ids);
    } else if (command.starts_with(kClearLogCommand)) {
      if (OnClearLogFile) OnClearLogFile();
    } else if (command.starts_with(kSetSIMStateCommand)) {
      bool modeValid = command.size() > 3 && (command[3] == '0' || command[3] == '1');
      std::string pin = command.size() > 5 ? command.substr(5) : std::string();
      if (!modeValid || !IsSIMPin(pin)) {
        // The text may hold a PIN: it is not logged.
        Log("Control port: SIM lock command with an invalid mode or PIN ignored", llWarning, "Peer: " + peer);
        return;
      }
      if (OnSetSIMState) OnSetSIMState(command[3] - '0', pin);
    } else {
      Log("Control port: unknown command ignored", llWarning,
          "Peer: " + peer + "\r\nLength: " + std::to_string(command.size()) + " bytes");
    }
  } catch (const std::exception& failure) {
    // The command is not repeated here: it may hold a PIN.
    Log("Control port: command failed", llError, "Peer: " + peer + "\r\n" + failure.what());
  }
}
