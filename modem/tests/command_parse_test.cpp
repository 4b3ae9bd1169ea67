// The response parser: each rule turns the modem's lines into the right slot
// call, and the error numbers into their texts.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "uCommandParse.h"
#include "uGSMModemError.h"

namespace {

// Every slot bound, each call recorded as one text.
struct Recorder {
  // The parser under test; each slot call is recorded in calls in the order it was made.
  TCommandParse parser;
  std::vector<std::string> calls;

  Recorder() {
    // The slots capture this through add, so a Recorder must stay where it was built; a copy's
    // slots would still write into the original's calls.
    auto add = [this](std::string call) { calls.push_back(std::move(call)); };
    // The CPIN, CNMI options and CNMI settings slots get the text after the colon, leading space
    // included, as the expected "CPIN[ READY]" shows.
    parser.OnCPIN = [add](const std::string& t) { add("CPIN[" + t + "]"); };
    parser.OnCNMIOptions = [add](const std::string& t) { add("Options[" + t + "]"); };
    parser.OnCNMISettings = [add](const std::string& t) { add("Settings[" + t + "]"); };
    // The id is the one from the last "AT +MSGID:" marker, or -1; ref is the number after
    // "+CMGS:".
    parser.OnMessageSent = [add](int id, int ref) { add("Sent " + std::to_string(id) + " " + std::to_string(ref)); };
    parser.OnSignalquality = [add](int v) { add("Signal " + std::to_string(v)); };
    // Number, error text and the marker id, -1 when no marker is open.
    parser.OnCMSError = [add](int n, const std::string& t, int id) {
      add("CMS " + std::to_string(n) + " " + t + " " + std::to_string(id));
    };
    parser.OnCMEError = [add](int n, const std::string& t) { add("CME " + std::to_string(n) + " " + t); };
    // Index, status, the alpha field as written (quotes kept, empty when blank), the length from
    // the header and the PDU joined from all its pieces.
    parser.OnNewSMSMessagePDU = [add](int index, int status, const std::string& alpha, int length,
                                      const std::string& pdu) {
      add("Listed " + std::to_string(index) + " " + std::to_string(status) + " [" + alpha + "] " +
          std::to_string(length) + " " + pdu);
    };
    parser.OnIncommingSMSMessagePDU = [add](const std::string& memory, int index) {
      add("Announced [" + memory + "] " + std::to_string(index));
    };
    parser.OnReceiveStatusReport = [add](int index, const std::string& pdu) {
      add("Report " + std::to_string(index) + " " + pdu);
    };
    // Receives the whole error line instead of the CMS or CME slot.
    parser.OnPINError = [add](const std::string& line) { add("PINError[" + line + "]"); };
    parser.OnBusy = [add] { add("Busy"); };
    // OnReady fires on most lines, so it records nothing here; BusyThenReady and
    // AnUnboundSlotPassesTheLineOn bind it where the order matters.
    parser.OnReady = [] {};  // every other line; recorded only where a test asks
    parser.OnSIMState = [add](int s) { add("SIM " + std::to_string(s)); };
    parser.OnPUKRequired = [add] { add("PUK"); };
  }

