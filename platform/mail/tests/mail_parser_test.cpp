/*
 * Exercises the mail reader's three entry points with table-driven cases: ParseMail for subject,
 * body, sender, To, Auto-Submitted and Message-Id headers; HtmlToText for the text a reader of
 * HTML sees, including deep nesting and a character limit; and ParseAddresses for the mailboxes of
 * an address list. Each case carries a short intent that is printed with any failure, so a failing
 * row can be found without counting. Expected bodies keep line ends as CR LF for plain parts but
 * not for text made from HTML.
 */
#include <gtest/gtest.h>

#include "HtmlText.h"
#include "MailParser.h"

using platform::mail::HtmlToText;
using platform::mail::ParseMail;
using platform::mail::ParseAddresses;

namespace {

// One mail case: the raw mail as received and the subject and body ParseMail must give; intent
// only labels failures.
struct Case {
  const char* intent;
  std::string raw;
  std::string subject;
  std::string body;
};

// One HTML case: markup in, the text HtmlToText must give out, and a label for failures.
struct HtmlCase {
  const char* intent;
  std::string html;
  std::string text;
};

}  // namespace

// Subjects and bodies come out as UTF-8 whatever encoding and charset the sender chose.
TEST(MailParser, DecodesSubjectsAndBodies) {
  // A declared single-byte charset is taken at its word even when the bytes happen to be valid
  // UTF-8 (the ISO-8859-1 case gives two characters), while a declared or assumed UTF-8 that does
  // not decode falls back to Windows-1252. A plain part inside a multipart loses the line end
  // before its boundary.
  const Case cases[] = {
      {"plain ASCII, no MIME", "From: a@b\r\nTo: 1@localhost\r\nSubject: Hi\r\n\r\nHello\r\nWorld\r\n", "Hi",
       "Hello\r\nWorld\r\n"},
      {"bare LF line ends become CR LF", "Subject: x\n\nline1\nline2\n", "x", "line1\r\nline2\r\n"},
      {"RFC 2047 Q subject in ISO-8859-1", "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\n\r\nb\r\n", "Grüße", "b\r\n"},
      {"RFC 2047 B subject in UTF-8", "Subject: =?UTF-8?B?4oKsIDEwMA==?=\r\n\r\nb\r\n", "€ 100", "b\r\n"},
      {"RFC 2047 subject in Windows-1252, split over two words",
       "Subject: =?windows-1252?Q?=80_5?= =?windows-1252?Q?_caf=E9?=\r\n\r\nb\r\n", "€ 5 café", "b\r\n"},
      {"folded subject", "Subject: one\r\n two\r\n\r\nb\r\n", "one two", "b\r\n"},
      {"quoted-printable ISO-8859-1 body",
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "caf=E9 =\r\nsoft\r\n",
       "", "café soft\r\n"},
      {"quoted-printable UTF-8 body",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "=E2=82=AC=3D\r\n",
       "", "€=\r\n"},
      {"base64 Windows-1252 body",
       "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "gCBjYWbp\r\n",  // "\x80 caf\xE9"
       "", "€ café"},
      {"base64 ISO-8859-1 body",
       "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\nw6k=\r\n",  // "\xC3\xA9"
       "", "Ã©"},
      {"base64 UTF-8 body",
       "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\nw6kgxZM=\r\n", "",
       "é œ"},
      {"8-bit body without charset, not UTF-8: read as Windows-1252",
       "Content-Transfer-Encoding: 8bit\r\n\r\n\x80 caf\xE9\r\n", "", "€ café\r\n"},
      {"8-bit body without charset, valid UTF-8: kept", "\r\ncaf\xC3\xA9\r\n", "", "café\r\n"},
      {"declared UTF-8 that is not: read as Windows-1252",
       "Content-Type: text/plain; charset=utf-8\r\n\r\ncaf\xE9\r\n", "", "café\r\n"},
      {"multipart/alternative: the text/plain part, wherever it stands",
       "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=XX\r\n\r\n"
       "--XX\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
       "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n--XX--\r\n",
       "", "plain"},
      {"a text/plain attachment is not the body",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=YY\r\n\r\n"
       "--YY\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nfile\r\n"
       "--YY\r\nContent-Type: text/plain\r\n\r\nmessage\r\n--YY--\r\n",
       "", "message"},
      {"HTML only: its text", "Content-Type: text/html\r\n\r\n<p>x</p>\r\n", "", "x"},
      {"HTML beside an empty plain part: the HTML's text",
       "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=XX\r\n\r\n"
       "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n \r\n\r\n"
       "--XX\r\nContent-Type: text/html\r\n\r\n<p>Server <b>down</b></p><p>Call&nbsp;me</p>\r\n--XX--\r\n",
       "", "Server down\r\nCall me"},
      {"HTML in ISO-8859-1, quoted-printable, naming another charset inside",
       "Content-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<html><head><meta charset=3D\"windows-1251\"><title>t</title></head>"
       "<body>Gr=FC=DFe &amp; caf&eacute;</body></html>\r\n",
       "", "Grüße & café"},
      {"HTML in a multipart/related inside multipart/alternative, base64 UTF-8",
       "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=XX\r\n\r\n"
       "--XX\r\nContent-Type: multipart/related; boundary=YY\r\n\r\n"
       "--YY\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "PGRpdj7igqwgNTwvZGl2Pg==\r\n--YY--\r\n--XX--\r\n",  // "<div>€ 5</div>"
       "", "€ 5"},
      {"an HTML attachment is not the body",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=YY\r\n\r\n"
       "--YY\r\nContent-Type: text/html\r\nContent-Disposition: attachment; filename=a.html\r\n\r\n<p>f</p>\r\n"
       "--YY--\r\n",
       "", ""},
      {"headers only", "Subject: s\r\n", "s", ""},
  };
  // ASSERT stops the loop at the first mail that cannot be parsed, since the field checks after it
  // would read a missing result.
  for (const auto& c : cases) {
    std::string error;
    const auto mail = ParseMail(c.raw, error);
    ASSERT_TRUE(mail) << c.intent << ": " << error;
    EXPECT_EQ(mail->subject, c.subject) << c.intent;
    EXPECT_EQ(mail->body, c.body) << c.intent;
  }
}

