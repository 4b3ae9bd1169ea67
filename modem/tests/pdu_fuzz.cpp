// libFuzzer entry: the decoder on arbitrary text must fail cleanly, never
// crash or read out of range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "u7bitAlphabet.h"
#include "uDmPDUMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view pdu(reinterpret_cast<const char*>(data), size);
  TDmPDUMetaData decoder;
  TPDUMetaData meta;
  decoder.DecodeDeliver(pdu, meta);
  TDmPDUMetaData::DescribeDeliver(meta);
  TPDUStatusReport report;
  decoder.DecodeStatusReport(pdu, report);
  TDmPDUMetaData::DescribeStatusReport(report);
  Unpack7bit(pdu);
  Gsm7Left(pdu, Gsm7SeptetCount(pdu) / 2);
  return 0;
}
