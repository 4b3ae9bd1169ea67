#pragma once
// The mails whose subject numbers got their SMS, remembered for a day and
// across a restart. A mail server hands one mail over in several deliveries
// (one per recipient, or the recipients it deferred in a later transaction),
// each with the whole mail; the numbers in its subject must still get one SMS
// per mail, not one per delivery.
//
// A mail is known by its envelope sender, its Message-Id and the numbers
// found in its subject: a sender that reuses a Message-Id for a mail with
// other subject numbers still gets those sent. Its key is the SHA-256 digest
// of them, so a Message-Id of any size takes the same small room, in memory
// and in the file.
//
// The file is a record file (platform/files/RecordFile.h) of one record per
// mail, each written and flushed to the disk before Record returns:
//   <time> <key>
// time in seconds since 1970, the key as 64 hexadecimal digits. The key is the
// digest of the text that earlier files held in its place, which is still
// read (and taken as its digest):
//   <<sender>> <<message id>> <numbers>
// sender and message id within angle brackets, every byte up to the blank,
// DEL and "%" written as "%" and two hex digits; the numbers joined by ",".
// A record older than a day is dropped when the file is read, and the file is
// written afresh when it has grown well beyond what it still holds, and
// after a write that failed (a full disk), at the next Record or by Close. A line
// cut short or damaged is set aside: that mail's subject numbers may then be
// sent again if it is delivered again.
//
// Every operation may be called from any thread.

#include <cstddef>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RecordFile.h"
#include "uThreadAnnotations.h"

class TSentSubjects {
 public:
  using TClock = std::function<std::time_t()>;
  // How long a mail is remembered.
  static constexpr std::time_t kRemembered = 24 * 60 * 60;
  // The most mails remembered at once; beyond it the oldest is forgotten early.
  static constexpr std::size_t kMaxRemembered = 100000;

  explicit TSentSubjects(TClock Clock = {});
  ~TSentSubjects();
  TSentSubjects(const TSentSubjects&) = delete;
  TSentSubjects& operator=(const TSentSubjects&) = delete;

  // The key of a mail; empty when it has no Message-Id or no subject numbers,
  // which are then never remembered.
  static std::string Key(const std::string& Sender, const std::string& MessageId,
                         const std::vector<std::string>& SubjectNumbers);

  // Reads the mails of the last day from File and starts the file afresh with
  // them; Report tells what was set aside (damaged lines, or a file that
  // could not be read at all, moved aside whole). False, with the reason, when
  // the file cannot be written: the mails are then remembered for this run
  // only. A file that is not there holds nothing.
  bool Open(const std::filesystem::path& File, platform::files::TRecordFile::TReadReport& Report,
            std::string& Error);
  // Writes the file afresh first when its last write failed.
  void Close();
  bool IsOpen();

  // True when the mail's subject numbers got their SMS within the last day.
  bool Sent(const std::string& Key);
  // Remembers that they did; false when the file could not take it (it is
  // remembered for this run all the same, and written with the next Record
  // that the file takes).
  bool Record(const std::string& Key);
  // Mails forgotten before their day was out, beyond kMaxRemembered.
  std::size_t ForgottenEarly();

 private:
  std::time_t Now() const;
  void Expire(std::time_t Now) REQUIRES(FLock);
  void Remember(std::time_t Time, const std::string& Key) REQUIRES(FLock);
  void ForgetOldest() REQUIRES(FLock);
  bool Rewrite() REQUIRES(FLock);

  const TClock FClock;
  TMutex FLock;
  // Records of the new form are small; an old line holds a Message-Id as text.
  platform::files::TRecordFile FRecords GUARDED_BY(FLock){4 * 1024 * 1024};
  std::size_t FHeld GUARDED_BY(FLock) = 0;  // bytes the remembered mails take as lines
  // Oldest first.
  std::deque<std::pair<std::time_t, std::string>> FOrder GUARDED_BY(FLock);
  // Key, how often in FOrder.
  std::unordered_map<std::string, std::size_t> FKeys GUARDED_BY(FLock);
  std::size_t FForgottenEarly GUARDED_BY(FLock) = 0;
  // A write failed: the file holds what it held before, and takes the mails
  // remembered since only when written afresh.
  bool FRewriteNeeded GUARDED_BY(FLock) = false;
};
