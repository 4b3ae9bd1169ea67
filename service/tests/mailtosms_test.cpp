// Mail to SMS on the real gateway: mail fed by smtplib to the service's SMTP
// server, rows in SQLite through unixODBC, PDUs read back from the modem
// emulator, replies caught by a real SMTP server.

#include <gtest/gtest.h>

#include "InProcessRig.h"
#include "u7bitAlphabet.h"
#include "uUtf8.h"

using namespace std::chrono_literals;
using servicetesting::TInProcessRig;

namespace {

std::string Letters(size_t count, char32_t letter = U'a') {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += CodePointToUtf8(letter + static_cast<char32_t>(i % 26));
  return text;
}

// Characters from..from+count of Letters(total).
std::string Slice(size_t total, size_t from, size_t count = std::u32string::npos) {
  return CodePointsToUtf8(Utf8ToCodePoints(Letters(total)).substr(from, count));
}

// Letters(total) cut into parts of `size` characters, prefixed "i/n ".
std::vector<std::string> EvenParts(size_t total, size_t size) {
  const size_t count = (total + size - 1) / size;
  std::vector<std::string> parts;
  for (size_t i = 0; i < count; ++i)
    parts.push_back(std::to_string(i + 1) + "/" + std::to_string(count) + " " + Slice(total, i * size, size));
  return parts;
}

}  // namespace

// One mail to two numbers, a "+" number, a user and a group by alias, with a
// number in the subject: address numbers first, then subject numbers, then the
// alias numbers; one group id, a message id and a row per number, and one PDU
// per row, addressed in the same order.
TEST(MailToSms, RecipientsBecomeRowsAndPdus) {
  TInProcessRig rig([](TSettings& s) { s.CheckForNumbersInSubject = true; });
  rig.AddUser(1, "bob", "004511111111", "bob@example.org", false, false);
  rig.AddUser(2, "carl", "+4522222222", "", false, false);
  rig.AddUser(3, "dora", "", "dora@example.org", false, false);  // no number: adds nothing
  rig.AddUser(4, "eve", "no phone", "", false, false);            // no number either
  rig.AddGroup(1, "team", false, false, {2, 3, 1});
  rig.Start();

  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail(
                "<4512345678@localhost>, Plus <+4587654321@localhost>, <BOB@localhost>, Team <team@localhost>, "
                "<eve@localhost>",
                "call 4533333333", "hello")),
            "0 ok");
  const std::vector<std::string> expected = {"4512345678", "4587654321", "4533333333", "4511111111",
                                             "4522222222", "4511111111"};
  ASSERT_TRUE(rig.WaitForPdus(expected.size()));
  const auto rows = rig.OutgoingRows();
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].PhoneNumber, expected[i]);
    EXPECT_EQ(rows[i].IndexNumber, static_cast<int>(i));
    EXPECT_EQ(rows[i].GroupID, rows[0].GroupID);
    EXPECT_EQ(rows[i].FromAddress, "Ann <ann@example.org>");
    EXPECT_EQ(rows[i].Body, "hello");
    if (i > 0) {
      EXPECT_GT(rows[i].MessageID, rows[i - 1].MessageID);
    }
  }
  const auto submits = rig.Submits();
  ASSERT_EQ(submits.size(), expected.size());
  for (size_t i = 0; i < submits.size(); ++i) {
    EXPECT_EQ(submits[i].Destination, expected[i]);
    EXPECT_EQ(submits[i].Text, "hello");
  }
  // The exact first PDU: service centre, first octet 25 (status report and
  // reject duplicates), the destination, PID and DCS 0, "hello" in 7 bits.
  EXPECT_EQ(rig.Modem().SentPdus()[0], servicetesting::kServiceCentrePart + "25000A9154214365870000" "05E8329BFD06");
  const auto commands = rig.Modem().Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CMGS=17"), commands.end());
}

// With OnlySendToAliases on, numbers in addresses and subject are ignored.
TEST(MailToSms, OnlyAliasesIgnoresNumbers) {
  TInProcessRig rig([](TSettings& s) {
    s.OnlySendToAliases = true;
    s.CheckForNumbersInSubject = true;
  });
  rig.AddUser(1, "bob", "4511111111", "", false, false);
  rig.Start();
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost, bob@localhost", "4533333333", "hi")), "0 ok");
  ASSERT_TRUE(rig.WaitForPdus(1));
  const auto rows = rig.OutgoingRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].PhoneNumber, "4511111111");
}

