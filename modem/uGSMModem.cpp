#include "uGSMModem.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "Serial.h"
#include "uEnterPINDialog.h"
#include "uEnterPUKDialog.h"
#include "uKavreloUtils.h"
#include "uLogProc.h"
#include "uSettings.h"
#include "uUtf8.h"

namespace sio = platform::serial;

namespace {

// How long the writer gives the reader to catch up with the lines received
// before it writes the next command.
constexpr std::chrono::milliseconds kSlice{100};
// Escape ends a send left at the "> " prompt (27.005); the CR after it ends a
// command line left half written. What the modem says to either is dropped
// until the line has been quiet this long.
const char* const kCancelPending = "\x1B\r";
constexpr std::chrono::milliseconds kSettleQuiet{100};
constexpr std::chrono::milliseconds kSettleLongest{2000};
// Tries of the waits for a command's echo and for its answer.
constexpr int kTries = 100;

const char* const kHangUpText = "The modem hung up";
const char* const kPINCancelText =
    "The PIN code is requried for accessing the modem.\r\nPlease wait while the service stops.";
const char* const kPUKCancelText =
    "The PIN cod is requried for accessing the modem.\r\nPlease wait while the service stops.";
// Wrong answers accepted from one dialog before it counts as cancelled.
constexpr int kEntryAsks = 3;

struct TMapEntry {
  char32_t character;
  unsigned char gsm;
};

// Letters of the GSM default alphabet that sit at another code than in Latin-1.
constexpr TMapEntry kGSMMap[] = {
    {U'@', 0x00}, {U'£', 0x01}, {U'$', 0x02}, {U'¥', 0x03}, {U'è', 0x04}, {U'é', 0x05},
    {U'ù', 0x06}, {U'ì', 0x07}, {U'ò', 0x08}, {U'Ç', 0x09}, {U'Ø', 0x0B}, {U'ø', 0x0C},
    {U'Å', 0x0E}, {U'å', 0x0F}, {U'_', 0x11}, {U'Æ', 0x1C}, {U'æ', 0x1D}, {U'ß', 0x1E},
    {U'É', 0x1F}, {U'Ä', 0x5B}, {U'Ö', 0x5C}, {U'Ñ', 0x5D}, {U'Ü', 0x5E}, {U'§', 0x5F},
    {U'¿', 0x60}, {U'ä', 0x7B}, {U'ö', 0x7C}, {U'ñ', 0x7D}, {U'ü', 0x7E}, {U'à', 0x7F},
};

// The extension table of the GSM alphabet, read after the escape byte.
constexpr TMapEntry kGSMExtension[] = {
    {U'\f', 0x0A}, {U'^', 0x14}, {U'{', 0x28}, {U'}', 0x29}, {U'\\', 0x2F},
    {U'[', 0x3C},  {U'~', 0x3D}, {U']', 0x3E}, {U'|', 0x40}, {U'€', 0x65},
};

// The Windows-1252 byte of a code point, or "?" when that code page lacks it.
unsigned char ToWindows1252(char32_t character) {
  if (character < 0x80 || (character >= 0xA0 && character <= 0xFF)) return static_cast<unsigned char>(character);
  for (int byte = 0x80; byte < 0xA0; ++byte)
    if (Windows1252ToCodePoint(static_cast<unsigned char>(byte)) == character) return static_cast<unsigned char>(byte);
  return '?';
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool BeginsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

// A final result that answers a command without being the awaited text.
bool IsErrorResult(const std::string& line) {
  return line.rfind("ERROR", 0) == 0 || line.rfind("+CMS ERROR:", 0) == 0 || line.rfind("+CME ERROR:", 0) == 0;
}

}  // namespace

std::string GSMWriteMap(const std::string& text) {
  std::string bytes;
  for (char32_t character : Utf8ToCodePoints(text)) {
    auto found = std::find_if(std::begin(kGSMMap), std::end(kGSMMap),
                              [character](const TMapEntry& entry) { return entry.character == character; });
    if (found != std::end(kGSMMap)) {
      bytes += static_cast<char>(found->gsm);
      continue;
    }
    switch (character) {
      case U'\f': bytes += ' '; break;
      case U'[': case U'{': bytes += '('; break;
      case U']': case U'}': bytes += ')'; break;
      case U'\\': case U'|': bytes += '/'; break;
      case U'^': bytes += '\''; break;
      case U'~': bytes += '-'; break;
      case U'€': bytes += 'E'; break;
      default: bytes += static_cast<char>(ToWindows1252(character));
    }
  }
  return bytes;
}

std::string GSMReadMap(const std::string& bytes) {
  std::u32string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x80) {
      text += Windows1252ToCodePoint(byte);
      continue;
    }
    if (byte == 0x1B) {
      // The escape byte takes the next one: a letter of the extension table,
      // or else the escape byte alone with the next byte dropped.
      if (i + 1 < bytes.size()) {
        unsigned char next = static_cast<unsigned char>(bytes[++i]);
        auto found = std::find_if(std::begin(kGSMExtension), std::end(kGSMExtension),
                                  [next](const TMapEntry& entry) { return entry.gsm == next; });
        text += found != std::end(kGSMExtension) ? found->character : U'\x1B';
      } else {
        text += U'\x1B';
      }
      continue;
    }
    auto found = std::find_if(std::begin(kGSMMap), std::end(kGSMMap),
                              [byte](const TMapEntry& entry) { return entry.gsm == byte; });
    text += found != std::end(kGSMMap) ? found->character : static_cast<char32_t>(byte);
  }
  return CodePointsToUtf8(text);
}

