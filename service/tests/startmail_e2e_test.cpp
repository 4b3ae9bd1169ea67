// The real KavreloService30 program, started as a child with a temporary root,
// a SQLite database and the modem emulator: a mail to an alias the moment the
// SMTP port answers, mails whose text is HTML only, and a start without the
// COM link.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "ServiceTesting.h"
#include "Service.h"

using namespace std::chrono_literals;
using servicetesting::Eventually;
using servicetesting::GatewayPdu;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;
using servicetesting::PortAnswers;
using servicetesting::Upper;

namespace {

bool SentPdu(TGatewayRig& rig, const std::string& pdu) {
  return rig.Modem().WaitUntil([&] {
    for (const std::string& sent : rig.Modem().SentPdus()) {
      if (Upper(sent) == pdu) return true;
    }
    return false;
  });
}

// One mail of a test, to a number of its own, and what becomes of it.
struct TMailCase {
  const char* intent;
  std::string number;
  std::string mimeBody;  // headers from Content-Type on
  std::string stored;    // the row's text
  std::string sms;
};

// Starts the program, sends each mail, expects "250" and its SMS, then one
// stored row per mail with its text, the program still running.
void ExpectEachSentAndStored(const std::vector<TMailCase>& cases) {
  TGatewayRig rig;
  const auto smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort);
  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Eventually([&] { return servicetesting::ReportsRunning(service) || !service.Running(); }, 30s));
  ASSERT_TRUE(service.Running());

  const std::string head = "From: Ann <ann@example.org>\r\nTo: %@localhost\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    std::string raw = head;
    raw.replace(raw.find('%'), 1, c.number);
    EXPECT_EQ(rig.SendMail(smtpPort, raw + c.mimeBody, c.number + "@localhost"), "0 ok");
    EXPECT_TRUE(SentPdu(rig, GatewayPdu(c.number, c.sms)));
  }
  EXPECT_TRUE(service.Running());
  const auto rows = rig.OutgoingRows();
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].PhoneNumber, cases[i].number);
    EXPECT_EQ(rows[i].Body, cases[i].stored) << cases[i].intent;
  }
  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
}

class StartAndMail : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1); }
  void TearDown() override { unsetenv("KAVRELO_CONTROL_PORT"); }
};

// The SMTP server listens before the modem has started: while the start waits
// for the modem's first answer, a mail to a user's alias is taken at once and
// its SMS goes out once the modem is ready.
TEST_F(StartAndMail, AMailToAnAliasIsTakenTheMomentTheSmtpPortAnswers) {
  TGatewayRig rig;
  rig.AddUser(1, "ann", "+4790000011", "ann@example.org", false, false);
  rig.AddUser(2, "bob", "4790000012", "bob@example.org", false, false);
  rig.AddGroup(10, "oncall", false, false, {2});
  const auto smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort);
  // The modem keeps the start in its first command until the test answers.
  rig.Modem().SetSilent(true);

  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Eventually([&] { return PortAnswers(smtpPort) || !service.Running(); }, 60s));
  ASSERT_TRUE(service.Running());
  EXPECT_EQ(rig.SendMail(smtpPort, TGatewayRig::Mail("Ann <ann@localhost>", "", "Early"), "ann@localhost"), "0 ok");
  EXPECT_EQ(rig.SendMail(smtpPort, TGatewayRig::Mail("oncall@localhost", "", "Team"), "oncall@localhost"), "0 ok");
  // The modem had not answered yet: still the start's modem step.
  ASSERT_TRUE(rig.Modem().WaitForCommand("AT"));
  EXPECT_EQ(rig.Logged("Kavrelo Service started"), 0);

  rig.Modem().SetSilent(false);
  rig.Modem().WriteRaw("AT\r\r\nOK\r\n");  // the echo and the answer it kept back
  EXPECT_TRUE(SentPdu(rig, GatewayPdu("4790000011", "Early")));
  EXPECT_TRUE(SentPdu(rig, GatewayPdu("4790000012", "Team")));
  EXPECT_TRUE(Eventually([&] { return rig.Logged("Kavrelo Service started") == 1; }, 30s));
  const auto rows = rig.OutgoingRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].PhoneNumber, "4790000011");
  EXPECT_EQ(rows[1].PhoneNumber, "4790000012");
  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
}

