// The modem emulator as a client on the serial line sees it: exact answers,
// the SIM's PIN and PUK rules, the send with its prompt, the message store,
// unsolicited lines and scripted faults.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ModemEmulator.h"
#include "Serial.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using emulator::ModemEmulator;
using emulator::ModemOptions;
using emulator::SimState;
using namespace platform::serial;

namespace {

// PDUs of the test data (testdata/network-pdus.tsv) by name.
std::map<std::string, std::string> NetworkPdus() {
  std::ifstream in(std::string(KAVRELO_TESTDATA) + "/network-pdus.tsv");
  std::map<std::string, std::string> pdus;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind, name, pdu;
    std::getline(fields, kind, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, pdu, '\t');
    if (!kind.empty() && kind[0] != '#' && kind != "kind") pdus[name] = pdu;
  }
  return pdus;
}

class EmulatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SioDone(0);
  }

  void Open(ModemEmulator& modem) {
    modem.LinkAsComPort(1);
    ASSERT_EQ(SioReset(0, 2048, 512), kOk) << SioLastError(0);
  }

  static void Send(const std::string& bytes) {
    ASSERT_EQ(SioPuts(0, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  }

  static std::string ReadUntil(const std::string& end) { return emulator::ReadPortUntil(0, end); }

  // Writes a command line and returns the echo and the answer up to its result.
  static std::string Command(const std::string& line) {
    Send(line + "\r");
    std::string got = ReadUntil("\r\n");
    // Information lines come before the final result; read to the result.
    for (;;) {
      auto last = got.rfind("\r\n", got.size() - 3);
      std::string tail = last == std::string::npos ? got : got.substr(last);
      if (tail.find("OK\r\n") != std::string::npos || tail.find("ERROR") != std::string::npos) return got;
      std::string more = ReadUntil("\r\n");
      if (more.empty()) return got;
      got += more;
    }
  }

  kavrelo::testing::TTempRoot temp_{"emulator"};
  fs::path root_ = temp_.Path();
};

TEST_F(EmulatorTest, AnswersTheCommandSetExactly) {
  ModemEmulator modem({.pinLocked = false});
  Open(modem);
  struct Case {
    std::string command, answer;
  } cases[] = {
      {"AT", "\r\nOK\r\n"},
      {"AT+CMEE=1", "\r\nOK\r\n"},
      {"AT+CSMS=0", "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n"},
      {"AT+CSCS=\"GSM\"", "\r\nOK\r\n"},
      {"AT+CMGF=0", "\r\nOK\r\n"},
      {"AT+CSCA=\"+4512345678\"", "\r\nOK\r\n"},
      {"AT+CSQ", "\r\n+CSQ: 23,99\r\n\r\nOK\r\n"},
      {"AT+CNMI?", "\r\n+CNMI: 2,1,0,0,0\r\n\r\nOK\r\n"},
      {"AT+CNMI=?", "\r\n+CNMI: (0-2),(0-3),(0-3),(0-2),(0,1)\r\n\r\nOK\r\n"},
      {"AT+CNMI=1,1,0,2,0", "\r\nOK\r\n"},
      {"AT+CNMI?", "\r\n+CNMI: 1,1,0,2,0\r\n\r\nOK\r\n"},
      {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
      {"AT+CLCK=\"SC\",2", "\r\n+CLCK: 0\r\n\r\nOK\r\n"},
      {"AT+CMGL=0", "\r\nOK\r\n"},
      {"AT+CMGD=3,0", "\r\n+CMS ERROR: 321\r\n"},
      {"AT +MSGID: 17", "\r\nERROR\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Command(c.command), c.command + "\r" + c.answer);
  }
  EXPECT_EQ(modem.ServiceCentre(), "+4512345678");
  EXPECT_EQ(modem.IndicationSettings(), "1,1,0,2,0");
  EXPECT_EQ(modem.Commands().size(), std::size(cases));
  EXPECT_EQ(modem.Commands()[5], "AT+CSCA=\"+4512345678\"");
}

TEST_F(EmulatorTest, PinTriesLeadToThePukAndThePukUnlocks) {
  ModemEmulator modem;  // PIN 1234, PUK 12345678, 3 tries
  Open(modem);
  struct Step {
    std::string command, answer;
    SimState state;
  } steps[] = {
      {"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", SimState::PinRequired},
      {"AT+CMGL=0", "\r\n+CMS ERROR: 311\r\n", SimState::PinRequired},
      {"AT+CLCK=\"SC\",2", "\r\n+CME ERROR: 11\r\n", SimState::PinRequired},
      {"AT+CPIN=0000", "\r\n+CME ERROR: 16\r\n", SimState::PinRequired},
      {"AT+CPIN=1234", "\r\nOK\r\n", SimState::Ready},
      {"AT+CLCK=\"SC\",2", "\r\n+CLCK: 1\r\n\r\nOK\r\n", SimState::Ready},
      {"AT+CLCK=\"SC\",0,\"9999\"", "\r\n+CME ERROR: 16\r\n", SimState::Ready},
      {"AT+CLCK=\"SC\",0,\"9999\"", "\r\n+CME ERROR: 16\r\n", SimState::Ready},
      {"AT+CLCK=\"SC\",0,\"9999\"", "\r\n+CME ERROR: 16\r\n", SimState::PukRequired},
      {"AT+CPIN?", "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n", SimState::PukRequired},
      {"AT+CPIN=1234", "\r\n+CME ERROR: 12\r\n", SimState::PukRequired},
      {"AT+CPIN=00000000,", "\r\n+CME ERROR: 16\r\n", SimState::PukRequired},
      {"AT+CPIN=12345678,", "\r\nOK\r\n", SimState::Ready},  // no new PIN: the old one stays
      {"AT+CLCK=\"SC\",0,\"1234\"", "\r\nOK\r\n", SimState::Ready},
      {"AT+CLCK=\"SC\",2", "\r\n+CLCK: 0\r\n\r\nOK\r\n", SimState::Ready},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    EXPECT_EQ(Command(s.command), s.command + "\r" + s.answer);
    EXPECT_EQ(modem.State(), s.state);
  }
  EXPECT_EQ(modem.Pin(), "1234");
  EXPECT_EQ(modem.PinTriesLeft(), 3);
  EXPECT_EQ(modem.PukTriesLeft(), 10);
  EXPECT_FALSE(modem.LockEnabled());
}

TEST_F(EmulatorTest, PukWithANewPinSetsItAndTooManyWrongPuksBlock) {
  ModemEmulator modem({.pukRequired = true, .pukTries = 2});
  Open(modem);
  EXPECT_EQ(Command("AT+CPIN=12345678,4321"), "AT+CPIN=12345678,4321\r\r\nOK\r\n");
  EXPECT_EQ(modem.Pin(), "4321");

  ModemEmulator blocked({.pukRequired = true, .pukTries = 2});
  SioDone(0);
  Open(blocked);
  Command("AT+CPIN=1,");
  Command("AT+CPIN=2,");
  EXPECT_EQ(blocked.State(), SimState::Blocked);
  EXPECT_EQ(Command("AT+CPIN?"), "AT+CPIN?\r\r\n+CME ERROR: 13\r\n");
}

TEST_F(EmulatorTest, SendTakesThePduAfterThePromptAndAnswersAReference) {
  ModemEmulator modem({.pinLocked = false, .firstReference = 255});
  Open(modem);
  const std::string pdu = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
  const std::string length = std::to_string(pdu.size() / 2 - 1);
  // As the driver writes it: the command with two CRs, then the PDU, Ctrl-Z and CR.
  Send("AT+CMGS=" + length + "\r\r");
  EXPECT_EQ(ReadUntil("> "), "AT+CMGS=" + length + "\r\r\n> ");
  Send(pdu + "\x1a\r");
  EXPECT_EQ(ReadUntil("OK\r\n"), pdu + "\r\n+CMGS: 255\r\n\r\nOK\r\n");
  Send("AT+CMGS=" + length + "\r\r");
  ReadUntil("> ");
  Send(pdu + "\x1a\r");
  EXPECT_EQ(ReadUntil("OK\r\n"), pdu + "\r\n+CMGS: 0\r\n\r\nOK\r\n");
  // A length that does not match the PDU is refused.
  Send("AT+CMGS=5\r\r");
  ReadUntil("> ");
  Send(pdu + "\x1a\r");
  EXPECT_EQ(ReadUntil("304\r\n"), pdu + "\r\n+CMS ERROR: 304\r\n");
  EXPECT_EQ(modem.SentPdus(), (std::vector<std::string>{pdu, pdu, pdu}));
  EXPECT_EQ(modem.CountCommands("AT+CMGS="), 3);
}

// A network that takes its time: the PDU is taken at once, its answer comes
// after the delay, and the modem answers as before once it has.
TEST_F(EmulatorTest, ASendDelayHoldsTheAnswerOnly) {
  ModemEmulator modem({.pinLocked = false, .firstReference = 7});
  Open(modem);
  modem.SetSendDelay(std::chrono::milliseconds(300));
  const std::string pdu = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
  Send("AT+CMGS=" + std::to_string(pdu.size() / 2 - 1) + "\r\r");
  ReadUntil("> ");
  Send(pdu + "\x1a\r");
  EXPECT_EQ(emulator::ReadPortUntil(0, "OK\r\n", std::chrono::milliseconds(100)), pdu);
  EXPECT_EQ(modem.SentPdus(), std::vector<std::string>{pdu});
  EXPECT_EQ(ReadUntil("OK\r\n"), "\r\n+CMGS: 7\r\n\r\nOK\r\n");
  EXPECT_EQ(Command("AT"), "AT\r\r\nOK\r\n");
}

// Escape ends PDU entry without sending; outside it, it only cancels the
// part of a line typed so far.
TEST_F(EmulatorTest, EscapeCancelsThePromptOrAPartLine) {
  ModemEmulator modem({.pinLocked = false});
  Open(modem);
  Send("AT+CMGS=19\r\r");
  ReadUntil("> ");
  Send("0011\x1b");
  EXPECT_EQ(ReadUntil("OK\r\n"), "0011\r\nOK\r\n");
  EXPECT_FALSE(modem.AtPrompt());
  EXPECT_TRUE(modem.SentPdus().empty());
  Send("ATZZ\x1b");
  EXPECT_EQ(Command("AT"), "\x1b" "AT\r\r\nOK\r\n");
  EXPECT_EQ(modem.Commands().back(), "AT");
}

// A sender that died between the prompt and its PDU: what it wrote after the
// prompt is lost, and the emulator waits at the prompt.
TEST_F(EmulatorTest, HoldsAtThePromptUntilReleased) {
  ModemEmulator modem({.pinLocked = false});
  Open(modem);
  modem.HoldAtPrompt(true);
  Send("AT+CMGS=19\r\r");
  EXPECT_EQ(ReadUntil("> "), "AT+CMGS=19\r\r\n> ");
  const std::string pdu = "0011000B919471123456F70000AA05E8329BFD06\x1a\r";
  Send(pdu);
  ASSERT_TRUE(modem.WaitUntil([&] { return modem.DroppedBytes() >= pdu.size(); }));
  EXPECT_EQ(modem.Received().find("0011"), std::string::npos);
  modem.HoldAtPrompt(false);
  EXPECT_TRUE(modem.AtPrompt());
  EXPECT_TRUE(modem.SentPdus().empty());
  // A command line now goes into the PDU and is never answered.
  Send("AT\r");
  EXPECT_EQ(ReadUntil("AT"), "AT");
  EXPECT_TRUE(modem.AtPrompt());
  EXPECT_EQ(modem.Commands(), std::vector<std::string>{"AT+CMGS=19"});
}

TEST_F(EmulatorTest, ListsStoredMessagesAndDeletesThem) {
  auto pdus = NetworkPdus();
  ASSERT_FALSE(pdus["plain-7bit"].empty());
  ModemEmulator modem({.pinLocked = false});
  Open(modem);
  EXPECT_EQ(modem.StoreMessage(pdus["plain-7bit"]), 1);
  EXPECT_EQ(modem.StoreMessage(pdus["ucs2-alphanumeric-sender"]), 2);
  // plain-7bit: 36 octets, of which 8 are the service-centre part.
  EXPECT_EQ(Command("AT+CMGL=0"), "AT+CMGL=0\r\r\n+CMGL: 1,0,,28\r\n" + pdus["plain-7bit"] +
                                      "\r\n+CMGL: 2,0,,31\r\n" + pdus["ucs2-alphanumeric-sender"] +
                                      "\r\n\r\nOK\r\n");
  EXPECT_EQ(Command("AT+CMGL=0"), "AT+CMGL=0\r\r\nOK\r\n");  // listed ones are read now
  EXPECT_EQ(Command("AT+CMGD=1,0"), "AT+CMGD=1,0\r\r\nOK\r\n");
  ASSERT_EQ(modem.Messages().size(), 1u);
  EXPECT_EQ(modem.Messages()[0].index, 2);
  EXPECT_EQ(modem.Messages()[0].status, 1);
  EXPECT_EQ(Command("AT+CMGD=1,4"), "AT+CMGD=1,4\r\r\nOK\r\n");
  EXPECT_TRUE(modem.Messages().empty());
}

// Listing and reading follow each message's status: a listing of status 1
// shows only the read ones, 4 all of them; reading one by its index (AT+CMGR)
// marks it read as listing it unread does; sent and unsent ones stay as they are.
TEST_F(EmulatorTest, ListsAndReadsByStatus) {
  auto pdus = NetworkPdus();
  const std::string first = pdus["plain-7bit"];
  const std::string second = pdus["ucs2-alphanumeric-sender"];
  ASSERT_FALSE(first.empty());
  ModemEmulator modem({.pinLocked = false});
  Open(modem);
  ASSERT_EQ(modem.StoreMessage(first, 0), 1);
  ASSERT_EQ(modem.StoreMessage(second, 1), 2);
  ASSERT_EQ(modem.StoreMessage(first, 3), 3);
  const std::string listed1 = "+CMGL: 1,1,,28\r\n" + first + "\r\n";
  const std::string listed2 = "+CMGL: 2,1,,31\r\n" + second + "\r\n";
  struct Step {
    const char* command;
    std::string answer;
  };
  const Step steps[] = {
      {"AT+CMGL=1", "\r\n" + listed2 + "\r\nOK\r\n"},
      {"AT+CMGR=1", "\r\n+CMGR: 0,,28\r\n" + first + "\r\n\r\nOK\r\n"},
      {"AT+CMGR=1", "\r\n+CMGR: 1,,28\r\n" + first + "\r\n\r\nOK\r\n"},
      {"AT+CMGL=0", "\r\nOK\r\n"},
      {"AT+CMGL=1", "\r\n" + listed1 + listed2 + "\r\nOK\r\n"},
      {"AT+CMGL=4", "\r\n" + listed1 + listed2 + "+CMGL: 3,3,,28\r\n" + first + "\r\n\r\nOK\r\n"},
      {"AT+CMGL=5", "\r\n+CMS ERROR: 302\r\n"},
      {"AT+CMGR=9", "\r\n+CMS ERROR: 321\r\n"},
  };
  for (const Step& step : steps) EXPECT_EQ(Command(step.command), step.command + std::string("\r") + step.answer);
  ASSERT_EQ(modem.Messages().size(), 3u);
  EXPECT_EQ(modem.Messages()[0].status, 1);
  EXPECT_EQ(modem.Messages()[2].status, 3);
}

TEST_F(EmulatorTest, AnnouncesMessagesAndStatusReports) {
  auto pdus = NetworkPdus();
  ModemEmulator modem({.pinLocked = false});
  Open(modem);
  modem.AnnounceMessage(3);
  EXPECT_EQ(ReadUntil("3\r\n"), "\r\n+CMTI: \"SM\",3\r\n");
  modem.SendStatusReport(pdus["delivered"]);
  EXPECT_EQ(ReadUntil(pdus["delivered"] + "\r\n"), "\r\n+CDS: 24\r\n" + pdus["delivered"] + "\r\n");
  modem.AnnounceStatusReport(4, "\"SR\"");
  EXPECT_EQ(ReadUntil("4\r\n"), "\r\n+CDSI: \"SR\",4\r\n");
}

// An unsolicited line put inside an echo: a command line's, then only a
// PDU's, each after the characters asked for, or at the end of a shorter one.
TEST_F(EmulatorTest, PutsAnUnsolicitedLineInsideAnEcho) {
  ModemEmulator modem({.pinLocked = false});
  Open(modem);
  modem.UnsolicitedInEcho("+CMTI: \"SM\",3", 5);
  modem.UnsolicitedInEcho("+CDSI: \"SM\",4", 4, true);
  EXPECT_EQ(Command("AT+CSQ"), "AT+CS\r\n+CMTI: \"SM\",3\r\nQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
  Send("AT+CMGS=1\r\r");
  EXPECT_EQ(ReadUntil("> "), "AT+CMGS=1\r\r\n> ");
  Send("00110000\x1a");
  EXPECT_EQ(ReadUntil("304\r\n"), "0011\r\n+CDSI: \"SM\",4\r\n0000\r\n+CMS ERROR: 304\r\n");
  modem.UnsolicitedInEcho("RING", 50);
  EXPECT_EQ(Command("AT"), "AT\r\nRING\r\n\r\r\nOK\r\n");
  EXPECT_EQ(Command("AT"), "AT\r\r\nOK\r\n");
}

TEST_F(EmulatorTest, ScriptedFaults) {
  ModemEmulator modem({.pinLocked = false});
  Open(modem);
  modem.Script({"AT+CSQ", {"+CMS ERROR: 515"}, 2});
  modem.Script({"AT+CMGD", {"+CME ERROR: 515"}});
  EXPECT_EQ(Command("AT+CSQ"), "AT+CSQ\r\r\n+CMS ERROR: 515\r\n");
  EXPECT_EQ(Command("AT+CMGD=1,0"), "AT+CMGD=1,0\r\r\n+CME ERROR: 515\r\n");
  EXPECT_EQ(Command("AT+CSQ"), "AT+CSQ\r\r\n+CMS ERROR: 515\r\n");
  EXPECT_EQ(Command("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");

  // A PDU is matched by its hex text.
  modem.Script({"0011", {"+CMS ERROR: 500"}});
  Send("AT+CMGS=1\r\r");
  ReadUntil("> ");
  Send("00110000\x1a\r");
  EXPECT_EQ(ReadUntil("500\r\n"), "00110000\r\n+CMS ERROR: 500\r\n");

  modem.SetEcho(false);
  EXPECT_EQ(Command("AT"), "\r\nOK\r\n");
  modem.SetEcho(true);

  // In pieces: the same bytes arrive.
  modem.SetPieces(3, std::chrono::milliseconds(1));
  EXPECT_EQ(Command("AT+CNMI?"), "AT+CNMI?\r\r\n+CNMI: 2,1,0,0,0\r\n\r\nOK\r\n");
  modem.SetPieces(0, std::chrono::milliseconds(0));

  // Silent: heard and recorded, nothing answered.
  modem.SetSilent(true);
  Send("AT+CSQ\r");
  ASSERT_TRUE(modem.WaitForCommand("AT+CSQ", 4));
  EXPECT_EQ(SioWaitReadable(0, 50), 0);
  modem.SetSilent(false);
  EXPECT_EQ(Command("AT"), "AT\r\r\nOK\r\n");
}

TEST_F(EmulatorTest, RecordsTheExactBytesReceived) {
  ModemEmulator modem({.pinLocked = false});
  Open(modem);
  const std::string bytes = "\x7b\x28\x78\x29\r";
  Send(bytes);
  ASSERT_TRUE(modem.WaitForCommand("\x7b"));
  EXPECT_EQ(modem.Received(), bytes);
  EXPECT_EQ(modem.Commands(), (std::vector<std::string>{"\x7b\x28\x78\x29"}));
  EXPECT_FALSE(modem.WaitForCommand("AT", 1, std::chrono::milliseconds(20)));
}

}  // namespace
