/*
 * Opens short TCP connections to the service's control port and builds the command texts sent over
 * them. A caller connects, sends one command and may then disconnect. ConnectToService closes any
 * earlier connection itself. The command builders only join text, and ControlLine adds the
 * framing.
 */
#include "uControlClient.h"

#include <cstdlib>
#include <string_view>

#include "Tcp.h"

std::uint16_t TControlClient::PortFromEnvironment() {
  const char* text = std::getenv("KAVRELO_CONTROL_PORT");
  if (text == nullptr || *text == '\0') return kDefaultPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  // Any trailing character, or a value outside 1..65535, falls back to the default: "8080x" and
  // "70000" give the default, while "8080" gives 8080.
  if (*end != '\0' || port < 1 || port > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(port);
}

TControlClient::TControlClient(std::string host, std::uint16_t port) : FHost(std::move(host)), FPort(port) {}

TControlClient::~TControlClient() = default;

bool TControlClient::ConnectToService() {
  DisconnectFromService();
  FConnection = platform::net::Connect(FHost, FPort, kConnectTimeout);
  return FConnection != nullptr;
}

void TControlClient::DisconnectFromService() {
  if (FConnection) FConnection->Close();
  FConnection.reset();
}

bool TControlClient::Connected() const { return FConnection != nullptr && FConnection->IsOpen(); }

bool TControlClient::SendCommand(const std::string& command) {
  if (!Connected()) return false;
  if (!FConnection->Write(ControlLine(command), kWriteTimeout)) return false;
  // Nothing ever comes back: wait for the end of the stream, then let the caller close.
  const auto deadline = std::chrono::steady_clock::now() + kControlCloseWait;
  std::string ignored;
  // The time left is recomputed from the fixed deadline on each pass, so several partial reads
  // together still wait at most kControlCloseWait.
  for (auto left = kControlCloseWait; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())) {
    ignored.clear();
    // Any status other than Ok ends the wait; the result stays true whether the service closed the
    // stream or the wait ran out.
    if (FConnection->ReadSome(ignored, left) != platform::net::TReadStatus::Ok) break;
  }
  return true;
}

std::string ControlLine(const std::string& command) { return FrameControlCommand(command); }

std::string ClearLogCommand() { return std::string(kClearLogCommand); }

std::string SIMStateCommand(int newState, const std::string& pin) {
  return std::string(kSetSIMStateCommand) + " " + std::to_string(newState) + " " + pin;
}

std::string ResendCommand(const std::vector<std::int32_t>& messageIds) {
  std::string text = std::string(kResendCommand) + " ";
  for (size_t i = 0; i < messageIds.size(); ++i) {
    // Example: ids {5, 12} give kResendCommand followed by " 5,12"; an empty list leaves only the
    // trailing space.
    if (i > 0) text += ',';
    text += std::to_string(messageIds[i]);
  }
  return text;
}

bool IsValidSIMPin(const std::string& pin) {
  // Example: "0123" passes, "123" is too short, and "12a4" fails on the letter.
  if (pin.size() < 4 || pin.size() > 8) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
