#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MailParser.h"
#include "MailTestSupport.h"
#include "SmtpServer.h"
#include "Tcp.h"
#include "TempFolder.h"

using namespace platform::mail;
using namespace std::chrono_literals;

namespace {

std::string Code(const std::string& reply) { return reply.substr(0, 3); }

// Polls until the condition holds; false after the time-out.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every mail the server hands on, and the answer to give it.
class Collector {
 public:
  DeliveryResult operator()(const ReceivedMail& mail) {
    std::lock_guard guard(FLock);
    FMails.push_back(mail);
    FChanged.notify_all();
    if (FThrow) throw std::runtime_error("handler failed");
    return FResult;
  }
  std::vector<ReceivedMail> Mails() {
    std::lock_guard guard(FLock);
    return FMails;
  }
  void Clear() {
    std::lock_guard guard(FLock);
    FMails.clear();
  }
  void Answer(DeliveryResult result, bool throwInstead = false) {
    std::lock_guard guard(FLock);
    FResult = result;
    FThrow = throwInstead;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<ReceivedMail> FMails;
  DeliveryResult FResult = DeliveryResult::Accepted;
  bool FThrow = false;
};

class SmtpServerTest : public ::testing::Test {
 protected:
  void Start(SmtpServerOptions options = {}, ClientCheck check = nullptr) {
    options.addresses = platform::net::LoopbackAddresses();
    options.port = 0;
    std::string error;
    ASSERT_TRUE(FServer.Start(options, check, [this](const ReceivedMail& m) { return FCollector(m); }, error))
        << error;
  }

  // A client speaking the protocol line by line over a real socket.
  class Client {
   public:
    explicit Client(std::uint16_t port, const std::string& from = "127.0.0.1")
        : FConnection(platform::net::ConnectFrom(from, "127.0.0.1", port, 5s)) {}
    bool Connected() const { return FConnection != nullptr; }
    void Send(const std::string& text) { ASSERT_TRUE(FConnection->Write(text)); }
    bool TrySend(const std::string& text) { return FConnection->Write(text, 5s); }
    // Up to the DATA reply of a mail from a@b to 1@x.
    void BeginMail() {
      Reply();
      Ask("HELO me");
      Ask("MAIL FROM:<a@b>");
      Ask("RCPT TO:<1@x>");
      ASSERT_EQ(Code(Ask("DATA")), "354");
    }
    std::string Reply() {
      std::string line;
      const auto status = FConnection->ReadLine(line, 30s, 1 << 20);
      return status == platform::net::TReadStatus::Ok ? line : "<closed>";
    }
    std::string Ask(const std::string& command) {
      Send(command + "\r\n");
      return Reply();
    }

   private:
    std::unique_ptr<platform::net::TConnection> FConnection;
  };

  Collector FCollector;
  SmtpServer FServer;
};

}  // namespace

// The dialogue, commands in any letter case; EHLO is refused so that clients fall back to HELO.
TEST_F(SmtpServerTest, AnswersTheDialogue) {
  Start();
  Client client(FServer.Port());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Reply(), "220 SMTP service ready");
  const std::pair<std::string, std::string> steps[] = {
      {"ehlo me", "500"},
      {"mail from:<a@b>", "503 Send HELO first"},
      {"rcpt to:<x@y>", "503 Send HELO first"},
      {"data", "503 Send HELO first"},
      {"", "500"},
      {"helo", "501"},
      {"helo me", "250 Hello me"},
      {"rcpt to:<x@y>", "503 Bad sequence of commands"},  // MAIL first
      {"data", "503 Bad sequence of commands"},
      {"vrfy x", "500"},
      {"mail to:<a@b>", "501"},
      {"Mail From:<a@b> SIZE=100", "250 a@b Address Okay"},
      {"MAIL FROM:<c@d>", "503"},
      {"data", "503"},  // no recipient yet
      {"rcpt to:", "501"},
      {"rCpT tO: <1@localhost>", "250 1@localhost Address Okay"},
      {"noop", "250 Ok"},
      {"rset", "250 Ok"},
      {"data", "503"},  // RSET ended the transaction
      {"quit", "221 Bye"},
  };
  for (const auto& [command, expected] : steps) {
    const std::string reply = client.Ask(command);
    EXPECT_EQ(reply.substr(0, expected.size()), expected) << command << " -> " << reply;
  }
  EXPECT_EQ(client.Reply(), "<closed>");
  EXPECT_TRUE(FCollector.Mails().empty());
}

