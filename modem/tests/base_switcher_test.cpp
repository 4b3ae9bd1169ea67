/*
 * Checks TBaseSwitcher, which reads a digit string in one base and writes it in another, plus the
 * hexadecimal octet helpers beside it. A conversion that cannot be done gives an empty result and
 * sets Error rather than throwing. The helpers give -1 or std::nullopt instead of a partial value.
 */
#include <gtest/gtest.h>

#include "uBaseSwitcher.h"

// Conversions between bases, including the digit and overflow errors that give an empty result.
TEST(BaseSwitcher, ConvertsBetweenBases) {
  // Each row is read in inBase and written in outBase; an empty out is the refusal the switcher
  // gives for a bad digit or a value too large for 32 bits.
  struct Case {
    int inBase, outBase;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {16, 10, "0b", "11"},          // upper-cased first
      {2, 16, "00000101", "5"},      // no leading zero
      {10, 16, "0", "0"},
      {10, 16, "000", "0"},
      {10, 16, "", ""},
      {10, 16, "1A", ""},            // not a digit of base 10
      {10, 16, " 1", ""},
      {10, 16, "-1", ""},
      {36, 10, "Z", "35"},
      {36, 10, "z", "35"},
      {16, 2, "9B", "10011011"},
      {10, 16, "2147483647", "7FFFFFFF"},
      {10, 16, "2147483648", ""},    // does not fit 32 bits
      {16, 10, "FFFFFFFFFF", ""},
  };
  // A fresh switcher per row, so no base or error state from an earlier row can leak into the
  // next.
  for (const auto& c : cases) {
    TBaseSwitcher switcher;
    switcher.SetInBase(c.inBase);
    switcher.SetOutBase(c.outBase);
    switcher.SetInValue(c.in);
    EXPECT_EQ(switcher.OutValue(), c.out) << c.in << " base " << c.inBase;
    // OutValue must not consume or alter the converted value, so a second call gives the same
    // text.
    EXPECT_EQ(switcher.OutValue(), c.out) << "a second read gives the same";
  }
}

// The defaults are base 10 in and 16 out; 1, 37, 0 and -5 are each refused and leave both bases as
// they were.
TEST(BaseSwitcher, KeepsPreviousBaseWhenOutOfRange) {
  TBaseSwitcher switcher;
  EXPECT_EQ(switcher.InBase(), 10);
  EXPECT_EQ(switcher.OutBase(), 16);
  for (const int bad : {1, 37, 0, -5}) {
    switcher.SetInBase(bad);
    switcher.SetOutBase(bad);
  }
  EXPECT_EQ(switcher.InBase(), 10);
  EXPECT_EQ(switcher.OutBase(), 16);
  switcher.SetInValue("255");
  EXPECT_EQ(switcher.OutValue(), "FF");
  EXPECT_FALSE(switcher.Error());
  // "2F" has a digit outside base 10, so the output empties and Error turns true.
  switcher.SetInValue("2F");
  EXPECT_EQ(switcher.OutValue(), "");
  EXPECT_TRUE(switcher.Error());
}

TEST(BaseSwitcher, PowersAndDigits) {
  EXPECT_EQ(TBaseSwitcher::IntPower(2, 10), 1024);
  EXPECT_EQ(TBaseSwitcher::IntPower(5, 0), 1);
  // A negative exponent yields 1, the same as zero.
  EXPECT_EQ(TBaseSwitcher::IntPower(3, -1), 1);
  EXPECT_EQ(TBaseSwitcher::IntPower(2, 30), 1 << 30);
  // 2 to the 30th still fits a signed 32-bit int, but 2 to the 31st does not, so it gives
  // std::nullopt.
  EXPECT_EQ(TBaseSwitcher::IntPower(2, 31), std::nullopt);
  EXPECT_EQ(TBaseSwitcher::IntPower(36, 100), std::nullopt);

  // The output starts as "stale" to show that FromDecimal empties it when it refuses a negative
  // value or base 1, rather than leaving old digits.
  std::string digits = "stale";
  TBaseSwitcher::FromDecimal(-1, 10, digits);
  EXPECT_EQ(digits, "");
  TBaseSwitcher::FromDecimal(35, 36, digits);
  EXPECT_EQ(digits, "Z");
  TBaseSwitcher::FromDecimal(5, 1, digits);
  EXPECT_EQ(digits, "");
}

// HexOctetAt needs two hex digits from the offset on and takes either case; HexToOctets refuses an
// odd length or any non-hex character, space included.
TEST(HexOctets, ReadsOnlyWholeHexadecimalOctets) {
  EXPECT_EQ(OctetToHex(0x0A), "0A");
  EXPECT_EQ(OctetToHex(0xFF), "FF");
  EXPECT_EQ(HexOctetAt("0a9F", 0), 10);
  EXPECT_EQ(HexOctetAt("0a9F", 2), 0x9F);
  EXPECT_EQ(HexOctetAt("0a9F", 3), -1);   // one digit left
  EXPECT_EQ(HexOctetAt("0a9F", 4), -1);
  EXPECT_EQ(HexOctetAt("0a9F", 99), -1);
  EXPECT_EQ(HexOctetAt("G0", 0), -1);
  EXPECT_EQ(HexToOctets("00FF7e"), (std::vector<uint8_t>{0x00, 0xFF, 0x7E}));
  EXPECT_EQ(HexToOctets(""), std::vector<uint8_t>{});
  EXPECT_EQ(HexToOctets("ABC"), std::nullopt);
  EXPECT_EQ(HexToOctets("AB C"), std::nullopt);
}
