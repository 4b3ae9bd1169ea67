// The log page on a 50 MB service log: the first refresh (open the page, read
// and parse the file, show the newest entries; goal under 1 s), and a refresh
// after one more entry, which reads only the bytes added since the last one.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableView>
#include <filesystem>
#include <fstream>
#include <memory>

#include "ConsoleTesting.h"
#include "uLogFile.h"
#include "TempFolder.h"
#include "uControlClient.h"
#include "uLogPage.h"
#include "uLogTableModel.h"
#include "uSettings.h"

namespace {

// The writer stops at the first entry that reaches this size, so the file ends slightly past 50
// MB.
constexpr size_t kLogBytes = 50u * 1024 * 1024;

// Made once by WriteLargeLog before any benchmark runs and shared by both.
std::unique_ptr<kavrelo::testing::TTempFolder> Folder;
size_t LogEntries = 0;

std::string LogFile() { return (Folder->Path() / "KavreloLog.txt").string(); }

// A log as a busy service writes it: mails in, SMS out, a warning now and then.
void WriteLargeLog() {
  Folder = std::make_unique<kavrelo::testing::TTempFolder>("logbench");
  std::ofstream file(LogFile(), std::ios::binary);
  // Each entry is one second after the last, so the entries' times rise in file order.
  const std::time_t start = 1767225600;  // 2026-01-01
  size_t written = 0;
  for (size_t i = 0; written < kLogBytes; ++i) {
    // Every 50th entry (i = 0, 50, 100, …) is a warning, the rest information.
    const int level = i % 50 == 0 ? 1 : 0;
    const std::string entry = LogEntryText(
        start + static_cast<std::time_t>(i), level,
        level ? "Modem did not answer, command repeated" : "Mail received from alerts@example.org",
        "To: 4512345678@localhost\r\nSubject: Disk /var 91% full on db01\r\nMessage id: " + std::to_string(i));
    file << entry;
    written += entry.size();
    ++LogEntries;
  }
}

void BM_OpenLargeLog(benchmark::State& state) {
  GlobalSettings.LogFilePath = Folder->Path().string();
  TControlClient client("localhost", 1);
  TScriptedMessageBoxes boxes;
  // A new page each iteration, so each measures a first refresh over the whole file.
  for (auto _ : state) {
    TLogPage page(boxes, client);
    page.resize(800, 600);
    page.show();
    page.RefreshLog();
    // Runs queued events within the timing.
    QApplication::processEvents();
    if (page.Model->rowCount() == 0) state.SkipWithError("nothing shown");
    benchmark::DoNotOptimize(page.Model->Record(0));
  }
  state.counters["entries_in_file"] = static_cast<double>(LogEntries);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(LogFile())) / (1024 * 1024);
}

void BM_RefreshAddedEntry(benchmark::State& state) {
  GlobalSettings.LogFilePath = Folder->Path().string();
  TControlClient client("localhost", 1);
  TScriptedMessageBoxes boxes;
  TLogPage page(boxes, client);
  page.show();
  page.RefreshLog();
  // Where the page's cache stands after the first full read, reported as opened_at_bytes.
  const off_t opened = page.Cache().Position();
  off_t read = 0;
  std::time_t moment = 1800000000;
  for (auto _ : state) {
    // The append is not timed; its block closes the file before the refresh reads it.
    state.PauseTiming();
    {
      std::ofstream file(LogFile(), std::ios::binary | std::ios::app);
      file << LogEntryText(moment++, 0, "SMS sent to 4512345678", "Reference: 171");
    }
    // The cache position before and after the refresh gives the bytes that refresh read.
    const off_t before = page.Cache().Position();
    state.ResumeTiming();
    page.RefreshLog();
    QApplication::processEvents();
    read += page.Cache().Position() - before;
  }
  // Averaged over iterations; near one entry's size when only added bytes are read.
  state.counters["bytes_read_per_refresh"] = static_cast<double>(read) / static_cast<double>(state.iterations());
  state.counters["opened_at_bytes"] = static_cast<double>(opened);
}

}  // namespace

// Three fixed iterations: each one rereads the whole 50 MB file.
BENCHMARK(BM_OpenLargeLog)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefreshAddedEntry)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // Set before the QApplication is made, so no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  // The log is written once, before any benchmark and outside its timing.
  WriteLargeLog();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Folder.reset();
  return 0;
}
