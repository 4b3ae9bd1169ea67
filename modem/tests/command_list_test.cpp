// The AT command queue: each builder queues exactly the rows the modem must
// get, and values that could break a command line are refused.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "uCommandList.h"

namespace {

// Copies the queue row by row through Count and Items so that whole queues compare as vectors of
// TATCommand.
std::vector<TATCommand> Rows(const TCommandlist& list) {
  std::vector<TATCommand> rows;
  for (int i = 0; i < list.Count(); ++i) rows.push_back(list.Items(i));
  return rows;
}

// Each row holds a command name, the text written to the modem and a reply text. It is empty for
// some rows, "OK" for most and ">" for the send prompt. EnterPIN files its row under "Initialize".
// Initialize with false leaves out the getMessagesPDU row. SendPDU with an id puts an "AT +MSGID:"
// marker row first and leaves it out for -1. The CMGS row ends in a carriage return and the PDU
// row in Ctrl-Z (0x1A).
TEST(CommandList, BuildersQueueTheirRows) {
  struct Case {
    const char* what;
    void (*build)(TCommandlist&);
    std::vector<TATCommand> rows;
  };
  // ASSERT_TRUE inside a builder only ends that lambda, so a refused value shows up as a row
  // mismatch for its case.
  const std::vector<Case> cases = {
      {"delete", [](TCommandlist& l) { l.DeleteMessage(3); }, {{"DeleteMessage", "AT+CMGD=3,0", "OK"}}},
      {"indication", [](TCommandlist& l) { ASSERT_TRUE(l.NewMessageIndication("2,1,0,0,0")); },
       {{"NewMessageIndication", "AT+CNMI=2,1,0,0,0", "OK"}}},
      {"lock off", [](TCommandlist& l) { ASSERT_TRUE(l.SetSIMState(0, "1234")); },
       {{"SetSIMState", "AT+CLCK=\"SC\",0,\"1234\"", "OK"}}},
      {"lock state", [](TCommandlist& l) { l.GetSIMState(); }, {{"GetSIMState", "AT+CLCK=\"SC\",2", ""}}},
      {"check pin", [](TCommandlist& l) { l.CheckPIN(); }, {{"CheckPIN", "AT+CPIN?", "+CPIN:"}}},
      {"enter pin", [](TCommandlist& l) { ASSERT_TRUE(l.EnterPIN("1234")); }, {{"Initialize", "AT+CPIN=1234", "OK"}}},
      {"enter puk without pin", [](TCommandlist& l) { ASSERT_TRUE(l.EnterPIN("12345678,")); },
       {{"Initialize", "AT+CPIN=12345678,", "OK"}}},
      {"signal", [](TCommandlist& l) { l.GetSignalquality(); }, {{"GetSignalquality", "AT+CSQ", ""}}},
      {"list", [](TCommandlist& l) { l.getMessagesPDU(); }, {{"getMessagesPDU", "AT+CMGL=0", "OK"}}},
      {"list read", [](TCommandlist& l) { l.getReadMessagesPDU(); }, {{"getReadMessagesPDU", "AT+CMGL=1", "OK"}}},
      {"sim identity", [](TCommandlist& l) { l.GetSIMIdentity(); }, {{"GetSIMIdentity", "AT+CIMI", "OK"}}},
      {"storage", [](TCommandlist& l) { l.GetStorage(); }, {{"GetStorage", "AT+CPMS?", "OK"}}},
      {"initialize without the listing", [](TCommandlist& l) { ASSERT_TRUE(l.Initialize("+45", false)); },
       {{"Initialize", "AT+CMEE=1", "OK"},
        {"Initialize", "AT+CSMS=0", "OK"},
        {"Initialize", "AT+CSCS=\"GSM\"", "OK"},
        {"Initialize", "AT+CMGF=0", "OK"},
        {"Initialize", "AT+CSCA=\"+45\"", "OK"},
        {"NewMessageIndication", "AT+CNMI?", "OK"},
        {"NewMessageIndication", "AT+CNMI=?", "OK"},
        {"checkSIMState", "AT+CLCK=\"SC\",2", ""}}},
      {"send with id", [](TCommandlist& l) { ASSERT_TRUE(l.SendPDU("25", "0011AB", 17)); },
       {{"SendMessage_ID", "AT +MSGID: 17", "ERROR"},
        {"SendPDU", "AT+CMGS=25\r", ">"},
        {"PDU", "0011AB\x1A", "OK"}}},
      {"send without id", [](TCommandlist& l) { ASSERT_TRUE(l.SendPDU("25", "0011AB", -1)); },
       {{"SendPDU", "AT+CMGS=25\r", ">"}, {"PDU", "0011AB\x1A", "OK"}}},
      {"initialize with empty centre", [](TCommandlist& l) { ASSERT_TRUE(l.Initialize("")); },
       {{"Initialize", "AT+CMEE=1", "OK"},
        {"Initialize", "AT+CSMS=0", "OK"},
        {"Initialize", "AT+CSCS=\"GSM\"", "OK"},
        {"Initialize", "AT+CMGF=0", "OK"},
        {"Initialize", "AT+CSCA=\"\"", "OK"},
        {"NewMessageIndication", "AT+CNMI?", "OK"},
        {"NewMessageIndication", "AT+CNMI=?", "OK"},
        {"getMessagesPDU", "AT+CMGL=0", ""},
        {"checkSIMState", "AT+CLCK=\"SC\",2", ""}}},
  };
  // A fresh list per case, so the rows compared are only those that one builder queued.
  for (const Case& c : cases) {
    TCommandlist list;
    c.build(list);
    EXPECT_EQ(Rows(list), c.rows) << c.what;
  }
}

// Values that reach an AT line from outside (the console, the settings, a
// dialog) must not be able to end the line or add a command.
TEST(CommandList, RefusesValuesThatDoNotBelongInACommandLine) {
  // Each refusal returns false and queues nothing. SetSIMState takes no mode 2 and no PIN with a
  // quote, three digits or nine digits.
  TCommandlist list;
  EXPECT_FALSE(list.SetSIMState(2, "1234"));
  EXPECT_FALSE(list.SetSIMState(1, "12\"4"));
  EXPECT_FALSE(list.SetSIMState(1, "123"));
  EXPECT_FALSE(list.SetSIMState(1, "123456789"));
  // A carriage return or letters in a PIN are refused, as is a PUK of seven digits or a new PIN of
  // two digits after it. "12345678," with nothing after the comma is accepted in the builders
  // table.
  EXPECT_FALSE(list.EnterPIN("1234\rAT+CLCK"));
  EXPECT_FALSE(list.EnterPIN("abcd"));
  EXPECT_FALSE(list.EnterPIN("1234567,1234"));  // a PUK has 8 digits
  EXPECT_FALSE(list.EnterPIN("12345678,12"));
  // A semicolon, which could chain another command, is refused in the indication settings, and so
  // is an empty value.
  EXPECT_FALSE(list.NewMessageIndication("2,1;+CMGD=1"));
  EXPECT_FALSE(list.NewMessageIndication(""));
  EXPECT_FALSE(list.Initialize("45\"; AT+CMGD=1"));
  EXPECT_FALSE(list.SendPDU("25", "00\r11", 1));
  EXPECT_FALSE(list.SendPDU("2x", "0011", 1));
  // None of the refused calls above may have added a row.
  EXPECT_EQ(list.Count(), 0);

  // A plus and digits are accepted; the CSCA row is the fifth one (index 4), after CMEE, CSMS,
  // CSCS and CMGF.
  EXPECT_TRUE(list.Initialize("+4540590000"));
  EXPECT_EQ(list.Items(4).CommandString, "AT+CSCA=\"+4540590000\"");
}

// Clear on an empty queue does nothing; with one row queued, index 1 and index -1 both throw and
// leave the row in place.
TEST(CommandList, IndexOutOfRangeChangesNothing) {
  TCommandlist list;
  list.Clear();  // on an empty queue: nothing
  list.GetSignalquality();
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees std::out_of_range.
  EXPECT_THROW(
      {
        try {
          list.Items(1);
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "Index out of range.");
          throw;
        }
      },
      std::out_of_range);
  EXPECT_THROW(list.Delete(-1), std::out_of_range);
  EXPECT_EQ(list.Count(), 1);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 0);
}

