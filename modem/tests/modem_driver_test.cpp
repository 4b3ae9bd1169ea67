// The modem driver through the real serial layer against the modem emulator
// on a pseudo-terminal: opening, SIM unlocking, initialisation, sending,
// receiving, errors and shutdown.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Component_Encrypter.h"
#include "KavreloRoot.h"
#include "ModemEmulator.h"
#include "uGSMModem.h"
#include "uGSMModemError.h"
#include "uSettings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// "hello" to +4917211234567, no service-centre part: 19 octets.
const std::string kSubmitPDU = "0011000B919471123456F70000AA05E8329BFD06";
const std::string kSubmitLength = "19";
// A captured SMS-DELIVER ("hellohello"), 28 octets after its centre part.
const std::string kDeliverPDU = "07912143658709F1040B918100551512F20000111010214365000AE8329BFD4697D9EC37";

// Events as texts, in arrival order, with a wait for one to arrive.
class Events {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(FLock);
    FEvents.push_back(event);
    FChanged.notify_all();
  }
  bool WaitFor(const std::string& event, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> guard(FLock);
    return FChanged.wait_for(guard, timeout, [&] { return Has(event); });
  }
  // Waits for an event that begins with the prefix.
  bool WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> guard(FLock);
    return FChanged.wait_for(guard, timeout, [&] {
      return std::any_of(FEvents.begin(), FEvents.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FEvents.clear();
  }
  bool Contains(const std::string& event) {
    std::lock_guard<std::mutex> guard(FLock);
    return Has(event);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> guard(FLock);
    return FEvents;
  }
  std::vector<std::string> Last(size_t count) {
    std::lock_guard<std::mutex> guard(FLock);
    return {FEvents.end() - static_cast<long>(std::min(count, FEvents.size())), FEvents.end()};
  }

 private:
  bool Has(const std::string& event) const {
    return std::find(FEvents.begin(), FEvents.end(), event) != FEvents.end();
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FEvents;
};

// Polls until the condition holds; false after the time-out.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The number a file holds, 0 while it is missing or incomplete.
int NumberInFile(const fs::path& path) {
  std::ifstream file(path);
  std::string text;
  if (!std::getline(file, text)) return 0;
  try {
    return std::stoi(text);
  } catch (...) {
    return 0;
  }
}

// True once the process has ended (gone, or a zombie nobody reaped yet).
bool ProcessEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

class ModemDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavrelo-modem-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FRoot = pattern;
    setenv("KAVRELO_ROOT", FRoot.c_str(), 1);
    // The password agent answers from a list, one answer per question, and
    // cancels when the list runs out or says "cancel".
    fs::path agent = FRoot / "agent.sh";
    std::ofstream(agent) << "#!/bin/sh\n"
                         << "echo asked >> '" << (FRoot / "asked").string() << "'\n"
                         << "n=$(wc -l < '" << (FRoot / "asked").string() << "')\n"
                         << "line=$(sed -n \"${n}p\" '" << (FRoot / "answers").string() << "' 2>/dev/null)\n"
                         << "[ -n \"$line\" ] && [ \"$line\" != cancel ] || exit 1\n"
                         << "echo \"$line\"\n";
    fs::permissions(agent, fs::perms::owner_all);
    setenv("KAVRELO_ASK_PASSWORD", agent.c_str(), 1);
    GlobalSettings = TSettings{};
    GlobalModemSettings = TModemSettings{};
  }

  void TearDown() override {
    FModem.reset();
    FEmulator.reset();
    std::error_code ignored;
    fs::remove_all(FRoot, ignored);
  }

  void Answers(const std::vector<std::string>& answers) {
    std::ofstream file(FRoot / "answers");
    for (const auto& answer : answers) file << answer << "\n";
  }
  int Asked() {
    std::ifstream file(FRoot / "asked");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(file), {}, '\n'));
  }

  void StartEmulator(emulator::ModemOptions options = {}) {
    FEmulator = std::make_unique<emulator::ModemEmulator>(options);
    FEmulator->LinkAsComPort(1);
  }

  // A driver with every event recorded.
  TGSMModem& Modem() {
    FModem = std::make_unique<TGSMModem>();
    TGSMModem& m = *FModem;
    m.WaitCycle = FWaitCycle;
    m.SetserviceCenterAddress("+4540590000");
    m.onRead = [this](const std::string& t) { FRead.Add(t); };
    m.onWrite = [this](const std::string& t) { FWritten.Add(t); };
    m.OnCMSError = [this](int n, const std::string& t, int id) {
      FEvents.Add("CMS " + std::to_string(n) + " " + t + " " + std::to_string(id));
    };
    m.OnMessageSent = [this](int id, int ref) { FEvents.Add("Sent " + std::to_string(id) + " " + std::to_string(ref)); };
    m.OnSignalquality = [this](int v) { FEvents.Add("Signal " + std::to_string(v)); };
    m.OnNewSMSMessagePDU = [this](int index, int status, const std::string& alpha, int length, const std::string& pdu) {
      FEvents.Add("Listed " + std::to_string(index) + " " + std::to_string(status) + " [" + alpha + "] " +
                  std::to_string(length) + " " + pdu);
    };
    m.OnIncommingSMSMessagePDU = [this](const std::string& memory, int index) {
      FEvents.Add("Announced " + memory + " " + std::to_string(index));
    };
    m.OnReceiveStatusReport = [this](int index, const std::string& pdu) {
      FEvents.Add("Report " + std::to_string(index) + " " + pdu);
    };
    m.OnCMEError = [this](int n, const std::string& t) { FEvents.Add("CME " + std::to_string(n) + " " + t); };
    m.OnError = [this](const std::string& t) { FErrors.Add(t); };
    m.OnFatalError = [this] { FEvents.Add("Fatal"); };
    m.OnModemLost = [this] { FEvents.Add("Lost"); };
    m.OnSendGivenUp = [this](int id, int n, const std::string& t) {
      FEvents.Add("GivenUp " + std::to_string(id) + " " + std::to_string(n) + " " + t);
    };
    m.OnMessagesListed = [this](int status, bool whole) {
      FEvents.Add("ListEnd " + std::to_string(status) + (whole ? " whole" : " cut"));
    };
    m.OnSIMIdentity = [this](const std::string& identity) { FEvents.Add("Identity [" + identity + "]"); };
    m.OnStorage = [this](int used, int total) {
      FEvents.Add("Storage " + std::to_string(used) + " " + std::to_string(total));
    };
    m.OnMessageDeleted = [this](int index) { FEvents.Add("Deleted " + std::to_string(index)); };
    m.OnLogMessage = [this](const std::string& t, int level, const std::string&) {
      FLog.Add(std::to_string(level) + " " + t);
    };
    return m;
  }

  // Connected, with the SIM state asked for.
  TGSMModem& ConnectedModem(emulator::ModemOptions options = {}) {
    StartEmulator(options);
    TGSMModem& m = Modem();
    FConnected = m.Connect();
    m.CheckPIN();
    return m;
  }

  // Connected to a modem whose SIM is ready and initialised.
  TGSMModem& ReadyModem() {
    emulator::ModemOptions options;
    options.pinLocked = false;
    TGSMModem& m = ConnectedModem(options);
    EXPECT_TRUE(FConnected);
    EXPECT_TRUE(FEvents.WaitFor("Signal 23"));
    return m;
  }

  fs::path FRoot;
  std::chrono::milliseconds FWaitCycle{500};
  bool FConnected = false;
  std::unique_ptr<emulator::ModemEmulator> FEmulator;
  std::unique_ptr<TGSMModem> FModem;
  Events FEvents, FErrors, FLog, FRead, FWritten;
};

