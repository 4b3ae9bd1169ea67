// The running KavreloService30 program under load: 1,000 mails from 8
// parallel SMTP clients, each to its own number. Reports mails per second and
// the median and 99th-percentile time from the end of a mail's data to its
// PDU at the modem emulator. Beside it, the program's memory and times while
// 64 clients each send the largest mail the server accepts (goals: peak under
// 256 MB, every SMS sent within twice the time of 64 such mails one by one).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "ServiceTesting.h"

namespace {

using Clock = std::chrono::steady_clock;
using servicetesting::GatewayPdu;
using servicetesting::Upper;
constexpr int kMails = 1000;
constexpr int kClients = 8;

std::string Number(int mail) {
  char text[16];
  std::snprintf(text, sizeof text, "479%08d", mail);
  return text;
}

// A minimal SMTP client: one connection per mail.
class TSmtpClient {
 public:
  // From 127.0.0.1, or from another address of the loopback network, as a
  // client on its own machine.
  explicit TSmtpClient(std::uint16_t port, std::uint32_t from = INADDR_LOOPBACK) {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
    Expect("220");
  }
  ~TSmtpClient() { close(FSocket); }
  TSmtpClient(const TSmtpClient&) = delete;
  TSmtpClient& operator=(const TSmtpClient&) = delete;

  // Sends one mail, `headers` (each ending CR LF) after its own; returns when
  // the end of its data was written.
  Clock::time_point Send(const std::string& to, const std::string& body, const std::string& headers = "") {
    Command("HELO bench\r\n", "250");
    Command("MAIL FROM:<bench@example.com>\r\n", "250");
    Command("RCPT TO:<" + to + ">\r\n", "250");
    Command("DATA\r\n", "354");
    Write("From: bench@example.com\r\nTo: " + to + "\r\nSubject: \r\n" + headers + "\r\n" + body + "\r\n.\r\n");
    const auto end = Clock::now();
    Expect("250");
    Command("QUIT\r\n", "221");
    return end;
  }

  // All of it: a large write may be taken in parts, or cut short by a signal.
  void Write(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t sent = send(FSocket, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      done += static_cast<std::size_t>(sent);
    }
  }
  void Command(const std::string& text, const char* code) {
    Write(text);
    Expect(code);
  }

