/*
 * Converts between UTF-8 text and GSM 7-bit septets, packs septets into octets and back, and maps
 * text to and from the bytes of the modem's serial line. TextToSeptets and Gsm7SeptetCount rest on
 * AppendSeptets and SeptetWidth, which agree on one septet per character and two for each
 * extension-table character. DecodeSeptets reads the same tables back through TSeptetCursor, and
 * Unpack7bit chains HexToBitString, UnpackSeptets and DecodeSeptets for hexadecimal user data.
 * GSMWriteMap and GSMReadMap use the separate byte table kGSMMap, with Windows-1252 for everything
 * else.
 */
#include "u7bitAlphabet.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "uUtf8.h"

namespace {

// Default alphabet by septet. Septet 27 is the escape; the Greek capitals
// (16, 18 to 26) read as look-alikes or "?".
constexpr std::array<char32_t, 128> kDefaultAlphabet = {
    U'@', U'\u00A3', U'$', U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC',
    U'\u00F2', U'\u00C7', U'\n', U'\u00D8', U'\u00F8', U'\r', U'\u00C5', U'\u00E5',
    U'?', U'_', U'F', U'G', U'?', U'O', U'?', U'?',
    U'S', U'T', U'?', U'\x1B', U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9',
    U' ', U'!', U'"', U'#', U'\u00A4', U'%', U'&', U'\'',
    U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7',
    U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'\u00A1', U'A', U'B', U'C', U'D', U'E', U'F', U'G',
    U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W',
    U'X', U'Y', U'Z', U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7',
    U'\u00BF', U'a', U'b', U'c', U'd', U'e', U'f', U'g',
    U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w',
    U'x', U'y', U'z', U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',
};

// The Greek capitals the alphabet holds, written by their own characters.
constexpr std::array<std::pair<char32_t, uint8_t>, 10> kGreek = {{
    {U'\u0394', 16}, {U'\u03A6', 18}, {U'\u0393', 19}, {U'\u039B', 20}, {U'\u03A9', 21},
    {U'\u03A0', 22}, {U'\u03A8', 23}, {U'\u03A3', 24}, {U'\u0398', 25}, {U'\u039E', 26},
}};

// Extension-table entry: the character and the septet that follows the escape to write it; the
// septet coders and GSMReadMap all search it.
struct TExtension {
  char32_t Character;
  uint8_t Code;
};
constexpr std::array<TExtension, 10> kExtension = {{
    {U'\f', 10}, {U'^', 20}, {U'{', 40}, {U'}', 41}, {U'\\', 47},
    {U'[', 60}, {U'~', 61}, {U']', 62}, {U'|', 64}, {U'\u20AC', 101},
}};

// Look-alikes for characters the alphabet lacks; each is in the alphabet.
constexpr std::array<std::pair<char32_t, char32_t>, 52> kLookAlikes = {{
    {U'\t', U' '}, {U'\u00A0', U' '}, {U'`', U'\''}, {U'\u2018', U'\''}, {U'\u2019', U'\''},
    {U'\u201C', U'"'}, {U'\u201D', U'"'}, {U'\u2013', U'-'}, {U'\u2014', U'-'},
    {U'\u00C0', U'A'}, {U'\u00C1', U'A'}, {U'\u00C2', U'A'}, {U'\u00C3', U'A'},
    {U'\u00C8', U'E'}, {U'\u00CA', U'E'}, {U'\u00CB', U'E'},
    {U'\u00CC', U'I'}, {U'\u00CD', U'I'}, {U'\u00CE', U'I'}, {U'\u00CF', U'I'},
    {U'\u00D0', U'D'}, {U'\u00D2', U'O'}, {U'\u00D3', U'O'}, {U'\u00D4', U'O'}, {U'\u00D5', U'O'},
    {U'\u00D7', U'x'}, {U'\u00D9', U'U'}, {U'\u00DA', U'U'}, {U'\u00DB', U'U'}, {U'\u00DD', U'Y'},
    {U'\u00E1', U'a'}, {U'\u00E2', U'a'}, {U'\u00E3', U'a'}, {U'\u00E7', U'\u00C7'},
    {U'\u00EA', U'e'}, {U'\u00EB', U'e'}, {U'\u00ED', U'i'}, {U'\u00EE', U'i'}, {U'\u00EF', U'i'},
    {U'\u00F0', U'd'}, {U'\u00F3', U'o'}, {U'\u00F4', U'o'}, {U'\u00F5', U'o'},
    {U'\u00FA', U'u'}, {U'\u00FB', U'u'}, {U'\u00FD', U'y'}, {U'\u00FF', U'y'},
    {U'\u0152', U'O'}, {U'\u0153', U'o'}, {U'\u0160', U'S'}, {U'\u0161', U's'}, {U'\u017D', U'Z'},
}};

constexpr uint8_t kQuestionMark = 63;

// Default-alphabet septet of a character, or -1.
int DefaultSeptet(char32_t cp) {
  for (size_t s = 0; s < kDefaultAlphabet.size(); ++s) {
    // Skipping these slots makes "?", "F" and "O" resolve to their own septets (63, 70, 79) rather
    // than the Greek slots holding the same look-alike, and keeps a literal U+001B from being
    // written as septet 27, so it ends up "?".
    if (s == 16 || (s >= 18 && s <= kGsmEscape)) continue;  // look-alikes and escape
    if (kDefaultAlphabet[s] == cp) return static_cast<int>(s);
  }
  for (const auto& [greek, septet] : kGreek) {
    if (greek == cp) return septet;
  }
  return -1;
}

// Appends the septets of one character.
void AppendSeptets(char32_t cp, T7BitSeqS& septets) {
  for (const auto& [character, code] : kExtension) {
    if (character == cp) {
      septets.push_back(kGsmEscape);
      septets.push_back(code);
      return;
    }
  }
  int septet = DefaultSeptet(cp);
  if (septet < 0) {
    // A look-alike is itself looked up as a default septet: U+00CA becomes "E", septet 69, and
    // U+00E7 becomes "Ç", septet 9.
    for (const auto& [from, to] : kLookAlikes) {
      if (from == cp) septet = DefaultSeptet(to);
    }
  }
  // Each non-extension path pushes exactly one septet here, which is why SeptetWidth can return 1
  // for every such character.
  septets.push_back(septet < 0 ? kQuestionMark : static_cast<uint8_t>(septet));
}

size_t SeptetWidth(char32_t cp) {
  for (const auto& extension : kExtension) {
    if (extension.Character == cp) return 2;
  }
  return 1;
}

// Reads septets one at a time; -1 once they are used up.
class TSeptetCursor {
 public:
  explicit TSeptetCursor(std::span<const uint8_t> septets) : FSeptets(septets) {}
  // Masking to 7 bits keeps every byte a valid index into the 128-entry alphabet; -1 ends
  // DecodeSeptets's loop and also marks an escape with nothing after it.
  int NextSeptet() { return FPosition < FSeptets.size() ? FSeptets[FPosition++] & 0x7F : -1; }

