#include "uSentSubjects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "DurableFile.h"

namespace {

// A file this much larger than what it still holds is written afresh.
constexpr std::size_t kSlack = 64 * 1024;

// The text as one word of a line: no blank, no control character, no line break.
std::string Escaped(const std::string& Text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string word;
  for (const char c : Text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || byte == '%') {
      word += '%';
      word += kHex[byte >> 4];
      word += kHex[byte & 0xF];
    } else {
      word += c;
    }
  }
  return word;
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
  std::string numbers;
  for (const std::string& number : SubjectNumbers) numbers += (numbers.empty() ? "" : ",") + Escaped(number);
  return "<" + Escaped(Sender) + "> <" + Escaped(MessageId) + "> " + numbers;
}

bool TSentSubjects::Open(const std::filesystem::path& File, std::string& Error) {
  TLockGuard guard(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FFile = File;
  FOrder.clear();
  FKeys.clear();
  FHeld = 0;

  // A line cut short by a crash in mid-write is no record.
  std::ifstream in(File, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string time = line.substr(0, blank);
    const std::string key = line.substr(blank + 1);
    if (!IsDecimal(time) || key.empty() || key.front() != '<') continue;
    Remember(static_cast<std::time_t>(std::stoll(time)), key);
  }
  if (in.bad()) {
    Error = "cannot read " + File.string();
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
