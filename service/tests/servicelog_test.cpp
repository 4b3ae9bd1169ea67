#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventLog.h"
#include "LocalTime.h"
#include "SmallDisk.h"
#include "uLogFile.h"
#include "uServiceLog.h"

namespace fs = std::filesystem;
using platform::eventlog::TEventType;

namespace {

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// No file of this process may grow while it lives: every write to the log
// fails as on a full disk (EFBIG), and nothing else in the test writes files.
class TNoRoom {
 public:
  TNoRoom() {
    FSignal = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &FLimit);
    rlimit none = FLimit;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~TNoRoom() {
    ::setrlimit(RLIMIT_FSIZE, &FLimit);
    std::signal(SIGXFSZ, FSignal);
  }
  TNoRoom(const TNoRoom&) = delete;
  TNoRoom& operator=(const TNoRoom&) = delete;

 private:
  rlimit FLimit{};
  void (*FSignal)(int) = nullptr;
};

struct Event {
  TEventType type;
  std::string text;
  bool operator==(const Event&) const = default;
};

// A log in its own folder, with a clock the test sets and the event log
// caught by a sink; error boxes are recorded.
class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavrelo-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    settings.LogToFile = true;
    settings.LogFilePath = dir.string() + "/";
    now = LocalTime(2024, 5, 1, 10, 0, 0);
    platform::eventlog::SetEventSink([this](TEventType type, const std::string& text) {
      std::lock_guard<std::mutex> guard(eventLock);
      events.push_back({type, text});
    });
    log = std::make_unique<TServiceLog>(
        settings, [this](const std::string& text) { boxes.push_back(text); }, [this] { return now.load(); });
  }
  void TearDown() override {
    log.reset();
    platform::eventlog::SetEventSink({});
    fs::remove_all(dir);
  }

  fs::path LogPath() const { return dir / "KavreloLog.txt"; }
  std::vector<TLogEntry> Entries(const fs::path& path) {
    const std::string bytes = ReadBytes(path);
    const TLogParseResult parsed = ParseLogEntries(bytes);
    EXPECT_FALSE(parsed.Malformed) << path;
    EXPECT_EQ(parsed.End + (bytes.empty() ? 0 : 4), bytes.size()) << path;  // nothing torn
    return parsed.Entries;
  }
  std::vector<std::string> Messages(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& e : Entries(path)) out.push_back(e.Message);
    return out;
  }

  fs::path dir;
  TSettings settings;
  std::atomic<std::time_t> now{0};
  std::mutex eventLock;
  std::vector<Event> events;
  std::vector<std::string> boxes;
  std::unique_ptr<TServiceLog> log;
};

}  // namespace

// Entries are appended to the file, each read back whole; level 4 stands as 0;
// line breaks and framing bytes inside fields never shift the fields.
TEST_F(ServiceLogTest, WritesEntriesTheConsoleCanRead) {
  ASSERT_TRUE(log->OpenLogFile());
  EXPECT_EQ(log->LogFileName(), LogPath().string());
  log->Log("Kavrelo Service started", 0);
  log->Log("Modem: detail", 4, "AT+CSQ\r\n+CSQ: 20,99\r\nOK");
  log->Log("forged \x03\r\n\x02" "2\x03", 2, "details \x02 with stx");
  log->Log("odd level", 9, "");

  const auto entries = Entries(LogPath());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].TimeText, "2024-05-01 10:00:00");
  EXPECT_EQ(entries[0].Level, 0);
  EXPECT_EQ(entries[0].Details, "No details");
  EXPECT_EQ(entries[1].Level, 0);
  EXPECT_EQ(entries[1].Details, "AT+CSQ\r\n+CSQ: 20,99\r\nOK");
  EXPECT_EQ(entries[2].Level, 2);
  EXPECT_EQ(entries[2].Message, "forged \u2403\r\n\u24022\u2403");
  EXPECT_EQ(entries[2].Details, "details \u2402 with stx");
  EXPECT_EQ(entries[3].Level, 9);
  EXPECT_TRUE(boxes.empty());

  // A second open (a new run) appends to what is there.
  TServiceLog again(settings, {}, [this] { return now.load(); });
  ASSERT_TRUE(again.OpenLogFile());
  again.Log("next run", 0);
  EXPECT_EQ(Entries(LogPath()).size(), 5u);
}

