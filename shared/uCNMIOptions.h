#pragma once
// The modem's new-message-indication values (the five of "AT+CNMI": mode, mt,
// bm, ds, bfr) as the console offers them: the supported digits read from the
// modem's answer to "AT+CNMI=?", the current values read from its answer to
// "AT+CNMI?", and the item and help texts of each digit. Pure functions of
// their inputs; any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The five values, in the order of the modem command.
enum class TCNMIValue : std::size_t { Mode = 0, Mt = 1, Bm = 2, Ds = 3, Bfr = 4 };
inline constexpr std::size_t kCNMIValueCount = 5;

// The supported digits of each value, as a string of single digits ("012").
struct TCNMIOptions {
  std::string Mode, Mt, Bm, Ds, Bfr;

  std::string& operator[](TCNMIValue value);
  const std::string& operator[](TCNMIValue value) const;
  bool operator==(const TCNMIOptions&) const = default;
};

// The chosen values, each the first character of its list's shown item (empty
// when the list shows none).
struct TAlteredSettings {
  std::string Mode, Mt, Bm, Ds, Bfr;

  std::string& operator[](TCNMIValue value);
  const std::string& operator[](TCNMIValue value) const;
  bool operator==(const TAlteredSettings&) const = default;
};

// One help text per supported digit of a value, in the order of its option
// string.
using TAllowedModes = std::vector<std::string>;
using TAllowedMt = std::vector<std::string>;
using TAllowedBm = std::vector<std::string>;
using TAllowedDs = std::vector<std::string>;
using TAllowedBfr = std::vector<std::string>;

// The current values, mode to bfr.
using TCNMICurrentValues = std::array<int, kCNMIValueCount>;

// The digits one parenthesised group lists: "(0-2)" gives "012", "(0,1)" gives
// "01", "(3-1)" gives "". Only single digits are read; a digit followed by
// anything but ")", "," or "-" adds nothing.
std::string ExpandOptionList(std::string_view group);

// The five groups of an "AT+CNMI=?" answer (from the blank after the colon on,
// e.g. " (0-2),(0-3),(0,2),(0-2),(0,1)"), each expanded; a group that is not
// there gives an empty string.
TCNMIOptions ParseOptions(std::string_view options);

// The first five decimal digits of an "AT+CNMI?" answer from its second
// character on (its first is the blank after the colon) into mode to bfr; a
// value with no digit keeps what `values` held.
void ParseCurrentSettings(std::string_view settings, TCNMICurrentValues& values);

// The list item of a digit ("2: TA-TE Is Reserved" for mode 2), or "" when the
// digit has none.
std::string CNMIItemText(TCNMIValue value, char digit);

// The help text of a digit, or "" when the digit has none.
std::string CNMIHelpText(TCNMIValue value, char digit);

// The help panel's header for a value ("Settings Legend For Mode").
std::string CNMIHelpHeader(TCNMIValue value);

// The general help of the dialog.
inline constexpr const char* kCNMIGeneralHelpHeader = "Modem Message Indication Settings";
extern const char* const kCNMIGeneralHelpText;

// The chosen values joined by ",", mode to bfr: the text "AT+CNMI=" takes.
std::string JoinAlteredSettings(const TAlteredSettings& settings);

// The help entries of a value's supported digits: each digit's help text, or
// the digit itself when it has none.
std::vector<std::string> CNMIHelpArray(TCNMIValue value, std::string_view digits);
