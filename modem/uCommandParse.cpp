/*
 * Queues received lines, end-of-send markers and marks in one locked deque, and one parsing thread
 * drains them oldest first through Parse, which hands each line to the first rule whose prefix
 * matches and whose slot is bound. Each added line raises an unsettled count that falls once the
 * line passes the busy-or-ready step, or is popped unparsed, so WaitSettled can block until the
 * busy state reflects every line so far. Parse state such as the listing mode, a pending status
 * report, a pending unsolicited PDU and the current message id carries over between lines, so a
 * header line sets a mode that the following hexadecimal lines are read under. TEchoJoiner works
 * apart from the parser: it rejoins a command echo that an unsolicited line cut in two.
 */
#include "uCommandParse.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <utility>

#include "uBaseSwitcher.h"
#include "uGSMModemError.h"

namespace {

// rfind from position 0 can only match at index 0, so this is a prefix test.
bool BeginsWith(const std::string& line, const char* text) { return line.rfind(text, 0) == 0; }

// The line from its 1-based position on; empty when the line is shorter.
std::string From(const std::string& line, size_t position) {
  // From("+CSQ: 17,99", 7) gives "17,99"; a line of six characters gives an empty string instead
  // of letting substr throw.
  return line.size() >= position ? line.substr(position - 1) : std::string();
}

// Every character at or below a space counts as blank, tabs, CR, LF and NUL included; an empty
// line is blank too.
bool IsBlankOrControl(const std::string& line) {
  for (unsigned char c : line)
    if (c > ' ') return false;
  return true;
}

// An empty line is never hexadecimal, so it is never taken for a PDU line.
bool IsHexLine(const std::string& line) {
  if (line.empty()) return false;
  for (unsigned char c : line)
    if (std::isxdigit(c) == 0) return false;
  return true;
}

}  // namespace

// The listed codes match on their prefix alone; "RING" must be followed only by blanks or tabs, so
// "RINGING" does not count.
bool IsUnsolicitedResult(const std::string& line) {
  for (const char* code : {"+CMTI:", "+CMT:", "+CDS:", "+CDSI:", "+CBM:", "+CBMI:", "+CRING:", "+CLIP:", "+CREG:",
                           "+CGREG:", "+CUSD:"})
    if (BeginsWith(line, code)) return true;
  return line.rfind("RING", 0) == 0 && line.find_first_not_of(" \t", 4) == std::string::npos;
}

bool IsUnsolicitedWithPdu(const std::string& line) {
  return BeginsWith(line, "+CMT:") || BeginsWith(line, "+CDS:") || BeginsWith(line, "+CBM:");
}

// A held piece is handed back before the new echo replaces the old, so it is never completed
// against the wrong echo.
std::vector<std::string> TEchoJoiner::Expect(const std::string& echo) {
  std::vector<std::string> out;
  if (FHolding) out.push_back(std::move(FHeld));
  FHeld.clear();
  FHolding = false;
  FPduLine = false;
  FExpected = echo;
  return out;
}

// Only a non-empty strict prefix of the echo is a piece; the whole echo is not, and with no echo
// awaited nothing is a piece.
bool TEchoJoiner::IsEchoPiece(const std::string& text) const {
  return !text.empty() && text.size() < FExpected.size() && FExpected.compare(0, text.size(), text) == 0;
}

// With "AT+CMGS=25" awaited, "AT+CM" is held and nothing comes out; "+CMTI: \"SM\",3" passes at
// once; "GS=25" joins to "AT+CMGS=25", which is no longer a strict prefix, so it matches the echo
// and comes out whole.
std::vector<std::string> TEchoJoiner::Add(const std::string& line) {
  std::vector<std::string> out;
  if (FHolding) {
    // An unsolicited line, with its PDU, within the echo.
    if (FPduLine || IsUnsolicitedResult(line)) {
      // After a "+CMT:", "+CDS:" or "+CBM:" line, the next line passes as its PDU, whatever it
      // holds; the flag then resets, so the line after that is looked at afresh.
      FPduLine = !FPduLine && IsUnsolicitedWithPdu(line);
      out.push_back(line);
      return out;
    }
    std::string joined = FHeld + line;
    if (IsEchoPiece(joined)) {
      FHeld = std::move(joined);
      return out;
    }
    // When the join is neither a longer piece nor the whole echo, the held piece goes out alone,
    // and the new line is then checked below, where it may begin a new hold.
    FHolding = false;
    FHeld.clear();
    if (joined.compare(0, FExpected.size(), FExpected) == 0) {
      FExpected.clear();
      out.push_back(std::move(joined));
      return out;
    }
    // Not the rest of the echo: the piece was a line of its own.
    out.push_back(joined.substr(0, joined.size() - line.size()));
  }
  if (IsEchoPiece(line)) {
    FHeld = line;
    FHolding = true;
    return out;
  }
  // Any line that begins with the echo ends the wait for it; the line is passed on in either case.
  if (!FExpected.empty() && line.compare(0, FExpected.size(), FExpected) == 0) FExpected.clear();
  out.push_back(line);
  return out;
}

