#include <gtest/gtest.h>

#include "uDateTime.h"
#include "uUtf8.h"

// Decoding never loses count of characters: each malformed byte becomes one U+FFFD.
TEST(Utf8, DecodesAndReplacesMalformedBytes) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  const Case cases[] = {
      {"abc", U"abc"},
      {"\xE2\x82\xAC", U"\u20AC"},                    // euro sign
      {"\xF0\x9F\x98\x80", U"\U0001F600"},            // four-byte form
      {"\xC3", U"\uFFFD"},                            // truncated
      {"\x80x", U"\uFFFDx"},                          // stray continuation byte
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                  // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},        // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToCodePoints(c.in), c.out) << c.in;
    EXPECT_EQ(Utf8Length(c.in), c.out.size()) << c.in;
    // Step by step, the same characters; appended, the same text as encoded at once.
    std::u32string stepped;
    std::string appended;
    for (size_t i = 0; i < c.in.size();) {
      stepped += Utf8Next(c.in, i);
      AppendUtf8(appended, stepped.back());
    }
    EXPECT_EQ(stepped, c.out) << c.in;
    EXPECT_EQ(appended, CodePointsToUtf8(c.out)) << c.in;
  }
}

TEST(Utf8, RoundTripsAndCutsByCharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(CodePointsToUtf8(Utf8ToCodePoints(text)), text);
  EXPECT_TRUE(IsValidUtf8(text));
  EXPECT_FALSE(IsValidUtf8("\xFF"));
  EXPECT_EQ(Utf8Left(text, 2), "a\xC3\xA9");
  EXPECT_EQ(Utf8Left(text, 99), text);
}

TEST(Utf8, MapsWindows1252) {
  EXPECT_EQ(Windows1252ToUtf8("\x80 \xE9 \x9F \x81"), "\xE2\x82\xAC \xC3\xA9 \xC5\xB8 \xC2\x81");
}

TEST(DateTime, FormatsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(DateTimeText(0), "1970-01-01 00:00:00");
  EXPECT_EQ(DateTimeText(1700000000), "2023-11-14 22:13:20");
  EXPECT_EQ(ShortDateText(1700000000), "2023-11-14");
}

// Reading back what databases return: our own text, with a fraction or a zone
// after it, or nothing usable.
TEST(DateTime, ReadsTextBack) {
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    const char* text;
    std::time_t moment;
  } cases[] = {
      {"2023-11-14 22:13:20", 1700000000},
      {"2023-11-14 22:13:20.000", 1700000000},
      {"2023-11-14 22:13:20+00", 1700000000},
      {"", 0},
      {"2023-11-14", 0},
      {"yesterday", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToDateTime(c.text), c.moment) << c.text;
  EXPECT_EQ(TextToDateTime(DateTimeText(1234567890)), 1234567890);
}