// Dot-stuffed lines arrive with one dot; the raw mail keeps the envelope beside it.
TEST_F(SmtpServerTest, ReceivesRawMailUnstuffed) {
  Start();
  Client client(FServer.Port());
  client.Reply();
  for (const char* command : {"HELO me", "MAIL FROM:<a@b>", "RCPT TO:<1@x>", "RCPT TO:<2@x>"}) client.Ask(command);
  EXPECT_EQ(Code(client.Ask("DATA")), "354");
  client.Send("Subject: s\r\n\r\n..leading dot\r\n...\r\nlast\r\n.\r\n");
  EXPECT_EQ(client.Reply(), "250 Ok");
  const auto mails = FCollector.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].raw, "Subject: s\r\n\r\n.leading dot\r\n..\r\nlast\r\n");
  EXPECT_EQ(mails[0].envelopeFrom, "a@b");
  EXPECT_EQ(mails[0].envelopeTo, (std::vector<std::string>{"1@x", "2@x"}));
  EXPECT_EQ(mails[0].heloName, "me");
  EXPECT_EQ(mails[0].peerAddress, "127.0.0.1");
  // The connection goes on with a new transaction.
  EXPECT_EQ(Code(client.Ask("MAIL FROM:<a@b>")), "250");
}

// The owner's answer decides the reply to the end of data.
TEST_F(SmtpServerTest, RepliesWithTheHandlersResult) {
  Start();
  struct Case {
    DeliveryResult result;
    bool throws;
    std::string reply;
  };
  const Case cases[] = {{DeliveryResult::Accepted, false, "250"},
                        {DeliveryResult::TryLater, false, "451"},
                        {DeliveryResult::Rejected, false, "554"},
                        {DeliveryResult::TooManyRecipients, false, "552"},
                        {DeliveryResult::NoRecipients, false, "550"},
                        {DeliveryResult::Accepted, true, "451"}};
  Client client(FServer.Port());
  client.Reply();
  client.Ask("HELO me");
  for (const auto& c : cases) {
    FCollector.Answer(c.result, c.throws);
    client.Ask("MAIL FROM:<a@b>");
    client.Ask("RCPT TO:<1@x>");
    client.Ask("DATA");
    client.Send("Subject: s\r\n\r\nb\r\n.\r\n");
    EXPECT_EQ(Code(client.Reply()), c.reply);
  }
}

// Bad input gets a clear reply and leaves the connection in step.
TEST_F(SmtpServerTest, RefusesOversizedMailAndLines) {
  SmtpServerOptions options;
  options.maxMessageSize = 1000;
  options.maxLineLength = 100;
  Start(options);
  Client client(FServer.Port());
  client.Reply();
  EXPECT_EQ(client.Ask("HELO " + std::string(200, 'h')), "500 Line too long");
  EXPECT_EQ(client.Ask("NOOP"), "250 Ok");
  EXPECT_EQ(Code(client.Ask("HELO " + std::string(93, 'h'))), "250");  // 98 bytes and CR LF: the limit

  struct Case {
    const char* intent;
    std::string data;
    std::string reply;
  };
  const Case cases[] = {
      {"over the size limit", std::string(30, 'x' ) + "\r\n" + [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += std::string(50, 'y') + "\r\n";
         return s;
       }(), "552"},
      {"an over-long line", "Subject: s\r\n\r\n" + std::string(150, 'z') + "\r\nmore\r\n", "500"},
      {"just within both limits", "Subject: s\r\n\r\n" + std::string(98, 'w') + "\r\n", "250"},
  };
  for (const auto& c : cases) {
    client.Ask("MAIL FROM:<a@b>");
    client.Ask("RCPT TO:<1@x>");
    EXPECT_EQ(Code(client.Ask("DATA")), "354");
    client.Send(c.data + ".\r\n");
    EXPECT_EQ(Code(client.Reply()), c.reply) << c.intent;
    EXPECT_EQ(client.Ask("NOOP"), "250 Ok") << c.intent;
  }
  const auto mails = FCollector.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].raw, "Subject: s\r\n\r\n" + std::string(98, 'w') + "\r\n");
}

