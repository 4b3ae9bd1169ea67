/*
 * Checks user input for AT commands and keeps a mutex-guarded queue of command rows (name, command
 * text, expected reply) that the builder methods fill and TakeNext drains. Each batch is appended
 * under one lock, so the rows of one send stay adjacent, and TakeNext hands out non-send rows
 * ahead of them and a send's rows as one group.
 */
#include "uCommandList.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace {

bool AllDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool AllHexDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

bool IsValidPIN(const std::string& pin) {
  // A PIN is 4 to 8 decimal digits, a PUK exactly 8.
  return pin.size() >= 4 && pin.size() <= 8 && AllDigits(pin);
}

bool IsValidPUK(const std::string& puk) { return puk.size() == 8 && AllDigits(puk); }

bool IsValidSIMMode(int mode) { return mode == 0 || mode == 1; }

bool IsValidServiceCenter(const std::string& number) {
  // An empty number passes and is queued as AT+CSCA=""; a lone "+" fails because nothing remains
  // to check.
  if (number.empty()) return true;
  std::string digits = number[0] == '+' ? number.substr(1) : number;
  return !digits.empty() && AllDigits(digits);
}

bool IsValidIndicationSettings(const std::string& settings) {
  // Only digits and commas are allowed, as in "2,1,0,0,0"; the field values are not range-checked.
  return !settings.empty() && std::all_of(settings.begin(), settings.end(), [](unsigned char c) {
    return std::isdigit(c) != 0 || c == ',';
  });
}

// Throws std::out_of_range for a negative index or one at or past Count(); otherwise does nothing.
void TCommandlist::CheckIndex(int index) const {
  std::lock_guard<std::mutex> guard(FLock);
  if (index < 0 || static_cast<size_t>(index) >= FItems.size()) throw std::out_of_range("Index out of range.");
}

TATCommand TCommandlist::Items(int index) const {
  std::lock_guard<std::mutex> guard(FLock);
  if (index < 0 || static_cast<size_t>(index) >= FItems.size()) throw std::out_of_range("Index out of range.");
  return FItems[static_cast<size_t>(index)];
}

void TCommandlist::Add(const std::string& name, const std::string& command, const std::string& expected) {
  AddRows({{name, command, expected}});
}

int TCommandlist::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FItems.size());
}

void TCommandlist::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FItems.clear();
}

void TCommandlist::Delete(int index) {
  std::lock_guard<std::mutex> guard(FLock);
  if (index < 0 || static_cast<size_t>(index) >= FItems.size()) throw std::out_of_range("Index out of range.");
  FItems.erase(FItems.begin() + index);
}

bool TCommandlist::PopFront(TATCommand& command) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FItems.empty()) return false;
  command = std::move(FItems.front());
  FItems.pop_front();
  return true;
}

bool TCommandlist::Front(TATCommand& command) const {
  std::lock_guard<std::mutex> guard(FLock);
  if (FItems.empty()) return false;
  command = FItems.front();
  return true;
}

bool IsSendRow(const TATCommand& command) {
  return command.CommandName == kSendMessageIDName || command.CommandName == kSendPDUName ||
         command.CommandName == kPDUName;
}

bool TCommandlist::TakeNext(std::vector<TATCommand>& group) {
  group.clear();
  std::lock_guard<std::mutex> guard(FLock);
  if (FItems.empty()) return false;
  // Any non-send row anywhere in the queue goes first: with MSGID, CMGS, PDU and CSQ queued, the
  // first call returns the CSQ row alone.
  const auto other = std::find_if(FItems.begin(), FItems.end(), [](const TATCommand& row) { return !IsSendRow(row); });
  if (other != FItems.end()) {
    group.push_back(std::move(*other));
    FItems.erase(other);
    return true;
  }
  TATCommand first = std::move(FItems.front());
  FItems.pop_front();
  // A PDU row at the front has no CMGS row before it; it is discarded and true is returned with an
  // empty group.
  if (first.CommandName == kPDUName) return true;  // a PDU row is never written alone
  group.push_back(std::move(first));
  // The rows of one send were queued together and leave together.
  while (group.back().CommandName != kPDUName && !FItems.empty() &&
         (FItems.front().CommandName == kSendPDUName || FItems.front().CommandName == kPDUName)) {
    // Continuing the example, the next call takes MSGID, CMGS and PDU, stopping after the PDU row
    // so a following send stays queued.
    group.push_back(std::move(FItems.front()));
    FItems.pop_front();
  }
  return true;
}

