// The control-port client against a real listening socket that records every
// byte it receives, and against the running service.

#include <gtest/gtest.h>

#include <algorithm>

#include "ControlRecorder.h"
#include "RunningService.h"
#include "Tcp.h"
#include "uControlClient.h"

using namespace std::chrono_literals;

namespace {

// The command builders must give the exact texts the service parses: "cl" takes no arguments, "ss"
// takes the SIM slot and the PIN separated by single spaces, and "rs" takes the ids joined by
// commas in the order given, with duplicates kept.
TEST(ControlClient, CommandTextsAreTheServicesOwn) {
  EXPECT_EQ(ClearLogCommand(), "cl");
  EXPECT_EQ(SIMStateCommand(0, "1234"), "ss 0 1234");
  EXPECT_EQ(SIMStateCommand(1, "87654321"), "ss 1 87654321");
  EXPECT_EQ(ResendCommand({7, 7, 9}), "rs 7,7,9");
  EXPECT_EQ(ResendCommand({12}), "rs 12");
  // ControlLine frames a command for the wire by appending the byte 0x03 and then CR LF, so "cl"
  // becomes five bytes.
  EXPECT_EQ(ControlLine("cl"), std::string("cl\x03\r\n"));
}

// Only four to eight ASCII digits pass; a sign, a space or a letter anywhere rejects the PIN, as
// does the empty string.
TEST(ControlClient, PinMustBeFourToEightDigits) {
  struct {
    const char* pin;
    bool valid;
  } cases[] = {{"1234", true}, {"12345678", true}, {"123", false}, {"123456789", false},
               {"", false},    {"12a4", false},    {"12 34", false}, {"+1234", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidSIMPin(c.pin), c.valid) << c.pin;
}

// The recorder listens on a real socket and keeps the bytes of each accepted connection as one
// string, so three sends give three strings.
TEST(ControlClient, EachCommandIsOneConnectionWithTheExactBytes) {
  consoletesting::TControlRecorder recorder;
  TControlClient client("localhost", recorder.Port());
  ASSERT_TRUE(client.ConnectToService());
  EXPECT_TRUE(client.SendCommand(ResendCommand({7, 7, 9})));
  client.DisconnectFromService();
  EXPECT_FALSE(client.Connected());
  ASSERT_TRUE(client.ConnectToService());
  // An empty PIN is not refused here: the line becomes "ss 0 " with its trailing space, as the
  // expected bytes below show.
  EXPECT_TRUE(client.SendCommand(SIMStateCommand(0, "")));
  // The next connect closes the one left open.
  ASSERT_TRUE(client.ConnectToService());
  EXPECT_TRUE(client.SendCommand(ClearLogCommand()));
  client.DisconnectFromService();
  // The connections end in any order; each carries one whole command.
  auto received = recorder.Received(3);
  // Sorting gives a fixed order to compare against: "cl" sorts before "rs", which sorts before
  // "ss".
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{std::string("cl\x03\r\n"), std::string("rs 7,7,9\x03\r\n"),
                                                std::string("ss 0 \x03\r\n")}));
}

TEST(ControlClient, NoListenerFailsWithinTheConnectTimeout) {
  // FreePort gives a port with nothing listening on it, so the connect attempt is refused or times
  // out.
  const std::uint16_t port = servicetesting::FreePort();
  TControlClient client("localhost", port);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.ConnectToService());
  // The five-second bound checks that a failed connect does not block the console indefinitely.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // With no connection open, SendCommand reports failure instead of sending.
  EXPECT_FALSE(client.SendCommand("cl"));
}

TEST(ControlClient, PortComesFromTheServicesVariable) {
  // The last argument 1 lets setenv overwrite any value left by an earlier case.
  setenv("KAVRELO_CONTROL_PORT", "40123", 1);
  EXPECT_EQ(TControlClient::PortFromEnvironment(), 40123);
  setenv("KAVRELO_CONTROL_PORT", "not a port", 1);
  // A value that does not parse as a port falls back to 31222, the same as an unset variable.
  EXPECT_EQ(TControlClient::PortFromEnvironment(), 31222);
  unsetenv("KAVRELO_CONTROL_PORT");
  EXPECT_EQ(TControlClient::PortFromEnvironment(), 31222);
  // The default constructor takes its port from PortFromEnvironment.
  EXPECT_EQ(TControlClient().Port(), 31222);
}

TEST(ControlClient, RunningServiceClearsItsLogOnCl) {
  consoletesting::TRunningService service;
  ASSERT_TRUE(service.Running());
  // Waiting for the start-up line first ensures there is a logged line for "cl" to remove.
  ASSERT_TRUE(service.Rig().WaitForLog("Kavrelo Service started"));
  TControlClient client;
  ASSERT_EQ(client.Port(), service.ControlPort());
  ASSERT_TRUE(client.ConnectToService());
  ASSERT_TRUE(client.SendCommand(ClearLogCommand()));
  client.DisconnectFromService();
  // The service clears its log after the connection closes, so the check is polled until the count
  // of the start-up line drops to zero.
  EXPECT_TRUE(servicetesting::Eventually([&] { return service.Rig().Logged("Kavrelo Service started") == 0; }));
}

}  // namespace
