/*
 * Decodes SMS-DELIVER and status-report PDUs, given as hexadecimal text, into structures of
 * readable fields, and formats those structures as lines joined by CRLF. DecodeDeliver normalises
 * the PDU, SplitDeliver cuts it into segments at offsets derived from the service-centre and
 * sender lengths, the header segments are turned into text, and DecodeUserData last decodes the
 * user data by its coding scheme. Within one call these steps share FSegments, FWork, the stored
 * lengths and FLastError. A failing decode records its reason in FLastError and still hands out
 * the fields filled so far. DecodeStatusReport reads its own layout directly and checks the length
 * before each field.
 */
#include "uDmPDUMetadata.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "u7bitAlphabet.h"
#include "uBaseSwitcher.h"
#include "uUtf8.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";

// Bits 4 to 6 of the type-of-address octet pick the name: 0x91 gives index 1, "International".
std::string TypeOfNumberText(int typeOfAddress) {
  static const char* const kTexts[] = {"Unknown",    "International", "National",    "Network Specific",
                                       "Subscriber", "Alphanumeric",  "Abbreviated", "Reserved"};
  return kTexts[(typeOfAddress >> 4) & 0x07];
}

// The low four bits pick the plan: 0x91 gives 1, "ISDN/Telephone".
std::string NumberingPlanText(int typeOfAddress) {
  switch (typeOfAddress & 0x0F) {
    case 0: return "Unknown";
    case 1: return "ISDN/Telephone";
    case 3: return "Data";
    case 4: return "Telex";
    case 8: return "National";
    case 9: return "Private";
    case 10: return "ERMES";
    case 15: return "Reserved";
    // A plan value with no name gives an empty string.
    default: return "";
  }
}

// The digits swapped pair by pair, none dropped: a time stamp has no fill.
std::string SwappedPairs(std::string_view digits) {
  // "214365" becomes "123456"; an odd last digit stays where it is.
  std::string swapped(digits);
  for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  return swapped;
}

// Semi-octets swapped pair by pair, one trailing "F" (the fill) dropped.
std::string SwappedNumber(std::string_view semiOctets) {
  // "4121F3" swaps to "14123F", and dropping the fill gives "14123".
  std::string number = SwappedPairs(semiOctets);
  if (!number.empty() && number.back() == 'F') number.pop_back();
  return number;
}

// An alphanumeric address: `semiOctets` useful semi-octets of packed 7-bit text.
std::string AlphanumericNumber(std::string_view value, size_t semiOctets) {
  const auto octets = HexToOctets(value);
  if (!octets) return "";
  // Each semi-octet is four bits, so 14 semi-octets give 56 bits, 8 septets, capped by the septets
  // the octets can hold; invalid hex or a failed unpack gives an empty name.
  const auto septets = UnpackSeptets(*octets, 0, std::min(semiOctets * 4 / 7, octets->size() * 8 / 7));
  return septets ? DecodeSeptets(*septets) : "";
}

// The top two bits pick the group. In group 0, bit 5 marks a telematic entity and the low five
// bits name the protocol; in group 1, the low six bits name it. Other groups and unlisted values
// leave the fields as they were, empty after DecodeDeliver's reset.
void DescribeProtocol(int pid, TPDUMetaData& meta) {
  switch (pid >> 6) {
    case 0: {
      meta.ProtocolEntity = (pid & 0x20) ? "Telematic" : "SME to SME";
      switch (pid & 0x1F) {
        case 0: meta.Protocol = "Implicit SC specific"; break;
        case 1: meta.Protocol = "Telex"; break;
        case 2: meta.Protocol = "Group 3 telefax"; break;
        case 3: meta.Protocol = "Group 4 telefax"; break;
        case 4: meta.Protocol = "Voice telephone"; break;
        case 5: meta.Protocol = "ERMES (European Radio Message System"; break;
        case 6: meta.Protocol = "National Paging System"; break;
        case 7: meta.Protocol = "Vidiotex"; break;
        case 8: meta.Protocol = "Teletex Carrier unspecified"; break;
        case 9: meta.Protocol = "Teletex PSPDN"; break;
        case 10: meta.Protocol = "Teletex CSPDN"; break;
        case 11: meta.Protocol = "Teletex analog PSTN"; break;
        case 12: meta.Protocol = "Teletex analog ISDN"; break;
        case 13: meta.Protocol = "UIC (Universal Computer Interface)"; break;
        case 16: meta.Protocol = "A message handling facility (known to the SC)"; break;
        case 17: meta.Protocol = "Any public X.400-basaed message handling system"; break;
        case 18: meta.Protocol = "Internet Electronic Mail"; break;
        case 31: meta.Protocol = "A GSM mobile station"; break;
        default: break;
      }
      break;
    }
    case 1: {
      meta.ProtocolEntity = "N/A";
      const int type = pid & 0x3F;
      if (type == 0) meta.Protocol = "Short Message Type 0";
      if (type >= 1 && type <= 7) meta.Protocol = "Replace Short Message Type " + std::to_string(type);
      if (type == 31) meta.Protocol = "Return Call Message";
      if (type == 61) meta.Protocol = "ME Data download";
      if (type == 62) meta.Protocol = "ME De-personalization Short Message";
      if (type == 63) meta.Protocol = "SIM Data download";
      break;
    }
    default:
      break;
  }
}

