// The outbox page with 100,000 stored messages: reading them from SQLite into
// the grid and showing it (goal: under 1 s), and sorting them by status time
// (goal: under 0.3 s). The real main window under the offscreen platform.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHeaderView>
#include <QTableView>

#include "ConsoleTesting.h"
#include "uKavreloBaseForm.h"
#include "uMessagePages.h"

namespace {

constexpr int kRows = 100000;

// The rows, made by the database itself: times scattered over 70 days, so the
// sort has work to do.
void FillOutbox(platform::odbc::Connection& db) {
  db.Execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows - 1) +
      ") INSERT INTO OutgoingMessages (ID, MessageID, RefID, GroupID, IndexNumber, FromAddress, PhoneNumber, Body, "
      "SequenceCriteria, Status, StatusTime, MailCommands) SELECT i, i + 1, CAST(i % 256 AS TEXT), i / 3, i % 3, "
      "'sender' || (i % 97) || '@example.org', '45' || (10000000 + i), "
      "'Message number ' || i || ' with a body of about the length an SMS usually has.', 0, "
      "CASE i % 5 WHEN 0 THEN 0 WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 10 ELSE 1042 END, "
      "datetime('2024-01-01 00:00:00', '+' || ((i * 7919) % 100000) || ' minutes'), '' FROM n");
}

struct TFixture {
  TFixture() : rig() {
    FillOutbox(rig.Db());
    form = rig.StartConsole();
    form->resize(1024, 700);
  }
  TConsoleRig rig;
  std::unique_ptr<TBaseForm> form;
};

TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

void OutboxShow(benchmark::State& state) {
  TBaseForm& form = *Fixture().form;
  for (auto _ : state) {
    form.SelectFeature(fnOutbox);  // reads the rows and fills the grid
    form.MessagePages->outboxStringGrid->repaint();
    QApplication::processEvents();
  }
  if (form.MessagePages->OutboxModel->rowCount() != kRows) state.SkipWithError("the grid does not hold every row");
  state.counters["rows"] = form.MessagePages->OutboxModel->rowCount();
}
BENCHMARK(OutboxShow)->Unit(benchmark::kMillisecond)->Iterations(5);

void OutboxSortByTime(benchmark::State& state) {
  TBaseForm& form = *Fixture().form;
  form.SelectFeature(fnOutbox);
  Qt::SortOrder order = Qt::AscendingOrder;
  for (auto _ : state) {
    form.MessagePages->outboxStringGrid->sortByColumn(2, order);  // as a click on "Status Time" does
    form.MessagePages->outboxStringGrid->repaint();
    order = order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  }
}
BENCHMARK(OutboxSortByTime)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
