// PDUs built and decoded per second.
#include <benchmark/benchmark.h>

#include "uDmPDUMetadata.h"
#include "uPduCreator.h"

namespace {

// Mixes brackets and the euro sign, which take an escape septet each, with accented letters, so
// packing walks the extension table as well as the basic one.
const std::string kText =
    "Meeting moved to 14:30 in room [B]; bring the \u20AC budget sheet. Reply YES or NO. \u00C5se & J\u00F8rgen";

// PID and DCS are set once outside the loop, so each iteration times the first octet, the
// addresses, packing kText and GetPDU.
void BuildPdu(benchmark::State& state) {
  TPduCreator builder;
  builder.SetPID(0, 0, 0);
  builder.SetDCS(0, 0, 0, 0, false, false, false, false, false);
  for (auto _ : state) {
    builder.SetFirstOctet(0, 0, 0, 1, 1);
    builder.SetAddresses("4512345678", "4540590000", 1, 1, 1, 1);
    builder.SetUserData(kText);
    benchmark::DoNotOptimize(builder.GetPDU());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BuildPdu);

void DecodeDeliverPdu(benchmark::State& state) {
  TPduCreator builder;
  builder.SetUserData(kText);
  // The user data is packed once before the loop and appended to a fixed deliver header, so the
  // loop times decoding alone.
  const std::string pdu = "0691540495000004" "0A915421436587" "0000" "50214231540040" + builder.GetPDU().UserData;
  TDmPDUMetaData decoder;
  TPDUMetaData meta;
  for (auto _ : state) {
    decoder.DecodeDeliver(pdu, meta);
    benchmark::DoNotOptimize(meta);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DecodeDeliverPdu);

void DecodeStatusReportPdu(benchmark::State& state) {
  TDmPDUMetaData decoder;
  for (auto _ : state) {
    // The report is made inside the loop so each decode starts from a fresh record.
    TPDUStatusReport report;
    decoder.DecodeStatusReport("06915404950000062A0A915421436587502142315400405021423174004000", report);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DecodeStatusReportPdu);

}  // namespace

BENCHMARK_MAIN();
