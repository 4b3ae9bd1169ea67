/*
 * Converts digit strings between bases through an int, with TBaseSwitcher holding the input, both
 * bases, the last result and an error flag; hexadecimal octet helpers share its digit table.
 */
#include "uBaseSwitcher.h"

#include <algorithm>
#include <cctype>

namespace {

// The first 16 are the upper-case hexadecimal digits, which OctetToHex relies on.
constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool ValidBase(int base) { return base >= 2 && base <= 36; }

}  // namespace

void TBaseSwitcher::SetInValue(std::string_view digits) {
  FInValue.assign(digits);
  std::transform(FInValue.begin(), FInValue.end(), FInValue.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
}

void TBaseSwitcher::SetInBase(int base) {
  if (ValidBase(base)) FInBase = base;
}

void TBaseSwitcher::SetOutBase(int base) {
  if (ValidBase(base)) FOutBase = base;
}

std::string TBaseSwitcher::OutValue() {
  FLastResult.clear();
  // With an empty InValue, ToDecimal is not called and the error flag keeps its previous value.
  if (!FInValue.empty()) {
    const int value = ToDecimal(FInValue, FInBase);
    if (!FError) FromDecimal(value, FOutBase, FLastResult);
  }
  return FLastResult;
}

int TBaseSwitcher::ToDecimal(std::string_view digits, int base) {
  FError = false;
  if (!ValidBase(base)) {
    FError = true;
    return 0;
  }
  // Most significant digit first; the same sum as weighting each digit by a
  // power of the base, with every step checked for overflow.
  int value = 0;
  for (const char c : digits) {
    // Only upper-case digits of the base match, so "f" or "-" is an error; "FF" in base 16 gives
    // 15, then 15*16+15 = 255.
    const auto worth = kDigits.substr(0, static_cast<size_t>(base)).find(c);
    if (worth == std::string_view::npos ||
        __builtin_mul_overflow(value, base, &value) ||
        __builtin_add_overflow(value, static_cast<int>(worth), &value)) {
      FError = true;
      return 0;
    }
  }
  return value;
}

void TBaseSwitcher::FromDecimal(int value, int base, std::string& digits) {
  digits.clear();
  if (value < 0 || !ValidBase(base)) return;
  if (value == 0) {
    digits = "0";
    return;
  }
  while (value != 0) {
    // Each remainder is the next digit from the right, inserted at the front: 255 in base 16 gives
    // "F", then "FF".
    digits.insert(digits.begin(), kDigits[static_cast<size_t>(value % base)]);
    value /= base;
  }
}

std::optional<int> TBaseSwitcher::IntPower(int base, int exponent) {
  int result = 1;
  // An exponent of 0 or less skips the loop and returns 1.
  for (int i = 0; i < exponent; ++i) {
    if (__builtin_mul_overflow(result, base, &result)) return std::nullopt;
  }
  return result;
}

std::string OctetToHex(uint8_t octet) {
  return {kDigits[octet >> 4], kDigits[octet & 0x0F]};
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int HexOctetAt(std::string_view hex, size_t index) {
  // Tests index first so that size() - index cannot wrap around.
  if (index > hex.size() || hex.size() - index < 2) return -1;
  const int high = HexDigitValue(hex[index]);
  const int low = HexDigitValue(hex[index + 1]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

std::optional<std::vector<uint8_t>> HexToOctets(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> octets;
  octets.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int octet = HexOctetAt(hex, i);
    if (octet < 0) return std::nullopt;
    octets.push_back(static_cast<uint8_t>(octet));
  }
  return octets;
}