// Only spaces are trimmed, not tabs, and one leading "+" is skipped: " 17 " gives 17, "+5" gives
// 5, "17,99" and "" give -1, and so does a value too large for an int.
int ParseNumber(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return -1;
  size_t last = text.find_last_not_of(' ');
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  if (*begin == '+') ++begin;
  int value = -1;
  // ptr != end refuses trailing text, as in "12a".
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return -1;
  return value;
}

// After the prefix, trailing blanks and tabs are cut, and the rest must begin with a space: "+CME
// ERROR:16" is refused.
bool IsErrorCode(const std::string& line, const std::string& prefix, int code) {
  if (line.rfind(prefix, 0) != 0) return false;
  std::string rest = line.substr(prefix.size());
  size_t last = rest.find_last_not_of(" \t");
  rest = last == std::string::npos ? std::string() : rest.substr(0, last + 1);
  if (rest.empty() || rest[0] != ' ') return false;
  return ParseNumber(rest) == code;
}

// A line adds to both the line count and the unsettled count; marks and end-of-send entries add to
// neither, so WaitSettled waits on lines only.
void TCommandParse::AddLine(const std::string& line) {
  if (IsBlankOrControl(line)) return;
  std::lock_guard<std::mutex> guard(FLock);
  FEntries.push_back({line, false, {}});
  ++FLineCount;
  ++FUnsettled;
}

void TCommandParse::AddEndOfSend() {
  std::lock_guard<std::mutex> guard(FLock);
  FEntries.push_back({std::string(), true, {}});
}

void TCommandParse::AddMark(std::function<void()> Mark) {
  std::lock_guard<std::mutex> guard(FLock);
  FEntries.push_back({std::string(), false, std::move(Mark)});
}

// Marks and end-of-send entries are skipped and stay where they are; a line taken out unparsed is
// settled here, so it cannot hold WaitSettled up.
bool TCommandParse::PopLine(std::string& line) {
  std::lock_guard<std::mutex> guard(FLock);
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
    if (!it->IsLine()) continue;
    line = std::move(it->line);
    FEntries.erase(it);
    --FLineCount;
    --FUnsettled;
    FSettled.notify_all();
    return true;
  }
  return false;
}

int TCommandParse::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLineCount;
}

bool TCommandParse::Waiting() const {
  std::lock_guard<std::mutex> guard(FLock);
  return !FEntries.empty();
}

// The line count falls here, but the unsettled count falls only when ParseLine settles the line.
bool TCommandParse::TakeEntry(TEntry& entry) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FEntries.empty()) return false;
  entry = std::move(FEntries.front());
  FEntries.pop_front();
  if (entry.IsLine()) --FLineCount;
  return true;
}

void TCommandParse::Settle() {
  std::lock_guard<std::mutex> guard(FLock);
  --FUnsettled;
  FSettled.notify_all();
}

// The predicate is checked under the lock before any wait, so a count already at zero returns true
// at once.
bool TCommandParse::WaitSettled(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(FLock);
  return FSettled.wait_for(guard, timeout, [this] { return FUnsettled == 0; });
}

// The lock is held only while one entry is taken, never while a slot runs, so a slot may add lines
// or marks, and these are parsed in the same call.
void TCommandParse::Parse() {
  TEntry entry;
  while (TakeEntry(entry)) {
    if (entry.endOfSend) {
      // With the id cleared, a later "+CMS ERROR" reaches OnCMSError with -1.
      FMsgID = -1;
      continue;
    }
    if (entry.mark) {
      RunMark(entry.mark);
      continue;
    }
    ParseLine(entry.line);
  }
}

// CMS codes 513 and 515 and CME code 515 are busy; prefix[3] is 'E' in "+CME" and 'S' in "+CMS".
bool IsBusyAnswer(const std::string& line, int& number, bool& cme) {
  for (const auto& [prefix, code] : {std::pair<const char*, int>{"+CMS ERROR:", 513}, {"+CMS ERROR:", 515},
                                     {"+CME ERROR:", 515}}) {
    if (IsErrorCode(line, prefix, code)) {
      number = code;
      cme = prefix[3] == 'E';
      return true;
    }
  }
  return false;
}

