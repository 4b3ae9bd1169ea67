// Mails accepted per second: from an SMTP client's DATA to the "250 Ok" the
// gateway gives once the mail's row is stored in SQLite and its PDU queued to
// the modem. Each benchmark thread is one client on its own connection; the
// gateway runs on real parts (see InProcessRig.h).

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "InProcessRig.h"
#include "Tcp.h"

using namespace std::chrono_literals;

namespace {

std::unique_ptr<servicetesting::TInProcessRig> Gateway;

std::string Reply(platform::net::TConnection& connection) {
  std::string line;
  return connection.ReadLine(line, 30s, 4096) == platform::net::TReadStatus::Ok ? line : "<closed>";
}

bool Step(platform::net::TConnection& connection, const std::string& command, const std::string& expected) {
  return connection.Write(command + "\r\n") && Reply(connection).rfind(expected, 0) == 0;
}

void BM_MailAccepted(benchmark::State& state) {
  auto client = platform::net::Connect("127.0.0.1", Gateway->Main->dmMail->BoundPort(), 5s);
  if (!client || Reply(*client).rfind("220", 0) != 0 || !Step(*client, "HELO bench", "250")) {
    state.SkipWithError("cannot reach the gateway's SMTP server");
    return;
  }
  const std::string mail = "From: bench@example.org\r\nTo: 4512345678@localhost\r\nSubject: load\r\n\r\n"
                           "Benchmark message from client " + std::to_string(state.thread_index()) + "\r\n.";
  for (auto _ : state) {
    if (!Step(*client, "MAIL FROM:<bench@example.org>", "250") || !Step(*client, "RCPT TO:<4512345678@localhost>", "250") ||
        !Step(*client, "DATA", "354") || !Step(*client, mail, "250 Ok")) {
      state.SkipWithError("mail not accepted");
      break;
    }
  }
  Step(*client, "QUIT", "221");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("mails");
}
BENCHMARK(BM_MailAccepted)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// One mail to N numbers, all named in its envelope: the time until its rows
// are stored and its PDUs queued. Mails are stored one at a time, so a mail at
// the recipient limit (300 by default) is the longest another client's mail
// waits for its "250 Ok".
void BM_MailToManyRecipients(benchmark::State& state) {
  auto client = platform::net::Connect("127.0.0.1", Gateway->Main->dmMail->BoundPort(), 5s);
  if (!client || Reply(*client).rfind("220", 0) != 0 || !Step(*client, "HELO bench", "250")) {
    state.SkipWithError("cannot reach the gateway's SMTP server");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  const std::string mail = "From: bench@example.org\r\nTo: list@example.org\r\nSubject: many\r\n\r\nto all\r\n.";
  for (auto _ : state) {
    bool ok = Step(*client, "MAIL FROM:<bench@example.org>", "250");
    for (int i = 0; ok && i < count; ++i) ok = Step(*client, "RCPT TO:<4510" + std::to_string(100000 + i) + "@localhost>", "250");
    if (!ok || !Step(*client, "DATA", "354") || !Step(*client, mail, "250 Ok")) {
      state.SkipWithError("mail not accepted");
      break;
    }
  }
  Step(*client, "QUIT", "221");
  state.SetItemsProcessed(state.iterations() * count);
  state.SetLabel("rows");
}
BENCHMARK(BM_MailToManyRecipients)->Arg(1)->Arg(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Gateway = std::make_unique<servicetesting::TInProcessRig>([](TSettings& s) {
    s.LogToFile = false;  // the log file is not what is measured
    s.MailResponseOnSent = false;
  });
  Gateway->Start();
  benchmark::RunSpecifiedBenchmarks();
  const size_t rows = Gateway->OutgoingRows().size();
  Gateway.reset();
  benchmark::Shutdown();
  std::printf("rows stored: %zu\n", rows);
  return 0;
}
