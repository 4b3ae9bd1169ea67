#include <gtest/gtest.h>

#include "u7bitAlphabet.h"

// User data of unknown septet count, as the modem hands it over.
TEST(Alphabet, UnpacksUserData) {
  struct Case {
    const char* userData;
    const char* text;
  };
  const Case cases[] = {
      {"61F118", "abc"},
      {"C8329BFD06", "Hello"},
      {"41E19058341E01", "ABCDEFG"},  // eight septets, the last one fill
      {"9B32", "\u20AC"},             // escape, 101
      {"1B", "!"},                    // lone escape
      {"9B20", "!"},                  // escape, 65: not in the extension table
      {"10", "?"},                    // Delta
      {"12", "F"},                    // Phi
      {"13", "G"},                    // Gamma
      {"14", "?"},                    // Lambda
      {"15", "O"},                    // Omega
      {"16", "?"},                    // Pi
      {"17", "?"},                    // Psi
      {"18", "S"},                    // Sigma
      {"19", "T"},                    // Theta
      {"1A", "?"},                    // Xi
      {"11", "_"},
      {"1C", "\u00C6"},
      {"", ""},
      {"6", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Unpack7bit(c.userData), c.text) << c.userData;
}

TEST(Alphabet, SpellsHexadecimalAsBits) {
  EXPECT_EQ(HexToBitString("9B"), "10011011");
  EXPECT_EQ(HexToBitString("9b"), "1001");
  EXPECT_EQ(HexToBitString("0 F"), "00001111");
}

// Characters outside the alphabet become one look-alike septet each.
TEST(Alphabet, ReplacesCharactersItLacks) {
  struct Case {
    const char* text;
    T7BitSeqS septets;
  };
  const Case cases[] = {
      {"\t", {32}},
      {"\u00E7", {9}},       // c cedilla as C cedilla
      {"\u00E1", {97}},      // a acute as a
      {"`", {39}},
      {"\u4E2D", {63}},      // "?"
      {"\xFF", {63}},        // malformed UTF-8
      {"\u03A9", {21}},      // Greek capitals the alphabet holds keep their septet
      {"\u20AC[", {27, 101, 27, 60}},
      {"\x1B", {63}},        // the escape code is not a character of the text
  };
  for (const auto& c : cases) EXPECT_EQ(TextToSeptets(c.text), c.septets) << c.text;
}

// The septet count and the cut that mail splitting relies on.
TEST(Alphabet, CountsAndCutsBySeptets) {
  struct Case {
    const char* text;
    size_t septets;
    size_t cutAt;
    const char* cut;
  };
  const Case cases[] = {
      {"", 0, 5, ""},
      {"abc", 3, 5, "abc"},
      {"abcdef", 6, 5, "abcde"},
      {"\u00E9t\u00E9", 3, 2, "\u00E9t"},      // a character is a code point
      {"ab\u20AC", 4, 3, "ab"},                 // an escape pair is never halved
      {"ab\u20AC", 4, 4, "ab\u20AC"},
      {"[]{}", 8, 5, "[]"},
      {"\u4E2Dx", 2, 1, "\u4E2D"},              // a lacking character counts as its look-alike
      {"a", 1, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Gsm7SeptetCount(c.text), c.septets) << c.text;
    EXPECT_EQ(Gsm7SeptetCount(c.text), TextToSeptets(c.text).size()) << c.text;
    EXPECT_EQ(Gsm7Left(c.text, c.cutAt), c.cut) << c.text;
  }
}

TEST(Alphabet, PacksAndUnpacksEverySeptetCount) {
  for (size_t n = 0; n <= 24; ++n) {
    T7BitSeqS septets;
    for (size_t k = 0; k < n; ++k) septets.push_back(static_cast<uint8_t>((k * 37 + 101) % 128));
    const T8BitSeqS octets = PackSeptets(septets);
    EXPECT_EQ(octets.size(), (7 * n + 7) / 8) << n;
    EXPECT_EQ(UnpackSeptets(octets, 0, n), septets) << n;
    if (n > 0) {
      EXPECT_EQ(UnpackSeptets(octets, 1, n - 1), T7BitSeqS(septets.begin() + 1, septets.end())) << n;
    }
  }
  const T8BitSeqS three = {0x61, 0xF1, 0x18};
  EXPECT_EQ(UnpackSeptets(three, 0, 4), std::nullopt);  // 24 bits hold three septets
  EXPECT_EQ(UnpackSeptets(three, 3, 1), std::nullopt);
}

TEST(GSMMaps, WriteMap) {
  EXPECT_EQ(GSMWriteMap("ä[x]"), "\x7B(x)");
  EXPECT_EQ(GSMWriteMap("@£$_{}\\|^~€\f"), std::string("\x00\x01\x02\x11()//'-E ", 12));
  EXPECT_EQ(GSMWriteMap("0011AB\x1A"), "0011AB\x1A");
}