void TCommandParse::RunMark(const std::function<void()>& mark) {
  try {
    mark();
  } catch (const std::exception& failure) {
    if (OnSlotFailure) OnSlotFailure(failure.what());
  } catch (...) {
    if (OnSlotFailure) OnSlotFailure("unknown failure");
  }
}

// The steps run in this order: OnLine, busy or ready with settling, the PDU lines of status
// reports and unsolicited messages, unsolicited codes, the end of a broken listing, dropping "OK",
// and last the rules. A throw from OnLine happens before the guard exists and is settled in the
// catch.
void TCommandParse::ParseLine(const std::string& line) {
  bool settled = false;
  try {
    if (OnLine) OnLine(line);
    int busyNumber = 0;
    bool busyCme = false;
    const bool busy = IsBusyAnswer(line, busyNumber, busyCme);
    // Settle before the slot runs, and also when it throws.
    struct TSettleGuard {
      TCommandParse* parser;
      bool& settled;
      ~TSettleGuard() {
        if (!settled) parser->Settle();
        settled = true;
      }
    };
    {
      TSettleGuard guard{this, settled};
      // Every line that is not a busy answer, "OK" and errors included, calls OnReady.
      if (busy && OnBusy)
        OnBusy();
      else if (OnReady)
        OnReady();
    }
    // The PDU of a status report, or of a message shown whole, follows its
    // unsolicited line, also within a listing.
    if (FStatusMode && OnReceiveStatusReport && IsHexLine(line)) {
      FStatusMode = false;
      OnReceiveStatusReport(FReportLength, line);
      return;
    }
    // The exchange clears the flag for whatever line comes next, so only the line right after
    // "+CMT:" or "+CBM:" can be dropped, and only when it is hexadecimal.
    if (std::exchange(FUnsolicitedPdu, false) && IsHexLine(line)) return;
    if (IsUnsolicitedResult(line)) {
      ApplyUnsolicited(line);
      return;
    }
    // A listing carries its message as hexadecimal lines only; any other line
    // ends a listing whose message never completed.
    if (FListMode && !IsHexLine(line)) {
      FListMode = false;
      FPDUBuffer.clear();
    }
    if (BeginsWith(line, "OK")) return;
    ApplyRules(line);
  } catch (const std::exception& failure) {
    if (!settled) Settle();
    if (OnSlotFailure) OnSlotFailure(failure.what());
  } catch (...) {
    if (!settled) Settle();
    if (OnSlotFailure) OnSlotFailure("unknown failure");
  }
}

// For "+CDS: 25", From(line, 7) is "25", so the report's PDU that follows is handed on with the
// length 25.
void TCommandParse::ApplyUnsolicited(const std::string& line) {
  if (BeginsWith(line, "+CDS:")) {
    // An unbound slot passes the report on: its PDU line is then no rule's.
    FStatusMode = static_cast<bool>(OnReceiveStatusReport);
    FReportLength = ParseNumber(From(line, 7));
    return;
  }
  if (BeginsWith(line, "+CMT:") || BeginsWith(line, "+CBM:")) {
    // No rule takes such a message: its PDU line goes with it.
    FUnsolicitedPdu = true;
    return;
  }
  // Its own rule, never the listing's collection of PDU lines.
  const bool listing = std::exchange(FListMode, false);
  ApplyRules(line);
  FListMode = listing;
}

