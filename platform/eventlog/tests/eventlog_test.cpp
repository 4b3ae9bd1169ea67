/*
 * Tests the level mapping and the syslog path of the event log. The fixture installs a sink that
 * appends every record to records, so a test sees exactly what WriteEvent delivered, and TearDown
 * installs an empty sink so later tests write to syslog again.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "EventLog.h"

using platform::eventlog::TEventType;

namespace {

struct Recorded {
  TEventType type;
  std::string text;
};

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::eventlog::SetEventSink(
        [this](TEventType type, const std::string& text) { records.push_back({type, text}); });
  }
  void TearDown() override { platform::eventlog::SetEventSink({}); }
  std::vector<Recorded> records;
};

}  // namespace

// Each service level gives the record type of its table; level 4 gives none.
TEST_F(EventLogTest, LogEventMapsLevels) {
  const std::pair<int, TEventType> cases[] = {
      {0, TEventType::Information}, {1, TEventType::Warning}, {2, TEventType::Error},
      {3, TEventType::Error},       {-1, TEventType::Error},  {99, TEventType::Error},
  };
  for (const auto& [level, type] : cases) {
    records.clear();
    // The text carries CR LF to show it reaches the sink unchanged, not split into lines.
    platform::eventlog::LogEvent("text\r\nsecond line", level);
    ASSERT_EQ(records.size(), 1u) << level;
    EXPECT_EQ(records[0].type, type) << level;
    EXPECT_EQ(records[0].text, "text\r\nsecond line");
  }
  records.clear();
  platform::eventlog::LogEvent("modem detail", 4);
  EXPECT_TRUE(records.empty());
}

TEST(EventLog, TypesMapToSyslogPriorities) {
  EXPECT_EQ(platform::eventlog::SyslogPriority(TEventType::Information), LOG_INFO);
  EXPECT_EQ(platform::eventlog::SyslogPriority(TEventType::Warning), LOG_WARNING);
  EXPECT_EQ(platform::eventlog::SyslogPriority(TEventType::Error), LOG_ERR);
}

// Without a sink the record goes to syslog; with no syslog daemon listening
// that must still return quietly.
TEST(EventLog, WritesToSyslogWithoutSink) {
  // Clears any sink an earlier test may have left, so the record takes the syslog path.
  platform::eventlog::SetEventSink({});
  platform::eventlog::WriteEvent(TEventType::Information, "Kavrelo event log test record");
  SUCCEED();
}
