#pragma once
// A stand-in for the service's control port in the console's tests: a
// loopback listener that keeps every byte each connection sent, in the order
// the connections ended.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Tcp.h"

namespace consoletesting {

class TControlRecorder {
 public:
  TControlRecorder() {
    platform::net::TListenOptions options;
    options.Addresses = platform::net::LoopbackAddresses();
    FServer.Listen(options, [this](platform::net::TConnection& connection) {
      std::string all, part;
      while (connection.ReadSome(part, std::chrono::seconds(5)) == platform::net::TReadStatus::Ok) all += part;
      std::lock_guard lock(FLock);
      FReceived.push_back(all);
      FChanged.notify_all();
    });
  }
  std::uint16_t Port() const { return FServer.Port(); }
  // What the connections sent, once `count` of them have ended (or after 15 s).
  std::vector<std::string> Received(size_t count = 0) {
    std::unique_lock lock(FLock);
    FChanged.wait_for(lock, std::chrono::seconds(15), [&] { return FReceived.size() >= count; });
    return FReceived;
  }

 private:
  platform::net::TTcpServer FServer;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FReceived;
};

// A loopback port nobody listens on: bound a moment ago and released.
inline std::uint16_t UnusedLoopbackPort() {
  platform::net::TTcpServer server;
  platform::net::TListenOptions options;
  options.Addresses = {"127.0.0.1"};
  server.Listen(options, [](platform::net::TConnection&) {});
  return server.Port();
}

}  // namespace consoletesting