TEST_F(ModemDriver, InitialisesInOrderOnceTheSIMIsReady) {
  TGSMModem& m = ReadyModem();
  const std::vector<std::string> expected = {
      "AT", "AT+CPIN?", "AT+CMEE=1", "AT+CSMS=0", "AT+CSCS=\"GSM\"", "AT+CMGF=0", "AT+CSCA=\"+4540590000\"",
      "AT+CNMI?", "AT+CNMI=?", "AT+CMGL=0", "AT+CLCK=\"SC\",2", "AT+CSQ"};
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CSQ"));
  EXPECT_EQ(FEmulator->Commands(), expected);
  EXPECT_TRUE(FWritten.WaitFor("AT+CSQ"));
  m.Disconnect();
  EXPECT_TRUE(GlobalModemSettings.SettingsLoaded);
  EXPECT_EQ(GlobalModemSettings.ModemSettings, " 2,1,0,0,0");
  EXPECT_TRUE(GlobalModemSettings.OptionsLoaded);
  EXPECT_EQ(GlobalModemSettings.ModemOptions, " (0-2),(0-3),(0-3),(0-2),(0,1)");
  EXPECT_EQ(CurrentSIMState, 0);
  ReadModemSettings();
  EXPECT_EQ(GlobalModemSettings.ModemSettings, " 2,1,0,0,0");
  EXPECT_TRUE(FErrors.All().empty());
}

TEST_F(ModemDriver, ConnectFails) {
  // A device behind COM1 that is no terminal.
  fs::create_directories(FRoot / "devices");
  std::ofstream(FRoot / "devices" / "COM1") << "not a modem";
  TGSMModem& m = Modem();
  EXPECT_FALSE(m.Connect());
  EXPECT_EQ(FErrors.All(), std::vector<std::string>{"Cannot open port"});

  // A modem that answers nothing.
  StartEmulator();
  FEmulator->SetSilent(true);
  TGSMModem& silent = Modem();
  silent.WaitCycle = 5ms;
  EXPECT_FALSE(silent.Connect());
  EXPECT_TRUE(FErrors.Contains("Could not get expected text from modem"));

  // A modem that hangs up while it is checked: said at once, not after the wait.
  StartEmulator();
  FEmulator->SetSilent(true);
  TGSMModem& dropped = Modem();
  std::thread hangUp([this] {
    if (FEmulator->WaitForCommand("AT")) FEmulator->HangUp();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dropped.Connect());
  hangUp.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(FErrors.Contains("The modem hung up"));
}

TEST_F(ModemDriver, Properties) {
  TGSMModem& m = Modem();
  for (int bad : {0, 17}) m.SetComPort(bad);
  EXPECT_EQ(m.ComPort(), 1);
  EXPECT_EQ(FErrors.All(), (std::vector<std::string>{"Comport out of range (1..16)", "Comport out of range (1..16)"}));
  m.SetComPort(16);
  EXPECT_EQ(m.ComPort(), 16);
  m.SetserviceCenterAddress("45a");  // only "+" and digits may reach AT+CSCA
  m.SetserviceCenterAddress("a45");
  EXPECT_EQ(m.serviceCenterAddress(), "+4540590000");
  m.SetserviceCenterAddress("4540");
  EXPECT_EQ(m.serviceCenterAddress(), "4540");
  EXPECT_FALSE(m.SetSIMState(2, "1234"));
  EXPECT_FALSE(m.NewMessageIndication("2,1\rAT+CMGD=1"));
  EXPECT_EQ(m.writeQueueCount(), 0);
}

TEST_F(ModemDriver, SendsAPDUWithItsMarkerAndBooksTheReference) {
  TGSMModem& m = ReadyModem();
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 17));
  ASSERT_TRUE(FEvents.WaitFor("Sent 17 1"));
  EXPECT_EQ(FEmulator->SentPdus(), std::vector<std::string>{kSubmitPDU});
  EXPECT_EQ(FEmulator->CountCommands("AT +MSGID: 17"), 1);
  EXPECT_EQ(FEmulator->CountCommands("AT+CMGS=19"), 1);
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, -1));
  EXPECT_TRUE(FEvents.WaitFor("Sent -1 2"));
}

