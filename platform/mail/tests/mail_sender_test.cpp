#include <gtest/gtest.h>

#include "MailParser.h"
#include "MailSender.h"
#include "MailTestSupport.h"
#include "SmtpServer.h"
#include "TempFolder.h"

using namespace platform::mail;
using mailtest::SmtpSink;

namespace {

using mailtest::HeaderValue;

bool EveryLineEndsCrLf(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
  }
  return true;
}

bool HasHeaderLine(const std::string& text, const std::string& name) {
  const std::string headers = text.substr(0, text.find("\r\n\r\n") + 2);
  return headers.rfind(name, 0) == 0 || headers.find("\r\n" + name) != std::string::npos;
}

SmtpAccount Account(int port, std::string user = "", std::string password = "") {
  SmtpAccount account;
  account.host = "127.0.0.1";
  account.port = port;
  account.userId = std::move(user);
  account.password = std::move(password);
  account.timeout = std::chrono::seconds(20);
  account.localName = "gateway.example.test";
  return account;
}

// Certificates made once for the TLS cases.
const mailtest::TestCertificate& Certificate() {
  static kavrelo::testing::TTempFolder folder{"mailtls"};
  static const mailtest::TestCertificate made = mailtest::MakeTestCertificate(folder.Path().string());
  return made;
}

}  // namespace

// Caller text can never start a header of its own, and the body is declared as
// the UTF-8 it is.
TEST(ComposeMail, KeepsCallerTextInsideItsHeaders) {
  std::string error;
  const auto mail = ComposeMail({"Kavrelo <gw@example.org>\r\nX-Evil: 1", "ann@example.org\r\nBcc: eve@example.org",
                                 "Grüße\r\nBcc: eve@example.org\x01", "Zeile 1\nZeile 2 €\n.\n"},
                                "gateway.example.test", error);
  ASSERT_TRUE(mail) << error;
  EXPECT_FALSE(HasHeaderLine(mail->text, "Bcc:"));
  EXPECT_FALSE(HasHeaderLine(mail->text, "X-Evil:"));
  EXPECT_TRUE(EveryLineEndsCrLf(mail->text));
  EXPECT_NE(mail->text.find("charset=utf-8"), std::string::npos);
  EXPECT_TRUE(HasHeaderLine(mail->text, "X-Mailer: Kavrelo(r) by OVRAK"));
  EXPECT_EQ(mail->envelopeFrom, "gw@example.org");

  const auto back = ParseMail(mail->text, error);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->subject.find('\r'), std::string::npos);
  EXPECT_EQ(back->subject.find('\x01'), std::string::npos);
  EXPECT_EQ(back->subject.rfind("Grüße", 0), 0u);
  EXPECT_EQ(back->body, "Zeile 1\r\nZeile 2 €\r\n.\r\n");
}

// The envelope gets the parsed addresses and nothing else.
TEST(ComposeMail, TakesRecipientsFromParsedAddresses) {
  struct Case {
    std::string to;
    std::vector<std::string> recipients;
  };
  const Case cases[] = {
      {"ann@example.org", {"ann@example.org"}},
      {"\"Smith, Ann\" <ann@example.org>, 0711@localhost", {"ann@example.org", "0711@localhost"}},
      {"Team: a@example.org, b@example.org;", {"a@example.org", "b@example.org"}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto mail = ComposeMail({"gw@example.org", c.to, "s", "b"}, "gateway.example.test", error);
    ASSERT_TRUE(mail) << c.to << ": " << error;
    EXPECT_EQ(mail->recipients, c.recipients) << c.to;
  }
  for (const std::string to : {"", "   ", "<>", "\r\n"}) {
    std::string error;
    EXPECT_FALSE(ComposeMail({"gw@example.org", to, "s", "b"}, "gateway.example.test", error)) << to;
    EXPECT_NE(error.find("no valid recipient"), std::string::npos) << to;
  }
}

// Every recipient stands in angle brackets, named or not, and a sender that
// is a name without an address keeps its name in the header.
TEST(ComposeMail, BracketsEveryRecipientAndKeepsABareSendersName) {
  std::string error;
  const auto mail =
      ComposeMail({"Kavrelo Interface", "<4512345678@localhost>,<bob@localhost>,Ann <ann@example.org>", "", "x"}, "gateway.example.test",
                  error);
  ASSERT_TRUE(mail) << error;
  EXPECT_EQ(mail->envelopeFrom, "");  // no address: the null reverse path
  EXPECT_TRUE(HasHeaderLine(mail->text, "From: Kavrelo Interface"));
  EXPECT_TRUE(HasHeaderLine(mail->text, "To: <4512345678@localhost>,"));
  EXPECT_TRUE(EveryLineEndsCrLf(mail->text));
  EXPECT_EQ(mail->recipients, (std::vector<std::string>{"4512345678@localhost", "bob@localhost", "ann@example.org"}));
  const auto back = ParseMail(mail->text, error);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, "Kavrelo Interface");
  EXPECT_EQ(back->to, "<4512345678@localhost>, <bob@localhost>, Ann <ann@example.org>");
}

