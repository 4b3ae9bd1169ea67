#pragma once
// The console's side of the service's control port: one short TCP connection
// per command to the service on the local host, the command framed as the
// shared control protocol says, nothing read back. Runs on the user-interface
// thread; a connect waits at most kConnectTimeout, a write at most
// kWriteTimeout and the wait for the service to close at most
// kControlCloseWait, so a dead service never freezes the window for long.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "uControlProtocol.h"

namespace platform::net {
class TConnection;
}

class TControlClient {
 public:
  static constexpr std::uint16_t kDefaultPort = kControlPort;
  static constexpr std::chrono::milliseconds kConnectTimeout{200};
  static constexpr std::chrono::milliseconds kWriteTimeout{1000};

  // The port the service listens on: KAVRELO_CONTROL_PORT when it holds a
  // port number (the service reads the same variable), else 31222.
  static std::uint16_t PortFromEnvironment();

  explicit TControlClient(std::string host = "localhost", std::uint16_t port = PortFromEnvironment());
  ~TControlClient();
  TControlClient(const TControlClient&) = delete;
  TControlClient& operator=(const TControlClient&) = delete;

  // Closes a connection left from an earlier command, then connects. False
  // when no connection could be made within kConnectTimeout.
  bool ConnectToService();
  // Closes the connection when there is one; never fails.
  void DisconnectFromService();
  bool Connected() const;

  // Writes ControlLine(command) on the open connection, then keeps it open
  // until the service ends the stream (at most kControlCloseWait): the
  // service can tell who sent a command only while the socket is open. False
  // when there is no connection or the write failed.
  bool SendCommand(const std::string& command);

  // Where the next ConnectToService goes.
  void SetService(std::string host, std::uint16_t port) {
    FHost = std::move(host);
    FPort = port;
  }
  const std::string& Host() const { return FHost; }
  std::uint16_t Port() const { return FPort; }

 private:
  std::string FHost;
  std::uint16_t FPort;
  std::unique_ptr<platform::net::TConnection> FConnection;
};

// The bytes of one command on the wire (the shared framing).
std::string ControlLine(const std::string& command);

// The command texts the console sends (without the framing).
// "cl": the service clears its log file.
std::string ClearLogCommand();
// "ss <new state> <PIN>": switch the SIM's PIN lock to newState (0 off, 1 on).
std::string SIMStateCommand(int newState, const std::string& pin);
// "rs <ids>": send these MessageIDs again, in the order given, joined by ",".
std::string ResendCommand(const std::vector<std::int32_t>& messageIds);

// A PIN the service takes: 4 to 8 decimal digits.
bool IsValidSIMPin(const std::string& pin);
