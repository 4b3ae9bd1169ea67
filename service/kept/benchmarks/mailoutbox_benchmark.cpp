// The outbox's bounds with large notices and a mail server that takes
// nothing: one mail of 5 MB to 100 numbers makes 100 notices of 5 MB each.
// Reported as counters: the largest the file grew, the bytes written to it
// and the peak resident memory above what the process held before, which
// should stay within the outbox's bound plus one notice (allowed_MB).

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>

#include "TempFolder.h"
#include "uMailOutbox.h"

namespace {

// A value in kB from /proc/self/status ("VmHWM", "VmRSS").
double StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  return 0;
}

// Bytes this process has written so far (/proc/self/io).
double WrittenBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  double value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// hanging: the mail server holds each send until the stop cancels it, so a
// send runs the whole time; else it answers "try again later" at once.
void LargeNoticesWhileTheRelayIsDown(benchmark::State& state, bool hanging) {
  constexpr int kNotices = 100;
  const std::size_t noticeBytes = static_cast<std::size_t>(state.range(0)) << 20;
  double largestFile = 0, written = 0, peak = 0;
  for (auto _ : state) {
    kavrelo::testing::TTempFolder folder("outbox-benchmark");
    const auto file = folder.Path() / "mails";
    TMailOutbox outbox([hanging](const std::string&, const std::string&, const std::string&, const TMailOutbox::TTry&,
                                 const std::atomic<bool>& Cancel) {
      while (hanging && !Cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return TMailOutbox::TSendResult::TryLater;
    });
    TMailOutbox::TOpened opened;
    std::string error;
    if (!outbox.Open(file, opened, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    // The peak from here on.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = StatusKb("VmRSS");
    const double writtenBefore = WrittenBytes();
    for (int i = 0; i < kNotices; ++i) {
      std::string body(noticeBytes, 'x');
      for (std::size_t at = 76; at < body.size(); at += 78) body.replace(at, 2, "\r\n");
      outbox.Post("sender@example.org", "(Kavrelo) Message to 47920001" + std::to_string(i), std::move(body));
      largestFile = std::max(largestFile, static_cast<double>(std::filesystem::file_size(file)));
    }
    outbox.Stop(std::chrono::milliseconds(0));
    written = WrittenBytes() - writtenBefore;
    peak = StatusKb("VmHWM") - before;
  }
  const double mb = 1024 * 1024;
  state.counters["bound_MB"] = static_cast<double>(TMailOutbox::kMaxQueuedBytes) / mb;
  state.counters["allowed_MB"] = static_cast<double>(TMailOutbox::kMaxQueuedBytes + noticeBytes) / mb;
  state.counters["file_max_MB"] = largestFile / mb;
  state.counters["written_MB"] = written / mb;
  state.counters["peak_rss_MB"] = peak / 1024;
}

BENCHMARK_CAPTURE(LargeNoticesWhileTheRelayIsDown, Refusing, false)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LargeNoticesWhileTheRelayIsDown, Hanging, true)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