  // Clears earlier calls, queues every line and then parses once, so only this feed's calls come
  // back.
  std::vector<std::string> Feed(const std::vector<std::string>& lines) {
    calls.clear();
    for (const auto& line : lines) parser.AddLine(line);
    parser.Parse();
    return calls;
  }
};

// A status-report-free PDU whose centre part is 07 + 7 octets and whose body
// is 25 octets long (the length a +CMGL header gives).
const std::string kCentre = "0791448720003023";
// Fifty hex characters make the 25 octets that a "+CMGL: ...,25" header announces; a PDU is
// complete only when this much follows the centre part.
const std::string kBody = std::string(50, 'A');

// Among the rows: a +CSQ without a comma gives -1. The marker id survives a CMS error and goes to
// the first +CMGS, and the next gets -1. Codes 515 and 513 raise Busy before the error call, while
// 311 and CME 16 go only to PINError and CME 12 only to PUK. Longer numbers such as 160 or 5150
// are not read as those codes. A listing short of its length calls nothing, a new header drops the
// unfinished one, and unsolicited lines inside a listing are handled in their turn without
// breaking it.
TEST(CommandParse, RulesTable) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"signal", {"+CSQ: 23,99"}, {"Signal 23"}},
      {"signal without comma", {"+CSQ: 23"}, {"Signal -1"}},
      {"cms error booked to the marker's id, which stays",
       {"AT +MSGID: 17", "+CMS ERROR: 500", "+CMGS: 45", "+CMGS: 46"},
       {"CMS 500 Unknown error 17", "Sent 17 45", "Sent -1 46"}},
      {"busy is also a cms error", {"+CMS ERROR: 515"},
       {"Busy", "CMS 515 Please wait, init or command processing in progress. -1"}},
      {"busy cme", {"+CME ERROR: 515"}, {"Busy", "CME 515 Please wait, init in progress"}},
      {"busy 513", {"+CMS ERROR: 513"}, {"Busy", "CMS 513 Lower layer failure -1"}},
      {"pin required", {"+CMS ERROR: 311"}, {"PINError[+CMS ERROR: 311]"}},
      {"wrong pin", {"+CME ERROR: 16"}, {"PINError[+CME ERROR: 16]"}},
      {"whole codes only", {"+CME ERROR: 160", "+CMS ERROR: 3110", "+CME ERROR: 120", "+CMS ERROR: 5150"},
       {"CME 160 Unknown error", "CMS 3110 Unknown error -1", "CME 120 Unknown error", "CMS 5150 Unknown error -1"}},
      {"puk required", {"+CME ERROR: 12"}, {"PUK"}},
      {"cme error", {"+CME ERROR: 10"}, {"CME 10 SIM not inserted"}},
      {"unreadable error number", {"+CMS ERROR: x"}, {"CMS -1 Unknown error -1"}},
      {"announced", {"+CMTI: \"SM\",3"}, {"Announced [\"SM\"] 3"}},
      {"announced without comma", {"+CMTI: \"SM\""}, {"Announced [] -1"}},
      {"listed", {"+CMGL: 1,0,,25", kCentre + kBody}, {"Listed 1 0 [] 25 " + kCentre + kBody}},
      {"listed in pieces", {"+CMGL: 2,1,\"x\",25", kCentre + kBody.substr(0, 10), kBody.substr(10)},
       {"Listed 2 1 [\"x\"] 25 " + kCentre + kBody}},
      {"listed, short of its length", {"+CMGL: 1,0,,25", kCentre + kBody.substr(2)}, {}},
      {"a sent answer inside an unfinished listing is still seen",
       {"+CMGL: 1,0,,25", kCentre, "+CMGS: 7"}, {"Sent -1 7"}},
      {"a new header restarts the listing",
       {"+CMGL: 1,0,,25", kCentre, "+CMGL: 2,0,,25", kCentre + kBody}, {"Listed 2 0 [] 25 " + kCentre + kBody}},
      {"status report", {"+CDS: 25", "0006"}, {"Report 25 0006"}},
      {"+CDSI is no status report", {"+CDSI: \"SM\",1", "0006"}, {}},
      {"an announcement between a listed header and its PDU",
       {"+CMGL: 1,0,,25", "+CMTI: \"SM\",4", kCentre + kBody},
       {"Announced [\"SM\"] 4", "Listed 1 0 [] 25 " + kCentre + kBody}},
      {"a status report between a listed message's pieces",
       {"+CMGL: 2,1,,25", kCentre, "+CDS: 25", "0006", kBody},
       {"Report 25 0006", "Listed 2 1 [] 25 " + kCentre + kBody}},
      {"a message shown whole inside a listing goes with its PDU",
       {"+CMGL: 3,0,,25", "+CMT: ,25", kCentre + kBody, kCentre + kBody}, {"Listed 3 0 [] 25 " + kCentre + kBody}},
      {"other unsolicited lines inside a listing",
       {"+CMGL: 4,0,,25", "RING", kCentre, "+CDSI: \"SM\",1", "+CREG: 1", kBody},
       {"Listed 4 0 [] 25 " + kCentre + kBody}},
      {"options", {"+CNMI: (0-2),(0-3),(0-3),(0-2),(0,1)"}, {"Options[ (0-2),(0-3),(0-3),(0-2),(0,1)]"}},
      {"settings", {"+CNMI: 2,1,0,0,0"}, {"Settings[ 2,1,0,0,0]"}},
      {"pin state", {"+CPIN: READY", "+CPIN: SIM PIN"}, {"CPIN[ READY]", "CPIN[ SIM PIN]"}},
      {"lock state", {"+CLCK: 1", "+CLCK: 0", "+CLCK: x"}, {"SIM 1", "SIM 0", "SIM -1"}},
      {"ok and others dropped", {"OK", "OK ", "ERROR", "RING", "AT+CSQ"}, {}},
  };
  // A fresh Recorder per row, so no open listing or marker id carries from one row into the next.
  for (const Case& c : cases) {
    Recorder recorder;
    EXPECT_EQ(recorder.Feed(c.lines), c.calls) << c.what;
  }
}

