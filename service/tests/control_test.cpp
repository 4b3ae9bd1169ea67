#include "uControlPort.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "RunAs.h"
#include "TempFolder.h"

using namespace std::chrono_literals;
using platform::net::Connect;
using platform::net::TReadStatus;

namespace {

// What the handlers and the log saw, in order, as short texts.
class TRecorder {
 public:
  void Add(std::string event) {
    std::lock_guard guard(FLock);
    FEvents.push_back(std::move(event));
    FChanged.notify_all();
  }
  // Waits until at least count events are in; returns them all.
  std::vector<std::string> WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock guard(FLock);
    FChanged.wait_for(guard, timeout, [&] { return FEvents.size() >= count; });
    return FEvents;
  }
  std::vector<std::string> Events() {
    std::lock_guard guard(FLock);
    return FEvents;
  }
  std::string AllDetails() {
    std::lock_guard guard(FLock);
    return FDetails;
  }
  void AddDetails(const std::string& details) {
    std::lock_guard guard(FLock);
    FDetails += details + "\n";
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FEvents;
  std::string FDetails;
};

class ControlPort : public ::testing::Test {
 protected:
  void SetUp() override {
    port.OnResendMessages = [this](const std::string& ids) { recorder.Add("rs:" + ids); };
    port.OnSetSIMState = [this](int mode, const std::string& pin) {
      recorder.Add("ss:" + std::to_string(mode) + ":" + pin);
    };
    port.OnClearLogFile = [this] { recorder.Add("cl"); };
    port.OnLog = [this](const std::string& message, int level, const std::string& details) {
      recorder.AddDetails(message + " " + details);
      recorder.Add("log" + std::to_string(level) + ":" + message);
    };
    std::string error;
    ASSERT_TRUE(port.Start(0, &error)) << error;
  }