// The administrators' group reads the log (the console's log page), also when
// the service runs with a strict umask; a new file after a rotation or a
// clearing is made the same way.
TEST_F(ServiceLogTest, TheFileIsGroupReadableWhateverTheUmask) {
  const mode_t previous = ::umask(077);
  const auto mode = [this] {
    struct stat st {};
    EXPECT_EQ(::stat(LogPath().c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(log->OpenLogFile());
  EXPECT_EQ(mode(), 0640u);
  now = LocalTime(2024, 5, 2, 10, 0, 0);
  log->RotateLogFile();
  log->Log("after the rotation", 0);
  EXPECT_EQ(mode(), 0640u);
  log->ClearLogFile();
  EXPECT_EQ(mode(), 0640u);
  ::umask(previous);
}

// The file cannot be opened: OpenLogFile says so. With file logging off it
// succeeds and touches nothing.
TEST_F(ServiceLogTest, OpenFailsWhereNoFileCanBe) {
  settings.LogFilePath = (dir / "no-such-folder").string();
  EXPECT_FALSE(log->OpenLogFile());
  std::ofstream(dir / "a-file") << "x";
  settings.LogFilePath = (dir / "a-file").string();
  EXPECT_FALSE(log->OpenLogFile());
  settings.LogToFile = false;
  EXPECT_TRUE(log->OpenLogFile());
  EXPECT_FALSE(fs::exists(dir / "a-file" / "KavreloLog.txt"));
}

// Why the file cannot be opened: the file's name and the system's reason.
TEST_F(ServiceLogTest, AFailedOpenNamesTheFileAndTheReason) {
  settings.LogFilePath = (dir / "no-such-folder").string();
  ASSERT_FALSE(log->OpenLogFile());
  EXPECT_EQ(log->OpenFailure(), (dir / "no-such-folder" / "KavreloLog.txt").string() + ": No such file or directory");
  std::ofstream(dir / "a-file") << "x";
  settings.LogFilePath = (dir / "a-file").string();
  ASSERT_FALSE(log->OpenLogFile());
  EXPECT_EQ(log->OpenFailure(), (dir / "a-file" / "KavreloLog.txt").string() + ": Not a directory");
  settings.LogFilePath = dir.string();
  ASSERT_TRUE(log->OpenLogFile());
  EXPECT_EQ(log->OpenFailure(), "");
}

// With no folder set, the log goes to the root's log/ folder, which the log
// makes as the run/ folder is made: 0770, keeping the root's group through
// the set-group-id bit. A folder named in the settings is never made.
TEST_F(ServiceLogTest, TheDefaultFolderIsTheRootsLogFolderAndIsMade) {
  const fs::path root = dir / "root";
  ASSERT_TRUE(fs::create_directory(root));
  ASSERT_EQ(::chmod(root.c_str(), 02770), 0);
  ::setenv("KAVRELO_ROOT", root.c_str(), 1);
  const mode_t previous = ::umask(077);
  settings.LogFilePath = "";
  const bool opened = log->OpenLogFile();
  settings.LogFilePath = (root / "log").string() + "/";
  const bool reopened = log->OpenLogFile();
  log->Log("found", 0);
  settings.LogFilePath = (dir / "not-made").string() + "/";
  const bool elsewhere = log->OpenLogFile();
  ::umask(previous);
  ::unsetenv("KAVRELO_ROOT");
  EXPECT_TRUE(opened) << log->OpenFailure();
  EXPECT_TRUE(reopened);
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(fs::exists(dir / "not-made"));
  struct stat made {};
  ASSERT_EQ(::stat((root / "log").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 02770u);
  EXPECT_EQ(Messages(root / "log" / "KavreloLog.txt"), std::vector<std::string>{"found"});
}

// An error the file cannot take (a full disk) still reaches the event log,
// also with the event log switched off: each kind once, then, while it
// repeats, with a count at most once a minute, and a last count once the file
// takes entries again. Information and warnings the file loses stay lost.
TEST_F(ServiceLogTest, ErrorsTheFileCannotTakeReachTheEventLogOncePerKindThenCounted) {
  std::optional<TNoRoom> full(std::in_place);
  ASSERT_TRUE(log->OpenLogFile());
  log->Log("Kavrelo Service started", 0);
  events.clear();  // the write-failure box's own record, made by the box in the service
  for (int i = 0; i < 100; ++i) log->Log("Database: Critical error", 2, "[SQLite]database or disk is full (13)");
  log->Log("Mail refused", 1, "451");
  log->Log("Modem: lost", 2, "hang-up");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Event{TEventType::Error,
                              "Unable to write to logfile\r\nFollowing message could not be written:\r\n"
                              "Database: Critical error\r\nMessage details:\r\n[SQLite]database or disk is full (13)"}));
  EXPECT_EQ(events[1].text.find("Unable to write to logfile\r\nFollowing message could not be written:\r\nModem: lost"),
            0u);
  // A minute after the first record the same kind is written again, with the
  // number of entries lost since without a record.
  now = now + 60;
  log->Log("Database: Critical error", 2, "[SQLite]database or disk is full (13)");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[2].text.find("Database: Critical error"), std::string::npos);
  EXPECT_NE(events[2].text.find("99 more like it could not be written since the last record"), std::string::npos)
      << events[2].text;
  log->Log("Database: Critical error", 2, "[SQLite]database or disk is full (13)");
  log->Log("Database: Critical error", 2, "[SQLite]database or disk is full (13)");
  EXPECT_EQ(events.size(), 3u);
  // Space again: the counts not yet told are told, and the file goes on.
  full.reset();
  fs::remove(LogPath());
  log->Log("Kavrelo Service running", 0);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events[3].text.find("2 more like it could not be written"), std::string::npos) << events[3].text;
  EXPECT_EQ(Messages(LogPath()), std::vector<std::string>{"Kavrelo Service running"});
  // A later outage starts afresh.
  fs::remove(LogPath());
  full.emplace();
  log->Log("Database: Critical error", 2, "again");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_NE(events[4].text.find("again"), std::string::npos);
}

