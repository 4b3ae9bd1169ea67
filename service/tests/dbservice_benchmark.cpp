// Stored outgoing messages per second, as the mail road stores them: a new
// message id, then the row. PostgreSQL runs when the throwaway server of the
// build tree is up (scripts/pg-throwaway start <build>/pg-throwaway).

#include <benchmark/benchmark.h>

#include "OdbcTesting.h"
#include "uCreateTables.h"
#include "udmDatabase.h"

namespace odbc = platform::odbc;

namespace {

void StoreOutgoingMessages(benchmark::State& state, const std::string& kind) {
  odbc::testing::IsolateOdbcConfiguration();
  std::unique_ptr<odbc::testing::TestDatabase> database;
  try {
    database = odbc::testing::NewTestDatabase(kind);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  {
    odbc::Connection c;
    c.Open(database->ConnectionString());
    std::string error;
    if (!CreateTables(c, MatchDatabaseKind(ConnectionStringDriver(database->ConnectionString())), error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  TdmDatabase dm([](const std::string&, int, const std::string&) {});
  dm.Connect(database->ConnectionString());
  TOutgoingMessage m;
  m.FromAddress = "sender@example.org";
  m.PhoneNumber = "4512345678";
  m.Body = "A message of a typical length, about as long as an SMS is likely to be in practice.";
  m.GroupID = 1;
  for (auto _ : state) {
    m.MessageID = dm.NextMessageID();
    m.StatusTime = std::time(nullptr);
    benchmark::DoNotOptimize(dm.AddOutgoingMessage(m));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(StoreOutgoingMessages, SQLite, std::string("SQLite"))->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreOutgoingMessages, PostgreSQL, std::string("PostgreSQL"))->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