TEST(SendMail, DeliversToARealServerWithoutLogin) {
  SmtpSink sink;
  std::string error;
  ASSERT_TRUE(SendMail({"Kavrelo <gw@example.org>", "Ann <ann@example.org>, 0711@localhost", "Status € sent",
                        ".first line starts with a dot\r\n.\r\nlast"},
                       Account(sink.Port(), "", "ignored without a user"), error))
      << error;
  const auto got = sink.NextMail();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, "gw@example.org");
  EXPECT_EQ(got->to, "ann@example.org,0711@localhost");
  EXPECT_EQ(got->login, "");
  const auto mail = ParseMail(got->data, error);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->subject, "Status € sent");
  EXPECT_EQ(mail->body, ".first line starts with a dot\r\n.\r\nlast\r\n");
}

// A sender without a domain is completed with the machine's name, in the
// envelope and in From; the machine's name is also the Message-Id's domain,
// and the mail says it was sent automatically when asked to.
TEST(ComposeMail, CompletesABareSenderWithTheLocalName) {
  struct Case {
    const char* intent;
    std::string from;
    std::string envelopeFrom;
    std::string fromHeader;
  };
  const Case cases[] = {
      {"the default sender", "Kavrelo", "Kavrelo@gateway.example.test", "Kavrelo@gateway.example.test"},
      {"a bare name with a display name", "SMS Gateway <sms>", "sms@gateway.example.test",
       "SMS Gateway <sms@gateway.example.test>"},
      {"a full address stays", "Kavrelo <gw@example.org>", "gw@example.org", "Kavrelo <gw@example.org>"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto mail = ComposeMail({c.from, "ann@example.org", "s", "b", "auto-replied"}, "gateway.example.test", error);
    ASSERT_TRUE(mail) << c.intent << ": " << error;
    EXPECT_EQ(mail->envelopeFrom, c.envelopeFrom) << c.intent;
    EXPECT_EQ(HeaderValue(mail->text, "From"), c.fromHeader) << c.intent;
    EXPECT_EQ(HeaderValue(mail->text, "Auto-Submitted"), "auto-replied") << c.intent;
    const std::string id = HeaderValue(mail->text, "Message-Id");
    EXPECT_NE(id.find("@gateway.example.test>"), std::string::npos) << id;
  }
  std::string error;
  const auto plain = ComposeMail({"gw@example.org", "ann@example.org", "s", "b"}, "gateway.example.test", error);
  ASSERT_TRUE(plain);
  EXPECT_EQ(HeaderValue(plain->text, "Auto-Submitted"), "");
}

// The machine's own name, as the resolver gives it: what stands in for an
// unset local name.
TEST(SendMail, KnowsTheMachinesName) {
  const std::string name = LocalHostName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find_first_of(" \t\r\n/@"), std::string::npos) << name;
}