// The low two bits pick the class: 0x11 gives "Class 1 (ME specific)".
std::string MessageClassText(int dcs) {
  static const char* const kTexts[] = {"Class 0 (Immediate display)", "Class 1 (ME specific)",
                                       "Class 2 (SIM specific)", "Class 3 (TE specific)"};
  return kTexts[dcs & 0x03];
}

// The high nibble picks the group: 0 to 3 general coding, 12 to 14 message waiting, 15 data coding
// and class, and every other group sets all seven fields to "Missing". CodingOf still decodes
// groups 4 to 7 by their alphabet bits.
void DescribeCoding(int dcs, TPDUMetaData& meta) {
  const int group = dcs >> 4;
  const std::string none = "None specified";
  if (group <= 3) {
    static const char* const kAlphabets[] = {"7bit default", "8bit data", "UCS2 (16bit)", "Reserved"};
    // Bit 5 marks compression, bit 4 says whether the class bits apply, and bits 2 and 3 pick the
    // alphabet: 0x08 gives UCS2.
    meta.Compression = (dcs & 0x20) ? "Text is compressed" : "Text is uncompressed";
    meta.MessageClass = (dcs & 0x10) ? MessageClassText(dcs) : "Has no message class";
    meta.Alphabet = kAlphabets[(dcs >> 2) & 0x03];
    meta.Indication = none;
    meta.MessageWaitingType = none;
    meta.StoreMessage = "Reciver specific";
    meta.CodingGroup = "General data coding indication";
  } else if (group >= 12 && group <= 14) {
    static const char* const kWaiting[] = {"Voicemail message waiting", "Fax message waiting",
                                           "Electrinic mail message waiting", "Other message waiting"};
    meta.Compression = none;
    meta.MessageClass = none;
    meta.Alphabet = "7bit default";  // also group 14, whose user data is still read as UCS2
    meta.Indication = (dcs & 0x08) ? "Set indication active" : "Set indication inactive";
    meta.MessageWaitingType = kWaiting[dcs & 0x03];
    meta.StoreMessage = group == 12 ? "Discard message" : "Store message";
    meta.CodingGroup = "Message waiting indication group";
  } else if (group == 15) {
    meta.Compression = none;
    meta.MessageClass = MessageClassText(dcs);
    meta.Alphabet = (dcs & 0x04) ? "8bit data" : "7bit default";
    meta.Indication = none;
    meta.MessageWaitingType = none;
    meta.StoreMessage = "Reciver specific";
    meta.CodingGroup = "Data coding/Message class";
  } else {
    for (std::string* field : {&meta.Compression, &meta.MessageClass, &meta.Alphabet, &meta.Indication,
                               &meta.MessageWaitingType, &meta.StoreMessage, &meta.CodingGroup}) {
      *field = "Missing";
    }
  }
}

enum class TUserDataCoding { Default7bit, Data8bit, UCS2, Compressed };