// A mail without a usable recipient is logged, stores nothing and is refused
// for good with the reason; the mail server's bounce answers its sender, so
// the service sends no reply of its own, even with SendMessageOnError.
TEST(MailToSms, NoRecipientIsWarnedAndRefused) {
  TInProcessRig rig([](TSettings& s) { s.SendMessageOnError = true; });
  rig.Start();
  EXPECT_EQ(rig.SendMail(TInProcessRig::Mail("nobody@localhost", "x", "text", "ann@example.org")),
            "0 error 550 5.1.1 No valid phone numbers found");
  const auto warning = rig.LogEntry("No valid phonenumbers found");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->Level, 1);
  EXPECT_NE(warning->Details.find("Mail to: nobody@localhost"), std::string::npos) << warning->Details;
  EXPECT_FALSE(rig.NextCaught(2s));
  EXPECT_TRUE(rig.OutgoingRows().empty());
  EXPECT_EQ(rig.Count("MessageStatus"), 0);
}

// The keyword is taken in any letter case, stored as configured, and removed
// from the stored body and the SMS; subject and signature shape the text.
TEST(MailToSms, KeywordSubjectAndSignatureShapeTheText) {
  TInProcessRig rig([](TSettings& s) {
    s.AllowSettingInMails = true;
    s.NoResponseMail = "NOREPLY";
    s.IncludeSubjectInMessage = true;
    s.UseMessageSignature = true;
    s.MessageSignature = "-- Ops";
    s.CheckForNumbersInSubject = false;
  });
  rig.Start();
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "Alert", "disk noreply full")), "0 ok");
  ASSERT_TRUE(rig.WaitForPdus(1));
  const auto rows = rig.OutgoingRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MailCommands, "NOREPLY");
  EXPECT_EQ(rows[0].Body, "sub: (Alert) disk  full -- Ops");
  EXPECT_EQ(rig.Submits()[0].Text, "sub: (Alert) disk full -- Ops");  // cleaned: one blank
}

// With sending off the rows wait in the table and the modem gets nothing.
TEST(MailToSms, SendingOffStoresOnly) {
  TInProcessRig rig([](TSettings& s) { s.ForwardIncommingMessages = false; });
  rig.Start();
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost, 4587654321@localhost", "", "x")), "0 ok");
  const auto rows = rig.OutgoingRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, 0);
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGS"), 0);
}

// Texts are split into parts that each fit one SMS with their prefix,
// counting septets: a euro sign takes two.
TEST(MailToSms, SplitsIntoPartsThatFit) {
  struct Case {
    const char* intent;
    std::string text;
    int maxSplitCount;
    bool onWhiteSpace;
    std::vector<std::string> parts;
  };
  const std::string euros = "€€€€€€€€€€";  // 20 septets
  const Case cases[] = {
      {"155 characters stay one part", Letters(155), 2, false, {Letters(155)}},
      {"156 characters in two parts of 151 and 5", Letters(156), 2, false,
       {"1/2 " + Slice(156, 0, 151), "2/2 " + Slice(156, 151)}},
      {"303 characters in three parts of 151, 151 and 1", Letters(303), 3, false,
       {"1/3 " + Slice(303, 0, 151), "2/3 " + Slice(303, 151, 151), "3/3 " + Slice(303, 302)}},
      {"1359 characters fill nine parts of 151", Letters(1359), 99, false, EvenParts(1359, 151)},
      {"the limit drops the rest", Letters(400), 2, false,
       {"1/2 " + Slice(400, 0, 151), "2/2 " + Slice(400, 151, 151)}},
      {"euro signs count two septets", Letters(140) + euros, 5, false,
       {"1/2 " + Letters(140) + "€€€€€", "2/2 €€€€€"}},
      {"a euro sign is never cut in half", Letters(150) + euros, 5, false,
       {"1/2 " + Letters(150), "2/2 " + euros}},
      {"white space: the break is consumed", Letters(100) + " " + Letters(60), 3, true,
       {"1/2 " + Letters(100), "2/2 " + Letters(60)}},
      {"white space: the total counts the parts the cuts made", Letters(100) + " " + Letters(100) + " " + Letters(100),
       5, true, {"1/3 " + Letters(100), "2/3 " + Letters(100), "3/3 " + Letters(100)}},
      {"white space: a part without a break is cut at its allowance", Letters(160), 3, true,
       {"1/2 " + Slice(160, 0, 151), "2/2 " + Slice(160, 151)}},
  };
  TInProcessRig rig;
  rig.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // The running service's threads read the settings: changed under their lock.
    ChangeSettings([&](TSettings& s) {
      s.SplitLargeMails = true;
      s.MaxSplitCount = c.maxSplitCount;
      s.OnlySplitOnWhiteSpace = c.onWhiteSpace;
    });
    const TMessageArray parts = rig.Main->SplitMessage(c.text);
    EXPECT_EQ(parts, c.parts);
    for (const std::string& part : parts) EXPECT_LE(Gsm7SeptetCount(part), 155u);
  }
}

