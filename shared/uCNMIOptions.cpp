/*
 * Turns the modem's +CNMI texts into per-value digit strings and supplies the label and help text
 * for each digit of each value. ParseOptions splits the supported-options text into parenthesized
 * groups, one per value in TCNMIValue order, and ExpandOptionList turns each group into the digits
 * it allows. ParseCurrentSettings reads the current digits, and JoinAlteredSettings builds a comma
 * list from edited values. TCNMIOptions and TAlteredSettings share one accessor template, so both
 * are indexed by TCNMIValue. The text functions look up kTexts by value and digit and return an
 * empty text where none is defined.
 */
#include "uCNMIOptions.h"

namespace {

// item is the short label and help the longer text. A pair of nullptrs marks a digit the value
// does not define: digit 3 of ds, and digits 2 and 3 of bfr.
struct DigitTexts {
  const char* item;
  const char* help;
};

// Per value, the item and help text of digits 0 to 3 (nullptr: none).
const DigitTexts kTexts[kCNMIValueCount][4] = {
    {  // mode
     {"0: TA Buffer Full",
      "Buffer unsolicited result codes in the TA. If TA results code buffer is full, indications can be buffered "
      "in some other place or the oldest indication may be discarded and replaced with the new recived indications."},
     {"1: Discard And Reject",
      "Discard indication and reject new recived message unsolicited result codes when TA-TE link is reserved. "
      "Otherwise forward them directly to the TE."},
     {"2: TA-TE Is Reserved",
      "Buffer unsolicited result codes in the TA when TA-TE link is reserved and flush them to the TE after "
      "reservation. Otherwise forward them directly to the TE."},
     {"3: Forward",
      "Forward unsolicited result codes directly to the TE. TA-TE link specified inband used to embed result codes "
      "and data when TA is in on-line data mode."}},
    {  // mt
     {"0: No Routing", "No SMS-DELIVER indications are routed"},
     {"1: Routed Using Unsoliceted Code", "SMS-DELIVERs are routed using unsolicited code"},
     {"2: Routed Using Unsolicited Code (Except Class 2)",
      "SMS-DELIVERs (except class 2 messages) are routed using unsolicited code"},
     {"3: Class 3 Are Routed Directly",
      "Class 3 SMS-DELIVERs are routed directly using Routing Type 2 code other classes are routed using Routing "
      "Type 1."}},
    {  // bm
     {"0: No CBM Are Routed", "No CBM indications are routed to the TE. The CBMs are stored"},
     {"1: CBM Are Stored",
      "The CBM are stored and an indication of the memory location is routed to the customer application using "
      "unsolicited result code."},
     {"2: New CBMs Are Routed Directly", "New CBMs are routed directly to the TE using unsolicited result code."},
     {"3: Class 3 CBMs Are Stored Others Are Not Routed", "Class 3 CBMs are routed as CBM 2 others are routed as CBM 1."}},
    {  // ds
     {"0: No Status Report Are Routed", "No SMS-STATUS-REPORT are routed"},
     {"1: Status Report Are Routed Using Unsolicited Code", "SMS-STATUS-REPORTs are routed using unsolicited code"},
     {"2: Status Report Are Routed Using Unsolicited Code", "SMS-STATUS-REPORTs are routed using unsolicited code"},
     {nullptr, nullptr}},
    {  // bfr
     {"0: Buffer Flushed To TE When Mode 1..3 Is Entered",
      "TA buffer of unsolicited result codes defined within this command is flushed to the TE when Mode 1..3 is "
      "entered."},
     {"1: Buffer Cleared When Mode 1..3 Is Entered",
      "TA buffer of unsolicited result codes defined within this command is cleared when Mode 1..3 is entered."},
     {nullptr, nullptr},
     {nullptr, nullptr}},
};

// Digits outside '0' to '3' get nullptr. value is used as a row index, so it must be one of the
// kCNMIValueCount values. A returned entry may still hold nullptrs, which callers check.
const DigitTexts* TextsOf(TCNMIValue value, char digit) {
  if (digit < '0' || digit > '3') return nullptr;
  return &kTexts[static_cast<std::size_t>(value)][digit - '0'];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A value matching none of the first four cases, Bfr or any out-of-range value, reaches the final
// return, so every path returns a member.
template <typename Record>
std::string& Field(Record& record, TCNMIValue value) {
  switch (value) {
    case TCNMIValue::Mode: return record.Mode;
    case TCNMIValue::Mt: return record.Mt;
    case TCNMIValue::Bm: return record.Bm;
    case TCNMIValue::Ds: return record.Ds;
    case TCNMIValue::Bfr: break;
  }
  return record.Bfr;
}

}  // namespace

const char* const kCNMIGeneralHelpText =
    "The message indication settings configures the procedure of how to recive messages and reports from the "
    "network. Changing the different modes and pressing [Apply] requests the modem to alter its message indication "
    "settings. Notice that only the options which the connected modem supports, are displayed.";

std::string& TCNMIOptions::operator[](TCNMIValue value) { return Field(*this, value); }
// The const_cast only lets the shared template serve the const overload; Field just returns a
// reference, and the const return type keeps callers from writing through it.
const std::string& TCNMIOptions::operator[](TCNMIValue value) const {
  return Field(const_cast<TCNMIOptions&>(*this), value);
}
std::string& TAlteredSettings::operator[](TCNMIValue value) { return Field(*this, value); }
const std::string& TAlteredSettings::operator[](TCNMIValue value) const {
  return Field(const_cast<TAlteredSettings&>(*this), value);
}

// Collects each digit the group allows, expanding ranges: "(0-3)" gives "0123" and "(0,2)" gives
// "02". Only single digits are read; a digit followed by anything but ')', ',' or '-' is skipped.
std::string ExpandOptionList(std::string_view group) {
  std::string digits;
  // The last character is the closing parenthesis: nothing starts there.
  for (std::size_t i = 0; i + 1 < group.size(); ++i) {
    const char c = group[i];
    if (!IsDigit(c)) continue;
    const char next = group[i + 1];
    if (next == ')' || next == ',') {
      digits += c;
    } else if (next == '-') {
      // A range adds every digit from its start to its end, so a descending range such as 3-0 adds
      // nothing. Advancing two positions passes the '-' and the end digit.
      if (i + 2 < group.size() && IsDigit(group[i + 2])) {
        for (char d = c; d <= group[i + 2]; ++d) digits += d;
      }
      i += 2;
    }
  }
  return digits;
}

// Groups are taken left to right, one per value; if a parenthesis is missing, the loop stops and
// the remaining values stay empty. "+CNMI: (0-3),(0-3),(0,2),(0-2),(0,1)" gives 0123, 0123, 02,
// 012 and 01.
TCNMIOptions ParseOptions(std::string_view options) {
  TCNMIOptions result;
  std::size_t from = 0;
  for (std::size_t v = 0; v < kCNMIValueCount; ++v) {
    const std::size_t open = options.find('(', from);
    if (open == std::string_view::npos) break;
    const std::size_t close = options.find(')', open);
    if (close == std::string_view::npos) break;
    // The group passed on includes both parentheses, so ExpandOptionList sees the ')' that ends
    // the last digit.
    result[static_cast<TCNMIValue>(v)] = ExpandOptionList(options.substr(open, close - open + 1));
    from = close + 1;
  }
  return result;
}

// Index 0 is never read. Every later digit fills the next value in order and other characters are
// skipped, so "+CNMI: 2,1,0,2,0" gives 2, 1, 0, 2, 0. Values beyond the digits found keep their
// old content.
void ParseCurrentSettings(std::string_view settings, TCNMICurrentValues& values) {
  std::size_t v = 0;
  for (std::size_t i = 1; i < settings.size() && v < kCNMIValueCount; ++i) {
    if (IsDigit(settings[i])) values[v++] = settings[i] - '0';
  }
}

// Empty when the digit is outside 0 to 3 or has no label for this value.
std::string CNMIItemText(TCNMIValue value, char digit) {
  const DigitTexts* texts = TextsOf(value, digit);
  return texts && texts->item ? texts->item : "";
}

std::string CNMIHelpText(TCNMIValue value, char digit) {
  const DigitTexts* texts = TextsOf(value, digit);
  return texts && texts->help ? texts->help : "";
}

std::string CNMIHelpHeader(TCNMIValue value) {
  static const char* const headers[kCNMIValueCount] = {
      "Settings Legend For Mode", "Settings Legend For Routing", "Settings Legend For Broadcast Messages",
      "Settings Legend For Status Reports", "Settings Legend For Buffer"};
  // Headers follow TCNMIValue order, and value must be in range because it indexes the array
  // directly.
  return headers[static_cast<std::size_t>(value)];
}

// One entry per digit, in order, and a digit without help text appears as itself: for Bfr and
// "012", the third entry is "2".
std::vector<std::string> CNMIHelpArray(TCNMIValue value, std::string_view digits) {
  std::vector<std::string> entries;
  for (char digit : digits) {
    const std::string help = CNMIHelpText(value, digit);
    entries.push_back(help.empty() ? std::string(1, digit) : help);
  }
  return entries;
}

// Joins the five values with commas in the same order ParseCurrentSettings reads them, for example
// "2,1,0,2,0".
std::string JoinAlteredSettings(const TAlteredSettings& settings) {
  return settings.Mode + "," + settings.Mt + "," + settings.Bm + "," + settings.Ds + "," + settings.Bfr;
}