// What a reader of the HTML sees: its text on the lines the markup makes.
TEST(MailParser, TurnsHtmlIntoItsText) {
  // Block elements start lines without adding empty ones between them; only consecutive br gives
  // an empty line.
  const HtmlCase cases[] = {
      {"tags dropped, blanks collapsed", "<p>Hello   <b>big</b>\n  <i>world</i></p>", "Hello big world"},
      {"scripts, styles, the head and comments dropped",
       "<html><head><title>T</title><style>p{color:red}</style></head><body><script>alert(1)</script>"
       "<!-- note -->Text<noscript>x</noscript></body></html>",
       "Text"},
      {"entities decoded", "Fish &amp; chips &lt;3&gt; &euro;5 &#233;t&#xE9; &quot;q&quot;", "Fish & chips <3> €5 été \"q\""},
      {"no-break spaces are blanks", "a&nbsp;&nbsp;b", "a b"},
      {"br breaks the line, twice gives an empty line", "one<br>two<br/><br>three", "one\ntwo\n\nthree"},
      {"blocks on lines of their own, without empty lines between them",
       "<div>a</div><div><p>b</p></div>c<h1>d</h1><h6>e</h6>", "a\nb\nc\nd\ne"},
      {"list items", "<ul><li>one</li><li>two</li></ul>", "one\ntwo"},
      {"table rows on lines, cells apart", "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th><td>d</td></tr></table>",
       "a b\nc d"},
      {"preformatted text kept", "<pre>a  b\n  c</pre>", "a  b\n  c"},
      {"unclosed and broken markup read as a browser reads it", "<p>one<p>two <b>three</div>", "one\ntwo three"},
      {"no text at all", "<html><body><img src=x></body></html>", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.intent;
}

// Builds count copies of piece; the reserve keeps the 100,000-fold repeats below from growing the
// string again and again.
std::string Repeated(std::string_view piece, size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Text is kept however deep it lies: mail clients and report generators nest
// blocks deeply and leave tags open, and each counts as a level.
TEST(MailParser, KeepsTheTextOfDeeplyNestedHtml) {
  // Depth must neither lose text nor fail: 100,000 levels, closed or not, still give the text, and
  // a closing p ends its line even with 256 bold tags open inside it.
  const HtmlCase cases[] = {
      {"300 nested divisions",
       "<p>Before</p>" + Repeated("<div>", 300) + "Deep" + Repeated("</div>", 300) + "After",
       "Before\nDeep\nAfter"},
      {"100,000 nested divisions",
       "<p>Before</p>" + Repeated("<div>", 100000) + "Deep" + Repeated("</div>", 100000) + "After",
       "Before\nDeep\nAfter"},
      {"100,000 divisions never closed", "<p>Before</p>" + Repeated("<div>", 100000) + "Deep", "Before\nDeep"},
      {"256 bold tags never closed", "<p>Before " + Repeated("<b>", 256) + "bold</p><p>After</p>",
       "Before bold\nAfter"},
      {"300 bold tags never closed, words between them", "<p>" + Repeated("<b>w ", 300) + "end",
       Repeated("w ", 300) + "end"},
      {"90 nested tables",
       "<p>Before</p>" + Repeated("<table><tr><td>", 90) + "Cell" + Repeated("</td></tr></table>", 90) + "After",
       "Before\nCell\nAfter"},
      {"a script deep down dropped, the text beside it kept",
       Repeated("<div>", 1000) + "<script>x()</script><style>p{}</style><!-- c -->Deep&amp;kept" +
           Repeated("</div>", 1000),
       "Deep&kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.intent;
}

// Reading stops once the text holds more than the given number of characters
// other than blanks and line breaks: what was read is the text's beginning.
TEST(MailParser, StopsReadingHtmlPastTheLimit) {
  // 2000 paragraphs, each with two entities that become two-byte characters, so the limit is
  // checked in characters, not bytes.
  std::string words;
  for (int i = 0; i < 2000; ++i) words += "<p>word" + std::to_string(i) + " &eacute;t&eacute;</p>";
  const std::string whole = HtmlToText(words);
  // Counts characters by their first byte, skipping UTF-8 continuation bytes (10xxxxxx), blanks
  // and line feeds; for example "word7 été" counts 8, though it is 11 bytes long.
  auto visible = [](const std::string& text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if ((c & 0xC0) != 0x80 && c != ' ' && c != '\n') ++count;
    }
    return count;
  };
  // For each limit the cut must be a prefix of the uncut text and hold exactly limit + 1 counted
  // characters, since reading stops at the first character past the limit; with limit 0 that is
  // one character.
  for (const size_t limit : {size_t{0}, size_t{1}, size_t{10}, size_t{1000}, size_t{15345}}) {
    const std::string cut = HtmlToText(words, limit);
    EXPECT_EQ(whole.compare(0, cut.size(), cut), 0) << limit;
    EXPECT_GT(visible(cut), limit) << limit;
    EXPECT_LE(visible(cut), limit + 1) << limit;
  }
  // Text below the limit, and text deep down, is all there.
  EXPECT_EQ(HtmlToText(words, visible(whole)), whole);
  // "Deep text" counts 8 characters, not more than the limit of 8, so all of it comes back from
  // beneath 100,000 divisions.
  EXPECT_EQ(HtmlToText(Repeated("<div>", 100000) + "Deep text" + Repeated("</div>", 100000), 8), "Deep text");
  // A cut never splits a character: UTF-8 in, UTF-8 out.
  EXPECT_EQ(HtmlToText("<p>\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC</p>", 1), "\xE2\x82\xAC\xE2\x82\xAC");

  // Through the mail: the HTML part's text is cut, a plain part never.
  const std::string html = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>one two</p><p>three four</p>\r\n";
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n\r\none two\r\nthree four\r\n";
  std::string error;
  // With limit 5, the sixth counted character, the last letter of "two", stops the reading, so
  // only the first paragraph survives.
  const auto cutMail = ParseMail(html, error, 5);
  ASSERT_TRUE(cutMail) << error;
  EXPECT_EQ(cutMail->body, "one two");
  const auto wholeMail = ParseMail(html, error);
  ASSERT_TRUE(wholeMail) << error;
  EXPECT_EQ(wholeMail->body, "one two\r\nthree four");
  // The same limit leaves a plain part whole, its line ends included.
  const auto plainMail = ParseMail(plain, error, 5);
  ASSERT_TRUE(plainMail) << error;
  EXPECT_EQ(plainMail->body, "one two\r\nthree four\r\n");
}

// The To header is handed on as the sender wrote it; several To headers all count.
TEST(MailParser, KeepsToHeadersAsWritten) {
  std::string error;
  // The folded To header keeps the blanks of its continuation once the CR LF is removed, the
  // lowercase "to" still counts as a To header, and its encoded word stays undecoded, while From
  // is decoded and loses the quotes around its display name. The joined to field separates the
  // headers with ", ".
  const auto mail = ParseMail(
      "From: \"Ann Smith\" <ann@example.org>\r\n"
      "To: 0711@localhost,\r\n  Bob <bob@localhost>\r\n"
      "Subject: s\r\n"
      "to: =?utf-8?q?Gr=C3=BCn?= <group@localhost>\r\n\r\nbody\r\n",
      error);
  ASSERT_TRUE(mail) << error;
  EXPECT_EQ(mail->from, "Ann Smith <ann@example.org>");
  ASSERT_EQ(mail->toHeaders.size(), 2u);
  EXPECT_EQ(mail->toHeaders[0], "0711@localhost,  Bob <bob@localhost>");
  EXPECT_EQ(mail->toHeaders[1], "=?utf-8?q?Gr=C3=BCn?= <group@localhost>");
  EXPECT_EQ(mail->to, "0711@localhost,  Bob <bob@localhost>, =?utf-8?q?Gr=C3=BCn?= <group@localhost>");
}

TEST(MailParser, ReadsUnusualSenders) {
  struct Sender {
    std::string header;
    std::string from;
  };
  // A mail without a From header gives an empty sender, not a failure.
  const Sender senders[] = {
      {"From: plain@example.org\r\n", "plain@example.org"},
      {"From: =?iso-8859-1?q?J=F6rg?= <j@example.org>\r\n", "Jörg <j@example.org>"},
      {"", ""},
  };
  for (const auto& s : senders) {
    std::string error;
    const auto mail = ParseMail(s.header + "To: x@y\r\n\r\nb\r\n", error);
    ASSERT_TRUE(mail) << s.header;
    EXPECT_EQ(mail->from, s.from) << s.header;
  }
}

// Auto-Submitted is read as written; a mail without it gives an empty text.
TEST(MailParser, ReadsAutoSubmitted) {
  struct Case {
    std::string header;
    std::string value;
  };
  // Leading blanks are dropped and a folded value is unfolded to a single blank; "no" is returned
  // as written, not read as absent.
  const Case cases[] = {
      {"Auto-Submitted: auto-generated\r\n", "auto-generated"},
      {"auto-submitted:  auto-replied;\r\n owner-email=x@y\r\n", "auto-replied; owner-email=x@y"},
      {"Auto-Submitted: no\r\n", "no"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto mail = ParseMail(c.header + "To: x@y\r\n\r\nb\r\n", error);
    ASSERT_TRUE(mail) << c.header;
    EXPECT_EQ(mail->autoSubmitted, c.value) << c.header;
  }
}

// The Message-Id is the id without its angle brackets, however the header is
// written; a mail without one gives an empty text.
TEST(MailParser, ReadsTheMessageId) {
  struct Case {
    std::string header;
    std::string value;
  };
  // The id is found past a folded line and a trailing comment.
  const Case cases[] = {
      {"Message-Id: <ticket-1@example.org>\r\n", "ticket-1@example.org"},
      {"message-id:\r\n  <a.b@example.org> (comment)\r\n", "a.b@example.org"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto mail = ParseMail(c.header + "To: x@y\r\n\r\nb\r\n", error);
    ASSERT_TRUE(mail) << c.header;
    EXPECT_EQ(mail->messageId, c.value) << c.header;
  }
}

// The mailboxes of an address list, as a reply or an envelope takes them.
TEST(MailParser, ParsesAddressLists) {
  struct Case {
    std::string list;
    std::vector<std::string> addresses;
  };
  // A quoted comma belongs to the display name, a group's members are listed without its name, and
  // text without any mailbox gives none.
  const Case cases[] = {
      {"Ann <ann@example.org>", {"ann@example.org"}},
      {"ann@example.org, bob@example.org, carl@example.org", {"ann@example.org", "bob@example.org", "carl@example.org"}},
      {"\"Smith, Ann\" <ann@example.org>, Team: a@x.org, b@x.org;", {"ann@example.org", "a@x.org", "b@x.org"}},
      {"Kavrelo Interface", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddresses(c.list), c.addresses) << c.list;
}

// Damaged mail never crashes the parser: it yields what could be read.
TEST(MailParser, SurvivesMalformedMime) {
  // The inputs include NUL bytes, kept by giving the length explicitly, a multipart without a
  // boundary, an unterminated part, bad base64, an unknown charset, an embedded message, a broken
  // encoded word and 100,000 bytes with no header end.
  const std::string inputs[] = {
      "",
      "\r\n",
      std::string("\0\0\xff\xfe garbage \x01\x02", 14),
      "Content-Type: multipart/mixed\r\n\r\nno boundary given\r\n",
      "Content-Type: multipart/mixed; boundary=Q\r\n\r\n--Q\r\nContent-Type: text/plain\r\n\r\nunterminated",
      "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!not base64###\r\n",
      "Content-Type: text/plain; charset=no-such-charset\r\n\r\ntext\xE9\r\n",
      "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n",
      "Subject: =?utf-8?B?broken\r\nTo: <<<>>>\r\n\r\nb\r\n",
      std::string(100000, 'a'),
  };
  for (const auto& raw : inputs) {
    std::string error;
    const auto mail = ParseMail(raw, error);
    // Any result is accepted, but a failure must come with its reason.
    if (!mail) {
      EXPECT_FALSE(error.empty());
    }
  }
  std::string error;
  // An unknown charset does not fail the parse; the body still comes out as UTF-8, its last byte
  // read as é.
  const auto unknownCharset = ParseMail(inputs[6], error);
  ASSERT_TRUE(unknownCharset);
  EXPECT_EQ(unknownCharset->body, "texté\r\n");
}