// The text sent for a stored body: the end offset first, then the start
// offset (counted from 1, in characters), then the cleaning unless return
// characters are allowed.
TEST(MailToSms, OffsetsAndCleaningShapeTheSentText) {
  struct Case {
    const char* intent;
    std::string body;
    int endOffset;    // 0: off
    int startOffset;  // 0: off
    bool allowReturnChars;
    std::string sent;
  };
  const Case cases[] = {
      {"cleaning only", "a\tb\r\n  c", 0, 0, false, "a b c"},
      {"return characters allowed", "a\r\nb", 0, 0, true, "a\r\nb"},
      {"end offset keeps the first characters", "abcdefghij", 5, 0, false, "abcde"},
      {"start offset from its character on", "abcdefghij", 0, 3, false, "cdefghij"},
      {"end offset before start offset", "abcdefghij", 5, 2, false, "bcde"},
      {"start beyond the end leaves nothing", "abc", 0, 5, false, ""},
      {"offsets count characters, not bytes", "€€€abc", 2, 0, false, "€€"},
      {"cleaning after the offsets", "ab \r\n cd", 7, 2, false, "b c"},
  };
  TInProcessRig rig;
  rig.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    ChangeSettings([&](TSettings& s) {
      s.UseEndOffset = c.endOffset > 0;
      s.EndOffset = c.endOffset;
      s.UseStartOffset = c.startOffset > 0;
      s.StartOffset = c.startOffset;
      s.AllowReturnChars = c.allowReturnChars;
    });
    EXPECT_EQ(rig.Main->SendingText(c.body), c.sent);
  }
}

// 1360 characters need two-digit totals: ten parts, 150 characters each but
// the last with 10; every part fits, the last asks for the status report.
TEST(MailToSms, LongMailGoesOutInTenPdus) {
  TInProcessRig rig([](TSettings& s) {
    s.SplitLargeMails = true;
    s.MaxSplitCount = 99;
  });
  rig.Start();
  const std::u32string text = Utf8ToCodePoints(Letters(1360));
  const TMessageArray parts = rig.Main->SplitMessage(CodePointsToUtf8(text));
  ASSERT_EQ(parts.size(), 10u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(parts[i], std::to_string(i + 1) + "/10 " + CodePointsToUtf8(text.substr(i * 150, 150)));
  }
  EXPECT_EQ(parts[9], "10/10 " + CodePointsToUtf8(text.substr(1350)));

  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", CodePointsToUtf8(text))), "0 ok");
  ASSERT_TRUE(rig.WaitForPdus(10));
  const auto submits = rig.Submits();
  ASSERT_EQ(submits.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(submits[i].Text, parts[i]);
    EXPECT_EQ(submits[i].FirstOctet, i == 9 ? 0x25 : 0x05) << i;
  }
  EXPECT_EQ(rig.OutgoingRows().size(), 1u);
}

// Splitting on with MaxSplitCount 0 cuts a long text to one SMS and warns;
// splitting off cuts it without a word. Either way one PDU goes out.
TEST(MailToSms, LongTextWithoutPartsIsCutNotDropped) {
  for (bool split : {true, false}) {
    SCOPED_TRACE(split);
    TInProcessRig rig([&](TSettings& s) {
      s.SplitLargeMails = split;
      s.MaxSplitCount = 0;
    });
    rig.Start();
    const std::string text = Letters(150) + "€€€€€€";
    ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", text)), "0 ok");
    ASSERT_TRUE(rig.WaitForPdus(1));
    EXPECT_EQ(rig.Submits()[0].Text, Letters(150) + "€€");  // 154 septets; a third euro would make 156
    EXPECT_EQ(rig.LogEntry("Message split: MaxSplitCount is below 1, the text was cut to one SMS").has_value(),
              split);
  }
}

