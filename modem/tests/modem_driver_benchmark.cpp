// The time the driver adds to one SMS send (marker, AT+CMGS, PDU) against an
// emulated modem that answers at once: from queueing to the "+CMGS" event.
// With an argument, the network's time per send in ms (the emulator's send
// delay): the driver should add next to nothing to it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "ModemEmulator.h"
#include "uGSMModem.h"

namespace {

const std::string kSubmitPDU = "0011000B919471123456F70000AA05E8329BFD06";

void BM_SendOneSMS(benchmark::State& state) {
  char pattern[] = "/tmp/kavrelo-modem-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  setenv("KAVRELO_ROOT", pattern, 1);
  emulator::ModemOptions options;
  options.pinLocked = false;
  emulator::ModemEmulator modemEmulator(options);
  modemEmulator.SetSendDelay(std::chrono::milliseconds(state.range(0)));
  modemEmulator.LinkAsComPort(1);
  {
    TGSMModem modem;
    std::mutex lock;
    std::condition_variable changed;
    int sent = 0;
    modem.OnMessageSent = [&](int, int) {
      std::lock_guard<std::mutex> guard(lock);
      ++sent;
      changed.notify_all();
    };
    if (!modem.Connect()) {
      state.SkipWithError("connect");
      return;
    }
    int id = 0;
    for (auto _ : state) {
      modem.SendPDU("19", kSubmitPDU, ++id);
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return sent == id; });
    }
    modem.Disconnect();
  }
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_SendOneSMS)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendOneSMS)->Arg(2000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