// How the user data is written, as the coding groups define it; reserved
// alphabets and groups are read as the default alphabet.
TUserDataCoding CodingOf(int dcs) {
  const int group = dcs >> 4;
  if (group <= 7) {
    if (dcs & 0x20) return TUserDataCoding::Compressed;
    const int alphabet = (dcs >> 2) & 0x03;
    if (alphabet == 1) return TUserDataCoding::Data8bit;
    if (alphabet == 2) return TUserDataCoding::UCS2;
    return TUserDataCoding::Default7bit;
  }
  if (group == 14) return TUserDataCoding::UCS2;
  if (group == 15 && (dcs & 0x04)) return TUserDataCoding::Data8bit;
  return TUserDataCoding::Default7bit;
}

// UTF-16 big-endian text; a lone surrogate becomes U+FFFD.
std::string Ucs2Text(std::span<const uint8_t> octets) {
  std::u32string text;
  for (size_t i = 0; i + 1 < octets.size(); i += 2) {
    const char32_t unit = static_cast<char32_t>(octets[i] << 8 | octets[i + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < octets.size()) {
      const char32_t low = static_cast<char32_t>(octets[i + 2] << 8 | octets[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    text.push_back(unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
  }
  return CodePointsToUtf8(text);
}

// "DD-MM-YY hh:mm:ss GMT " and the zone in quarter hours, from 14 swapped digits.
std::string DeliverTimestamp(std::string_view scts) {
  std::string d = SwappedPairs(scts.substr(0, 12));
  std::string text = d.substr(4, 2) + "-" + d.substr(2, 2) + "-" + d.substr(0, 2) + " " + d.substr(6, 2) + ":" +
                     d.substr(8, 2) + ":" + d.substr(10, 2) + " GMT ";
  const int z1 = HexDigitValue(scts[13]);
  const int z2 = HexDigitValue(scts[12]);
  const int quarters = 10 * (z1 & 0x07) + z2;
  if (quarters != 0) text += std::string((z1 & 0x08) ? "-" : "+") + " " + std::to_string(quarters) + " (one unit is 15 min)";
  return text;
}

// "20YY-MM-DD hh:mm:ss" from 14 swapped digits; the zone is not shown.
std::string ReportTimestamp(std::string_view scts) {
  std::string d = SwappedPairs(scts.substr(0, 12));
  return "20" + d.substr(0, 2) + "-" + d.substr(2, 2) + "-" + d.substr(4, 2) + " " + d.substr(6, 2) + ":" +
         d.substr(8, 2) + ":" + d.substr(10, 2);
}

std::string YesNo(int octet, int bit, const char* yes, const char* no) { return (octet >> bit) & 1 ? yes : no; }

// The PDU in upper case, or nothing when it is not whole octets of hexadecimal digits.
std::optional<std::string> NormalisedPdu(std::string_view pdu) {
  if (pdu.size() % 2 != 0) return std::nullopt;
  std::string upper(pdu);
  for (char& c : upper) {
    if (HexDigitValue(c) < 0) return std::nullopt;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return upper;
}

// The lines are joined with no CRLF after the last; no lines give an empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += kCrLf;
    text += line;
  }
  return text;
}

}  // namespace

// Returns false so that a caller can write return Fail(...).
bool TDmPDUMetaData::Fail(std::string reason) {
  FLastError = std::move(reason);
  return false;
}

// Offsets are in hex digits: the service-centre length l at 0 (its type octet included), the first
// octet at 2l+2, the sender digit count at 2l+4, the sender type and n semi-octets (rounded up to
// even) from 2l+6, PID at 2l+8+n, DCS at 2l+10+n, the 14 stamp digits at 2l+12+n, the user data
// length at 2l+26+n and the data at 2l+28+n. With l = 7 and 11 sender digits, n is 12 and the
// length sits at 52.
bool TDmPDUMetaData::SplitDeliver(std::string_view pdu) {
  // The segments are reset first, so a failed split leaves none from an earlier PDU.
  FSegments = {};
  const int smscLength = HexOctetAt(pdu, 0);
  if (smscLength < 0) return Fail("PDU has no service-centre length");
  const size_t l = static_cast<size_t>(smscLength);
  const int senderDigits = HexOctetAt(pdu, 2 * l + 4);
  if (senderDigits < 0) return Fail("PDU ends before the sender's address length");
  const size_t n = static_cast<size_t>(senderDigits) + (senderDigits & 1);
  const int userDataLength = HexOctetAt(pdu, 2 * l + 26 + n);
  if (userDataLength < 0) return Fail("PDU ends before the user data length");
  FSMSCLength = l;
  FSenderSemiOctets = n;
  FUserDataLength = static_cast<size_t>(userDataLength);
  FSegments.SMSC = pdu.substr(2, 2 * l);
  FSegments.FirstOctet = pdu.substr(2 * l + 2, 2);
  FSegments.SenderAddress = pdu.substr(2 * l + 6, n + 2);
  FSegments.PID = pdu.substr(2 * l + 8 + n, 2);
  FSegments.DCS = pdu.substr(2 * l + 10 + n, 2);
  FSegments.SCTS = pdu.substr(2 * l + 12 + n, 14);
  // Only the three length octets are checked; reading the last of them puts the data's start
  // within the PDU, and data shorter than its length is caught in DecodeUserData.
  FSegments.UserData = pdu.substr(2 * l + 28 + n, 2 * FUserDataLength);
  return true;
}

// The lambda lets each step fail with an early return while meta still receives FWork, as filled
// up to that point.
bool TDmPDUMetaData::DecodeDeliver(std::string_view pdu, TPDUMetaData& meta) {
  FWork = {};
  FLastError.clear();
  const bool ok = [&] {
    const auto upper = NormalisedPdu(pdu);
    if (!upper) return Fail("PDU is not whole octets of hexadecimal digits");
    if (!SplitDeliver(*upper)) return false;

    // With a length of 0 there is no centre, and its fields stay empty; otherwise the segment's
    // first octet is the type and the rest the digits.
    if (FSMSCLength > 0) {
      const int type = HexOctetAt(FSegments.SMSC, 0);
      FWork.SMSCTypeOfNumber = TypeOfNumberText(type);
      FWork.SMSCNumberingPlan = NumberingPlanText(type);
      FWork.SMSCNumber = SwappedNumber(std::string_view(FSegments.SMSC).substr(2));
    }

    const int first = HexOctetAt(FSegments.FirstOctet, 0);
    FWork.ReplyPath = YesNo(first, 7, "YES", "NO");
    FWork.UserDataHeader = YesNo(first, 6, "YES", "NO");
    FWork.StatusReportRequested = YesNo(first, 5, "YES", "NO");
    // A set bit 2 means no more messages wait, hence the answers in reverse order.
    FWork.MoreMessagesWaiting = YesNo(first, 2, "NO", "YES");
    FWork.MessageType = "SMS DELIVER";

    const int senderType = HexOctetAt(FSegments.SenderAddress, 0);
    const std::string_view senderValue = std::string_view(FSegments.SenderAddress).substr(2);
    FWork.SenderTypeOfNumber = TypeOfNumberText(senderType);
    FWork.SenderNumberingPlan = NumberingPlanText(senderType);
    // The count is read again unrounded, because an alphanumeric address (type 5) needs the number
    // of useful semi-octets, not the rounded n.
    const int senderDigits = HexOctetAt(*upper, 2 * FSMSCLength + 4);
    FWork.SenderNumber = ((senderType >> 4) & 0x07) == 5
                             ? AlphanumericNumber(senderValue, static_cast<size_t>(senderDigits))
                             : SwappedNumber(senderValue);

    DescribeProtocol(HexOctetAt(FSegments.PID, 0), FWork);
    DescribeCoding(HexOctetAt(FSegments.DCS, 0), FWork);
    FWork.ServiceCenterTimestamp = DeliverTimestamp(FSegments.SCTS);
    return DecodeUserData();
  }();
  meta = FWork;
  return ok;
}

// The segment starts at an even offset of the normalised PDU and has an even length, so it always
// converts to octets.
bool TDmPDUMetaData::DecodeUserData() {
  const std::vector<uint8_t> octets = *HexToOctets(FSegments.UserData);
  const TUserDataCoding coding = CodingOf(HexOctetAt(FSegments.DCS, 0));
  const size_t length = FUserDataLength;
  size_t headerOctets = 0;
  // Bit 6 of the first octet marks a header, whose first octet is its own length: a first octet of
  // 5 makes a header of 6 octets.
  if (HexOctetAt(FSegments.FirstOctet, 0) & 0x40) {
    if (octets.empty()) return Fail("user data header is missing");
    headerOctets = size_t{octets[0]} + 1;
  }

  if (coding == TUserDataCoding::Compressed) return Fail("compressed user data cannot be read");
  // Here the length counts septets: 160 septets need (1120 + 7) / 8 = 140 octets. A 6-octet header
  // spans 48 bits, (48 + 6) / 7 = 7 septets with its fill, so the text starts at septet 7.
  if (coding == TUserDataCoding::Default7bit) {
    if (octets.size() < (7 * length + 7) / 8) return Fail("user data is shorter than its length says");
    const size_t headerSeptets = (8 * headerOctets + 6) / 7;
    if (headerSeptets > length) return Fail("user data header is longer than the user data");
    FWork.UserDataText = DecodeSeptets(*UnpackSeptets(octets, headerSeptets, length - headerSeptets));
    return true;
  }

  // In 8-bit and UCS2 data the length counts octets, and the header is part of it.
  if (octets.size() < length) return Fail("user data is shorter than its length says");
  if (headerOctets > length) return Fail("user data header is longer than the user data");
  const std::span<const uint8_t> data = std::span(octets).subspan(headerOctets, length - headerOctets);
  if (coding == TUserDataCoding::UCS2) {
    if (data.size() % 2 != 0) return Fail("UCS2 user data has an odd number of octets");
    FWork.UserDataText = Ucs2Text(data);
    return true;
  }
  // 8-bit data is binary, not text: kept whole as its hexadecimal digits.
  for (const uint8_t octet : data) FWork.UserDataText += OctetToHex(octet);
  // Each octet becomes two hex digits in UserDataText.
  return true;
}

// Each field's octets are checked before it is read, so a short PDU fills the fields up to where
// it ends and then fails. From p, after the centre, the layout is: first octet, reference at p+2,
// recipient digit count at p+4, type at p+6, number at p+8, the two stamps at p+8+r and p+22+r,
// and the status at p+36+r.
bool TDmPDUMetaData::DecodeStatusReport(std::string_view pdu, TPDUStatusReport& report) {
  report = {};
  FLastError.clear();
  const auto upper = NormalisedPdu(pdu);
  if (!upper) return Fail("PDU is not whole octets of hexadecimal digits");
  const std::string_view text = *upper;
  const auto truncated = [this] { return Fail("status report ends before its delivery status"); };

  const int smscLength = HexOctetAt(text, 0);
  if (smscLength < 0) return truncated();
  size_t p = 2;
  // With l = 7, the type is at 2, the number takes the 12 digits from 4, and the first octet is at
  // p = 16.
  if (smscLength > 0) {
    const size_t l = static_cast<size_t>(smscLength);
    const int type = HexOctetAt(text, 2);
    if (type < 0 || text.size() < 2 * l + 2) return truncated();
    report.SMSCTypeOfNumber = TypeOfNumberText(type);
    report.SMSCNumberingPlan = NumberingPlanText(type);
    report.SMSCNumber = SwappedNumber(text.substr(4, 2 * l - 2));
    p = 2 * l + 2;
  }

  const int first = HexOctetAt(text, p);
  if (first < 0) return truncated();
  report.MoreMessagesWaiting = YesNo(first, 2, "No", "Yes");
  // The low two bits of the first octet give the message type.
  static const char* const kTypes[] = {"SMS Deliver", "SMS Submit", "SMS Status Report", "Unknown (11)"};
  report.MessageType = kTypes[first & 0x03];

  const int reference = HexOctetAt(text, p + 2);
  if (reference < 0) return truncated();
  report.MessageReference = std::to_string(reference);

  const int digits = HexOctetAt(text, p + 4);
  const int type = HexOctetAt(text, p + 6);
  if (digits < 0 || type < 0) return truncated();
  report.RecipientTypeOfNumber = TypeOfNumberText(type);
  report.RecipientNumberingPlan = NumberingPlanText(type);
  // An odd digit count is rounded up to take its fill: 11 digits read 12.
  const size_t r = static_cast<size_t>(digits) + (digits & 1);
  if (text.size() < p + 8 + r) return truncated();
  report.RecipientNumber = SwappedNumber(text.substr(p + 8, r));

  if (text.size() < p + 22 + r) return truncated();
  report.ServiceCenterTimestamp = ReportTimestamp(text.substr(p + 8 + r, 14));
  if (text.size() < p + 36 + r) return truncated();
  report.DischargeTime = ReportTimestamp(text.substr(p + 22 + r, 14));

  const int status = HexOctetAt(text, p + 36 + r);
  if (status < 0) return truncated();
  const std::string statusDigits(text.substr(p + 36 + r, 2));
  // Only 0 has a name; 0x30 gives "Unknown Status (30)" and the class Temporary. The bands are
  // below 0x20 completed, 0x20 to 0x3F temporary, 0x40 to 0x7F permanent failure, and 0x80 up
  // unknown.
  report.DeliveryStatus = status == 0 ? "Transaction Completed" : "Unknown Status (" + statusDigits + ")";
  report.DeliveryStatusClass = status < 0x20   ? TDeliveryStatusClass::Completed
                               : status < 0x40 ? TDeliveryStatusClass::Temporary
                               : status < 0x80 ? TDeliveryStatusClass::PermanentFailure
                                               : TDeliveryStatusClass::Unknown;
  return true;
}

// One labelled line per field, in a fixed order; empty fields are listed too.
std::string TDmPDUMetaData::DescribeDeliver(const TPDUMetaData& meta) {
  return JoinLines({
      "Delivered from SMSC number: " + meta.SMSCNumber,
      "Type of SMSC number: " + meta.SMSCTypeOfNumber,
      "Network protocol identifier: " + meta.SMSCNumberingPlan,
      "Message type: " + meta.MessageType,
      "Message waiting in SC: " + meta.MoreMessagesWaiting,
      "Requested status report: " + meta.StatusReportRequested,
      "User data header: " + meta.UserDataHeader,
      "Reply path: " + meta.ReplyPath,
      "Sender number: " + meta.SenderNumber,
      "Type of sender number: " + meta.SenderTypeOfNumber,
      "Network protocol identifier: " + meta.SenderNumberingPlan,
      "Message entities: " + meta.ProtocolEntity,
      "Protocol: " + meta.Protocol,
      "Coding scheme: " + meta.CodingGroup,
      "Store message: " + meta.StoreMessage,
      "Message class: " + meta.MessageClass,
      "Indication: " + meta.Indication,
      "Type of message waiting: " + meta.MessageWaitingType,
      "Alphabet: " + meta.Alphabet,
      "Service center timestamp: " + meta.ServiceCenterTimestamp,
      "User data: " + meta.UserDataText,
  });
}

std::string TDmPDUMetaData::DescribeStatusReport(const TPDUStatusReport& report) {
  std::vector<std::string> lines = {
      "Message Type: " + report.MessageType,
      "More Messages Waiting in SC: " + report.MoreMessagesWaiting,
      "Message Reference: " + report.MessageReference,
      "Receipient Address Number: " + report.RecipientNumber,
      "Receipient Type of Number: " + report.RecipientTypeOfNumber,
      "Receipient Network Plan Identification: " + report.RecipientNumberingPlan,
  };
  // The centre lines appear only when a centre number was decoded; the recipient, the stamps and
  // the status are always listed.
  if (!report.SMSCNumber.empty()) {
    lines.push_back("SMSC Address Number: " + report.SMSCNumber);
    lines.push_back("SMSC Type of Number: " + report.SMSCTypeOfNumber);
    lines.push_back("SMSC Network Plan Identification: " + report.SMSCNumberingPlan);
  }
  lines.push_back("SMSC Timestamp: " + report.ServiceCenterTimestamp);
  lines.push_back("Discharge Time: " + report.DischargeTime);
  lines.push_back("Message Status: " + report.DeliveryStatus);
  return JoinLines(lines);
}