void TCommandlist::AddRows(std::vector<TATCommand> rows) {
  std::lock_guard<std::mutex> guard(FLock);
  // One lock for the whole batch keeps rows added by other threads from landing between them.
  for (auto& row : rows) FItems.push_back(std::move(row));
}

bool TCommandlist::Initialize(const std::string& sca, bool listUnread) {
  // An invalid center number is refused before anything is queued.
  if (!IsValidServiceCenter(sca)) return false;
  std::vector<TATCommand> rows{
      {"Initialize", "AT+CMEE=1", "OK"},
      {"Initialize", "AT+CSMS=0", "OK"},
      {"Initialize", "AT+CSCS=\"GSM\"", "OK"},
      {"Initialize", "AT+CMGF=0", "OK"},
      {"Initialize", "AT+CSCA=\"" + sca + "\"", "OK"},
      {"NewMessageIndication", "AT+CNMI?", "OK"},
      {"NewMessageIndication", "AT+CNMI=?", "OK"},
  };
  if (listUnread) rows.push_back({kListUnreadName, "AT+CMGL=0", ""});
  rows.push_back({"checkSIMState", "AT+CLCK=\"SC\",2", ""});
  AddRows(std::move(rows));
  return true;
}

void TCommandlist::QueryNewMessageIndication() {
  AddRows({
      {"NewMessageIndication", "AT+CNMI?", "OK"},
      {"NewMessageIndication", "AT+CNMI=?", "OK"},
  });
}

bool TCommandlist::NewMessageIndication(const std::string& settings) {
  if (!IsValidIndicationSettings(settings)) return false;
  Add("NewMessageIndication", "AT+CNMI=" + settings, "OK");
  return true;
}

void TCommandlist::getMessagesPDU() { Add(kListUnreadName, "AT+CMGL=0", "OK"); }

void TCommandlist::getReadMessagesPDU() { Add(kListReadName, "AT+CMGL=1", "OK"); }

void TCommandlist::DeleteMessage(int index) {
  Add(kDeleteName, "AT+CMGD=" + std::to_string(index) + ",0", "OK");
}

void TCommandlist::GetSignalquality() { Add("GetSignalquality", "AT+CSQ", ""); }

void TCommandlist::GetSIMIdentity() { Add(kSIMIdentityName, "AT+CIMI", "OK"); }

void TCommandlist::GetStorage() { Add(kStorageName, "AT+CPMS?", "OK"); }

bool TCommandlist::SendPDU(const std::string& length, const std::string& pdu, int msgID) {
  try {
    // Length must be decimal digits and the PDU hexadecimal digits of either case.
    if (length.empty() || !AllDigits(length) || pdu.empty() || !AllHexDigits(pdu)) return false;
    std::vector<TATCommand> rows;
    // A msgID of -1 means no MSGID row is queued.
    if (msgID != -1) rows.push_back({kSendMessageIDName, "AT +MSGID: " + std::to_string(msgID), "ERROR"});
    // The CMGS row ends with a carriage return and expects the ">" prompt; the PDU row ends with
    // Ctrl-Z (0x1A).
    rows.push_back({kSendPDUName, "AT+CMGS=" + length + "\r", ">"});
    rows.push_back({kPDUName, pdu + "\x1A", "OK"});
    AddRows(std::move(rows));
    return true;
  } catch (...) {
    return false;
  }
}

void TCommandlist::CheckPIN() { Add("CheckPIN", "AT+CPIN?", "+CPIN:"); }

bool TCommandlist::EnterPIN(const std::string& pin) {
  size_t comma = pin.find(',');
  // Accepts a PIN alone, "PUK,PIN", or "PUK," with nothing after the comma: "12345678,1234"
  // passes, "1234,5678" fails because the PUK needs 8 digits.
  bool valid = comma == std::string::npos
                   ? IsValidPIN(pin)
                   : IsValidPUK(pin.substr(0, comma)) &&
                         (comma + 1 == pin.size() || IsValidPIN(pin.substr(comma + 1)));
  if (!valid) return false;
  Add("Initialize", "AT+CPIN=" + pin, "OK");
  return true;
}

bool TCommandlist::SetSIMState(int mode, const std::string& pin) {
  if (!IsValidSIMMode(mode) || !IsValidPIN(pin)) return false;
  // Mode 1 with "1234" gives AT+CLCK="SC",1,"1234".
  Add("SetSIMState", "AT+CLCK=\"SC\"," + std::to_string(mode) + ",\"" + pin + "\"", "OK");
  return true;
}

void TCommandlist::GetSIMState() { Add("GetSIMState", "AT+CLCK=\"SC\",2", ""); }
