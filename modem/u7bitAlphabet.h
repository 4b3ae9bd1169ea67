#pragma once
// The GSM 7-bit default alphabet with its extension table: text to septets and
// back, septets packed into octets and back, and the character maps of the
// modem's serial line. Text is UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using T7BitSeqS = std::vector<uint8_t>;  // septet values, 0 to 127
using T8BitSeqS = std::vector<uint8_t>;  // octets

// Escape septet: the septet after it is read in the extension table.
inline constexpr uint8_t kGsmEscape = 27;

// Bits of hexadecimal text, most significant first, four for each upper-case
// digit "0"-"9", "A"-"F"; every other character (lower case too) is skipped.
std::string HexToBitString(std::string_view hex);

// Text of hexadecimal user data whose septet count is not known: every whole
// septet of the octets is read, and a last zero septet ending a multiple of 8
// is taken for fill (so a text of 8, 16... septets ending in "@" loses it).
// Callers that know TP-UDL use UnpackSeptets with the count instead.
std::string Unpack7bit(std::string_view userData);

// Septets first..first+count-1 of octets packed least significant bit first;
// empty when the octets do not hold them all.
std::optional<T7BitSeqS> UnpackSeptets(std::span<const uint8_t> octets, size_t first, size_t count);

// Septets packed least significant bit first into (7n + 7) / 8 octets, the
// unused high bits of the last octet 0.
T8BitSeqS PackSeptets(std::span<const uint8_t> septets);

// Text of septets. An escape followed by a septet the extension table lacks,
// or by nothing, gives "!"; the ten Greek capitals give their Latin look-alike
// or "?".
std::string DecodeSeptets(std::span<const uint8_t> septets);

// Septets of a text. Characters of the extension table take two (escape and
// code); a character the alphabet lacks is replaced by a look-alike (accents
// dropped, a tab as a blank) or else by "?", so every character gives one or two.
T7BitSeqS TextToSeptets(std::string_view text);

// Septets the text needs: TextToSeptets(text).size() without building them.
size_t Gsm7SeptetCount(std::string_view text);

// The longest beginning of the text that needs at most maxSeptets septets;
// a character of the extension table is never cut in half.
std::string Gsm7Left(std::string_view text, size_t maxSeptets);

// The serial character maps between the programs' text (UTF-8) and the bytes
// on the modem's line (GSM default alphabet for the letters it holds, else
// Windows-1252). Characters of the extension table are written as look-alikes.
std::string GSMWriteMap(const std::string& text);
// Maps one complete line of received bytes; an escape byte takes the next one
// as a letter of the extension table.
std::string GSMReadMap(const std::string& bytes);