 private:
  // Reads one reply (its last line) and checks its code.
  void Expect(const char* code) {
    for (;;) {
      size_t end;
      while ((end = FBuffer.find("\r\n")) == std::string::npos) {
        char chunk[512];
        ssize_t n = recv(FSocket, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        FBuffer.append(chunk, static_cast<size_t>(n));
      }
      std::string line = FBuffer.substr(0, end);
      FBuffer.erase(0, end + 2);
      if (line.size() > 3 && line[3] == '-') continue;
      if (line.compare(0, 3, code) != 0) throw std::runtime_error("unexpected reply: " + line);
      return;
    }
  }
  int FSocket = -1;
  std::string FBuffer;
};

// The program as a child, running on the rig's root; stopped with SIGTERM.
class TRunningService {
 public:
  explicit TRunningService(servicetesting::TGatewayRig& rig) {
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
    auto exited = FExited;
    FStarted = platform::process::StartProgram(KAVRELO_SERVICE_PROGRAM, {}, 1,
                                               [exited](pid_t, int) { *exited = true; });
    FRunning = FStarted.Result == platform::process::srStarted &&
               servicetesting::Eventually(
                   [&] { return std::ifstream(rig.Root() / "run" / "Kavrelo30.status").peek() == '4'; },
                   std::chrono::seconds(30));
  }
  ~TRunningService() {
    if (FStarted.Result != platform::process::srStarted) return;
    kill(FStarted.Pid, SIGTERM);
    servicetesting::Eventually([&] { return FExited->load(); }, std::chrono::seconds(60));
  }
  bool Running() const { return FRunning; }
  // A file of the program's /proc folder.
  std::string Path(const std::string& name) const { return "/proc/" + std::to_string(FStarted.Pid) + "/" + name; }
  // A "Vm..." value of the program's /proc status in MB (VmHWM: the peak resident size).
  double MemoryMB(const std::string& name) const {
    std::ifstream status(Path("status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
    return 0;
  }

 private:
  std::shared_ptr<std::atomic<bool>> FExited = std::make_shared<std::atomic<bool>>(false);
  platform::process::TStarted FStarted;
  bool FRunning = false;
};

void BM_MailsThroughTheRunningService(benchmark::State& state) {
  servicetesting::TGatewayRig rig;
  const std::uint16_t smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort, [](TSettings& s) { s.LogAllMessagesStatuses = false; });
  TRunningService service(rig);
  if (!service.Running()) {
    state.SkipWithError("the service did not start");
    return;
  }

  const std::string body = "Benchmark message";
  std::map<std::string, int> mailOfPdu;
  for (int i = 0; i < kMails; ++i) mailOfPdu[GatewayPdu(Number(i), body)] = i;

  for (auto _ : state) {
    std::vector<Clock::time_point> endOfData(kMails), atModem(kMails);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto begin = Clock::now();

    // Stamps each PDU as the emulator records it.
    std::thread watcher([&] {
      size_t seen = 0;
      while (seen < static_cast<size_t>(kMails)) {
        if (!rig.Modem().WaitUntil([&] { return rig.Modem().SentPdus().size() > seen; }, std::chrono::seconds(60)))
          break;
        const auto now = Clock::now();
        auto pdus = rig.Modem().SentPdus();
        for (; seen < pdus.size(); ++seen) {
          auto found = mailOfPdu.find(Upper(pdus[seen]));
          if (found != mailOfPdu.end()) atModem[static_cast<size_t>(found->second)] = now;
        }
      }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i; (i = next++) < kMails;) {
          try {
            TSmtpClient client(smtpPort);
            endOfData[static_cast<size_t>(i)] = client.Send(Number(i) + "@localhost", body);
          } catch (const std::exception&) {
            ++failures;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    const double accepting = std::chrono::duration<double>(Clock::now() - begin).count();
    watcher.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    std::vector<double> latencies;
    for (int i = 0; i < kMails; ++i) {
      auto at = atModem[static_cast<size_t>(i)], end = endOfData[static_cast<size_t>(i)];
      if (at != Clock::time_point{} && end != Clock::time_point{})
        latencies.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(at - end).count()));
    }
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
      return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    state.counters["mails_per_second"] = static_cast<double>(latencies.size()) / seconds;
    state.counters["median_ms"] = percentile(0.5);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["accepted_per_second"] = kMails / accepting;
    state.counters["pdus_seen"] = static_cast<double>(latencies.size());
    state.counters["failed_mails"] = failures.load();
  }
}
BENCHMARK(BM_MailsThroughTheRunningService)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Clients sending at once, each one mail from a host of its own (as that many
// machines), of just under the 10 MiB the server accepts, a plain text body
// to a number of its own; sending is on, as in production. Measures the
// seconds until the last "250" and until every row is sent (status 1).
struct TLargeMailRun {
  double LastReply = 0, LastSent = 0;
  int Failures = 0;
  std::string FirstFailure;
};

TLargeMailRun SendLargeMails(servicetesting::TGatewayRig& rig, std::uint16_t smtpPort, int firstNumber, int clients,
                             const std::string& body) {
  TLargeMailRun run;
  std::mutex lock;
  const std::int64_t sentBefore = rig.Count("OutgoingMessages WHERE Status = 1");
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        TSmtpClient client(smtpPort, INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(c));
        client.Send(Number(firstNumber + c) + "@localhost", body);
      } catch (const std::exception& failure) {
        std::lock_guard guard(lock);
        if (run.Failures++ == 0) run.FirstFailure = failure.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  run.LastReply = std::chrono::duration<double>(Clock::now() - begin).count();
  servicetesting::Eventually(
      [&] { return rig.Count("OutgoingMessages WHERE Status = 1") - sentBefore >= clients - run.Failures; },
      std::chrono::seconds(600));
  run.LastSent = std::chrono::duration<double>(Clock::now() - begin).count();
  return run;
}

// 64 clients at once, each sending the largest mail, against one such mail
// alone: the goal is 64 mails sent within twice the time of 64 single mails,
// with the program's peak resident size under 256 MB.
void BM_PeakMemoryWithTheLargestMails(benchmark::State& state) {
  constexpr int kLargeClients = 64;
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  servicetesting::TGatewayRig rig;
  const std::uint16_t smtpPort = servicetesting::FreePort();
  // As in production, each sent SMS is mailed to its sender with the mail's
  // text; the mail server refuses, so the notices cost their reading and
  // their queue, not a mail server's time.
  const std::uint16_t refusingRelay = servicetesting::FreePort();
  rig.WriteSettings(smtpPort, [&](TSettings& s) {
    s.LogAllMessagesStatuses = false;
    s.MailResponseOnSent = true;
    s.smtpClientHost = "127.0.0.1";
    s.smtpClientPort = refusingRelay;
  });
  TRunningService service(rig);
  if (!service.Running()) {
    state.SkipWithError("the service did not start");
    return;
  }
  const std::string line = std::string(76, 'x') + "\r\n";
  std::string body;
  while (body.size() + line.size() < kLimit - 4096) body += line;
  body.resize(body.size() - 2);  // the client adds the last line end

  for (auto _ : state) {
    const double before = service.MemoryMB("VmRSS");
    const TLargeMailRun alone = SendLargeMails(rig, smtpPort, 900, 1, body);
    const TLargeMailRun all = SendLargeMails(rig, smtpPort, 0, kLargeClients, body);
    state.SetLabel(alone.FirstFailure.empty() ? all.FirstFailure : alone.FirstFailure);
    state.counters["rss_before_mb"] = before;
    state.counters["peak_rss_mb"] = service.MemoryMB("VmHWM");
    state.counters["rss_after_mb"] = service.MemoryMB("VmRSS");
    state.counters["failed_mails"] = alone.Failures + all.Failures;
    state.counters["one_alone_sent_s"] = alone.LastSent;
    state.counters["last_250_s"] = all.LastReply;
    state.counters["last_sent_s"] = all.LastSent;
    // Goal: at most 2.
    state.counters["sent_vs_64_alone"] = all.LastSent / (kLargeClients * alone.LastSent);
  }
}
BENCHMARK(BM_PeakMemoryWithTheLargestMails)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One mail of about 9 MB without a plain part, beside a plain mail of the
// same size (argument 0), each on a freshly started program after one small
// mail of its kind: the growth of the program's peak resident size and the
// seconds from the end of the mail's data to its reply. The HTML is words in
// paragraphs (1), small elements without text (2), or bold tags never closed,
// each a level deeper (3). Goal for the HTML: at most 1.3 times the plain
// mail's memory and 1.5 times its time.
void BM_HtmlMailBesidePlainMail(benchmark::State& state) {
  constexpr std::size_t kSize = 9 * 1000 * 1000;
  static double plainGrowth = 0, plainSeconds = 0;
  const int shape = static_cast<int>(state.range(0));
  const char* pieces[] = {"Some words here and there, ", "<p>Some words <b>here</b> and <i>there</i></p>",
                          "<span class=\"c\"></span>", "<b>"};
  const std::string type = shape == 0 ? "text/plain" : "text/html";
  const std::string headers = "MIME-Version: 1.0\r\nContent-Type: " + type + "; charset=utf-8\r\n";
  auto mail = [&](std::size_t size) {
    std::string body, line;
    while (body.size() < size) {
      line += pieces[shape];
      if (line.size() >= 72) {
        body += line + "\r\n";
        line.clear();
      }
    }
    return body;
  };
  const std::string large = mail(kSize);
  servicetesting::TGatewayRig rig;
  const std::uint16_t smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort);
  TRunningService service(rig);
  if (!service.Running()) return state.SkipWithError("the service did not start");
  for (auto _ : state) {
    try {
      TSmtpClient(smtpPort).Send(Number(1) + "@localhost", mail(1000), headers);
      // The peak so far is forgotten: what follows is the large mail's.
      std::ofstream(service.Path("clear_refs")) << "5";
      const double before = service.MemoryMB("VmRSS");
      const auto end = TSmtpClient(smtpPort).Send(Number(2) + "@localhost", large, headers);
      const double seconds = std::chrono::duration<double>(Clock::now() - end).count();
      const double growth = service.MemoryMB("VmHWM") - before;
      state.counters["peak_rss_growth_mb"] = growth;
      state.counters["reply_s"] = seconds;
      if (shape == 0) {
        plainGrowth = growth;
        plainSeconds = seconds;
      } else if (plainGrowth > 0 && plainSeconds > 0) {
        state.counters["memory_vs_plain"] = growth / plainGrowth;  // goal: at most 1.3
        state.counters["time_vs_plain"] = seconds / plainSeconds;  // goal: at most 1.5
      }
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
    }
  }
}
BENCHMARK(BM_HtmlMailBesidePlainMail)->DenseRange(0, 3)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// 64 slow clients, each from a host of its own, take every connection: idle
// after the greeting (argument 0), or dribbling a data line every 5 s into a
// mail (argument 1). Reports how long another client waits until its mail is
// taken, trying again on each refusal.
void BM_MailBesideSlowClients(benchmark::State& state) {
  constexpr int kSlowClients = 64;
  const bool dribbling = state.range(0) == 1;
  servicetesting::TGatewayRig rig;
  const std::uint16_t smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort, [](TSettings& s) { s.ForwardIncommingMessages = false; });
  TRunningService service(rig);
  if (!service.Running()) {
    state.SkipWithError("the service did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<TSmtpClient>> slow;
    for (int c = 0; c < kSlowClients; ++c) {
      slow.push_back(std::make_unique<TSmtpClient>(smtpPort, INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(c)));
      if (dribbling) {
        slow.back()->Command("HELO slow\r\n", "250");
        slow.back()->Command("MAIL FROM:<slow@example.com>\r\n", "250");
        slow.back()->Command("RCPT TO:<4790000000@localhost>\r\n", "250");
        slow.back()->Command("DATA\r\n", "354");
      }
    }
    std::atomic<bool> stop{false};
    std::thread dribbler([&] {
      while (!stop) {
        for (auto& client : slow) {
          try {
            if (dribbling) client->Write("a line now and then\r\n");
          } catch (const std::exception&) {
          }
        }
        for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto begin = Clock::now();
    int refusals = 0;
    for (bool taken = false; !taken && Clock::now() - begin < std::chrono::minutes(10);) {
      try {
        TSmtpClient client(smtpPort, (127u << 24) | (1u << 8) | 1u);  // 127.0.1.1
        client.Send("4790000001@localhost", "beside the slow ones");
        taken = true;
      } catch (const std::exception&) {
        ++refusals;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    state.counters["seconds_to_mail"] = std::chrono::duration<double>(Clock::now() - begin).count();
    state.counters["refusals"] = refusals;
    stop = true;
    dribbler.join();
  }
}
BENCHMARK(BM_MailBesideSlowClients)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
