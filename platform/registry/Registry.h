#pragma once
// The machine-wide settings store: one INI file per key under
// KavreloRoot()/registry. The key "SOFTWARE\Ovrak\Kavrelo" is the file
// registry/SOFTWARE/Ovrak/Kavrelo.ini, its subkey "ServiceCommunication" the
// file registry/SOFTWARE/Ovrak/Kavrelo/ServiceCommunication.ini.
//
// Every value is text. Section and value names match without regard to
// (ASCII) case; nothing is trimmed; backslash, CR and LF are escaped in the
// file. A missing file, section or value reads as absent.
//
// Several processes may use one key at once: every change is one atomic step
// under an exclusive flock on a sibling lock file (read the file, change only
// its own values, write a temporary file, fsync, rename), and reads take the
// shared lock. Unknown sections, values and other lines survive every change.
// The store holds secrets, so only the service's user and the administrators'
// group may use it: folders are created 0770 (keeping the set-group-id bit of
// the folder above), files 0660, whatever the umask (see KavreloRoot.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

// A change the store could not make (or a key it could not read). The key's
// file is left as it was.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The integer form of the store: an optional "+" or "-" and decimal digits,
// nothing else, within 32 bits. Anything else is nullopt.
std::optional<int32_t> ParseDecimal(std::string_view text);

// The parsed contents of one key file. Keeps every line it does not know.
class Values {
 public:
  static Values Parse(std::string_view fileText);
  std::string Serialize() const;

  std::optional<std::string> Get(std::string_view section, std::string_view name) const;
  // Changes the first matching value, or adds it (and its section) at the end.
  // Throws StoreError for a name the file format cannot hold.
  void Set(std::string_view section, std::string_view name, std::string_view value);
  // True once Set has changed anything.
  bool Changed() const { return changed_; }

 private:
  struct Line {
    bool isValue = false;
    std::string text;  // the raw line, or the value's name
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Line> lines;
  };
  Section* Find(std::string_view section);
  const Section* Find(std::string_view section) const;

  std::vector<Line> preamble_;  // lines before the first section, kept as they are
  std::vector<Section> sections_;
  bool changed_ = false;
};

// One value to write.
struct Value {
  std::string section;
  std::string name;
  std::string text;
};

// A key of the store. Cheap to make; the root is looked up on every call.
class Key {
 public:
  // path: backslash-separated, as "SOFTWARE\\Ovrak\\Kavrelo"; a trailing
  // backslash names the same key. Throws StoreError for an empty path or a
  // component that is "." or "..".
  explicit Key(std::string_view path);

  // The key's file under the current root.
  std::filesystem::path FilePath() const;

  // Every value of the key, read under the shared lock. A key that does not
  // exist, or that this user may not read, reads as empty. Throws StoreError
  // when the file exists but reading it fails.
  Values Read() const;
  std::optional<std::string> Read(std::string_view section, std::string_view name) const;

  // Sets the values in one atomic step. Throws StoreError when the store
  // cannot be written; the file then stays as it was.
  void Write(const std::vector<Value>& values);

  // Holds the exclusive lock across reading the file, calling change and
  // writing the result (only when change has set anything). An exception from
  // change leaves the file as it was and reaches the caller.
  void Update(const std::function<void(Values&)>& change);

  // Clears a flag only when it reads as set, in one locked step, and returns
  // whether it was set. A flag is set when its value is a non-zero integer;
  // an absent or non-integer value counts as absentIsSet. Clearing writes "0".
  bool TestAndClear(std::string_view section, std::string_view name, bool absentIsSet);

 private:
  std::vector<std::string> components_;
};

}  // namespace platform::registry
