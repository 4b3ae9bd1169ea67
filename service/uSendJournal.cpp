#include "uSendJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// A file this large with sends still pending is written afresh with just them.
constexpr std::size_t kRewriteSize = 1 << 20;

bool WriteAll(int handle, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(handle, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string QueuedLine(const TSendJournal::TSend& Send) {
  return "Q " + std::to_string(Send.MessageID) + " " + Send.Length + " " + Send.Pdu + "\n";
}

bool IsHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

TSendJournal::~TSendJournal() { Close(); }

bool TSendJournal::Open(const std::filesystem::path& File, std::vector<TSend>& Left, std::string& Error) {
  std::lock_guard guard(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FPending.clear();
  FPendingCount = 0;
  FFile = File;

  // Every whole line of the last run's file, in order; a line cut short by a
  // crash in mid-write is no record.
  std::ifstream in(File, std::ios::binary);
  std::string line;
  std::vector<int32_t> order;  // messages by their first queued PDU
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline: cut short
    std::istringstream fields(line);
    std::string kind, id, a, b;
    fields >> kind >> id >> a >> b;
    if (!IsDecimal(id)) continue;
    const int32_t messageID = static_cast<int32_t>(std::stol(id));
    if (kind == "Q" && IsDecimal(a) && IsHex(b)) {
      if (FPending.find(messageID) == FPending.end()) order.push_back(messageID);
      FPending[messageID].push_back({messageID, a, b});
      ++FPendingCount;
    } else if (kind == "A") {
      Drop(messageID, 1, false);
    } else if (kind == "W" && IsDecimal(a)) {
      Drop(messageID, std::stoul(a), true);
    }
  }
  if (in.bad()) {
    Error = "cannot read " + File.string();
    return false;
  }
  for (int32_t messageID : order) {
    auto found = FPending.find(messageID);
    if (found == FPending.end()) continue;
    Left.insert(Left.end(), found->second.begin(), found->second.end());
  }
  if (!Rewrite()) {
    Error = "cannot write " + File.string() + ": " + std::strerror(errno);
    FPending.clear();
    FPendingCount = 0;
    return false;
  }
  return true;
}

void TSendJournal::Close() {
  std::lock_guard guard(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

bool TSendJournal::IsOpen() {
  std::lock_guard guard(FLock);
  return FHandle >= 0;
}

bool TSendJournal::Queued(int32_t MessageID, const std::vector<TSend>& Sends) {
  std::lock_guard guard(FLock);
  if (FHandle < 0 || Sends.empty()) return false;
  std::string lines;
  for (TSend send : Sends) {
    send.MessageID = MessageID;
    lines += QueuedLine(send);
    FPending[MessageID].push_back(send);
    ++FPendingCount;
  }
  return Append(lines);
}

void TSendJournal::Answered(int32_t MessageID) {
  std::lock_guard guard(FLock);
  if (FHandle < 0 || FPending.find(MessageID) == FPending.end()) return;
  Drop(MessageID, 1, false);
  if (FPendingCount == 0) {
    // Nothing left to keep: start the file afresh rather than let it grow.
    if (::ftruncate(FHandle, 0) == 0) FWritten = 0;
    return;
  }
  Append("A " + std::to_string(MessageID) + "\n");
  if (FWritten > kRewriteSize) Rewrite();
}

void TSendJournal::Withdrawn(int32_t MessageID, std::size_t Count) {
  std::lock_guard guard(FLock);
  if (FHandle < 0 || Count == 0) return;
  Drop(MessageID, Count, true);
  Append("W " + std::to_string(MessageID) + " " + std::to_string(Count) + "\n");
}

std::size_t TSendJournal::PendingSends() {
  std::lock_guard guard(FLock);
  return FPendingCount;
}

std::vector<int32_t> TSendJournal::PendingMessages() {
  std::lock_guard guard(FLock);
  std::vector<int32_t> messages;
  for (const auto& [messageID, sends] : FPending) messages.push_back(messageID);
  return messages;
}

void TSendJournal::Drop(int32_t MessageID, std::size_t Count, bool Newest) {
  auto found = FPending.find(MessageID);
  if (found == FPending.end()) return;
  std::deque<TSend>& sends = found->second;
  for (; Count > 0 && !sends.empty(); --Count, --FPendingCount) {
    if (Newest)
      sends.pop_back();
    else
      sends.pop_front();
  }
  if (sends.empty()) FPending.erase(found);
}

bool TSendJournal::Append(const std::string& Lines) {
  if (!WriteAll(FHandle, Lines) || ::fdatasync(FHandle) != 0) return false;
  FWritten += Lines.size();
  return true;
}

// Writes the pending sends to a new file, flushed, and puts it in the old
// one's place, so a crash leaves either the old file or the new one whole.
bool TSendJournal::Rewrite() {
  const std::string temporary = FFile.string() + ".new";
  const int handle = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (handle < 0) return false;
  std::string lines;
  for (const auto& [messageID, sends] : FPending)
    for (const TSend& send : sends) lines += QueuedLine(send);
  if (!WriteAll(handle, lines) || ::fsync(handle) != 0 || ::close(handle) != 0 ||
      ::rename(temporary.c_str(), FFile.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  const int folder = ::open(FFile.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  if (FHandle >= 0) ::close(FHandle);
  FHandle = ::open(FFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  FWritten = lines.size();
  return FHandle >= 0;
}