 private:
  std::span<const uint8_t> FSeptets;
  size_t FPosition = 0;
};

// The serial line's letters of the GSM default alphabet that sit at another
// code than in Latin-1; every other character goes as its Windows-1252 byte.
struct TMapEntry {
  char32_t character;
  unsigned char gsm;
};
// Each gsm byte is the character's default-alphabet code; GSMWriteMap searches it by character and
// GSMReadMap by byte.
constexpr TMapEntry kGSMMap[] = {
    {U'@', 0x00}, {U'£', 0x01}, {U'$', 0x02}, {U'¥', 0x03}, {U'è', 0x04}, {U'é', 0x05},
    {U'ù', 0x06}, {U'ì', 0x07}, {U'ò', 0x08}, {U'Ç', 0x09}, {U'Ø', 0x0B}, {U'ø', 0x0C},
    {U'Å', 0x0E}, {U'å', 0x0F}, {U'_', 0x11}, {U'Æ', 0x1C}, {U'æ', 0x1D}, {U'ß', 0x1E},
    {U'É', 0x1F}, {U'Ä', 0x5B}, {U'Ö', 0x5C}, {U'Ñ', 0x5D}, {U'Ü', 0x5E}, {U'§', 0x5F},
    {U'¿', 0x60}, {U'ä', 0x7B}, {U'ö', 0x7C}, {U'ñ', 0x7D}, {U'ü', 0x7E}, {U'à', 0x7F},
};

// The Windows-1252 byte of a code point, or "?" when that code page lacks it.
unsigned char ToWindows1252(char32_t character) {
  if (character < 0x80 || (character >= 0xA0 && character <= 0xFF)) return static_cast<unsigned char>(character);
  // Only bytes 0x80 to 0x9F differ from Latin-1, so each is tried by asking Windows1252ToCodePoint
  // for its character.
  for (int byte = 0x80; byte < 0xA0; ++byte)
    if (Windows1252ToCodePoint(static_cast<unsigned char>(byte)) == character) return static_cast<unsigned char>(byte);
  return '?';
}

}  // namespace

