/*
 * Tests how a stored command and an incoming SMS become the argument list of a started program.
 * Sms and Command build the two inputs. The pure helpers are checked first: placeholder filling,
 * quote-aware splitting of the argument pattern, splitting of the message into words, %N
 * replacement and the mapping of startup states. ExecuteCommandTest then starts a real shell
 * script that writes down the arguments it received. This shows that message text arrives as
 * literal arguments, that failed starts return cr codes, and that the parameters string is filled
 * even when the start fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "uCommandLauncher.h"

namespace fs = std::filesystem;

namespace {

// Only the sender and the text are set; every other field keeps its TPDUMetaData default.
TPDUMetaData Sms(const std::string& sender, const std::string& text) {
  TPDUMetaData sms;
  sms.SenderNumber = sender;
  sms.UserDataText = text;
  return sms;
}

// The alias is always "run", the first word of every test message. Numbered placeholders count
// words from that alias, so in "run alpha beta" %1 is alpha and %2 is beta.
TCommand Command(const std::string& executable, const std::string& arguments, int32_t startupState = 0) {
  TCommand command;
  command.commandAlias = "run";
  command.commandExecutable = executable;
  command.commandArguments = arguments;
  command.startupState = startupState;
  return command;
}

using Args = std::vector<std::string>;

}  // namespace

// Placeholders are filled once each; what they insert is one argument's text
// and is never read as a placeholder again.
TEST(CommandArguments, FillsPlaceholders) {
  // %phone and the text keywords match in any letter case, even as a prefix: "%phonebook" gives
  // "45book". With two words, "%12" becomes alpha followed by 2. %0, %01, numbers past the last
  // word and numbers too big for an integer all stay literal. A tab after "run" does not split, so
  // "run\tx" is the first word and %1 is "y".
  const struct {
    std::string pattern, sender, text;
    Args expected;
  } cases[] = {
      {"%phone %2 %1", "4512345678", "run alpha beta", {"4512345678", "beta", "alpha"}},
      {"%3", "1", "run alpha beta", {"%3"}},
      {"%0 %01 %PHONE %Phone", "4512345678", "run a", {"%0", "%01", "4512345678", "4512345678"}},
      {"%1 %12", "1", "run alpha beta", {"alpha", "alpha2"}},
      {"%12 %1", "1", "run alpha beta", {"alpha2", "alpha"}},
      {"%1%2", "1", "run a bb", {"abb"}},
      {"", "1", "run a", {}},
      {"%rawtext", "1", "run  two\r\nlines %1 $(x)", {"run  two\r\nlines %1 $(x)"}},
      {"%CLEANTEXT", "1", "run\t two\r\nlines", {"run two lines"}},
      {"--to=%phone 'a b' \"%rawtext\" \"\"", "45", "run x y", {"--to=45", "a b", "run x y", ""}},
      {"%1 %2", "1", "run %phone %2 %rawtext", {"%phone", "%2"}},
      {"%phone %1", "%1", "run %cleantext", {"%1", "%cleantext"}},
      {"%99999999999999999999 %4294967297", "1", "run a b", {"%99999999999999999999", "%4294967297"}},
      {"%1", "1", "run\tx y", {"y"}},
      {"%phonebook %% 100%", "45", "run a", {"45book", "%%", "100%"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandArguments(Command("/bin/true", c.pattern), Sms(c.sender, c.text)), c.expected)
        << c.pattern << " / " << c.text;
  }
}

// Blanks, tabs, CR and LF separate pattern arguments. Quotes of either kind group text and join
// with unquoted text next to them. An empty pair of quotes gives an empty argument, and an
// unclosed quote runs to the end.
TEST(CommandArguments, SplitsPattern) {
  const std::pair<std::string, Args> cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a  b\tc\r\nd", {"a", "b", "c", "d"}},
      {"\"a b\" 'c d'", {"a b", "c d"}},
      {"x\"a b\"y", {"xa by"}},
      {"'it\"s' \"it's\"", {"it\"s", "it's"}},
      {"\"\" ''", {"", ""}},
      {"\"unclosed quote", {"unclosed quote"}},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(SplitArgumentPattern(pattern), expected) << pattern;
}

// Message words are split on blank, CR, LF and form feed but not on tab, so a leading tab stays
// part of the first word. Multi-byte UTF-8 passes through untouched.
TEST(CommandArguments, SplitsMessageWords) {
  const std::pair<std::string, Args> cases[] = {
      {"", {}},
      {" \r\n\f ", {}},
      {"run alpha beta", {"run", "alpha", "beta"}},
      {"  run\r\nnow\f!", {"run", "now", "!"}},
      {"\trun x", {"\trun", "x"}},
      {"caf\xC3\xA9 \xE2\x82\xAC", {"caf\xC3\xA9", "\xE2\x82\xAC"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(SplitMessageWords(text), expected) << text;
}

TEST(CommandArguments, ReplacesNumberedArguments) {
  const Args words = {"run", "alpha", "beta"};
  const std::pair<std::string, std::string> cases[] = {
      {"%2 %1", "beta alpha"},
      {"%1 %12", "alpha alpha2"},
      {"%3 %0 %01 %", "%3 %0 %01 %"},
      {"a%1b%2c", "aalphabbetac"},
      {"%1%1", "alphaalpha"},
      {"%", "%"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ReplaceNumberedArguments(text, words), expected) << text;
  // The inserted word "%2" is not expanded again, so both placeholders end up as the text "%2".
  EXPECT_EQ(ReplaceNumberedArguments("%1 %2", {"run", "%2"}), "%2 %2");
}

TEST(CommandArguments, WindowModes) {
  // Known startup states map to distinct show values; both 4 and -1 give 1.
  const std::pair<int32_t, int> cases[] = {{0, 5}, {1, 3}, {2, 2}, {3, 0}, {4, 1}, {-1, 1}};
  for (const auto& [state, show] : cases) EXPECT_EQ(ShowCommandOf(state), show) << state;
}

namespace {

// Each test gets a fresh temporary folder holding a recorder script, which writes its arguments to
// the file "out" in that folder.
class ExecuteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = dir / "record.sh";
    // Writes each argument NUL-terminated, then renames, so a complete record appears at once.
    std::ofstream(recorder) << "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" + (dir / "out.tmp").string() +
                                   "\"\n"
                                   "mv \"" + (dir / "out.tmp").string() + "\" \"" + (dir / "out").string() + "\"\n";
    // Setting owner_all replaces the mode with read, write and execute for the owner only, which
    // makes the script runnable.
    fs::permissions(recorder, fs::perms::owner_all);
  }

  // Waits for the recorder's complete record (the program runs on its own).
  Args Recorded() {
    // Polls every 5 ms for at most 30 s. The script renames out.tmp to out only after writing it,
    // so once out exists it is complete. On timeout the result is empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir / "out") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(dir / "out", std::ios::binary);
    Args args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
  }

  // folder is declared before dir, so it is constructed first and dir can copy its path.
  kavrelo::testing::TTempFolder folder{"launcher"};
  fs::path dir = folder.Path();
  fs::path recorder;
};

}  // namespace

// Shell syntax and placeholders inside an SMS reach the program as literal
// arguments, and nothing else runs.
TEST_F(ExecuteCommandTest, SmsTextArrivesAsLiteralArguments) {
  // If any of this shell syntax were run by a shell, the files x, y or z would appear in the
  // folder.
  const std::string touchX = "; touch " + (dir / "x").string();
  const std::string touchY = "$(touch " + (dir / "y").string() + ")";
  const std::string text = "run " + touchX + " " + touchY + " %1 `touch z`";
  std::string parameters;
  // The message words are run ; touch x $(touch y) %1 `touch z`. %1 to %7 therefore take ";",
  // "touch", the x path, "$(touch", the y path plus ")", "%1" and "`touch"; the word "z`" would be
  // %8 and is unused. parameters joins the arguments with blanks and wraps the one that contains
  // blanks in double quotes.
  const int32_t code =
      ExecuteCommand(Command(recorder, "%phone %rawtext %1 %2 %3 %4 %5 %6 %7"), Sms("4512345678", text), parameters);
  EXPECT_EQ(code, crStarted);
  const Args expected = {"4512345678", text, ";", "touch", (dir / "x").string(), "$(touch", (dir / "y").string() + ")",
                         "%1",         "`touch"};
  EXPECT_EQ(Recorded(), expected);
  EXPECT_EQ(parameters, "4512345678 \"" + text + "\" ; touch " + (dir / "x").string() + " $(touch " +
                            (dir / "y").string() + ") %1 `touch");
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "y"));
  EXPECT_FALSE(fs::exists(dir / "z"));
}

TEST_F(ExecuteCommandTest, EmptyPatternStartsWithoutArguments) {
  // Starting with "stale" shows that parameters is overwritten, even with an empty string.
  std::string parameters = "stale";
  EXPECT_EQ(ExecuteCommand(Command(recorder, "", 3), Sms("45", "run"), parameters), crStarted);
  EXPECT_EQ(parameters, "");
  EXPECT_EQ(Recorded(), Args{});
}

// Failed starts give the result codes; nothing is thrown.
TEST_F(ExecuteCommandTest, FailedStartsGiveResultCodes) {
  // A plain text file that has execute bits gives crInvalidExecutable. A script without execute
  // permission gives crOtherFailure. A missing file and an empty path both give crFileNotFound,
  // and a missing folder gives crPathNotFound.
  std::ofstream(dir / "plain.txt") << "no program\n";
  fs::permissions(dir / "plain.txt", fs::perms::owner_all);
  std::ofstream(dir / "not-executable.sh") << "#!/bin/sh\n";
  fs::permissions(dir / "not-executable.sh", fs::perms::owner_read);
  const std::pair<std::string, int32_t> cases[] = {
      {(dir / "missing").string(), crFileNotFound},
      {(dir / "missing-folder" / "program").string(), crPathNotFound},
      {(dir / "plain.txt").string(), crInvalidExecutable},
      {(dir / "not-executable.sh").string(), crOtherFailure},
      {"", crFileNotFound},
  };
  for (const auto& [executable, code] : cases) {
    std::string parameters;
    EXPECT_EQ(ExecuteCommand(Command(executable, "%phone"), Sms("4512345678", "run"), parameters), code)
        << executable;
    EXPECT_EQ(parameters, "4512345678");
  }
}

// A NUL in the message cannot be passed as part of an argument: the start is
// refused rather than cutting the argument short.
TEST_F(ExecuteCommandTest, RefusesArgumentWithNul) {
  // The explicit length 7 keeps the NUL inside the string. The absent out file shows the recorder
  // did not run.
  std::string parameters;
  EXPECT_EQ(ExecuteCommand(Command(recorder, "%rawtext"), Sms("45", std::string("run a\0b", 7)), parameters),
            crOtherFailure);
  EXPECT_FALSE(fs::exists(dir / "out"));
}