// A mail whose rows cannot be stored is refused with a temporary failure and
// nothing of it reaches the modem; the sender's retry then goes through.
TEST(MailToSms, UnstoredMailIsRefusedForRetry) {
  TInProcessRig rig;
  rig.Start();
  rig.Execute("ALTER TABLE OutgoingMessages RENAME TO Parked");
  const std::string result = rig.SendMail(TInProcessRig::Mail("4512345678@localhost, 4587654321@localhost", "", "x"));
  EXPECT_EQ(result.rfind("0 error 4", 0), 0u) << result;
  EXPECT_TRUE(rig.LogEntry("Mail: Mail refused, its messages could not be stored"));
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGS"), 0);

  rig.Execute("ALTER TABLE Parked RENAME TO OutgoingMessages");
  EXPECT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost, 4587654321@localhost", "", "x")), "0 ok");
  EXPECT_TRUE(rig.WaitForPdus(2));
}

// A mail's rows and their first history rows are stored together: a mail
// refused at its second row leaves no row and no history behind, and the
// sender's retry stores each row once.
TEST(MailToSms, AMailRefusedPartWayLeavesNothingBehind) {
  TInProcessRig rig;
  rig.Start();
  rig.Execute("CREATE TRIGGER RefuseSecond BEFORE INSERT ON OutgoingMessages WHEN NEW.IndexNumber = 1 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string mail = TInProcessRig::Mail("4512345678@localhost, 4587654321@localhost", "", "x");
  const std::string result = rig.SendMail(mail);
  EXPECT_EQ(result.rfind("0 error 451", 0), 0u) << result;
  EXPECT_EQ(rig.Count("OutgoingMessages"), 0);
  EXPECT_EQ(rig.Count("MessageStatus"), 0);
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGS"), 0);

  rig.Execute("DROP TRIGGER RefuseSecond");
  ASSERT_EQ(rig.SendMail(mail), "0 ok");
  ASSERT_TRUE(rig.WaitForPdus(2));
  const auto rows = rig.OutgoingRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].PhoneNumber, "4512345678");
  EXPECT_EQ(rows[1].PhoneNumber, "4587654321");
  EXPECT_EQ(rig.History(rows[0].MessageID), std::vector<int>({0, 1}));
}

// A mail that can never be stored (its From longer than the column holds on
// PostgreSQL) is rejected for good with 554, so the client stops retrying and
// tells its sender; 451 stays for what may pass later.
TEST(MailToSms, AMailThatCanNeverBeStoredIsRejectedForGood) {
  TInProcessRig rig({}, servicetesting::TestModemOptions(), "PostgreSQL");
  rig.Start();
  const std::string from = std::string(300, 'a') + "@example.org";
  const std::string result = rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", "x", from));
  EXPECT_EQ(result.rfind("0 error 554", 0), 0u) << result;
  EXPECT_TRUE(rig.LogEntry("Mail: Mail rejected, its messages can never be stored"));
  EXPECT_EQ(rig.Count("OutgoingMessages"), 0);
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGS"), 0);

  rig.Execute("ALTER TABLE OutgoingMessages RENAME TO Parked");
  const std::string later = rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", "x"));
  EXPECT_EQ(later.rfind("0 error 451", 0), 0u) << later;
}

