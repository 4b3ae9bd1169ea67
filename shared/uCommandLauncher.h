#pragma once
// Starts the program of an SMS command. The administrator's argument pattern
// is split into arguments first; then each placeholder is filled in once:
//   %phone      the sender's number
//   %rawtext    the message text as received
//   %cleantext  the message text with each run of white space made one blank
//   %N          word N of the message (N of one or more digits, not starting
//               with 0; word 0 is the command's alias), when it has one
// The named placeholders match in any letter case. A filled-in text stays part
// of its one argument, is never scanned for placeholders again and never
// reaches a shell, so an SMS cannot add arguments or run anything.
// A placeholder without a matching word stays as it is.
//
// Stateless; every routine may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "uKavreloUtils.h"
#include "uPDURecords.h"

// Result codes of ExecuteCommand.
enum TCommandResult : int32_t {
  crStarted = 0,            // the program was started
  crOutOfResources = 1,     // the system is out of memory or resources
  crInvalidExecutable = 2,  // the executable file is invalid
  crFileNotFound = 3,       // the file was not found
  crPathNotFound = 4,       // the path was not found
  crOtherFailure = 5,       // any other failure
};

// Starts Command's executable with the arguments built from its pattern and
// the message, without waiting for it. Parameters receives the arguments as
// one text for the log: separated by blanks, an argument that is empty or
// holds white space or a double quote shown in double quotes (inner ones as \").
// Never throws: every outcome is a result code.
int32_t ExecuteCommand(const TCommand& Command, const TPDUMetaData& Message, std::string& Parameters);

// The arguments ExecuteCommand starts the program with.
TStringWords CommandArguments(const TCommand& Command, const TPDUMetaData& Message);

// The arguments of a pattern: blanks, tabs, CRs and LFs separate them; text in
// double or single quotes is kept together, the quotes removed (an unclosed
// quote runs to the end; "" alone gives an empty argument).
TStringWords SplitArgumentPattern(std::string_view Pattern);

// The words of a message: the runs of characters other than line feed, form
// feed, carriage return and blank, in order. A tab belongs to a word.
TStringWords SplitMessageWords(std::string_view Text);

// Replaces the numbered placeholders of a text by the words. Scanning from the
// start, each placeholder found whose word exists replaces every occurrence of
// its text in the original text ("%1" also stands at the start of "%12");
// inserted words are not scanned.
std::string ReplaceNumberedArguments(std::string_view Text, const TStringWords& Words);

// The window mode a desktop would give for a startup state: 0 shown (5),
// 1 maximized (3), 2 minimized (2), 3 hidden (0), any other normal (1).
int ShowCommandOf(int32_t StartupState);
