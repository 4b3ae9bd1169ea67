#pragma once
// The service's control port: the console steers the running service with
// short text commands over TCP, one connection per command, each command
// ended by the byte 0x03 (the protocol is in uControlProtocol.h). Nothing is
// ever answered.
//
// The port is reached from this machine only: it listens on 127.0.0.1 and ::1
// and drops any other peer. Only those who administer the gateway may command
// it: root, the user the service runs as and the members of the group that
// owns the root folder. The user behind a connection is the owner of the
// client's socket, as the kernel reports it while the client holds it open;
// any other user, and a client that closed before it could be identified, is
// refused before a byte is read, and the refusal is logged with the user id.
// That entry, and those of the commands ignored below, are logged at most
// once per LogInterval for each user and kind, the entries after the first
// giving the count left out since the one before, so no local user, not even
// one who may command, can fill the log. Stop logs the counts still untold.
// Once the user is known the service ends its side of the stream (the signal
// a client waits for before it closes) and reads commands on. A connection
// that sends no complete command for IdleTimeout is closed, so idle clients
// cannot hold every connection. Arguments are checked before a handler sees them,
// since the id list ends up in SQL and the PIN at the modem: "rs" takes
// decimal integers separated by commas, "ss" a mode of 0 or 1 and a PIN of 4
// to 8 digits. Anything else is ignored and logged as a warning; a PIN never
// reaches the log. A command longer than kMaxCommandLength closes the
// connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Tcp.h"
#include "uControlProtocol.h"
#include "uLogProc.h"
#include "uThreadAnnotations.h"

class TControlPort {
 public:
  static constexpr std::uint16_t kDefaultPort = kControlPort;
  // How long one read for a command waits before it is repeated.
  static constexpr std::chrono::milliseconds kReadTimeout{500};
  // Room for a resend of a couple of thousand ids.
  static constexpr std::size_t kMaxCommandLength = 16384;

  // Handlers, assigned by the owner before Start. Each runs in the thread of
  // the connection that sent the command, so several may run at once; the
  // owner serialises what they share. An unassigned handler makes its
  // command do nothing.

  // "rs": ids is a checked list such as "12,13,20" (decimal integers joined by commas).
  std::function<void(const std::string& ids)> OnResendMessages;
  // "ss": mode is 0 (lock off) or 1 (lock on); pin is 4 to 8 digits.
  std::function<void(int mode, const std::string& pin)> OnSetSIMState;
  // "cl".
  std::function<void()> OnClearLogFile;
  // Warnings about refused users, ignored commands and failing handlers.
  TLogProc OnLog;
  // A connection without a complete command for this long is closed; the
  // console sends its one command at once.
  std::chrono::milliseconds IdleTimeout{10000};
  // The least time between two log entries of one kind about one user: a
  // refused connection, or an ignored command of one kind.
  std::chrono::milliseconds LogInterval{60000};
  // The clock of that interval; empty: the steady clock. Tests move it on.
  std::function<std::chrono::steady_clock::time_point()> Clock;

  TControlPort() = default;
  ~TControlPort();  // Stop()
  TControlPort(const TControlPort&) = delete;
  TControlPort& operator=(const TControlPort&) = delete;

  // Listens on the loopback addresses; port 0 takes any free port (tests).
  // False with the reason in error when the port cannot be bound.
  bool Start(std::uint16_t port = kDefaultPort, std::string* error = nullptr);
  // Stops listening, ends every connection and waits for their handlers.
  // Must not be called from a handler.
  void Stop();
  bool Active() const { return tcpServer.Active(); }
  // The port bound; 0 while stopped.
  std::uint16_t Port() const { return tcpServer.Port(); }
  // Connections still being served.
  std::size_t ConnectionCount() const { return tcpServer.ConnectionCount(); }
  // Logs the refused connections and ignored commands counted and not
  // logged yet, one entry per user and kind; Stop does it too.
  void LogUntoldRefusals();

  // Runs one command text (the bytes before 0x03) of the user with that id
  // (and its description, for the log). The empty text and any text that is
  // not a valid command are ignored; only the latter is logged.
  void ExecuteCommand(const std::string& command, const std::string& peer, std::int64_t uid = -1,
                      const std::string& user = "unknown");

  // True for root, the service's own user and the members of the group that
  // owns the root folder (read on every call, so a change applies at once).
  static bool MayCommand(std::uint32_t uid);

 private:
  // Checks the user, then reads and runs commands until the client closes
  // the connection or stays idle too long.
  void tcpServerExecute(platform::net::TConnection& connection);
  // False, after logging the refusal, when the peer's user may not command.
  // Sets uid (-1: not identified) and user to who is behind the connection.
  bool PeerMayCommand(const platform::net::TConnection& connection, std::int64_t& uid, std::string& user);
  void Log(const std::string& message, int level, const std::string& details) const;
  // Logs the entry about the user (-1: not identified) unless one of that
  // message was logged within LogInterval; then only counts it. The entry's
  // details end with the count left out since the one before, told with
  // `untoldText`.
  void LogLimited(std::int64_t uid, const std::string& user, const std::string& message,
                  const std::string& details, const std::string& untoldText) EXCLUDES(FLimitedLock);
  struct TLimited {
    std::chrono::steady_clock::time_point Logged;  // of the last entry
    std::uint64_t Untold = 0;                       // met since, not logged
    std::string User;
  };
  TMutex FLimitedLock;
  // By user id and message.
  std::map<std::pair<std::int64_t, std::string>, TLimited> FLimited GUARDED_BY(FLimitedLock);

  platform::net::TTcpServer tcpServer;
};

// Checks of the arguments, for the component and its tests.
// True for decimal integers (an optional "-" and digits, within 32 bits) joined by single commas.
bool IsMessageIdList(const std::string& ids);
// True for 4 to 8 decimal digits.
bool IsSIMPin(const std::string& pin);