TEST_F(SmtpServerTest, ClosesIdleConnections) {
  SmtpServerOptions options;
  options.idleTimeout = 200ms;
  Start(options);
  for (bool inData : {false, true}) {
    Client client(FServer.Port());
    client.Reply();
    if (inData) {
      client.Ask("HELO me");
      client.Ask("MAIL FROM:<a@b>");
      client.Ask("RCPT TO:<1@x>");
      client.Ask("DATA");
      client.Send("Subject: half a mail\r\n");
    }
    EXPECT_EQ(Code(client.Reply()), "421") << inData;
    EXPECT_EQ(client.Reply(), "<closed>") << inData;
  }
  EXPECT_TRUE(FCollector.Mails().empty());
}

TEST_F(SmtpServerTest, RefusesClientsTheOwnerDoesNotTrust) {
  std::atomic<int> asked{0};
  Start({}, [&](const std::string& peer) {
    ++asked;
    return peer != "127.0.0.1";
  });
  Client client(FServer.Port());
  EXPECT_EQ(client.Reply(), "554 Access denied");
  EXPECT_EQ(client.Reply(), "<closed>");
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(SmtpServerTest, ReportsAPortInUse) {
  Start();
  SmtpServerOptions options;
  options.addresses = {"127.0.0.1"};
  options.port = FServer.Port();
  SmtpServer second;
  std::string error;
  EXPECT_FALSE(second.Start(options, nullptr, nullptr, error));
  EXPECT_FALSE(error.empty());
}

// Stopping ends open connections and waits for them.
TEST_F(SmtpServerTest, StopsWithClientsConnected) {
  Start();
  Client client(FServer.Port());
  client.Reply();
  client.Ask("HELO me");
  FServer.Stop();
  EXPECT_FALSE(FServer.Active());
  EXPECT_EQ(client.Reply(), "<closed>");
}

// Python's smtplib: lower-case ehlo refused, helo fallback, dot-stuffing of its own,
// twenty clients at once, every mail handed on exactly once.
TEST_F(SmtpServerTest, TakesMailFromTwentySmtplibClientsAtOnce) {
  // All twenty may be connected at once on a slow machine: the limit per
  // client address (its own tests) is not what this is about.
  SmtpServerOptions options;
  options.maxConnectionsPerClient = 20;
  Start(options);
  kavrelo::testing::TTempFolder dir("mail");
  const std::string file = dir.Write("mail.eml",
                                     "From: a@example.org\r\nTo: {n}@localhost\r\nSubject: mail {n}\r\n\r\n"
                                     ".dot line of {n}\r\n");
  const auto lines = mailtest::SendWithSmtplib(FServer.Port(), file, 20, "a@example.org", "x@localhost");
  EXPECT_EQ(lines.size(), 20u);
  for (const auto& line : lines) EXPECT_NE(line.find(" ok"), std::string::npos) << line;

  std::map<std::string, int> seen;
  for (const auto& mail : FCollector.Mails()) {
    std::string error;
    const auto parsed = ParseMail(mail.raw, error);
    ASSERT_TRUE(parsed);
    ++seen[parsed->subject];
    const std::string n = parsed->subject.substr(5);
    EXPECT_EQ(parsed->to, n + "@localhost");
    EXPECT_EQ(parsed->body, ".dot line of " + n + "\r\n");
  }
  EXPECT_EQ(seen.size(), 20u);
  for (const auto& [subject, count] : seen) EXPECT_EQ(count, 1) << subject;
}

TEST_F(SmtpServerTest, TakesMailFromCurl) {
  Start();
  kavrelo::testing::TTempFolder dir("mail");
  const std::string file = dir.Write("mail.eml",
                                     "From: a@example.org\r\nTo: 0711@localhost\r\nSubject: by curl\r\n\r\n.\r\n..two\r\nend\r\n");
  mailtest::Child curl({"/usr/bin/curl", "-sS", "smtp://127.0.0.1:" + std::to_string(FServer.Port()), "--mail-from",
                        "a@example.org", "--mail-rcpt", "0711@localhost", "--upload-file", file});
  curl.CloseInput();
  EXPECT_EQ(curl.Wait(60s), 0);
  const auto mails = FCollector.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].raw, "From: a@example.org\r\nTo: 0711@localhost\r\nSubject: by curl\r\n\r\n.\r\n..two\r\nend\r\n");
}