  // As the console sends it: connect to the local host, the command, 0x03,
  // CR LF, wait for the service to end its side, close.
  void Send(const std::string& command) {
    std::string error;
    auto client = Connect("localhost", port.Port(), 2s, &error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(client->Write(FrameControlCommand(command)));
    std::string data;
    EXPECT_EQ(client->ReadSome(data, kControlCloseWait), TReadStatus::Closed);
  }

  // The same from a child process that has become nobody: 0 when sent, 77
  // when nobody cannot be become here.
  int SendAsNobody(const std::string& command) {
    const std::uint16_t portNumber = port.Port();
    return kavrelo::testing::InChildAs(65534, 65534, [&] {
      auto client = Connect("127.0.0.1", portNumber, 2s);
      if (!client || !client->Write(FrameControlCommand(command))) return 2;
      std::string data;
      return client->ReadSome(data, kControlCloseWait) == TReadStatus::Closed ? 0 : 3;
    });
  }

  // Restarts the port on a clock that moves only by Advance.
  bool RestartOnATestClock() {
    port.Stop();
    port.Clock = [this] {
      std::lock_guard guard(FClockLock);
      return FNow;
    };
    return port.Start(0);
  }
  void Advance(std::chrono::seconds by) {
    std::lock_guard guard(FClockLock);
    FNow += by;
  }

  // Waits until the server has finished every connection.
  void WaitUntilIdle() {
    for (int i = 0; i < 1000 && port.ConnectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(port.ConnectionCount(), 0u);
  }

  kavrelo::testing::TTempRoot root{"control"};  // whose group administers the gateway
  TRecorder recorder;
  std::mutex FClockLock;
  std::chrono::steady_clock::time_point FNow = std::chrono::steady_clock::now();
  TControlPort port;  // last: stopped before the clock goes
};

struct TCommandCase {
  const char* Command;
  const char* Event;  // what the handlers or the log see
};

TEST_F(ControlPort, RunsValidCommandsAndIgnoresAndLogsEverythingElse) {
  const std::string unknown = "log1:Control port: unknown command ignored";
  const std::string badIds = "log1:Control port: resend command with an invalid id list ignored";
  const std::string badLock = "log1:Control port: SIM lock command with an invalid mode or PIN ignored";
  // Every ignored command is logged here, however close together.
  port.Stop();
  port.LogInterval = 0ms;
  ASSERT_TRUE(port.Start(0));
  const TCommandCase cases[] = {
      {"rs 12,13,20", "rs:12,13,20"},
      {"rs 7", "rs:7"},
      {"rs_7", "rs:7"},  // the separating character may be any
      {"rs -1,0", "rs:-1,0"},
      {"rs 2147483647", "rs:2147483647"},
      {"cl", "cl"},
      {"clear", "cl"},  // recognised by its first two characters
      {"ss 1 1234", "ss:1:1234"},
      {"ss 0 12345678", "ss:0:12345678"},
      // The id list goes into SQL: only integers and commas pass.
      {"rs 1) OR (1=1", badIds.c_str()},
      {"rs 1;DELETE FROM OutgoingMessages", badIds.c_str()},
      {"rs ", badIds.c_str()},
      {"rs", badIds.c_str()},
      {"rs 1,,2", badIds.c_str()},
      {"rs 1,2,", badIds.c_str()},
      {"rs 1, 2", badIds.c_str()},
      {"rs +1", badIds.c_str()},
      {"rs 2147483648", badIds.c_str()},
      // The PIN goes to the modem: mode 0 or 1, 4 to 8 digits.
      {"ss 2 1234", badLock.c_str()},
      {"ss x 1234", badLock.c_str()},
      {"ss 1 123", badLock.c_str()},
      {"ss 1 123456789", badLock.c_str()},
      {"ss 1 12a4", badLock.c_str()},
      {"ss 1 1234\",\"x", badLock.c_str()},
      {"ss 1", badLock.c_str()},
      {"RS 1", unknown.c_str()},
      {" rs 1", unknown.c_str()},
      {"hello", unknown.c_str()},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    Send(c.Command);
    auto events = recorder.WaitFor(++expected);
    ASSERT_EQ(events.size(), expected);
    EXPECT_EQ(events.back(), c.Event);
  }
}

TEST_F(ControlPort, NeverLogsAPin) {
  port.Stop();
  port.LogInterval = 0ms;
  ASSERT_TRUE(port.Start(0));
  for (const char* command : {"ss 2 98765", "ss 1 987", "ss 1 98765x", "sS 1 98765"}) Send(command);
  recorder.WaitFor(4);
  EXPECT_EQ(recorder.AllDetails().find("987"), std::string::npos) << recorder.AllDetails();
}

TEST_F(ControlPort, ACommandWithoutItsEndByteIsNeverRun) {
  {
    auto client = Connect("127.0.0.1", port.Port(), 2s);
    ASSERT_TRUE(client);
    client->Write("cl");
    std::string data;
    EXPECT_EQ(client->ReadSome(data, kControlCloseWait), TReadStatus::Closed);  // it knows who we are
  }
  WaitUntilIdle();
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(ControlPort, ASecondCommandOnOneConnectionBeginsWithTheTrailerAndIsIgnored) {
  auto client = Connect("::1", port.Port(), 2s);
  ASSERT_TRUE(client);
  client->Write("cl\x03\r\nrs 1\x03\r\n");
  auto events = recorder.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "cl");
  EXPECT_EQ(events[1], "log1:Control port: unknown command ignored");
}

// Who may command: root (this test), and nobody only while nobody's group
// owns the root folder. A refusal reads nothing and names the user.
TEST_F(ControlPort, OnlyAdministratorsMayCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Send("rs 1");
  ASSERT_EQ(recorder.WaitFor(1).back(), "rs:1");

  int sent = SendAsNobody("cl");
  if (sent == 77) GTEST_SKIP() << "cannot become nobody here";
  ASSERT_EQ(sent, 0);
  auto events = recorder.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "log1:Control port: command from a user who may not administer the gateway refused");
  EXPECT_NE(recorder.AllDetails().find("User id: 65534 (nobody)"), std::string::npos) << recorder.AllDetails();

  // nogroup, nobody's own group, now owns the root: nobody administers.
  ASSERT_EQ(::chown(root.Path().c_str(), static_cast<uid_t>(-1), 65534), 0);
  ASSERT_EQ(SendAsNobody("cl"), 0);
  events = recorder.WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], "cl");
}

