#include "uGSMModem.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "Serial.h"
#include "u7bitAlphabet.h"
#include "uGSMModemError.h"
#include "uKavreloUtils.h"
#include "uLogProc.h"
#include "uSettings.h"

namespace sio = platform::serial;

namespace {

// How long the writer gives the reader to catch up with the lines received
// before it writes the next command.
constexpr std::chrono::milliseconds kSlice{100};
// Escape ends a send left at the "> " prompt (27.005); the CR after it ends a
// command line left half written. What the modem says to either is dropped
// until the line has been quiet this long after it: an echoed escape read
// later would take the first byte of the next line with it. A modem that
// says nothing is waited for at most the longest.
const char* const kCancelPending = "\x1B\r";
constexpr std::chrono::milliseconds kSettleQuiet{100};
constexpr std::chrono::milliseconds kSettleLongest{5000};
// Tries of the waits for a command's echo and for its answer.
constexpr int kTries = 100;

const char* const kHangUpText = "The modem hung up";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A final result that answers a command without being the awaited text.
bool IsErrorResult(const std::string& line) {
  return line.rfind("ERROR", 0) == 0 || line.rfind("+CMS ERROR:", 0) == 0 || line.rfind("+CME ERROR:", 0) == 0;
}

// The message id a send group carries in its marker row; -1 without one.
int GroupMessageID(const std::vector<TATCommand>& group) {
  const std::string marker = "AT +MSGID: ";
  for (const TATCommand& command : group) {
    if (command.CommandName != kSendMessageIDName || command.CommandString.rfind(marker, 0) != 0) continue;
    try {
      return std::stoi(command.CommandString.substr(marker.size()));
    } catch (const std::exception&) {
      return -1;
    }
  }
  return -1;
}

}  // namespace

// --- Construction ---

TGSMModem::TGSMModem()
    : FSerial([this](const std::string& bytes) { PortLine(bytes); }, [this] { PortHangUp(); }) {
  ReadModemSettings();
  FParser.OnCPIN = [this](const std::string& text) { HandleCPIN(text); };
  FParser.OnCNMIOptions = [this](const std::string& text) { HandleCNMIOptions(text); };
  FParser.OnCNMISettings = [this](const std::string& text) { HandleCNMISettings(text); };
  FParser.OnMessageSent = [this](int msgID, int reference) {
    if (OnMessageSent) OnMessageSent(msgID, reference);
    AnswerBooked(msgID);
  };
  FParser.OnSignalquality = [this](int value) {
    if (OnSignalquality) OnSignalquality(value);
  };
  FParser.OnCMSError = [this](int number, const std::string& text, int msgID) {
    if (OnCMSError) OnCMSError(number, text, msgID);
    AnswerBooked(msgID);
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
    int number = 0;
    bool cme = false;
    if (IsBusyAnswer(line, number, cme)) {
      FBusyNumber = number;
      FBusyCme = cme;
    }
    if (onRead) onRead(line);
  };
  FParser.OnSlotFailure = [this](const std::string& text) { DoError(text); };
}

