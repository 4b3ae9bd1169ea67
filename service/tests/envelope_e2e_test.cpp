// The real KavreloService30 program behind a mail server: the recipients of a
// mail are the RCPT addresses it was delivered to, bounces and automatic mail
// get no notice, and the notices satisfy a relay that refuses names that are
// not fully qualified. Mail comes from Python's smtplib with the envelope set
// as a mail server sets it; notices are caught by a strict aiosmtpd.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "MailParser.h"
#include "MailTestSupport.h"
#include "Registry.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"

using namespace std::chrono_literals;
using servicetesting::Eventually;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;

namespace {

using mailtest::HeaderValue;

struct TNotice {
  std::string envelopeFrom;
  std::string to;  // envelope recipients
  std::string raw;
  platform::mail::ParsedMail mail;
};

class EnvelopeProgram : public ::testing::Test {
 protected:
  // Starts the program with "was sent" notices on, relayed through the strict
  // server; `change` adjusts the settings first.
  void Start(const std::function<void(TSettings&)>& change = {}) {
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
    FSmtpPort = servicetesting::FreePort();
    FRig.WriteSettings(FSmtpPort, [&](TSettings& s) {
      s.smtpClientHost = "127.0.0.1";
      s.smtpClientPort = FRelay.Port();
      s.smtpClientHostName = "gateway.example.test";
      s.MailResponseOnSent = true;
      s.CheckForNumbersInSubject = true;
      if (change) change(s);
    });
    FService = std::make_unique<TServiceProcess>();
    ASSERT_TRUE(FService->Started());
    ASSERT_TRUE(Eventually([] { return servicetesting::StatusFileState() == platform::service::ssRunning; }, 30s));
  }
  void TearDown() override {
    if (FService && FService->Running()) {
      FService->Terminate();
      EXPECT_EQ(FService->ExitStatus(), 0);
    }
  }

  std::string Send(const std::string& raw, const std::string& from, const std::vector<std::string>& recipients) {
    return FRig.SendMailAs(FSmtpPort, raw, from, recipients);
  }

  // The phone numbers of the stored rows, in order.
  std::vector<std::string> Numbers() {
    std::vector<std::string> numbers;
    for (const auto& row : FRig.OutgoingRows()) numbers.push_back(row.PhoneNumber);
    return numbers;
  }
  std::vector<std::string> Destinations() {
    std::vector<std::string> numbers;
    for (const auto& submit : FRig.Submits()) numbers.push_back(submit.Destination);
    return numbers;
  }

  std::optional<TNotice> NextNotice() {
    const auto caught = FRelay.NextMail(20s);
    if (!caught) return std::nullopt;
    std::string error;
    const auto parsed = platform::mail::ParseMail(caught->data, error);
    if (!parsed) return std::nullopt;
    return TNotice{caught->from, caught->to, caught->data, *parsed};
  }

