#pragma once
// The received SMS this service listed on the modem and has not finished yet
// (stored, acted on, deleted), kept in a file so that the next start knows
// them. The modem marks every listed SMS read, so a read SMS is this
// service's to finish only when it is recorded here; any other read SMS was
// read elsewhere (a SIM taken from a phone) and is left alone.
//
// An SMS is known by its index on the modem and its PDU together: an index is
// given again once its SMS is deleted.
//
// The file holds one line per SMS, "<index> <pdu>", and is replaced whole,
// flushed to the disk, at every change, so a stop, a kill or a crash leaves
// either the old record or the new one.
//
// Every operation may be called from any thread.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "uThreadAnnotations.h"

class TListedSms {
 public:
  using TSms = std::pair<int, std::string>;  // index, PDU (hexadecimal)

  // Reads what an earlier run recorded at File (none when it is missing).
  // False, with the reason, when the file is there and cannot be read or is
  // not such a record; the record is then left as it is and holds nothing.
  bool Open(const std::filesystem::path& File, std::string& Error);

  bool Contains(const TSms& Sms);
  // Records the SMS, on the disk before it returns. False, with the reason,
  // when that could not be written (it is still held for this run).
  bool Add(const TSms& Sms, std::string& Error);
  // Keeps only the SMS still on the modem (Present: a whole listing of the
  // read ones); those gone were deleted. False, with the reason, when the
  // change could not be written.
  bool KeepOnly(const std::set<TSms>& Present, std::string& Error);
  std::size_t Count();

 private:
  bool Write(std::string& Error) REQUIRES(FLock);

  TMutex FLock;
  std::filesystem::path FFile GUARDED_BY(FLock);
  std::set<TSms> FListed GUARDED_BY(FLock);
};

// Why a file cannot be read, for a person who must mend it: the file, its
// owner and mode when they can be read, and the system's reason.
std::string DescribeUnreadableFile(const std::filesystem::path& File, const std::string& Reason);