void TGSMModem::AnswerBooked(int msgID) {
  // After the owner's handler, so that what it records of the answer stands
  // before a finish is told the PDU was answered. Only that send's answer:
  // the writer may have moved on to the next PDU meanwhile.
  int awaited = msgID;
  if (msgID != -1) FPduAwaited.compare_exchange_strong(awaited, kNoPduAwaited);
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
  FFinishing = false;
  {
    std::lock_guard<std::mutex> guard(FWakeLock);
    FLostToReport = false;
    FWritingFinished = false;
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
  FWriterRunning = true;
  FWriter = std::thread([this] { WriterLoop(); });
  return true;
}

bool TGSMModem::FinishWriting(bool* Unanswered, int* UnansweredID) {
  if (Unanswered) *Unanswered = false;
  if (UnansweredID) *UnansweredID = -1;
  // Not connected: nothing is being written.
  if (!FWriterRunning) return true;
  FFinishing = true;
  Queued();
  {
    std::lock_guard<std::mutex> guard(FFeedLock);
    FFeedChanged.notify_all();
  }
  // The writer's own waits for the PDU's echo and answer are each this long:
  // an answer later than that is not waited for here either. A reader held
  // by a PIN question has no answer to hand on.
  std::unique_lock<std::mutex> wake(FWakeLock);
  FWake.wait_for(wake, WaitCycle * (kTries + 1), [this] { return FWritingFinished || Stopping() || FAsking; });
  // The PDU's own wait began before this one, so it ran out first when the
  // modem never answered; a writer still waiting means no answer came either.
  const int awaited = FPduAwaited.load();
  const bool unanswered = awaited != kNoPduAwaited;
  if (Unanswered) *Unanswered = unanswered;
  if (UnansweredID && unanswered) *UnansweredID = awaited;
  return (FWritingFinished || FAsking) && !unanswered;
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
  std::lock_guard<std::mutex> guard(FLineLock);
  for (const std::string& line : FEcho.Add(bytes)) HandOn(line);
}

void TGSMModem::AwaitEcho(const std::string& text) {
  // The echo comes back as written, without the line's end or the Ctrl-Z
  // that ends a PDU.
  std::string echo = text.empty() ? text : GSMWriteMap(text);
  while (!echo.empty() && (echo.back() == '\r' || echo.back() == '\n' || echo.back() == '\x1A')) echo.pop_back();
  std::lock_guard<std::mutex> guard(FLineLock);
  for (const std::string& line : FEcho.Expect(echo)) HandOn(line);
}

void TGSMModem::HandOn(const std::string& bytes) {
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
  AwaitEcho({});  // a piece of an echo still held is a line of its own
  std::lock_guard<std::mutex> guard(FFeedLock);
  FFeed.clear();
  FFeedOpen = false;
}

void TGSMModem::Write(const std::string& text) {
  AwaitEcho(text);
  const bool sent = FSerial.Write(GSMWriteMap(text) + '\r');
  WaitFor(text, kTries);
  // After a hang-up that one report says it all.
  if (!sent && !HungUp()) DoError("Could not send this data to modem.\r\n" + MaskSecrets(text));
  if (onWrite) onWrite(MaskSecrets(text));
}

std::string TGSMModem::WaitFor(const std::string& expected, int tries, std::vector<std::string>* Lines) {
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
    bool unsolicitedPdu = false;  // the next line is the PDU of an unsolicited line
    while (!found) {
      while (!found && !FFeed.empty()) {
        std::string line = std::move(FFeed.front());
        FFeed.pop_front();
        // An unsolicited line (the parser handles it) is no command's answer,
        // and no line of it either: a status report's PDU may be all digits.
        if (std::exchange(unsolicitedPdu, false) || IsUnsolicitedResult(line)) {
          unsolicitedPdu = IsUnsolicitedWithPdu(line);
          continue;
        }
        if (Lines) Lines->push_back(line);
        // An error result ends the wait too: that answer has come.
        if (!wanted.empty() && (Lower(TrimText(line)).find(wanted) != std::string::npos || IsErrorResult(line))) {
          answer = std::move(line);
          found = true;
        }
      }
      if (found || Stopping() || HungUp() || WaitEndsAtFinish()) break;
      if (FFeedChanged.wait_until(guard, deadline) == std::cv_status::timeout && FFeed.empty()) break;
    }
  }
  // At a finish the owner reports a PDU's answer that never came itself.
  if (answer == "TIMEOUT" && !Stopping() && !HungUp() && !Finishing())
    DoError("Could not get expected text from modem" +
            (FGroupMessageID == -1 ? std::string() : "\r\nMessageId: " + std::to_string(FGroupMessageID)));
  return answer;
}

// --- Threads ---

void TGSMModem::ReaderLoop() {
  while (!Stopping()) {
    bool lost;
    {
      std::unique_lock<std::mutex> wake(FWakeLock);
      FWake.wait(wake, [this] { return Stopping() || FLostToReport || FParser.Waiting(); });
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
      FWake.wait(wake, [this] {
        return Stopping() || Finishing() || ((FCommands.Count() > 0 || FSendToJudge) && !HungUp());
      });
    }
    if (Stopping()) break;
    if (Finishing()) {
      // Nothing more is written: the reader marks when it has handled every
      // line read until now, the last answer among them.
      FParser.AddMark([this] {
        {
          std::lock_guard<std::mutex> guard(FWakeLock);
          FWritingFinished = true;
        }
        FWake.notify_all();
      });
      Queued();
      break;
    }
    ProcessQueue();
  }
  FWriterRunning = false;
}

