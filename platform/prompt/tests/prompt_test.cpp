// Boxes without a desktop, and secrets asked through a password agent that
// the tests replace with small scripts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "Prompt.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using namespace platform::prompt;
using namespace std::chrono_literals;

namespace {

// Each test gets its own temporary folder, whose path dir_ takes, and a sink that records every
// report as a pair of text and level.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = [this](const std::string& text, int level) { reports_.emplace_back(text, level); };
  }
  // Removes the agent variable so the next test starts from the system default.
  void TearDown() override { unsetenv("KAVRELO_ASK_PASSWORD"); }

  // Makes an agent script with this body and points the variable at it.
  void Agent(const std::string& body) {
    auto path = dir_ / "agent";
    // The script runs under /bin/sh with the given body as its last line. Mode 0700 lets the
    // test's user run it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0700);
    setenv("KAVRELO_ASK_PASSWORD", path.c_str(), 1);
  }

  // Joins the report texts, one per line, so a search covers every report.
  std::string AllReports() const {
    std::string all;
    for (const auto& r : reports_) all += r.first + "\n";
    return all;
  }

  kavrelo::testing::TTempFolder folder_{"prompt"};
  fs::path dir_ = folder_.Path();
  std::vector<std::pair<std::string, int>> reports_;
  Sink sink_;
};

// The sink gets the text unchanged, while standard error gets CR and LF turned into spaces: "\r\n"
// becomes two spaces.
TEST_F(PromptTest, MessageGoesToTheSinkAndStandardError) {
  testing::internal::CaptureStderr();
  ShowMessage("Kavrelo", "The PIN code is incorrect.\r\nPlease wait while pending modem.", 1, sink_);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].first, "The PIN code is incorrect.\r\nPlease wait while pending modem.");
  EXPECT_EQ(reports_[0].second, 1);
  EXPECT_EQ(err, "Kavrelo: The PIN code is incorrect.  Please wait while pending modem.\n");
  // Passes nullptr to check that no sink at all does not throw.
  ShowMessage("Kavrelo", "no sink", 2, nullptr);  // an empty sink is allowed
}

// Under systemd standard error is a stream into the journal, where the
// sink's syslog record lands too: the box reaches the journal once, through
// the sink. Without a sink standard error stays its only way.
TEST_F(PromptTest, UnderTheJournalABoxWithASinkLeavesStandardErrorAlone) {
  testing::internal::CaptureStderr();
  struct stat err {};
  ASSERT_EQ(fstat(2, &err), 0);
  // Sets JOURNAL_STREAM to the device and inode of descriptor 2 itself, so the captured standard
  // error counts as the journal.
  const std::string stream = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  ShowMessage("Kavrelo", "once", 2, sink_);
  EXPECT_FALSE(AskYesNo("Kavrelo", "Go on?", false, sink_));
  // Without a sink, standard error stays the only output even under the journal, so this line is
  // written.
  ShowMessage("Kavrelo", "no sink", 2, nullptr);
  // Another stream (a program started from the unit, its error redirected).
  setenv("JOURNAL_STREAM", (std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino + 1)).c_str(), 1);
  ShowMessage("Kavrelo", "elsewhere", 2, sink_);
  unsetenv("JOURNAL_STREAM");
  const std::string written = testing::internal::GetCapturedStderr();
  // Only the box without a sink and the box on the other stream reach standard error.
  EXPECT_EQ(written, "Kavrelo: no sink\nKavrelo: elsewhere\n");
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[0].first, "once");
}

TEST_F(PromptTest, YesNoTakesTheAnswerThatGoesOn) {
  for (bool goOn : {true, false}) {
    reports_.clear();
    EXPECT_EQ(AskYesNo("Kavrelo", "Go on?", goOn, sink_), goOn);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].first.find(goOn ? "\"Yes\"" : "\"No\""), std::string::npos);
    EXPECT_EQ(reports_[0].second, 1);
  }
}

TEST_F(PromptTest, AgentIsTheVariableOrTheSystemDefault) {
  unsetenv("KAVRELO_ASK_PASSWORD");
  EXPECT_EQ(PasswordAgent(), "systemd-ask-password");
  setenv("KAVRELO_ASK_PASSWORD", "", 1);
  EXPECT_EQ(PasswordAgent(), "systemd-ask-password");
  setenv("KAVRELO_ASK_PASSWORD", "/opt/agent", 1);
  EXPECT_EQ(PasswordAgent(), "/opt/agent");
}