// The three rows of a send must never be split by rows another thread adds.
TEST(CommandList, RowsOfOneSendStayTogether) {
  // One thread queues 200 sends, each with an id from 0 up, while another queues 600 signal
  // queries. Every marker row found afterwards must be followed directly by its SendPDU and PDU
  // rows.
  TCommandlist list;
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) list.SendPDU("10", "00", i);
  });
  std::thread other([&] {
    for (int i = 0; i < 600; ++i) list.GetSignalquality();
  });
  sender.join();
  other.join();
  auto rows = Rows(list);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].CommandName != "SendMessage_ID") continue;
    // Asserted before indexing, so a marker at the very end fails cleanly instead of reading past
    // the vector.
    ASSERT_LT(i + 2, rows.size());
    EXPECT_EQ(rows[i + 1].CommandName, "SendPDU");
    EXPECT_EQ(rows[i + 2].CommandName, "PDU");
  }
}

// The writer takes every other command before the sends queued ahead of it,
// in the order they were asked for, and each send's rows together; a PDU row
// left without its send is dropped.
TEST(CommandList, TakesOtherCommandsBeforeQueuedSendsAndEachSendWhole) {
  // Queued here are two sends (with and without an id), a listing, a delete, a send with id 2, a
  // read listing and a stray PDU row. TakeNext must first hand out the three plain commands in
  // order, then each send as one group. The stray PDU row comes last as an empty group, and the
  // queue is then empty.
  TCommandlist list;
  ASSERT_TRUE(list.SendPDU("10", "00", 1));
  ASSERT_TRUE(list.SendPDU("10", "01", -1));
  list.getMessagesPDU();
  list.DeleteMessage(4);
  ASSERT_TRUE(list.SendPDU("10", "02", 2));
  list.getReadMessagesPDU();
  list.Add("PDU", "03\x1A", "OK");
  std::vector<std::string> taken;
  // The same vector is passed on every call, so the expected texts only hold if TakeNext replaces
  // the group's contents rather than appending to them.
  for (std::vector<TATCommand> group; list.TakeNext(group);) {
    std::string text;
    // Rows of one group are joined with "|"; an empty group gives an empty text.
    for (const TATCommand& row : group) text += (text.empty() ? "" : "|") + row.CommandString;
    taken.push_back(text);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{
                       "AT+CMGL=0",
                       "AT+CMGD=4,0",
                       "AT+CMGL=1",
                       "AT +MSGID: 1|AT+CMGS=10\r|00\x1A",
                       "AT+CMGS=10\r|01\x1A",
                       "AT +MSGID: 2|AT+CMGS=10\r|02\x1A",
                       "",
                   }));
  EXPECT_EQ(list.Count(), 0);
  // Once the queue is empty, TakeNext returns false.
  std::vector<TATCommand> none;
  EXPECT_FALSE(list.TakeNext(none));
}

}  // namespace