// SMTP smuggling: only CR LF . CR LF ends the data. A bare LF is refused at
// once and the connection closed, so the text behind it never becomes a mail
// of its own; a bare CR is only data.
TEST_F(SmtpServerTest, OnlyCrLfDotCrLfEndsTheData) {
  Start();
  const std::string smuggled =
      "MAIL FROM:<evil@x>\r\nRCPT TO:<2@x>\r\nDATA\r\nSubject: smuggled\r\n\r\nsecond\r\n.\r\n";
  struct Case {
    const char* intent;
    std::string end;    // what follows the first mail's body
    std::string reply;  // to the data
    std::size_t mails;
  };
  const Case cases[] = {
      {"LF . LF", "\n.\n", "554 Bare <LF> in the mail data; end every line with <CRLF>", 0},
      {"CR LF . LF", "\r\n.\n", "554 Bare <LF> in the mail data; end every line with <CRLF>", 0},
      {"LF . CR LF", "\n.\r\n", "554 Bare <LF> in the mail data; end every line with <CRLF>", 0},
      {"a bare LF inside a line", "\r\nmore\nlines\r\n.\r\n", "554 Bare <LF> in the mail data; end every line with <CRLF>", 0},
      {"CR . CR: data", "\r.\r", "250 Ok", 1},
  };
  for (const auto& c : cases) {
    Client client(FServer.Port());
    client.BeginMail();
    client.Send("Subject: first\r\n\r\nbody" + c.end + smuggled);
    EXPECT_EQ(client.Reply(), c.reply) << c.intent;
    if (c.mails == 0) {
      EXPECT_EQ(client.Reply(), "<closed>") << c.intent;
    } else {
      EXPECT_EQ(client.Ask("QUIT"), "221 Bye") << c.intent;
    }
    const auto mails = FCollector.Mails();
    ASSERT_EQ(mails.size(), c.mails) << c.intent;
    FCollector.Clear();
  }
}

// Beyond the limits a client hears 421 and is closed; one address cannot
// take every slot.
TEST_F(SmtpServerTest, AnswersClientsBeyondTheConnectionLimitsWith421) {
  SmtpServerOptions options;
  options.maxConnections = 3;
  options.maxConnectionsPerClient = 2;
  std::mutex busyLock;
  std::vector<std::string> busy;
  options.onBusy = [&](const std::string& peer, bool clientLimit) {
    std::lock_guard guard(busyLock);
    busy.push_back(peer + (clientLimit ? " client" : " all"));
  };
  Start(options);
  struct Case {
    const char* from;
    std::string greeting;
  };
  const Case cases[] = {
      {"127.0.0.1", "220 SMTP service ready"},
      {"127.0.0.1", "220 SMTP service ready"},
      {"127.0.0.1", "421 Too many connections, try again later"},
      {"127.0.0.2", "220 SMTP service ready"},
      {"127.0.0.3", "421 Too many connections, try again later"},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<Client>(FServer.Port(), c.from));
    ASSERT_TRUE(clients.back()->Connected()) << c.from;
    EXPECT_EQ(clients.back()->Reply(), c.greeting) << c.from;
    if (c.greeting.starts_with("421")) {
      EXPECT_EQ(clients.back()->Reply(), "<closed>") << c.from;
    }
  }
  {
    // The owner hears of each refusal, so it can say why mail waits.
    std::lock_guard guard(busyLock);
    EXPECT_EQ(busy, (std::vector<std::string>{"127.0.0.1 client", "127.0.0.3 all"}));
  }
  // A slot given back is free again.
  clients[0]->Ask("QUIT");
  EXPECT_EQ(clients[0]->Reply(), "<closed>");
  EXPECT_TRUE(Eventually([&] {
    Client probe(FServer.Port(), "127.0.0.4");
    return probe.Reply() == "220 SMTP service ready";
  }));
}