// A link planted at the log's name (its folder is the administrators' to
// write) is never written through: the entries that cannot be written reach
// the event log, and the file the link names stays as it was.
TEST_F(ServiceLogTest, ALinkAtTheLogsNameIsNotFollowed) {
  const fs::path target = dir / "precious";
  std::ofstream(target) << "precious\n";
  ASSERT_TRUE(log->OpenLogFile());
  log->Log("before", 0);
  fs::remove(LogPath());
  fs::create_symlink(target, LogPath());
  events.clear();
  log->Log("Modem: lost", 2, "hang-up");
  EXPECT_EQ(ReadBytes(target), "precious\n");
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events[0].text.find("Modem: lost"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(LogPath()));
}

// With the event log on, the entries reach it as ever: nothing is added for
// the lost ones, so no error is there twice.
TEST_F(ServiceLogTest, ErrorsTheFileCannotTakeAreNotDoubledWhenTheEventLogIsOn) {
  TNoRoom full;
  settings.LogToEventLog = true;
  ASSERT_TRUE(log->OpenLogFile());
  log->SetOnLog(platform::eventlog::LogEvent);
  log->Log("first", 0);
  events.clear();
  log->Log("Database: Critical error", 2, "full");
  log->Log("Database: Critical error", 2, "full");
  int bare = 0;
  for (const Event& e : events) bare += e.text == "Database: Critical error";
  EXPECT_EQ(bare, 2);
  EXPECT_EQ(events.size(), 4u);  // each: the record with its details, then the bare message
}

