#pragma once
// Decoded PDUs as records of texts, shared by the modem stack and the service.
// Numbers are decimal digit texts, flags "YES"/"NO" (SMS-DELIVER) or
// "Yes"/"No" (status report), coded values fixed English texts. All text is
// UTF-8. Fields a decode did not reach stay empty.

#include <string>

// A decoded SMS-DELIVER (a received SMS).
struct TPDUMetaData {
  std::string SMSCNumber;              // service-centre number, digits
  std::string SMSCTypeOfNumber;        // text of its type of number
  std::string SMSCNumberingPlan;       // text of its numbering plan
  std::string MessageType;             // "SMS DELIVER"
  std::string Reserved1;               // always empty
  std::string Reserved2;               // always empty
  std::string ReplyPath;               // "YES" or "NO" (TP-RP)
  std::string UserDataHeader;          // "YES" or "NO" (TP-UDHI)
  std::string StatusReportRequested;   // "YES" or "NO" (TP-SRI)
  std::string MoreMessagesWaiting;     // "YES" or "NO" (TP-MMS)
  std::string SenderNumber;            // originating address: digits, or the name of an alphanumeric sender
  std::string SenderTypeOfNumber;      // text of its type of number
  std::string SenderNumberingPlan;     // text of its numbering plan
  std::string ProtocolEntity;          // from TP-PID
  std::string Protocol;                // from TP-PID
  std::string Compression;             // from TP-DCS
  std::string MessageClass;            // from TP-DCS
  std::string Alphabet;                // from TP-DCS
  std::string Indication;              // from TP-DCS
  std::string MessageWaitingType;      // from TP-DCS
  std::string StoreMessage;            // from TP-DCS
  std::string CodingGroup;             // from TP-DCS
  std::string Reserved3;               // always empty
  std::string UserDataText;            // the text of the SMS
  std::string ServiceCenterTimestamp;  // formatted TP-SCTS
};

// What a status report's TP-ST says about the message, so a caller can tell
// delivery from failure without parsing DeliveryStatus.
enum class TDeliveryStatusClass {
  Unknown,           // not decoded, or a reserved value
  Completed,         // 00-1F: the message reached the recipient (or was replaced)
  Temporary,         // 20-3F: the service centre is still trying
  PermanentFailure,  // 40-7F: the service centre has given up on the message
};

// A decoded SMS-STATUS-REPORT.
struct TPDUStatusReport {
  std::string SMSCNumber;              // service-centre number, digits, or empty
  std::string SMSCTypeOfNumber;        // text of its type of number, or empty
  std::string SMSCNumberingPlan;       // text of its numbering plan, or empty
  std::string MoreMessagesWaiting;     // "Yes" or "No"
  std::string MessageType;             // "SMS Status Report", "SMS Deliver", "SMS Submit" or "Unknown (11)"
  std::string MessageReference;        // TP-MR in decimal, no leading zeros
  std::string DeliveryStatus;          // "Transaction Completed" or "Unknown Status (XX)"
  std::string RecipientTypeOfNumber;   // text of the recipient's type of number
  std::string RecipientNumberingPlan;  // text of the recipient's numbering plan
  std::string RecipientNumber;         // recipient address, digits
  std::string ServiceCenterTimestamp;  // TP-SCTS as "20YY-MM-DD hh:mm:ss"
  std::string DischargeTime;           // TP-DT in the same form
  TDeliveryStatusClass DeliveryStatusClass = TDeliveryStatusClass::Unknown;  // class of TP-ST
};

// An SMS-DELIVER cut into its parts, each as hexadecimal text.
struct TPDUSegments {
  std::string SMSC;           // type-of-address octet and semi-octets of the service centre
  std::string FirstOctet;
  std::string SenderAddress;  // type-of-address octet and semi-octets of the sender
  std::string PID;
  std::string DCS;
  std::string SCTS;           // 14 digits
  std::string UserData;       // without its length octet
};
