// The record file: what a crash, damage on the disk or a planted link leaves,
// read back as records, set aside, or refused.

#include "RecordFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempFolder.h"

namespace {

using platform::files::TRecordFile;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
}

// The records a file reads back as, the owner taking all but those starting "bad".
std::vector<std::string> ReadBack(const fs::path& Path, TRecordFile::TReadReport& Report,
                                  TRecordFile::TUnreadable Unreadable = TRecordFile::TUnreadable::SetAside,
                                  bool* Opened = nullptr, std::size_t MaxRecord = 64 * 1024) {
  TRecordFile file(MaxRecord);
  std::vector<std::string> records;
  const bool opened = file.Open(
      Path,
      [&](std::string_view Record) -> std::string {
        if (Record.rfind("bad", 0) == 0) return "not a record of this owner";
        records.emplace_back(Record);
        return {};
      },
      Unreadable, Report);
  if (Opened) *Opened = opened;
  return records;
}

// Appends the record while the file may not grow past Limit bytes: the write
// beyond it fails (EFBIG) instead of ending the process.
bool AppendWithin(TRecordFile& File, std::size_t Limit, std::string_view Record) {
  const auto signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  rlimit limited = before;
  limited.rlim_cur = Limit;
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) ADD_FAILURE() << "cannot limit the file size";
  const bool appended = File.Append(Record);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, signal);
  return appended;
}

std::vector<fs::path> AsideFiles(const fs::path& Folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(Folder))
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) found.push_back(entry.path());
  return found;
}

class RecordFile : public ::testing::Test {
 protected:
  kavrelo::testing::TTempFolder FFolder{"recordfile"};
  fs::path FFile = FFolder.Path() / "kept";

  // The file, written afresh with the one record "one", open for appending.
  void OpenHoldingOne(TRecordFile& File) {
    Written({"one"});
    TRecordFile::TReadReport report;
    ASSERT_TRUE(File.Open(FFile, [](std::string_view) { return std::string(); }, TRecordFile::TUnreadable::Refuse,
                          report));
    ASSERT_TRUE(File.Rewrite([](const auto& Put) { Put("one"); }));
  }

  // A file in the new form holding the records.
  void Written(const std::vector<std::string>& Records) {
    TRecordFile file;
    TRecordFile::TReadReport report;
    ASSERT_TRUE(file.Open(FFile, [](std::string_view) { return std::string(); }, TRecordFile::TUnreadable::Refuse,
                          report));
    ASSERT_TRUE(file.Rewrite([&](const auto& Put) {
      for (const std::string& record : Records) Put(record);
    })) << file.Error();
  }
};

