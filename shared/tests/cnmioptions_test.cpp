#include "uCNMIOptions.h"

#include <gtest/gtest.h>

namespace {

TEST(ExpandOptionList, ReadsSingleDigitsAndRanges) {
  struct Case {
    const char* group;
    const char* digits;
  } cases[] = {
      {"(0-2)", "012"},
      {"(0,1)", "01"},
      {"(0-3)", "0123"},
      {"(1,3)", "13"},
      {"(0,2)", "02"},
      {"(2)", "2"},
      {"(3-1)", ""},        // a range whose end is smaller gives nothing
      {"(0-1,3)", "013"},   // a range followed by a digit
      {"(0,2-3)", "023"},
      {"(10,11)", "01"},    // numbers of more than one digit are not read: only the digit before "," or ")"
      {"(0-)", ""},         // a range without its end
      {"(0 1)", "1"},       // a digit followed by a blank adds nothing
      {"()", ""},
      {"", ""},
      {"(", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandOptionList(c.group), c.digits) << c.group;
}

TEST(ParseOptions, ExpandsTheFiveGroupsInOrder) {
  EXPECT_EQ(ParseOptions(" (0-3),(0-3),(0-3),(0-2),(0,1)"), (TCNMIOptions{"0123", "0123", "0123", "012", "01"}));
  EXPECT_EQ(ParseOptions(" (0-2),(0-3),(0,2),(0-2),(0,1)"), (TCNMIOptions{"012", "0123", "02", "012", "01"}));
  EXPECT_EQ(ParseOptions(" (1,3),(1),(0),(0),(0)"), (TCNMIOptions{"13", "1", "0", "0", "0"}));
  // Fewer groups leave the last values empty; text outside parentheses is skipped.
  EXPECT_EQ(ParseOptions(" (0-2),(1)"), (TCNMIOptions{"012", "1", "", "", ""}));
  EXPECT_EQ(ParseOptions("junk (2) x (0,1) y"), (TCNMIOptions{"2", "01", "", "", ""}));
  EXPECT_EQ(ParseOptions(""), TCNMIOptions{});
  EXPECT_EQ(ParseOptions(" (0-2"), TCNMIOptions{});  // an unclosed group is not found
}

TEST(ParseCurrentSettings, TakesTheFirstFiveDigitsFromTheSecondCharacter) {
  struct Case {
    const char* settings;
    TCNMICurrentValues before;
    TCNMICurrentValues after;
  } cases[] = {
      {" 2,1,0,0,0", {0, 0, 0, 0, 0}, {2, 1, 0, 0, 0}},
      {" 3,2,1,2,1,9,9", {0, 0, 0, 0, 0}, {3, 2, 1, 2, 1}},  // further digits ignored
      {"12,1,0,0,0", {0, 0, 0, 0, 0}, {2, 1, 0, 0, 0}},      // a digit first is skipped
      {" 1,2", {3, 3, 3, 3, 3}, {1, 2, 3, 3, 3}},            // missing values keep theirs
      {"", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
      {" 21", {0, 0, 0, 0, 0}, {2, 1, 0, 0, 0}},             // digits, not numbers
  };
  for (const Case& c : cases) {
    TCNMICurrentValues values = c.before;
    ParseCurrentSettings(c.settings, values);
    EXPECT_EQ(values, c.after) << c.settings;
  }
}

TEST(CNMITexts, ItemAndHelpTextsPerValueAndDigit) {
  EXPECT_EQ(CNMIItemText(TCNMIValue::Mode, '2'), "2: TA-TE Is Reserved");
  EXPECT_EQ(CNMIItemText(TCNMIValue::Mt, '1'), "1: Routed Using Unsoliceted Code");
  EXPECT_EQ(CNMIItemText(TCNMIValue::Bm, '3'), "3: Class 3 CBMs Are Stored Others Are Not Routed");
  EXPECT_EQ(CNMIItemText(TCNMIValue::Ds, '2'), "2: Status Report Are Routed Using Unsolicited Code");
  EXPECT_EQ(CNMIItemText(TCNMIValue::Bfr, '1'), "1: Buffer Cleared When Mode 1..3 Is Entered");
  // Digits without a text.
  EXPECT_EQ(CNMIItemText(TCNMIValue::Mode, '4'), "");
  EXPECT_EQ(CNMIItemText(TCNMIValue::Ds, '3'), "");
  EXPECT_EQ(CNMIItemText(TCNMIValue::Bfr, '2'), "");
  EXPECT_EQ(CNMIHelpText(TCNMIValue::Mt, '0'), "No SMS-DELIVER indications are routed");
  EXPECT_EQ(CNMIHelpText(TCNMIValue::Bfr, '2'), "");
  EXPECT_EQ(CNMIHelpHeader(TCNMIValue::Ds), "Settings Legend For Status Reports");
}

TEST(CNMIHelpArray, OneEntryPerDigitTheDigitItselfWithoutAText) {
  const auto mode = CNMIHelpArray(TCNMIValue::Mode, "13");
  ASSERT_EQ(mode.size(), 2u);
  EXPECT_EQ(mode[1], CNMIHelpText(TCNMIValue::Mode, '3'));  // the entry of "3: Forward" is the second
  EXPECT_EQ(CNMIHelpArray(TCNMIValue::Ds, "03"), (std::vector<std::string>{"No SMS-STATUS-REPORT are routed", "3"}));
  EXPECT_TRUE(CNMIHelpArray(TCNMIValue::Bfr, "").empty());
}

TEST(JoinAlteredSettings, JoinsModeToBfrWithCommas) {
  EXPECT_EQ(JoinAlteredSettings({"3", "1", "0", "0", "0"}), "3,1,0,0,0");
  EXPECT_EQ(JoinAlteredSettings({}), ",,,,");
  TAlteredSettings settings;
  settings[TCNMIValue::Ds] = "2";
  EXPECT_EQ(settings.Ds, "2");
}

}  // namespace
