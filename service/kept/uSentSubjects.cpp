#include "uSentSubjects.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "Digest.h"

namespace {

// A file this much larger than what it still holds is written afresh.
constexpr std::size_t kSlack = 64 * 1024;

// Feeds the text to the digest as one word of a line: no blank, no control
// character, no line break.
void AddEscaped(platform::mail::TSha256& Digest, std::string_view Text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string word;
  word.reserve(4096);
  for (const char c : Text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || byte == '%') {
      word += '%';
      word += kHex[byte >> 4];
      word += kHex[byte & 0xF];
    } else {
      word += c;
    }
    if (word.size() >= 4093) {
      Digest.Add(word);
      word.clear();
    }
  }
  Digest.Add(word);
}

bool IsKey(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string SubjectRecord(std::time_t Time, const std::string& Key) { return std::to_string(Time) + " " + Key; }

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

TSentSubjects::TSentSubjects(TClock Clock) : FClock(std::move(Clock)) {}

TSentSubjects::~TSentSubjects() { Close(); }

std::string TSentSubjects::Key(const std::string& Sender, const std::string& MessageId,
                               const std::vector<std::string>& SubjectNumbers) {
  if (MessageId.empty() || SubjectNumbers.empty()) return {};
  platform::mail::TSha256 digest;
  digest.Add("<");
  AddEscaped(digest, Sender);
  digest.Add("> <");
  AddEscaped(digest, MessageId);
  digest.Add("> ");
  for (std::size_t i = 0; i < SubjectNumbers.size(); ++i) {
    if (i > 0) digest.Add(",");
    AddEscaped(digest, SubjectNumbers[i]);
  }
  return digest.Hex();
}

bool TSentSubjects::Open(const std::filesystem::path& File, platform::files::TRecordFile::TReadReport& Report,
                        std::string& Error) {
  TLockGuard guard(FLock);
  FOrder.clear();
  FKeys.clear();
  FHeld = 0;
  FRewriteNeeded = false;

  // What is no record of a mail, or could not be read at all, is set aside:
  // at worst a mail delivered again sends its subject numbers again.
  const bool read = FRecords.Open(
      File,
      [&](std::string_view record) REQUIRES(FLock) -> std::string {
        const std::size_t blank = record.find(' ');
        if (blank == std::string_view::npos) return "no time and key";
        const std::string time(record.substr(0, blank));
        std::string key(record.substr(blank + 1));
        if (!IsDecimal(time)) return "the time is not a number of seconds";
        if (!key.empty() && key.front() == '<') {
          // Written before keys were digests: the digest of the same text.
          platform::mail::TSha256 digest;
          digest.Add(key);
          key = digest.Hex();
        }
        if (!IsKey(key)) return "the key is not 64 hexadecimal digits";
        Remember(static_cast<std::time_t>(std::stoll(time)), key);
        return {};
      },
      platform::files::TRecordFile::TUnreadable::SetAside, Report);
  if (!read) {
    Error = FRecords.Error();
    return false;
  }
  Expire(Now());
  if (!Rewrite()) {
    Error = FRecords.Error();
    return false;
  }
  return true;
}

void TSentSubjects::Close() {
  TLockGuard guard(FLock);
  // The last try to put on the disk what a failed write left in memory only.
  if (FRewriteNeeded && FRecords.IsOpen()) Rewrite();
  FRecords.Close();
}

bool TSentSubjects::IsOpen() {
  TLockGuard guard(FLock);
  return FRecords.IsOpen();
}

bool TSentSubjects::Sent(const std::string& Key) {
  if (Key.empty()) return false;
  TLockGuard guard(FLock);
  Expire(Now());
  return FKeys.find(Key) != FKeys.end();
}

bool TSentSubjects::Record(const std::string& Key) {
  if (Key.empty()) return true;
  TLockGuard guard(FLock);
  const std::time_t now = Now();
  Expire(now);
  Remember(now, Key);
  if (!FRecords.IsOpen()) return false;
  // Written afresh when it has grown well beyond what it holds, or when a
  // write failed (the disk full): the new line is among what it holds.
  if (FRewriteNeeded || FRecords.Size() > 2 * FHeld + kSlack) return Rewrite();
  if (FRecords.Append(SubjectRecord(now, Key))) return true;
  FRewriteNeeded = true;
  return false;
}

std::size_t TSentSubjects::ForgottenEarly() {
  TLockGuard guard(FLock);
  return FForgottenEarly;
}

std::time_t TSentSubjects::Now() const { return FClock ? FClock() : std::time(nullptr); }

void TSentSubjects::Remember(std::time_t Time, const std::string& Key) {
  FOrder.emplace_back(Time, Key);
  ++FKeys[Key];
  FHeld += platform::files::TRecordFile::LineSize(SubjectRecord(Time, Key));
  for (; FOrder.size() > kMaxRemembered; ++FForgottenEarly) ForgetOldest();
}

// Forgets every mail remembered at or before Now less a day; a clock set
// back keeps the mails until it has caught up.
void TSentSubjects::Expire(std::time_t Now) {
  while (!FOrder.empty() && FOrder.front().first <= Now - kRemembered) ForgetOldest();
}

void TSentSubjects::ForgetOldest() {
  const auto& [time, key] = FOrder.front();
  FHeld -= platform::files::TRecordFile::LineSize(SubjectRecord(time, key));
  const auto found = FKeys.find(key);
  if (found != FKeys.end() && --found->second == 0) FKeys.erase(found);
  FOrder.pop_front();
}

// Puts a file with the remembered mails in the old one's place; on a failure
// before the new file is in place the old one stays in use.
bool TSentSubjects::Rewrite() {
  FRewriteNeeded = !FRecords.Rewrite([this](const auto& Put) REQUIRES(FLock) {
    for (const auto& [time, key] : FOrder) Put(SubjectRecord(time, key));
  });
  return !FRewriteNeeded;
}