// Nothing reaches the event log before the writer is assigned (a start that
// has not yet succeeded); afterwards both logs on give two records per entry,
// level 4 none, and the file logs each entry once.
TEST_F(ServiceLogTest, EventLogRulesWithBothLogs) {
  settings.LogToEventLog = true;
  ASSERT_TRUE(log->OpenLogFile());
  log->Log("during start", 0);
  EXPECT_TRUE(events.empty());

  log->SetOnLog(platform::eventlog::LogEvent);
  log->Log("info", 0, "d0");
  log->Log("modem", 4, "d4");
  log->Log("warn", 1, "d1");
  log->Log("error", 2);
  log->Log("other", 3, "d3");
  const std::vector<Event> expected = {
      {TEventType::Information, "\r\nMessage:\r\ninfo\r\nDetails:\r\nd0"},
      {TEventType::Information, "info"},
      {TEventType::Warning, "\r\nMessage:\r\nwarn\r\nDetails:\r\nd1"},
      {TEventType::Warning, "warn"},
      {TEventType::Error, "\r\nMessage:\r\nerror\r\nDetails:\r\nNo details"},
      {TEventType::Error, "error"},
      {TEventType::Error, "\r\nMessage:\r\nother\r\nDetails:\r\nd3"},
      {TEventType::Error, "other"},
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(Messages(LogPath()), (std::vector<std::string>{"during start", "info", "modem", "warn", "error", "other"}));
}

// With only the event log on: one bare record per entry of level 0, 1 or 2,
// none for level 4, and no file anywhere.
TEST_F(ServiceLogTest, EventLogAloneGivesOneRecordPerEntry) {
  settings.LogToFile = false;
  settings.LogToEventLog = true;
  EXPECT_TRUE(log->OpenLogFile());
  log->Log("during start", 0);
  log->SetOnLog(platform::eventlog::LogEvent);
  log->Log("a", 0);
  log->Log("b", 4);
  log->Log("c", 1, "details are not in the record");
  log->Log("d", 2);
  EXPECT_EQ(events, (std::vector<Event>{{TEventType::Information, "a"},
                                        {TEventType::Warning, "c"},
                                        {TEventType::Error, "d"}}));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(boxes.empty());
}

// A failed write shows the box and writes the event-log record once per run;
// later failures are silent. Each entry's bare record still goes out.
TEST_F(ServiceLogTest, WriteFailureIsReportedOnce) {
  TNoRoom full;
  settings.LogToEventLog = true;
  ASSERT_TRUE(log->OpenLogFile());
  log->SetOnLog(platform::eventlog::LogEvent);
  log->Log("first", 1, "d1");
  log->Log("second", 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Kavrelo was unable to write to the log file.\r\n\r\nLocation: " + settings.LogFilePath +
                          "\r\nFilename: KavreloLog.txt\r\nReason: File too large\r\n\r\n"
                          "Hint: Make sure that the file may grow: it has reached the size the system allows for it.\r\n"
                          "The following message could not be written:\r\nfirst\r\n"
                          "With the following details:\r\nd1");
  const std::vector<Event> expected = {
      {TEventType::Warning, "\r\nMessage:\r\nfirst\r\nDetails:\r\nd1"},
      {TEventType::Error,
       "Unable to write to logfile\r\nFollowing message could not be written:\r\nfirst\r\nMessage details:\r\nd1"},
      {TEventType::Warning, "first"},
      {TEventType::Information, "\r\nMessage:\r\nsecond\r\nDetails:\r\nNo details"},
      {TEventType::Information, "second"},
  };
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(log->LogWriteFailed());
}

// On a full disk the entry names the system's reason and points at the disk,
// not at permissions or another program.
TEST_F(ServiceLogTest, AFullDiskIsNamedAsTheReason) {
  if (const std::string why = kavrelo::testing::TSmallDisk::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kavrelo::testing::TSmallDisk disk("servicelog-disk", 256);
  settings.LogFilePath = disk.Path().string() + "/";
  ASSERT_TRUE(log->OpenLogFile());
  log->Log("Kavrelo Service started", 0);
  disk.Fill();
  // More than the room left in the file's last page.
  log->Log("Database: Critical error", 2, "[SQLite]database or disk is full (13)\r\n" + std::string(8192, '.'));
  ASSERT_EQ(boxes.size(), 1u);
  const std::string& box = boxes[0];
  EXPECT_EQ(box.find("Kavrelo was unable to write to the log file.\r\n\r\nLocation: " + settings.LogFilePath +
                     "\r\nFilename: KavreloLog.txt\r\nReason: No space left on device\r\n\r\n"
                     "Hint: Make sure that the disk holding the location has free space, or name another location.\r\n"
                     "The following message could not be written:\r\nDatabase: Critical error\r\n"),
            0u)
      << box;
  EXPECT_EQ(box.find("write permissions"), std::string::npos) << box;
  EXPECT_EQ(box.find("other aplication"), std::string::npos) << box;
  // Room again: the file takes entries as before.
  disk.Free();
  log->Log("Kavrelo Service running", 0);
  const std::vector<std::string> messages = Messages(settings.LogFilePath + "KavreloLog.txt");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Kavrelo Service running");
}

// With no folder set the entry names the folder in use, and a link at the
// file's name is named as the reason.
TEST_F(ServiceLogTest, TheEntryNamesTheFolderInUseAndALinkAsTheReason) {
  const fs::path root = dir / "root";
  ASSERT_TRUE(fs::create_directory(root));
  ::setenv("KAVRELO_ROOT", root.c_str(), 1);
  settings.LogFilePath = "";
  const bool opened = log->OpenLogFile();
  log->Log("before", 0);
  fs::remove(root / "log" / "KavreloLog.txt");
  fs::create_symlink(dir / "elsewhere", root / "log" / "KavreloLog.txt");
  log->Log("Modem: lost", 2, "hang-up");
  ::unsetenv("KAVRELO_ROOT");
  ASSERT_TRUE(opened) << log->OpenFailure();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].find("Kavrelo was unable to write to the log file.\r\n\r\nLocation: " + (root / "log").string() +
                          "/\r\nFilename: KavreloLog.txt\r\nReason: " + std::strerror(ELOOP) +
                          "\r\n\r\nHint: Make sure that the file's name is not a symbolic link"),
            0u)
      << boxes[0];
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// The error box may itself log (a headless box goes to the log): no deadlock,
// no second box.
TEST_F(ServiceLogTest, ErrorBoxThatLogsDoesNotRecurse) {
  TNoRoom full;
  int shown = 0;
  TServiceLog* self = nullptr;
  TServiceLog boxLogs(
      settings,
      [&](const std::string& text) {
        ++shown;
        self->Log(text, 2);
      },
      [this] { return now.load(); });
  self = &boxLogs;
  ASSERT_TRUE(boxLogs.OpenLogFile());
  boxLogs.Log("lost", 0);
  boxLogs.Log("lost too", 0);
  EXPECT_EQ(shown, 1);
}

// The file opened before midnight rotates at the first check after it, not
// before; with ChangeLogFile the old file is kept under the rotation's date.
TEST_F(ServiceLogTest, RotatesAtDayChange) {
  settings.ChangeLogFile = true;
  now = LocalTime(2024, 5, 1, 23, 58, 0);
  ASSERT_TRUE(log->OpenLogFile());
  log->Log("before midnight", 0);
  now = LocalTime(2024, 5, 1, 23, 59, 59);
  EXPECT_FALSE(log->LogDayChanged());
  now = LocalTime(2024, 5, 2, 0, 0, 0);
  EXPECT_TRUE(log->LogDayChanged());
  log->RotateLogFile();
  EXPECT_FALSE(log->LogDayChanged());
  EXPECT_EQ(log->LogDate(), now.load());
  log->Log("at midnight", 0);

  EXPECT_EQ(Messages(dir / "KavreloLog 2024-05-02.txt"), std::vector<std::string>{"before midnight"});
  const auto entries = Entries(LogPath());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].TimeText, "2024-05-02");
}