// A relay that refuses names that are not fully qualified takes the default
// sender "Kavrelo" once it is completed, and the HELO name is the local name.
// With an unqualified local name it refuses, and the reason given is its
// first refusing reply, not the goodbye after it.
TEST(SendMail, SatisfiesARelayThatWantsQualifiedNames) {
  SmtpSink strict({.strict = true});
  std::string error;
  ASSERT_TRUE(SendMail({"Kavrelo", "ann@example.org", "s", "b"}, Account(strict.Port()), error)) << error;
  const auto got = strict.NextMail();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, "Kavrelo@gateway.example.test");
  EXPECT_EQ(HeaderValue(got->data, "From"), "Kavrelo@gateway.example.test");

  SmtpAccount unqualified = Account(strict.Port());
  unqualified.localName = "vm";
  EXPECT_FALSE(SendMail({"Kavrelo", "ann@example.org", "s", "b"}, unqualified, error));
  EXPECT_NE(error.find("504 5.5.2 <vm>: Helo command rejected: need fully-qualified hostname"), std::string::npos)
      << error;
  unqualified.localName = "bad name/with blanks";
  EXPECT_FALSE(SendMail({"Kavrelo", "ann@example.org", "s", "b"}, unqualified, error));
  EXPECT_NE(error.find("not a host name"), std::string::npos) << error;
}