// The echo awaited comes back whole whatever unsolicited lines (with the PDU
// of those that carry one) cut it; a piece whose rest does not come is a line
// of its own, in its place.
TEST(EchoJoiner, PutsAnEchoCutByUnsolicitedLinesBackTogether) {
  // Expect sets the echo awaited and returns any piece still held; Add returns the lines ready so
  // far. Both are collected into out in order.
  struct Case {
    const char* what;
    std::string echo;
    std::vector<std::string> lines;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"whole", "AT+CSQ", {"AT+CSQ", "+CSQ: 23,99", "OK"}, {"AT+CSQ", "+CSQ: 23,99", "OK"}},
      {"cut once", "AT+CMGS=25", {"AT+CM", "+CMTI: \"SM\",3", "GS=25", "> "}, {"+CMTI: \"SM\",3", "AT+CMGS=25", "> "}},
      {"cut twice, one carrying a PDU", "0011000B91",
       {"00", "+CDS: 6", "000600", "11000", "RING", "B91", "+CMGS: 4"},
       {"+CDS: 6", "000600", "RING", "0011000B91", "+CMGS: 4"}},
      {"the Ctrl-Z echoed too", "0011", {"00", "+CMTI: \"SM\",1", "11\x1A"}, {"+CMTI: \"SM\",1", "0011\x1A"}},
      {"a piece that is no echo", "AT+CMGD=1,0", {"AT", "OK"}, {"AT", "OK"}},
      {"no echo awaited", "", {"AT", "+CMTI: \"SM\",2", "+CSQ"}, {"AT", "+CMTI: \"SM\",2", "+CSQ"}},
      {"an echo awaited that never comes", "AT+CMGL=0", {"+CMTI: \"SM\",2", "OK"}, {"+CMTI: \"SM\",2", "OK"}},
  };
  // A fresh joiner holds nothing, so Expect here returns no lines and out starts empty.
  for (const Case& c : cases) {
    TEchoJoiner joiner;
    std::vector<std::string> out = joiner.Expect(c.echo);
    for (const std::string& line : c.lines)
      for (std::string& each : joiner.Add(line)) out.push_back(std::move(each));
    EXPECT_EQ(out, c.out) << c.what;
  }
  // A piece still held when the next echo is awaited is handed on then.
  TEchoJoiner joiner;
  joiner.Expect("AT+CMGL=0");
  EXPECT_TRUE(joiner.Add("AT+CM").empty());
  EXPECT_EQ(joiner.Expect("AT"), std::vector<std::string>{"AT+CM"});
  EXPECT_EQ(joiner.Add("AT"), std::vector<std::string>{"AT"});
}

// After a busy code, the following OK raises Ready. On the next feed, Ready comes before PINError
// for code 311.
TEST(CommandParse, BusyThenReady) {
  Recorder recorder;
  recorder.parser.OnReady = [&] { recorder.calls.push_back("Ready"); };
  EXPECT_EQ(recorder.Feed({"+CMS ERROR: 515", "OK"}),
            (std::vector<std::string>{"Busy", "CMS 515 Please wait, init or command processing in progress. -1",
                                      "Ready"}));
  EXPECT_EQ(recorder.Feed({"+CMS ERROR: 311"}), (std::vector<std::string>{"Ready", "PINError[+CMS ERROR: 311]"}));
}

// With OnPINError unbound, a wrong PIN reaches OnCMEError with its text. With OnBusy unbound, code
// 513 gives Ready and then the CMS error.
TEST(CommandParse, AnUnboundSlotPassesTheLineOn) {
  Recorder recorder;
  recorder.parser.OnPINError = nullptr;
  EXPECT_EQ(recorder.Feed({"+CME ERROR: 16"}), (std::vector<std::string>{"CME 16 Incorrect PIN code"}));
  recorder.parser.OnBusy = nullptr;
  recorder.parser.OnReady = [&] { recorder.calls.push_back("Ready"); };
  EXPECT_EQ(recorder.Feed({"+CMS ERROR: 513"}), (std::vector<std::string>{"Ready", "CMS 513 Lower layer failure -1"}));
}

