// The scrambler of the stored SIM PIN: what it scrambles comes back, and a
// text it did not make reads as no PIN at all.

#include <gtest/gtest.h>

#include <string>

#include "Component_Encrypter.h"

namespace {

TEST(Encrypter, RoundTrips) {
  TComponent_Encrypter encrypter;
  for (const char* text : {"1234", "87654321", "", "a-b", "äé€"}) {
    EXPECT_EQ(encrypter.Decrypt(encrypter.Encrypt(text)), text) << text;
    for (int fixed = 1; fixed <= 9; ++fixed)
      EXPECT_EQ(encrypter.Decrypt(encrypter.Encrypt(text, true, fixed)), text) << text << " " << fixed;
  }
}

TEST(Encrypter, FormOfAScrambledText) {
  TComponent_Encrypter encrypter;
  // '1' is 49: times 2 is 98 (two digits); '2' is 50: times 2 is 100 (three).
  EXPECT_EQ(encrypter.Encrypt("12", true, 2), "98100-23-22");
  // Each code is the character's Windows-1252 byte, 0 to 255.
  struct Case {
    const char* plain;
    int multiplier;
    const char* scrambled;
    bool comesBack;
  };
  const Case cases[] = {
      {"€", 1, "128-3-1", true},    // 80 in Windows-1252
      {"é", 2, "466-3-2", true},    // E9
      {"ÿ", 9, "2295-4-9", true},   // FF: the longest product
      {"Ω", 1, "63-2-1", false},    // not in Windows-1252: "?"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encrypter.Encrypt(c.plain, true, c.multiplier), c.scrambled) << c.plain;
    EXPECT_EQ(encrypter.Decrypt(c.scrambled), c.comesBack ? c.plain : "?") << c.plain;
  }
  std::string scrambled = encrypter.Encrypt("123456");
  size_t first = scrambled.find('-');
  size_t second = scrambled.find('-', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(second - first - 1, 6u);
  EXPECT_EQ(scrambled.size() - second - 1, 6u);
}

TEST(Encrypter, RandomMultipliersVary) {
  TComponent_Encrypter encrypter;
  std::string first = encrypter.Encrypt("12345678");
  bool differs = false;
  for (int i = 0; i < 20 && !differs; ++i) differs = encrypter.Encrypt("12345678") != first;
  EXPECT_TRUE(differs);
}

TEST(Encrypter, MalformedTextsGiveTheEmptyText) {
  TComponent_Encrypter encrypter;
  for (const char* text : {"", "1234", "98100-23", "98100-2-22", "98100-23-2x", "98x00-23-22", "99100-23-22",
                           "98100-23-22-", "9810-23-22", "98100-03-22", "98100-23-02",
                           "256-3-1", "8364-4-1"})
    EXPECT_EQ(encrypter.Decrypt(text), "") << text;
}

}  // namespace
