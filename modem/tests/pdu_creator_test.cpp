/*
 * Checks that the PDU builder turns addresses, first-octet flags, protocol identifier, coding
 * scheme and text into the expected hexadecimal fields. Most tests start from ServiceBuilder, then
 * call SetAddresses and SetUserData and read the parts back through GetPDU. The header copies the
 * first octet when addresses are written, so SetFirstOctet has to run before SetAddresses. A
 * rejected address leaves the earlier header alone, while rejected text clears the user data.
 */
#include <gtest/gtest.h>

#include "uPduCreator.h"

namespace {

// The builder as the service uses it: TP-PID 00, TP-DCS 00, reject duplicates.
TPduCreator ServiceBuilder(int statusReport = 0) {
  TPduCreator builder;
  builder.Init();
  builder.SetPID(0, 0, 0);
  builder.SetDCS(0, 0, 0, 0, false, false, false, false, false);
  builder.SetFirstOctet(0, 0, 0, statusReport, 1);
  return builder;
}

// Joins the parts in sending order; FirstOctet is left out because Header already holds it as the
// 05 after the centre block.
std::string Whole(const TPDU& pdu) { return pdu.Header + pdu.PID + pdu.DCS + pdu.UserData; }

}  // namespace

TEST(PduCreator, BuildsTheServicePdu) {
  TPduCreator builder = ServiceBuilder();
  ASSERT_TRUE(builder.SetAddresses("4512345678", "4540590000", 1, 1, 1, 1));
  ASSERT_TRUE(builder.SetUserData("abc"));
  const TPDU pdu = builder.GetPDU();
  EXPECT_EQ(pdu.Header, "0691540495000005000A915421436587");
  EXPECT_EQ(pdu.PID, "00");
  EXPECT_EQ(pdu.DCS, "00");
  EXPECT_EQ(pdu.UserData, "0361F118");
  // The centre block counts its length octet plus the six octets it announces, giving 7.
  EXPECT_EQ(builder.SMSCOctets(), 7);
  EXPECT_EQ(Whole(pdu), "0691540495000005000A91542143658700000361F118");
  // The length without the centre: 44 hex characters are 22 octets, and 22 minus 7 leaves 15.
  EXPECT_EQ(static_cast<int>(Whole(pdu).size() / 2) - builder.SMSCOctets(), 15);

  TPduCreator withReport = ServiceBuilder(1);
  ASSERT_TRUE(withReport.SetAddresses("4512345678", "4540590000", 1, 1, 1, 1));
  ASSERT_TRUE(withReport.SetUserData("abc"));
  // Asking for a status report adds 20 to the first octet, so 05 becomes 25 inside the header; the
  // length is still 15.
  EXPECT_EQ(withReport.GetPDU().Header, "0691540495000025000A915421436587");
  EXPECT_EQ(static_cast<int>(Whole(withReport.GetPDU()).size() / 2) - withReport.SMSCOctets(), 15);
}

TEST(PduCreator, WritesAddresses) {
  struct Case {
    const char* destination;
    const char* serviceCentre;
    int ton, npi;
    const char* header;
    int smscOctets;
  };
  // An odd digit count ends in an F fill ("451234567" ends in F7), and an empty centre is a lone
  // 00 octet, so SMSCOctets is 1. The type of number adds 0 to 7 onto 80, while the plan argument
  // indexes the codes 0, 1, 3, 4, 8, 9, A, F. So ton 2 with plan index 4 gives A8.
  const Case cases[] = {
      {"451234567", "4540590000", 1, 1, "069154049500000500099154214365F7", 7},
      {"4512345678", "", 1, 1, "000500" "0A915421436587", 1},          // modem's own centre
      {"4512345678", "123", 1, 1, "039121F30500" "0A915421436587", 4},
      {"12", "4540590000", 0, 0, "068054049500000500028021", 7},
      {"12", "4540590000", 7, 7, "06FF540495000005000" "2FF21", 7},
      {"12", "4540590000", 2, 4, "06A8540495000005000" "2A821", 7},
      {"12", "4540590000", 3, 2, "06B3540495000005000" "2B321", 7},
      {"12", "4540590000", 4, 3, "06C4540495000005000" "2C421", 7},
      {"12", "4540590000", 5, 5, "06D9540495000005000" "2D921", 7},
      {"12", "4540590000", 6, 6, "06EA540495000005000" "2EA21", 7},
      {"12", "4540590000", 9, 9, "0680540495000005000" "28021", 7},   // outside 0..7 counts as 0
  };
  for (const auto& c : cases) {
    TPduCreator builder = ServiceBuilder();
    ASSERT_TRUE(builder.SetAddresses(c.destination, c.serviceCentre, c.ton, c.npi, c.ton, c.npi)) << c.destination;
    EXPECT_EQ(builder.GetPDU().Header, c.header) << c.destination << " / " << c.serviceCentre;
    EXPECT_EQ(builder.SMSCOctets(), c.smscOctets) << c.serviceCentre;
  }
}