// Example: "A5" gives "1010" then "0101", that is "10100101"; "a5" gives only "0101", since lower
// case is skipped.
std::string HexToBitString(std::string_view hex) {
  std::string bits;
  bits.reserve(hex.size() * 4);
  for (const char c : hex) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0) continue;
    for (int bit = 3; bit >= 0; --bit) bits.push_back((value >> bit) & 1 ? '1' : '0');
  }
  return bits;
}

std::string Unpack7bit(std::string_view userData) {
  // Going through bits drops non-digits and any trailing half octet: 5 valid digits give 20 bits,
  // so 2 octets.
  const std::string bits = HexToBitString(userData);
  T8BitSeqS octets(bits.size() / 8);
  for (size_t i = 0; i < octets.size(); ++i) {
    for (size_t bit = 0; bit < 8; ++bit) {
      octets[i] = static_cast<uint8_t>((octets[i] << 1) | (bits[8 * i + bit] == '1'));
    }
  }
  // The count is every whole septet the octets hold, which never exceeds UnpackSeptets's limit, so
  // the result is always present.
  T7BitSeqS septets = *UnpackSeptets(octets, 0, octets.size() * 8 / 7);
  // When 7 septets are packed, the 7 spare bits of the seventh octet read back as an eighth septet
  // 0; dropping a zero at a multiple of 8 removes that fill.
  if (!septets.empty() && septets.size() % 8 == 0 && septets.back() == 0) septets.pop_back();
  return DecodeSeptets(septets);
}

std::optional<T7BitSeqS> UnpackSeptets(std::span<const uint8_t> octets, size_t first, size_t count) {
  // At most octets.size()*8/7 whole septets fit: 3 octets hold 24 bits, so 3 septets, and first 1
  // with count 3 is refused.
  if (first + count > octets.size() * 8 / 7) return std::nullopt;
  T7BitSeqS septets(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t bit = 7 * (first + k);
    const size_t index = bit / 8;
    const unsigned shift = bit % 8;
    unsigned value = octets[index] >> shift;
    // With a shift of 0 or 1 the current octet still holds at least 7 bits; from 2 up the top bits
    // come from the next octet. Bit 14 is octet 1, shift 6: 2 bits from octet 1 and 5 from octet
    // 2.
    if (shift > 1) value |= static_cast<unsigned>(octets[index + 1]) << (8 - shift);
    septets[k] = static_cast<uint8_t>(value & 0x7F);
  }
  return septets;
}

T8BitSeqS PackSeptets(std::span<const uint8_t> septets) {
  // Rounds up: 8 septets need 7 octets, 1 septet needs 1, none gives no octets.
  T8BitSeqS octets((7 * septets.size() + 7) / 8, 0);
  for (size_t k = 0; k < septets.size(); ++k) {
    const size_t bit = 7 * k;
    const size_t index = bit / 8;
    const unsigned shift = bit % 8;
    const unsigned value = septets[k] & 0x7Fu;
    // Bits shifted past the octet are cut by the cast and written into the next octet by the
    // following line: a septet at bit 7 sets the top bit of octet 0, and value >> 1 goes to octet
    // 1.
    octets[index] = static_cast<uint8_t>(octets[index] | (value << shift));
    if (shift > 1) octets[index + 1] = static_cast<uint8_t>(octets[index + 1] | (value >> (8 - shift)));
  }
  return octets;
}

