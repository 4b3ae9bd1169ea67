// libFuzzer entry: the decoder on arbitrary text must fail cleanly, never
// crash or read out of range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "u7bitAlphabet.h"
#include "uBaseSwitcher.h"
#include "uDmPDUMetadata.h"

namespace {

void Decode(std::string_view pdu) {
  TDmPDUMetaData decoder;
  TPDUMetaData meta;
  decoder.DecodeDeliver(pdu, meta);
  TDmPDUMetaData::DescribeDeliver(meta);
  TPDUStatusReport report;
  decoder.DecodeStatusReport(pdu, report);
  TDmPDUMetaData::DescribeStatusReport(report);
  Unpack7bit(pdu);
  Gsm7Left(pdu, Gsm7SeptetCount(pdu) / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As text, and as octets written in hexadecimal so most inputs reach past the
  // digit check into the field and user-data logic.
  Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string hex;
  for (size_t i = 0; i < size; ++i) hex += OctetToHex(data[i]);
  Decode(hex);
  return 0;
}
