/*
 * Tests the mail module both as an SMTP server and as an SMTP client, and tests the counter of
 * refused connections on its own. The fixture gives the module an OS-chosen port and a
 * trusted-client list, and installs handlers that record mails, errors and log entries under one
 * mutex. FResult and FThrow decide what the mail handler returns. Server tests start the server
 * and talk to BoundPort, either raw through platform::net connections or through the mailtest
 * smtplib helper. Client tests point SendMailWithSettings at a local SmtpSink or a closed port,
 * then read the sink and the log; TBusyRefusals tests pass explicit time points instead of
 * waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MailTestSupport.h"
#include "Tcp.h"
#include "TempFolder.h"
#include "uDmMail.h"
#include "uSettings.h"

using namespace std::chrono_literals;

namespace {

// Covers the IPv4 loopback and private ranges and their IPv6 counterparts, so every loopback
// connection the tests open is trusted unless a test replaces the list.
const char* kTrusted = "127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";

// Holds one call of OnMailReceived. Calls are appended in arrival order, and the tests compare
// only Sender, Recipients and AutoSubmitted of the envelope.
struct Received {
  std::string FromHost, FromAddress, MailTo, Subject, Body;
  TMailEnvelope Envelope{};
};

// Holds one call of the log routine, as message, numeric level and details text.
struct LogEntry {
  std::string message;
  int level;
  std::string details;
};

class MailModuleTest : public ::testing::Test {
 protected:
  // With SmtpPort 0 the listening port is chosen at start; tests always reach the server through
  // BoundPort, never a fixed number.
  MailModuleTest() {
    FMail.SmtpPort = 0;
    FMail.SmtpTrustedClients = kTrusted;
    FMail.OnMailReceived = [this](const std::string& host, const std::string& from, const std::string& to,
                                  const std::string& subject, const std::string& body, const TMailEnvelope& envelope) {
      // The handlers run on server threads while the test thread reads the same vectors, so every
      // access takes FLock.
      std::lock_guard guard(FLock);
      FReceived.push_back({host, from, to, subject, body, envelope});
      // The mail is recorded before the throw, so a failing handler still shows up in FReceived;
      // the retry test expects the exception text to reach OnError and the client to get 451.
      if (FThrow) throw std::runtime_error("database gone");
      // FResult is atomic so a test can switch the delivery result between sends without taking
      // the lock.
      return FResult.load();
    };
    FMail.OnError = [this](const std::string& text) {
      std::lock_guard guard(FLock);
      FErrors.push_back(text);
    };
    // FLogProc is already initialised here because members are built before the constructor body
    // runs; the client tests pass the same routine to SendMailWithSettings.
    FMail.OnLog = FLogProc;
  }

  // Sends one raw mail with Python's smtplib; its result line ("0 ok", "0 error <code> ...").
  std::string SendWithSmtplib(const std::string& raw) {
    // Each call overwrites the same mail.eml in the temp folder. The envelope recipient differs
    // from every To header, so a test can tell envelope data from header data.
    const std::string file = FDir.Write("mail.eml", raw);
    const auto lines = mailtest::SendWithSmtplib(FMail.BoundPort(), file, 1, "a@example.org", "envelope-only@localhost");
    // Only the first result line is used; an empty output becomes "<no result>", so the comparison
    // fails instead of indexing an empty vector.
    return lines.empty() ? "<no result>" : lines[0];
  }

  // Returns a copy taken under the lock, so callers can inspect it while server threads keep
  // appending.
  std::vector<Received> ReceivedMails() {
    std::lock_guard guard(FLock);
    return FReceived;
  }
  std::vector<LogEntry> Log() {
    std::lock_guard guard(FLock);
    return FLog;
  }
  std::vector<std::string> Errors() {
    std::lock_guard guard(FLock);
    return FErrors;
  }

  std::mutex FLock;
  std::vector<Received> FReceived;
  std::vector<LogEntry> FLog;
  std::vector<std::string> FErrors;
  std::atomic<platform::mail::DeliveryResult> FResult{platform::mail::DeliveryResult::Accepted};
  std::atomic<bool> FThrow{false};
  TLogProc FLogProc = [this](const std::string& message, int level, const std::string& details) {
    std::lock_guard guard(FLock);
    FLog.push_back({message, level, details});
  };
  kavrelo::testing::TTempFolder FDir{"mail"};
  // FMail is declared last, so it is destroyed first, before the mutex and vectors its handlers
  // use.
  TdmMail FMail;
};

std::string ReadReply(platform::net::TConnection& connection) {
  std::string line;
  // Any status other than Ok, including a 30 s timeout, reads as "<closed>"; lines are capped at
  // 4096 bytes.
  return connection.ReadLine(line, 30s, 4096) == platform::net::TReadStatus::Ok ? line : "<closed>";
}

}  // namespace

// The dialogue speaks the gateway's own texts; EHLO is refused so clients use HELO.
TEST_F(MailModuleTest, AnswersWithTheServiceTexts) {
  ASSERT_TRUE(FMail.StartSmtpServer());
  auto client = platform::net::Connect("127.0.0.1", FMail.BoundPort(), 5s);
  ASSERT_TRUE(client);
  EXPECT_EQ(ReadReply(*client), "220 Welcome to Kavrelo(r) by Ovrak");
  // The order matters: until HELO, MAIL, RCPT and DATA all get 503, and EHLO gets 500 both before
  // and after. The message line holds headers, body and the lone "." in one write, and the single
  // reply after it is for the end of DATA.
  const std::pair<std::string, std::string> steps[] = {
      {"EHLO client", "500 Command Not Recognised"},
      {"MAIL FROM:<a@b>", "503 Polite people say HELO"},
      {"RCPT TO:<0711@localhost>", "503 Polite people say HELO"},
      {"DATA", "503 Polite people say HELO"},
      {"HELO client", "250 Hello client"},
      {"XYZZY", "500 Syntax Error"},
      {"MAIL FROM", "501 Syntax Error - Command not understood: MAIL FROM"},
      {"MAIL FROM:<a@b>", "250 a@b Address Okay"},
      {"RCPT TO:<0711@localhost>", "250 0711@localhost Address Okay"},
      {"NOOP", "250 Ok"},
      {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
      {"Subject: x\r\n\r\nbody\r\n.", "250 Ok"},
      {"RSET", "250 Ok"},
      {"QUIT", "221 Signing Off"},
  };
  // Each step sends one command ended by CRLF and reads exactly one reply; the command is streamed
  // into a failure so the failing step is named.
  for (const auto& [command, reply] : steps) {
    ASSERT_TRUE(client->Write(command + "\r\n"));
    EXPECT_EQ(ReadReply(*client), reply) << command;
  }
}

// The handler gets the client's address, the From text, the To headers as
// written, subject and body decoded and trimmed with their control characters
// (NUL among them) replaced by blanks, and the envelope with Auto-Submitted.
TEST_F(MailModuleTest, HandsOnTheFieldsOfEachMail) {
  ASSERT_TRUE(FMail.StartSmtpServer());
  struct Case {
    const char* intent;
    std::string raw;
    Received expected;
  };
  const Case cases[] = {
      {"several To headers, encoded subject, quoted-printable Latin-1 body",
       "From: \"Ann\" <ann@example.org>\r\nTo: 0711@localhost, <0712@localhost>\r\nTo: team@localhost\r\n"
       "Subject:   =?iso-8859-1?q?Gr=FC=DFe?=  \r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "\r\n  Caf=E9 um 5\r\nzweite Zeile \r\n\r\n",
       {"127.0.0.1", "Ann <ann@example.org>", "0711@localhost, <0712@localhost>, team@localhost", "Grüße",
        "Café um 5\r\nzweite Zeile"}},
      {"blanks only", "From: b@example.org\r\nTo: 0711@localhost\r\nSubject:  \t \r\n\r\n \r\n\t\r\n",
       {"127.0.0.1", "b@example.org", "0711@localhost", "", ""}},
      {"base64 Windows-1252 body",
       "From: c@example.org\r\nTo: Bob <bob@localhost>\r\nSubject: =?utf-8?b?4oKs?=\r\n"
       "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: base64\r\n\r\ngCA1\r\n",
       {"127.0.0.1", "c@example.org", "Bob <bob@localhost>", "€", "€ 5"}},
      {"NUL and other controls in a base64 body, Auto-Submitted",
       "From: d@example.org\r\nTo: 0711@localhost\r\nAuto-Submitted: auto-generated\r\nSubject: a=?utf-8?b?AQ==?=b\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "YmVmb3JlAGFmdGVyDQoJdGFiG2VzYwxmZn8=\r\n",  // "before\0after\r\n\ttab\x1b" "esc\fff\x7f"
       {"127.0.0.1", "d@example.org", "0711@localhost", "a b", "before after\r\n\ttab esc\fff",
        {"", {}, "auto-generated", ""}}},
  };
  // Each case checks only the newest recorded mail; the count of 4 at the end shows each send made
  // exactly one handler call.
  for (const auto& c : cases) {
    EXPECT_EQ(SendWithSmtplib(c.raw), "0 ok") << c.intent;
    const auto mails = ReceivedMails();
    ASSERT_FALSE(mails.empty()) << c.intent;
    const Received& got = mails.back();
    EXPECT_EQ(got.FromHost, c.expected.FromHost) << c.intent;
    EXPECT_EQ(got.FromAddress, c.expected.FromAddress) << c.intent;
    EXPECT_EQ(got.MailTo, c.expected.MailTo) << c.intent;
    EXPECT_EQ(got.Subject, c.expected.Subject) << c.intent;
    EXPECT_EQ(got.Body, c.expected.Body) << c.intent;
    // Sender and recipients are the fixed arguments of the smtplib helper, never anything from the
    // headers, so they are the same for every case.
    EXPECT_EQ(got.Envelope.Sender, "a@example.org") << c.intent;
    EXPECT_EQ(got.Envelope.Recipients, std::vector<std::string>{"envelope-only@localhost"}) << c.intent;
    EXPECT_EQ(got.Envelope.AutoSubmitted, c.expected.Envelope.AutoSubmitted) << c.intent;
  }
  EXPECT_EQ(ReceivedMails().size(), 4u);
}

// A mail that could not be stored stays with the client, which is told to retry.
TEST_F(MailModuleTest, AsksTheClientToRetryWhenTheMailIsNotTaken) {
  ASSERT_TRUE(FMail.StartSmtpServer());
  // TryLater must reach the client as 451; only the reply code is compared because the rest of the
  // text is not fixed here.
  FResult = platform::mail::DeliveryResult::TryLater;
  EXPECT_EQ(SendWithSmtplib("To: 0711@localhost\r\n\r\nb\r\n").substr(0, 11), "0 error 451");
  FResult = platform::mail::DeliveryResult::TooManyRecipients;
  EXPECT_EQ(SendWithSmtplib("To: 0711@localhost\r\n\r\nb\r\n").substr(0, 31), "0 error 552 Too many recipients");
  FResult = platform::mail::DeliveryResult::Accepted;
  // With FThrow set, the result stays Accepted but the throw wins: the client gets 451 and exactly
  // one error holds the exception text.
  FThrow = true;
  EXPECT_EQ(SendWithSmtplib("To: 0711@localhost\r\n\r\nb\r\n").substr(0, 11), "0 error 451");
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("database gone"), std::string::npos);
}

TEST_F(MailModuleTest, RefusesUntrustedClientsAndLogsThem) {
  FMail.SmtpTrustedClients = "10.0.0.0/8, 2001:db8::/32";
  ASSERT_TRUE(FMail.StartSmtpServer());
  auto client = platform::net::Connect("127.0.0.1", FMail.BoundPort(), 5s);
  ASSERT_TRUE(client);
  // A refused client gets a 554 greeting and the connection closes. One warning names the client's
  // address, and the mail handler is never reached.
  EXPECT_EQ(ReadReply(*client).substr(0, 4), "554 ");
  EXPECT_EQ(ReadReply(*client), "<closed>");
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, llWarning);
  EXPECT_NE(log[0].details.find("127.0.0.1"), std::string::npos);
  EXPECT_TRUE(ReceivedMails().empty());
}

TEST_F(MailModuleTest, ReportsWhyTheServerCannotStart) {
  // A second server already holds a port, so FMail fails to bind it; that case checks only the
  // error's prefix, because the system's reason follows it.
  TdmMail first;
  first.SmtpPort = 0;
  first.SmtpTrustedClients = kTrusted;
  ASSERT_TRUE(first.StartSmtpServer());
  struct Case {
    int port;
    std::string trusted;
    std::string error;
  };
  const Case cases[] = {
      {first.BoundPort(), kTrusted, "SMTP server could not start: "},
      {0, "127.0.0.1,localhost", "SMTP server could not start: SmtpTrustedClients: not an address or network: \"localhost\""},
      {70000, kTrusted, "SMTP server could not start: not a TCP port: 70000"},
  };
  // Errors are cleared under the lock before each case, so exactly one error is expected per
  // failed start.
  for (const auto& c : cases) {
    {
      std::lock_guard guard(FLock);
      FErrors.clear();
    }
    FMail.SmtpPort = c.port;
    FMail.SmtpTrustedClients = c.trusted;
    EXPECT_FALSE(FMail.StartSmtpServer()) << c.error;
    ASSERT_EQ(Errors().size(), 1u) << c.error;
    EXPECT_EQ(Errors()[0].substr(0, c.error.size()), c.error);
  }
}

// Bad input: too big, idle, malformed. Each gets a clear reply, nothing crashes.
TEST_F(MailModuleTest, HandlesBadInput) {
  // MaxMailSize is 2000 bytes. The mail below has a 19-byte header and 60 lines of 52 bytes, 3139
  // bytes in all, so it is refused with 552.
  FMail.MaxMailSize = 2000;
  FMail.IdleTimeout = 300ms;
  ASSERT_TRUE(FMail.StartSmtpServer());
  std::string big = "To: 1@localhost\r\n\r\n";
  for (int i = 0; i < 60; ++i) big += std::string(50, 'x') + "\r\n";
  EXPECT_EQ(SendWithSmtplib(big).substr(0, 11), "0 error 552");

  // The first read takes the 220 greeting. Nothing more is sent, so after the 300 ms idle timeout
  // the server sends 421, well inside ReadReply's 30 s wait.
  auto idle = platform::net::Connect("127.0.0.1", FMail.BoundPort(), 5s);
  ASSERT_TRUE(idle);
  ReadReply(*idle);
  EXPECT_EQ(ReadReply(*idle).substr(0, 4), "421 ");

  // These mails are malformed in different ways: an unclosed multipart, no headers with control
  // bytes, and bad base64. Either accepting or rejecting with 554 passes; reaching OnError does
  // not.
  for (const std::string raw :
       {"Content-Type: multipart/mixed; boundary=Z\r\nTo: 1@localhost\r\n\r\n--Z\r\nContent-Type: text/plain\r\n",
        "garbage without headers \x01\x02\r\n", "Content-Transfer-Encoding: base64\r\nTo: 2@localhost\r\n\r\n***\r\n"}) {
    const std::string result = SendWithSmtplib(raw);
    EXPECT_TRUE(result == "0 ok" || result.substr(0, 11) == "0 error 554") << result;
  }
  EXPECT_TRUE(Errors().empty());
}

namespace {

// Only sender, relay host, port and login are set; every other client setting keeps its default.
TSettings ClientSettings(int port, const std::string& user, const std::string& password) {
  TSettings settings;
  settings.smtpClientFrom = "gateway@example.org";
  settings.smtpClientHost = "127.0.0.1";
  settings.smtpClientPort = port;
  settings.smtpClientUserID = user;
  settings.smtpClientPassword = password;
  return settings;
}

}  // namespace

// Every mail is marked as an automatic reply; the sender's missing domain and
// the HELO name come from smtpClientHostName.
TEST_F(MailModuleTest, SendsWithTheClientSettings) {
  // The sink expects the login gw with this password. Both sends below go to the same sink, so
  // NextMail returns them in send order.
  mailtest::SmtpSink sink({.user = "gw", .password = "pa55word", .strict = true});
  // Without a user id no login is made, even with a password configured.
  TSettings anonymous = ClientSettings(sink.Port(), "", "pa55word");
  // A From without a domain gets smtpClientHostName appended, as the assertion on first->from
  // shows.
  anonymous.smtpClientFrom = "Kavrelo";
  anonymous.smtpClientHostName = "gateway.example.test";
  EXPECT_TRUE(FMail.SendMailWithSettings(anonymous, "Ann <ann@example.org>", "Sent", "Your message was sent", FLogProc));
  // A plain login only because the settings say so.
  TSettings plainLogin = ClientSettings(sink.Port(), "gw", "pa55word");
  plainLogin.smtpClientHostName = "gateway.example.test";
  plainLogin.smtpClientAllowPlainLogin = true;
  EXPECT_TRUE(FMail.SendMailWithSettings(plainLogin, "0711@localhost", "Sent", "again", FLogProc));
  const auto first = sink.NextMail();
  const auto loggedIn = sink.NextMail();
  ASSERT_TRUE(first && loggedIn);
  EXPECT_EQ(first->to, "ann@example.org");
  EXPECT_EQ(first->from, "Kavrelo@gateway.example.test");
  EXPECT_EQ(first->login, "");
  // Even a mail sent to a plain address carries Auto-Submitted: auto-replied as a header line of
  // its own.
  EXPECT_NE(first->data.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos) << first->data;
  EXPECT_EQ(loggedIn->from, "gateway@example.org");
  EXPECT_EQ(loggedIn->login, "gw");
  // Successful sends write nothing to the log.
  EXPECT_TRUE(Log().empty());
}

// With a user id and a relay that offers no TLS, neither the password nor the
// mail goes out, and the log says why.
TEST_F(MailModuleTest, SendsNoLoginInTheClear) {
  mailtest::SmtpSink sink({"gw", "pa55word", true});
  // The sink offers no TLS, so with a user id the send fails before any login. Exactly one log
  // entry explains why.
  EXPECT_FALSE(FMail.SendMailWithSettings(ClientSettings(sink.Port(), "gw", "pa55word"), "0711@localhost", "Secret",
                                          "kept", FLogProc));
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].details.find("offered no TLS"), std::string::npos) << log[0].details;
  // The first mail the relay gets is a marker sent afterwards, without a login.
  EXPECT_TRUE(FMail.SendMailWithSettings(ClientSettings(sink.Port(), "", ""), "0711@localhost", "marker", "m", FLogProc));
  const auto got = sink.NextMail();
  ASSERT_TRUE(got);
  EXPECT_NE(got->data.find("Subject: marker"), std::string::npos);
}

// A failed send is logged with the mail and the settings, never the password.
TEST_F(MailModuleTest, LogsAFailedSendWithoutThePassword) {
  const std::string password = "pa55word-secret";
  mailtest::SmtpSink sink({"gw", password, true});
  mailtest::ClosedPort closed;
  // One case fails at the login with a wrong password and one at the connection. The wrong
  // password contains the real one, so the check that the password is absent covers both.
  const TSettings cases[] = {ClientSettings(sink.Port(), "gw", "not-" + password),
                             ClientSettings(closed.Port(), "gw", password)};
  for (const auto& settings : cases) {
    {
      std::lock_guard guard(FLock);
      FLog.clear();
    }
    EXPECT_FALSE(FMail.SendMailWithSettings(settings, "0711@localhost", "Subject text", "Body text", FLogProc));
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message, "Failed to send mail message");
    EXPECT_EQ(log[0].level, llError);
    // The details begin with the mail and the client settings in a fixed order, with "To:" written
    // without a blank. The password shows only as "(set, not shown)", and some error text must
    // follow.
    const std::string expectedStart = "The following message could not be sent:\r\nFrom: gateway@example.org\r\n"
                                      "To:0711@localhost\r\nSubject: Subject text\r\nBody: Body text\r\n"
                                      "Client host: 127.0.0.1\r\nClient user id: gw\r\nClient password: (set, not shown)\r\n"
                                      "Client port: " + std::to_string(settings.smtpClientPort) + "\r\nError message: ";
    EXPECT_EQ(log[0].details.substr(0, expectedStart.size()), expectedStart);
    EXPECT_GT(log[0].details.size(), expectedStart.size());
    EXPECT_EQ(log[0].details.find(password), std::string::npos) << log[0].details;
  }
}

// The log of a failed send holds the head of a long body with its length, as
// the log of a received mail does: the log does not grow with the mail.
TEST_F(MailModuleTest, LogsTheHeadOfALongBodyOfAFailedSend) {
  mailtest::ClosedPort closed;
  const std::string head(1000, 'h');
  // Bodies up to 1000 characters are logged whole with no marker. 1004 characters log the
  // 1000-character head plus a note of the full length. 500 x and 600 y log 500 x, 500 y and "1100
  // characters in all".
  const std::string cases[][2] = {
      {head, "Body: " + head + "\r\n"},
      {head + "tail", "Body: " + head + " [... 1004 characters in all]\r\n"},
      {std::string(500, 'x') + std::string(600, 'y'), "Body: " + std::string(500, 'x') + std::string(500, 'y') +
                                                          " [... 1100 characters in all]\r\n"},
  };
  for (const auto& [body, expected] : cases) {
    {
      std::lock_guard guard(FLock);
      FLog.clear();
    }
    EXPECT_FALSE(FMail.SendMailWithSettings(ClientSettings(closed.Port(), "", ""), "0711@localhost", "s", body, FLogProc));
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].details.find(expected), std::string::npos) << log[0].details.substr(0, 200);
  }
}

// A client that opens more connections than one client may hears 421 for each
// one too many; the log says so once, with the count, not once per refusal,
// and not while the minute of that client is still running.
TEST_F(MailModuleTest, LogsRefusedConnectionsOnceWithTheirCount) {
  ASSERT_TRUE(FMail.StartSmtpServer());
  std::vector<std::unique_ptr<platform::net::TConnection>> held;
  // 16 connections are held open and each is greeted with 220; the next 100 each get 421, which
  // makes 16 the limit for one client address.
  for (int i = 0; i < 16; ++i) {
    held.push_back(platform::net::Connect("127.0.0.1", FMail.BoundPort(), 5s));
    ASSERT_TRUE(held.back());
    ASSERT_EQ(ReadReply(*held.back()).substr(0, 4), "220 ");
  }
  for (int i = 0; i < 100; ++i) {
    auto refused = platform::net::Connect("127.0.0.1", FMail.BoundPort(), 5s);
    ASSERT_TRUE(refused);
    ASSERT_EQ(ReadReply(*refused), "421 Too many connections, try again later") << i;
  }
  auto busyEntries = [this] {
    std::vector<LogEntry> found;
    for (const LogEntry& entry : Log())
      if (entry.message == "MailServer: Too many connections") found.push_back(entry);
    return found;
  };
  // Nothing is logged while that address's minute is still running, even after 100 refusals.
  EXPECT_TRUE(busyEntries().empty());
  held.clear();
  // After the held connections close, stopping the server produces the single warning with the
  // count of 100 and the limit.
  FMail.StopSmtpServer();
  const auto entries = busyEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, llWarning);
  EXPECT_NE(entries[0].details.find("Client address: 127.0.0.1\r\n"), std::string::npos) << entries[0].details;
  EXPECT_NE(entries[0].details.find("Connections refused with 421: 100 since "), std::string::npos)
      << entries[0].details;
  EXPECT_NE(entries[0].details.find("Limit: 16 connections from one client address"), std::string::npos)
      << entries[0].details;
}

// The minute of each client address: refusals within it make one entry, due
// once it is over; a refusal after it opens the next.
TEST(BusyRefusals, OneEntryPerAddressAndMinute) {
  using Clock = TBusyRefusals::Clock;
  // Time points are built from a default epoch plus seconds, so no real time passes.
  const Clock::time_point t0{};
  TBusyRefusals refusals;
  struct Step {
    int atSeconds;
    const char* refused;  // empty: only look for due entries
    std::vector<std::pair<std::string, std::size_t>> due;
  };
  const Step steps[] = {
      {0, "10.0.0.1", {}},
      {1, "10.0.0.1", {}},
      {30, "10.0.0.2", {}},
      {59, "10.0.0.1", {}},
      {59, "", {}},
      {60, "", {{"10.0.0.1", 3}}},
      {61, "10.0.0.1", {}},
      {89, "", {}},
      {90, "", {{"10.0.0.2", 1}}},
      {120, "", {}},
      {121, "", {{"10.0.0.1", 1}}},
      {500, "", {}},
  };
  for (const Step& step : steps) {
    const Clock::time_point now = t0 + std::chrono::seconds(step.atSeconds);
    // An empty address only polls for due entries; the other two arguments stay fixed throughout
    // this test.
    if (*step.refused) refusals.Refused(step.refused, true, now, 0);
    std::vector<std::pair<std::string, std::size_t>> due;
    // Due entries are reduced to address and count, so the comparison ignores the other fields.
    for (const auto& entry : refusals.TakeDue(now, false)) due.emplace_back(entry.Address, entry.Count);
    EXPECT_EQ(due, step.due) << "at " << step.atSeconds << " s";
  }
}

// However many addresses a flood comes from, the counts stay few: beyond the
// limit of addresses they share one count, and nothing is lost.
TEST(BusyRefusals, ManyAddressesShareOneCountBeyondTheLimit) {
  TBusyRefusals refusals;
  const TBusyRefusals::Clock::time_point now{};
  const std::size_t extra = 40;
  // Each index gives a distinct address from its quotient and remainder by 256. Nothing advances
  // the clock, and every refusal lands at the same instant.
  for (std::size_t i = 0; i < TBusyRefusals::kMaxAddresses + extra; ++i)
    refusals.Refused("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), false, now, 0);
  // With true, entries come out at the same instant they were counted: one per address up to
  // kMaxAddresses, then one kOtherAddresses entry holding the 40 extra refusals.
  const auto due = refusals.TakeDue(now, true);
  ASSERT_EQ(due.size(), TBusyRefusals::kMaxAddresses + 1);
  EXPECT_EQ(due.back().Address, TBusyRefusals::kOtherAddresses);
  EXPECT_EQ(due.back().Count, extra);
  // Taking entries removes them, so a second take at the same instant finds nothing.
  EXPECT_TRUE(refusals.TakeDue(now, true).empty());
}
