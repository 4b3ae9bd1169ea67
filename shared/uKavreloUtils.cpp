/*
 * Provides the text routines both programs share for phone numbers, aliases, mail addresses, SQL
 * literals and status texts. Each routine walks its input byte by byte, using a few local
 * character classes: number separators, word separators, and white space, which is the word
 * separators plus the tab. Results are new strings or vectors of copies, and nothing is kept
 * between calls.
 */
#include "uKavreloUtils.h"

#include <algorithm>

#include "uUtf8.h"

// Every separator and every character these routines look at is ASCII, and
// no byte of a multi-byte UTF-8 character is ASCII, so they scan bytes; only
// lengths of free text are counted in characters.

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where a phone number or an alias ends.
bool IsNumberSeparator(char c) {
  switch (c) {
    case '\n': case '\f': case '\r': case ' ': case ',': case ':': case ';': case '@':
      return true;
    default:
      return false;
  }
}

// Where a word ends; a tab belongs to the word.
bool IsWordSeparator(char c) { return c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool IsWhiteSpace(char c) { return c == '\t' || IsWordSeparator(c); }

// Strips only tabs, line feeds, form feeds, carriage returns and blanks; unlike TrimText it keeps
// other control bytes.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Length in bytes of the UTF-8 character that starts with this byte.
size_t CharacterLength(unsigned char lead) {
  // A continuation byte (0x80 to 0xBF) counts as 1, so a call in the middle of a character
  // advances only one byte.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

bool IsValidPhoneNumber(std::string_view Text) {
  if (Text.size() < 4) return false;
  if (Text[0] != '+' && !IsDigit(Text[0])) return false;
  for (size_t i = 1; i < Text.size(); ++i)
    if (!IsDigit(Text[i])) return false;
  return true;
}

TPhoneNumberList ExtractPhoneNumbers(std::string_view Text, bool KeepPlus, bool KeepLeadingZeros) {
  TPhoneNumberList numbers;
  size_t i = 0;
  // The last character never starts a number.
  while (i + 1 < Text.size()) {
    // Any other byte is skipped, so in 'ab12 ' a scan still starts at '1'; that run is too short
    // and is dropped.
    if (Text[i] != '+' && !IsDigit(Text[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < Text.size() && IsDigit(Text[j])) ++j;
    // A digit run followed by anything but a separator, as in '1234x', is discarded whole, and the
    // scan resumes at that byte.
    if (j < Text.size() && !IsNumberSeparator(Text[j])) {
      i = j;
      continue;
    }
    std::string_view candidate = Text.substr(i, j - i);
    i = j;
    // With the defaults, '+0049123' loses its '+' and then its zeros, leaving '49123', which is
    // taken. With KeepPlus the zeros stay, and the first five digits 00491 give 491, so it is
    // rejected.
    if (!KeepPlus && candidate.front() == '+') candidate.remove_prefix(1);
    const bool keptPlus = !candidate.empty() && candidate.front() == '+';
    if (!KeepLeadingZeros && !keptPlus)
      while (!candidate.empty() && candidate.front() == '0') candidate.remove_prefix(1);
    if (candidate.size() < 4 || candidate.size() > 16) continue;
    std::string_view digits = keptPlus ? candidate.substr(1) : candidate;
    int firstFive = 0;
    // At most five digits are summed, so the value fits an int. '0999' with leading zeros kept
    // gives 999 and is dropped, while '1001' is taken.
    for (size_t k = 0; k < digits.size() && k < 5; ++k) firstFive = firstFive * 10 + (digits[k] - '0');
    if (firstFive > 1000) numbers.emplace_back(candidate);
  }
  return numbers;
}

std::string CleanText(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  bool inRun = false;
  for (char c : Text) {
    // inRun tracks whether the previous byte was white space, so a run of any mix becomes one
    // blank, including a run at either end.
    if (IsWhiteSpace(c)) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

std::string TrimText(std::string_view Text) {
  // Bytes are compared as unsigned, so UTF-8 bytes above 0x7F are never trimmed; DEL is kept as
  // well.
  auto isBlankOrControl = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!Text.empty() && isBlankOrControl(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && isBlankOrControl(Text.back())) Text.remove_suffix(1);
  return std::string(Text);
}

std::string FirstWord(std::string_view Text) {
  size_t start = 0;
  while (start < Text.size() && IsWordSeparator(Text[start])) ++start;
  size_t end = start;
  while (end < Text.size() && !IsWordSeparator(Text[end])) ++end;
  return std::string(Text.substr(start, end - start));
}

std::string QuoteText(std::string_view Text) {
  std::string out = "'";
  for (char c : Text) {
    // Only quotes are escaped, so "it's" becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

TEmailAddresses ExtractMailAddresses(std::string_view Text) {
  TEmailAddresses addresses;
  // The bracketed form needs both a '<' and a '>' somewhere; text with only one of them is handled
  // as bare text.
  if (Text.find('<') == std::string_view::npos || Text.find('>') == std::string_view::npos) {
    // Bare addresses: "111@host, 222@host" names both.
    if (Text.find(',') == std::string_view::npos) {
      // A text without a comma is kept untrimmed, so even an empty text gives one empty address.
      addresses.emplace_back(Text);
      return addresses;
    }
    size_t start = 0;
    // The loop runs once past the last comma, so 'a, ,b,' gives 'a' and 'b'; blank pieces and the
    // empty tail are dropped.
    while (start <= Text.size()) {
      size_t comma = Text.find(',', start);
      if (comma == std::string_view::npos) comma = Text.size();
      std::string_view address = TrimBlanks(Text.substr(start, comma - start));
      if (!address.empty()) addresses.emplace_back(address);
      start = comma + 1;
    }
    return addresses;
  }
  std::string_view rest = Text;
  for (;;) {
    size_t open = rest.find('<');
    size_t close = rest.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    // In '>x<y>' the first '>' comes before the '<', which gives an empty address; the scan then
    // restarts after it and finds 'y'.
    addresses.emplace_back(close > open ? rest.substr(open + 1, close - open - 1) : std::string_view());
    size_t next = close + 1;
    // The skipped character is measured as a whole UTF-8 character, and the min keeps
    // remove_prefix in range when a truncated character would reach past the end.
    if (next < rest.size()) next += CharacterLength(static_cast<unsigned char>(rest[next]));
    rest.remove_prefix(std::min(next, rest.size()));
  }
  return addresses;
}

std::string MessageStatusText(int32_t Status) {
  switch (Status) {
    case 0: return "Mail received";
    case 1: return "Message sent";
    case 2: return "Acknowledgment received";
    case 3: return "Response from receiver";
    case 10: return "Resending message";
    default: return "Could not send message";
  }
}

std::string WindowStateText(int32_t StartupState) {
  switch (StartupState) {
    case 0: return "Normal";
    case 1: return "Maximized";
    case 2: return "Minimized";
    case 3: return "Hidden";
    default: return "Unknown";
  }
}

std::string BoolToYesNo(bool Value) { return Value ? "Yes" : "No"; }

TStringWords SplitWords(std::string_view Text) {
  TStringWords words;
  size_t i = 0;
  while (i < Text.size()) {
    // '12abc' yields 'abc', while 'ab12' stays whole, because once a token has begun only number
    // separators end it.
    if (IsNumberSeparator(Text[i]) || Text[i] == '+' || IsDigit(Text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < Text.size() && !IsNumberSeparator(Text[end])) ++end;
    std::string_view token = Text.substr(i, end - i);
    // The length is counted in characters, not bytes, so an eight-letter alias with accented
    // letters is still kept.
    if (Utf8Length(token) <= 8) words.emplace_back(token);
    i = end;
  }
  return words;
}

std::string EventCodeText(int32_t Level) {
  switch (Level) {
    case 0: return "Message";
    case 1: return "Warning";
    case 2: return "Failure";
    default: return "Unknown event code";
  }
}

// '+1' and '+381' each appear for two countries, so a code alone does not identify one entry.
TCountryCollection FillCountryCodes() {
  return {
      {"+61", "Australia"},       {"+43", "Austria"},
      {"+994", "Azerbaijan"},     {"+973", "Baharain"},
      {"+32", "Belgium"},         {"+387", "Bosnia Herzegovina"},
      {"+1", "Canada"},           {"+86", "China"},
      {"+385", "Croatia"},        {"+420", "Czech Republic"},
      {"+45", "Denmark"},         {"+372", "Estonia"},
      {"+358", "Finland"},        {"+33", "France"},
      {"+49", "Germany"},         {"+30", "Greece"},
      {"+31", "Holland"},         {"+852", "Hong Kong"},
      {"+36", "Hungary"},         {"+354", "Iceland"},
      {"+353", "Ireland"},        {"+91", "India"},
      {"+62", "Indonesia"},       {"+972", "Isreal"},
      {"+39", "Italy"},           {"+371", "Latvia"},
      {"+961", "Lebanon"},        {"+370", "Lithuania"},
      {"+352", "Luxemborg"},      {"+389", "Macedonia"},
      {"+60", "Malaysia"},        {"+230", "Mauritius"},
      {"+264", "Namibia"},        {"+64", "New Zealand"},
      {"+47", "Norway"},          {"+351", "Portugal"},
      {"+63", "Philippines"},     {"+48", "Poland"},
      {"+40", "Romania"},         {"+7", "Russia"},
      {"+381", "Serbia"},         {"+65", "Singapore"},
      {"+421", "Slovakia"},       {"+386", "Slovenia"},
      {"+27", "South Africa"},    {"+34", "Spain"},
      {"+46", "Sweden"},          {"+41", "Switzerland"},
      {"+886", "Taiwan"},         {"+66", "Thailand"},
      {"+90", "Turkey"},          {"+380", "Ukraine"},
      {"+97150", "United Arab Imirates"}, {"+44", "United Kingdom"},
      {"+1", "USA"},              {"+381", "Yugoslavia"},
      {"+263", "Zimbabwe"},
  };
}

// Sizes are compared first, so aliases of different byte length never match. Only A to Z are
// folded, so the UTF-8 letters 'Ä' and 'ä' differ.
bool SameAlias(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}