// Without ChangeLogFile the old file is deleted; with it, an existing dated
// file is never overwritten.
TEST_F(ServiceLogTest, RotationDeletesOrKeepsWithoutOverwriting) {
  ASSERT_TRUE(log->OpenLogFile());
  log->Log("one", 0);
  log->RotateLogFile();
  EXPECT_EQ(Messages(LogPath()), std::vector<std::string>{});
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  settings.ChangeLogFile = true;
  std::ofstream(dir / "KavreloLog 2024-05-01.txt") << "kept";
  log->Log("two", 0);
  log->RotateLogFile();
  log->Log("three", 0);
  log->RotateLogFile();
  EXPECT_EQ(ReadBytes(dir / "KavreloLog 2024-05-01.txt"), "kept");
  EXPECT_EQ(Messages(dir / "KavreloLog 2024-05-01 (2).txt"), std::vector<std::string>{"two"});
  EXPECT_EQ(Messages(dir / "KavreloLog 2024-05-01 (3).txt"), std::vector<std::string>{"three"});
}

// Clearing empties the file and keeps the log date.
TEST_F(ServiceLogTest, ClearStartsAnEmptyFile) {
  ASSERT_TRUE(log->OpenLogFile());
  const std::time_t opened = log->LogDate();
  log->Log("old", 0);
  now = now + 3600;
  log->ClearLogFile();
  EXPECT_EQ(ReadBytes(LogPath()), "");
  log->Log("new", 0);
  EXPECT_EQ(Messages(LogPath()), std::vector<std::string>{"new"});
  EXPECT_EQ(log->LogDate(), opened);
}

