/*
 * Keeps the settings store as one INI file per key, read and changed by several processes at once.
 * Key turns a backslash path into a file under the root. Read takes a shared flock on the sibling
 * lock file and parses the text into Values. Update takes the exclusive flock, reads and parses
 * the file, lets the caller change the Values, and writes them back through a temporary file and a
 * rename only when Set has changed something. Values keeps the lines before the first section and
 * every line it does not understand, so a file survives a change apart from the values that were
 * set.
 */
#include "Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "KavreloRoot.h"

namespace platform::registry {

namespace {

// Folds only the ASCII letters A to Z, so other bytes must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only backslash, CR and LF are rewritten, so one stored value always stays on one line of the
// file.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// A lone backslash at the end of the text, or one before any other character, is copied as it is:
// "a\q" reads back as "a\q".
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == '\\') { out += '\\'; ++i; continue; }
      if (next == 'r') { out += '\r'; ++i; continue; }
      if (next == 'n') { out += '\n'; ++i; continue; }
    }
    out += text[i];  // an unknown escape is kept as written
  }
  return out;
}

// Builds the message from the errno value the caller passes, so a later call cannot change the
// error it names.
[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw StoreError(what + " " + path.string() + ": " + std::strerror(error));
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads the whole file; a missing file is empty text. For a plain read, so is
// a file that this user may not open (its values read as their defaults).
std::string ReadFile(const std::filesystem::path& path, bool forChange) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file, or a missing folder on the way to it, is an empty key. EACCES counts as
    // empty only for a plain read, so a change never writes over a file it could not read.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    if (errno == EACCES && !forChange) return {};
    Fail("Cannot open", path, errno);
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot read", path, errno);
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

// Writes text to a temporary file beside path, syncs it and renames it over path.
void ReplaceFile(const std::filesystem::path& path, const std::string& text) {
  // mkstemp replaces the six X characters in place. Putting the temporary file in the same folder
  // keeps the rename within one filesystem.
  std::string temp = path.string() + ".tmpXXXXXX";
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) Fail("Cannot create a temporary file for", path, errno);
  // Saves errno before close and unlink, either of which may change it, so the error that is
  // thrown is the one that failed.
  auto fail = [&](const char* what) {
    int error = errno;
    fd.Close();
    ::unlink(temp.c_str());
    Fail(what, path, error);
  };
  // fchmod sets the mode whatever the umask, before any secret is written into the file.
  if (::fchmod(fd.get(), platform::kSharedFileMode) != 0) fail("Cannot set the mode of");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write");
    }
    done += size_t(n);
  }
  if (::fsync(fd.get()) != 0) fail("Cannot sync");
  if (!fd.Close()) fail("Cannot close");
  // The rename replaces the old file in one step: a reader sees either the whole old text or the
  // whole new text.
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("Cannot replace");
  // Make the rename itself durable; the new file is in place either way.
  Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
}

// Holds a flock on the key's lock file for as long as it lives.
class Lock {
 public:
  // Exclusive: creates the folders and the lock file, or throws.
  // Shared: best effort; a store that cannot be locked is read unlocked.
  Lock(const std::filesystem::path& file, bool exclusive) {
    // The lock is on a sibling file rather than on the key file, because the rename puts a new
    // inode in the key file's place and a flock on the old one would no longer guard it.
    std::filesystem::path lockPath = file.string() + ".lock";
    int error = platform::CreateSharedFolders(file.parent_path());
    if (error != 0) {
      if (exclusive) Fail("Cannot create the folder of", file, error);
      return;
    }
    fd_ = platform::OpenSharedFile(lockPath, O_RDWR, platform::kSharedFileMode);
    if (fd_ < 0) {
      if (exclusive) Fail("Cannot open the lock file of", file, errno);
      return;
    }
    // EINTR only retries. Any other error closes the descriptor and throws in exclusive mode, or
    // leaves a shared reader unlocked.
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      int lockError = errno;
      ::close(fd_);
      fd_ = -1;
      if (exclusive) Fail("Cannot lock", file, lockError);
      return;
    }
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }

 private:
  int fd_ = -1;
};

bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// std::from_chars accepts a leading "-" but not "+", so one "+" is stripped here first. "++1" and
// "+-1" are refused. The value is parsed as 64 bits so the 32-bit check can see it: "2147483648"
// is nullopt and "-2147483648" is accepted. A number too large for 64 bits fails inside
// from_chars.
std::optional<int32_t> ParseDecimal(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return int32_t(value);
}