std::string MaskSecrets(const std::string& text) {
  static const std::string kEnterPIN = "AT+CPIN=";
  static const std::string kLock = "AT+CLCK=";
  if (BeginsWithNoCase(text, kEnterPIN)) {
    std::string masked = text.substr(0, kEnterPIN.size()) + "****";
    if (text.find(',', kEnterPIN.size()) != std::string::npos) masked += ",****";
    return masked;
  }
  if (BeginsWithNoCase(text, kLock)) {
    // AT+CLCK="SC",<mode>,"<pin>": everything after the second comma is the PIN.
    size_t first = text.find(',');
    size_t second = first == std::string::npos ? first : text.find(',', first + 1);
    if (second != std::string::npos) return text.substr(0, second + 1) + "\"****\"";
  }
  return text;
}

// --- Construction ---

TGSMModem::TGSMModem()
    : FSerial([this](const std::string& bytes) { PortLine(bytes); }, [this] { PortHangUp(); }) {
  ReadModemSettings();
  FParser.OnCPIN = [this](const std::string& text) { HandleCPIN(text); };
  FParser.OnCNMIOptions = [this](const std::string& text) { HandleCNMIOptions(text); };
  FParser.OnCNMISettings = [this](const std::string& text) { HandleCNMISettings(text); };
  FParser.OnMessageSent = [this](int msgID, int reference) {
    if (OnMessageSent) OnMessageSent(msgID, reference);
  };
  FParser.OnSignalquality = [this](int value) {
    if (OnSignalquality) OnSignalquality(value);
  };
  FParser.OnCMSError = [this](int number, const std::string& text, int msgID) {
    if (OnCMSError) OnCMSError(number, text, msgID);
  };
  FParser.OnCMEError = [this](int number, const std::string& text) {
    if (OnCMEError) OnCMEError(number, text);
  };
  FParser.OnNewSMSMessagePDU = [this](int index, int status, const std::string& alpha, int length,
                                      const std::string& pdu) {
    if (OnNewSMSMessagePDU) OnNewSMSMessagePDU(index, status, alpha, length, pdu);
  };
  FParser.OnIncommingSMSMessagePDU = [this](const std::string& memory, int index) {
    if (OnIncommingSMSMessagePDU) OnIncommingSMSMessagePDU(memory, index);
  };
  FParser.OnReceiveStatusReport = [this](int index, const std::string& pdu) {
    if (OnReceiveStatusReport) OnReceiveStatusReport(index, pdu);
  };
  FParser.OnPINError = [this](const std::string& line) { HandlePINError(line); };
  FParser.OnBusy = [this] { FBusy = true; };
  FParser.OnReady = [this] { FBusy = false; };
  FParser.OnSIMState = [this](int state) { HandleSIMState(state); };
  FParser.OnPUKRequired = [this] { HandlePUKRequired(); };
  FParser.OnLine = [this](const std::string& line) {
    if (onRead) onRead(line);
  };
  FParser.OnSlotFailure = [this](const std::string& text) { DoError(text); };
}

