#pragma once
// Decodes the PDUs a modem lists in PDU mode (service-centre address first,
// then the TPDU, as hexadecimal text) into records of readable texts, and
// describes those records as labelled lines.

#include <cstddef>
#include <string>
#include <string_view>

#include "uPDURecords.h"

// One decode at a time per instance; the describe operations are free of state.
class TDmPDUMetaData {
 public:
  // Decodes an SMS-DELIVER into `meta` (a copy of the work record). The user
  // data is read in the alphabet its TP-DCS names (7-bit, UCS2; 8-bit data as
  // its hexadecimal digits), after the user data header when TP-UDHI says there
  // is one, and for exactly TP-UDL characters. False, with the reason in
  // LastError, when the PDU is not hexadecimal, is truncated or its user data
  // cannot be read; the fields decoded before the fault keep their values.
  bool DecodeDeliver(std::string_view pdu, TPDUMetaData& meta);

  // Decodes an SMS-STATUS-REPORT into `report`, which is emptied first.
  // False, with the reason in LastError, when the PDU is not hexadecimal or
  // ends before TP-ST; the fields decoded before the fault keep their values.
  bool DecodeStatusReport(std::string_view pdu, TPDUStatusReport& report);

  // 21 labelled lines joined by CR LF.
  static std::string DescribeDeliver(const TPDUMetaData& meta);

  // 12 labelled lines joined by CR LF; the three service-centre lines only
  // when the report names a service centre.
  static std::string DescribeStatusReport(const TPDUStatusReport& report);

  // Cuts an upper-case SMS-DELIVER into Segments(); false, with LastError set
  // and the segments empty, when a length octet is missing or the PDU ends
  // before TP-UDL.
  bool SplitDeliver(std::string_view pdu);

  // The SMS-DELIVER last decoded, until the next decode.
  const TPDUMetaData& WorkRecord() const { return FWork; }
  const TPDUSegments& Segments() const { return FSegments; }

  // Why the last decode failed; empty after a success.
  const std::string& LastError() const { return FLastError; }

 private:
  bool Fail(std::string reason);
  bool DecodeUserData();

  TPDUMetaData FWork;
  TPDUSegments FSegments;
  size_t FSMSCLength = 0;        // L, in octets
  size_t FSenderSemiOctets = 0;  // the sender's digit count, rounded up to even
  size_t FUserDataLength = 0;    // TP-UDL
  std::string FLastError;
};