// A user who may not command cannot fill the log: a hundred refused
// connections give one entry, and the count of the rest follows with the next
// entry a minute later, or at the stop.
TEST_F(ControlPort, RefusedConnectionsAreLoggedOnceAMinutePerUserWithACount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(RestartOnATestClock());
  const std::string refused = "log1:Control port: command from a user who may not administer the gateway refused";
  const std::string untold = "log1:Control port: refused connections not logged one by one";

  const std::uint16_t portNumber = port.Port();
  auto refuse = [&](int times) {
    return kavrelo::testing::InChildAs(65534, 65534, [&] {
      for (int i = 0; i < times; ++i) {
        auto client = Connect("127.0.0.1", portNumber, 2s);
        if (!client || !client->Write(FrameControlCommand("cl"))) return 2;
        std::string data;
        if (client->ReadSome(data, kControlCloseWait) != TReadStatus::Closed) return 3;
      }
      return 0;
    });
  };
  int sent = refuse(100);
  if (sent == 77) GTEST_SKIP() << "cannot become nobody here";
  ASSERT_EQ(sent, 0);
  WaitUntilIdle();
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{refused}));
  EXPECT_NE(recorder.AllDetails().find("not logged: 0"), std::string::npos) << recorder.AllDetails();

  Advance(59s);
  ASSERT_EQ(refuse(1), 0);
  WaitUntilIdle();
  EXPECT_EQ(recorder.Events().size(), 1u);

  Advance(2s);  // a minute after the entry
  ASSERT_EQ(refuse(3), 0);
  WaitUntilIdle();
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{refused, refused}));
  EXPECT_NE(recorder.AllDetails().find("User id: 65534 (nobody)"), std::string::npos) << recorder.AllDetails();
  EXPECT_NE(recorder.AllDetails().find("not logged: 100"), std::string::npos) << recorder.AllDetails();

  // Root is never refused and never counted.
  Send("cl");
  ASSERT_EQ(recorder.WaitFor(3).back(), "cl");

  port.Stop();
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{refused, refused, "cl", untold}));
  EXPECT_NE(recorder.AllDetails().find("Refused since the last entry for this user: 2"), std::string::npos)
      << recorder.AllDetails();
  port.Stop();  // told once
  EXPECT_EQ(recorder.Events().size(), 4u);
}

// A user who may command cannot fill the log either: a thousand unknown
// commands, on one connection and on many, and a run of malformed ones give one
// entry of each kind a minute, the next entry and the stop telling how many
// were left out.
TEST_F(ControlPort, IgnoredCommandsAreLoggedOnceAMinutePerUserWithACount) {
  ASSERT_TRUE(RestartOnATestClock());
  const std::string unknown = "log1:Control port: unknown command ignored";
  const std::string badIds = "log1:Control port: resend command with an invalid id list ignored";
  const std::string untold = "log1:Control port: ignored commands not logged one by one";

  {
    auto client = Connect("127.0.0.1", port.Port(), 2s);
    ASSERT_TRUE(client);
    std::string many;
    for (int i = 0; i < 900; ++i) many += "hello" + std::string(1, kControlCommandEnd);
    ASSERT_TRUE(client->Write(many));
    std::string data;
    EXPECT_EQ(client->ReadSome(data, kControlCloseWait), TReadStatus::Closed);
  }
  for (int i = 0; i < 100; ++i) Send("hello");
  for (int i = 0; i < 10; ++i) Send("rs x");
  Send("cl");  // a valid command still runs
  WaitUntilIdle();
  port.Stop();  // the untold counts told
  auto events = recorder.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::count(events.begin(), events.end(), unknown), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), badIds), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "cl"), 1);
  EXPECT_EQ(events[3], untold);
  EXPECT_EQ(events[4], untold);
  const std::string details = recorder.AllDetails();
  EXPECT_NE(details.find("Ignored since the last entry for this user: 999\n"), std::string::npos) << details;
  EXPECT_NE(details.find("Ignored since the last entry for this user: 9\n"), std::string::npos) << details;

  // Once a minute has passed, the next one is logged again with the count left out before it.
  ASSERT_TRUE(port.Start(0));
  for (int i = 0; i < 5; ++i) Send("hello");
  WaitUntilIdle();  // every one of them read before the clock moves
  Advance(61s);
  Send("hello");
  ASSERT_EQ(recorder.WaitFor(7).size(), 7u);
  WaitUntilIdle();
  port.Stop();
  events = recorder.Events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[5], unknown);
  EXPECT_EQ(events[6], unknown);
  EXPECT_NE(recorder.AllDetails().find("not logged: 4"), std::string::npos) << recorder.AllDetails();
}

// Idle connections are closed, so sixteen of them cannot keep the console's
// next command out for good.
TEST_F(ControlPort, IdleConnectionsAreClosedAndMakeRoom) {
  port.Stop();
  port.IdleTimeout = 1s;
  ASSERT_TRUE(port.Start(0));
  std::vector<std::unique_ptr<platform::net::TConnection>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(Connect("127.0.0.1", port.Port(), 2s));
    ASSERT_TRUE(idle.back());
  }
  // The console tries again; one of its tries gets through once the idle ones
  // are gone. Those refused before are logged.
  auto runs = [&] {
    const auto events = recorder.Events();
    return std::count(events.begin(), events.end(), "cl");
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (runs() == 0 && std::chrono::steady_clock::now() < deadline) {
    Send("cl");
    std::this_thread::sleep_for(200ms);  // the pace of the tries
  }
  ASSERT_EQ(runs(), 1);
  for (const std::string& event : recorder.Events()) {
    if (event != "cl") {
      EXPECT_EQ(event, "log1:Control port: connection refused, every connection is in use");
    }
  }
}