  TGatewayRig FRig;
  mailtest::SmtpSink FRelay{{.strict = true}};
  std::uint16_t FSmtpPort = 0;
  std::unique_ptr<TServiceProcess> FService;
};

// Numbers named only in the envelope (Bcc), an envelope recipient that differs
// from the To header, and one mail delivered as three single-recipient
// deliveries (as a mail server with a recipient limit of 1 delivers it): each
// number gets exactly the SMS its deliveries name. The To header stays in the log.
TEST_F(EnvelopeProgram, RecipientsAreTheEnvelopeRecipients) {
  Start([](TSettings& s) { s.MailResponseOnSent = false; });
  const std::string bcc = TGatewayRig::Mail("Ops <ops@example.org>", "disk full", "only in Bcc");
  ASSERT_EQ(Send(bcc, "ann@example.org", {"4792000041@sms.example.test", "4792000042@sms.example.test"}), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(2));

  const std::string differing = TGatewayRig::Mail("4792000040@sms.example.test", "", "to 043");
  ASSERT_EQ(Send(differing, "ann@example.org", {"4792000043@sms.example.test"}), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(3));

  const std::string three = TGatewayRig::Mail(
      "4792000044@sms.example.test, 4792000045@sms.example.test, 4792000046@sms.example.test", "", "once each");
  for (const std::string number : {"4792000044", "4792000045", "4792000046"}) {
    ASSERT_EQ(Send(three, "ann@example.org", {number + "@sms.example.test"}), "0 ok") << number;
  }
  // A last mail marks the end: every SMS of the mails before it is queued by now.
  ASSERT_EQ(Send(TGatewayRig::Mail("4792000049@sms.example.test", "", "end"), "ann@example.org",
                 {"4792000049@sms.example.test"}),
            "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(7));

  const std::vector<std::string> expected = {"4792000041", "4792000042", "4792000043", "4792000044",
                                             "4792000045", "4792000046", "4792000049"};
  EXPECT_EQ(Numbers(), expected);
  EXPECT_EQ(Destinations(), expected);
  const auto received = FRig.LogEntry("Mail: Mail received");
  ASSERT_TRUE(received);
  EXPECT_NE(received->Details.find("To: Ops <ops@example.org>\r\nEnvelope sender: <ann@example.org>\r\n"
                                   "Envelope recipients: 4792000041@sms.example.test, 4792000042@sms.example.test\r\n"),
            std::string::npos)
      << received->Details;
}

// A bounce (null reverse path) and a mail marked Auto-Submitted still become
// SMS but get no notice (a bounce without a number is refused, like any mail
// without one, and bounced by no one, having no sender); a mail
// marked "Auto-Submitted: no" gets its notice, sent only to the first address
// of its From header. The notice is marked as an automatic reply, comes from
// the default sender completed with the gateway's name, and a relay that
// refuses unqualified names takes it.
TEST_F(EnvelopeProgram, NoNoticeForBouncesOrAutomaticMail) {
  Start([](TSettings& s) { s.SendMessageOnError = true; });
  const std::string bounce =
      TGatewayRig::Mail("4792000050@sms.example.test", "Undelivered Mail Returned to Sender", "bounce",
                        "MAILER-DAEMON@example.org");
  ASSERT_EQ(Send(bounce, "", {"4792000050@sms.example.test"}), "0 ok");
  const std::string bounceWithoutNumber =
      TGatewayRig::Mail("nobody@sms.example.test", "Undelivered", "bounce", "MAILER-DAEMON@example.org");
  ASSERT_EQ(Send(bounceWithoutNumber, "", {"nobody@sms.example.test"}),
            "0 error 550 5.1.1 No valid phone numbers found");
  const std::string automatic =
      "Auto-Submitted: auto-generated\r\n" + TGatewayRig::Mail("4792000051@sms.example.test", "", "cron says hi");
  ASSERT_EQ(Send(automatic, "cron@example.org", {"4792000051@sms.example.test"}), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(2));
  // Both are sent; their notices would be posted now, before the next mail's.
  ASSERT_TRUE(Eventually([&] {
    const auto rows = FRig.OutgoingRows();
    return rows.size() == 2 && rows[0].Status == 1 && rows[1].Status == 1;
  }));

  const std::string person = "Auto-Submitted: no\r\n" +
                             TGatewayRig::Mail("4792000052@sms.example.test", "", "hello",
                                               "ann@example.org, bob@example.org, carl@example.org");
  ASSERT_EQ(Send(person, "ann@example.org", {"4792000052@sms.example.test"}), "0 ok");
  const auto notice = NextNotice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->mail.subject, "(Kavrelo) Message to 4792000052 was sent");
  EXPECT_EQ(notice->to, "ann@example.org");
  EXPECT_EQ(notice->envelopeFrom, "Kavrelo@gateway.example.test");
  EXPECT_EQ(HeaderValue(notice->raw, "From"), "Kavrelo@gateway.example.test");
  EXPECT_EQ(HeaderValue(notice->raw, "Auto-Submitted"), "auto-replied");
  EXPECT_NE(HeaderValue(notice->raw, "Message-Id").find("@gateway.example.test>"), std::string::npos);
  EXPECT_EQ(FRig.Logged("Failed to send mail message"), 0);
  EXPECT_EQ(FRig.Logged("No valid phonenumbers found"), 1);
}

// A notice the relay refuses is logged with the relay's reason: its first
// refusing reply, not the goodbye that follows it.
TEST_F(EnvelopeProgram, ARefusedNoticeLogsTheRelaysReason) {
  Start([](TSettings& s) { s.smtpClientFrom = "Kavrelo@nodots"; });
  ASSERT_EQ(Send(TGatewayRig::Mail("4792000060@sms.example.test", "", "x"), "ann@example.org",
                 {"4792000060@sms.example.test"}),
            "0 ok");
  ASSERT_TRUE(FRig.WaitForLog("Failed to send mail message", 30s));
  const auto entry = FRig.LogEntry("Failed to send mail message");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->Details.find("504 5.5.2 <Kavrelo@nodots>: Sender address rejected: need fully-qualified address"),
            std::string::npos)
      << entry->Details;
}