TEST_F(ModemDriver, ASendErrorIsBookedToItsMessageOnly) {
  TGSMModem& m = ReadyModem();
  FEmulator->Script({"AT+CMGS", {"+CMS ERROR: 500"}});
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 17));
  ASSERT_TRUE(FEvents.WaitFor("CMS 500 Unknown error 17"));
  // Without the prompt the PDU is never written as a command.
  m.GetSignalquality();
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CSQ", 2));
  EXPECT_TRUE(FEmulator->SentPdus().empty());
  EXPECT_EQ(FEmulator->CountCommands(kSubmitPDU.substr(0, 10)), 0);
  // A later error belongs to no message.
  FEmulator->WriteRaw("\r\n+CMS ERROR: 330\r\n");
  EXPECT_TRUE(FEvents.WaitFor("CMS 330 SC address unknown -1"));
}

TEST_F(ModemDriver, ABusySendIsResentWhole) {
  TGSMModem& m = ReadyModem();
  FEmulator->Script({kSubmitPDU, {"+CMS ERROR: 515"}});
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 5));
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 6));  // a further send waits behind it
  ASSERT_TRUE(FEvents.WaitFor("Sent 5 1"));
  ASSERT_TRUE(FEvents.WaitFor("Sent 6 2"));
  EXPECT_TRUE(FEvents.Contains("CMS 515 Please wait, init or command processing in progress. 5"));
  EXPECT_EQ(FEmulator->CountCommands("AT +MSGID: 5"), 2);
  EXPECT_EQ(FEmulator->CountCommands("AT+CMGS=19"), 3);
  EXPECT_EQ(FEmulator->SentPdus().size(), 3u);
}

TEST_F(ModemDriver, ABusyModemGetsTheCommandAgainAtMostSixTimes) {
  FWaitCycle = 100ms;
  TGSMModem& m = ReadyModem();
  FEmulator->Script({"AT+CMGD", {"+CMS ERROR: 515"}, 100});
  auto start = std::chrono::steady_clock::now();
  m.DeleteMessage(1);
  m.GetSignalquality();
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CSQ", 2));
  EXPECT_EQ(FEmulator->CountCommands("AT+CMGD=1,0"), 7);
  // A modem that asked to wait gets a wait cycle before each resend.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6 * FWaitCycle);
}

// A send still busy after its last repeat is given up once the next command
// waits: reported once with its message id, never for a send without one.
// (Any other command passes the sends queued, so sends wait behind here.)
TEST_F(ModemDriver, ASendTheModemKeepsBusyIsGivenUpAndReported) {
  FWaitCycle = 50ms;
  TGSMModem& m = ReadyModem();
  FEmulator->Script({"AT+CMGS", {"+CMS ERROR: 515"}, 14});
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 17));
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, -1));
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 18));
  ASSERT_TRUE(FEvents.WaitFor("GivenUp 17 515 Please wait, init or command processing in progress."));
  ASSERT_TRUE(FEvents.WaitFor("Sent 18 1"));
  EXPECT_EQ(FEmulator->CountCommands("AT +MSGID: 17"), 7);
  EXPECT_EQ(FEmulator->CountCommands("AT+CMGS=19"), 15);
  int givenUp = 0;
  for (const std::string& event : FEvents.All()) givenUp += event.rfind("GivenUp", 0) == 0;
  EXPECT_EQ(givenUp, 1);
  EXPECT_EQ(FEmulator->SentPdus().size(), 1u);
}

// A busy answer to the last send queued: nothing waits behind it, so it is not
// written again; it is given up at once and reported, and the next command
// queued, while no line has yet said the modem is ready, does not bring it back.
TEST_F(ModemDriver, ABusyAnswerToTheLastQueuedSendGivesItUpAtOnce) {
  FWaitCycle = 50ms;
  TGSMModem& m = ReadyModem();
  FEmulator->Script({"AT+CMGS", {"+CMS ERROR: 515"}, 1});
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 17));
  ASSERT_TRUE(FEvents.WaitFor("CMS 515 Please wait, init or command processing in progress. 17"));
  EXPECT_TRUE(FEvents.WaitFor("GivenUp 17 515 Please wait, init or command processing in progress."));

  m.GetSignalquality();
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CSQ", 2));
  EXPECT_EQ(FEmulator->CountCommands("AT +MSGID: 17"), 1);
  EXPECT_EQ(FEmulator->CountCommands("AT+CMGS=19"), 1);
  int givenUp = 0;
  for (const std::string& event : FEvents.All()) givenUp += event.rfind("GivenUp", 0) == 0;
  EXPECT_EQ(givenUp, 1);
}

// A busy answer comes while the next part of the same message is still on
// its way into the queue (a loaded machine): the part that arrives within a
// wait cycle keeps the busy send from counting as the last, so it is written
// again and both are sent; nothing is given up.
TEST_F(ModemDriver, ABusySendWhoseNextPartComesWithinAWaitCycleIsWrittenAgain) {
  FWaitCycle = 500ms;
  TGSMModem& m = ReadyModem();
  FEmulator->Script({"AT+CMGS", {"+CMS ERROR: 515"}, 1});
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 17));
  ASSERT_TRUE(FEvents.WaitFor("CMS 515 Please wait, init or command processing in progress. 17"));
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 17));
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CMGS=19", 3));
  ASSERT_TRUE(Eventually([&] { return FEmulator->SentPdus().size() == 2; }));
  for (const std::string& event : FEvents.All()) EXPECT_NE(event.rfind("GivenUp", 0), 0u) << event;
}

