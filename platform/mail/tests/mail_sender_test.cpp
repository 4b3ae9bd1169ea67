#include <gtest/gtest.h>

#include "MailParser.h"
#include "MailSender.h"
#include "MailTestSupport.h"

using namespace platform::mail;
using mailtest::SmtpSink;

namespace {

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
  return account;
}

}  // namespace

// Caller text can never start a header of its own, and the body is declared as
// the UTF-8 it is.
TEST(ComposeMail, KeepsCallerTextInsideItsHeaders) {
  std::string error;
  const auto mail = ComposeMail({"Kavrelo <gw@example.org>\r\nX-Evil: 1", "ann@example.org\r\nBcc: eve@example.org",
                                 "Grüße\r\nBcc: eve@example.org\x01", "Zeile 1\nZeile 2 €\n.\n"},
                                error);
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
    const auto mail = ComposeMail({"gw@example.org", c.to, "s", "b"}, error);
    ASSERT_TRUE(mail) << c.to << ": " << error;
    EXPECT_EQ(mail->recipients, c.recipients) << c.to;
  }
  for (const std::string to : {"", "   ", "<>", "\r\n"}) {
    std::string error;
    EXPECT_FALSE(ComposeMail({"gw@example.org", to, "s", "b"}, error)) << to;
    EXPECT_NE(error.find("no valid recipient"), std::string::npos) << to;
  }
}

// Every recipient stands in angle brackets, named or not, and a sender that
// is a name without an address keeps its name in the header.
TEST(ComposeMail, BracketsEveryRecipientAndKeepsABareSendersName) {
  std::string error;
  const auto mail =
      ComposeMail({"Kavrelo Interface", "<4512345678@localhost>,<bob@localhost>,Ann <ann@example.org>", "", "x"}, error);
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

// The default sender "Kavrelo" is no address; it still goes out as written.
TEST(SendMail, SendsFromABareName) {
  SmtpSink sink;
  std::string error;
  ASSERT_TRUE(SendMail({"Kavrelo", "ann@example.org", "s", "b"}, Account(sink.Port()), error)) << error;
  const auto got = sink.NextMail();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, "Kavrelo");
}

TEST(SendMail, LogsInWhenAUserIsSet) {
  SmtpSink sink({"gateway", "s3cret-pw", true});
  std::string error;
  ASSERT_TRUE(SendMail({"gw@example.org", "ann@example.org", "s", "b"}, Account(sink.Port(), "gateway", "s3cret-pw"),
                       error))
      << error;
  const auto got = sink.NextMail();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->login, "gateway");
}

// Every failure comes back as a readable reason that never shows the password.
TEST(SendMail, ReportsFailuresWithoutThePassword) {
  const std::string password = "s3cret-pw";
  SmtpSink withAuth({"gateway", password, true});
  SmtpSink withoutAuth({"", "", false});
  mailtest::ClosedPort closed;
  struct Case {
    const char* intent;
    SmtpAccount account;
    const char* expected;
  };
  const Case cases[] = {
      {"refused login", Account(withAuth.Port(), "gateway", "wrong-" + password), "535"},
      {"closed port", Account(closed.Port(), "gateway", password), "onnect"},
      {"server without AUTH while a login is set", Account(withoutAuth.Port(), "gateway", password),
       "did not offer a login"},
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
  ASSERT_TRUE(SendMail({"gw@example.org", "ann@example.org", "marker", "b"}, Account(withAuth.Port(), "gateway", password),
                       error)) << error;
  ASSERT_TRUE(SendMail({"gw@example.org", "ann@example.org", "marker", "b"}, Account(withoutAuth.Port()), error)) << error;
  for (SmtpSink* sink : {&withAuth, &withoutAuth}) {
    const auto got = sink->NextMail();
    ASSERT_TRUE(got);
    EXPECT_NE(got->data.find("Subject: marker"), std::string::npos);
  }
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
    EXPECT_FALSE(SendMail({"gw@example.org", "ann@example.org", "s", "b"}, account, error)) << c.host;
    EXPECT_FALSE(error.empty());
  }
}
