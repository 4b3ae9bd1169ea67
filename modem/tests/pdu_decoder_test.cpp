/*
 * Checks the decoder that turns hexadecimal SMS-DELIVER and status-report PDUs into records of
 * readable strings. DecodeDeliver and DecodeStatusReport fill a caller's record and return false
 * with a reason in LastError on bad input. One decoder is reused across calls, so several tests
 * also show that a failed call leaves no earlier content behind. The static DescribeDeliver and
 * DescribeStatusReport render a record as CRLF-separated label lines. The tests cover the lookup
 * tables, truncation at each length, a file of captured network PDUs, and a round trip through the
 * builder's packing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "uDmPDUMetadata.h"
#include "uPduCreator.h"

namespace {

// kDeliver opens with a 14-character centre block; the first test reads it as centre 4540590000,
// sender 4512345678 and the text Hello.
constexpr const char* kDeliver = "06915404950000040A91542143658700005021423154004005C8329BFD06";
// The status report to the same recipient, carrying message reference 42 and a completed status.
constexpr const char* kReport = "06915404950000062A0A915421436587502142315400405021423174004000";

// An SMS-DELIVER without service centre from sender 4512345678.
std::string Deliver(const std::string& pid, const std::string& dcs, const std::string& userData,
                    const std::string& firstOctet = "04", const std::string& scts = "50214231540040") {
  // The leading 00 gives an empty centre block, and every other field sits at a fixed place, so a
  // test can change one field at a time.
  return "00" + firstOctet + "0A915421436587" + pid + dcs + scts + userData;
}

// Starts at one, so a text without any CRLF counts as one line.
size_t LineCount(const std::string& text) {
  size_t lines = 1;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  return lines;
}

}  // namespace

TEST(PduDecoder, DecodesTheDeliverExample) {
  TDmPDUMetaData decoder;
  TPDUMetaData meta;
  ASSERT_TRUE(decoder.DecodeDeliver(kDeliver, meta)) << decoder.LastError();
  EXPECT_EQ(meta.SMSCNumber, "4540590000");
  EXPECT_EQ(meta.SMSCTypeOfNumber, "International");
  EXPECT_EQ(meta.SMSCNumberingPlan, "ISDN/Telephone");
  EXPECT_EQ(meta.MessageType, "SMS DELIVER");
  EXPECT_EQ(meta.ReplyPath, "NO");
  EXPECT_EQ(meta.UserDataHeader, "NO");
  EXPECT_EQ(meta.StatusReportRequested, "NO");
  EXPECT_EQ(meta.MoreMessagesWaiting, "NO");
  EXPECT_EQ(meta.SenderNumber, "4512345678");
  EXPECT_EQ(meta.SenderTypeOfNumber, "International");
  EXPECT_EQ(meta.SenderNumberingPlan, "ISDN/Telephone");
  EXPECT_EQ(meta.ProtocolEntity, "SME to SME");
  EXPECT_EQ(meta.Protocol, "Implicit SC specific");
  EXPECT_EQ(meta.Compression, "Text is uncompressed");
  EXPECT_EQ(meta.MessageClass, "Has no message class");
  EXPECT_EQ(meta.Alphabet, "7bit default");
  EXPECT_EQ(meta.Indication, "None specified");
  EXPECT_EQ(meta.MessageWaitingType, "None specified");
  EXPECT_EQ(meta.StoreMessage, "Reciver specific");
  EXPECT_EQ(meta.CodingGroup, "General data coding indication");
  EXPECT_EQ(meta.UserDataText, "Hello");
  // The last octet 40 reads as 04, four quarter hours ahead. Deliver prints the swapped pairs as
  // 24-12-05, while status reports print the same digits as 2005-12-24.
  EXPECT_EQ(meta.ServiceCenterTimestamp, "24-12-05 13:45:00 GMT + 4 (one unit is 15 min)");
  EXPECT_EQ(decoder.WorkRecord().UserDataText, "Hello");
  // Segments keeps the raw hex slices, still pair-swapped, next to the decoded record.
  EXPECT_EQ(decoder.Segments().SCTS, "50214231540040");
  EXPECT_EQ(decoder.Segments().UserData, "C8329BFD06");

  // The same label, Network protocol identifier, is used for both the centre plan and the sender
  // plan.
  EXPECT_EQ(TDmPDUMetaData::DescribeDeliver(meta),
            "Delivered from SMSC number: 4540590000\r\nType of SMSC number: International\r\n"
            "Network protocol identifier: ISDN/Telephone\r\nMessage type: SMS DELIVER\r\n"
            "Message waiting in SC: NO\r\nRequested status report: NO\r\nUser data header: NO\r\n"
            "Reply path: NO\r\nSender number: 4512345678\r\nType of sender number: International\r\n"
            "Network protocol identifier: ISDN/Telephone\r\nMessage entities: SME to SME\r\n"
            "Protocol: Implicit SC specific\r\nCoding scheme: General data coding indication\r\n"
            "Store message: Reciver specific\r\nMessage class: Has no message class\r\n"
            "Indication: None specified\r\nType of message waiting: None specified\r\n"
            "Alphabet: 7bit default\r\n"
            "Service center timestamp: 24-12-05 13:45:00 GMT + 4 (one unit is 15 min)\r\nUser data: Hello");

  TPDUMetaData withoutCentre;
  // Putting 00 in place of the 14 centre characters leaves every other field where it was, so only
  // the centre fields should come back empty.
  ASSERT_TRUE(decoder.DecodeDeliver(std::string("00") + (kDeliver + 14), withoutCentre));
  EXPECT_EQ(withoutCentre.SMSCNumber, "");
  EXPECT_EQ(withoutCentre.SMSCTypeOfNumber, "");
  EXPECT_EQ(withoutCentre.SMSCNumberingPlan, "");
  withoutCentre.SMSCNumber = meta.SMSCNumber;
  withoutCentre.SMSCTypeOfNumber = meta.SMSCTypeOfNumber;
  withoutCentre.SMSCNumberingPlan = meta.SMSCNumberingPlan;
  // Once the centre fields are copied back the descriptions match, which shows the centre block
  // was the only difference.
  EXPECT_EQ(TDmPDUMetaData::DescribeDeliver(withoutCentre), TDmPDUMetaData::DescribeDeliver(meta));
}

TEST(PduDecoder, WritesTheTimeZone) {
  // The zone octet is swapped before it is read. 40 reads as 04, giving +4, and 21 reads as 12,
  // giving +12. 0A reads as A0: its top bit gives the minus sign and the remaining digits give 20.
  // A zone of 00 prints no offset.
  const std::pair<const char*, const char*> cases[] = {
      {"50214231540040", "24-12-05 13:45:00 GMT + 4 (one unit is 15 min)"},
      {"5021423154000A", "24-12-05 13:45:00 GMT - 20 (one unit is 15 min)"},
      {"50214231540021", "24-12-05 13:45:00 GMT + 12 (one unit is 15 min)"},
      {"50214231540000", "24-12-05 13:45:00 GMT "},
      {"5021423154F040", "24-12-05 13:45:0F GMT + 4 (one unit is 15 min)"},  // every pair swapped, no fill dropped
  };
  TDmPDUMetaData decoder;
  for (const auto& [scts, text] : cases) {
    TPDUMetaData meta;
    // Only the timestamp differs from the default deliver, so any change in the text comes from
    // the time handling.
    ASSERT_TRUE(decoder.DecodeDeliver(Deliver("00", "00", "05C8329BFD06", "04", scts), meta));
    EXPECT_EQ(meta.ServiceCenterTimestamp, text) << scts;
  }
}

TEST(PduDecoder, ReadsTheFirstOctet) {
  struct Case {
    const char* firstOctet;
    const char* replyPath;
    const char* header;
    const char* report;
    const char* waiting;
    const char* userData;
  };
  // A clear bit 2 reads as messages waiting, so 04 gives NO and 00 gives YES. 80 adds reply path,
  // 20 a status report and 40 the user data header.
  const Case cases[] = {
      {"04", "NO", "NO", "NO", "NO", "05C8329BFD06"},
      {"00", "NO", "NO", "NO", "YES", "05C8329BFD06"},
      {"84", "YES", "NO", "NO", "NO", "05C8329BFD06"},
      {"24", "NO", "NO", "YES", "NO", "05C8329BFD06"},
      {"03", "NO", "NO", "NO", "YES", "05C8329BFD06"},  // any TP-MTI reads as an SMS-DELIVER
      // A concatenation header of six octets, then "Hello" after one fill bit.
      {"44", "NO", "YES", "NO", "NO", "0C050003000201906536FB0D"},
  };
  TDmPDUMetaData decoder;
  for (const auto& c : cases) {
    TPDUMetaData meta;
    ASSERT_TRUE(decoder.DecodeDeliver(Deliver("00", "00", c.userData, c.firstOctet), meta))
        << c.firstOctet << decoder.LastError();
    EXPECT_EQ(meta.MessageType, "SMS DELIVER") << c.firstOctet;
    EXPECT_EQ(meta.ReplyPath, c.replyPath) << c.firstOctet;
    EXPECT_EQ(meta.UserDataHeader, c.header) << c.firstOctet;
    EXPECT_EQ(meta.StatusReportRequested, c.report) << c.firstOctet;
    EXPECT_EQ(meta.MoreMessagesWaiting, c.waiting) << c.firstOctet;
    // When the header flag is set the header octets are skipped before unpacking, so the text is
    // still Hello.
    EXPECT_EQ(meta.UserDataText, "Hello") << c.firstOctet;
  }
}

// Every type of number and numbering plan, read from the recipient of a status report.
TEST(PduDecoder, ReadsEveryTypeOfAddress) {
  // Bits 4 to 6 select the type of number and the low four bits the plan. Plan codes 2, 5 to 7 and
  // B to E have no name and read as an empty string.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"81", "Unknown", "ISDN/Telephone"},       {"91", "International", "ISDN/Telephone"},
      {"A1", "National", "ISDN/Telephone"},      {"B1", "Network Specific", "ISDN/Telephone"},
      {"C1", "Subscriber", "ISDN/Telephone"},    {"D1", "Alphanumeric", "ISDN/Telephone"},
      {"E1", "Abbreviated", "ISDN/Telephone"},   {"F1", "Reserved", "ISDN/Telephone"},
      {"80", "Unknown", "Unknown"},              {"83", "Unknown", "Data"},
      {"84", "Unknown", "Telex"},                {"88", "Unknown", "National"},
      {"89", "Unknown", "Private"},              {"8A", "Unknown", "ERMES"},
      {"8F", "Unknown", "Reserved"},             {"82", "Unknown", ""},
      {"85", "Unknown", ""},                     {"86", "Unknown", ""},
      {"87", "Unknown", ""},                     {"8B", "Unknown", ""},
      {"8C", "Unknown", ""},                     {"8D", "Unknown", ""},
      {"8E", "Unknown", ""},
  };
  std::string report = kReport;
  TDmPDUMetaData decoder;
  for (const auto& [octet, typeOfNumber, plan] : cases) {
    // Offset 20 is the recipient's type-of-address octet: the 14 centre characters, the first
    // octet, the reference and the recipient length come before it.
    report.replace(20, 2, octet);
    TPDUStatusReport decoded;
    ASSERT_TRUE(decoder.DecodeStatusReport(report, decoded)) << octet;
    EXPECT_EQ(decoded.RecipientTypeOfNumber, typeOfNumber) << octet;
    EXPECT_EQ(decoded.RecipientNumberingPlan, plan) << octet;
  }
}

// The coding texts of each group, and the alphabet the text is read in.
TEST(PduDecoder, ReadsTheCodingScheme) {
  struct Case {
    const char* dcs;
    const char* userData;
    const char* compression;
    const char* messageClass;
    const char* alphabet;
    const char* indication;
    const char* waiting;
    const char* store;
    const char* group;
    const char* text;
  };
  // Groups 40 and B0 are unknown to the decoder, so every field reads Missing, yet the text is
  // still unpacked as 7-bit. C8, D2 and DB are message-waiting octets: C0 discards, D0 stores, 08
  // marks the indication active and the low bits give the type. F6 is 8-bit data, so the text
  // comes back as the raw hex C832. The reserved alphabet of 0C is still unpacked as 7-bit.
  const Case cases[] = {
      {"F0", "05C8329BFD06", "None specified", "Class 0 (Immediate display)", "7bit default", "None specified",
       "None specified", "Reciver specific", "Data coding/Message class", "Hello"},
      {"C8", "05C8329BFD06", "None specified", "None specified", "7bit default", "Set indication active",
       "Voicemail message waiting", "Discard message", "Message waiting indication group", "Hello"},
      {"D2", "05C8329BFD06", "None specified", "None specified", "7bit default", "Set indication inactive",
       "Electrinic mail message waiting", "Store message", "Message waiting indication group", "Hello"},
      {"40", "05C8329BFD06", "Missing", "Missing", "Missing", "Missing", "Missing", "Missing", "Missing", "Hello"},
      {"08", "0400480069", "Text is uncompressed", "Has no message class", "UCS2 (16bit)", "None specified",
       "None specified", "Reciver specific", "General data coding indication", "Hi"},
      // Group 14 names the default alphabet; its user data is read as UCS2 all the same.
      {"E1", "0400480069", "None specified", "None specified", "7bit default", "Set indication inactive",
       "Fax message waiting", "Store message", "Message waiting indication group", "Hi"},
      {"DB", "05C8329BFD06", "None specified", "None specified", "7bit default", "Set indication active",
       "Other message waiting", "Store message", "Message waiting indication group", "Hello"},
      {"11", "05C8329BFD06", "Text is uncompressed", "Class 1 (ME specific)", "7bit default", "None specified",
       "None specified", "Reciver specific", "General data coding indication", "Hello"},
      {"B0", "05C8329BFD06", "Missing", "Missing", "Missing", "Missing", "Missing", "Missing", "Missing", "Hello"},
      {"13", "05C8329BFD06", "Text is uncompressed", "Class 3 (TE specific)", "7bit default", "None specified",
       "None specified", "Reciver specific", "General data coding indication", "Hello"},
      {"F6", "02C832", "None specified", "Class 2 (SIM specific)", "8bit data", "None specified", "None specified",
       "Reciver specific", "Data coding/Message class", "C832"},
      {"0C", "05C8329BFD06", "Text is uncompressed", "Has no message class", "Reserved", "None specified",
       "None specified", "Reciver specific", "General data coding indication", "Hello"},
  };
  TDmPDUMetaData decoder;
  for (const auto& c : cases) {
    TPDUMetaData meta;
    ASSERT_TRUE(decoder.DecodeDeliver(Deliver("00", c.dcs, c.userData), meta)) << c.dcs << decoder.LastError();
    EXPECT_EQ(meta.Compression, c.compression) << c.dcs;
    EXPECT_EQ(meta.MessageClass, c.messageClass) << c.dcs;
    EXPECT_EQ(meta.Alphabet, c.alphabet) << c.dcs;
    EXPECT_EQ(meta.Indication, c.indication) << c.dcs;
    EXPECT_EQ(meta.MessageWaitingType, c.waiting) << c.dcs;
    EXPECT_EQ(meta.StoreMessage, c.store) << c.dcs;
    EXPECT_EQ(meta.CodingGroup, c.group) << c.dcs;
    EXPECT_EQ(meta.UserDataText, c.text) << c.dcs;
  }
}

TEST(PduDecoder, ReadsTheProtocolIdentifier) {
  struct Case {
    const char* pid;
    const char* entity;
    const char* protocol;
  };
  // The top two bits select the entity. 00 is SME to SME, and with bit 5 set it is Telematic,
  // using the same protocol names for the low five bits. 01 reads N/A with its own table, and 10
  // and 11 give empty strings. Codes that are not assigned in either table give an empty protocol.
  const Case cases[] = {
      {"00", "SME to SME", "Implicit SC specific"},
      {"01", "SME to SME", "Telex"},
      {"02", "SME to SME", "Group 3 telefax"},
      {"03", "SME to SME", "Group 4 telefax"},
      {"04", "SME to SME", "Voice telephone"},
      {"05", "SME to SME", "ERMES (European Radio Message System"},
      {"06", "SME to SME", "National Paging System"},
      {"07", "SME to SME", "Vidiotex"},
      {"08", "SME to SME", "Teletex Carrier unspecified"},
      {"09", "SME to SME", "Teletex PSPDN"},
      {"0A", "SME to SME", "Teletex CSPDN"},
      {"0B", "SME to SME", "Teletex analog PSTN"},
      {"0C", "SME to SME", "Teletex analog ISDN"},
      {"0D", "SME to SME", "UIC (Universal Computer Interface)"},
      {"0E", "SME to SME", ""},
      {"0F", "SME to SME", ""},
      {"10", "SME to SME", "A message handling facility (known to the SC)"},
      {"11", "SME to SME", "Any public X.400-basaed message handling system"},
      {"12", "SME to SME", "Internet Electronic Mail"},
      {"13", "SME to SME", ""},
      {"1E", "SME to SME", ""},
      {"1F", "SME to SME", "A GSM mobile station"},
      {"25", "Telematic", "ERMES (European Radio Message System"},
      {"31", "Telematic", "Any public X.400-basaed message handling system"},
      {"3F", "Telematic", "A GSM mobile station"},
      {"40", "N/A", "Short Message Type 0"},
      {"41", "N/A", "Replace Short Message Type 1"},
      {"42", "N/A", "Replace Short Message Type 2"},
      {"43", "N/A", "Replace Short Message Type 3"},
      {"44", "N/A", "Replace Short Message Type 4"},
      {"45", "N/A", "Replace Short Message Type 5"},
      {"46", "N/A", "Replace Short Message Type 6"},
      {"47", "N/A", "Replace Short Message Type 7"},
      {"48", "N/A", ""},
      {"5F", "N/A", "Return Call Message"},
      {"7C", "N/A", ""},
      {"7D", "N/A", "ME Data download"},
      {"7E", "N/A", "ME De-personalization Short Message"},
      {"7F", "N/A", "SIM Data download"},
      {"80", "", ""},
      {"C0", "", ""},
  };
  TDmPDUMetaData decoder;
  for (const auto& c : cases) {
    TPDUMetaData meta;
    ASSERT_TRUE(decoder.DecodeDeliver(Deliver(c.pid, "00", "05C8329BFD06"), meta)) << c.pid;
    EXPECT_EQ(meta.ProtocolEntity, c.entity) << c.pid;
    EXPECT_EQ(meta.Protocol, c.protocol) << c.pid;
  }
}

TEST(PduDecoder, ReadsSenderAddresses) {
  struct Case {
    const char* address;
    const char* number;
    const char* typeOfNumber;
    const char* plan;
  };
  // The length counts semi-octets, so 0B needs six octets whose final F fill is dropped. E2 is the
  // abbreviated type with plan 2, which has no name.
  const Case cases[] = {
      {"0B915421436587F9", "45123456789", "International", "ISDN/Telephone"},
      {"088121436587", "12345678", "Unknown", "ISDN/Telephone"},
      {"03E221F3", "123", "Abbreviated", ""},
      {"0AD0C8329BFD06", "Hello", "Alphanumeric", "Unknown"},  // 10 semi-octets: five septets
  };
  TDmPDUMetaData decoder;
  for (const auto& c : cases) {
    TPDUMetaData meta;
    // Built by hand rather than through Deliver because the sender address varies in length.
    const std::string pdu = std::string("0004") + c.address + "0000" + "50214231540040" + "05C8329BFD06";
    ASSERT_TRUE(decoder.DecodeDeliver(pdu, meta)) << c.address << decoder.LastError();
    EXPECT_EQ(meta.SenderNumber, c.number) << c.address;
    EXPECT_EQ(meta.SenderTypeOfNumber, c.typeOfNumber) << c.address;
    EXPECT_EQ(meta.SenderNumberingPlan, c.plan) << c.address;
    EXPECT_EQ(meta.UserDataText, "Hello") << c.address;
  }
}

// Malformed or truncated input is a failure with a reason, never a read past the end.
TEST(PduDecoder, FailsOnMalformedDeliver) {
  TDmPDUMetaData decoder;
  const std::string good = kDeliver;
  // Every proper prefix of the good PDU, the empty string included, must fail with a reason.
  for (size_t length = 0; length < good.size(); ++length) {
    TPDUMetaData meta;
    EXPECT_FALSE(decoder.DecodeDeliver(good.substr(0, length), meta)) << length;
    EXPECT_FALSE(decoder.LastError().empty()) << length;
  }
  // The second entry ends in a space where a hex digit belongs.
  const char* bad[] = {
      "0004ZZ91542143658700005021423154004005C8329BFD06",  // sender digit count not hexadecimal
      "06915404950000040A91542143658700005021423154004005C8329BFD0 ",
      "FF",                                                // service-centre length beyond the PDU
      "00040A9154214365870020502142315400400548329BFD06",  // compressed
      "00440A91542143658700005021423154004001FF",          // header longer than the user data
      "00440A915421436587000050214231540040",              // header indicated, no user data length
      "00040A9154214365870008502142315400400300480069",    // UCS2 of odd length
  };
  for (const char* pdu : bad) {
    TPDUMetaData meta;
    // Seeding a stale sender shows that a failed decode resets the record instead of leaving old
    // content.
    meta.SenderNumber = "stale";
    EXPECT_FALSE(decoder.DecodeDeliver(pdu, meta)) << pdu;
    EXPECT_FALSE(decoder.LastError().empty()) << pdu;
    EXPECT_NE(meta.SenderNumber, "stale") << pdu;
  }
  TPDUMetaData meta;
  EXPECT_FALSE(decoder.DecodeDeliver(bad[0], meta));
  // After a failure the record describes exactly like a default-built one.
  EXPECT_EQ(TDmPDUMetaData::DescribeDeliver(meta), TDmPDUMetaData::DescribeDeliver(TPDUMetaData{}));
  EXPECT_TRUE(decoder.DecodeDeliver(kDeliver, meta));
  // A successful call clears the error left by the failure before it.
  EXPECT_EQ(decoder.LastError(), "");
}

TEST(PduDecoder, DecodesStatusReports) {
  struct Case {
    std::string pdu;
    const char* recipient;
    const char* status;
    TDeliveryStatusClass statusClass;
    const char* smsc;
    size_t lines;
  };
  const std::string report = kReport;
  // The second report has a nine-digit recipient with an F fill. The third has no centre block,
  // which drops the three centre lines and takes the description from 12 lines to 9. The fourth
  // sets the status to 30, which has no name and falls in the temporary class.
  const Case cases[] = {
      {report, "4512345678", "Transaction Completed", TDeliveryStatusClass::Completed, "4540590000", 12},
      {"06915404950000062A099154214365F7502142315400405021423174004000", "451234567", "Transaction Completed",
       TDeliveryStatusClass::Completed, "4540590000", 12},
      {"00" + report.substr(14), "4512345678", "Transaction Completed", TDeliveryStatusClass::Completed, "", 9},
      {report.substr(0, report.size() - 2) + "30", "4512345678", "Unknown Status (30)",
       TDeliveryStatusClass::Temporary, "4540590000", 12},
  };
  TDmPDUMetaData decoder;
  for (const auto& c : cases) {
    TPDUStatusReport decoded;
    ASSERT_TRUE(decoder.DecodeStatusReport(c.pdu, decoded)) << c.pdu << decoder.LastError();
    EXPECT_EQ(decoded.MessageType, "SMS Status Report");
    EXPECT_EQ(decoded.MoreMessagesWaiting, "No");
    EXPECT_EQ(decoded.MessageReference, "42");
    EXPECT_EQ(decoded.RecipientNumber, c.recipient);
    EXPECT_EQ(decoded.RecipientTypeOfNumber, "International");
    EXPECT_EQ(decoded.RecipientNumberingPlan, "ISDN/Telephone");
    EXPECT_EQ(decoded.SMSCNumber, c.smsc);
    EXPECT_EQ(decoded.ServiceCenterTimestamp, "2005-12-24 13:45:00");
    EXPECT_EQ(decoded.DischargeTime, "2005-12-24 13:47:00");
    EXPECT_EQ(decoded.DeliveryStatus, c.status);
    EXPECT_EQ(decoded.DeliveryStatusClass, c.statusClass);
    EXPECT_EQ(LineCount(TDmPDUMetaData::DescribeStatusReport(decoded)), c.lines) << c.pdu;
  }

  // The time stamps swap every pair and drop no digit.
  TPDUStatusReport odd;
  // F digits in the minutes and seconds are printed as read rather than failing the decode.
  ASSERT_TRUE(decoder.DecodeStatusReport("00062A0A915421436587502142315F00405021423174F04000", odd));
  EXPECT_EQ(odd.ServiceCenterTimestamp, "2005-12-24 13:F5:00");
  EXPECT_EQ(odd.DischargeTime, "2005-12-24 13:47:0F");

  TPDUStatusReport decoded;
  ASSERT_TRUE(decoder.DecodeStatusReport(kReport, decoded));
  EXPECT_EQ(TDmPDUMetaData::DescribeStatusReport(decoded),
            "Message Type: SMS Status Report\r\nMore Messages Waiting in SC: No\r\nMessage Reference: 42\r\n"
            "Receipient Address Number: 4512345678\r\nReceipient Type of Number: International\r\n"
            "Receipient Network Plan Identification: ISDN/Telephone\r\nSMSC Address Number: 4540590000\r\n"
            "SMSC Type of Number: International\r\nSMSC Network Plan Identification: ISDN/Telephone\r\n"
            "SMSC Timestamp: 2005-12-24 13:45:00\r\nDischarge Time: 2005-12-24 13:47:00\r\n"
            "Message Status: Transaction Completed");
}

TEST(PduDecoder, ReadsTheStatusReportFirstOctet) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"06", "SMS Status Report", "No"}, {"02", "SMS Status Report", "Yes"}, {"04", "SMS Deliver", "No"},
      {"05", "SMS Submit", "No"},        {"03", "Unknown (11)", "Yes"},
  };
  std::string report = kReport;
  TDmPDUMetaData decoder;
  for (const auto& [octet, type, waiting] : cases) {
    // Offset 14 is the first octet after the centre block. Its low two bits name the type, printed
    // in binary when unknown, and a clear bit 2 means messages are waiting.
    report.replace(14, 2, octet);
    TPDUStatusReport decoded;
    ASSERT_TRUE(decoder.DecodeStatusReport(report, decoded)) << octet;
    EXPECT_EQ(decoded.MessageType, type) << octet;
    EXPECT_EQ(decoded.MoreMessagesWaiting, waiting) << octet;
  }
}

TEST(PduDecoder, ClassifiesTheDeliveryStatus) {
  // 00 to 1F count as completed, 20 to 3F as temporary, 40 to 7F as a permanent failure, and any
  // value with the top bit set as unknown.
  const std::pair<const char*, TDeliveryStatusClass> cases[] = {
      {"00", TDeliveryStatusClass::Completed},        {"02", TDeliveryStatusClass::Completed},
      {"1F", TDeliveryStatusClass::Completed},        {"20", TDeliveryStatusClass::Temporary},
      {"3F", TDeliveryStatusClass::Temporary},        {"40", TDeliveryStatusClass::PermanentFailure},
      {"45", TDeliveryStatusClass::PermanentFailure}, {"60", TDeliveryStatusClass::PermanentFailure},
      {"7F", TDeliveryStatusClass::PermanentFailure}, {"80", TDeliveryStatusClass::Unknown},
      {"FF", TDeliveryStatusClass::Unknown},
  };
  const std::string report = kReport;
  TDmPDUMetaData decoder;
  for (const auto& [status, statusClass] : cases) {
    TPDUStatusReport decoded;
    // Only the final octet, the status, is replaced.
    ASSERT_TRUE(decoder.DecodeStatusReport(report.substr(0, report.size() - 2) + status, decoded));
    EXPECT_EQ(decoded.DeliveryStatusClass, statusClass) << status;
  }
}

TEST(PduDecoder, FailsOnTruncatedStatusReport) {
  TDmPDUMetaData decoder;
  const std::string good = kReport;
  // A report cut at any length leaves an empty status and the Unknown class, so truncated input
  // never reads as a delivery.
  for (size_t length = 0; length < good.size(); ++length) {
    TPDUStatusReport decoded;
    EXPECT_FALSE(decoder.DecodeStatusReport(good.substr(0, length), decoded)) << length;
    EXPECT_EQ(decoded.DeliveryStatusClass, TDeliveryStatusClass::Unknown);
    EXPECT_EQ(decoded.DeliveryStatus, "");
  }
  TPDUStatusReport decoded;
  // XX stands where the recipient's type of address belongs, so the reference read earlier must
  // not survive the failure.
  EXPECT_FALSE(decoder.DecodeStatusReport("06915404950000062A0AXX", decoded));
  EXPECT_EQ(decoded.MessageReference, "") << "a PDU that is not hexadecimal gives nothing";
  // FF announces a centre block longer than the input.
  EXPECT_FALSE(decoder.DecodeStatusReport("FF00", decoded));
}

// Every PDU captured from real networks reads as its note says.
TEST(PduDecoder, ReadsNetworkPdus) {
  // A missing file stops the test instead of passing with no rows.
  std::ifstream file(std::string(KAVRELO_TESTDATA) + "/network-pdus.tsv");
  ASSERT_TRUE(file) << KAVRELO_TESTDATA;
  // The Greek capitals are outside the character set and read as their substitutes.
  const std::pair<std::string, std::string> substitutes[] = {
      {"\u0394", "?"}, {"\u03A6", "F"}, {"\u0393", "G"}, {"\u039B", "?"}, {"\u03A9", "O"},
      {"\u03A0", "?"}, {"\u03A8", "?"}, {"\u03A3", "S"}, {"\u0398", "T"}, {"\u039E", "?"}, {"\\r\\n", "\r\n"},
  };
  TDmPDUMetaData decoder;
  int rows = 0;
  std::string line;
  while (std::getline(file, line)) {
    // Skips blank lines, comment lines and the header row that begins with kind.
    if (line.empty() || line[0] == '#' || line.rfind("kind\t", 0) == 0) continue;
    std::vector<std::string> columns;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
    ASSERT_GE(columns.size(), 3u) << line;
    // The columns are kind, a label, the PDU, the expected number and the expected text. Resizing
    // lets rows with only three fields read the later columns as empty strings.
    columns.resize(6);
    const std::string& kind = columns[0];
    std::string text = columns[4];
    for (const auto& [from, to] : substitutes) {
      // The search resumes after the inserted text; the last pair turns a literal backslash-r
      // backslash-n in the file into a real CRLF.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    ++rows;
    if (kind == "deliver") {
      TPDUMetaData meta;
      EXPECT_TRUE(decoder.DecodeDeliver(columns[2], meta)) << columns[1] << ": " << decoder.LastError();
      EXPECT_EQ(meta.SenderNumber, columns[3]) << columns[1];
      EXPECT_EQ(meta.UserDataText, text) << columns[1];
    } else if (kind == "deliver-must-fail") {
      TPDUMetaData meta;
      EXPECT_FALSE(decoder.DecodeDeliver(columns[2], meta)) << columns[1];
      EXPECT_FALSE(decoder.LastError().empty());
    } else if (kind == "status-report") {
      TPDUStatusReport report;
      ASSERT_TRUE(decoder.DecodeStatusReport(columns[2], report)) << columns[1] << ": " << decoder.LastError();
      EXPECT_EQ(report.RecipientNumber, columns[3]);
      // Every status-report row in the file is expected to carry reference 171 and a completed
      // delivery.
      EXPECT_EQ(report.MessageReference, "171");
      EXPECT_EQ(report.DeliveryStatus, "Transaction Completed");
      EXPECT_EQ(report.DeliveryStatusClass, TDeliveryStatusClass::Completed);
    } else {
      ADD_FAILURE() << "unknown kind " << kind;
    }
  }
  // Checking the row count makes dropped or skipped rows fail the test.
  EXPECT_EQ(rows, 9);
}

// Every character of the alphabet and its extension table survives the
// builder's packing and the decoder's unpacking, also as the last of 8 septets.
TEST(PduRoundTrip, KeepsEveryCharacter) {
  const std::string alphabet =
      "\n\r !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"
      "\u00A1\u00A3\u00A4\u00A5\u00A7\u00BF\u00C4\u00C5\u00C6\u00C7\u00C9\u00D1\u00D6\u00D8\u00DC\u00DF"
      "\u00E0\u00E4\u00E5\u00E6\u00E8\u00E9\u00EC\u00F1\u00F2\u00F6\u00F8\u00F9\u00FC"
      "\f^{}\\[~]|\u20AC";
  std::vector<std::string> characters;
  // Splits the UTF-8 text into characters by extending each one over the continuation bytes, whose
  // top two bits are 10.
  for (size_t i = 0; i < alphabet.size();) {
    size_t length = 1;
    while (i + length < alphabet.size() && (static_cast<unsigned char>(alphabet[i + length]) & 0xC0) == 0x80) ++length;
    characters.push_back(alphabet.substr(i, length));
    i += length;
  }
  // Catches a character dropped from or added to the list above.
  ASSERT_EQ(characters.size(), 127u);

  TPduCreator builder;
  TDmPDUMetaData decoder;
  // The builder's packed user data is wrapped in a deliver with PID and DCS 00, so the decoder
  // unpacks exactly what the builder produced.
  const auto roundTrip = [&](const std::string& text) {
    EXPECT_TRUE(builder.SetUserData(text)) << text;
    TPDUMetaData meta;
    EXPECT_TRUE(decoder.DecodeDeliver(Deliver("00", "00", builder.GetPDU().UserData), meta)) << decoder.LastError();
    return meta.UserDataText;
  };
  // Each character is tried alone and after seven or six letters. There its septet, or an escape
  // pair, lands in the spare bits at the end of a seven-octet group.
  for (const std::string& c : characters) {
    EXPECT_EQ(roundTrip(c), c);
    EXPECT_EQ(roundTrip("abcdefg" + c), "abcdefg" + c);   // 8 or 9 septets
    EXPECT_EQ(roundTrip("abcdef" + c), "abcdef" + c);     // an escape pair ending on septet 8
  }
  // Byte 100 falls on a character boundary: six two-byte characters after the 88 ASCII bytes, so
  // neither half has a broken character.
  EXPECT_EQ(roundTrip(alphabet.substr(0, 100)), alphabet.substr(0, 100));
  EXPECT_EQ(roundTrip(alphabet.substr(100)), alphabet.substr(100));
}