TEST_F(PromptTest, AnswersAndCancels) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> answer;
  } cases[] = {
      {"line", "echo 4711", "4711"},
      {"crlf", "printf '12345678\\r\\n'", "12345678"},
      {"no line end", "printf 9876", "9876"},
      {"first line only", "printf '1111\\n2222\\n'", "1111"},
      {"empty answer", "exit 0", ""},
      {"non-zero exit", "echo 4711; exit 1", std::nullopt},
      {"killed", "echo 4711; kill -9 $$", std::nullopt},
      {"helper keeps the pipe", "echo 4711; sleep 30 2>/dev/null &", "4711"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    Agent(c.body);
    auto answer = AskSecret("PIN", "Enter PIN code", 20s, sink_);
    EXPECT_EQ(answer, c.answer);
    if (answer && !answer->empty()) {
      // The secret must not appear in any report.
      EXPECT_EQ(AllReports().find(*answer), std::string::npos) << AllReports();
    }
    // Every answer that is nullopt must leave a report that holds "cancelled".
    if (!c.answer) {
      EXPECT_NE(AllReports().find("cancelled"), std::string::npos);
    }
  }
}

TEST_F(PromptTest, AgentThatNeverAnswersIsCancelledAtTheTimeout) {
  // Sends the script's standard error away, so nothing it writes when it is ended reaches the
  // test's output.
  Agent("exec 2>/dev/null; sleep 30; echo 4711");
  EXPECT_EQ(AskSecret("PIN", "Enter PIN code", 100ms, sink_), std::nullopt);
  EXPECT_NE(AllReports().find("no answer"), std::string::npos) << AllReports();
}

// An agent cut off, at the time-out or by a cancel from another thread, is
// ended with the processes it started.
TEST_F(PromptTest, AnAgentCutOffIsEndedWithWhatItStarted) {
  for (bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancelled" : "timed out");
    reports_.clear();
    const fs::path pidFile = dir_ / "sleep.pid";
    fs::remove(pidFile);
    // The sleep's pid goes to a temporary file that mv then puts in place, so the canceller and
    // the later read only ever see a complete pid.
    Agent("sleep 300 & echo $! > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() + ".tmp' '" +
          pidFile.string() + "'; wait");
    TCancel cancel;
    std::thread canceller;
    if (byCancel) {
      // Cancels only once the pid file exists, so the agent has started its sleep before the
      // question is withdrawn.
      canceller = std::thread([&] {
        while (!fs::exists(pidFile)) std::this_thread::sleep_for(10ms);
        cancel.Cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    // The cancel case gets 120 s so that only the cancel, and not the timeout, can end it.
    EXPECT_EQ(AskSecret("PIN", "Enter PIN code", byCancel ? 120s : 300ms, sink_, &cancel), std::nullopt);
    if (canceller.joinable()) canceller.join();
    // Checks that AskSecret returned long before the 300 s sleep would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_NE(AllReports().find(byCancel ? "withdrawn" : "no answer"), std::string::npos) << AllReports();
    pid_t sleeper = 0;
    std::ifstream(pidFile) >> sleeper;
    ASSERT_GT(sleeper, 0);
    std::string state;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
      std::string line;
      // The state letter comes two characters after the last ")" of /proc/<pid>/stat, because the
      // command name in parentheses may hold spaces. A file that cannot be read counts as "gone".
      state = std::getline(stat, line) ? line.substr(line.rfind(')') + 2, 1) : "gone";
      if (state == "gone" || state == "Z") break;
    }
    // A zombie counts as ended, since its parent may not have reaped it yet.
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
    // Once cancelled, the next question is cancelled before it is asked.
    if (byCancel) {
      // The TCancel is still cancelled, so this question ends before any agent runs. Only after
      // Reset does the next one get an answer.
      EXPECT_EQ(AskSecret("PIN", "Enter PIN code", 5s, sink_, &cancel), std::nullopt);
      cancel.Reset();
      Agent("echo 4711");
      EXPECT_EQ(AskSecret("PIN", "Enter PIN code", 5s, sink_, &cancel), "4711");
    }
  }
}

TEST_F(PromptTest, MissingAgentIsCancelledAndReported) {
  // Points the variable at a file that does not exist, so starting the agent fails.
  setenv("KAVRELO_ASK_PASSWORD", (dir_ / "no-such-agent").c_str(), 1);
  EXPECT_EQ(AskSecret("PIN", "Enter PIN code", 5s, sink_), std::nullopt);
  ASSERT_FALSE(reports_.empty());
  EXPECT_NE(reports_.back().first.find("cannot start"), std::string::npos);
}

TEST_F(PromptTest, TextReachesTheAgentAsOneArgumentNeverThroughAShell) {
  auto out = dir_ / "args";
  Agent("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out.string() + "'; done; echo 1");
  // Puts shell metacharacters, command substitutions and a touch command into the text. A shell
  // would run them; the argument vector passes them as one literal argument.
  const std::string text = "PIN; touch " + (dir_ / "pwned").string() + " $(id) `id`";
  ASSERT_EQ(AskSecret("Kavrelo - PIN Code Requred", text, 5s, sink_), "1");
  std::ifstream in(out);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // The timeout of 5 s arrives as "--timeout=5", and the caption is passed as it is after
  // "kavrelo:".
  EXPECT_EQ(args, (std::vector<std::string>{"--timeout=5", "--id=kavrelo:Kavrelo - PIN Code Requred", text}));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

}  // namespace
