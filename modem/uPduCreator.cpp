/*
 * Builds the parts of an SMS-SUBMIT PDU as hexadecimal text: each setter turns its arguments into
 * one octet or field through small index tables and bit helpers and stores it in its own member of
 * FPDU. SetFirstOctet must come before SetAddresses, which copies the current FirstOctet into
 * Header. Any index or code outside its range falls back to 0 through InRange, so no argument can
 * read past a table.
 */
#include "uPduCreator.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "u7bitAlphabet.h"
#include "uBaseSwitcher.h"

namespace {

// TP-PID low bits for format 0 (five bits) and for other formats (six bits).
constexpr std::array<uint8_t, 17> kPidFormat0 = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09,
                                                 0x0A, 0x0B, 0x0C, 0x0D, 0x10, 0x11, 0x12, 0x1F};
constexpr std::array<uint8_t, 12> kPidOther = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                               0x06, 0x07, 0x1F, 0x3D, 0x3E, 0x3F};

// Numbering-plan bits by argument 0..7.
constexpr std::array<uint8_t, 8> kNumberingPlan = {0x0, 0x1, 0x3, 0x4, 0x8, 0x9, 0xA, 0xF};

// Validity-period-format bits (4-3) by argument 0..3.
constexpr std::array<uint8_t, 4> kValidityFormat = {0x00, 0x10, 0x08, 0x18};

constexpr size_t kMaxAddressDigits = 20;

int InRange(int value, int last) { return value >= 0 && value <= last ? value : 0; }

template <size_t N>
uint8_t FromTable(const std::array<uint8_t, N>& table, int index) {
  // N - 1 is the last valid index, so an index outside the table reads entry 0.
  return table[static_cast<size_t>(InRange(index, static_cast<int>(N) - 1))];
}

uint8_t Bit(bool set, int bit) { return static_cast<uint8_t>(set ? 1u << bit : 0u); }

uint8_t TypeOfAddress(int typeOfNumber, int numberingPlan) {
  // Shift binds tighter than |, so the type of number lands in bits 6-4 under the fixed top bit:
  // type 1 and plan 1 give 0x80 | 0x10 | 0x1 = 0x91.
  return static_cast<uint8_t>(0x80 | InRange(typeOfNumber, 7) << 4 | FromTable(kNumberingPlan, numberingPlan));
}

bool DigitsOnly(std::string_view number) {
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits as swapped semi-octets, an "F" filling an odd count: 451234567 gives 54214365F7.
std::string SemiOctets(std::string_view digits) {
  std::string padded(digits);
  if (padded.size() % 2 != 0) padded.push_back('F');
  for (size_t i = 0; i < padded.size(); i += 2) std::swap(padded[i], padded[i + 1]);
  return padded;
}

}  // namespace

void TPduCreator::SetFirstOctet(int replyPath, int userDataHeader, int validityPeriodFormat,
                                int statusReportRequest, int rejectDuplicates) {
  // The fixed low bits 01 mark the octet as SMS-SUBMIT; all flags 0 with validity format 1 give
  // 0x10 | 0x01 = 0x11.
  const uint8_t octet = Bit(replyPath == 1, 7) | Bit(userDataHeader == 1, 6) | Bit(statusReportRequest == 1, 5) |
                        FromTable(kValidityFormat, validityPeriodFormat) | Bit(rejectDuplicates == 1, 2) | 0x01;
  FPDU.FirstOctet = OctetToHex(octet);
}

void TPduCreator::SetPID(int format, int interworking, int index) {
  // Format 0 with interworking 1 and index 0 gives 0x20; format 1 with index 0 gives 0x40.
  const uint8_t octet = format != 0 ? static_cast<uint8_t>(0x40 | FromTable(kPidOther, index))
                                    : static_cast<uint8_t>(Bit(interworking != 0, 5) | FromTable(kPidFormat0, index));
  FPDU.PID = OctetToHex(octet);
}

void TPduCreator::SetDCS(int codingGroup, int alphabet, int messageClass, int indicationType, bool compressed,
                         bool indicationActive, bool hasMessageClass, bool ucs2Store, bool store) {
  uint8_t octet = 0;
  switch (codingGroup) {
    case 1:
      // Only this group reads store and ucs2Store; they choose the high nibble, and the indication
      // bits fill the low four.
      octet = !store ? 0xC0 : ucs2Store ? 0xE0 : 0xD0;
      octet |= Bit(indicationActive, 3) | static_cast<uint8_t>(InRange(indicationType, 3));
      break;
    case 2:
      // Alphabet 1 with class 1 gives 0xF0 | 0x04 | 0x01 = 0xF5.
      octet = 0xF0 | Bit(InRange(alphabet, 1) == 1, 2) | static_cast<uint8_t>(InRange(messageClass, 3));
      break;
    default:
      octet = Bit(compressed, 5) | Bit(hasMessageClass, 4) | static_cast<uint8_t>(InRange(alphabet, 2) << 2);
      if (hasMessageClass) octet |= static_cast<uint8_t>(InRange(messageClass, 3));
      break;
  }
  FPDU.DCS = OctetToHex(octet);
}

bool TPduCreator::SetAddresses(std::string_view destination, std::string_view serviceCentre,
                               int destinationTypeOfNumber, int destinationNumberingPlan,
                               int serviceCentreTypeOfNumber, int serviceCentreNumberingPlan) {
  // Checked before anything is built, so a refused call leaves Header and FSMSCOctets as they
  // were.
  if (destination.empty() || destination.size() > kMaxAddressDigits || serviceCentre.size() > kMaxAddressDigits ||
      !DigitsOnly(destination) || !DigitsOnly(serviceCentre)) {
    return false;
  }
  std::string smsc = "00";
  if (!serviceCentre.empty()) {
    const std::string semiOctets = SemiOctets(serviceCentre);
    // The length octet counts the type-of-address octet plus the digit octets: an 11-digit centre
    // pads to 12 semi-octets, 6 octets, so the length is 7.
    smsc = OctetToHex(static_cast<uint8_t>(1 + semiOctets.size() / 2)) +
           OctetToHex(TypeOfAddress(serviceCentreTypeOfNumber, serviceCentreNumberingPlan)) + semiOctets;
  }
  // Two hex digits per octet; the "00" of an empty centre counts as one.
  FSMSCOctets = static_cast<int>(smsc.size() / 2);
  // Unlike the centre's, this length octet counts digits, not octets; the "00" after the first
  // octet is TP-MR.
  FPDU.Header = smsc + FPDU.FirstOctet + "00" + OctetToHex(static_cast<uint8_t>(destination.size())) +
                OctetToHex(TypeOfAddress(destinationTypeOfNumber, destinationNumberingPlan)) +
                SemiOctets(destination);
  return true;
}

bool TPduCreator::SetUserData(std::string_view text) {
  const T7BitSeqS septets = TextToSeptets(text);
  // 160 septets pass and 161 are refused; emptying UserData keeps an earlier text from staying
  // behind.
  if (septets.size() > kMaxSeptets) {
    FPDU.UserData.clear();
    return false;
  }
  // TP-UDL counts septets, not the packed octets that follow it.
  std::string userData = OctetToHex(static_cast<uint8_t>(septets.size()));
  for (const uint8_t octet : PackSeptets(septets)) userData += OctetToHex(octet);
  FPDU.UserData = std::move(userData);
  return true;
}
