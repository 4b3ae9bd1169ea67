// Round trip of one command line through the serial layer to the modem
// emulator and back: the floor under every AT command the driver sends.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ModemEmulator.h"
#include "Serial.h"

using namespace platform::serial;

static void BM_CommandRoundTrip(benchmark::State& state) {
  char pattern[] = "/tmp/kavrelo-serial-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  setenv("KAVRELO_ROOT", pattern, 1);
  {
    emulator::ModemEmulator modem({.pinLocked = false});
    modem.LinkAsComPort(1);
    if (SioReset(0, 2048, 512) != kOk) {
      state.SkipWithError("cannot open the emulator's port");
    } else {
      const std::string command = "AT+CSQ\r";
      const std::string end = "OK\r\n";
      for (auto _ : state) {
        SioPuts(0, command.data(), static_cast<int>(command.size()));
        if (!emulator::ReadPortUntil(0, end).ends_with(end)) {
          state.SkipWithError("no answer");
          break;
        }
      }
      SioDone(0);
    }
  }
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