// With a user id the login goes out only over TLS: STARTTLS, required, or
// TLS from the first byte, the server's certificate verified. A plain login
// happens only where the account explicitly allows it.
TEST(SendMail, LogsInOnlyOverTlsUnlessAllowedPlain) {
  const std::string password = "s3cret-pw";
  const auto& tls = Certificate();
  SmtpSink plain({"gateway", password, true});
  SmtpSink starttls({.user = "gateway", .password = password, .certificate = tls.certificate, .key = tls.key});
  SmtpSink implicit({.user = "gateway", .password = password, .certificate = tls.certificate, .key = tls.key,
                     .implicitTls = true});
  struct Case {
    const char* intent;
    SmtpSink* sink;
    bool implicitTls;
    bool allowPlain;
    bool trustCertificate;
    const char* failure;  // nullptr: delivered with the login
  };
  const Case cases[] = {
      {"plain relay: no login, no mail", &plain, false, false, true, "TLS"},
      {"plain relay, plain login allowed", &plain, false, true, true, nullptr},
      {"STARTTLS", &starttls, false, false, true, nullptr},
      {"TLS from the first byte", &implicit, true, false, true, nullptr},
      {"STARTTLS with a certificate nobody vouches for", &starttls, false, false, false, "certificate"},
  };
  for (const auto& c : cases) {
    SmtpAccount account = Account(c.sink->Port(), "gateway", password);
    account.implicitTls = c.implicitTls;
    account.allowPlainLogin = c.allowPlain;
    if (c.trustCertificate) account.caFile = tls.certificate;
    std::string error;
    const bool sent = SendMail({"gw@example.org", "ann@example.org", c.intent, "b"}, account, error);
    if (c.failure) {
      EXPECT_FALSE(sent) << c.intent;
      EXPECT_NE(error.find(c.failure), std::string::npos) << c.intent << ": " << error;
      EXPECT_EQ(error.find(password), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(sent) << c.intent << ": " << error;
    const auto got = c.sink->NextMail();
    ASSERT_TRUE(got) << c.intent;
    EXPECT_EQ(got->login, "gateway") << c.intent;
    // The first mail each sink delivered is this case's: a refused case left nothing behind.
    EXPECT_NE(got->data.find(std::string("Subject: ") + c.intent), std::string::npos) << c.intent;
  }
}

// Every failure comes back as a readable reason that never shows the password.
TEST(SendMail, ReportsFailuresWithoutThePassword) {
  const std::string password = "s3cret-pw";
  const auto& tls = Certificate();
  SmtpSink withAuth({.user = "gateway", .password = password, .certificate = tls.certificate, .key = tls.key});
  SmtpSink withoutAuth({"", "", false});
  mailtest::ClosedPort closed;
  struct Case {
    const char* intent;
    SmtpAccount account;
    const char* expected;
  };
  SmtpAccount refused = Account(withAuth.Port(), "gateway", "wrong-" + password);
  refused.caFile = tls.certificate;
  SmtpAccount noAuth = Account(withoutAuth.Port(), "gateway", password);
  noAuth.allowPlainLogin = true;
  const Case cases[] = {
      {"refused login", refused, "535"},
      {"closed port", Account(closed.Port(), "gateway", password), "onnect"},
      {"server without AUTH while a login is set", noAuth, "did not offer a login"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(SendMail({"gw@example.org", "ann@example.org", "s", "b"}, c.account, error)) << c.intent;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.intent << ": " << error;
    EXPECT_EQ(error.find(password), std::string::npos) << c.intent << ": " << error;
  }
  // Neither server kept a mail it was not meant to have: the first each one
  // delivers is a marker sent after the failures.
  std::string error;
  SmtpAccount good = Account(withAuth.Port(), "gateway", password);
  good.caFile = tls.certificate;
  ASSERT_TRUE(SendMail({"gw@example.org", "ann@example.org", "marker", "b"}, good, error)) << error;
  ASSERT_TRUE(SendMail({"gw@example.org", "ann@example.org", "marker", "b"}, Account(withoutAuth.Port()), error)) << error;
  for (SmtpSink* sink : {&withAuth, &withoutAuth}) {
    const auto got = sink->NextMail();
    ASSERT_TRUE(got);
    EXPECT_NE(got->data.find("Subject: marker"), std::string::npos);
  }
}

// A server that refuses EHLO, so the client greets it again with HELO, and
// then refuses the mail: the reason given is the reply to the command that
// failed, not the refused EHLO the client got over; a refusal for now may
// pass, one for good not.
TEST(SendMail, NamesTheReplyToTheCommandThatFailed) {
  struct Case {
    const char* intent;
    DeliveryResult result;
    const char* reply;
    SendFailure failure;
  };
  const Case cases[] = {
      {"refused for good", DeliveryResult::NoRecipients, "550 5.1.1 No valid phone numbers found", SendFailure::Final},
      {"refused for now", DeliveryResult::TryLater, "451 Mail could not be stored, try again later",
       SendFailure::MayPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    SmtpServerOptions options;
    options.addresses = platform::net::LoopbackAddresses();
    options.port = 0;
    options.replies.ehloRefused = "Command Not Recognised";
    options.replies.noRecipients = "5.1.1 No valid phone numbers found";
    SmtpServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, nullptr, [&](ReceivedMail&) { return c.result; }, error)) << error;
    SendFailure failure = SendFailure::None;
    EXPECT_FALSE(
        SendMail({"Kavrelo Interface", "<team@localhost>", "", "To nobody"}, Account(server.Port()), error, &failure));
    EXPECT_NE(error.find(std::string("(server reply: ") + c.reply + ")"), std::string::npos) << error;
    EXPECT_EQ(error.find("500"), std::string::npos) << error;
    EXPECT_EQ(failure, c.failure);
  }
}

// Whether a failure may pass: a server not there yet may be there later; a
// server that takes the mail is a send, not a failure.
TEST(SendMail, TellsWhetherAFailureMayPass) {
  mailtest::ClosedPort closed;
  std::string error;
  SendFailure failure = SendFailure::None;
  EXPECT_FALSE(SendMail({"gw@example.org", "ann@example.org", "s", "b"}, Account(closed.Port()), error, &failure));
  EXPECT_EQ(failure, SendFailure::MayPass) << error;
  SmtpSink sink;
  EXPECT_TRUE(SendMail({"gw@example.org", "ann@example.org", "s", "b"}, Account(sink.Port()), error, &failure));
  EXPECT_EQ(failure, SendFailure::None);
}

TEST(SendMail, RefusesUnusableSettings) {
  struct Case {
    std::string host;
    int port;
  };
  const Case cases[] = {{"", 25}, {"host/path", 25}, {"user@host", 25}, {"127.0.0.1", 0}, {"127.0.0.1", 70000}};
  for (const auto& c : cases) {
    SmtpAccount account = Account(c.port);
    account.host = c.host;
    std::string error;
    SendFailure failure = SendFailure::None;
    EXPECT_FALSE(SendMail({"gw@example.org", "ann@example.org", "s", "b"}, account, error, &failure)) << c.host;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(failure, SendFailure::Final) << c.host;
  }
}