std::string DecodeSeptets(std::span<const uint8_t> septets) {
  std::u32string text;
  TSeptetCursor cursor(septets);
  for (int v = cursor.NextSeptet(); v >= 0; v = cursor.NextSeptet()) {
    if (v != kGsmEscape) {
      text.push_back(kDefaultAlphabet[static_cast<size_t>(v)]);
      continue;
    }
    // The escape consumes the next septet even when it is unknown, so 27 then 99 yields a single
    // "!".
    const int e = cursor.NextSeptet();
    char32_t character = U'!';
    for (const auto& extension : kExtension) {
      if (extension.Code == e) character = extension.Character;
    }
    text.push_back(character);
  }
  return CodePointsToUtf8(text);
}

T7BitSeqS TextToSeptets(std::string_view text) {
  T7BitSeqS septets;
  septets.reserve(text.size());
  for (const char32_t cp : Utf8ToCodePoints(text)) AppendSeptets(cp, septets);
  return septets;
}

size_t Gsm7SeptetCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) count += SeptetWidth(Utf8Next(text, i));
  return count;
}

// Walks only as far as the septets reach: the text may be a whole long mail.
std::string Gsm7Left(std::string_view text, size_t maxSeptets) {
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = Utf8Next(text, i);
    // Stops before a character that would exceed the limit, so a two-septet extension character is
    // never split: "a{b" with a limit of 2 gives "a".
    if (count + SeptetWidth(cp) > maxSeptets) return kept;
    count += SeptetWidth(cp);
    AppendUtf8(kept, cp);
  }
  return std::string(text);
}

std::string GSMWriteMap(const std::string& text) {
  std::string bytes;
  for (char32_t character : Utf8ToCodePoints(text)) {
    // Letters whose GSM code differs from Latin-1 are looked up first: "é" goes out as byte 0x05,
    // not 0xE9.
    auto found = std::find_if(std::begin(kGSMMap), std::end(kGSMMap),
                              [character](const TMapEntry& entry) { return entry.character == character; });
    if (found != std::end(kGSMMap)) {
      bytes += static_cast<char>(found->gsm);
      continue;
    }
    // Extension characters have no single byte on the line, so "{" written and read back gives
    // "(".
    switch (character) {
      case U'\f': bytes += ' '; break;
      case U'[': case U'{': bytes += '('; break;
      case U']': case U'}': bytes += ')'; break;
      case U'\\': case U'|': bytes += '/'; break;
      case U'^': bytes += '\''; break;
      case U'~': bytes += '-'; break;
      case U'€': bytes += 'E'; break;
      default: bytes += static_cast<char>(ToWindows1252(character));
    }
  }
  return bytes;
}

std::string GSMReadMap(const std::string& bytes) {
  std::u32string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x80) {
      text += Windows1252ToCodePoint(byte);
      continue;
    }
    if (byte == 0x1B) {
      // The escape byte takes the next one: a letter of the extension table,
      // or else the escape byte alone with the next byte dropped.
      if (i + 1 < bytes.size()) {
        unsigned char next = static_cast<unsigned char>(bytes[++i]);
        auto found = std::find_if(kExtension.begin(), kExtension.end(),
                                  [next](const TExtension& entry) { return entry.Code == next; });
        text += found != kExtension.end() ? found->Character : U'\x1B';
      } else {
        text += U'\x1B';
      }
      continue;
    }
    auto found = std::find_if(std::begin(kGSMMap), std::end(kGSMMap),
                              [byte](const TMapEntry& entry) { return entry.gsm == byte; });
    // Bytes below 0x80 that are not in the table keep their value as the code point; 0x7B reads as
    // "ä", not "{".
    text += found != std::end(kGSMMap) ? found->character : static_cast<char32_t>(byte);
  }
  return CodePointsToUtf8(text);
}