// Rules are tried in order, and the first whose prefix matches and whose slot is bound takes the
// line; the specific PIN and PUK codes must come before the general CMS and CME rules, and "+CNMI:
// (" before "+CNMI:".
bool TCommandParse::ApplyRules(const std::string& line) {
  // "+CSQ: 17,99" gives 17; a line with no comma gives -1.
  if (BeginsWith(line, "+CSQ") && OnSignalquality) {
    std::string rest = From(line, 7);
    size_t comma = rest.find(',');
    OnSignalquality(ParseNumber(comma == std::string::npos ? std::string() : rest.substr(0, comma)));
    return true;
  }
  if (IsErrorCode(line, "+CMS ERROR:", 311) && OnPINError) {
    OnPINError(line);
    return true;
  }
  if (IsErrorCode(line, "+CME ERROR:", 16) && OnPINError) {
    OnPINError(line);
    return true;
  }
  if (IsErrorCode(line, "+CME ERROR:", 12) && OnPUKRequired) {
    OnPUKRequired();
    return true;
  }
  if (BeginsWith(line, "+CMS ERROR:") && OnCMSError) {
    int number = ParseNumber(From(line, 13));
    OnCMSError(number, CMSErrorText(number), FMsgID);
    return true;
  }
  if (BeginsWith(line, "+CME ERROR:") && OnCMEError) {
    int number = ParseNumber(From(line, 13));
    OnCMEError(number, CMEErrorText(number));
    return true;
  }
  // The marker row's echo records the id, so the "+CMGS" or error answer that follows is booked to
  // it.
  if (BeginsWith(line, "AT +MSGID: ") && OnMessageSent) {
    FMsgID = ParseNumber(From(line, 12));
    return true;
  }
  // "+CMTI: \"SM\",3" gives the memory "\"SM\"", quotes kept, and the index 3; a line with no
  // comma gives an empty memory and -1.
  if (BeginsWith(line, "+CMTI") && OnIncommingSMSMessagePDU) {
    size_t blank = line.find(' ');
    size_t start = blank == std::string::npos ? 0 : blank + 1;
    size_t comma = line.find(',');
    std::string memory = comma != std::string::npos && comma > start ? line.substr(start, comma - start) : "";
    int index = comma == std::string::npos ? -1 : ParseNumber(line.substr(comma + 1));
    OnIncommingSMSMessagePDU(memory, index);
    return true;
  }
  // "+CMGL: 1,0,,23" gives index 1, status 0, an empty alpha and length 23; at most three fields
  // are cut at commas, the rest is the length, and fields that are missing stay empty and parse as
  // -1.
  if (BeginsWith(line, "+CMGL:") && OnNewSMSMessagePDU) {
    // A new header starts its message afresh.
    FListMode = true;
    FPDUBuffer.clear();
    size_t blank = line.find(' ');
    std::string rest = blank == std::string::npos ? line : line.substr(blank + 1);
    std::string fields[4];
    for (int i = 0; i < 3; ++i) {
      size_t comma = rest.find(',');
      if (comma == std::string::npos) {
        fields[i] = rest;
        rest.clear();
        break;
      }
      fields[i] = rest.substr(0, comma);
      rest = rest.substr(comma + 1);
    }
    fields[3] = rest;
    FIndex = ParseNumber(fields[0]);
    FStatus = ParseNumber(fields[1]);
    FAlpha = fields[2];
    FLength = ParseNumber(fields[3]);
    return true;
  }
  // ParseLine has already ended the listing for non-hexadecimal lines, so only hexadecimal pieces
  // of the PDU get here.
  if (FListMode && OnNewSMSMessagePDU) {
    CollectListedLine(line);
    return true;
  }
  // "+CMGS: 45" reports reference 45 for the current id, which is cleared first, so no second
  // answer is booked to it.
  if (BeginsWith(line, "+CMGS") && OnMessageSent) {
    int sentID = FMsgID;
    FMsgID = -1;
    OnMessageSent(sentID, ParseNumber(From(line, 8)));
    return true;
  }
  // A status report's next line that is not hexadecimal and that no earlier rule took is still
  // handed on as its PDU.
  if (FStatusMode && OnReceiveStatusReport) {
    FStatusMode = false;
    OnReceiveStatusReport(FReportLength, line);
    return true;
  }
  if (BeginsWith(line, "+CNMI: (") && OnCNMIOptions) {
    OnCNMIOptions(From(line, 7));
    return true;
  }
  if (BeginsWith(line, "+CNMI:") && OnCNMISettings) {
    OnCNMISettings(From(line, 7));
    return true;
  }
  if (BeginsWith(line, "+CPIN:") && OnCPIN) {
    OnCPIN(From(line, 7));
    return true;
  }
  if (BeginsWith(line, "+CLCK:") && OnSIMState) {
    // Only the single character at position 8 is read: "+CLCK: 1" gives 1.
    OnSIMState(ParseNumber(line.size() >= 8 ? line.substr(7, 1) : std::string()));
    return true;
  }
  return false;
}

// Lines are added until the digits after the service-centre part cover the header's length in
// octets. With a first octet of 07 the centre part is 2 + 14 = 16 digits, so a length of 23
// completes once the buffer holds 16 + 46 = 62 digits.
void TCommandParse::CollectListedLine(const std::string& line) {
  FPDUBuffer += line;
  int centreOctets = HexOctetAt(FPDUBuffer, 0);
  if (centreOctets < 0) return;  // the first octet is still on its way
  size_t centreLength = 2 + 2 * static_cast<size_t>(centreOctets);
  long long after = static_cast<long long>(FPDUBuffer.size()) - static_cast<long long>(centreLength);
  if (after < 2LL * FLength) return;
  std::string pdu;
  pdu.swap(FPDUBuffer);
  FListMode = false;
  OnNewSMSMessagePDU(FIndex, FStatus, FAlpha, FLength, pdu);
}