TGSMModem::~TGSMModem() {
  Disconnect();
  CurrentSIMState = -1;
  CurrentPUKRequired = false;
  try {
    WriteSIMState();
  } catch (const std::exception& failure) {
    DoError(failure.what());
  }
}

void TGSMModem::SetComPort(int value) {
  if (value < 1 || value > sio::kMaxPorts) {
    DoError("Comport out of range (1..16)");
    return;
  }
  FPort = value - 1;
}

void TGSMModem::SetserviceCenterAddress(const std::string& value) {
  if (!ValidatePhoneNumber(value)) {
    DoError("Wrong phoneNumber");
    return;
  }
  FServiceCenterAddress = value;
}

bool TGSMModem::ValidatePhoneNumber(const std::string& number) { return IsValidServiceCenter(number); }

void TGSMModem::DoError(const std::string& text) {
  if (OnError) OnError(text);
}

void TGSMModem::Warn(const std::string& text) {
  platform::prompt::ShowMessage("Kavrelo", text, llWarning, [this](const std::string& message, int level) {
    if (OnLogMessage) OnLogMessage(message, level, kNoDetails);
  });
}

void TGSMModem::Queued() {
  std::lock_guard<std::mutex> guard(FWakeLock);
  FWake.notify_all();
}

// --- Port ---

bool TGSMModem::OpenPort() {
  if (FSerial.Open(FPort, Baud, Parity, StopBits, DataBits)) return true;
  DoError("Cannot open port");
  return false;
}

void TGSMModem::ClosePort() { FSerial.Close(); }

bool TGSMModem::CheckModem() {
  OpenFeed();
  Write("AT");
  bool answered = WaitFor("OK", kTries) == "OK";
  CloseFeed();
  return answered;
}

bool TGSMModem::Connect() {
  Disconnect();  // a driver connected again starts afresh
  FStop = false;
  FHungUp = false;
  {
    std::lock_guard<std::mutex> guard(FWakeLock);
    FLostToReport = false;
  }
  FQuestionCancel.Reset();
  if (!OpenPort()) return false;
  FSerial.Write(kCancelPending);
  FSerial.Discard(kSettleQuiet, kSettleLongest);
  FSerial.Start();
  if (!CheckModem()) {
    if (HungUp()) DoError(kHangUpText);  // no reader runs yet to say so
    ClosePort();
    return false;
  }
  FReader = std::thread([this] { ReaderLoop(); });
  FWriter = std::thread([this] { WriterLoop(); });
  return true;
}

void TGSMModem::Disconnect() {
  FStop = true;
  FQuestionCancel.Cancel();
  Queued();
  {
    std::lock_guard<std::mutex> guard(FFeedLock);
    FFeedChanged.notify_all();
  }
  auto self = std::this_thread::get_id();
  if (FWriter.joinable() && FWriter.get_id() != self) FWriter.join();
  if (FReader.joinable() && FReader.get_id() != self) FReader.join();
  ClosePort();
}

void TGSMModem::PortLine(const std::string& bytes) {
  std::string line = GSMReadMap(bytes);
  // The parser first: a writer woken by this line finds it there, so its
  // wait for the parser to settle and the end mark of a send come after it.
  FParser.AddLine(MaskSecrets(line));
  Queued();
  {
    std::lock_guard<std::mutex> guard(FFeedLock);
    if (FFeedOpen) FFeed.push_back(std::move(line));
  }
  FFeedChanged.notify_all();
}

void TGSMModem::PortHangUp() {
  if (FHungUp.exchange(true)) return;
  {
    std::lock_guard<std::mutex> guard(FWakeLock);
    FLostToReport = true;
  }
  FWake.notify_all();
  {
    std::lock_guard<std::mutex> guard(FFeedLock);
    FFeedChanged.notify_all();
  }
}

// --- Writing and waiting ---