// A mail client that writes HTML only, or an empty plain part beside the HTML,
// sends the text a reader of the HTML sees.
TEST_F(StartAndMail, AMailWithoutPlainTextSendsTheTextOfItsHtml) {
  ExpectEachSentAndStored({
      {"plain text, as before", "4790000021", "Content-Type: text/plain\r\n\r\nPlain text\r\n", "Plain text",
       "Plain text"},
      {"HTML only, in ISO-8859-1", "4790000022",
       "Content-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<html><head><style>p{}</style></head><body><p>Gr=FC=DFe &amp; <b>more</b></p>"
       "<script>x()</script><div>Line&nbsp;two</div></body></html>\r\n",
       "Grüße & more\r\nLine two", "Grüße & more Line two"},
      {"HTML beside an empty plain part", "4790000023",
       "Content-Type: multipart/alternative; boundary=XX\r\n\r\n"
       "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\r\n"
       "--XX\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Disk full</p><p>on db1</p>\r\n--XX--\r\n",
       "Disk full\r\non db1", "Disk full on db1"},
  });
}

// Text deep inside the HTML's markup is sent: mail clients and report
// generators nest blocks deeply and leave tags open. The service answers each
// mail "250", sends its text and lives on for the next mail.
TEST_F(StartAndMail, TheTextOfDeeplyNestedHtmlIsSent) {
  auto repeated = [](std::string_view piece, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += piece;
    return text;
  };
  // A tag a line: SMTP lines are short.
  auto nested = [&](size_t levels) {
    return "<html><body><p>Before</p>\r\n" + repeated("<div>\r\n", levels) + "Deep\r\n" +
           repeated("</div>\r\n", levels) + "<p>After</p></body></html>";
  };
  ExpectEachSentAndStored({
      {"a plain mail before", "4790000031", "Content-Type: text/plain\r\n\r\nFirst\r\n", "First", "First"},
      {"300 levels", "4790000032", "Content-Type: text/html; charset=utf-8\r\n\r\n" + nested(300) + "\r\n",
       "Before\r\nDeep\r\nAfter", "Before Deep After"},
      {"100,000 levels", "4790000033",
       "Content-Type: text/html; charset=utf-8\r\n\r\n" + nested(100000) + "\r\n", "Before\r\nDeep\r\nAfter",
       "Before Deep After"},
      {"a plain mail after", "4790000034", "Content-Type: text/plain\r\n\r\nLast\r\n", "Last", "Last"},
  });
}

// Without its devices/COMn link the port falls back to /dev/ttyS<n-1>; when
// that fails too, the start's entry names the missing link.
TEST_F(StartAndMail, AStartWithoutTheComLinkNamesIt) {
  int com = 16;
  while (com > 1 && std::filesystem::exists("/dev/ttyS" + std::to_string(com - 1))) --com;
  if (std::filesystem::exists("/dev/ttyS" + std::to_string(com - 1))) GTEST_SKIP() << "every fallback device exists";
  TGatewayRig rig;  // its modem is COM1 only
  rig.WriteSettings(servicetesting::FreePort(), [&](TSettings& s) { s.ComPort = com; });
  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.ExitStatus(60s), 1);
  const auto entry = rig.LogEntry("The Kavrelo 3.0 service failed to initialize the connected modem, service is stopping");
  ASSERT_TRUE(entry);
  const std::string fallback = "/dev/ttyS" + std::to_string(com - 1);
  const std::string link = (rig.Root() / "devices" / ("COM" + std::to_string(com))).string();
  EXPECT_NE(entry->Details.find("Cannot open port " + fallback + ": No such file or directory; " + link +
                                " does not exist, so the port fell back to " + fallback),
            std::string::npos)
      << entry->Details;
}

}  // namespace
