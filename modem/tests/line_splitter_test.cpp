// How received bytes become lines: line ends, the send prompt, the escape
// byte, overlong and unfinished lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uModemPort.h"

namespace {

// Feeds the pieces one after another and collects every line taken after
// each; `quiet` is passed with the last piece.
std::vector<std::string> Lines(const std::vector<std::string>& pieces, bool quiet = false) {
  TLineSplitter splitter;
  std::vector<std::string> lines;
  for (size_t i = 0; i < pieces.size(); ++i) {
    splitter.Add(pieces[i]);
    std::string line;
    while (splitter.Take(line, quiet && i + 1 == pieces.size())) lines.push_back(line);
  }
  return lines;
}

TEST(LineSplitter, Cases) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool quiet;
    L lines;
  } cases[] = {
      {"CR LF pairs and empty lines", {"AT\r\r\nOK\r\n\r\n"}, false, L{"AT", "OK"}},
      {"a line in pieces", {"+CM", "TI: \"SM\",", "3\r\n"}, false, L{"+CMTI: \"SM\",3"}},
      {"unfinished waits", {"+CSQ: 2"}, false, L{}},
      {"unfinished taken once quiet", {"+CSQ: 2"}, true, L{"+CSQ: 2"}},
      {"the prompt at once", {"AT+CMGS=19\r\r\n> "}, false, L{"AT+CMGS=19", "> "}},
      {"the prompt before its blank", {"\r\n>", " "}, false, L{"> "}},
      {"the prompt, then the PDU's echo", {"\r\n> 0011", "00\r\n+CMGS: 5\r\n"}, false, L{"> ", "001100", "+CMGS: 5"}},
      {"'>' inside a line is text", {"a>b\r\n"}, false, L{"a>b"}},
      {"escape takes a line end", {"\x1B\r\x1B", "\nX\r\n"}, false, L{"\x1B\r\x1B\nX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(c.pieces, c.quiet), c.lines);
  }
}

TEST(LineSplitter, AnOverlongLineIsHandedOnInPieces) {
  const std::string text(TLineSplitter::kMaxLineLength + 10, 'A');
  EXPECT_EQ(Lines({text, "\r\n"}),
            (std::vector<std::string>{std::string(TLineSplitter::kMaxLineLength, 'A'), std::string(10, 'A')}));
}

}  // namespace
