// The serial layer against the modem emulator on a real pseudo-terminal,
// reached through a devices/COMn link under a temporary root.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ModemEmulator.h"
#include "RunAs.h"
#include "Serial.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using namespace platform::serial;

namespace {

class SerialTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int port = 0; port < kMaxPorts; ++port) SioDone(port);
  }

  // Reads until what arrived ends with `expected`.
  static bool ReadUntil(int port, const std::string& expected, std::string& got) {
    got += emulator::ReadPortUntil(port, expected);
    return got.ends_with(expected);
  }

  kavrelo::testing::TTempRoot temp_{"serial"};
  fs::path root_ = temp_.Path();
};

TEST_F(SerialTest, OpensThroughComLinkConfiguresWritesAndReads) {
  emulator::ModemEmulator modem({.pinLocked = false});
  modem.LinkAsComPort(3);
  ASSERT_EQ(SioReset(2, 2048, 512), kOk) << SioLastError(2);
  EXPECT_EQ(SioBaud(2, 5), kOk);
  EXPECT_EQ(SioParms(2, 0, 0, 8), kOk);
  EXPECT_EQ(SioDTR(2, 'S'), kOk);  // a pty has no modem lines: accepted all the same
  EXPECT_EQ(SioRTS(2, 'S'), kOk);

  for (char c : std::string("AT+CSQ")) EXPECT_EQ(SioPutc(2, c), static_cast<unsigned char>(c));
  EXPECT_EQ(SioPutc(2, '\r'), '\r');
  std::string got;
  ASSERT_TRUE(ReadUntil(2, "OK\r\n", got)) << got;
  EXPECT_EQ(got, "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
  EXPECT_EQ(modem.Received(), "AT+CSQ\r");
  EXPECT_EQ(SioGetc(2), kNoData);
  EXPECT_EQ(SioDone(2), kOk);
  EXPECT_EQ(SioDone(2), kNotOpen);
}

TEST_F(SerialTest, DevicePathPrefersTheComLinkEvenWhenDangling) {
  EXPECT_EQ(SioDevicePath(0), fs::path("/dev/ttyS0"));
  EXPECT_EQ(SioDevicePath(15), fs::path("/dev/ttyS15"));
  EXPECT_TRUE(SioDevicePath(16).empty());
  EXPECT_TRUE(SioDevicePath(-1).empty());
  fs::create_directories(root_ / "devices");
  fs::create_symlink(root_ / "nowhere", root_ / "devices" / "COM5");
  EXPECT_EQ(SioDevicePath(4), root_ / "devices" / "COM5");
}

TEST_F(SerialTest, OpenFailsCleanly) {
  fs::create_directories(root_ / "devices");
  fs::create_symlink(root_ / "nowhere", root_ / "devices" / "COM1");
  std::ofstream(root_ / "plain-file") << "not a terminal";
  fs::create_symlink(root_ / "plain-file", root_ / "devices" / "COM2");

  struct Case {
    int port;
    int result;
  } cases[] = {{0, kOpenFailed}, {1, kOpenFailed}, {-1, kBadPort}, {16, kBadPort}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(SioReset(c.port, 2048, 512), c.result);
    if (c.result == kOpenFailed) {
      EXPECT_FALSE(SioLastError(c.port).empty());
    }
    EXPECT_LT(SioGetc(c.port), 0);
    EXPECT_LT(SioPutc(c.port, 'A'), 0);
    EXPECT_LT(SioWaitReadable(c.port, 0), 0);
    EXPECT_LT(SioBaud(c.port, 5), 0);
    EXPECT_FALSE(SioHungUp(c.port));
  }
}

// Without its COM link a port falls back to /dev/ttyS<n>; when that fails
// too, the failure names the missing link, which is what is to be made.
TEST_F(SerialTest, AFailedFallbackNamesTheMissingComLink) {
  int port = kMaxPorts - 1;
  while (port >= 0 && fs::exists("/dev/ttyS" + std::to_string(port))) --port;
  if (port < 0) GTEST_SKIP() << "every fallback device exists here";
  const auto link = root_ / "devices" / ("COM" + std::to_string(port + 1));
  const std::string fallback = "/dev/ttyS" + std::to_string(port);
  EXPECT_EQ(SioReset(port, 2048, 512), kOpenFailed);
  EXPECT_EQ(SioLastError(port), fallback + ": No such file or directory; " + link.string() +
                                    " does not exist, so the port fell back to " + fallback);

  // With the link there, its failure is the link's own.
  fs::create_directories(root_ / "devices");
  fs::create_symlink(root_ / "nowhere", link);
  EXPECT_EQ(SioReset(port, 2048, 512), kOpenFailed);
  EXPECT_EQ(SioLastError(port), link.string() + " -> " + (root_ / "nowhere").string() + ": No such file or directory");
}

TEST_F(SerialTest, CodesMapToSettingsOrAreRefused) {
  emulator::ModemEmulator modem;
  modem.LinkAsComPort(1);
  ASSERT_EQ(SioReset(0, 2048, 512), kOk) << SioLastError(0);
  struct Case {
    int baud, parity, stop, data, baudResult, frameResult;
  } cases[] = {
      {5, 0, 0, 8, kOk, kOk},          {9, 2, 2, 7, kOk, kOk},         {0, 1, 1, 5, kOk, kOk},
      {115200, 0, 0, 3, kOk, kOk},     {10, 3, 0, 8, kBadCode, kBadCode}, {-1, 0, 3, 8, kBadCode, kBadCode},
      {12345, 0, 0, 9, kBadCode, kBadCode}, {9600, 0, -1, 8, kOk, kBadCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    EXPECT_EQ(SioBaud(0, c.baud), c.baudResult);
    EXPECT_EQ(SioParms(0, c.parity, c.stop, c.data), c.frameResult);
  }
  EXPECT_EQ(SioDTR(0, 'R'), 1);
  EXPECT_EQ(SioDTR(0, 'X'), kBadCode);
  EXPECT_EQ(SioRTS(0, 'C'), kOk);
}

TEST_F(SerialTest, SecondOpenOfTheSameDeviceIsRefusedUntilTheFirstCloses) {
  emulator::ModemEmulator modem;
  modem.LinkAsComPort(1);
  modem.LinkAsComPort(2);
  ASSERT_EQ(SioReset(0, 2048, 512), kOk) << SioLastError(0);
  EXPECT_EQ(SioReset(1, 2048, 512), kInUse);
  EXPECT_NE(SioLastError(1).find(modem.SlavePath() + ": Device or resource busy"), std::string::npos)
      << SioLastError(1);
  EXPECT_EQ(SioDone(0), kOk);
  EXPECT_EQ(SioReset(1, 2048, 512), kOk) << SioLastError(1);
  // And reopening one port closes its old device first.
  EXPECT_EQ(SioReset(1, 2048, 512), kOk) << SioLastError(1);
}

// The exclusive hold on a device ends with the process that held it: a run
// killed while it held the port leaves it free for the next start, also for a
// user without root's powers (the service's own user), while a live holder
// still keeps every other open out and the refusal names the device and the
// system's reason.
TEST_F(SerialTest, TheHoldOnThePortEndsWithTheHoldingProcess) {
  emulator::ModemEmulator modem;
  modem.LinkAsComPort(1);
  // The next opener: this user when it is an ordinary one, else nobody, who
  // must then reach the link and the device.
  uid_t uid = 0;
  gid_t gid = 0;
  if (!kavrelo::testing::OrdinaryUser(uid, gid)) GTEST_SKIP() << "no user nobody to open the port as";
  if (::geteuid() == 0) {
    fs::permissions(root_, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    ASSERT_EQ(::chmod(modem.SlavePath().c_str(), 0666), 0);
  }
  const std::string busy = modem.SlavePath() + ": Device or resource busy";

  struct Case {
    const char* name;
    bool killHolder;
    int expected;  // what the next opener's SioReset gives
  } cases[] = {{"holder alive", false, kInUse}, {"holder killed", true, kOk}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      // Holds the port until it is killed; never closes it itself.
      const char result = SioReset(0, 2048, 512) == kOk ? 'y' : 'n';
      if (::write(ready[1], &result, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    if (c.killHolder) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    const int opened = kavrelo::testing::InChildAs(uid, gid, [&] {
      const int result = SioReset(0, 2048, 512);
      if (result == kOk) return 0;
      if (result == kInUse && SioLastError(0).find(busy) != std::string::npos) return 1;
      return 10 - result;  // the code, for the message below
    });
    EXPECT_EQ(opened, c.expected == kOk ? 0 : 1) << "a code of 10 or more is 10 minus the serial layer's result";
    if (!c.killHolder) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  }
}

TEST_F(SerialTest, WaitReturnsOnDataOrAfterTheTimeout) {
  emulator::ModemEmulator modem;
  modem.LinkAsComPort(1);
  ASSERT_EQ(SioReset(0, 2048, 512), kOk);
  EXPECT_EQ(SioWaitReadable(0, 0), 0);
  EXPECT_EQ(SioWaitReadable(0, 20), 0);
  EXPECT_EQ(SioRxQue(0), 0);
  modem.WriteRaw("x");
  EXPECT_EQ(SioWaitReadable(0, 5000), 1);
  EXPECT_EQ(SioRxQue(0), 1);
  EXPECT_EQ(SioGetc(0), 'x');
  EXPECT_EQ(SioGetc(0), kNoData);
}

// A byte that another thread has taken from the device into the read buffer
// is waiting for SioGetc all the same: a wait already in progress returns 1 at
// once rather than sleeping to its time-out.
TEST_F(SerialTest, AWaitEndsWhenAnotherThreadTakesTheBytes) {
  emulator::ModemEmulator modem;
  modem.LinkAsComPort(1);
  ASSERT_EQ(SioReset(0, 2048, 512), kOk);
  for (char byte : std::string("abcde")) {
    auto waiting = std::async(std::launch::async, [] { return SioWaitReadable(0, 20000); });
    // Whether the wait has begun by now or not, it must see the byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    modem.WriteRaw(std::string(1, byte));
    while (SioWaitReadable(0, 0) != 1) {
    }
    EXPECT_EQ(waiting.get(), 1) << byte;  // 0 would mean it slept to its time-out
    EXPECT_EQ(SioGetc(0), static_cast<unsigned char>(byte));
    EXPECT_EQ(SioGetc(0), kNoData);
  }
}

TEST_F(SerialTest, CloseWakesAWaitWithoutBound) {
  emulator::ModemEmulator modem;
  modem.LinkAsComPort(1);
  ASSERT_EQ(SioReset(0, 2048, 512), kOk);
  auto waiting = std::async(std::launch::async, [] { return SioWaitReadable(0, -1); });
  // Whether the wait began before the close or not, it ends with kNotOpen.
  EXPECT_EQ(SioDone(0), kOk);
  EXPECT_EQ(waiting.get(), kNotOpen);
}

TEST_F(SerialTest, HangUpIsSeenByWaitReadAndWrite) {
  emulator::ModemEmulator modem;
  modem.LinkAsComPort(1);
  ASSERT_EQ(SioReset(0, 2048, 512), kOk);
  auto waiting = std::async(std::launch::async, [] { return SioWaitReadable(0, 10000); });
  modem.HangUp();
  EXPECT_EQ(waiting.get(), kHangUp);
  EXPECT_TRUE(SioHungUp(0));
  EXPECT_EQ(SioGetc(0), kHangUp);
  EXPECT_EQ(SioWaitReadable(0, 1000), kHangUp);
  EXPECT_LT(SioPutc(0, 'A'), 0);
}

TEST_F(SerialTest, LongInputCrossesTheReadBuffer) {
  emulator::ModemEmulator modem;
  modem.LinkAsComPort(1);
  ASSERT_EQ(SioReset(0, 16, 16), kOk);  // the buffer is at least 64 bytes
  std::string line(300, 'A');
  for (int i = 0; i < 300; ++i) line[i] = static_cast<char>('A' + i % 26);
  modem.WriteRaw(line + "\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntil(0, "\r\n", got));
  EXPECT_EQ(got, line + "\r\n");
}

TEST_F(SerialTest, BinaryBytesPassUnchanged) {
  emulator::ModemEmulator modem;
  modem.LinkAsComPort(1);
  ASSERT_EQ(SioReset(0, 2048, 512), kOk);
  // Bytes a terminal in cooked mode would change or act on.
  const std::string bytes = {'\x03', '\x11', '\x13', '\x1b', '\x7f', '\x00', '\xff', '\n', '\r', '\x1a'};
  modem.SetEcho(false);
  modem.WriteRaw(bytes);
  std::string got;
  ASSERT_TRUE(ReadUntil(0, "\x1a", got));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(SioPuts(0, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  ASSERT_TRUE(modem.WaitUntil([&] { return modem.Received().size() >= bytes.size(); }));
  EXPECT_EQ(modem.Received(), bytes);
}

}  // namespace