TEST(RecordFileCrc, MatchesTheStandardCheckValue) {
  EXPECT_EQ(platform::files::Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(platform::files::Crc32(""), 0u);
}

TEST_F(RecordFile, RecordsWrittenAfreshAndAppendedReadBackInOrder) {
  Written({"one", "", "three with blanks"});
  TRecordFile file;
  TRecordFile::TReadReport report;
  std::vector<std::string> first;
  ASSERT_TRUE(file.Open(FFile, [&](std::string_view r) { first.emplace_back(r); return std::string(); },
                        TRecordFile::TUnreadable::Refuse, report));
  EXPECT_EQ(first, (std::vector<std::string>{"one", "", "three with blanks"}));
  ASSERT_TRUE(file.Rewrite([&](const auto& Put) { for (const auto& r : first) Put(r); }));
  ASSERT_TRUE(file.Append("four"));
  EXPECT_EQ(file.Size(), fs::file_size(FFile));
  file.Close();
  TRecordFile::TReadReport again;
  EXPECT_EQ(ReadBack(FFile, again), (std::vector<std::string>{"one", "", "three with blanks", "four"}));
  EXPECT_EQ(again.SetAsideLines, 0u);
  EXPECT_FALSE(again.Legacy);
}

TEST_F(RecordFile, ALineFeedInARecordIsRefusedAndNothingIsWritten) {
  TRecordFile file;
  ASSERT_NO_FATAL_FAILURE(OpenHoldingOne(file));
  const std::size_t size = file.Size();
  EXPECT_FALSE(file.Append("two\nthree"));
  EXPECT_EQ(fs::file_size(FFile), size);
}

// A record the disk takes only part of (here the file may not grow past a
// limit): the part is cut off again, so the next record is read back whole.
TEST_F(RecordFile, AFailedAppendLeavesNoPartOfItsRecord) {
  TRecordFile file;
  ASSERT_NO_FATAL_FAILURE(OpenHoldingOne(file));
  const std::size_t size = file.Size();
  EXPECT_FALSE(AppendWithin(file, size + 100, std::string(1000, 'x')));
  EXPECT_EQ(fs::file_size(FFile), size);
  ASSERT_TRUE(file.Append("two")) << file.Error();
  file.Close();
  TRecordFile::TReadReport again;
  EXPECT_EQ(ReadBack(FFile, again), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(again.SetAsideLines, 0u);
}

// A failed append whose cut-back fails too (the file may only grow: the
// append-only flag, which needs root): the next append cuts first, and
// writes nothing while it cannot, so no record ends a damaged line.
TEST_F(RecordFile, AFailedCutBackIsTriedAgainBeforeTheNextAppend) {
  TRecordFile file;
  ASSERT_NO_FATAL_FAILURE(OpenHoldingOne(file));
  const std::size_t size = file.Size();
  const int flags = ::open(FFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(flags, 0);
  auto appendOnly = [&](bool on) {
    long value = 0;
    if (::ioctl(flags, FS_IOC_GETFLAGS, &value) != 0) return false;
    value = on ? (value | FS_APPEND_FL) : (value & ~static_cast<long>(FS_APPEND_FL));
    return ::ioctl(flags, FS_IOC_SETFLAGS, &value) == 0;
  };
  if (!appendOnly(true)) {
    const std::string why = std::strerror(errno);
    ::close(flags);
    GTEST_SKIP() << "cannot make the file append-only here (" << why << "; it needs root and a file system that has the flag)";
  }
  EXPECT_FALSE(AppendWithin(file, size + 100, std::string(1000, 'x')));
  EXPECT_EQ(fs::file_size(FFile), size + 100);  // the part written, which could not be cut off
  EXPECT_FALSE(file.Append("two"));
  EXPECT_EQ(fs::file_size(FFile), size + 100);
  ASSERT_TRUE(appendOnly(false));
  ::close(flags);
  ASSERT_TRUE(file.Append("three")) << file.Error();
  EXPECT_EQ(file.Size(), fs::file_size(FFile));
  file.Close();
  TRecordFile::TReadReport again;
  EXPECT_EQ(ReadBack(FFile, again), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(again.SetAsideLines, 0u);
}

TEST_F(RecordFile, CutToZeroKeepsTheFormAndHoldsNoRecord) {
  Written({"one", "two"});
  TRecordFile file;
  TRecordFile::TReadReport report;
  ASSERT_TRUE(file.Open(FFile, [](std::string_view) { return std::string(); }, TRecordFile::TUnreadable::Refuse,
                        report));
  ASSERT_TRUE(file.Rewrite([](const auto& Put) { Put("one"); }));
  ASSERT_TRUE(file.CutTo(0));
  ASSERT_TRUE(file.Append("after"));
  file.Close();
  TRecordFile::TReadReport again;
  EXPECT_EQ(ReadBack(FFile, again), (std::vector<std::string>{"after"}));
  EXPECT_FALSE(again.Legacy);
}

// What a crash in mid-write or damage leaves: each bad line is set aside, in
// one file named by the time, and the sound ones around it still read.
TEST_F(RecordFile, DamagedLinesAreSetAsideWithTheirReasonAndTheRestReads) {
  Written({"one", "two", "three"});
  std::string text = ReadAll(FFile);
  // Damage "two" (one byte of its record), add garbage, a record the owner
  // refuses and a last line cut short.
  const std::size_t two = text.find(" two\n");
  text[two + 2] = 'X';
  const std::string refused = "bad thing";
  const std::string framedRefused = [&] {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(platform::files::Crc32(refused)));
    return std::string(crc) + " " + refused + "\n";
  }();
  text += "garbage\n" + framedRefused + "0123abcd 3 0691";
  WriteText(FFile, text);

  TRecordFile::TReadReport report;
  bool opened = false;
  EXPECT_EQ(ReadBack(FFile, report, TRecordFile::TUnreadable::Refuse, &opened),
            (std::vector<std::string>{"one", "three"}));
  ASSERT_TRUE(opened);
  EXPECT_EQ(report.SetAsideLines, 4u);
  EXPECT_EQ(report.SetAside["with a checksum that does not match"], 1u);
  EXPECT_EQ(report.SetAside["not a framed record"], 1u);
  EXPECT_EQ(report.SetAside["not a record of this owner"], 1u);
  EXPECT_EQ(report.SetAside["cut short"], 1u);
  EXPECT_NE(report.Describe().find("1 line cut short"), std::string::npos) << report.Describe();
  ASSERT_EQ(AsideFiles(FFolder.Path()).size(), 1u);
  EXPECT_EQ(AsideFiles(FFolder.Path())[0], report.SetAsideIn);
  const std::string aside = ReadAll(report.SetAsideIn);
  EXPECT_NE(aside.find("garbage\n"), std::string::npos);
  EXPECT_NE(aside.find(framedRefused), std::string::npos);
  EXPECT_NE(aside.find("0123abcd 3 0691"), std::string::npos);
  EXPECT_NE(aside.find(" tXo\n"), std::string::npos);
}

TEST_F(RecordFile, ALineBeyondTheBoundIsSetAsideWithoutBeingHeld) {
  Written({"one"});
  std::string text = ReadAll(FFile) + std::string(300 * 1024, 'x') + "\n";
  WriteText(FFile, text);
  {
    TRecordFile file;
    TRecordFile::TReadReport report;
    ASSERT_TRUE(file.Open(FFile, [](std::string_view) { return std::string(); }, TRecordFile::TUnreadable::Refuse,
                          report));
  }
  TRecordFile::TReadReport report;
  EXPECT_EQ(ReadBack(FFile, report, TRecordFile::TUnreadable::Refuse, nullptr, 1000),
            (std::vector<std::string>{"one"}));
  EXPECT_EQ(report.SetAside["longer than 1000 bytes"], 1u);
  EXPECT_EQ(fs::file_size(report.SetAsideIn), 300u * 1024 + 1);
}

// A file from before records were framed: its whole lines are records once.
TEST_F(RecordFile, AnOldFileReadsAsItsLinesAndACutLastLineIsNoRecord) {
  WriteText(FFile, "Q 1 2 AB\nA 1\nQ 3 0691");
  TRecordFile::TReadReport report;
  EXPECT_EQ(ReadBack(FFile, report), (std::vector<std::string>{"Q 1 2 AB", "A 1"}));
  EXPECT_TRUE(report.Legacy);
  EXPECT_EQ(report.SetAside["cut short"], 1u);
}

// A framed file stays framed whatever its first line suffered: that line is
// set aside as damage, and the records after it are read by their frames,
// never handed to the owner as lines of the old form.
TEST_F(RecordFile, ADamagedFirstLineIsSetAsideAndTheRestIsReadByItsFrames) {
  struct TCase {
    const char* Name;
    std::function<void(std::string&)> Damage;
    std::vector<std::string> Read;
    std::size_t Aside;  // lines set aside
  };
  const std::vector<TCase> cases = {
      {"one byte of the first line", [](std::string& t) { t[1] = '?'; }, {"one", "two", "three"}, 1},
      {"its first byte", [](std::string& t) { t[0] = 'x'; }, {"one", "two", "three"}, 1},
      {"a byte of it and one of the first record",
       [](std::string& t) {
         t[1] = '?';
         t[t.find(" one\n") + 2] = 'X';
       },
       {"two", "three"},
       2},
      {"its line feed, running it into the first record", [](std::string& t) { t[t.find('\n')] = ' '; },
       {"two", "three"},
       1},
      {"most of it", [](std::string& t) { t.replace(0, 12, "garbled-text"); }, {"one", "two", "three"}, 1},
      {"most of it and a byte of the first record",
       [](std::string& t) {
         t.replace(0, 12, "garbled-text");
         t[t.find(" one\n") + 2] = 'X';
       },
       {"two", "three"},
       2},
  };
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    Written({"one", "two", "three"});
    std::string text = ReadAll(FFile);
    each.Damage(text);
    WriteText(FFile, text);
    TRecordFile::TReadReport report;
    EXPECT_EQ(ReadBack(FFile, report), each.Read);
    EXPECT_FALSE(report.Legacy);
    EXPECT_EQ(report.SetAside["a damaged first line"], 1u) << report.Describe();
    EXPECT_EQ(report.SetAsideLines, each.Aside);
    ASSERT_FALSE(report.SetAsideIn.empty());
    EXPECT_EQ(ReadAll(report.SetAsideIn).substr(0, 2), text.substr(0, 2));
    fs::remove(report.SetAsideIn);
  }
}

// The bound is what a record may hold, in either form of the file.
TEST_F(RecordFile, ARecordOneByteOverTheBoundIsSetAside) {
  const std::string within(16, 'a'), over(17, 'b');
  Written({within, over});
  TRecordFile::TReadReport report;
  EXPECT_EQ(ReadBack(FFile, report, TRecordFile::TUnreadable::Refuse, nullptr, 16), (std::vector<std::string>{within}));
  EXPECT_EQ(report.SetAside["longer than 16 bytes"], 1u);

  WriteText(FFile, within + "\n" + over + "\n");
  TRecordFile::TReadReport legacy;
  EXPECT_EQ(ReadBack(FFile, legacy, TRecordFile::TUnreadable::Refuse, nullptr, 16), (std::vector<std::string>{within}));
  EXPECT_TRUE(legacy.Legacy);
  EXPECT_EQ(legacy.SetAside["longer than 16 bytes"], 1u);
}

// Whatever stands in the file's place or at its temporary name is never
// written through; what cannot be read is moved aside whole or refused.
TEST_F(RecordFile, NoLinkIsFollowedAndNothingButAFileIsOpened) {
  const fs::path target = FFolder.Path() / "target";
  struct TCase {
    const char* Name;
    std::function<void()> Plant;
  };
  const std::vector<TCase> cases = {
      {"a link at the name", [&] { fs::create_symlink(target, FFile); }},
      {"a folder at the name", [&] { fs::create_directory(FFile); }},
      {"a pipe at the name", [&] { ASSERT_EQ(::mkfifo(FFile.c_str(), 0600), 0); }},
  };
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    WriteText(target, "precious\n");
    each.Plant();
    // Refused: left as it stands.
    TRecordFile::TReadReport report;
    bool opened = true;
    ReadBack(FFile, report, TRecordFile::TUnreadable::Refuse, &opened);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(fs::exists(fs::symlink_status(FFile)));
    // Set aside: moved whole, and a new file can be written in its place.
    TRecordFile file;
    ASSERT_TRUE(file.Open(FFile, [](std::string_view) { return std::string(); },
                          TRecordFile::TUnreadable::SetAside, report));
    EXPECT_FALSE(report.Unreadable.empty());
    EXPECT_TRUE(fs::exists(fs::symlink_status(report.SetAsideIn)));
    ASSERT_TRUE(file.Rewrite([](const auto& Put) { Put("new"); }));
    ASSERT_TRUE(file.Append("more"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(FFile)));
    EXPECT_EQ(ReadAll(target), "precious\n");
    fs::remove_all(FFile);
    fs::remove_all(report.SetAsideIn);
  }

  // A link at the temporary name: removed, the file made new.
  fs::create_symlink(target, FFile.string() + ".new");
  TRecordFile file;
  TRecordFile::TReadReport report;
  ASSERT_TRUE(file.Open(FFile, [](std::string_view) { return std::string(); }, TRecordFile::TUnreadable::Refuse,
                        report));
  ASSERT_TRUE(file.Rewrite([](const auto& Put) { Put("new"); })) << file.Error();
  EXPECT_EQ(ReadAll(target), "precious\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(FFile)));
}

TEST_F(RecordFile, OpenRegularFileRefusesALinkAndTellsWhy) {
  const fs::path target = FFolder.Path() / "target";
  WriteText(target, "precious\n");
  fs::create_symlink(target, FFile);
  EXPECT_LT(platform::files::OpenRegularFile(FFile, O_WRONLY | O_APPEND | O_CREAT), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ReadAll(target), "precious\n");
}

TEST_F(RecordFile, AsideNamesNeverTakeOneInUse) {
  const fs::path first = platform::files::AsideName(FFile);
  WriteText(first, "");
  const fs::path second = platform::files::AsideName(FFile);
  EXPECT_NE(first, second);
  EXPECT_EQ(second.string().rfind(first.string(), 0), 0u);
}

}  // namespace
