/*
 * Runs the control port: Start listens on the loopback addresses with a cap on connections, and
 * each accepted connection is served by tcpServerExecute, which checks that the peer is local and
 * allowed (PeerMayCommand), ends its own write side, then reads commands ended by
 * kControlCommandEnd and passes each to ExecuteCommand. ExecuteCommand checks the arguments before
 * any handler sees them. Refusals and ignored commands go through LogLimited, which keeps FLimited
 * under FLimitedLock, keyed by user id and message text. Stop, and LogUntoldRefusals, take that
 * map out and report the counts that were never logged.
 */
#include "uControlPort.h"

#include <charconv>
#include <cstdint>
#include <exception>

#include "KavreloRoot.h"
#include "Users.h"

namespace {

// The end byte as a terminated string, the form that ReadUntil takes as its delimiter.
constexpr char kEndOfCommand[] = {kControlCommandEnd, '\0'};
// Beyond this many users and kinds with entries held back, the quiet ones are forgotten.
constexpr std::size_t kMaxLimited = 256;

const std::string kIgnoredUntold = "Ignored since the last entry for this user and not logged: ";
const std::string kRefused = "Control port: command from a user who may not administer the gateway refused";
const std::string kBusyRefused = "Control port: connection refused, every connection is in use";
constexpr std::size_t kMaxConnections = 16;

// An empty range counts as not digits, so an empty PIN is rejected.
bool IsDigits(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

// Examples: "12,13" and "-5" pass; "12,,13" and "12," fail on an empty piece; "+5" and "1a" fail
// because from_chars stops short of the piece's end; "2147483648" fails as out of range.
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

// "1234" and "12345678" pass; "123", "123456789" and "12 34" fail.
bool IsSIMPin(const std::string& pin) { return pin.size() >= 4 && pin.size() <= 8 && IsDigits(pin, 0, pin.size()); }

TControlPort::~TControlPort() { Stop(); }

bool TControlPort::Start(std::uint16_t port, std::string* error) {
  platform::net::TListenOptions options;
  options.Addresses = platform::net::LoopbackAddresses();
  options.Port = port;
  options.MaxConnections = kMaxConnections;
  // Beyond them a command is refused, never dropped unseen: closed at once
  // (no byte ever comes back), and the log says why.
  options.OnRefused = [this](const std::string& peer, bool) {
    // Every busy refusal uses uid -1, so all peers share one limited entry, and its User is the
    // peer of the refusal that was last logged.
    LogLimited(-1, peer, kBusyRefused,
               "Peer: " + peer + "\r\nConnections in use: " + std::to_string(kMaxConnections) +
                   "\r\nIdle connections are closed after " + std::to_string(IdleTimeout.count()) + " ms.",
               "Refused since the last entry and not logged: ");
  };
  // Listen calls tcpServerExecute once for each accepted connection; on a bind failure it returns
  // false with the reason in error.
  return tcpServer.Listen(options, [this](platform::net::TConnection& connection) { tcpServerExecute(connection); },
                          error);
}

void TControlPort::Stop() {
  // The server stops first, and Stop waits for the handlers, so no count can be added after the
  // untold ones are logged.
  tcpServer.Stop();
  LogUntoldRefusals();
}

void TControlPort::Log(const std::string& message, int level, const std::string& details) const {
  if (OnLog) OnLog(message, level, details);
}

bool TControlPort::MayCommand(std::uint32_t uid) {
  // The owning group is looked up on every call; when it cannot be found, only root and the
  // service's own user may command.
  if (uid == 0 || uid == platform::users::ProcessUser()) return true;
  const auto administrators = platform::users::OwningGroup(platform::KavreloRoot());
  return administrators && platform::users::IsMemberOf(uid, *administrators);
}

bool TControlPort::PeerMayCommand(const platform::net::TConnection& connection, std::int64_t& uid,
                                  std::string& user) {
  std::string error;
  const auto peerUid = platform::net::LocalPeerUid(connection, &error);
  uid = peerUid ? static_cast<std::int64_t>(*peerUid) : -1;
  // The error text is kept only when the kernel does not name the peer; uid then stays -1 and the
  // connection is refused.
  user = "unknown (" + error + ")";
  if (peerUid) {
    const std::string name = platform::users::UserName(*peerUid);
    user = std::to_string(*peerUid) + (name.empty() ? "" : " (" + name + ")");
  }
  if (peerUid && MayCommand(*peerUid)) return true;
  LogLimited(uid, user, kRefused,
             "User id: " + user + "\r\nPeer: " + connection.PeerAddress() +
                 "\r\nAllowed: root, the service's own user and the members of the group that owns " +
                 platform::KavreloRoot().string(),
             "Refused since the last entry for this user and not logged: ");
  return false;
}

void TControlPort::LogLimited(std::int64_t uid, const std::string& user, const std::string& message,
                              const std::string& details, const std::string& untoldText) {
  // Clock lets tests move the interval on without waiting.
  const auto now = Clock ? Clock() : std::chrono::steady_clock::now();
  std::uint64_t untold = 0;
  {
    TLockGuard guard(FLimitedLock);
    const auto key = std::make_pair(uid, message);
    auto found = FLimited.find(key);
    // Example with LogInterval 60000 ms: an entry at 0 s, repeats at 10 s and 30 s give Untold 2,
    // and a repeat at 70 s is logged with the count 2.
    if (found != FLimited.end() && now - found->second.Logged < LogInterval) {
      ++found->second.Untold;
      return;
    }
    if (found != FLimited.end()) untold = found->second.Untold;
    // Only entries that are quiet and owe no count are dropped, so the map can stay at or above
    // kMaxLimited when none qualifies.
    if (FLimited.size() >= kMaxLimited) {
      // Those quiet for an interval and with nothing untold need no entry.
      std::erase_if(FLimited, [&](const auto& each) {
        return each.second.Untold == 0 && now - each.second.Logged >= LogInterval;
      });
    }
    // The new entry starts its interval now, with its count back at zero.
    FLimited[key] = {now, 0, user};
  }
  // The entry is written after the lock is released, so OnLog never runs while FLimitedLock is
  // held.
  Log(message, llWarning, details + "\r\n" + untoldText + std::to_string(untold));
}

void TControlPort::LogUntoldRefusals() {
  std::map<std::pair<std::int64_t, std::string>, TLimited> limited;
  {
    TLockGuard guard(FLimitedLock);
    // Swapping empties FLimited, so each count is reported once and the next event of each kind is
    // logged at once.
    limited.swap(FLimited);
  }
  for (const auto& [key, each] : limited) {
    if (each.Untold == 0) continue;
    // The kind of summary follows from the message stored in the key.
    if (key.second == kBusyRefused) {
      Log("Control port: connections refused while every connection was in use, not logged one by one", llWarning,
          "Peer: " + each.User + "\r\nRefused since the last entry: " + std::to_string(each.Untold));
    } else if (key.second == kRefused) {
      Log("Control port: refused connections not logged one by one", llWarning,
          "User id: " + each.User + "\r\nRefused since the last entry for this user: " + std::to_string(each.Untold));
    } else {
      Log("Control port: ignored commands not logged one by one", llWarning,
          "User id: " + each.User + "\r\nEntry: " + key.second +
              "\r\nIgnored since the last entry for this user: " + std::to_string(each.Untold));
    }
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
  std::int64_t uid = -1;
  std::string user;
  if (!PeerMayCommand(connection, uid, user)) return;
  // The client may close once it reads the end of the stream: it is known now.
  connection.ShutdownWrite();
  std::string command;
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    switch (connection.ReadUntil(kEndOfCommand, command, kReadTimeout, kMaxCommandLength)) {
      case platform::net::TReadStatus::Ok:
        ExecuteCommand(command, peer, uid, user);
        // Idle time counts from the last complete command: with kReadTimeout 500 ms and
        // IdleTimeout 10000 ms, about 20 empty reads in a row close the connection.
        idleSince = std::chrono::steady_clock::now();
        break;
      case platform::net::TReadStatus::TimedOut:
        // Nothing complete yet: read again, unless the client has been idle too long.
        if (std::chrono::steady_clock::now() - idleSince >= IdleTimeout) return;
        break;
      // An overlong command cannot be split safely, so the connection is closed rather than read
      // on.
      case platform::net::TReadStatus::TooLong:
        LogLimited(uid, user, "Control port: command too long, connection closed",
                   "User id: " + user + "\r\nPeer: " + peer + "\r\nLimit: " + std::to_string(kMaxCommandLength) +
                       " bytes",
                   kIgnoredUntold);
        return;
      case platform::net::TReadStatus::Closed:
        return;
    }
  }
}

void TControlPort::ExecuteCommand(const std::string& command, const std::string& peer, std::int64_t uid,
                                  const std::string& user) {
  // Two end bytes in a row give an empty command, which is passed over without an entry.
  if (command.empty()) return;
  const auto ignored = [&](const std::string& message, const std::string& details) {
    LogLimited(uid, user, message, "User id: " + user + "\r\nPeer: " + peer + details, kIgnoredUntold);
  };
  try {
    if (command.starts_with(kResendCommand)) {
      // The character after the command word separates it from its argument.
      std::string ids = command.size() > 3 ? command.substr(3) : std::string();
      if (!IsMessageIdList(ids)) {
        ignored("Control port: resend command with an invalid id list ignored", "\r\nIds: " + ids);
        return;
      }
      if (OnResendMessages) OnResendMessages(ids);
    } else if (command.starts_with(kClearLogCommand)) {
      if (OnClearLogFile) OnClearLogFile();
    } else if (command.starts_with(kSetSIMStateCommand)) {
      // Layout "ss 1 1234": the mode sits at index 3 and the PIN starts at index 5; the byte at
      // index 4 is not checked.
      bool modeValid = command.size() > 3 && (command[3] == '0' || command[3] == '1');
      std::string pin = command.size() > 5 ? command.substr(5) : std::string();
      if (!modeValid || !IsSIMPin(pin)) {
        // The text may hold a PIN: it is not logged.
        ignored("Control port: SIM lock command with an invalid mode or PIN ignored", "");
        return;
      }
      // The mode digit was checked above, so this gives 0 or 1.
      if (OnSetSIMState) OnSetSIMState(command[3] - '0', pin);
    } else {
      ignored("Control port: unknown command ignored", "\r\nLength: " + std::to_string(command.size()) + " bytes");
    }
  } catch (const std::exception& failure) {
    // The command is not repeated here: it may hold a PIN.
    Log("Control port: command failed", llError, "Peer: " + peer + "\r\n" + failure.what());
  }
}