void TGSMModem::OpenFeed() {
  std::lock_guard<std::mutex> guard(FFeedLock);
  FFeed.clear();
  FFeedOpen = true;
}

void TGSMModem::CloseFeed() {
  std::lock_guard<std::mutex> guard(FFeedLock);
  FFeed.clear();
  FFeedOpen = false;
}

void TGSMModem::Write(const std::string& text) {
  const bool sent = FSerial.Write(GSMWriteMap(text) + '\r');
  WaitFor(text, kTries);
  // After a hang-up that one report says it all.
  if (!sent && !HungUp()) DoError("Could not send this data to modem.\r\n" + MaskSecrets(text));
  if (onWrite) onWrite(MaskSecrets(text));
}

std::string TGSMModem::WaitFor(const std::string& expected, int tries) {
  std::string answer = "TIMEOUT";
  std::string wanted = expected;
  // Keep what stands before the character preceding an escape, a CR or an LF.
  for (char stop : {'\x1B', '\r', '\n'}) {
    size_t at = wanted.find(stop);
    if (at != std::string::npos) wanted = wanted.substr(0, at == 0 ? 0 : at - 1);
  }
  if (wanted.size() > 40) wanted = wanted.substr(0, 40);
  wanted = Lower(TrimText(wanted));
  if (tries < 0) return answer;
  const auto deadline = std::chrono::steady_clock::now() + WaitCycle * (tries + 1);
  {
    std::unique_lock<std::mutex> guard(FFeedLock);
    bool found = false;
    while (!found) {
      while (!found && !FFeed.empty()) {
        std::string line = std::move(FFeed.front());
        FFeed.pop_front();
        // An error result ends the wait too: that answer has come.
        if (!wanted.empty() && (Lower(TrimText(line)).find(wanted) != std::string::npos || IsErrorResult(line))) {
          answer = std::move(line);
          found = true;
        }
      }
      if (found || Stopping() || HungUp()) break;
      if (FFeedChanged.wait_until(guard, deadline) == std::cv_status::timeout && FFeed.empty()) break;
    }
  }
  if (answer == "TIMEOUT" && !Stopping() && !HungUp()) DoError("Could not get expected text from modem");
  return answer;
}

// --- Threads ---

void TGSMModem::ReaderLoop() {
  while (!Stopping()) {
    bool lost;
    {
      std::unique_lock<std::mutex> wake(FWakeLock);
      FWake.wait(wake, [this] { return Stopping() || FLostToReport || FParser.Count() > 0; });
      lost = std::exchange(FLostToReport, false);
    }
    if (Stopping()) break;
    FParser.Parse();  // the lines read before a hang-up come first
    if (lost) {
      DoError(kHangUpText);
      if (OnModemLost) OnModemLost();
    }
  }
}

void TGSMModem::WriterLoop() {
  while (!Stopping()) {
    {
      std::unique_lock<std::mutex> wake(FWakeLock);
      FWake.wait(wake, [this] { return Stopping() || (FCommands.Count() > 0 && !HungUp()); });
    }
    if (Stopping()) break;
    ProcessQueue();
  }
}

void TGSMModem::ProcessQueue() {
  while (!Stopping() && !HungUp() && FCommands.Count() > 0) {
    // Lines still waiting to be parsed may change the busy state: let the
    // reader catch up first, and do nothing this time when it cannot.
    if (!FParser.WaitSettled(kSlice)) {
      // The reader is held up (a PIN question is open): look again soon.
      std::unique_lock<std::mutex> wake(FWakeLock);
      FWake.wait_for(wake, kSlice, [this] { return Stopping(); });
      return;
    }
    if (Stopping()) return;
    if (FBusy && FResendCount <= FMaxResends && !FLastGroup.empty()) {
      // A modem that asked to wait gets one wait cycle before the command
      // comes again; any other command follows its answer at once.
      {
        std::unique_lock<std::mutex> wake(FWakeLock);
        if (FWake.wait_for(wake, WaitCycle, [this] { return Stopping(); })) return;
      }
      ++FResendCount;
      RunGroup(FLastGroup);
    } else {
      FResendCount = 0;
      std::vector<TATCommand> group = TakeGroup();
      if (group.empty()) continue;
      RunGroup(group);
      FLastGroup = std::move(group);
    }
  }
}

