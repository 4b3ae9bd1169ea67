/*
 * Checks the settings store through its public calls: how ParseDecimal reads numbers, how a
 * backslash key maps to an ini file under the root, and how values are read, written, updated and
 * cleared. The fixture gives each test its own empty root, and FileText lets a test compare a
 * file's exact bytes. Tests that change process-wide state, such as the user ids or a file-size
 * limit, run that code through InChild so the test process keeps its own. Other tests cover what
 * the store must get right: text that survives escaping, files keeping lines the store does not
 * know, file modes under a strict umask, refused names, updates from two processes, and failed
 * writes leaving the file as it was.
 */
#include "Registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TempFolder.h"

namespace fs = std::filesystem;
using platform::registry::Key;
using platform::registry::ParseDecimal;
using platform::registry::StoreError;
using platform::registry::Value;
using platform::registry::Values;

namespace {

// The tests expect this key to map to registry/SOFTWARE/Ovrak/Kavrelo.ini under the test's root.
constexpr const char* kBaseKey = "SOFTWARE\\Ovrak\\Kavrelo";

// Every test gets a fresh, empty root of its own.
class RegistryTest : public ::testing::Test {
 protected:
  // Binary mode keeps "\r\n" as written, so tests can check which line endings the store produces;
  // a file that cannot be opened gives an empty string.
  static std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Runs body in a forked child and returns its exit status (or -1 when it did not exit).
  static int InChild(const std::function<int()>& body) {
    // The child carries out the body and leaves through _exit, so it never returns into the test
    // runner's code.
    pid_t pid = ::fork();
    if (pid == 0) {
      int code = 100;
      try {
        code = body();
      } catch (...) {
        // An exception in the body becomes 101, which differs from every code the bodies here
        // return (0, 2, 3 and 77).
        code = 101;
      }
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no test accepts as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // temp_ is declared before root_, so it is built first and Path() is ready when root_ is
  // initialised.
  kavrelo::testing::TTempRoot temp_{"registry"};
  fs::path root_ = temp_.Path();
};

// A single leading '+' or '-' is allowed; blanks, hex, decimals and values outside int32 are
// refused, with both int32 limits accepted exactly.
TEST(ParseDecimal, AcceptsOnlyASignAndDecimalDigitsWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<int32_t> expected;
  } cases[] = {
      {"2", 2},          {"-5", -5},       {"0", 0},           {"+7", 7},
      {"", std::nullopt}, {"abc", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"-", std::nullopt}, {"+", std::nullopt}, {"+-5", std::nullopt}, {"--5", std::nullopt},
      {"1.5", std::nullopt}, {"0x10", std::nullopt}, {"$10", std::nullopt},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // The text is quoted in a failure message so that the empty and blank-edged cases can be told
  // apart.
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.expected) << '"' << c.text << '"';
}

TEST_F(RegistryTest, KeyMapsToAnIniFileUnderTheRoot) {
  EXPECT_EQ(Key(kBaseKey).FilePath(), root_ / "registry/SOFTWARE/Ovrak/Kavrelo.ini");
  // A trailing separator does not change the file the key maps to.
  EXPECT_EQ(Key("SOFTWARE\\Ovrak\\Kavrelo\\").FilePath(), Key(kBaseKey).FilePath());
  EXPECT_EQ(Key("SOFTWARE\\Ovrak\\Kavrelo\\ServiceCommunication").FilePath(),
            root_ / "registry/SOFTWARE/Ovrak/Kavrelo/ServiceCommunication.ini");
  // An empty key, a lone separator, "." or ".." parts and a forward slash are refused when the Key
  // is built.
  for (const char* bad : {"", "\\", "SOFTWARE\\..\\x", "a\\.\\b", "a/b"})
    EXPECT_THROW(Key{bad}, StoreError) << bad;
}

TEST_F(RegistryTest, MissingKeySectionOrValueReadsAsAbsent) {
  Key key(kBaseKey);
  // The three lines cover three cases in turn: no file at all, a section without the value, and no
  // such section.
  EXPECT_EQ(key.Read("MailServer", "SmtpServerPort"), std::nullopt);
  key.Write({{"MailServer", "smtpClientHost", "mail"}});
  EXPECT_EQ(key.Read("MailServer", "SmtpServerPort"), std::nullopt);
  EXPECT_EQ(key.Read("Messages", "SmtpServerPort"), std::nullopt);
  EXPECT_EQ(key.Read("MailServer", "smtpClientHost"), "mail");
}

TEST_F(RegistryTest, AwkwardTextRoundTripsUnchanged) {
  const std::string texts[] = {
      "",
      "line one\r\nline two",
      "a=b=c",
      "[Section]",
      "[",
      "C:\\Program Files\\Kavrelo\\",
      "trailing backslash\\",
      "\\n is not a line break",
      "  blanks around  ",
      "\ttab",
      "Grüße, Ελληνικά, 日本語 🙂",
      "; not a comment",
      "\n",
      "\r",
  };
  Key key(kBaseKey);
  std::vector<Value> values;
  for (size_t i = 0; i < std::size(texts); ++i) values.push_back({"Messages", "Text" + std::to_string(i), texts[i]});
  key.Write(values);
  // A new Key for the same path reads back what the file holds.
  Values stored = Key(kBaseKey).Read();
  for (size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(stored.Get("Messages", "Text" + std::to_string(i)), texts[i]) << i;
  // The file is one line per value: nothing unescaped breaks a line.
  std::string file = FileText(key.FilePath());
  // 14 values plus one "[Messages]" line give 15 newlines, so the "\n", "\r" and "\r\n" inside
  // values must have been escaped.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), std::ptrdiff_t(std::size(texts) + 1));
}

TEST_F(RegistryTest, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
  Key key(kBaseKey);
  key.Write({{"MailServer", "SmtpServerPort", "25"}});
  EXPECT_EQ(key.Read("MAILSERVER", "smtpserverport"), "25");
  key.Write({{"mailserver", "SMTPSERVERPORT", "26"}});
  // The second write matched the existing entry despite the different case: it replaced the value,
  // kept the first spelling and added no duplicate.
  EXPECT_EQ(FileText(key.FilePath()), "[MailServer]\nSmtpServerPort=26\n");
}

TEST_F(RegistryTest, AWriteKeepsUnknownSectionsValuesAndLines) {
  Key key(kBaseKey);
  fs::create_directories(key.FilePath().parent_path());
  // The hand-written file has CRLF endings, a comment, a line that is not a value, a blank line
  // and a value the store does not know.
  std::ofstream(key.FilePath()) << "; written by hand\r\n"
                                   "[Other]\r\n"
                                   "Kept=yes\r\n"
                                   "not a value line\r\n"
                                   "\r\n"
                                   "[MailServer]\r\n"
                                   "Unknown=1\r\n"
                                   "SmtpServerPort=25\r\n";
  key.Write({{"MailServer", "SmtpServerPort", "2525"}, {"MailServer", "smtpClientHost", "h"},
             {"Logfile", "LogToFile", "1"}});
  // Every line is kept in its place and rewritten with "\n". An existing value changes in place, a
  // new value goes to the end of its section, and a new section goes to the end of the file.
  EXPECT_EQ(FileText(key.FilePath()),
            "; written by hand\n[Other]\nKept=yes\nnot a value line\n\n"
            "[MailServer]\nUnknown=1\nSmtpServerPort=2525\nsmtpClientHost=h\n"
            "[Logfile]\nLogToFile=1\n");
}

// The administrators' group shares the store with the service: what the
// store makes is the group's, whatever the umask of the process that made it
// (the service runs with a strict one).
TEST_F(RegistryTest, FoldersAre0770KeepingTheGroupBitAndFiles0660WhateverTheUmask) {
  // The root gets the set-group-id bit, and the umask then strips every group and other bit;
  // folders still come out 02770 only if the store sets modes itself.
  ASSERT_EQ(::chmod(root_.c_str(), 02770), 0);
  const mode_t previous = ::umask(077);
  Key key(kBaseKey);
  key.Write({{"Database", "DBPassword", "secret"}});
  ::umask(previous);
  const auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  // Every folder from the key's own folder up to the root, but not the root itself, must be 02770.
  for (fs::path folder = key.FilePath().parent_path(); folder != root_; folder = folder.parent_path())
    EXPECT_EQ(mode(folder), 02770u) << folder;
  EXPECT_EQ(mode(key.FilePath()), 0660u);
  EXPECT_EQ(mode(key.FilePath().string() + ".lock"), 0660u);
  // No temporary file is left behind.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(key.FilePath().parent_path())) {
    (void)entry;
    ++entries;
  }
  // Any temporary file used for the write must be gone, leaving only the ini file and its ".lock".
  EXPECT_EQ(entries, 2u);  // Kavrelo.ini and its lock file

  // A folder the administrator made stays as it is.
  ASSERT_EQ(::chmod(key.FilePath().parent_path().c_str(), 0750), 0);
  Key(kBaseKey).Write({{"Database", "DBPassword", "other"}});
  // A folder that already exists keeps the mode it has.
  EXPECT_EQ(mode(key.FilePath().parent_path()), 0750u);
}

TEST_F(RegistryTest, NamesTheFormatCannotHoldAreRefusedAndNothingIsWritten) {
  Key key(kBaseKey);
  key.Write({{"MailServer", "SmtpServerPort", "25"}});
  const std::string before = FileText(key.FilePath());
  // These break the format: '=' or a newline in a name, an empty name, a leading '[', a ']' in a
  // section name, and an empty section.
  const Value bad[] = {
      {"MailServer", "a=b", "x"}, {"MailServer", "", "x"},  {"MailServer", "a\nb", "x"},
      {"MailServer", "[x", "x"},  {"Mail]Server", "a", "x"}, {"", "a", "x"},
  };
  for (const Value& v : bad) {
    // Because a valid value shares the batch with the bad one, an unchanged file shows the whole
    // batch was checked before anything was written.
    EXPECT_THROW(key.Write({{"MailServer", "SmtpServerPort", "99"}, v}), StoreError) << v.name;
    EXPECT_EQ(FileText(key.FilePath()), before);
  }
}

TEST_F(RegistryTest, UpdateThatThrowsLeavesTheFileAsItWas) {
  Key key(kBaseKey);
  key.Write({{"Com", "ReloadUsers", "1"}});
  const std::string before = FileText(key.FilePath());
  // The callback's own exception reaches the caller unchanged, as runtime_error, and the value set
  // before it is not saved.
  EXPECT_THROW(key.Update([](Values& v) {
    v.Set("Com", "ReloadUsers", "0");
    throw std::runtime_error("changed my mind");
  }),
               std::runtime_error);
  EXPECT_EQ(FileText(key.FilePath()), before);
}

TEST_F(RegistryTest, TestAndClearClearsOnlyAFlagThatReadsSet) {
  struct Case {
    std::optional<std::string> stored;
    bool absentIsSet;
    bool wasSet;
    std::optional<std::string> after;
  } cases[] = {
      {"1", false, true, "0"},     {"2", false, true, "0"},       {"-1", false, true, "0"},
      {"0", true, false, "0"},     {std::nullopt, true, true, "0"}, {std::nullopt, false, false, std::nullopt},
      {"yes", true, true, "0"},    {"yes", false, false, "yes"},
  };
  Key key("SOFTWARE\\Ovrak\\Kavrelo\\ServiceCommunication");
  for (const Case& c : cases) {
    // Deleting the file first keeps one case's value from carrying into the next.
    fs::remove(key.FilePath());
    if (c.stored) key.Write({{"Com", "ReloadUsers", *c.stored}});
    EXPECT_EQ(key.TestAndClear("Com", "ReloadUsers", c.absentIsSet), c.wasSet) << c.stored.value_or("(absent)");
    EXPECT_EQ(key.Read("Com", "ReloadUsers"), c.after) << c.stored.value_or("(absent)");
  }
}

// Two processes change one key at once; neither loses the other's changes.
TEST_F(RegistryTest, ConcurrentUpdatesFromTwoProcessesLoseNothing) {
  constexpr int kRounds = 300;
  Key key(kBaseKey);
  auto increment = [](const char* name) {
    Key k(kBaseKey);
    for (int i = 0; i < kRounds; ++i)
      k.Update([name](Values& v) {
        // A missing counter counts from 0; a counter that cannot be parsed drops far below 0, so
        // the final checks fail visibly.
        int n = ParseDecimal(v.Get("Counters", name).value_or("0")).value_or(-1000000);
        v.Set("Counters", name, std::to_string(n + 1));
      });
    return 0;
  };
  // Both processes add 300 to "Shared", so it reaches 600 only if each Update's read, change and
  // write runs without the other process in between.
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      increment("Child");
      increment("Shared");
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  increment("Parent");
  increment("Shared");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit code 0 means every one of the child's updates returned without an exception.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Values v = key.Read();
  EXPECT_EQ(v.Get("Counters", "Parent"), std::to_string(kRounds));
  EXPECT_EQ(v.Get("Counters", "Child"), std::to_string(kRounds));
  EXPECT_EQ(v.Get("Counters", "Shared"), std::to_string(2 * kRounds));
}

TEST_F(RegistryTest, AWriteIntoAReadOnlyFolderFailsAndLeavesTheFileIntact) {
  Key key(kBaseKey);
  key.Write({{"MailServer", "SmtpServerPort", "25"}});
  const std::string before = FileText(key.FilePath());
  // The folders can be entered and the lock file opened, but the key's folder
  // is read-only.
  for (fs::path folder = key.FilePath().parent_path(); folder != root_.parent_path(); folder = folder.parent_path())
    ::chmod(folder.c_str(), 0755);
  ::chmod(key.FilePath().parent_path().c_str(), 0555);
  ::chmod(key.FilePath().c_str(), 0644);
  ::chmod((key.FilePath().string() + ".lock").c_str(), 0666);
  // Root ignores modes, so there the write runs as nobody.
  const bool asRoot = ::geteuid() == 0;
  int code = InChild([asRoot] {
    // The group ids are dropped before the user ids, because a process that no longer runs as root
    // could not change its groups.
    if (asRoot && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) return 77;
    Key k(kBaseKey);
    // Reading must still work; 2 marks a failed read and 3 a write that succeeded where it should
    // not have.
    if (k.Read("MailServer", "SmtpServerPort") != "25") return 2;
    try {
      k.Write({{"MailServer", "SmtpServerPort", "2525"}});
    } catch (const StoreError&) {
      return 0;
    }
    return 3;
  });
  ASSERT_NE(code, 77) << "cannot drop privileges to nobody";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(FileText(key.FilePath()), before);
}

TEST_F(RegistryTest, AWriteThatFailsMidwayLeavesTheFileIntactAndNoTemporaryFile) {
  Key key(kBaseKey);
  key.Write({{"Messages", "MessageSignature", "short"}});
  const std::string before = FileText(key.FilePath());
  // A file-size limit makes the temporary file's write fail, for root too.
  int code = InChild([&key] {
    ::signal(SIGXFSZ, SIG_IGN);
    // 1024 bytes is far below the 100000-byte value, so writing the new file fails partway
    // through.
    rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 77;
    try {
      key.Write({{"Messages", "MessageSignature", std::string(100000, 'x')}});
    } catch (const StoreError&) {
      return 0;
    }
    return 3;
  });
  ASSERT_NE(code, 77);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(FileText(key.FilePath()), before);
  // No entry whose name contains ".tmp" may be left in the key's folder.
  for (const auto& entry : fs::directory_iterator(key.FilePath().parent_path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(RegistryTest, AFileInPlaceOfTheKeysFolderFailsWritesAndReadsAsEmpty) {
  fs::create_directories(root_ / "registry/SOFTWARE");
  // A plain file named "Ovrak" stands where a folder of the key's path must be.
  std::ofstream(root_ / "registry/SOFTWARE/Ovrak") << "not a folder";
  Key key(kBaseKey);
  EXPECT_THROW(key.Write({{"MailServer", "SmtpServerPort", "25"}}), StoreError);
  EXPECT_EQ(key.Read("MailServer", "SmtpServerPort"), std::nullopt);
  // The failed write must not have replaced or removed that file.
  EXPECT_EQ(FileText(root_ / "registry/SOFTWARE/Ovrak"), "not a folder");
}

}  // namespace