// A client that keeps the connection alive with a command or a data line now
// and then is still ended when its mail takes longer than the time limit.
TEST_F(SmtpServerTest, EndsATransactionThatTakesTooLongHoweverTheClientDribbles) {
  SmtpServerOptions options;
  options.idleTimeout = 30s;
  options.transactionTimeout = 1s;
  Start(options);
  for (bool inData : {false, true}) {
    Client client(FServer.Port());
    if (inData) {
      client.BeginMail();
    } else {
      client.Reply();
    }
    // A line every 100 ms, well within the idle time-out, until the server ends it.
    std::atomic<bool> stop{false};
    std::thread dribbler([&] {
      while (!stop && client.TrySend(inData ? "line\r\n" : "NOOP\r\n")) std::this_thread::sleep_for(100ms);
    });
    std::string reply;
    while ((reply = client.Reply()) == "250 Ok") {
    }
    stop = true;
    dribbler.join();
    EXPECT_EQ(reply, "421 Time limit for the mail exceeded, closing connection") << inData;
  }
  EXPECT_TRUE(FCollector.Mails().empty());
}

// Idle clients holding every slot make room for others: while three quarters
// of the connections are taken, the wait for a command is cut short, also for
// a client already waiting, until the server is no longer busy.
TEST_F(SmtpServerTest, IdleClientsMakeRoomWhileTheServerIsBusy) {
  SmtpServerOptions options;
  options.maxConnections = 4;
  options.idleTimeout = 60s;
  options.busyIdleTimeout = 300ms;
  Start(options);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(FServer.Port(), "127.0.0." + std::to_string(i + 1)));
    EXPECT_EQ(Code(idle.back()->Reply()), "220");
  }
  EXPECT_EQ(Client(FServer.Port(), "127.0.0.9").Reply(), "421 Too many connections, try again later");
  EXPECT_TRUE(Eventually([&] { return Client(FServer.Port(), "127.0.0.9").Reply() == "220 SMTP service ready"; }));
  // Those that were cut heard why; the others end with the server.
  FServer.Stop();
  int cut = 0;
  for (auto& client : idle) cut += client->Reply() == "421 Idle time-out, closing connection" ? 1 : 0;
  EXPECT_GE(cut, 1);  // as many as it took to make room; which ones is not fixed
}

// Clients dribbling a data line now and then into every slot make room too:
// while busy, the time for a mail is cut short.
TEST_F(SmtpServerTest, DribblingClientsMakeRoomWhileTheServerIsBusy) {
  SmtpServerOptions options;
  options.maxConnections = 4;
  options.idleTimeout = 60s;
  options.transactionTimeout = 60s;
  options.busyTransactionTimeout = 1s;
  Start(options);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(FServer.Port(), "127.0.0." + std::to_string(i + 1)));
    slow.back()->BeginMail();
  }
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    while (!stop) {
      for (auto& client : slow) client->TrySend("line\r\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(Client(FServer.Port(), "127.0.0.9").Reply(), "421 Too many connections, try again later");
  EXPECT_TRUE(Eventually([&] { return Client(FServer.Port(), "127.0.0.9").Reply() == "220 SMTP service ready"; }));
  stop = true;
  dribbler.join();
  FServer.Stop();
  int cut = 0;
  for (auto& client : slow) {
    cut += client->Reply() == "421 Time limit for the mail exceeded, closing connection" ? 1 : 0;
  }
  EXPECT_GE(cut, 1);  // as many as it took to make room; which ones is not fixed
  EXPECT_TRUE(FCollector.Mails().empty());
}

// While busy, only the slow ones are cut: a client sending its mail steadily
// takes longer than the busy time limit and still gets it through.
TEST_F(SmtpServerTest, WhileBusyASteadySenderKeepsItsMail) {
  SmtpServerOptions options;
  options.maxConnections = 4;
  options.idleTimeout = 60s;
  options.busyIdleTimeout = 60s;
  options.transactionTimeout = 60s;
  options.busyTransactionTimeout = 500ms;
  options.busyMinimumRate = 1000;
  Start(options);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(FServer.Port(), "127.0.0." + std::to_string(i + 1)));
    slow.back()->BeginMail();
  }
  Client steady(FServer.Port(), "127.0.0.9");
  steady.BeginMail();
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    while (!stop) {
      for (auto& client : slow) client->TrySend("x\r\n");  // 30 bytes a second
      std::this_thread::sleep_for(100ms);
    }
  });
  // 20 pieces of 10 KB over a second and more: far above the minimum rate.
  steady.Send("Subject: steady\r\n\r\n");
  for (int piece = 0; piece < 20; ++piece) {
    for (int line = 0; line < 100; ++line) steady.Send(std::string(98, 'a' + piece % 26) + "\r\n");
    std::this_thread::sleep_for(60ms);
  }
  steady.Send(".\r\n");
  EXPECT_EQ(steady.Reply(), "250 Ok");
  stop = true;
  dribbler.join();
  FServer.Stop();
  int cut = 0;
  for (auto& client : slow) {
    cut += client->Reply() == "421 Time limit for the mail exceeded, closing connection" ? 1 : 0;
  }
  EXPECT_GE(cut, 1);  // until the server was no longer busy
  ASSERT_EQ(FCollector.Mails().size(), 1u);
}

