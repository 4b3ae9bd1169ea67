/*
 * Pins down the text helpers of the utilities unit case by case. They cover extracting and
 * checking phone numbers, collapsing and trimming white space, taking the first word and quoting
 * SQL text. They also cover extracting mail addresses and alias words, mapping status codes to
 * texts, the country-code list and alias comparison. Each table case adds its input to the failure
 * message, so a failing row identifies itself.
 */
#include "uKavreloUtils.h"

#include <gtest/gtest.h>

namespace {

using List = std::vector<std::string>;

// By default a leading '+' and leading zeros are dropped. A number must be ended by ',', ';', a
// blank, '@', ':', CR, LF, FF or the end of the text; a '.' or tab after the digits discards it. A
// '-' or a letter before the digits just starts a new run. The pairs 1000/1001 and 16/17 digits
// mark the edges of what is accepted.
TEST(ExtractPhoneNumbers, FindsNumbersEndedBySeparatorsOrTheEnd) {
  struct Case {
    const char* text;
    List expected;
  } cases[] = {
      {"+4512345678, 004587654321;", {"4512345678", "4587654321"}},
      {"Call 4512345678", {"4512345678"}},
      {"Call 4512345678;", {"4512345678"}},
      {"Call 4512345678 ", {"4512345678"}},
      {"Call 4512345678.", {}},
      {"Code 4512.", {}},
      {"abc123456 ", {"123456"}},
      {"12-345678 ", {"345678"}},
      {"1000", {}},
      {"1001", {"1001"}},
      {"12345678901234567", {}},           // 17 digits
      {"1234567890123456", {"1234567890123456"}},  // 16 digits
      {"+0045 12345678", {"12345678"}},
      {"4512345678@sms.example.org", {"4512345678"}},
      {"a:4512345678:b\r\n87654321\f55554444", {"4512345678", "87654321", "55554444"}},
      {"4512345678\t", {}},                // a tab does not end a number
      {"", {}},
      {"5", {}},
      {"+", {}},
      {"+ 12345", {"12345"}},
      {"Grüße 4512345678, 日本 87654321", {"4512345678", "87654321"}},
      {"00001001", {"1001"}},
      {"0000", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractPhoneNumbers(c.text), c.expected) << '"' << c.text << '"';
}

// With keepPlus the plus is returned and counted in the length, so 16 characters including it pass
// and 17 fail. keepZeros keeps the zeros in the returned text, while the check is made on the
// number left after them.
TEST(ExtractPhoneNumbers, KeepsThePlusOrTheLeadingZerosWhenAsked) {
  struct Case {
    const char* text;
    bool keepPlus, keepZeros;
    List expected;
  } cases[] = {
      {"+4512345678", true, false, {"+4512345678"}},
      {"+4512345678", false, false, {"4512345678"}},
      {"0451234567", false, true, {"0451234567"}},  // 04512 forms 4512
      {"0045123456", false, true, {}},              // 00451 forms 451
      {"+4500123456", true, false, {"+4500123456"}},
      {"+0045123456", true, false, {}},  // the kept plus protects the zeros, and 00451 forms 451
      {"+1234567890123456", true, false, {}},       // 17 with the plus
      {"+123456789012345", true, false, {"+123456789012345"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExtractPhoneNumbers(c.text, c.keepPlus, c.keepZeros), c.expected) << c.text;
}

// Valid means at least four characters, the first a '+' or digit and all others digits, so "+451"
// passes while "451" does not. No upper length applies here, unlike the extractor's 16 digits: 22
// digits are valid.
TEST(IsValidPhoneNumber, NeedsFourCharactersAPlusOrDigitFirstAndDigitsAfter) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"+451", true}, {"451", false}, {"45a1", false}, {"4512", true},
      {"1234567890123456789012", true}, {"++451", false}, {"", false},
      {"4512 ", false}, {"0000", true}, {"+", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidPhoneNumber(c.text), c.valid) << c.text;
}

// Each run of CR, LF, tab or FF becomes one blank, even at the ends; non-ASCII bytes are left
// alone.
TEST(CleanText, EveryWhiteSpaceRunBecomesOneBlankAndNothingIsTrimmed) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Line one\r\nLine two\r\n\tindented", "Line one Line two indented"},
      {"\r\nleading", " leading"},
      {"trailing \r\n", "trailing "},
      {"a\f\fb", "a b"},
      {"no change", "no change"},
      {"", ""},
      {"Grüße\u00a0da", "Grüße\u00a0da"},  // a no-break space is not white space here
  };
  for (const Case& c : cases) EXPECT_EQ(CleanText(c.text), c.expected) << c.text;
}

