#include "uSentSubjects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "Digest.h"
#include "DurableFile.h"
#include "RootAccess.h"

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

std::string Line(std::time_t Time, const std::string& Key) { return std::to_string(Time) + " " + Key + "\n"; }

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

bool TSentSubjects::Open(const std::filesystem::path& File, std::string& Error) {
  TLockGuard guard(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FFile = File;
  FOrder.clear();
  FKeys.clear();
  FHeld = 0;

  // A line cut short by a crash in mid-write is no record. A file that cannot
  // be read is not replaced: what it holds is wanted once it can be read.
  const int readError = platform::files::ReadLines(File, [&](std::string_view line, bool whole) REQUIRES(FLock) {
    const std::size_t blank = line.find(' ');
    if (!whole || blank == std::string_view::npos) return;
    const std::string time(line.substr(0, blank));
    std::string key(line.substr(blank + 1));
    if (!IsDecimal(time)) return;
    if (!key.empty() && key.front() == '<') {
      // Written before keys were digests: the digest of the same text.
      platform::mail::TSha256 digest;
      digest.Add(key);
      key = digest.Hex();
    }
    if (IsKey(key)) Remember(static_cast<std::time_t>(std::stoll(time)), key);
  });
  if (readError != 0) {
    Error = "cannot read " + File.string() + ": " + std::strerror(readError) + " (" + platform::FileOwnership(File) +
            "); the file is left as it is";
    FOrder.clear();
    FKeys.clear();
    FHeld = 0;
    return false;
  }
  Expire(Now());
  if (!Rewrite()) {
    Error = "cannot write " + File.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void TSentSubjects::Close() {
  TLockGuard guard(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

bool TSentSubjects::IsOpen() {
  TLockGuard guard(FLock);
  return FHandle >= 0;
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
  if (FHandle < 0) return false;
  // Written afresh when it has grown well beyond what it holds; the new line
  // is among what it holds.
  if (FWritten > 2 * FHeld + kSlack && Rewrite()) return true;
  if (FHandle < 0) return false;
  const std::string line = Line(now, Key);
  if (!platform::files::WriteAll(FHandle, line) || ::fdatasync(FHandle) != 0) return false;
  FWritten += line.size();
  return true;
}

std::size_t TSentSubjects::ForgottenEarly() {
  TLockGuard guard(FLock);
  return FForgottenEarly;
}

std::time_t TSentSubjects::Now() const { return FClock ? FClock() : std::time(nullptr); }

void TSentSubjects::Remember(std::time_t Time, const std::string& Key) {
  FOrder.emplace_back(Time, Key);
  ++FKeys[Key];
  FHeld += Line(Time, Key).size();
  for (; FOrder.size() > kMaxRemembered; ++FForgottenEarly) ForgetOldest();
}

// Forgets every mail remembered at or before Now less a day; a clock set
// back keeps the mails until it has caught up.
void TSentSubjects::Expire(std::time_t Now) {
  while (!FOrder.empty() && FOrder.front().first <= Now - kRemembered) ForgetOldest();
}

void TSentSubjects::ForgetOldest() {
  const auto& [time, key] = FOrder.front();
  FHeld -= Line(time, key).size();
  const auto found = FKeys.find(key);
  if (found != FKeys.end() && --found->second == 0) FKeys.erase(found);
  FOrder.pop_front();
}

// Puts a file with the remembered mails in the old one's place; on a failure
// before the new file is in place the old one stays in use.
bool TSentSubjects::Rewrite() {
  std::string lines;
  for (const auto& [time, key] : FOrder) lines += Line(time, key);
  if (!platform::files::ReplaceFile(FFile, lines)) return false;
  // The old handle writes to a file no longer in place: never used again.
  if (FHandle >= 0) ::close(FHandle);
  FHandle = ::open(FFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  FWritten = lines.size();
  return FHandle >= 0;
}