// A mail whose recipients are more than MaxMailRecipients is refused for good
// and nothing of it is stored; envelope recipients beyond the limit are
// deferred one by one, so a client delivers them in a later transaction.
TEST_F(EnvelopeProgram, MailOverTheRecipientLimitIsRefused) {
  Start([](TSettings& s) {
    s.MailResponseOnSent = false;
    s.MaxMailRecipients = 3;
  });
  const std::string many = TGatewayRig::Mail("4792000070@sms.example.test", "4792000071 4792000072 4792000073", "x");
  const std::string refused = Send(many, "ann@example.org", {"4792000070@sms.example.test"});
  EXPECT_EQ(refused.rfind("0 error 5", 0), 0u) << refused;
  EXPECT_EQ(FRig.Count("OutgoingMessages"), 0);
  EXPECT_EQ(FRig.Logged("Mail: Mail refused, too many recipients"), 1);

  std::vector<std::string> rcpts;
  for (int i = 0; i < 5; ++i) rcpts.push_back("479200008" + std::to_string(i) + "@sms.example.test");
  EXPECT_EQ(Send(TGatewayRig::Mail("list@example.org", "", "y"), "ann@example.org", rcpts), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(3));
  EXPECT_EQ(Numbers(), (std::vector<std::string>{"4792000080", "4792000081", "4792000082"}));
}

// One mail handed over as three single-recipient deliveries with the same
// Message-Id (as a mail server with a recipient limit of 1, or one retrying
// deferred recipients, does): the number in its subject gets one SMS, not one
// per delivery. A mail without a Message-Id keeps one per delivery.
TEST_F(EnvelopeProgram, SubjectNumbersAreSentOncePerMail) {
  Start([](TSettings& s) { s.MailResponseOnSent = false; });
  struct Case {
    const char* intent;
    std::string messageId;  // empty: none
    std::string subjectNumber;
    size_t expected;
  };
  const Case cases[] = {
      {"same Message-Id", "<ticket-1@example.org>", "4797771099", 1},
      {"no Message-Id", "", "4797771098", 3},
  };
  size_t pdus = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::string mail =
        (c.messageId.empty() ? "" : "Message-Id: " + c.messageId + "\r\n") +
        TGatewayRig::Mail("4792000091@sms.example.test, 4792000092@sms.example.test, 4792000093@sms.example.test",
                          "Ticket " + c.subjectNumber + " closed", "closed");
    for (const std::string number : {"4792000091", "4792000092", "4792000093"}) {
      ASSERT_EQ(Send(mail, "ann@example.org", {number + "@sms.example.test"}), "0 ok") << number;
    }
    pdus += 3 + c.expected;
    ASSERT_TRUE(FRig.WaitForPdus(pdus));
    const std::vector<std::string> numbers = Numbers();
    EXPECT_EQ(static_cast<size_t>(std::count(numbers.begin(), numbers.end(), c.subjectNumber)), c.expected);
  }
  // A last mail marks the end: nothing more was queued for the mails before it.
  ASSERT_EQ(Send(TGatewayRig::Mail("4792000099@sms.example.test", "", "end"), "ann@example.org",
                 {"4792000099@sms.example.test"}),
            "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(pdus + 1));
  const std::vector<std::string> sent = Destinations();
  EXPECT_EQ(sent.size(), pdus + 1);
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<size_t>(std::count(sent.begin(), sent.end(), c.subjectNumber)), c.expected) << c.intent;
  }
}