TEST(PduCreator, RefusesNumbersThatAreNotDigits) {
  TPduCreator builder = ServiceBuilder();
  ASSERT_TRUE(builder.SetAddresses("4512345678", "4540590000", 1, 1, 1, 1));
  // Rejected in turn: an empty number, a plus sign, a space, a letter, and 21 digits in either
  // number; the call after the loop shows that 20 digits are accepted.
  const std::pair<const char*, const char*> bad[] = {
      {"", "4540590000"},        {"+4512345678", "4540590000"}, {"45 12", "4540590000"},
      {"4512345678", "45A0"},    {"123456789012345678901", ""},  {"12", "123456789012345678901"},
  };
  for (const auto& [destination, centre] : bad) {
    EXPECT_FALSE(builder.SetAddresses(destination, centre, 1, 1, 1, 1)) << destination << " / " << centre;
    // A refused call must keep the header and centre count written by the successful call above.
    EXPECT_EQ(builder.GetPDU().Header, "0691540495000005000A915421436587") << "unchanged";
    EXPECT_EQ(builder.SMSCOctets(), 7);
  }
  EXPECT_TRUE(builder.SetAddresses("12345678901234567890", "12345678901234567890", 1, 1, 1, 1));
}

TEST(PduCreator, WritesTheFirstOctet) {
  struct Case {
    int replyPath, header, validity, report, reject;
    const char* octet;
  };
  // 01 is always present; reject duplicates adds 04, status report 20, header indicator 40 and
  // reply path 80. Validity 1, 2 and 3 add 10, 08 and 18, while validity 7 and flags of 2 add
  // nothing. So {1,1,1,1,1} gives 01+04+10+20+40+80 = F5.
  const Case cases[] = {
      {0, 0, 0, 0, 1, "05"}, {0, 0, 0, 1, 1, "25"}, {1, 1, 1, 1, 1, "F5"}, {0, 0, 2, 0, 0, "09"},
      {0, 0, 3, 0, 0, "19"}, {0, 0, 7, 0, 0, "01"}, {2, 2, 0, 2, 2, "01"},  // a flag of 2 is not set
  };
  for (const auto& c : cases) {
    TPduCreator builder;
    builder.SetFirstOctet(c.replyPath, c.header, c.validity, c.report, c.reject);
    EXPECT_EQ(builder.GetPDU().FirstOctet, c.octet) << c.octet;
  }
}

TEST(PduCreator, FirstOctetSetAfterAddressesStaysOutOfHeader) {
  TPduCreator builder = ServiceBuilder();
  ASSERT_TRUE(builder.SetAddresses("4512345678", "4540590000", 1, 1, 1, 1));
  // The header keeps the 05 copied by SetAddresses; only FirstOctet shows the new 25.
  builder.SetFirstOctet(0, 0, 0, 1, 1);
  EXPECT_EQ(builder.GetPDU().FirstOctet, "25");
  EXPECT_EQ(builder.GetPDU().Header, "0691540495000005000A915421436587");
}

