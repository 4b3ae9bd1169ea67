/*
 * Decodes and encodes UTF-8. Every decoding function here walks the text with NextCodePoint, so
 * they agree on where characters start and on how malformed bytes count, and every encoding goes
 * through AppendUtf8. A malformed sequence costs exactly one byte and yields U+FFFD, so each walk
 * always moves forward.
 */
#include "uUtf8.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Scalar values: at most U+10FFFF and outside the surrogates D800–DFFF.
bool IsScalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Reads one character at text[i]; advances i past it. Returns kReplacement and
// advances one byte when the sequence is not valid.
char32_t NextCodePoint(std::string_view text, size_t& i, bool& valid) {
  // Callers keep i below text.size(); every loop here checks that before calling.
  const auto b0 = static_cast<unsigned char>(text[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // The lead byte fixes the length, and minimum rejects overlong forms: C0 AF builds 0x2F, below
  // 0x80, so it gives U+FFFD and AF then becomes a second one.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    valid = false;
    return kReplacement;
  }
  // Too few bytes left: "\xC3" alone gives one U+FFFD.
  if (i + length > text.size()) {
    ++i;
    valid = false;
    return kReplacement;
  }
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      valid = false;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // ED A0 80 builds 0xD800, a surrogate, so one U+FFFD; A0 and 80 then each become one too.
  if (cp < minimum || !IsScalar(cp)) {
    ++i;
    valid = false;
    return kReplacement;
  }
  i += length;
  return cp;
}

}  // namespace

std::u32string Utf8ToCodePoints(std::string_view text) {
  std::u32string out;
  // No text has more characters than bytes.
  out.reserve(text.size());
  bool valid = true;
  for (size_t i = 0; i < text.size();) out.push_back(NextCodePoint(text, i, valid));
  return out;
}

char32_t Utf8Next(std::string_view text, size_t& i) {
  bool valid = true;
  return NextCodePoint(text, i, valid);
}

std::string CodePointToUtf8(char32_t cp) {
  std::string out;
  AppendUtf8(out, cp);
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Non-scalar input becomes U+FFFD, so the output is always well-formed.
  if (!IsScalar(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string CodePointsToUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) AppendUtf8(out, cp);
  return out;
}

bool IsValidUtf8(std::string_view text) {
  bool valid = true;
  for (size_t i = 0; i < text.size();) {
    NextCodePoint(text, i, valid);
    if (!valid) return false;
  }
  return true;
}

size_t Utf8Length(std::string_view text) {
  size_t count = 0;
  bool valid = true;
  // Each call consumes at least one byte and counts one character, malformed bytes included.
  for (size_t i = 0; i < text.size(); ++count) NextCodePoint(text, i, valid);
  return count;
}

size_t Utf8Advance(std::string_view text, size_t count) {
  size_t i = 0;
  bool valid = true;
  // Stops on a character boundary: for "a\xC3\xA9…" and count 2 it returns 3.
  for (size_t n = 0; n < count && i < text.size(); ++n) NextCodePoint(text, i, valid);
  return i;
}

std::string Utf8Left(std::string_view text, size_t count) {
  return std::string(text.substr(0, Utf8Advance(text, count)));
}

char32_t Windows1252ToCodePoint(unsigned char byte) {
  static constexpr char32_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  // Only 0x80–0x9F differ from Latin-1; every other byte is its own code point.
  if (byte >= 0x80 && byte < 0xA0) return kHigh[byte - 0x80];
  return byte;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) out += CodePointToUtf8(Windows1252ToCodePoint(static_cast<unsigned char>(c)));
  return out;
}