// Every busy answer gives a send up the same way, and the give-up says which
// answer it was: a CME error's number and text as well as a CMS error's.
TEST_F(ModemDriver, AGivenUpSendCarriesTheLastBusyAnswer) {
  FWaitCycle = 50ms;
  TGSMModem& m = ReadyModem();
  const struct {
    const char* answer;
    const char* event;
  } cases[] = {
      {"+CMS ERROR: 513", "GivenUp 21 513 Lower layer failure"},
      {"+CME ERROR: 515", "GivenUp 22 515 Please wait, init in progress"},
      {"+CMS ERROR: 515", "GivenUp 23 515 Please wait, init or command processing in progress."},
  };
  int id = 21;
  for (const auto& c : cases) {
    FEmulator->Script({"AT+CMGS", {c.answer}, 1});
    ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, id++));
    EXPECT_TRUE(FEvents.WaitFor(c.event)) << c.answer;
  }
  EXPECT_TRUE(FEmulator->SentPdus().empty());
}

TEST_F(ModemDriver, AnnouncedListedAndReportedMessages) {
  TGSMModem& m = ReadyModem();
  int index = FEmulator->StoreMessage(kDeliverPDU);
  FEmulator->AnnounceMessage(index);
  ASSERT_TRUE(FEvents.WaitFor("Announced \"SM\" " + std::to_string(index)));
  // Lines that arrive in small pieces are still read whole.
  FEmulator->SetPieces(9, 5ms);
  m.getMessagesPDU();
  ASSERT_TRUE(FEvents.WaitFor("Listed " + std::to_string(index) + " 0 [] 28 " + kDeliverPDU))
      << ::testing::PrintToString(FRead.Last(8));
  FEmulator->SetPieces(0, 0ms);
  const std::string report = "07912143658709F106050B918100551512F2111010214365001110102143650000";
  FEmulator->SendStatusReport(report);
  EXPECT_TRUE(FEvents.WaitFor("Report " + std::to_string((report.size() - 16) / 2) + " " + report));
  m.DeleteMessage(index);
  ASSERT_TRUE(FEmulator->WaitUntil([&] { return FEmulator->Messages().empty(); }));
}

// The end of each listing is told after the messages it listed, and whether
// the modem ended it with OK: a listing it refused shows nothing.
TEST_F(ModemDriver, AListingsEndFollowsItsMessages) {
  TGSMModem& m = ReadyModem();
  const int read = FEmulator->StoreMessage(kDeliverPDU, 1);
  const int unread = FEmulator->StoreMessage(kDeliverPDU, 0);
  const std::size_t before = FEvents.All().size();
  m.getReadMessagesPDU();
  m.getMessagesPDU();
  ASSERT_TRUE(FEvents.WaitFor("ListEnd 0 whole"));
  FEmulator->Script({"AT+CMGL=1", {"+CMS ERROR: 500"}});
  m.getMessagesPDU();
  m.getReadMessagesPDU();
  ASSERT_TRUE(FEvents.WaitFor("ListEnd 1 cut")) << ::testing::PrintToString(FEvents.All());
  auto all = FEvents.All();
  const std::vector<std::string> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "Listed " + std::to_string(read) + " 1 [] 28 " + kDeliverPDU,
                        "ListEnd 1 whole",
                        "Listed " + std::to_string(unread) + " 0 [] 28 " + kDeliverPDU,
                        "ListEnd 0 whole",
                        "ListEnd 0 whole",
                        "CMS 500 " + CMSErrorText(500) + " -1",
                        "ListEnd 1 cut",
                    }));
}

// A listing and a delete asked for while sends wait in the queue are written
// after at most the one send under way; the sends go on after them.
TEST_F(ModemDriver, AListingAskedForGoesBeforeTheQueuedSends) {
  TGSMModem& m = ReadyModem();
  FEmulator->SetSendDelay(200ms);
  const int index = FEmulator->StoreMessage(kDeliverPDU);
  for (int id = 1; id <= 10; ++id) ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, id));
  ASSERT_TRUE(FEmulator->WaitUntil([&] { return FEmulator->SentPdus().size() >= 2; }));
  const int before = FEmulator->CountCommands("AT+CMGS=");
  m.getMessagesPDU();
  m.DeleteMessage(index);
  ASSERT_TRUE(FEvents.WaitFor("Deleted " + std::to_string(index), 30s));
  const auto commands = FEmulator->Commands();
  const auto listing = std::find(commands.rbegin(), commands.rend(), "AT+CMGL=0").base() - 1;
  const auto sendsBefore = std::count_if(commands.begin(), listing, [](const std::string& c) { return c.rfind("AT+CMGS=", 0) == 0; });
  EXPECT_LE(sendsBefore, before + 1) << ::testing::PrintToString(commands);
  ASSERT_LT(listing + 1, commands.end());
  EXPECT_EQ(*(listing + 1), "AT+CMGD=" + std::to_string(index) + ",0");
  EXPECT_TRUE(FEvents.WaitForPrefix("Sent 10 ", 30s));
  EXPECT_EQ(FEmulator->SentPdus().size(), 10u);
}

// The SIM's identity and the store's use come in turn with the parsed lines;
// a modem that answers ERROR, or a store line it does not fill, tells none.
TEST_F(ModemDriver, TellsTheSIMsIdentityAndHowFullItsStoreIs) {
  TGSMModem& m = ReadyModem();
  FEmulator->StoreMessage(kDeliverPDU, 1);
  const std::size_t before = FEvents.All().size();
  m.GetSIMIdentity();
  m.GetStorage();
  m.getReadMessagesPDU();
  ASSERT_TRUE(FEvents.WaitFor("ListEnd 1 whole"));
  FEmulator->SetIdentity("");
  FEmulator->Script({"AT+CPMS?", {"+CPMS: \"SM\",,", "OK"}});
  m.GetSIMIdentity();
  m.GetStorage();
  ASSERT_TRUE(FEvents.WaitFor("Storage -1 -1"));
  auto all = FEvents.All();
  const std::vector<std::string> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "Identity [240990000000001]",
                        "Storage 1 30",
                        "Listed 1 1 [] 28 " + kDeliverPDU,
                        "ListEnd 1 whole",
                        "Identity []",
                        "Storage -1 -1",
                    }));
  EXPECT_TRUE(FErrors.All().empty()) << ::testing::PrintToString(FErrors.All());
}