// A command while every connection is held by idle clients of a permitted
// user is refused: closed at once, and logged; it never vanishes unseen.
TEST_F(ControlPort, ACommandWhileEveryConnectionIsInUseIsRefusedAndLogged) {
  std::vector<std::unique_ptr<platform::net::TConnection>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(Connect("127.0.0.1", port.Port(), 2s));
    ASSERT_TRUE(idle.back());
  }
  for (int i = 0; i < 1000 && port.ConnectionCount() < 16; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(port.ConnectionCount(), 16u);
  auto client = Connect("127.0.0.1", port.Port(), 2s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Write(FrameControlCommand("cl")));
  std::string data;
  EXPECT_EQ(client->ReadSome(data, kControlCloseWait), TReadStatus::Closed);
  const auto events = recorder.WaitFor(1);
  EXPECT_EQ(events, std::vector<std::string>{"log1:Control port: connection refused, every connection is in use"});
  EXPECT_NE(recorder.AllDetails().find("Peer: 127.0.0.1"), std::string::npos) << recorder.AllDetails();
}

TEST_F(ControlPort, AQuietConnectionStaysOpenAcrossReadTimeOuts) {
  auto client = Connect("127.0.0.1", port.Port(), 2s);
  ASSERT_TRUE(client);
  // Longer than two read time-outs: the time passing is what is tested.
  std::this_thread::sleep_for(TControlPort::kReadTimeout * 2 + 200ms);
  EXPECT_EQ(port.ConnectionCount(), 1u);
  ASSERT_TRUE(client->Write("rs 5\x03"));
  auto events = recorder.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "rs:5");
}

TEST_F(ControlPort, ACommandOverTheLimitClosesTheConnection) {
  auto client = Connect("127.0.0.1", port.Port(), 2s);
  ASSERT_TRUE(client);
  std::string huge = "rs " + std::string(TControlPort::kMaxCommandLength, '1');
  client->Write(huge);
  std::string data;
  EXPECT_EQ(client->ReadSome(data, 10s), TReadStatus::Closed);
  auto events = recorder.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "log1:Control port: command too long, connection closed");
}

TEST_F(ControlPort, ALongButAllowedIdListIsRun) {
  std::string ids;
  for (int id = 1000; ids.size() < TControlPort::kMaxCommandLength - 10; ++id) ids += std::to_string(id) + ",";
  ids.pop_back();
  Send("rs " + ids);
  auto events = recorder.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "rs:" + ids);
}

TEST_F(ControlPort, AFailingHandlerIsLoggedAndTheServerGoesOn) {
  port.Stop();
  port.OnClearLogFile = [] { throw std::runtime_error("disk gone"); };
  ASSERT_TRUE(port.Start(0));
  Send("cl");
  Send("rs 3");
  auto events = recorder.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  // The two connections may be served in either order.
  EXPECT_TRUE(std::count(events.begin(), events.end(), "log2:Control port: command failed") == 1);
  EXPECT_TRUE(std::count(events.begin(), events.end(), "rs:3") == 1);
  EXPECT_NE(recorder.AllDetails().find("disk gone"), std::string::npos);
}

TEST_F(ControlPort, StopEndsConnectedClients) {
  auto client = Connect("127.0.0.1", port.Port(), 2s);
  ASSERT_TRUE(client);
  for (int i = 0; i < 1000 && port.ConnectionCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  port.Stop();
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.ConnectionCount(), 0u);
  std::string data;
  EXPECT_EQ(client->ReadSome(data, 10s), TReadStatus::Closed);
}

TEST_F(ControlPort, ATakenPortFailsWithAReason) {
  TControlPort second;
  std::string error;
  EXPECT_FALSE(second.Start(port.Port(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(second.Active());
}

// Another machine reaches this one through a non-loopback address; the port
// must not answer there.
TEST_F(ControlPort, IsNotReachableOnTheMachinesOtherAddresses) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::string other;
  for (ifaddrs* entry = list; entry && other.empty(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[NI_MAXHOST];
    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::string(text).rfind("127.", 0) != 0) other = text;
  }
  freeifaddrs(list);
  if (other.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  std::string error;
  EXPECT_FALSE(Connect(other, port.Port(), 500ms, &error)) << other;
}

}  // namespace