// The service remembers a mail's subject numbers across a restart: the
// deliveries after the restart add no SMS to the subject's number.
TEST_F(EnvelopeProgram, SubjectNumbersAreSentOnceAcrossARestart) {
  const auto settings = [](TSettings& s) { s.MailResponseOnSent = false; };
  const std::string mail =
      "Message-Id: <ticket-2@example.org>\r\n" +
      TGatewayRig::Mail("4792000094@sms.example.test, 4792000095@sms.example.test, 4792000096@sms.example.test",
                        "Ticket 4797771099 closed", "closed");
  Start(settings);
  ASSERT_EQ(Send(mail, "ann@example.org", {"4792000094@sms.example.test"}), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(2));
  // Both answered before the stop: a send still unanswered is sent again at
  // the next start, by design, and would count twice here.
  ASSERT_TRUE(Eventually([&] {
    const auto rows = FRig.OutgoingRows();
    return rows.size() == 2 && rows[0].Status == 1 && rows[1].Status == 1;
  }));
  FService->Terminate();
  ASSERT_EQ(FService->ExitStatus(), 0);

  Start(settings);
  for (const std::string number : {"4792000095", "4792000096"}) {
    ASSERT_EQ(Send(mail, "ann@example.org", {number + "@sms.example.test"}), "0 ok") << number;
  }
  ASSERT_EQ(Send(TGatewayRig::Mail("4792000099@sms.example.test", "", "end"), "ann@example.org",
                 {"4792000099@sms.example.test"}),
            "0 ok");
  ASSERT_TRUE(Eventually([&] {
    const auto numbers = Numbers();
    return !numbers.empty() && numbers.back() == "4792000099";
  }));
  const std::vector<std::string> numbers = Numbers();
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "4797771099"), 1) << testing::PrintToString(numbers);
  ASSERT_TRUE(FRig.WaitForPdus(numbers.size()));
  const std::vector<std::string> sent = Destinations();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "4797771099"), 1);
}

// A mail none of whose recipients gives a phone number (after aliases, groups
// and the subject) can never become an SMS: its end of data is refused for
// good with the reason, so the mail server bounces it; nothing is stored, the
// warning is logged, and the service sends no notice of its own. Recipients
// are not refused at RCPT: a number in the subject still makes the mail.
TEST_F(EnvelopeProgram, MailWithoutAPhoneNumberIsRefused) {
  FRig.AddUser(1, "dora", "", "dora@example.org", false, false);
  FRig.AddGroup(1, "empty", false, false, {});
  Start([](TSettings& s) {
    s.MailResponseOnSent = false;
    s.SendMessageOnError = true;
  });
  struct Case {
    const char* intent;
    std::string to;
    std::string subject;
    std::string reply;
  };
  const Case cases[] = {
      {"neither a number nor an alias", "nobody@localhost", "no number here",
       "0 error 550 5.1.1 No valid phone numbers found"},
      {"a group without members", "empty@localhost", "", "0 error 550 5.1.1 No valid phone numbers found"},
      {"a user without a phone number", "dora@localhost", "", "0 error 550 5.1.1 No valid phone numbers found"},
      {"a number in the subject", "nobody@localhost", "call 4792000097", "0 ok"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_EQ(Send(TGatewayRig::Mail(c.to, c.subject, "text"), "ann@example.org", {c.to}), c.reply);
    if (c.reply != "0 ok") ++refused;
    EXPECT_EQ(FRig.Logged("No valid phonenumbers found"), refused);
  }
  ASSERT_TRUE(FRig.WaitForPdus(1));
  EXPECT_EQ(Numbers(), std::vector<std::string>{"4792000097"});
  // Let a notice, if one were sent, reach the relay.
  EXPECT_FALSE(FRelay.NextMail(3s));
}

}  // namespace