std::vector<TATCommand> TGSMModem::TakeGroup() {
  std::vector<TATCommand> group;
  TATCommand command;
  if (!FCommands.PopFront(command)) return group;
  bool sendGroup = command.CommandName == kSendMessageIDName || command.CommandName == kSendPDUName;
  if (command.CommandName == kPDUName) return group;  // a PDU row is never written alone
  group.push_back(std::move(command));
  // The rows of one send were queued together and leave together.
  while (sendGroup && group.back().CommandName != kPDUName && FCommands.Front(command) &&
         (command.CommandName == kSendPDUName || command.CommandName == kPDUName)) {
    FCommands.PopFront(command);
    group.push_back(std::move(command));
  }
  return group;
}

void TGSMModem::RunGroup(const std::vector<TATCommand>& group) {
  bool sendGroup = false;
  bool prompted = true;
  for (const TATCommand& command : group) {
    if (Stopping()) return;
    if (command.CommandName == kSendMessageIDName) sendGroup = true;
    if (command.CommandName == kPDUName && !prompted) continue;  // no prompt: the PDU would be a command
    std::string answer = RunCommand(command);
    if (command.CommandName == kSendPDUName) {
      sendGroup = true;
      prompted = answer.find('>') != std::string::npos;
    }
  }
  // The send is over, failed or not: later answers belong to no message.
  if (sendGroup) FParser.AddEndOfSend();
}

std::string TGSMModem::RunCommand(const TATCommand& command) {
  std::string answer;
  OpenFeed();
  if (!command.CommandString.empty()) Write(command.CommandString);
  if (!command.ExpectedResponse.empty() && !Stopping()) answer = WaitFor(command.ExpectedResponse, kTries);
  CloseFeed();
  return answer;
}

// --- Command operations ---

void TGSMModem::Initialize() {
  if (!FCommands.Initialize(FServiceCenterAddress)) DoError("Wrong phoneNumber");
  Queued();
}

void TGSMModem::getMessagesPDU() {
  FCommands.getMessagesPDU();
  Queued();
}

void TGSMModem::getReadMessagesPDU() {
  FCommands.getReadMessagesPDU();
  Queued();
}

void TGSMModem::GetSignalquality() {
  FCommands.GetSignalquality();
  Queued();
}

bool TGSMModem::SendPDU(const std::string& length, const std::string& pdu, int msgID) {
  bool queued = FCommands.SendPDU(length, pdu, msgID);
  if (!queued) DoError("Refused to send a PDU that is not hexadecimal or whose length is not a number");
  Queued();
  return queued;
}

void TGSMModem::DeleteMessage(int index) {
  FCommands.DeleteMessage(index);
  Queued();
}

bool TGSMModem::NewMessageIndication(const std::string& settings) {
  bool queued = FCommands.NewMessageIndication(settings);
  if (!queued) DoError("Refused new message indication settings other than digits and commas");
  Queued();
  return queued;
}

void TGSMModem::CheckPIN() {
  FCommands.CheckPIN();
  Queued();
}

bool TGSMModem::SetSIMState(int mode, const std::string& pin) {
  bool queued = FCommands.SetSIMState(mode, pin);
  if (!queued) DoError("Refused SIM lock change: the mode must be 0 or 1 and the PIN 4 to 8 digits");
  Queued();
  return queued;
}

void TGSMModem::GetSIMState() {
  FCommands.GetSIMState();
  Queued();
}

// --- Handlers ---

// Each writes only its own values, so a request the console wrote meanwhile
// (ResetModemSettings, NewModemSettings) survives.
void TGSMModem::HandleCNMIOptions(const std::string& text) { WriteModemOptions(text); }

void TGSMModem::HandleCNMISettings(const std::string& text) { WriteModemIndicationSettings(text); }

void TGSMModem::HandleSIMState(int state) {
  CurrentSIMState = state;
  WriteSIMState();
}