// std::string is used so the case with embedded NULs keeps its length, since a C string would end
// at the first NUL. Blanks and bytes below 0x20 go at either end; inner ones stay.
TEST(TrimText, DropsBlanksAndControlCharactersAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"  Subject line \r\n", "Subject line"},
      {"\t\f\x01" "body\x1f\x7f", "body\x1f\x7f"},  // DEL is not a control character here
      {"inner \r\n kept", "inner \r\n kept"},
      {std::string("\0nul\0", 5), "nul"},
      {" \r\n\t ", ""},
      {"", ""},
      {"\u00a0Grüße\u00a0", "\u00a0Grüße\u00a0"},  // a no-break space is text
  };
  for (const Case& c : cases) EXPECT_EQ(TrimText(c.text), c.expected) << c.text;
}

// Leading blanks, CR and LF are skipped, but a tab counts as part of the word. A blank, CR, LF or
// FF ends the word, and text made only of separators gives an empty result.
TEST(FirstWord, SkipsLeadingSeparatorsAndKeepsTabsInTheWord) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"  run now", "run"},
      {"\trun now", "\trun"},
      {" \r\n \n", ""},
      {"", ""},
      {"STATUS", "STATUS"},
      {"\r\nreboot\fnow", "reboot"},
      {"Grüße alle", "Grüße"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstWord(c.text), c.expected) << c.text;
}

// Each single quote is doubled and the result is wrapped in quotes, so the injected text stays
// inside one literal.
TEST(QuoteText, MakesAnSqlStringLiteral) {
  EXPECT_EQ(QuoteText(""), "''");
  EXPECT_EQ(QuoteText("plain"), "'plain'");
  EXPECT_EQ(QuoteText("O'Brien"), "'O''Brien'");
  EXPECT_EQ(QuoteText("'; DROP TABLE Users; --"), "'''; DROP TABLE Users; --'");
}

