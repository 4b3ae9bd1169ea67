#pragma once
// The SMS handed to the modem and not yet answered by it, kept in a file so
// that a stop, a kill or a crash loses none of them: the next start reads what
// the last run left and hands those PDUs to the modem again.
//
// The file holds one line per event, each written and flushed to the disk
// before the call returns:
//   Q <MessageID> <length> <pdu>   a PDU queued for the message
//   A <MessageID>                  the modem answered the message's oldest
//                                  queued PDU ("+CMGS" or "+CMS ERROR")
//   W <MessageID> <count>          that many of its newest PDUs were never
//                                  handed over after all
// The modem sends the PDUs of one queue in order, one at a time, so an answer
// always belongs to the oldest unanswered PDU of its message.
//
// Every operation may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class TSendJournal {
 public:
  struct TSend {
    int32_t MessageID = 0;
    std::string Length;  // decimal octets after the service-centre part
    std::string Pdu;     // hexadecimal
  };

  TSendJournal() = default;
  ~TSendJournal();
  TSendJournal(const TSendJournal&) = delete;
  TSendJournal& operator=(const TSendJournal&) = delete;

  // Opens the journal at File: reads the sends a previous run left unanswered
  // (in the order they were queued) into Left, and starts the file afresh
  // holding just those, which count as queued from now on. False, with the
  // reason, when the file cannot be read or written; the journal then keeps
  // nothing.
  bool Open(const std::filesystem::path& File, std::vector<TSend>& Left, std::string& Error);
  void Close();
  bool IsOpen();

  // Records PDUs queued for a message; false when they could not be written
  // (the sends then go out all the same, without a record).
  bool Queued(int32_t MessageID, const std::vector<TSend>& Sends);
  // Records the modem's answer to the oldest unanswered PDU of the message.
  // An answer for a message with none is ignored.
  void Answered(int32_t MessageID);
  // Records that the newest Count PDUs of the message were not handed over.
  void Withdrawn(int32_t MessageID, std::size_t Count);

  // The unanswered PDUs, and the messages they belong to.
  std::size_t PendingSends();
  std::vector<int32_t> PendingMessages();

 private:
  // All with FLock held.
  bool Append(const std::string& Lines);
  bool Rewrite();
  void Drop(int32_t MessageID, std::size_t Count, bool Newest);

  std::mutex FLock;
  std::filesystem::path FFile;
  int FHandle = -1;
  std::size_t FWritten = 0;  // bytes in the file
  std::map<int32_t, std::deque<TSend>> FPending;
  std::size_t FPendingCount = 0;
};