// A resend rebuilds the stored row's PDUs with the same message id and marks
// it "Resending message"; a row whose number the builder refuses is marked
// failed and logged, and nothing is queued for it.
TEST(MailToSms, ResendQueuesAgainOrMarksUnbuildableRows) {
  TInProcessRig rig([](TSettings& s) { s.ForwardIncommingMessages = false; });
  rig.Start();
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", "again")), "0 ok");
  TOutgoingMessage bad;
  bad.MessageID = rig.Main->dmDatabase->NextMessageID();
  bad.FromAddress = "console";
  bad.PhoneNumber = "45-12";
  bad.Body = "never";
  ASSERT_TRUE(rig.Main->dmDatabase->AddOutgoingMessage(bad));
  const int good = rig.OutgoingRows()[0].MessageID;

  EXPECT_TRUE(rig.Main->ResendMessages(std::to_string(good) + "," + std::to_string(bad.MessageID)));
  ASSERT_TRUE(rig.WaitForPdus(1));
  EXPECT_EQ(rig.Submits()[0].Text, "again");
  EXPECT_EQ(rig.StatusOf(good) == 10 || rig.StatusOf(good) == 1, true);
  EXPECT_EQ(rig.History(good).at(1), 10);
  EXPECT_EQ(rig.StatusOf(bad.MessageID), 3000);
  const auto entry = rig.LogEntry("Message could not be built as SMS");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->Details.find("Phonenumber: 45-12"), std::string::npos);
  EXPECT_EQ(rig.Modem().CountCommands("AT+CMGS"), 1);
}

// The log does not grow with the mail: each text of the "Mail received" entry
// holds at most its first 1000 characters, with its full length.
TEST(MailToSms, LogHoldsABoundedHeadOfTheMail) {
  TInProcessRig rig([](TSettings& s) { s.CheckForNumbersInSubject = false; });
  rig.Start();
  const std::string body = Letters(100000, U'α');  // two bytes a character
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "big", body)), "0 ok");
  const auto entry = rig.LogEntry("Mail: Mail received");
  ASSERT_TRUE(entry);
  EXPECT_LT(entry->Details.size(), 4000u);
  EXPECT_NE(entry->Details.find("Body: " + Letters(1000, U'α') + " [... 100000 characters in all]"), std::string::npos);
  ASSERT_TRUE(rig.WaitForPdus(1));
  EXPECT_EQ(rig.OutgoingRows()[0].Body, body);  // the row keeps it whole
}

// A NUL in the body once cut the stored text short while the SMS carried it
// whole: control characters become blanks before anything is stored, so the
// row and the SMS hold the same text.
TEST(MailToSms, StoredTextIsTheSentText) {
  TInProcessRig rig([](TSettings& s) { s.AllowReturnChars = true; });
  rig.Start();
  ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4512345678@localhost", "", std::string("before\0after\x01!", 14))),
            "0 ok");
  ASSERT_TRUE(rig.WaitForPdus(1));
  EXPECT_EQ(rig.OutgoingRows()[0].Body, "before after !");
  EXPECT_EQ(rig.Submits()[0].Text, "before after !");
}

// An HTML-only mail's text is read only as far as the longest SMS the settings
// can send reaches, behind the start offset: the stored text is the whole
// text's beginning and gives the same SMS (stored only: the parts are
// compared, not sent).
TEST(MailToSms, AnHtmlMailIsReadAsFarAsItsSmsReach) {
  for (const int startOffset : {0, 20001}) {
    SCOPED_TRACE(startOffset);
    TInProcessRig rig([&](TSettings& s) {
      s.ForwardIncommingMessages = false;
      s.SplitLargeMails = true;
      s.MaxSplitCount = 99;
      s.UseStartOffset = startOffset > 0;
      s.StartOffset = startOffset;
    });
    rig.Start();
    ASSERT_EQ(rig.SendMail(TInProcessRig::Mail("4511111111@localhost", "", "before")), "0 ok");
    // 750 paragraphs of 80 letters: more than the offset and 99 full parts.
    std::string html, whole;
    for (size_t i = 0; i < 750; ++i) {
      const std::string line = Slice(60000, i * 80, 80);
      html += "<p>" + line + "</p>\r\n";
      whole += (whole.empty() ? "" : "\r\n") + line;
    }
    const TMessageArray parts = rig.Main->MessageParts(rig.Main->SendingText(whole));
    ASSERT_EQ(parts.size(), 99u);
    ASSERT_EQ(rig.SendMail("From: a@example.org\r\nTo: 4512345678@localhost\r\nSubject: \r\nMIME-Version: 1.0\r\n"
                           "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body>" + html + "</body></html>\r\n"),
              "0 ok");
    const auto rows = rig.OutgoingRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Body, "before");
    const std::string& stored = rows[1].Body;
    EXPECT_LT(stored.size(), whole.size());
    EXPECT_EQ(whole.compare(0, stored.size(), stored), 0);
    EXPECT_EQ(rig.Main->MessageParts(rig.Main->SendingText(stored)), parts);
  }
}
