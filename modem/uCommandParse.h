#pragma once
// Turns the lines a modem sends into calls of the parser's slots: answers and
// unsolicited result codes (signal quality, errors, sent, listed and announced
// messages, status reports, indication values, SIM state).
//
// Lines are added by whichever thread reads the port and parsed, oldest first,
// by one parsing thread; every slot runs in that thread. AddLine, AddEndOfSend,
// AddMark, PopLine, Count, Waiting and WaitSettled may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using TOnMessageSent = std::function<void(int msgID, int MessageReference)>;
using TOnSignalquality = std::function<void(int Value)>;
using TOnNewSMSMessagePDU =
    std::function<void(int index, int status, const std::string& alpha, int length, const std::string& pdu)>;
using TOnCMEError = std::function<void(int errorNumber, const std::string& errorText)>;
using TOnCMSError = std::function<void(int errorNumber, const std::string& text, int msgID)>;
using TOnIncommingSMSMessagePDU = std::function<void(const std::string& memory, int index)>;
using TOnReceiveStatusReport = std::function<void(int index, const std::string& pdu)>;
using TOnParseText = std::function<void(const std::string& text)>;
using TOnParseNotify = std::function<void()>;
using TOnParseState = std::function<void(int state)>;

// A decimal integer, blanks around it allowed; -1 for anything else.
int ParseNumber(const std::string& text);

// True when the line is the error result `prefix` (such as "+CME ERROR:")
// with exactly the number `code`: "+CME ERROR: 160" is not code 16.
bool IsErrorCode(const std::string& line, const std::string& prefix, int code);

// A busy answer, which asks the sender to wait ("+CMS ERROR: 513",
// "+CMS ERROR: 515", "+CME ERROR: 515"): its number, and whether it is a CME
// error. False for any other line.
bool IsBusyAnswer(const std::string& line, int& number, bool& cme);

// An unsolicited result code: a line the modem sends of itself, whatever
// command is under way ("+CMTI:", "+CMT:", "+CDS:", "+CDSI:", "+CBM:",
// "+CBMI:", "RING", "+CRING:", "+CLIP:", "+CREG:", "+CGREG:", "+CUSD:").
bool IsUnsolicitedResult(const std::string& line);
// An unsolicited result code whose PDU follows on the next line ("+CMT:",
// "+CDS:", "+CBM:").
bool IsUnsolicitedWithPdu(const std::string& line);

// Puts back together the echo of a command line or a PDU that an unsolicited
// result code cut in two, as a modem does that does not hold such lines back
// while a line is typed: "AT+CM", "+CMTI: \"SM\",3", "GS=25" come out as
// "+CMTI: \"SM\",3" and "AT+CMGS=25". It knows the echo awaited; a piece of
// it is held until the rest comes, and every other line passes at once. A
// held piece whose rest does not come is handed on as a line of its own, in
// its place before the next line, or when the next echo is awaited. Not
// thread-safe: its owner serialises the calls.
class TEchoJoiner {
 public:
  // The echo now awaited (empty: none, the command is over). Returns the
  // piece still held, if any, to hand on.
  std::vector<std::string> Expect(const std::string& echo);
  // A line received; returns the lines to hand on now, in order.
  std::vector<std::string> Add(const std::string& line);

 private:
  bool IsEchoPiece(const std::string& text) const;

  std::string FExpected;
  std::string FHeld;
  bool FHolding = false;
  bool FPduLine = false;  // the next line is the PDU of an unsolicited result code
};

class TCommandParse {
 public:
  TCommandParse() = default;
  TCommandParse(const TCommandParse&) = delete;
  TCommandParse& operator=(const TCommandParse&) = delete;

  // Slots; bind them before the first Parse. An unbound slot makes its rule
  // pass the line on.
  TOnParseText OnCPIN;
  TOnParseText OnCNMIOptions;
  TOnParseText OnCNMISettings;
  TOnMessageSent OnMessageSent;
  TOnSignalquality OnSignalquality;
  TOnCMSError OnCMSError;
  TOnCMEError OnCMEError;
  TOnNewSMSMessagePDU OnNewSMSMessagePDU;
  TOnIncommingSMSMessagePDU OnIncommingSMSMessagePDU;
  TOnReceiveStatusReport OnReceiveStatusReport;
  TOnParseText OnPINError;
  TOnParseNotify OnBusy;
  TOnParseNotify OnReady;
  TOnParseState OnSIMState;
  TOnParseNotify OnPUKRequired;
  // Called with each line as its parsing begins, before any rule.
  TOnParseText OnLine;
  // Called with the text of an exception a slot threw; that line's handling
  // ends there and parsing goes on with the next line.
  TOnParseText OnSlotFailure;

  // Appends the line unless it is empty or only blanks and control characters.
  void AddLine(const std::string& line);
  // Marks the end of one message's send: when parsing reaches the mark, the
  // current message id is cleared, so no later answer is booked to it.
  void AddEndOfSend();
  // Runs Mark on the parsing thread once every line added before it is
  // parsed (a throw is reported as a slot's); it counts as no line.
  void AddMark(std::function<void()> Mark);
  // Takes the oldest line out; false (line unchanged) when there is none.
  bool PopLine(std::string& line);
  // Received lines waiting to be parsed.
  int Count() const;
  // Lines or marks waiting to be parsed.
  bool Waiting() const;
  // Parses until the list is empty, lines added meanwhile included.
  void Parse();
  // Waits until every line added so far has passed the busy-or-ready step of
  // its parsing, so the busy state reflects it; false after the time-out.
  bool WaitSettled(std::chrono::milliseconds timeout);

  // The current message id (-1: none). For the parsing thread and tests.
  int msgID() const { return FMsgID; }

 private:
  struct TEntry {
    std::string line;
    bool endOfSend = false;
    std::function<void()> mark;
    bool IsLine() const { return !endOfSend && !mark; }
  };

  bool TakeEntry(TEntry& entry);
  void Settle();
  void ParseLine(const std::string& line);
  void RunMark(const std::function<void()>& mark);
  bool ApplyRules(const std::string& line);
  // An unsolicited result code, which leaves a listing or a status report
  // under way as it is.
  void ApplyUnsolicited(const std::string& line);
  void CollectListedLine(const std::string& line);

  mutable std::mutex FLock;
  std::condition_variable FSettled;
  std::deque<TEntry> FEntries;
  int FLineCount = 0;
  int FUnsettled = 0;

  // Parse state, used by the parsing thread only.
  std::string FMemory;
  int FIndex = -1;
  std::string FAlpha;
  int FStatus = -1;
  int FLength = -1;
  std::string FPDUBuffer;
  int FMsgID = -1;
  bool FListMode = false;
  bool FStatusMode = false;
  int FReportLength = -1;         // of the status report whose PDU comes next
  bool FUnsolicitedPdu = false;   // the next line is the PDU of a "+CMT:" or "+CBM:"
};
