#pragma once
// Rows of Commands, Users and Groups as carried through both programs, and the
// small text routines both sides agree on: phone numbers in free text, message
// cleaning, the first word of an SMS, SQL quoting, the addresses of a To text,
// and the display texts of status codes. Every routine is free of state and
// may run on any thread. Text is UTF-8; a character is a code point.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "uPDURecords.h"

// One row of Commands. Created empty; filled field by field by the database modules.
struct TCommand {
  int32_t commandId = 0;
  std::string commandAlias;       // up to 8 characters; "*" runs on every received SMS
  std::string commandExecutable;  // the program to start
  std::string commandArguments;   // argument pattern with placeholders
  int32_t startupState = 0;       // 0 normal, 1 maximized, 2 minimized, 3 hidden
  int32_t permissionState = 0;    // -1 everyone, 1 listed users only, other values nobody
  int32_t executionsId = 0;
  std::time_t createdDateTime = 0;
  std::time_t lastExecutionTime = 0;
  std::string lastExecutionPhone;
  std::string lastExecutionMessage;
  std::string lastExecutionReturnVal;
};

// One row of Users.
struct TUser {
  int32_t userId = 0;
  std::string userAlias;  // up to 8 characters; "*" receives every received SMS
  std::string userMail;
  std::string userPhone;  // its first phone number (ExtractPhoneNumbers) is the user's number
  std::string userName;
  std::time_t createdDateTime = 0;
  bool smsOnSms = false;   // forward received SMS by SMS
  bool mailOnSms = false;  // forward received SMS by mail
};

using TUserIds = std::vector<int32_t>;

// One row of Groups with its members' ids (from GroupRef).
struct TGroup {
  int32_t groupId = 0;
  std::string groupAlias;  // up to 8 characters; "*" as for users
  std::string groupName;
  std::time_t createdDateTime = 0;
  bool smsOnSms = false;  // the group's flags decide for every member
  bool mailOnSms = false;
  TUserIds userIds;
};

using TCommands = std::vector<TCommand>;
using TUsers = std::vector<TUser>;
using TGroups = std::vector<TGroup>;
using TStringWords = std::vector<std::string>;
using TPhoneNumberList = std::vector<std::string>;
using TEmailAddresses = std::vector<std::string>;
// The parts of a split message text.
using TMessages = std::vector<std::string>;

// Objects the console hangs on grid rows.
struct TInboxMessageObj {
  int32_t ID = 0;
};
struct TOutboxMessageObj {
  int32_t ID = 0;
  int32_t MessageID = 0;
};

// A country's dialling code (with its leading "+") and name.
struct TCountryCode {
  std::string Code;
  std::string Name;
};
using TCountryCollection = std::vector<TCountryCode>;

// True when the text has at least 4 characters, starts with "+" or a digit
// and has only digits after that. There is no upper length limit.
bool IsValidPhoneNumber(std::string_view Text);

// The phone numbers in free text, in the order found. A number is a "+" or a
// digit followed by digits, ending at a line feed, form feed, carriage return,
// blank, ",", ":", ";", "@" or the end of the text; it needs no separator in
// front. Unless KeepPlus its "+" is dropped, unless KeepLeadingZeros its
// leading zeros (a kept "+" protects them). A number is taken when it has 4 to
// 16 characters and its first five digits form a number above 1000.
TPhoneNumberList ExtractPhoneNumbers(std::string_view Text, bool KeepPlus = false,
                                     bool KeepLeadingZeros = false);

// Every run of tabs, line feeds, form feeds, carriage returns and blanks
// becomes one blank; nothing is trimmed.
std::string CleanText(std::string_view Text);

// Without the blanks and control characters (every byte up to and including
// the blank) at either end; what lies between is kept as it is.
std::string TrimText(std::string_view Text);

// The first word: skips line feeds, form feeds, carriage returns and blanks,
// then runs to the next of them. A tab belongs to the word. Empty when none.
std::string FirstWord(std::string_view Text);

// True when two aliases are equal with the letters A to Z folded; every other
// character compares as it is. This is how both programs match aliases.
bool SameAlias(std::string_view a, std::string_view b);

// The text as an SQL string literal: in single quotes, each "'" doubled.
std::string QuoteText(std::string_view Text);

// The addresses of a To text. With a "<" and a ">", the text between each
// "<" and the next ">" (a ">" before the "<" gives an empty address), one
// character after each ">" being skipped. Without them, each address of a
// comma-separated list, blanks around it removed; a text without a comma is
// one address, as it is.
TEmailAddresses ExtractMailAddresses(std::string_view Text);

// Text of an outgoing message's status code: 0 "Mail received",
// 1 "Message sent", 2 "Acknowledgment received", 3 "Response from receiver",
// 10 "Resending message", any other "Could not send message".
std::string MessageStatusText(int32_t Status);

// 0 "Normal", 1 "Maximized", 2 "Minimized", 3 "Hidden", any other "Unknown".
std::string WindowStateText(int32_t StartupState);

// "Yes" or "No".
std::string BoolToYesNo(bool Value);

// The alias tokens of a recipients text: tokens between number separators
// that start with neither "+" nor a digit (leading digits and "+" are
// skipped), each at most 8 characters; longer tokens are dropped.
TStringWords SplitWords(std::string_view Text);

// Log level text: 0 "Message", 1 "Warning", 2 "Failure", any other "Unknown event code".
std::string EventCodeText(int32_t Level);

// The 57 countries with their dialling codes, in the console's fixed order.
TCountryCollection FillCountryCodes();
