#pragma once
// Builds the hexadecimal text of an SMS-SUBMIT PDU: service-centre address,
// first octet, TP-MR, destination, TP-PID, TP-DCS and the text packed in the
// GSM 7-bit default alphabet. Never writes a validity period, a user data
// header, or 8-bit or UCS2 data.

#include <string>
#include <string_view>

// The built parts, each upper-case hexadecimal text. The PDU to send is
// Header + PID + DCS + UserData; FirstOctet is already inside Header.
struct TPDU {
  std::string FirstOctet;  // 2 digits
  std::string Header;      // service-centre part, first octet, TP-MR "00", destination
  std::string PID;         // 2 digits
  std::string DCS;         // 2 digits
  std::string UserData;    // TP-UDL followed by the packed septets
};

// Each setter overwrites only its own field, so TP-PID and TP-DCS set once
// serve several PDUs. One build (SetFirstOctet to GetPDU and SMSCOctets) must
// not interleave with another on the same instance.
class TPduCreator {
 public:
  // The most septets one SMS carries.
  static constexpr size_t kMaxSeptets = 160;

  TPduCreator() = default;

  // Kept for callers that follow the create-then-Init order; does nothing more.
  void Init() {}

  // Flags count as set only when they equal 1. Validity-period format: 0 none,
  // 1 relative, 2 enhanced, 3 absolute, anything else none. Call before SetAddresses,
  // which copies the first octet into Header.
  void SetFirstOctet(int replyPath, int userDataHeader, int validityPeriodFormat,
                     int statusReportRequest, int rejectDuplicates);

  // Format 0: "00", the interworking bit (set when not 0) and five bits chosen
  // by index 0..16; any other format: "01" and six bits chosen by index 0..11.
  // An index outside its table counts as 0.
  void SetPID(int format, int interworking, int index);

  // Coding group 0 (general), 1 (message waiting) or 2 (data coding and
  // message class), with the arguments that group reads; a group or value
  // outside its range counts as 0.
  void SetDCS(int codingGroup, int alphabet, int messageClass, int indicationType,
              bool compressed, bool indicationActive, bool hasMessageClass, bool ucs2Store,
              bool store);

  // Numbers are digits only, the destination 1 to 20 of them and the service
  // centre at most 20; an empty service centre writes "00" so the modem uses
  // its own. Type of number and numbering plan 0..7 (outside counts as 0);
  // 1 and 1 give the octet 91. False, with Header and SMSCOctets unchanged,
  // when a number breaks these rules.
  bool SetAddresses(std::string_view destination, std::string_view serviceCentre,
                    int destinationTypeOfNumber, int destinationNumberingPlan,
                    int serviceCentreTypeOfNumber, int serviceCentreNumberingPlan);

  // The UTF-8 text in the 7-bit default alphabet (see TextToSeptets for the
  // characters it lacks). False, with UserData emptied, when the text needs
  // more than kMaxSeptets septets; a caller must then not send the PDU.
  bool SetUserData(std::string_view text);

  TPDU GetPDU() const { return FPDU; }

  // Octets of the service-centre part of the last SetAddresses, its length
  // octet included: the PDU's octet count minus this is the length "AT+CMGS=" wants.
  int SMSCOctets() const { return FSMSCOctets; }

 private:
  TPDU FPDU;
  int FSMSCOctets = 0;
};
