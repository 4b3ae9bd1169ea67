#pragma once
// The one kind of file the service keeps across runs: a file of records, one
// per line, each framed so that a reader knows a whole record from a line cut
// short by a crash or damaged on the disk.
//
// Form of the file:
//   #kavrelo-records 1                 the first line
//   <crc> <record>                     one line per record
// crc is the CRC-32 of the record's bytes, as 8 lower-case hexadecimal
// digits. A record is text without a line feed (its owner escapes what it
// must). A file without the first line was written before records were
// framed: its whole lines are taken as records once, as they stand, and its
// owner writes it afresh in this form. A first line that is damaged (a byte
// or two changed, or run into the next line), or in a file holding any sound
// framed record, is damage like any other line: the file is read as framed.
//
// Reading is line by line, and no line longer than the owner's bound is ever
// held whole. Every line that is not a sound record (cut short, a checksum
// that does not match, longer than the bound, or refused by the owner as no
// record of its own) is set aside, as it was, in one file beside this one
// named by the time (<file>.damaged-<yyyymmdd-hhmmss>), and the report says
// how many and why. A file that cannot be read at all (unreadable, a folder,
// a link, anything but a regular file) is moved aside whole under the same
// kind of name when its owner asks for that, or left as it is.
//
// Nothing is opened through a link, and nothing but a regular file is
// opened: a file written afresh is made new beside the file (<file>.new,
// whatever stood there removed first) and renamed into place.
//
// Every write reaches the disk before the call returns. False, with the
// reason in Error(), on a failure. Its owner guards it: one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace platform::files {

// The CRC-32 (the polynomial of zlib and Ethernet) of the bytes.
std::uint32_t Crc32(std::string_view Bytes, std::uint32_t Crc = 0);

// Opens path for writing without following a link at its name, and only
// when it is a regular file (or made new as one, with mode, when flags hold
// O_CREAT). -1 with errno set on a failure: ELOOP for a link, EISDIR for a
// folder, EINVAL for any other kind of file.
int OpenRegularFile(const std::filesystem::path& Path, int Flags, unsigned Mode = 0600);

// A name beside path for what is set aside now: <path>.damaged-<time>, with
// a number added when that is taken.
std::filesystem::path AsideName(const std::filesystem::path& Path);

class TRecordFile {
 public:
  // What the owner does with a file that cannot be read at all.
  enum class TUnreadable {
    Refuse,    // Open fails and leaves it as it is: going on would lose what it holds
    SetAside,  // Open moves it aside whole and starts with no record
  };

  // What Open found.
  struct TReadReport {
    std::size_t Records = 0;  // sound records read
    bool Legacy = false;      // the file was in the form before records were framed
    // Lines set aside, by reason ("cut short", "checksum does not match",
    // "longer than N bytes", or the owner's reason), with their count.
    std::map<std::string, std::size_t> SetAside;
    std::size_t SetAsideLines = 0;
    std::filesystem::path SetAsideIn;  // where the lines were put, or the whole file
    std::string Unreadable;            // why the whole file was moved aside, when it was
    // One sentence of what was set aside and why, for the log; empty when nothing.
    std::string Describe() const;
  };

  // The owner's reading of one record; returns an empty text when it takes
  // the record, else why it is no record of its own (it is then set aside).
  using TReadProc = std::function<std::string(std::string_view Record)>;
  // Hands the owner's records, one at a time, to Put; for writing afresh.
  using TEachProc = std::function<void(const std::function<void(std::string_view Record)>& Put)>;

  // MaxRecord bounds a record's length in bytes when reading: a longer
  // record is set aside as damage, and a line longer than a record of that
  // bound in its frame is never held whole.
  explicit TRecordFile(std::size_t MaxRecord = 64 * 1024) : FMaxRecord(MaxRecord) {}
  ~TRecordFile() { Close(); }
  TRecordFile(const TRecordFile&) = delete;
  TRecordFile& operator=(const TRecordFile&) = delete;

  // Reads the records at Path, in order, into Read; a file that is not
  // there holds none. Lines that are no sound record are set aside (see the
  // header). The file is not yet open for writing: the owner writes it
  // afresh with Rewrite, which also brings a legacy file into this form.
  // False, with the reason, when the file cannot be read at all and Unreadable
  // says Refuse, or it cannot be moved aside, or what is damaged cannot be
  // set aside: the file is then left as it is.
  bool Open(const std::filesystem::path& Path, const TReadProc& Read, TUnreadable Unreadable,
            TReadReport& Report);

  // Puts a new file holding the records Each gives in the file's place, and
  // holds it open for appending. Once the new file is in place it is the one
  // held, also when the flush of the folder then fails (false): no write ever
  // goes to a file that is no longer in place.
  bool Rewrite(const TEachProc& Each);
  // Appends one record (no line feed in it) in one write: a crash leaves it
  // whole, or a line the next Open knows as cut short. A write that fails
  // leaves the file as it was: what part of the record reached it is cut off
  // again, and when that cut fails too it is tried again before the next
  // append, which fails without writing while the cut does.
  bool Append(std::string_view Record);
  // Cuts the file back to Size bytes (a Size() taken before); CutTo(0) keeps
  // the first line: the file then holds no record. When it fails, the next
  // Append tries the cut again first.
  bool CutTo(std::size_t Size);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  const std::filesystem::path& Path() const { return FPath; }
  // Bytes in the file.
  std::size_t Size() const { return FSize; }
  // The line a record takes in the file.
  static std::size_t LineSize(std::string_view Record) { return Record.size() + 10; }
  // Why the last call failed.
  const std::string& Error() const { return FError; }

 private:
  bool Fail(const std::string& What);
  // Cuts the file back to FSize; clears FCutPending once done.
  bool CutBack();

  const std::size_t FMaxRecord;
  std::filesystem::path FPath;
  int FHandle = -1;
  std::size_t FSize = 0;
  // The file may hold bytes past FSize, the start of a record not written.
  bool FCutPending = false;
  std::string FError;
};

}  // namespace platform::files