Values Values::Parse(std::string_view fileText) {
  Values values;
  size_t start = 0;
  while (start < fileText.size()) {
    // A final line end does not add an empty line, because start then equals the size and the loop
    // ends. "a\n\n" gives the lines "a" and "".
    size_t end = fileText.find('\n', start);
    if (end == std::string_view::npos) end = fileText.size();
    std::string_view line = fileText.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a hand-edited CR LF file

    // Any line that begins with "[" and ends with "]" is a header, even one holding "=", so
    // "[x=y]" opens the section "x=y".
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      values.sections_.push_back(Section{std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    Line parsed;
    size_t equals = line.find('=');
    // Before the first section, a line with "=" is kept as raw text, not taken as a value.
    if (!values.sections_.empty() && equals != std::string_view::npos) {
      parsed.isValue = true;
      parsed.text = std::string(line.substr(0, equals));
      parsed.value = Unescape(line.substr(equals + 1));
    } else {
      parsed.text = std::string(line);
    }
    (values.sections_.empty() ? values.preamble_ : values.sections_.back().lines).push_back(std::move(parsed));
  }
  return values;
}

// Every line gets "\n" again. A file without a final line end gains one, and the CR that Parse
// stripped from a CR LF line is not written back.
std::string Values::Serialize() const {
  std::string out;
  auto put = [&out](const Line& line) {
    out += line.text;
    if (line.isValue) {
      out += '=';
      out += Escape(line.value);
    }
    out += '\n';
  };
  for (const Line& line : preamble_) put(line);
  for (const Section& section : sections_) {
    out += '[' + section.name + "]\n";
    for (const Line& line : section.lines) put(line);
  }
  return out;
}

// Returns the first section whose name matches, so Get and Set never see a later section of the
// same name.
Values::Section* Values::Find(std::string_view section) {
  for (Section& s : sections_)
    if (SameName(s.name, section)) return &s;
  return nullptr;
}

const Values::Section* Values::Find(std::string_view section) const {
  for (const Section& s : sections_)
    if (SameName(s.name, section)) return &s;
  return nullptr;
}

std::optional<std::string> Values::Get(std::string_view section, std::string_view name) const {
  const Section* s = Find(section);
  if (s == nullptr) return std::nullopt;
  for (const Line& line : s->lines)
    if (line.isValue && SameName(line.text, name)) return line.value;
  return std::nullopt;
}

void Values::Set(std::string_view section, std::string_view name, std::string_view value) {
  // The names are checked before anything changes, so a refused name leaves the Values as they
  // were. A name holding "=" would be cut at its first "=" when read back, and the name "[x" with
  // the value "y]" would be written as "[x=y]" and read back as a header.
  if (section.empty() || HoldsLineBreak(section) || section.find(']') != std::string_view::npos)
    throw StoreError("Invalid section name \"" + std::string(section) + "\"");
  if (name.empty() || HoldsLineBreak(name) || name.find('=') != std::string_view::npos ||
      name.front() == '[')
    throw StoreError("Invalid value name \"" + std::string(name) + "\"");

  Section* s = Find(section);
  if (s == nullptr) {
    sections_.push_back(Section{std::string(section), {}});
    s = &sections_.back();
  }
  for (Line& line : s->lines) {
    if (line.isValue && SameName(line.text, name)) {
      // Setting the value a line already holds leaves changed_ alone, so Update writes nothing.
      if (line.value != value) {
        line.value = std::string(value);
        changed_ = true;
      }
      return;
    }
  }
  // New values go after the section's last value, before any trailing blank lines.
  auto at = s->lines.end();
  while (at != s->lines.begin() && !std::prev(at)->isValue && std::prev(at)->text.empty()) --at;
  s->lines.insert(at, Line{true, std::string(name), std::string(value)});
  changed_ = true;
}

Key::Key(std::string_view path) {
  size_t start = 0;
  // Uses "<=" so the part after the last backslash is read too. Empty parts are skipped: "A\\B\"
  // and "A\B" give the same components.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty()) {
      // A "/" would make a component name a folder of its own, so it is refused along with "." and
      // "..".
      if (part == "." || part == ".." || part.find('/') != std::string_view::npos)
        throw StoreError("Invalid key \"" + std::string(path) + "\"");
      components_.emplace_back(part);
    }
    start = end + 1;
  }
  if (components_.empty()) throw StoreError("Invalid key \"" + std::string(path) + "\"");
}

std::filesystem::path Key::FilePath() const {
  std::filesystem::path path = platform::KavreloRoot() / "registry";
  for (size_t i = 0; i + 1 < components_.size(); ++i) path /= components_[i];
  return path / (components_.back() + ".ini");
}

Values Key::Read() const {
  std::filesystem::path file = FilePath();
  // The shared lock only waits for a writer that holds the exclusive lock, so a read never sees a
  // file in the middle of a change.
  Lock lock(file, false);
  return Values::Parse(ReadFile(file, false));
}

// Reads and parses the whole file again on every call.
std::optional<std::string> Key::Read(std::string_view section, std::string_view name) const {
  return Read().Get(section, name);
}

void Key::Write(const std::vector<Value>& values) {
  // Every value is set inside one Update, so another process sees either all of them or none of
  // them.
  Update([&values](Values& current) {
    for (const Value& v : values) current.Set(v.section, v.name, v.text);
  });
}

void Key::Update(const std::function<void(Values&)>& change) {
  std::filesystem::path file = FilePath();
  Lock lock(file, true);
  // forChange is true here, so a file this user may not open throws instead of being read as
  // empty.
  Values current = Values::Parse(ReadFile(file, true));
  change(current);
  if (current.Changed()) ReplaceFile(file, current.Serialize());
}

bool Key::TestAndClear(std::string_view section, std::string_view name, bool absentIsSet) {
  bool wasSet = false;
  Update([&](Values& current) {
    auto text = current.Get(section, name);
    auto number = text ? ParseDecimal(*text) : std::nullopt;
    // "5" reads as set and is written back as "0", while "0" reads as clear and writes nothing. An
    // absent value or "x" takes absentIsSet; when that is true, "0" is written, which adds the
    // value if it was absent.
    wasSet = number ? *number != 0 : absentIsSet;
    if (wasSet) current.Set(section, name, "0");
  });
  return wasSet;
}

}  // namespace platform::registry
