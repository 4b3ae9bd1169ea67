#pragma once
// The one boundary between UTF-8 text and code points. Inside the programs text
// is UTF-8; wherever a rule counts or maps characters, it works on code points.

#include <string>
#include <string_view>

// Decodes UTF-8. A byte that does not start a valid sequence (a stray
// continuation byte, an overlong form, a surrogate, a truncated sequence)
// becomes U+FFFD, so the result always has one entry per character read.
std::u32string Utf8ToCodePoints(std::string_view text);

// The character at text[i], decoded as Utf8ToCodePoints does; i moves past it.
// For walking a long text without a code point copy of all of it.
char32_t Utf8Next(std::string_view text, size_t& i);

// Encodes code points as UTF-8; values that are not scalar values become U+FFFD.
std::string CodePointsToUtf8(std::u32string_view text);
std::string CodePointToUtf8(char32_t cp);
// Appends one code point's UTF-8 to out.
void AppendUtf8(std::string& out, char32_t cp);

// True when the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Number of characters (code points) in a UTF-8 text.
size_t Utf8Length(std::string_view text);

// The byte offset just past the first `count` characters (the text's size
// when it has fewer).
size_t Utf8Advance(std::string_view text, size_t count);
// The first `count` characters of a UTF-8 text (the whole text when shorter).
std::string Utf8Left(std::string_view text, size_t count);

// Windows-1252 bytes to UTF-8. The five bytes that code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same value.
std::string Windows1252ToUtf8(std::string_view bytes);

// The code point a Windows-1252 byte stands for.
char32_t Windows1252ToCodePoint(unsigned char byte);