std::string TGSMModem::StoredPIN() const {
  const std::string stored = CopySettings().PinCode;
  if (stored.size() < 4) return "";
  std::string pin = FEncrypter.Decrypt(stored);
  return IsValidPIN(pin) ? pin : "";  // a stored value that is no PIN counts as none
}

template <class TDialog>
bool TGSMModem::AskCode(std::string& code, bool (*valid)(const std::string&), const char* rule) {
  auto sink = [this](const std::string& message, int level) {
    if (OnLogMessage) OnLogMessage(message, level, kNoDetails);
  };
  for (int ask = 0; ask < kEntryAsks; ++ask) {
    if (Stopping()) return false;
    TDialog dialog(sink, &FQuestionCancel);
    if (!dialog.Execute(code)) return false;
    if (valid(code)) return true;
    Warn(rule);
  }
  return false;
}

bool TGSMModem::AskPIN(std::string& pin) {
  return AskCode<TEnterPinCodeDialog>(pin, IsValidPIN, "The PIN code must be 4 to 8 digits.");
}

bool TGSMModem::AskPUK(std::string& puk) {
  return AskCode<TEnterPUKCodeDialog>(puk, IsValidPUK, "The PUK code must be 8 digits.");
}

void TGSMModem::EnterEnteredPIN(const std::string& pin) {
  // Stored only once the modem has accepted it (at "+CPIN: READY").
  FPendingPIN = pin;
  FPINAttempt = TPINAttempt::Entered;
  FCommands.EnterPIN(pin);
  FCommands.CheckPIN();
  Queued();
}

void TGSMModem::HandleCPIN(const std::string& text) {
  if (text == " READY") {
    if (!FPendingPIN.empty()) {
      const std::string scrambled = FEncrypter.Encrypt(FPendingPIN);
      ChangeSettings([&](TSettings& s) { s.PinCode = scrambled; });
      FPendingPIN.clear();
      WriteSettings();
    }
    FPINAttempt = TPINAttempt::None;
    Initialize();
    GetSignalquality();
  } else if (text == " SIM PIN") {
    ++FPINTries;
    SIMPinSteps();
  } else if (text == " SIM PUK") {
    EnterPUK(kPUKCancelText);
  }
}

void TGSMModem::SIMPinSteps() {
  std::string pin;
  if (FPINTries == 1) {
    std::string stored = StoredPIN();
    if (!stored.empty()) {
      FPINAttempt = TPINAttempt::Stored;
      FCommands.EnterPIN(stored);
      FCommands.CheckPIN();
      Queued();
    } else if (AskPIN(pin)) {
      EnterEnteredPIN(pin);
    } else if (!Stopping()) {  // a question withdrawn by a stop is no cancel
      Warn(kPINCancelText);
      if (OnFatalError) OnFatalError();
    }
    return;
  }
  if (AskPIN(pin)) EnterEnteredPIN(pin);
}

bool TGSMModem::EnterPUK(const std::string& cancelText) {
  std::string puk;
  if (!AskPUK(puk)) {
    if (Stopping()) return false;  // withdrawn by a stop, not cancelled
    Warn(cancelText);
    if (OnFatalError) OnFatalError();
    return false;
  }
  FCommands.EnterPIN(puk + "," + StoredPIN());
  FCommands.CheckPIN();
  Queued();
  return true;
}

void TGSMModem::HandlePUKRequired() {
  CurrentPUKRequired = true;
  if (EnterPUK(kPUKCancelText)) CurrentPUKRequired = false;
  WriteSIMState();
}

void TGSMModem::HandlePINError(const std::string& line) {
  std::string trimmed = TrimText(line);
  if (trimmed == "+CMS ERROR: 311") {
    Warn("The PIN code is required.\r\nPlease wait while pending modem.");
  } else if (trimmed == "+CME ERROR: 16") {
    Warn("The PIN code is incorrect.\r\nPlease wait while pending modem.");
    // A refused PIN is never tried again: a stored one is forgotten, an
    // entered one is not stored.
    if (FPINAttempt == TPINAttempt::Stored) {
      ChangeSettings([](TSettings& s) { s.PinCode.clear(); });
      WriteSettings();
    }
    FPendingPIN.clear();
    FPINAttempt = TPINAttempt::None;
  }
}