void TGSMModem::ProcessQueue() {
  auto ended = [this] { return Stopping() || Finishing(); };
  while (!ended() && !HungUp() && (FCommands.Count() > 0 || FSendToJudge)) {
    // Lines still waiting to be parsed may change the busy state: let the
    // reader catch up first, and do nothing this time when it cannot.
    if (!FParser.WaitSettled(kSlice)) {
      // The reader is held up (a PIN question is open): look again soon.
      std::unique_lock<std::mutex> wake(FWakeLock);
      FWake.wait_for(wake, kSlice, ended);
      return;
    }
    if (ended()) return;
    if (FCommands.Count() == 0) {
      // The other parts of the busy send's message may still be on their way
      // into the queue: they get one wait cycle before it counts as the last.
      if (FBusy && !FLastGroup.empty()) {
        std::unique_lock<std::mutex> wake(FWakeLock);
        if (FWake.wait_for(wake, WaitCycle, [&] { return ended() || FCommands.Count() > 0; })) continue;
      }
      // Nothing waits behind the last send, so it is not written again: a
      // busy answer ends it here, and no later command brings it back.
      FSendToJudge = false;
      if (FBusy) GiveUpLastGroup();
      return;
    }
    if (FBusy && FResendCount <= FMaxResends && !FLastGroup.empty()) {
      // A modem that asked to wait gets one wait cycle before the command
      // comes again; any other command follows its answer at once.
      {
        std::unique_lock<std::mutex> wake(FWakeLock);
        if (FWake.wait_for(wake, WaitCycle, ended)) return;
      }
      ++FResendCount;
      RunGroup(FLastGroup);
      FSendToJudge = GroupMessageID(FLastGroup) != -1;
    } else {
      // Still busy after every repeat: this send is given up, and never
      // written again.
      if (FBusy && FResendCount > FMaxResends) GiveUpLastGroup();
      FResendCount = 0;
      std::vector<TATCommand> group = TakeGroup();
      if (group.empty()) continue;
      RunGroup(group);
      FLastGroup = std::move(group);
      FSendToJudge = GroupMessageID(FLastGroup) != -1;
    }
  }
}

void TGSMModem::GiveUpLastGroup() {
  if (FLastGroup.empty()) return;
  const int msgID = GroupMessageID(FLastGroup);
  FLastGroup.clear();
  FResendCount = 0;
  if (msgID == -1 || !OnSendGivenUp) return;
  const int number = FBusyNumber.load();
  OnSendGivenUp(msgID, number, FBusyCme.load() ? CMEErrorText(number) : CMSErrorText(number));
}

std::vector<TATCommand> TGSMModem::TakeGroup() {
  std::vector<TATCommand> group;
  FCommands.TakeNext(group);
  return group;
}

void TGSMModem::RunGroup(const std::vector<TATCommand>& group) {
  bool sendGroup = false;
  bool prompted = true;
  bool atPrompt = false;
  FPduAwaited = kNoPduAwaited;
  FGroupMessageID = GroupMessageID(group);
  for (const TATCommand& command : group) {
    if (Stopping()) return;
    if (Finishing()) {
      // The PDU is not written yet, so the modem has not taken this send:
      // it is left whole, and a prompt given for it is cancelled, so that no
      // later line is taken as its PDU.
      if (atPrompt) FSerial.Write(kCancelPending);
      break;
    }
    if (command.CommandName == kSendMessageIDName) sendGroup = true;
    if (command.CommandName == kPDUName && !prompted) continue;  // no prompt: the PDU would be a command
    FPduWritten = command.CommandName == kPDUName;
    if (FPduWritten) {
      FPduAwaited = FGroupMessageID;
    }
    std::string answer = RunCommand(command);
    // An error result is an answer too; a wait that ran out or was ended is none.
    if (FPduWritten && answer != "TIMEOUT" && !answer.empty()) FPduAwaited = kNoPduAwaited;
    FPduWritten = false;
    if (command.CommandName == kListUnreadName || command.CommandName == kListReadName) MarkListingEnd(command, answer);
    if (command.CommandName == kDeleteName) MarkDeleted(command, answer);
    if (command.CommandName == kSendPDUName) {
      sendGroup = true;
      prompted = answer.find('>') != std::string::npos;
      atPrompt = prompted;
    }
  }
  FGroupMessageID = -1;
  // The send is over, failed or not: later answers belong to no message.
  if (sendGroup) FParser.AddEndOfSend();
}

