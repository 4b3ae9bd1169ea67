#pragma once
// Converts a non-negative whole number written as a digit string from one base
// to another (2 to 36), and reads and writes hexadecimal octets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Digits are "0" to "9" then "A" to "Z", worth 0 to 35; base b uses the first b.
// Values are 32-bit signed: a number that does not fit is a conversion error,
// like a character that is not a digit of the base.
class TBaseSwitcher {
 public:
  // InBase 10, OutBase 16, InValue and OutValue empty.
  TBaseSwitcher() = default;

  const std::string& InValue() const { return FInValue; }
  // Stored in upper case.
  void SetInValue(std::string_view digits);

  int InBase() const { return FInBase; }
  int OutBase() const { return FOutBase; }
  // A base outside 2 to 36 is ignored and the previous one stays in force.
  void SetInBase(int base);
  void SetOutBase(int base);

  // InValue converted from InBase to OutBase, without leading zeros; computed
  // anew at every read. Empty when InValue is empty or not a number of InBase.
  std::string OutValue();

  // True when the last ToDecimal (and so the last OutValue) failed.
  bool Error() const { return FError; }

  // Value of `digits` in `base`; 0 with the error flag set when a character is
  // not a digit of the base, the base is outside 2 to 36 or the value overflows.
  int ToDecimal(std::string_view digits, int base);

  // `value` written in `base`: "0" for 0, no leading zeros. A negative value or
  // a base outside 2 to 36 gives the empty text.
  static void FromDecimal(int value, int base, std::string& digits);

  // base to the power exponent, 1 for an exponent of 0 or less; empty when the
  // result does not fit a 32-bit signed integer.
  static std::optional<int> IntPower(int base, int exponent);

 private:
  std::string FInValue;
  std::string FLastResult;
  int FInBase = 10;
  int FOutBase = 16;
  bool FError = false;
};

// The octet as two upper-case hexadecimal digits.
std::string OctetToHex(uint8_t octet);

// Value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// The octet written by the two hexadecimal digits at `index`, or -1 when they
// are missing or not hexadecimal.
int HexOctetAt(std::string_view hex, size_t index);

// Octets of a text of hexadecimal digit pairs; empty when the text has an odd
// length or a character that is not a hexadecimal digit.
std::optional<std::vector<uint8_t>> HexToOctets(std::string_view hex);