// A delete the modem answers OK is told in turn with the parsed lines, before
// a listing that follows it; one it refuses is not told.
TEST_F(ModemDriver, TellsADeleteTheModemAnsweredOk) {
  TGSMModem& m = ReadyModem();
  const int first = FEmulator->StoreMessage(kDeliverPDU, 1);
  const int second = FEmulator->StoreMessage(kDeliverPDU, 1);
  const std::size_t before = FEvents.All().size();
  FEmulator->Script({"AT+CMGD=" + std::to_string(second), {"+CMS ERROR: 500"}});
  m.DeleteMessage(second);
  m.DeleteMessage(first);
  m.getReadMessagesPDU();
  ASSERT_TRUE(FEvents.WaitFor("ListEnd 1 whole"));
  auto all = FEvents.All();
  const std::vector<std::string> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "CMS 500 " + CMSErrorText(500) + " -1",
                        "Deleted " + std::to_string(first),
                        "Listed " + std::to_string(second) + " 1 [] 28 " + kDeliverPDU,
                        "ListEnd 1 whole",
                    }));
}

// Told not to, the initialisation lists nothing.
TEST_F(ModemDriver, TheInitialisationListsNothingWhenTheOwnerListsItself) {
  emulator::ModemOptions options;
  options.pinLocked = false;
  StartEmulator(options);
  TGSMModem& m = Modem();
  m.ListAtSetUp = false;
  ASSERT_TRUE(m.Connect());
  m.CheckPIN();
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CSQ"));
  EXPECT_EQ(FEmulator->CountCommands("AT+CMGL"), 0);
  EXPECT_EQ(FEmulator->CountCommands("AT+CLCK"), 1);
}

// A "+CMTI" or "+CDS" that arrives while a command awaits its echo or its
// answer is handled at once, not when that wait ends (50 s for a modem that
// never gives it).
TEST_F(ModemDriver, UnsolicitedLinesAreHandledWhileACommandWaits) {
  const std::string report = "07912143658709F106050B918100551512F2111010214365001110102143650000";
  for (bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "awaiting the answer" : "awaiting the echo");
    TGSMModem& m = ReadyModem();
    FEmulator->SetEcho(echo);
    FEmulator->Script({"AT+CMGD", {}});  // never answered
    m.DeleteMessage(1);
    ASSERT_TRUE(FEmulator->WaitForCommand("AT+CMGD=1,0"));
    FEmulator->AnnounceMessage(3);
    EXPECT_TRUE(FEvents.WaitFor("Announced \"SM\" 3", 5s));
    FEmulator->SendStatusReport(report);
    EXPECT_TRUE(FEvents.WaitForPrefix("Report ", 5s));
    FModem.reset();
    FEvents.Clear();
  }
}

// An unsolicited line inside the echo of a send's marker, its AT+CMGS, its
// PDU or another command is handled as any other, and the echo and the
// answer are still recognised: no wait runs out, and each answer is booked
// to its own send. So is one between a listed message's header and its PDU.
TEST_F(ModemDriver, AnUnsolicitedLineInsideAnEchoStallsNothing) {
  FWaitCycle = 50ms;  // a wait that runs out does so in 5 s, and says so
  TGSMModem& m = ReadyModem();
  const std::string report = "07912143658709F106050B918100551512F2111010214365001110102143650000";
  const std::string reportEvent = "Report " + std::to_string((report.size() - 16) / 2) + " " + report;
  const struct {
    const char* where;
    std::string line;
    std::size_t at;
    bool pduOnly;
    std::string event;  // the line's own event, "" for none
  } cases[] = {
      {"the marker's echo", "+CMTI: \"SM\",3", 4, false, "Announced \"SM\" 3"},
      {"the marker's echo, after the id's first digit", "+CMTI: \"SM\",4", 12, false, "Announced \"SM\" 4"},
      {"the PDU's echo", "+CMTI: \"SM\",5", 10, true, "Announced \"SM\" 5"},
      {"the PDU's echo, a status report", "+CDS: " + std::to_string((report.size() - 16) / 2) + "\r\n" + report, 20,
       true, reportEvent},
      {"the PDU's echo, after one character", "RING", 1, true, ""},
      {"the PDU's echo, a received SMS shown whole", "+CMT: ,28\r\n" + kDeliverPDU, 30, true, ""},
      {"the PDU's echo, a status report's index", "+CDSI: \"SR\",2", 38, true, ""},
  };
  int id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    FEvents.Clear();
    FEmulator->UnsolicitedInEcho(c.line, c.at, c.pduOnly);
    ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, ++id));
    EXPECT_TRUE(FEvents.WaitForPrefix("Sent " + std::to_string(id) + " ", 10s)) << ::testing::PrintToString(FEvents.All());
    if (!c.event.empty()) {
      EXPECT_TRUE(FEvents.WaitFor(c.event, 5s)) << ::testing::PrintToString(FEvents.All());
    }
    for (const std::string& event : FEvents.All()) EXPECT_EQ(event.rfind("Sent -1", 0), std::string::npos) << event;
  }
  // Inside the echo of the AT+CMGS line, and of a listing's command.
  FEvents.Clear();
  FEmulator->UnsolicitedInEcho("+CMTI: \"SM\",8", 100);  // the marker's echo is shorter: at its end
  FEmulator->UnsolicitedInEcho("+CMTI: \"SM\",9", 5);
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, ++id));
  EXPECT_TRUE(FEvents.WaitForPrefix("Sent " + std::to_string(id) + " ", 10s));
  EXPECT_TRUE(FEvents.WaitFor("Announced \"SM\" 9", 5s));
  const int index = FEmulator->StoreMessage(kDeliverPDU, 1);
  FEmulator->UnsolicitedInEcho("+CMTI: \"SM\",10", 6);
  m.getReadMessagesPDU();
  EXPECT_TRUE(FEvents.WaitFor("ListEnd 1 whole", 10s));
  EXPECT_TRUE(FEvents.Contains("Listed " + std::to_string(index) + " 1 [] 28 " + kDeliverPDU));
  EXPECT_TRUE(FEvents.Contains("Announced \"SM\" 10"));
  // Between a listed message's header and its PDU.
  FEvents.Clear();
  FEmulator->Script({"AT+CMGL=1", {"+CMGL: 6,1,,28", "+CMTI: \"SM\",11", kDeliverPDU, "OK"}});
  m.getReadMessagesPDU();
  EXPECT_TRUE(FEvents.WaitFor("ListEnd 1 whole", 10s));
  EXPECT_EQ(FEvents.All(), (std::vector<std::string>{"Announced \"SM\" 11", "Listed 6 1 [] 28 " + kDeliverPDU,
                                                      "ListEnd 1 whole"}));
  // Among a query's answer lines, whose status report PDU is all digits.
  FEvents.Clear();
  FEmulator->Script({"AT+CIMI", {"+CDS: 6", "000600000000", "240990000000001", "OK"}});
  m.GetSIMIdentity();
  EXPECT_TRUE(FEvents.WaitFor("Identity [240990000000001]", 10s)) << ::testing::PrintToString(FEvents.All());
  EXPECT_TRUE(FEvents.Contains("Report 6 000600000000"));
  EXPECT_EQ(FErrors.All(), std::vector<std::string>{});
}