void TGSMModem::MarkListingEnd(const TATCommand& command, const std::string& answer) {
  // Without a wait for its answer the listing's lines are still to come.
  if (command.ExpectedResponse.empty()) return;
  const int status = command.CommandName == kListReadName ? 1 : 0;
  const bool whole = TrimText(answer) == "OK";
  FParser.AddMark([this, status, whole] {
    if (OnMessagesListed) OnMessagesListed(status, whole);
  });
  Queued();  // the reader may have parsed every line already
}

void TGSMModem::MarkDeleted(const TATCommand& command, const std::string& answer) {
  if (TrimText(answer) != "OK") return;
  // "AT+CMGD=<index>,0"
  const std::string& text = command.CommandString;
  const std::size_t start = text.find('=');
  const int index = start == std::string::npos ? -1 : ParseNumber(text.substr(start + 1, text.find(',') - start - 1));
  if (index < 0) return;
  FParser.AddMark([this, index] {
    if (OnMessageDeleted) OnMessageDeleted(index);
  });
  Queued();
}

void TGSMModem::MarkQueryAnswer(const TATCommand& command, const std::vector<std::string>& lines) {
  if (command.CommandName == kSIMIdentityName) {
    // The identity is a line of digits alone; an error or no answer tells none.
    std::string identity;
    for (const std::string& line : lines) {
      const std::string text = TrimText(line);
      if (!text.empty() && text.size() <= 32 && text.find_first_not_of("0123456789") == std::string::npos) {
        identity = text;
        break;
      }
    }
    FParser.AddMark([this, identity] {
      if (OnSIMIdentity) OnSIMIdentity(identity);
    });
  } else {
    // +CPMS: "SM",<used>,<total>,... : the first store is the one read from.
    int used = -1;
    int total = -1;
    for (const std::string& line : lines) {
      const std::string text = TrimText(line);
      if (text.rfind("+CPMS:", 0) != 0) continue;
      std::vector<std::string> fields;
      std::string field;
      for (char c : text.substr(6) + ",") {
        if (c == ',') {
          fields.push_back(TrimText(field));
          field.clear();
        } else {
          field += c;
        }
      }
      if (fields.size() >= 3) {
        used = ParseNumber(fields[1]);
        total = ParseNumber(fields[2]);
      }
      if (used < 0 || total < 0) used = total = -1;
      break;
    }
    FParser.AddMark([this, used, total] {
      if (OnStorage) OnStorage(used, total);
    });
  }
  Queued();
}

std::string TGSMModem::RunCommand(const TATCommand& command) {
  std::string answer;
  const bool query = command.CommandName == kSIMIdentityName || command.CommandName == kStorageName;
  std::vector<std::string> lines;
  OpenFeed();
  if (!command.CommandString.empty()) Write(command.CommandString);
  if (!command.ExpectedResponse.empty() && !Stopping())
    answer = WaitFor(command.ExpectedResponse, kTries, query ? &lines : nullptr);
  CloseFeed();
  if (query && !Stopping()) MarkQueryAnswer(command, lines);
  return answer;
}

// --- Command operations ---

void TGSMModem::Initialize() {
  if (!FCommands.Initialize(FServiceCenterAddress, ListAtSetUp)) DoError("Wrong phoneNumber");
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

void TGSMModem::GetSIMIdentity() {
  FCommands.GetSIMIdentity();
  Queued();
}

void TGSMModem::GetStorage() {
  FCommands.GetStorage();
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