// With file logging off, clearing and rotating leave every file untouched.
TEST_F(ServiceLogTest, FileLoggingOffTouchesNoFile) {
  ASSERT_TRUE(log->OpenLogFile());
  log->Log("keep me", 0);
  const std::string before = ReadBytes(LogPath());
  settings.LogToFile = false;
  settings.ChangeLogFile = true;
  log->ClearLogFile();
  log->RotateLogFile();
  log->Log("not written", 0);
  EXPECT_EQ(ReadBytes(LogPath()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Deleted, moved away or replaced under the writer: the next entry goes to a
// file at the configured name, never into the lost one.
TEST_F(ServiceLogTest, FollowsFileDeletedOrReplacedUnderIt) {
  ASSERT_TRUE(log->OpenLogFile());
  log->Log("first", 0);
  fs::remove(LogPath());
  log->Log("after delete", 0);
  EXPECT_EQ(Messages(LogPath()), std::vector<std::string>{"after delete"});

  fs::rename(LogPath(), dir / "moved.txt");
  log->Log("after move", 0);
  EXPECT_EQ(Messages(dir / "moved.txt"), std::vector<std::string>{"after delete"});
  EXPECT_EQ(Messages(LogPath()), std::vector<std::string>{"after move"});

  const std::string other = LogEntryText(now, 1, "someone else's", "x");
  std::ofstream(dir / "replacement") << other;
  fs::rename(dir / "replacement", LogPath());
  log->Log("after replace", 0);
  EXPECT_EQ(Messages(LogPath()), (std::vector<std::string>{"someone else's", "after replace"}));
  EXPECT_TRUE(boxes.empty());
}

namespace {

// Closing the file reports a failure (as a close can on a network file system).
class TFailingCloseLog : public TServiceLog {
 public:
  using TServiceLog::TServiceLog;
  int closes = 0;

 protected:
  bool CloseLogHandle(int handle) override {
    ++closes;
    TServiceLog::CloseLogHandle(handle);
    return false;
  }
};

}  // namespace

// A close that fails still lets rotation and clearing reopen the file.
TEST_F(ServiceLogTest, FailedCloseStillReopens) {
  settings.ChangeLogFile = true;
  TFailingCloseLog failing(settings, [this](const std::string& t) { boxes.push_back(t); },
                           [this] { return now.load(); });
  ASSERT_TRUE(failing.OpenLogFile());
  failing.Log("one", 0);
  failing.RotateLogFile();
  failing.Log("two", 0);
  failing.ClearLogFile();
  failing.Log("three", 0);
  EXPECT_EQ(failing.closes, 2);
  EXPECT_EQ(Messages(dir / "KavreloLog 2024-05-01.txt"), std::vector<std::string>{"one"});
  EXPECT_EQ(Messages(LogPath()), std::vector<std::string>{"three"});
  EXPECT_FALSE(failing.CloseLogFile());
  EXPECT_TRUE(boxes.empty());
}

// After the stop sequence closed the file, an entry is not written (it is
// reported as a failed write) and no file is reopened.
TEST_F(ServiceLogTest, ClosedLogStaysClosed) {
  ASSERT_TRUE(log->OpenLogFile());
  log->Log("Kavrelo Service stopped", 0);
  EXPECT_TRUE(log->CloseLogFile());
  fs::remove(LogPath());
  log->Log("late", 0);
  EXPECT_FALSE(fs::exists(LogPath()));
  EXPECT_EQ(boxes.size(), 1u);
}

// Eight writers while another thread rotates: every entry lands whole, exactly
// once, in one of the files, in each writer's order.
TEST_F(ServiceLogTest, ConcurrentWritersAndRotation) {
  settings.ChangeLogFile = true;
  ASSERT_TRUE(log->OpenLogFile());
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t, &running] {
      const TLogProc proc = log->LogProc();
      for (int i = 0; i < kEntries; ++i) {
        proc("t" + std::to_string(t) + " " + std::to_string(i), i % 3, "line one\r\nline two " + std::to_string(i));
      }
      --running;
    });
  }
  std::thread rotator([this, &running] {
    for (int n = 0; n < 200 && running > 0; ++n) {
      log->RotateLogFile();
      std::this_thread::yield();
    }
  });
  for (auto& w : writers) w.join();
  rotator.join();

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    // Rotated files in the order they were made, the current file last.
    auto rank = [](const fs::path& p) {
      const std::string n = p.filename().string();
      if (n == "KavreloLog.txt") return 1000000;
      const auto open = n.find(" (");
      return open == std::string::npos ? 1 : std::stoi(n.substr(open + 2));
    };
    return rank(a) < rank(b);
  });
  std::map<int, int> next;
  int total = 0;
  for (const auto& f : files) {
    for (const auto& e : Entries(f)) {
      const auto blank = e.Message.find(' ');
      const int t = std::stoi(e.Message.substr(1, blank - 1));
      const int i = std::stoi(e.Message.substr(blank + 1));
      EXPECT_EQ(i, next[t]) << e.Message;
      next[t] = i + 1;
      EXPECT_EQ(e.Details, "line one\r\nline two " + std::to_string(i));
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kEntries);
  EXPECT_TRUE(boxes.empty());
}

// Eight writers while another thread rotates and clears: whatever survives is
// whole entries, none torn or interleaved, and no write ever fails.
TEST_F(ServiceLogTest, ConcurrentWritersRotationAndClearing) {
  settings.ChangeLogFile = false;
  ASSERT_TRUE(log->OpenLogFile());
  std::atomic<int> running{8};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([this, t, &running] {
      for (int i = 0; i < 300; ++i) log->Log("t" + std::to_string(t), 0, std::string(200, 'a' + t));
      --running;
    });
  }
  std::thread maintainer([this, &running] {
    for (int n = 0; running > 0; ++n) {
      if (n % 2) {
        log->ClearLogFile();
      } else {
        log->RotateLogFile();
      }
    }
  });
  for (auto& w : writers) w.join();
  maintainer.join();
  log->Log("last", 0);
  const auto entries = Entries(LogPath());
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    if (e.Message == "last") continue;
    EXPECT_EQ(e.Details, std::string(200, 'a' + (e.Message[1] - '0')));
  }
  EXPECT_EQ(entries.back().Message, "last");
  EXPECT_FALSE(log->LogWriteFailed());
}