// A run that ended between the prompt and its PDU leaves the modem waiting
// for the PDU, where "AT" is taken as PDU text; the next connect cancels the
// prompt first.
TEST_F(ModemDriver, ConnectCancelsAPromptAnEarlierRunLeftOpen) {
  TGSMModem& first = ReadyModem();
  FEmulator->HoldAtPrompt(true);
  ASSERT_TRUE(first.SendPDU(kSubmitLength, kSubmitPDU, 1));
  ASSERT_TRUE(FEmulator->WaitUntil([&] { return FEmulator->DroppedBytes() > kSubmitPDU.size(); }));
  FModem.reset();
  FEmulator->HoldAtPrompt(false);
  ASSERT_TRUE(FEmulator->AtPrompt());

  FWaitCycle = 20ms;  // a connect that fails gives up in about 2 s
  TGSMModem& m = Modem();
  ASSERT_TRUE(m.Connect());
  EXPECT_FALSE(FEmulator->AtPrompt());
  EXPECT_TRUE(FEmulator->SentPdus().empty());  // the half send is dropped, not completed
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 2));
  EXPECT_TRUE(FEvents.WaitFor("Sent 2 1"));
}

// A modem slow to answer the cancel Connect begins with, as on a loaded
// machine: its echo of the escape is dropped before the check, not read with
// the first byte of the check's echo, so the modem is found.
TEST_F(ModemDriver, ConnectWaitsForTheAnswerToItsCancel) {
  FWaitCycle = 50ms;  // a connect that fails gives up in about 10 s
  TGSMModem& m = ReadyModem();
  // The modem answers the PDU nothing and takes no input for a second.
  FEmulator->Script({kSubmitPDU, {}, 1});
  FEmulator->SetSendDelay(1s);
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 1));
  ASSERT_TRUE(FEmulator->WaitUntil([&] { return FEmulator->SentPdus().size() == 1; }));
  m.Disconnect();
  EXPECT_TRUE(m.Connect());
  EXPECT_EQ(FErrors.All(), std::vector<std::string>{});
}

TEST_F(ModemDriver, LongLinesAndTheReadMap) {
  ReadyModem();
  FEmulator->WriteRaw("\r\n" + std::string(300, 'A') + "\r\n\x1B\x65\r\n\x1B\x41" "B\r\n\x5F\r\n");
  EXPECT_TRUE(FRead.WaitFor(std::string(300, 'A')));
  EXPECT_TRUE(FRead.WaitFor("€"));
  EXPECT_TRUE(FRead.WaitFor("\x1B" "B"));
  EXPECT_TRUE(FRead.WaitFor("§"));
}

TEST_F(ModemDriver, StoredPINUnlocksWithoutAsking) {
  GlobalSettings.PinCode = TComponent_Encrypter().Encrypt("1234");
  ConnectedModem();
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(FEvents.WaitFor("Signal 23"));
  EXPECT_EQ(FEmulator->CountCommands("AT+CPIN=1234"), 1);
  EXPECT_EQ(Asked(), 0);
  // The PIN never reaches an event.
  EXPECT_TRUE(FRead.Contains("AT+CPIN=****"));
  EXPECT_TRUE(FWritten.Contains("AT+CPIN=****"));
  for (const auto& line : FRead.All()) EXPECT_EQ(line.find("1234"), std::string::npos) << line;
}

TEST_F(ModemDriver, EnteredPINIsStoredOnceAccepted) {
  Answers({"4321", "1234"});
  TGSMModem& m = ConnectedModem();
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(FEvents.WaitFor("Signal 23"));
  EXPECT_EQ(Asked(), 2);
  EXPECT_TRUE(FLog.Contains("1 The PIN code is incorrect.\r\nPlease wait while pending modem."));
  m.Disconnect();
  ReadSettings();
  EXPECT_EQ(TComponent_Encrypter().Decrypt(GlobalSettings.PinCode), "1234");
}