// Data over the memory limit goes through a file and arrives whole; large
// mails are handed on one at a time while small ones pass beside them.
TEST_F(SmtpServerTest, SpoolsLargeMailsAndHandsThemOnOneAtATime) {
  SmtpServerOptions options;
  options.memorySpoolLimit = 4096;
  options.maxLargeDeliveries = 1;
  std::mutex lock;
  std::condition_variable changed;
  int largeInHandler = 0, mostLargeAtOnce = 0;
  bool smallSeen = false;
  std::vector<std::string> raws;
  options.addresses = platform::net::LoopbackAddresses();
  options.port = 0;
  std::string error;
  ASSERT_TRUE(FServer.Start(
      options, nullptr,
      [&](const ReceivedMail& mail) {
        std::unique_lock guard(lock);
        raws.push_back(mail.raw);
        if (mail.raw.size() <= options.memorySpoolLimit) {
          smallSeen = true;
        } else {
          mostLargeAtOnce = std::max(mostLargeAtOnce, ++largeInHandler);
          changed.notify_all();
          // The first large mail waits here until a small one got through beside it.
          changed.wait_for(guard, 20s, [&] { return smallSeen; });
          --largeInHandler;
        }
        changed.notify_all();
        return DeliveryResult::Accepted;
      },
      error))
      << error;

  std::string large = "Subject: large\r\n\r\n";
  for (int i = 0; large.size() < 100'000; ++i) large += (i % 7 == 0 ? ".dotted " : "line ") + std::to_string(i) + "\r\n";
  std::vector<std::thread> senders;
  std::vector<std::string> replies(3);
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      Client client(FServer.Port());
      client.BeginMail();
      std::string stuffed;
      for (std::size_t at = 0; at < large.size();) {
        const std::size_t end = large.find("\r\n", at) + 2;
        const std::string line = large.substr(at, end - at);
        stuffed += (line.front() == '.' ? "." : "") + line;
        at = end;
      }
      client.Send(stuffed + ".\r\n");
      replies[static_cast<std::size_t>(i)] = client.Reply();
    });
  }
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return largeInHandler > 0; }));
  }
  Client small(FServer.Port());
  small.BeginMail();
  small.Send("Subject: small\r\n\r\nx\r\n.\r\n");
  EXPECT_EQ(small.Reply(), "250 Ok");
  for (auto& t : senders) t.join();
  for (const auto& reply : replies) EXPECT_EQ(reply, "250 Ok");
  EXPECT_EQ(mostLargeAtOnce, 1);
  ASSERT_EQ(raws.size(), 4u);
  EXPECT_EQ(std::count(raws.begin(), raws.end(), large), 3);
}

// A spool that cannot be written keeps the mail with the client: try later.
TEST_F(SmtpServerTest, ASpoolThatCannotBeWrittenAsksTheClientToTryLater) {
  SmtpServerOptions options;
  options.memorySpoolLimit = 100;
  options.spoolFolder = "/nonexistent/spool";
  Start(options);
  Client client(FServer.Port());
  client.BeginMail();
  client.Send("Subject: s\r\n\r\n" + std::string(150, 'x') + "\r\n" + std::string(150, 'y') + "\r\n.\r\n");
  EXPECT_EQ(client.Reply(), "451 Mail could not be stored, try again later");
  EXPECT_EQ(client.Ask("NOOP"), "250 Ok");
  EXPECT_TRUE(FCollector.Mails().empty());
}
