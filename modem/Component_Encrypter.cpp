/*
 * Turns text into a string of digits and back. Each character's Windows-1252 code is multiplied by
 * a multiplier from 1 to 9, and the result is written as "products-counts-multipliers", where
 * counts holds each product's digit length, one digit per character. Decrypt splits at the first
 * two '-', walks counts and multipliers in step, reads that many digits, divides, and rebuilds
 * UTF-8; any malformed part gives an empty string.
 */
#include "Component_Encrypter.h"

#include <random>
#include <stdexcept>

#include "uUtf8.h"

namespace {

// The Windows-1252 byte of a character, the code the scrambled text holds;
// "?" for a character that code page lacks.
unsigned WindowsCode(char32_t character) {
  // ASCII and 0xA0 to 0xFF hold the same values in Windows-1252, so only 0x80 to 0x9F need the
  // search.
  if (character < 0x80 || (character >= 0xA0 && character <= 0xFF)) return character;
  for (unsigned byte = 0x80; byte < 0xA0; ++byte)
    if (Windows1252ToCodePoint(static_cast<unsigned char>(byte)) == character) return byte;
  return '?';
}

}  // namespace

std::string TComponent_Encrypter::Encrypt(const std::string& text, bool UseFixed, int Fixed) const {
  if (UseFixed && (Fixed < 1 || Fixed > 9)) throw std::invalid_argument("multiplier must be 1 to 9");
  // Each thread has its own generator, seeded once from random_device.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> draw(1, 9);
  std::string products, counts, multipliers;
  for (char32_t character : Utf8ToCodePoints(text)) {
    int multiplier = UseFixed ? Fixed : draw(generator);
    // For example, 'A' is 65, and 65 × 3 = 195, which gives "195-3-3". The largest product is 255
    // × 9 = 2295, so each count is a single digit from 1 to 4.
    std::string product = std::to_string(WindowsCode(character) * static_cast<unsigned>(multiplier));
    products += product;
    counts += std::to_string(product.size());
    multipliers += std::to_string(multiplier);
  }
  return products + "-" + counts + "-" + multipliers;
}

std::string TComponent_Encrypter::Decrypt(const std::string& text) const {
  size_t first = text.find('-');
  if (first == std::string::npos) return "";
  size_t second = text.find('-', first + 1);
  if (second == std::string::npos) return "";
  std::string products = text.substr(0, first);
  std::string counts = text.substr(first + 1, second - first - 1);
  std::string multipliers = text.substr(second + 1);
  // Each character needs exactly one count digit and one multiplier digit.
  if (counts.size() != multipliers.size()) return "";
  std::u32string plain;
  size_t position = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    int count = counts[i] - '0';
    int multiplier = multipliers[i] - '0';
    if (count < 1 || count > 9 || multiplier < 1 || multiplier > 9) return "";
    if (position + count > products.size()) return "";
    unsigned long long product = 0;
    for (int k = 0; k < count; ++k) {
      char digit = products[position + k];
      if (digit < '0' || digit > '9') return "";
      product = product * 10 + static_cast<unsigned>(digit - '0');
    }
    position += count;
    // The product must divide exactly and give at most 0xFF: 195 / 3 = 65 passes, while 196 / 3 is
    // refused.
    if (product % multiplier != 0 || product / multiplier > 0xFF) return "";
    plain += Windows1252ToCodePoint(static_cast<unsigned char>(product / multiplier));
  }
  // Digits left after the last count make the whole text invalid.
  if (position != products.size()) return "";
  return CodePointsToUtf8(plain);
}
