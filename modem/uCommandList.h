#pragma once
// The queue of AT commands the modem driver writes, and the builders that
// make up the system's whole AT command set. Every operation is atomic with
// respect to the others, and the rows one builder appends stay together and
// in order, whichever threads append at once. The rows stand in the order
// they were queued; the writer takes them with TakeNext, which lets every
// other command pass the sends: a send waits for the network (seconds each),
// and a listing or a delete queued behind many of them would otherwise wait
// minutes while the SIM fills.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

// One queued command.
struct TATCommand {
  std::string CommandName;       // a name for the command; the writer does not act on it
  std::string CommandString;     // written to the modem; the driver adds one CR
  std::string ExpectedResponse;  // awaited after the echo; empty: no wait

  bool operator==(const TATCommand&) const = default;
};

// Values that may go into an AT command line. Anything else is refused by the
// builders, so no outside text can end a command line or start another.
bool IsValidPIN(const std::string& pin);        // 4 to 8 digits
bool IsValidPUK(const std::string& puk);        // 8 digits
bool IsValidSIMMode(int mode);                  // 0 (lock off) or 1 (lock on)
bool IsValidServiceCenter(const std::string& number);  // empty, or an optional "+" and digits
bool IsValidIndicationSettings(const std::string& settings);  // digits and commas, not empty

class TCommandlist {
 public:
  TCommandlist() = default;
  TCommandlist(const TCommandlist&) = delete;
  TCommandlist& operator=(const TCommandlist&) = delete;

  // Throws std::out_of_range("Index out of range.") unless 0 <= index < Count().
  void CheckIndex(int index) const;
  // A copy of the command at the index, after CheckIndex.
  TATCommand Items(int index) const;
  void Add(const std::string& name, const std::string& command, const std::string& expected);
  int Count() const;
  void Clear();
  // CheckIndex, then removes that command; on a bad index nothing changes.
  void Delete(int index);
  // Removes and returns the first command; false when the queue is empty.
  bool PopFront(TATCommand& command);
  // A copy of the first command without removing it; false when empty.
  bool Front(TATCommand& command) const;
  // Removes and returns what the writer writes next: the first command that
  // is no row of a send, else the rows of the send at the front, together (a
  // PDU row without its "AT+CMGS=" is dropped, leaving the group empty).
  // Among the sends, and among the other commands, the queued order stays.
  // False when the queue is empty.
  bool TakeNext(std::vector<TATCommand>& group);

  // Builders. Those taking outside values return false, queue nothing and
  // leave the queue as it was when a value is refused.
  // listUnread false leaves out the listing of the unread messages, for an
  // owner that must see the read ones first and lists them itself.
  bool Initialize(const std::string& sca, bool listUnread = true);
  void QueryNewMessageIndication();
  bool NewMessageIndication(const std::string& settings);
  void getMessagesPDU();
  // Lists the received messages already read (AT+CMGL=1): those a listing
  // showed before and that are still in the store.
  void getReadMessagesPDU();
  void DeleteMessage(int index);
  void GetSignalquality();
  // The SIM's identity (AT+CIMI, its subscriber number), and how many
  // messages its store holds and can hold (AT+CPMS?).
  void GetSIMIdentity();
  void GetStorage();
  // The marker "AT +MSGID: <id>" (only when msgID is not -1), "AT+CMGS=" and
  // the PDU ended by Ctrl-Z. Never throws; the length must be decimal digits
  // and the PDU hexadecimal digits, else nothing is queued and false returned.
  bool SendPDU(const std::string& length, const std::string& pdu, int msgID);
  void CheckPIN();
  // pin is a PIN, or a PUK, "," and the new PIN (which may be empty).
  bool EnterPIN(const std::string& pin);
  bool SetSIMState(int mode, const std::string& pin);
  void GetSIMState();

 private:
  // Appends all rows under one hold of the lock.
  void AddRows(std::vector<TATCommand> rows);

  mutable std::mutex FLock;
  std::deque<TATCommand> FItems;
};

// Names of the rows of one PDU send, which the driver handles as a group.
inline constexpr const char* kSendMessageIDName = "SendMessage_ID";
inline constexpr const char* kSendPDUName = "SendPDU";
inline constexpr const char* kPDUName = "PDU";
bool IsSendRow(const TATCommand& command);
// Names of the listings of received messages: the unread ones and the read ones.
inline constexpr const char* kListUnreadName = "getMessagesPDU";
inline constexpr const char* kListReadName = "getReadMessagesPDU";
// Names of the queries whose answer lines the driver reads itself.
inline constexpr const char* kSIMIdentityName = "GetSIMIdentity";
inline constexpr const char* kStorageName = "GetStorage";
// Name of the delete of a received message, whose "OK" the driver reports.
inline constexpr const char* kDeleteName = "DeleteMessage";