TEST_F(ModemDriver, ARefusedStoredPINIsForgotten) {
  GlobalSettings.PinCode = TComponent_Encrypter().Encrypt("9999");
  Answers({"cancel"});
  TGSMModem& m = ConnectedModem();
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CPIN?", 2));
  ASSERT_TRUE(FLog.WaitForPrefix("1 Kavrelo - PIN Code Requred: cancelled"));
  m.Disconnect();
  // Asked again at the second try, cancelled: no stop, nothing more sent.
  EXPECT_EQ(Asked(), 1);
  EXPECT_FALSE(FEvents.Contains("Fatal"));
  EXPECT_EQ(FEmulator->CountCommands("AT+CPIN="), 1);
  ReadSettings();
  EXPECT_EQ(TComponent_Encrypter().Decrypt(GlobalSettings.PinCode), "");
}

TEST_F(ModemDriver, MalformedStoredPINCountsAsNone) {
  GlobalSettings.PinCode = "12-34-x";
  Answers({"1234"});
  ConnectedModem();
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(FEvents.WaitFor("Signal 23"));
  EXPECT_EQ(Asked(), 1);
}

TEST_F(ModemDriver, CancelledPINEntryStopsTheService) {
  Answers({"cancel"});
  ConnectedModem();
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(FEvents.WaitFor("Fatal"));
  EXPECT_TRUE(FLog.Contains(
      "1 The PIN code is requried for accessing the modem.\r\nPlease wait while the service stops."));
  EXPECT_EQ(FEmulator->CountCommands("AT+CPIN="), 0);
}

TEST_F(ModemDriver, AnInvalidEntryIsNeverSent) {
  Answers({"12ab", "1234\rAT", "1234"});
  ConnectedModem();
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(FEvents.WaitFor("Signal 23"));
  EXPECT_EQ(FEmulator->CountCommands("AT+CPIN="), 1);
  EXPECT_EQ(FEmulator->CountCommands("AT+CPIN=1234"), 1);
}

TEST_F(ModemDriver, PUKEntry) {
  GlobalSettings.PinCode = TComponent_Encrypter().Encrypt("1234");
  Answers({"12345678"});
  emulator::ModemOptions options;
  options.pukRequired = true;
  ConnectedModem(options);
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(FEvents.WaitFor("Signal 23"));
  EXPECT_EQ(FEmulator->CountCommands("AT+CPIN=12345678,1234"), 1);
  EXPECT_TRUE(FRead.Contains("AT+CPIN=****,****"));
}

TEST_F(ModemDriver, CancelledPUKEntryStopsTheService) {
  emulator::ModemOptions options;
  options.pukRequired = true;
  ConnectedModem(options);
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(FEvents.WaitFor("Fatal"));
  EXPECT_TRUE(FLog.Contains(
      "1 The PIN cod is requried for accessing the modem.\r\nPlease wait while the service stops."));
}

// A stop while the password agent asks for the PIN ends the agent with every
// process it started, and does not count as a cancelled entry.
TEST_F(ModemDriver, DisconnectEndsAnOpenPINPrompt) {
  fs::path agent = FRoot / "slow-agent.sh";
  std::ofstream(agent) << "#!/bin/sh\n"
                       << "sleep 300 &\n"
                       << "echo $! > '" << (FRoot / "sleep.pid").string() << ".tmp'\n"
                       << "mv '" << (FRoot / "sleep.pid").string() << ".tmp' '" << (FRoot / "sleep.pid").string() << "'\n"
                       << "wait\n";
  fs::permissions(agent, fs::perms::owner_all);
  setenv("KAVRELO_ASK_PASSWORD", agent.c_str(), 1);
  TGSMModem& m = ConnectedModem();
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(Eventually([&] { return NumberInFile(FRoot / "sleep.pid") > 0; }));
  const int sleeper = NumberInFile(FRoot / "sleep.pid");
  auto start = std::chrono::steady_clock::now();
  // No send is written while the PIN is asked for: a stop's finish waits for
  // no answer.
  EXPECT_TRUE(m.FinishWriting());
  m.Disconnect();
  // Well before the agent's 2 min time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(sleeper); }, 5s));
  if (!ProcessEnded(sleeper)) kill(sleeper, SIGKILL);
  EXPECT_FALSE(FEvents.Contains("Fatal"));
}

TEST_F(ModemDriver, SwitchesTheSIMLock) {
  GlobalSettings.PinCode = TComponent_Encrypter().Encrypt("1234");
  TGSMModem& m = ConnectedModem();
  ASSERT_TRUE(FConnected);
  ASSERT_TRUE(FEvents.WaitFor("Signal 23"));
  ASSERT_TRUE(m.SetSIMState(0, "1234"));
  m.GetSIMState();
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CLCK=\"SC\",2", 2));
  ASSERT_TRUE(FRead.WaitFor("+CLCK: 0"));
  EXPECT_FALSE(FEmulator->LockEnabled());
  EXPECT_TRUE(FWritten.Contains("AT+CLCK=\"SC\",0,\"****\""));
  m.Disconnect();
  EXPECT_EQ(CurrentSIMState, 0);
  FModem.reset();  // publishes the state as undetermined
  ReadSIMState();
  EXPECT_EQ(CurrentSIMState, -1);
  EXPECT_FALSE(CurrentPUKRequired);
}

TEST_F(ModemDriver, StopsPromptlyWithCommandsQueuedToASilentModem) {
  TGSMModem& m = ReadyModem();
  FEmulator->SetSilent(true);
  for (int i = 0; i < 50; ++i) m.SendPDU(kSubmitLength, kSubmitPDU, i);
  ASSERT_TRUE(FEmulator->WaitForCommand("AT +MSGID: 0"));
  auto start = std::chrono::steady_clock::now();
  m.Disconnect();
  // A wait would last 50 s; the stop must not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Nothing is written after the stop.
  size_t written = FEmulator->Received().size();
  FModem.reset();
  EXPECT_EQ(FEmulator->Received().size(), written);
}