TEST(PduCreator, WritesProtocolIdentifierAndCodingScheme) {
  struct Pid {
    int format, interworking, index;
    const char* octet;
  };
  // With format 0, interworking adds 20 and the index picks a code from a list: 6 gives 06, 7
  // gives 08 and 16 gives 1F. With a nonzero format the base is 40, and 7, 8, 9 and 11 give 47,
  // 5F, 7D and 7F. An index past the list, or a negative one, leaves only the base.
  const Pid pids[] = {{0, 0, 0, "00"},  {0, 1, 0, "20"},  {0, 0, 6, "06"},  {0, 0, 7, "08"}, {0, 0, 16, "1F"},
                      {0, 0, 17, "00"}, {1, 0, 7, "47"},  {1, 0, 8, "5F"},  {3, 1, 9, "7D"}, {1, 0, 11, "7F"},
                      {1, 0, 12, "40"}, {0, 0, -1, "00"}};
  for (const auto& c : pids) {
    TPduCreator builder;
    builder.SetPID(c.format, c.interworking, c.index);
    EXPECT_EQ(builder.GetPDU().PID, c.octet) << c.format << "/" << c.index;
  }

  struct Dcs {
    int group, alphabet, messageClass, indicationType;
    bool compressed, active, hasClass, ucs2Store, store;
    const char* octet;
  };
  // In group 0, compression adds 20, the class flag adds 10 plus the class, and the alphabet goes
  // in bits 2 and 3: alphabet 1 with class 1 gives 15. In group 1 the base is C0, D0 with store
  // and E0 with UCS2 store; active adds 08 and the indication type fills the low bits. Group 2
  // starts at F0, with the alphabet in bit 2 and the class below it.
  const Dcs dcss[] = {
      {0, 0, 0, 0, false, false, false, false, false, "00"},
      {0, 1, 1, 0, false, false, true, false, false, "15"},
      {0, 2, 3, 0, true, false, false, false, false, "28"},   // class ignored without the flag
      {1, 0, 0, 2, false, true, false, false, false, "CA"},
      {1, 0, 0, 3, false, false, false, true, true, "E3"},
      {1, 0, 0, 1, false, true, false, false, true, "D9"},
      {2, 1, 3, 0, false, false, false, false, false, "F7"},
      {2, 0, 0, 0, false, false, false, false, false, "F0"},
  };
  for (const auto& c : dcss) {
    TPduCreator builder;
    builder.SetDCS(c.group, c.alphabet, c.messageClass, c.indicationType, c.compressed, c.active, c.hasClass,
                   c.ucs2Store, c.store);
    EXPECT_EQ(builder.GetPDU().DCS, c.octet) << c.octet;
  }
}

TEST(PduCreator, PacksUserData) {
  struct Case {
    std::string text;
    const char* userData;
  };
  // The leading octet counts septets rather than octets; empty text still carries its 00 length.
  const Case cases[] = {
      {"", "00"},
      {"abcdefg", "0761F1985C369F01"},        // seven septets: seven octets, one bit in the last
      {"abcdefgh", "0861F1985C369FD1"},       // eight septets: still seven octets
      {"\u20AC", "029B32"},                   // escape, 101
      {"[", "021B1E"},                        // escape, 60
      {"@", "0100"},
  };
  for (const auto& c : cases) {
    TPduCreator builder;
    ASSERT_TRUE(builder.SetUserData(c.text)) << c.text;
    EXPECT_EQ(builder.GetPDU().UserData, c.userData) << c.text;
  }
}

// A text that does not fit one SMS is refused, never sent as a broken PDU.
TEST(PduCreator, RefusesMoreThan160Septets) {
  // The limit counts septets after escaping. 80 euro signs make 160 septets and fit, while one
  // more letter, or 159 letters plus a bracket, make 161. A text that fits packs into exactly 140
  // octets behind the A0 length.
  struct Case {
    std::string text;
    bool fits;
  };
  std::string euros;
  for (int i = 0; i < 80; ++i) euros += "\u20AC";
  const Case cases[] = {
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
      {euros, true},
      {euros + "a", false},
      {std::string(159, 'a') + "]", false},
  };
  for (const auto& c : cases) {
    TPduCreator builder;
    // Loading short text first shows that a refused call clears what was there before.
    ASSERT_TRUE(builder.SetUserData("abc"));
    EXPECT_EQ(builder.SetUserData(c.text), c.fits) << c.text.size();
    if (c.fits) {
      EXPECT_EQ(builder.GetPDU().UserData.substr(0, 2), "A0");
      EXPECT_EQ(builder.GetPDU().UserData.size(), 2u + 2 * 140);
    } else {
      EXPECT_EQ(builder.GetPDU().UserData, "") << "no stale text left to send";
    }
  }
}
