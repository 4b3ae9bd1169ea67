#include "RecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "DurableFile.h"

namespace platform::files {

namespace {

constexpr std::string_view kFirstLine = "#kavrelo-records 1\n";
constexpr std::size_t kCrcDigits = 8;
constexpr std::size_t kChunk = 64 * 1024;

std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

std::string CrcText(std::string_view Record) {
  char text[kCrcDigits + 1];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(Crc32(Record)));
  return std::string(text, kCrcDigits);
}

// Writes the parts in order, with writev, going on after a short write.
bool WriteAllParts(int Handle, std::initializer_list<std::string_view> Parts) {
  std::vector<iovec> parts;
  for (const std::string_view part : Parts)
    if (!part.empty()) parts.push_back({const_cast<char*>(part.data()), part.size()});
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n = ::writev(Handle, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::size_t left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

bool IsCrc(std::string_view text) {
  if (text.size() != kCrcDigits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A line in the frame of a record, whether or not its checksum matches.
bool IsFramed(std::string_view line) {
  return line.size() > kCrcDigits && IsCrc(line.substr(0, kCrcDigits)) && line[kCrcDigits] == ' ';
}

bool IsSoundFramed(std::string_view line) {
  return IsFramed(line) && CrcText(line.substr(kCrcDigits + 1)) == line.substr(0, kCrcDigits);
}

// The first line of this form with a byte or two damaged, or run into the
// record after it: no record of the old form starts with "#".
bool LooksLikeFirstLine(std::string_view line) {
  const std::string_view wanted = kFirstLine.substr(0, kFirstLine.size() - 1);
  if (!line.empty() && line.front() == '#') return true;
  if (line.size() != wanted.size()) return false;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < line.size(); ++i) differ += line[i] != wanted[i] ? 1 : 0;
  return differ <= 2;
}

const std::string kDamagedFirst = "a damaged first line";

// Whether a line of the file at Handle is a sound framed record. Read with
// pread, so the caller's reading goes on where it was; no line longer than
// MaxLine is held whole.
bool HoldsSoundFramedRecord(int Handle, std::size_t MaxLine) {
  std::vector<char> chunk(kChunk);
  std::string line;
  bool overlong = false;
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(Handle, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += n;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t end = data.find('\n');
      if (!overlong) {
        line.append(data.substr(0, end));
        overlong = line.size() > MaxLine;
        if (overlong) line.clear();
      }
      if (end == std::string_view::npos) break;
      if (!overlong && IsSoundFramed(line)) return true;
      line.clear();
      overlong = false;
      data.remove_prefix(end + 1);
    }
  }
}

std::string SystemError(const std::string& What, int Error) { return What + ": " + std::strerror(Error); }

bool FlushFolder(const std::filesystem::path& Path) {
  const std::filesystem::path parent = Path.has_parent_path() ? Path.parent_path() : ".";
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool flushed = ::fsync(folder) == 0;
  const int error = errno;
  ::close(folder);
  errno = error;
  return flushed;
}

// Lines set aside while a file is read: made new on the first one.
class TAside {
 public:
  explicit TAside(const std::filesystem::path& File) : FFile(File) {}
  ~TAside() {
    if (FHandle >= 0) ::close(FHandle);
  }
  bool Put(std::string_view Bytes) {
    if (FHandle < 0) {
      FPath = AsideName(FFile);
      FHandle = OpenRegularFile(FPath, O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
      if (FHandle < 0) return false;
    }
    return WriteAll(FHandle, Bytes);
  }
  bool Finish() { return FHandle < 0 || (::fsync(FHandle) == 0 && FlushFolder(FPath)); }
  const std::filesystem::path& Path() const { return FPath; }

 private:
  const std::filesystem::path FFile;
  std::filesystem::path FPath;
  int FHandle = -1;
};

}  // namespace

std::uint32_t Crc32(std::string_view Bytes, std::uint32_t Crc) {
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  Crc = ~Crc;
  for (const char c : Bytes) Crc = table[(Crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (Crc >> 8);
  return ~Crc;
}

int OpenRegularFile(const std::filesystem::path& Path, int Flags, unsigned Mode) {
  // Not held up by a pipe in the file's place; a regular file ignores it.
  const int handle = ::open(Path.c_str(), Flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(Mode));
  if (handle < 0) return -1;
  struct stat info {};
  const int kind = ::fstat(handle, &info) != 0 ? errno
                   : S_ISREG(info.st_mode)     ? 0
                   : S_ISDIR(info.st_mode)     ? EISDIR
                                               : EINVAL;
  if (kind != 0) {
    ::close(handle);
    errno = kind;
    return -1;
  }
  // Back to blocking writes, now that it is known to be a file.
  ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK);
  return handle;
}

std::filesystem::path AsideName(const std::filesystem::path& Path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = Path.string() + ".damaged-" + stamp;
  std::string name = base;
  struct stat info {};
  for (int n = 2; ::lstat(name.c_str(), &info) == 0; ++n) name = base + "-" + std::to_string(n);
  return name;
}

std::string TRecordFile::TReadReport::Describe() const {
  std::string text;
  if (!Unreadable.empty()) return "the file could not be read (" + Unreadable + ") and was moved aside whole";
  for (const auto& [reason, count] : SetAside) {
    if (!text.empty()) text += "; ";
    text += std::to_string(count) + (count == 1 ? " line " : " lines ") + reason;
  }
  return text;
}

bool TRecordFile::Fail(const std::string& What) {
  FError = SystemError(What, errno);
  return false;
}

bool TRecordFile::Open(const std::filesystem::path& Path, const TReadProc& Read, TUnreadable Unreadable,
                       TReadReport& Report) {
  Close();
  FPath = Path;
  FError.clear();
  Report = TReadReport{};

  const int handle = OpenRegularFile(Path, O_RDONLY);
  if (handle < 0) {
    if (errno == ENOENT) return true;
    const std::string why = errno == ELOOP ? "it is a link" : std::strerror(errno);
    if (Unreadable == TUnreadable::Refuse) return Fail("cannot read " + Path.string());
    const std::filesystem::path aside = AsideName(Path);
    if (::rename(Path.c_str(), aside.c_str()) != 0 || !FlushFolder(Path))
      return Fail("cannot read " + Path.string() + " (" + why + ") nor move it aside as " + aside.string());
    Report.Unreadable = why;
    Report.SetAsideIn = aside;
    return true;
  }

  TAside aside(Path);
  bool asideFailed = false;
  auto setAside = [&](std::string_view Line, const std::string& Reason) {
    ++Report.SetAside[Reason];
    ++Report.SetAsideLines;
    if (!asideFailed && !aside.Put(Line)) asideFailed = true;
  };
  // The line being read; once longer than the bound it is passed on to the
  // aside file as it comes and never held whole.
  std::string line;
  bool overlong = false;
  const std::size_t maxLine = std::max(FMaxRecord + kCrcDigits + 1, kFirstLine.size());
  const std::string tooLong = "longer than " + std::to_string(FMaxRecord) + " bytes";
  // The form is known from the first line; when that is neither the first
  // line of this form nor damage of it, the records tell: a sound framed
  // record anywhere in the file says the first line was damaged (the record
  // after it may be damaged too), none that the file is of the old form.
  enum class TForm { Unknown, Framed, Legacy } form = TForm::Unknown;
  bool first = true;
  std::optional<std::string> heldFirst;
  auto record = [&](std::string_view text) {  // a whole line of the known form
    std::string_view taken = text;
    if (IsSoundFramed(text)) {
      taken = text.substr(kCrcDigits + 1);
    } else if (form == TForm::Framed) {
      setAside(std::string(text) + "\n", IsFramed(text) ? "with a checksum that does not match" : "not a framed record");
      return;
    } else if (text.empty()) {
      return;  // blank lines meant nothing in the old form
    }
    if (taken.size() > FMaxRecord) {
      setAside(std::string(text) + "\n", tooLong);
      return;
    }
    const std::string refused = Read(taken);
    if (!refused.empty()) {
      setAside(std::string(text) + "\n", refused);
      return;
    }
    ++Report.Records;
  };
  // Settles the form undecided after the first line: Framed sets that line
  // aside as damage, Legacy reads it as a record.
  auto decide = [&](TForm Form) {
    form = Form;
    Report.Legacy = Form == TForm::Legacy;
    if (heldFirst) {
      if (Form == TForm::Framed) setAside(*heldFirst + "\n", kDamagedFirst);
      else record(*heldFirst);
    }
    heldFirst.reset();
  };
  auto wholeLine = [&](std::string_view text) {  // without its line feed
    if (first) {
      first = false;
      if (text == kFirstLine.substr(0, kFirstLine.size() - 1)) {
        form = TForm::Framed;
      } else if (LooksLikeFirstLine(text)) {
        form = TForm::Framed;
        setAside(std::string(text) + "\n", kDamagedFirst);
      } else {
        heldFirst.emplace(text);
      }
      return;
    }
    if (form == TForm::Unknown)
      decide(IsSoundFramed(text) || HoldsSoundFramedRecord(handle, maxLine) ? TForm::Framed : TForm::Legacy);
    record(text);
  };
  char chunk[kChunk];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(handle, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t end = data.find('\n');
      const std::string_view piece = data.substr(0, end);
      if (overlong) {
        if (!asideFailed && !aside.Put(piece)) asideFailed = true;
      } else {
        line.append(piece);
        if (line.size() > maxLine) {
          overlong = true;
          // No first line of this form is that long: the next line tells the form.
          first = false;
          ++Report.SetAside[tooLong];
          ++Report.SetAsideLines;
          if (!asideFailed && !aside.Put(line)) asideFailed = true;
          std::string().swap(line);
        }
      }
      if (end == std::string_view::npos) break;
      if (overlong) {
        if (!asideFailed && !aside.Put("\n")) asideFailed = true;
      } else {
        wholeLine(line);
      }
      line.clear();
      overlong = false;
      data.remove_prefix(end + 1);
    }
  }
  ::close(handle);
  if (error != 0) {
    errno = error;
    return Fail("cannot read " + Path.string() + " to its end");
  }
  // One whole line and nothing after it to tell the form by: a record of the old form.
  if (form == TForm::Unknown && heldFirst) decide(TForm::Legacy);
  // A last line without its line feed: a write cut short by a stop.
  if (!overlong && !line.empty()) setAside(line, "cut short");
  if (asideFailed || !aside.Finish()) return Fail("cannot set aside the damaged lines of " + Path.string());
  Report.SetAsideIn = aside.Path();
  return true;
}

bool TRecordFile::Rewrite(const TEachProc& Each) {
  FError.clear();
  const std::filesystem::path temporary = FPath.string() + ".new";
  // Whatever stands at the temporary name (a link, a file a crash left) goes;
  // the file is made new, so nothing planted there is ever written through.
  const std::string through = "cannot write " + FPath.string() + " afresh through " + temporary.filename().string();
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return Fail(through);
  const int handle = OpenRegularFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
  if (handle < 0) return Fail(through);
  std::string buffer(kFirstLine);
  std::size_t size = 0;
  bool written = true;
  Each([&](std::string_view Record) {
    if (!written) return;
    if (Record.find('\n') != std::string_view::npos) {
      errno = EINVAL;  // a record is one line: its owner escapes line feeds
      written = false;
      return;
    }
    if (Record.size() >= kChunk) {
      // A long record goes out from where it lies, not copied into the buffer.
      const std::string head = CrcText(Record) + ' ';
      written = WriteAll(handle, buffer) && WriteAll(handle, head) && WriteAll(handle, Record) &&
                WriteAll(handle, "\n");
      size += buffer.size() + head.size() + Record.size() + 1;
      buffer.clear();
      return;
    }
    buffer += CrcText(Record);
    buffer += ' ';
    buffer += Record;
    buffer += '\n';
    if (buffer.size() >= kChunk) {
      written = WriteAll(handle, buffer);
      size += buffer.size();
      buffer.clear();
    }
  });
  written = written && WriteAll(handle, buffer) && ::fsync(handle) == 0;
  size += buffer.size();
  if (!written || ::rename(temporary.c_str(), FPath.c_str()) != 0) {
    const int error = errno;
    ::close(handle);
    ::unlink(temporary.c_str());
    errno = error;
    return Fail(through);
  }
  // In place: from here the new file is the one held, whatever follows.
  Close();
  FHandle = handle;
  FSize = size;
  if (!FlushFolder(FPath)) return Fail("cannot flush the folder of " + FPath.string());
  return true;
}

bool TRecordFile::Append(std::string_view Record) {
  FError.clear();
  if (FHandle < 0) {
    errno = EBADF;
    return Fail("cannot write " + FPath.string());
  }
  if (Record.find('\n') != std::string_view::npos) {
    errno = EINVAL;  // a record is one line: its owner escapes line feeds
    return Fail("cannot write " + FPath.string());
  }
  // Part of a record a failed write left, that could not be cut off then:
  // nothing is written behind it.
  if (FCutPending) {
    if (!CutBack()) return Fail("cannot cut back what a failed write left in " + FPath.string());
  }
  // A long record is written from where it lies, its frame beside it: one
  // writev, which a crash leaves whole or as a line known as cut short.
  const std::string head = CrcText(Record) + ' ';
  if (!WriteAllParts(FHandle, {head, Record, "\n"}) || ::fdatasync(FHandle) != 0) {
    // Whatever part of it reached the file is cut off again: the next record
    // then starts a line of its own instead of ending a damaged one.
    const int error = errno;
    FCutPending = true;
    CutBack();
    errno = error;
    return Fail("cannot write " + FPath.string());
  }
  FSize += LineSize(Record);
  return true;
}

bool TRecordFile::CutBack() {
  if (::ftruncate(FHandle, static_cast<off_t>(FSize)) != 0 || ::fdatasync(FHandle) != 0) return false;
  FCutPending = false;
  return true;
}

bool TRecordFile::CutTo(std::size_t Size) {
  FError.clear();
  if (FHandle < 0) {
    errno = EBADF;
    return Fail("cannot cut " + FPath.string());
  }
  Size = std::max(Size, kFirstLine.size());
  if (::ftruncate(FHandle, static_cast<off_t>(Size)) != 0 || ::fdatasync(FHandle) != 0) {
    // What the file holds past the old size may now be part of a record.
    FCutPending = FCutPending || Size < FSize;
    FSize = std::min(FSize, Size);
    return Fail("cannot cut " + FPath.string());
  }
  FSize = Size;
  FCutPending = false;
  return true;
}

void TRecordFile::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FSize = 0;
  FCutPending = false;
}

}  // namespace platform::files
