#include "uLogCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "uLogFile.h"

namespace {

// Reads [offset, offset + length) of an open file; false on a read error.
bool ReadAt(int fd, off_t offset, size_t length, std::string& bytes) {
  bytes.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, bytes.data() + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;  // cut while reading: take what is there
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return true;
}

// Where the newest `count` entries of [from, size) begin: the start of an
// entry, found by reading the file backwards in growing pieces, so a large
// unread part costs only its newest entries. An entry ends with 0x03 CR LF
// CR LF and the next begins with 0x02; the service writes neither byte inside
// a field, so that sequence is found only between entries. `tail` gets the
// bytes from the returned offset to `size`. False on a read error.
bool ReadNewest(int fd, off_t from, off_t size, size_t count, off_t& start, std::string& tail) {
  static constexpr std::string_view kBetween("\x03\r\n\r\n\x02");
  off_t piece = 1 << 20;
  while (true) {
    const off_t begin = size - from > piece ? size - piece : from;
    if (!ReadAt(fd, begin, static_cast<size_t>(size - begin), tail)) return false;
    // One more than asked: the last entry may still be being written.
    size_t found = 0;
    size_t at = tail.size();
    while (found <= count && at > 0) {
      const size_t between = tail.rfind(kBetween, at - 1);
      if (between == std::string::npos) break;
      ++found;
      at = between;
    }
    if (found > count) {
      const size_t entryStart = at + kBetween.size() - 1;
      start = begin + static_cast<off_t>(entryStart);
      tail.erase(0, entryStart);
      return true;
    }
    if (begin == from) {
      start = from;
      return true;
    }
    piece *= 4;
  }
}

bool IsFolder(const std::string& folder) {
  struct stat info {};
  return !folder.empty() && stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class TFile {
 public:
  explicit TFile(const std::string& name) : FFd(open(name.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~TFile() {
    if (FFd >= 0) close(FFd);
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  int Fd() const { return FFd; }

 private:
  int FFd;
};

}  // namespace

TLogCache::TLogCache(size_t maxRecords) : FMaxRecords(maxRecords == 0 ? 1 : maxRecords) {}

void TLogCache::Forget() {
  FPosition = 0;
  FDevice = 0;
  FInode = 0;
  FHead.clear();
}

void TLogCache::Clear() {
  FRecords.clear();
  Forget();
}

TLogCache::TRefresh TLogCache::Refresh(const std::string& setting) {
  TRefresh result;
  const std::string folder = LogFolderOf(setting);
  if (!IsFolder(folder)) {
    result.State = TRefreshState::NoFolder;
    return result;
  }
  const std::string name = LogFileNameIn(folder);
  TFile file(name);
  if (file.Fd() < 0) {
    if (errno != ENOENT) {
      result.State = TRefreshState::Failed;
      return result;
    }
    // Gone: whatever comes next under the name is a new file, read from its start.
    result.State = TRefreshState::NoFile;
    result.Cleared = !FRecords.empty();
    Clear();
    return result;
  }
  struct stat info {};
  std::string head;
  if (fstat(file.Fd(), &info) != 0 || !ReadAt(file.Fd(), 0, kHeadLength, head)) {
    result.State = TRefreshState::Failed;
    return result;
  }

  // The same file only if it is the same inode, at least as long as what was
  // taken, and begins with the same bytes (an inode number is reused at once
  // when the service deletes the file and creates the next one).
  const size_t known = std::min(FHead.size(), head.size());
  const bool sameFile = FPosition > 0 && info.st_dev == FDevice && info.st_ino == FInode &&
                        info.st_size >= FPosition && head.compare(0, known, FHead, 0, known) == 0 &&
                        head.size() >= FHead.size();
  if (!sameFile && (FPosition > 0 || !FRecords.empty())) {
    result.Cleared = true;
    Clear();
  }
  FDevice = info.st_dev;
  FInode = info.st_ino;
  FHead = head;

  // Only the newest MaxRecords entries of what was added can be kept: a large
  // addition (the first reading of a big log) is read from where they begin.
  std::string bytes;
  off_t start = FPosition;
  const bool read = info.st_size <= FPosition ? true
                    : info.st_size - FPosition > kLargeAddition
                        ? ReadNewest(file.Fd(), FPosition, info.st_size, FMaxRecords, start, bytes)
                        : ReadAt(file.Fd(), FPosition, static_cast<size_t>(info.st_size - FPosition), bytes);
  if (!read) {
    result.State = TRefreshState::Failed;
    return result;
  }
  FPosition = start;

  // Complete entries in file order; a malformed one is passed over.
  std::vector<TLogEntry> entries;
  size_t at = 0;
  while (true) {
    TLogParseResult parsed = ParseLogEntries(bytes, at);
    if (entries.empty()) {
      entries = std::move(parsed.Entries);
    } else {
      for (auto& entry : parsed.Entries) entries.push_back(std::move(entry));
    }
    at = parsed.End;
    if (!parsed.Malformed) break;
    ++result.Skipped;
  }
  FPosition += static_cast<off_t>(at);

  // Only the newest MaxRecords of this pass can survive; older ones are not built.
  const size_t first = entries.size() > FMaxRecords ? entries.size() - FMaxRecords : 0;
  for (size_t i = first; i < entries.size(); ++i) {
    auto record = std::make_shared<TLogRecord>();
    record->TimeText = std::move(entries[i].TimeText);
    record->EventType = entries[i].Level;
    record->MessageText = std::move(entries[i].Message);
    record->Details = std::move(entries[i].Details);
    FRecords.push_front(std::move(record));
  }
  result.Added = entries.size() - first;
  while (FRecords.size() > FMaxRecords) {
    FRecords.pop_back();
    ++result.Dropped;
  }
  return result;
}