// Before a stop: the send whose PDU is written gets its answer, handled
// before FinishWriting returns, and nothing queued behind it is written.
TEST_F(ModemDriver, FinishingWaitsForTheWrittenSendsAnswerAndWritesNoMore) {
  TGSMModem& m = ReadyModem();
  FEmulator->SetSendDelay(300ms);
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, id));
  ASSERT_TRUE(FEmulator->WaitUntil([&] { return FEmulator->SentPdus().size() == 1; }));
  bool unanswered = true;
  EXPECT_TRUE(m.FinishWriting(&unanswered));
  EXPECT_FALSE(unanswered);
  EXPECT_TRUE(FEvents.Contains("Sent 1 1"));
  m.Disconnect();
  EXPECT_EQ(FEmulator->SentPdus().size(), 1u);
  EXPECT_EQ(FEmulator->CountCommands("AT +MSGID: 2"), 0);
  // Connected again, the driver writes what stayed queued, and more.
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 4));
  EXPECT_TRUE(FEvents.WaitFor("Sent 4 4"));
}

// A PDU the modem never answers: the finish says so, naming its send, once
// the driver's wait for the answer has run out; the owner tells of it, not
// the driver.
TEST_F(ModemDriver, FinishingTellsOfAPduTheModemNeverAnswered) {
  FWaitCycle = 50ms;
  TGSMModem& m = ReadyModem();
  FEmulator->SetSendDelay(std::chrono::hours(1));
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 7));
  ASSERT_TRUE(FEmulator->WaitUntil([&] { return FEmulator->SentPdus().size() == 1; }));
  bool unanswered = false;
  int id = -1;
  EXPECT_FALSE(m.FinishWriting(&unanswered, &id));
  EXPECT_TRUE(unanswered);
  EXPECT_EQ(id, 7);
  m.Disconnect();
  EXPECT_EQ(FErrors.All(), std::vector<std::string>{});
  EXPECT_FALSE(FEvents.Contains("Sent 7 1"));
}

// A PDU whose answer was booked to its send, though the wait for the final
// "OK" ran out (the modem never gave it): the finish tells of no unanswered
// PDU, and the driver's error names the send its wait was for.
TEST_F(ModemDriver, FinishingFollowsTheAnswerBookedAfterTheWaitRanOut) {
  FWaitCycle = 20ms;
  TGSMModem& m = ReadyModem();
  FEmulator->Script({kSubmitPDU, {"+CMGS: 9"}});
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 7));
  ASSERT_TRUE(FEvents.WaitFor("Sent 7 9"));
  EXPECT_TRUE(FErrors.WaitFor("Could not get expected text from modem\r\nMessageId: 7", 5s))
      << ::testing::PrintToString(FErrors.All());
  bool unanswered = true;
  int id = 0;
  EXPECT_TRUE(m.FinishWriting(&unanswered, &id));
  EXPECT_FALSE(unanswered);
  EXPECT_EQ(id, -1);
}

// A send whose PDU is not written when the finish comes is not written, and
// a prompt given for it is cancelled: the modem never takes it. Not
// connected, there is nothing to finish.
TEST_F(ModemDriver, FinishingWritesNoSendNotYetWritten) {
  EXPECT_TRUE(Modem().FinishWriting());
  TGSMModem& m = ReadyModem();
  // A slow line: the marker's answer is still arriving when the finish comes.
  FEmulator->SetPieces(1, 100ms);
  ASSERT_TRUE(m.SendPDU(kSubmitLength, kSubmitPDU, 1));
  ASSERT_TRUE(FWritten.WaitFor("AT +MSGID: 1"));
  EXPECT_TRUE(m.FinishWriting());
  m.Disconnect();
  EXPECT_TRUE(FEmulator->SentPdus().empty());
  EXPECT_FALSE(FEmulator->AtPrompt());
  EXPECT_FALSE(FEvents.Contains("Sent 1 1"));
}

// Only a PDU's answer is waited for: a modem that answers nothing to another
// command does not hold the finish up for that command's wait.
TEST_F(ModemDriver, FinishingSitsOutNoWaitButASendsAnswer) {
  TGSMModem& m = ReadyModem();
  FEmulator->SetSilent(true);
  m.GetSIMState();
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CLCK=\"SC\",2", 2));
  EXPECT_TRUE(m.FinishWriting());
  EXPECT_EQ(FErrors.All(), std::vector<std::string>{});
}

// A modem that hangs up is reported once; the driver then stops reading and
// writing instead of sitting out a wait for every queued command.
TEST_F(ModemDriver, AHangUpIsReportedOnceAndEndsTheWaits) {
  TGSMModem& m = ReadyModem();
  FEmulator->SetSilent(true);
  m.GetSIMState();  // its echo wait is under way when the line drops
  ASSERT_TRUE(FEmulator->WaitForCommand("AT+CLCK=\"SC\",2", 2));
  FEmulator->HangUp();
  // Well before the 50 s the echo wait would last.
  ASSERT_TRUE(FErrors.WaitFor("The modem hung up"));
  ASSERT_TRUE(FEvents.WaitFor("Lost"));
  for (int i = 0; i < 5; ++i) m.GetSignalquality();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(FErrors.All(), std::vector<std::string>{"The modem hung up"});
  const auto events = FEvents.All();
  EXPECT_EQ(std::count(events.begin(), events.end(), "Lost"), 1);
  EXPECT_EQ(m.writeQueueCount(), 5);
  auto start = std::chrono::steady_clock::now();
  m.Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the 50 s of an echo wait
}

TEST_F(ModemDriver, DestroyWithoutDisconnect) {
  TGSMModem& m = ReadyModem();
  FEmulator->SetSilent(true);
  for (int i = 0; i < 20; ++i) m.GetSignalquality();
  auto start = std::chrono::steady_clock::now();
  FModem.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ReadSIMState();
  EXPECT_EQ(CurrentSIMState, -1);
}

}  // namespace