// Bracketed text yields the content of each <...>. After a '>' the next character is skipped
// whole, so a '<' right after it loses the second address, and a stray '>' before any '<' gives an
// empty entry. Bare text is split at commas, dropping empty pieces and white space after a comma.
// A leading blank with no comma stays, and an empty text gives one empty entry.
TEST(ExtractMailAddresses, TakesTheAddressesOfAToText) {
  struct Case {
    const char* text;
    List expected;
  } cases[] = {
      // Bracketed forms.
      {"\"Jens Hansen\" <4512345678@sms.example.org>, Sales <sales@sms.example.org>",
       {"4512345678@sms.example.org", "sales@sms.example.org"}},
      {"<4512345678@localhost><87654321@localhost>", {"4512345678@localhost"}},
      {"<111@h>, <222@h>, <333@h>", {"111@h", "222@h", "333@h"}},
      {"> x <a@h>", {"", "a@h"}},
      {"Ølse Bæk <4512345678@localhost>", {"4512345678@localhost"}},
      {"<a@h>é<b@h>", {"a@h", "b@h"}},  // the character after ">" is skipped whole
      {"=?UTF-8?Q?J=C3=B8rn?= <4512345678@host>", {"4512345678@host"}},
      // Bare forms.
      {"4512345678@sms.example.org", {"4512345678@sms.example.org"}},
      {"111@h, 222@h", {"111@h", "222@h"}},
      {"111@h,222@h,\r\n\t333@h", {"111@h", "222@h", "333@h"}},
      {"111@h, , 222@h,", {"111@h", "222@h"}},
      {"", {""}},
      {" sales@localhost", {" sales@localhost"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractMailAddresses(c.text), c.expected) << c.text;
}

// Digits, ',', ';', '+', blanks and '@' separate words, while '.' and '-' stay inside them. A word
// longer than eight characters is dropped, not cut, and length counts UTF-8 characters, not bytes.
TEST(SplitWords, YieldsAliasTokensOfAtMostEightCharacters) {
  struct Case {
    const char* text;
    List expected;
  } cases[] = {
      {"4512345678,sales;+45 team", {"sales", "team"}},
      {"abcdefghijklm", {}},
      {"12ab", {"ab"}},
      {"abcdefgh abcdefghi", {"abcdefgh"}},
      {"øæåøæåøæ", {"øæåøæåøæ"}},  // eight characters, sixteen bytes
      {"team@localhost", {"team"}},  // "localhost" has nine characters
      {"team@host", {"team", "host"}},
      {"", {}},
      {"a.b-c", {"a.b-c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitWords(c.text), c.expected) << c.text;
}

// Unlisted codes such as 1017 and -1 get the same status text as 4. Event texts exist for 0 to 2
// and window states for 0 to 3; every other code gets the unknown text.
TEST(StatusTexts, MapCodesToTheirFixedTexts) {
  struct Case {
    int32_t code;
    const char* status;
    const char* event;
    const char* window;
  } cases[] = {
      {0, "Mail received", "Message", "Normal"},
      {1, "Message sent", "Warning", "Maximized"},
      {2, "Acknowledgment received", "Failure", "Minimized"},
      {3, "Response from receiver", "Unknown event code", "Hidden"},
      {4, "Could not send message", "Unknown event code", "Unknown"},
      {10, "Resending message", "Unknown event code", "Unknown"},
      {1017, "Could not send message", "Unknown event code", "Unknown"},
      {-1, "Could not send message", "Unknown event code", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageStatusText(c.code), c.status) << c.code;
    EXPECT_EQ(EventCodeText(c.code), c.event) << c.code;
    EXPECT_EQ(WindowStateText(c.code), c.window) << c.code;
  }
  EXPECT_EQ(BoolToYesNo(true), "Yes");
  EXPECT_EQ(BoolToYesNo(false), "No");
}

// Positions are fixed, not alphabetical: Portugal comes before Philippines. "+1" and "+381" each
// occur twice, so a code is not a unique key, and every code starts with '+'.
TEST(FillCountryCodes, HoldsTheFiftySevenCountriesInTheirFixedOrder) {
  TCountryCollection codes = FillCountryCodes();
  ASSERT_EQ(codes.size(), 57u);
  EXPECT_EQ(codes.front().Code, "+61");
  EXPECT_EQ(codes.front().Name, "Australia");
  EXPECT_EQ(codes[35].Name, "Portugal");
  EXPECT_EQ(codes[36].Name, "Philippines");
  EXPECT_EQ(codes[52].Code, "+97150");
  EXPECT_EQ(codes[52].Name, "United Arab Imirates");
  EXPECT_EQ(codes.back().Code, "+263");
  EXPECT_EQ(codes.back().Name, "Zimbabwe");
  int plusOne = 0, plus381 = 0;
  for (const TCountryCode& c : codes) {
    plusOne += c.Code == "+1";
    plus381 += c.Code == "+381";
    EXPECT_EQ(c.Code.front(), '+') << c.Name;
  }
  EXPECT_EQ(plusOne, 2);
  EXPECT_EQ(plus381, 2);
}

}  // namespace

// The comparison needs equal lengths and does no trimming, so a trailing blank makes aliases
// differ.
TEST(SameAlias, FoldsTheLettersAToZOnly) {
  EXPECT_TRUE(SameAlias("Ops", "oPS"));
  EXPECT_TRUE(SameAlias("*", "*"));
  EXPECT_FALSE(SameAlias("ops", "ops "));
  EXPECT_FALSE(SameAlias("ops", "op"));
  // Letters beyond A to Z keep their case, as the service matches them.
  EXPECT_FALSE(SameAlias("\xC3\x86gir", "\xC3\xA6gir"));  // "Ægir" and "ægir"
  EXPECT_TRUE(SameAlias("\xC3\x86GIR", "\xC3\x86gir"));
}