// Lines are added directly rather than through Feed. AddEndOfSend closes marker 9, so the later
// error is booked to -1 and msgID reads -1 afterwards.
TEST(CommandParse, EndOfSendClearsTheMessageId) {
  Recorder recorder;
  recorder.parser.AddLine("AT +MSGID: 9");
  recorder.parser.AddLine("+CMS ERROR: 304");
  recorder.parser.AddEndOfSend();
  recorder.parser.AddLine("+CMS ERROR: 500");
  recorder.parser.Parse();
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"CMS 304 Invalid PDU mode parameter 9", "CMS 500 Unknown error -1"}));
  EXPECT_EQ(recorder.parser.msgID(), -1);
}

// Empty, space-only, CR-only and tab lines are not stored, and AddEndOfSend adds no counted line.
// PopLine leaves its argument untouched when nothing is left, and WaitSettled with zero wait is
// true once nothing is pending.
TEST(CommandParse, LineList) {
  TCommandParse parser;
  for (const char* blank : {"", "   ", "\r", " \t "}) parser.AddLine(blank);
  EXPECT_EQ(parser.Count(), 0);
  parser.AddLine("first");
  parser.AddEndOfSend();
  parser.AddLine("second");
  EXPECT_EQ(parser.Count(), 2);
  std::string line = "unchanged";
  ASSERT_TRUE(parser.PopLine(line));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(parser.PopLine(line));
  EXPECT_EQ(line, "second");
  EXPECT_FALSE(parser.PopLine(line));
  EXPECT_EQ(line, "second");
  EXPECT_TRUE(parser.WaitSettled(std::chrono::milliseconds(0)));
}

// A slot that throws ends only its own line: the exception text goes to OnSlotFailure, the next
// line is still parsed, and the parser is settled afterwards.
TEST(CommandParse, AFailingSlotEndsOnlyItsLine) {
  Recorder recorder;
  std::vector<std::string> failures;
  recorder.parser.OnSignalquality = [](int) { throw std::runtime_error("store refused"); };
  recorder.parser.OnSlotFailure = [&](const std::string& text) { failures.push_back(text); };
  EXPECT_EQ(recorder.Feed({"+CSQ: 1,1", "+CLCK: 1"}), (std::vector<std::string>{"SIM 1"}));
  EXPECT_EQ(failures, (std::vector<std::string>{"store refused"}));
  EXPECT_TRUE(recorder.parser.WaitSettled(std::chrono::milliseconds(0)));
}

// Each number has a text in one table and "Unknown error" in the other, except 515, which has a
// text in both; -1 is unknown to both.
TEST(GSMModemError, Texts) {
  struct Case {
    int number;
    const char* cms;
    const char* cme;
  };
  const Case cases[] = {
      {3, "Unknown error", "PIN already entered"},
      {12, "Unknown error", "SIM PUK required"},
      {16, "Unknown error", "Incorrect PIN code"},
      {28, "Incorrect servicecenter number, check your settings.", "Unknown error"},
      {304, "Invalid PDU mode parameter", "Unknown error"},
      {340, "no Acknowledgement expected", "Unknown error"},
      {512, "MM establishment failure - Signal quality to low", "Unknown error"},
      {515, "Please wait, init or command processing in progress.", "Please wait, init in progress"},
      {-1, "Unknown error", "Unknown error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CMSErrorText(c.number), c.cms) << c.number;
    EXPECT_EQ(CMEErrorText(c.number), c.cme) << c.number;
  }
}

// Surrounding spaces are allowed; an empty text, trailing junk or a value too large gives -1.
TEST(ParseNumber, Table) {
  EXPECT_EQ(ParseNumber("23"), 23);
  EXPECT_EQ(ParseNumber(" 23 "), 23);
  EXPECT_EQ(ParseNumber(""), -1);
  EXPECT_EQ(ParseNumber("2x"), -1);
  EXPECT_EQ(ParseNumber("99999999999"), -1);
}

}  // namespace
