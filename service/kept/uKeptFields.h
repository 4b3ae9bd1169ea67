#pragma once
// Reading the fields of a record kept under run/: a record is fields split by
// single blanks, and each field is taken only as the text its writer makes,
// within the range its writer can give it. Anything else is damage.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kept {

// The fields of a record split at each blank; an empty field (two blanks, a
// blank at either end) stays in, so such a record is refused by its reader.
inline std::vector<std::string_view> Fields(std::string_view Record) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t blank = Record.find(' ');
    fields.push_back(Record.substr(0, blank));
    if (blank == std::string_view::npos) return fields;
    Record.remove_prefix(blank + 1);
  }
}

// A whole number as std::to_string writes it (no "+", no leading zeros, no
// blanks) within [Min, Max]; nothing otherwise.
inline std::optional<std::int64_t> Number(std::string_view Text, std::int64_t Min, std::int64_t Max) {
  if (Text.empty() || Text.size() > 20) return std::nullopt;
  const std::string_view digits = Text.front() == '-' ? Text.substr(1) : Text;
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0') || Text == "-0") return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (error != std::errc() || end != Text.data() + Text.size() || value < Min || value > Max) return std::nullopt;
  return value;
}

// A 32-bit number within [Min, Max] (by default, any).
inline std::optional<std::int32_t> Int32(std::string_view Text, std::int32_t Min = INT32_MIN,
                                         std::int32_t Max = INT32_MAX) {
  const auto value = Number(Text, Min, Max);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// Hexadecimal digits, at least one, of either case.
inline bool IsHex(std::string_view Text) {
  if (Text.empty()) return false;
  for (const char c : Text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace kept
