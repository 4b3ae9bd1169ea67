// The real KavreloService30 program and every file it keeps across runs
// under run/, and its log, when what stands there is not what it wrote: a
// link at the name or at the temporary name it writes afresh through, a
// folder, a last line cut short by a stop, garbage, or a record with values
// no run writes. For each: nothing is written through a link, nothing is
// sent that should not be, the sound records beside the damage still count,
// and one error entry names the file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RecordFile.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"

using namespace std::chrono_literals;
using servicetesting::Eventually;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;
namespace fs = std::filesystem;

namespace {

const std::string kSetAside = "Run files: A file kept across runs was damaged";
const std::string kJournalFailed = "The Kavrelo 3.0 service cannot keep its list of queued SMS, service is stopping";
const std::string kPrecious = "precious, not the service's\n";

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A record as the record file frames it.
std::string Framed(const std::string& record) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(platform::files::Crc32(record)));
  return std::string(crc) + " " + record + "\n";
}

std::string RecordFile(const std::vector<std::string>& records) {
  std::string text = "#kavrelo-records 1\n";
  for (const std::string& record : records) text += Framed(record);
  return text;
}

enum class TFault { LinkAtName, LinkAtNew, Folder, CutLastLine, Garbage, Absurd };

const char* FaultName(TFault fault) {
  switch (fault) {
    case TFault::LinkAtName: return "LinkAtTheName";
    case TFault::LinkAtNew: return "LinkAtNew";
    case TFault::Folder: return "AFolderInItsPlace";
    case TFault::CutLastLine: return "ACutLastLine";
    case TFault::Garbage: return "Garbage";
    case TFault::Absurd: return "AbsurdValues";
  }
  return "?";
}

class KeptFiles;

// One kept file: where it is, a sound record to keep beside the damage (and
// how to see that it still counted), a record with values no run writes (and
// how to see that it did nothing), and whether a file it cannot read at all
// refuses the start (only where going on would lose or replay what is owed).
struct TKeptFile {
  const char* Name;
  std::string File;  // below the root
  bool RefusesUnreadable = false;
  std::function<void(KeptFiles&)> Prepare;  // rows the records need
  std::string Sound;
  std::function<bool(KeptFiles&)> SoundCounted;
  std::string Absurd;
  std::function<bool(KeptFiles&)> AbsurdDidNothing;
};

struct TCase {
  TKeptFile Kept;
  TFault Fault;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Kept.Name << "/" << FaultName(c.Fault); }

class KeptFiles : public ::testing::TestWithParam<TCase> {
 protected:
  void SetUp() override {
    setenv("KAVRELO_CONTROL_PORT", std::to_string(FControlPort).c_str(), 1);
    setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "50", 1);
    FRig.WriteSettings(FSmtpPort);
  }
  void TearDown() override { unsetenv("KAVRELO_MODEM_WAIT_CYCLE_MS"); }

 public:
  fs::path Path(const std::string& file) const { return FRig.Root() / file; }
  // What was set aside beside the file.
  std::vector<fs::path> SetAside(const fs::path& file) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
      if (entry.path().filename().string().rfind(file.filename().string() + ".damaged-", 0) == 0)
        found.push_back(entry.path());
    return found;
  }

  TGatewayRig FRig;
  std::uint16_t FSmtpPort = servicetesting::FreePort();
  std::uint16_t FControlPort = servicetesting::FreePort();
};

TEST_P(KeptFiles, NothingIsFollowedLostOrSentAndTheFileIsNamed) {
  const TKeptFile& kept = GetParam().Kept;
  const TFault fault = GetParam().Fault;
  const fs::path file = Path(kept.File);
  const fs::path target = FRig.Root() / "precious";
  fs::create_directories(file.parent_path());
  std::ofstream(target, std::ios::binary) << kPrecious;
  if (kept.Prepare) kept.Prepare(*this);

  const std::string sound = kept.Sound.empty() ? "" : Framed(kept.Sound);
  std::string damaged;  // what must end up set aside
  switch (fault) {
    case TFault::LinkAtName: fs::create_symlink(target, file); break;
    case TFault::LinkAtNew:
      std::ofstream(file, std::ios::binary) << RecordFile({}) << sound;
      fs::create_symlink(target, file.string() + ".new");
      break;
    case TFault::Folder: fs::create_directory(file); break;
    case TFault::CutLastLine:
      damaged = Framed(kept.Sound.empty() ? "cut" : kept.Sound);
      damaged.resize(damaged.size() / 2);
      std::ofstream(file, std::ios::binary) << RecordFile({}) << sound << damaged;
      break;
    case TFault::Garbage:
      damaged = "\x01\x7f garbage of no form\n";
      std::ofstream(file, std::ios::binary) << RecordFile({}) << damaged << sound;
      break;
    case TFault::Absurd:
      damaged = Framed(kept.Absurd);
      std::ofstream(file, std::ios::binary) << RecordFile({}) << damaged << sound;
      break;
  }

  const bool unreadable = fault == TFault::LinkAtName || fault == TFault::Folder;
  if (unreadable && kept.RefusesUnreadable) {
    // Going on would lose or replay what the file holds: the start refuses,
    // names it, and leaves it as it stands.
    TServiceProcess refused;
    ASSERT_TRUE(refused.Started());
    const auto status = refused.ExitStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    const auto entry = FRig.LogEntry(kJournalFailed);
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->Details.find(file.string()), std::string::npos) << entry->Details;
    EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(ReadAll(target), kPrecious);
    return;
  }

  TServiceProcess service;
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Eventually([] { return servicetesting::StatusFileState() == platform::service::ssRunning; }, 30s));
  if (fault != TFault::LinkAtNew) {
    const auto entry = FRig.LogEntry(kSetAside + (unreadable ? ", the whole file was set aside" : ", 1 line was set aside"));
    ASSERT_TRUE(entry) << FRig.ReadLog();
    EXPECT_EQ(entry->Level, 2);
    EXPECT_NE(entry->Details.find("File: " + file.string()), std::string::npos) << entry->Details;
    const std::vector<fs::path> aside = SetAside(file);
    ASSERT_EQ(aside.size(), 1u);
    if (!damaged.empty()) {
      EXPECT_EQ(ReadAll(aside[0]), damaged);
    }
  }
  if (!kept.Sound.empty() && !unreadable) {
    EXPECT_TRUE(Eventually([&] { return kept.SoundCounted(*this); }));
  }
  if (fault == TFault::Absurd) {
    EXPECT_TRUE(kept.AbsurdDidNothing(*this));
  }
  // Written afresh at the start: a file of its own again, the link's target untouched.
  EXPECT_TRUE(Eventually([&] { return fs::is_regular_file(fs::symlink_status(file)); }));
  EXPECT_EQ(ReadAll(target), kPrecious);
  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
  EXPECT_EQ(ReadAll(target), kPrecious);
}

std::string SoundPdu() { return servicetesting::GatewayPdu("4790000071", "Sound"); }

std::string Length(const std::string& pdu) {
  return std::to_string((pdu.size() - servicetesting::kServiceCentrePart.size()) / 2);
}

std::vector<TKeptFile> KeptFileTable() {
  std::vector<TKeptFile> files;
  // The SMS handed to the modem and not yet answered.
  files.push_back({"SendJournal", "run/Kavrelo30.sends", true, {},
                   "Q 5 " + Length(SoundPdu()) + " " + SoundPdu(),
                   [](KeptFiles& t) {
                     const auto pdus = t.FRig.Modem().SentPdus();
                     return std::find(pdus.begin(), pdus.end(), SoundPdu()) != pdus.end();
                   },
                   // A length and a PDU far beyond any SMS.
                   "Q 105 100000 00" + std::string(200000, 'A'),
                   [](KeptFiles& t) { return t.FRig.Modem().CountCommands("AT+CMGS=100000") == 0; }});
  // The status changes the database has not taken.
  files.push_back({"StatusBacklog", "run/Kavrelo30.statuses", false,
                   [](KeptFiles& t) {
                     for (int id : {101, 102}) {
                       t.FRig.Execute("INSERT INTO OutgoingMessages (ID, MessageID, FromAddress, PhoneNumber, Body, "
                                      "Status) VALUES (?, ?, 'ann@example.org', '4790000072', 'x', 0)",
                                      {std::to_string(id), std::to_string(id)});
                     }
                   },
                   "K 101 -1 1", [](KeptFiles& t) { return t.FRig.StatusOf(101) == 1; },
                   // A status no run writes.
                   "K 102 42 9999999", [](KeptFiles& t) { return t.FRig.StatusOf(102) == 0; }});
  // The mails whose subject numbers got their SMS.
  files.push_back({"SentSubjects", "run/Kavrelo30.subjects", false, {}, "", {},
                   "1800000000 not-a-key", [](KeptFiles&) { return true; }});
  // The notices waiting for the mail server: a recipient holding a line
  // break would have the relay take a second one.
  files.push_back({"Outbox", "run/Kavrelo30.mails", false, {}, "", {},
                   "M 7 evil@example.org>\\r\\nRCPT TO:<victim@example.net>\tNotice\tBody",
                   [](KeptFiles&) { return true; }});
  // The read SMS on the SIM that are not the gateway's.
  files.push_back({"LeftAloneSms", "run/Kavrelo30.leftalone", false, {}, "", {},
                   "alone 99999999999 0791", [](KeptFiles&) { return true; }});
  return files;
}

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  for (const TKeptFile& kept : KeptFileTable())
    for (TFault fault : {TFault::LinkAtName, TFault::LinkAtNew, TFault::Folder, TFault::CutLastLine,
                         TFault::Garbage, TFault::Absurd})
      cases.push_back({kept, fault});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachFile, KeptFiles, ::testing::ValuesIn(Cases()), [](const auto& info) {
  return std::string(info.param.Kept.Name) + "_" + FaultName(info.param.Fault);
});

// The log: a link at its name is never written through; the entries it
// cannot take go to the system's log instead.
TEST(KeptLog, ALinkAtTheLogsNameIsNotWrittenThrough) {
  setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "50", 1);
  TGatewayRig rig;
  const std::uint16_t smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort);
  const fs::path target = rig.Root() / "precious";
  std::ofstream(target, std::ios::binary) << kPrecious;
  fs::create_directories(rig.LogFile().parent_path());
  fs::create_symlink(target, rig.LogFile());
  {
    TServiceProcess service;
    ASSERT_TRUE(service.Started());
    // Running, or stopped for the log it cannot open: the target is never written.
    EXPECT_TRUE(Eventually([&] {
      return servicetesting::StatusFileState() == platform::service::ssRunning || !service.Running();
    }, 30s));
    service.Terminate();
    service.ExitStatus();
  }
  EXPECT_EQ(ReadAll(target), kPrecious);
  EXPECT_TRUE(fs::is_symlink(rig.LogFile()));
  unsetenv("KAVRELO_MODEM_WAIT_CYCLE_MS");
}

// The list of queued SMS on a full disk, for as long as this lives: ENOSPC
// from a preloaded shim for its writes, from the first record that begins
// with From, while the flag file stands (Room removes it). Set before the
// service starts, undone after.
class TFullJournal {
 public:
  TFullJournal(const TGatewayRig& rig, const std::string& from) : FFlag(rig.Root() / "disk-full") {
    const char* const asan = std::getenv("ASAN_OPTIONS");
    FAsan = asan ? std::optional<std::string>(asan) : std::nullopt;
    const std::string before = FAsan.value_or("");
    // The shim comes before the sanitizer's runtime in a sanitizer build.
    setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", KAVRELO_FULL_DISK_SHIM, 1);
    setenv("KAVRELO_FULL_FILE", (rig.Root() / "run" / "Kavrelo30.sends").c_str(), 1);
    setenv("KAVRELO_FULL_FLAG", FFlag.c_str(), 1);
    setenv("KAVRELO_FULL_FROM", from.c_str(), 1);
  }
  ~TFullJournal() {
    for (const char* name : {"LD_PRELOAD", "KAVRELO_FULL_FILE", "KAVRELO_FULL_FLAG", "KAVRELO_FULL_FROM"})
      unsetenv(name);
    if (FAsan) setenv("ASAN_OPTIONS", FAsan->c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
  }
  TFullJournal(const TFullJournal&) = delete;
  TFullJournal& operator=(const TFullJournal&) = delete;
  void Full() const { std::ofstream(FFlag) << "full\n"; }
  void Room() const { fs::remove(FFlag); }

 private:
  fs::path FFlag;
  std::optional<std::string> FAsan;
};

// Starts the service; false, with the log, when it does not report running.
::testing::AssertionResult StartService(TGatewayRig& rig, std::unique_ptr<TServiceProcess>& service) {
  service = std::make_unique<TServiceProcess>();
  if (!service->Started()) return ::testing::AssertionFailure() << "not started";
  if (!Eventually([&] { return servicetesting::ReportsRunning(*service) || !service->Running(); }, 60s) ||
      !service->Running())
    return ::testing::AssertionFailure() << rig.ReadLog();
  return ::testing::AssertionSuccess();
}

// The disk fills at a mail's M, S or N record: the mail (to two numbers) is
// answered 451 only with none of its SMS gone to the modem, and its rows
// removed; its sender delivers it again on each 4xx, once more while the disk
// is still full, then once there is room. Each number gets its SMS once, its
// one row is sent, and the rows already in the tables (a received SMS and its
// forward, an earlier mail) are untouched. The next start sends nothing.
TEST(KeptJournal, AMailRefusedForAFullDiskSentNoneOfItsSms) {
  struct TCase {
    const char* From;
    const char* Refusal;  // the entry of the first refusal; the second is always for the journal not kept
  };
  const std::string notKept = "Mail: Mail refused, queued SMS cannot be kept";
  for (const TCase& each : {TCase{"M ", "Mail: Mail refused, queued SMS cannot be kept"},
                            TCase{"S ", "Mail: Mail refused, its SMS could not be kept for sending"},
                            TCase{"N ", "Mail: Mail refused, its handling could not be kept"}}) {
    const std::string from = each.From;
    SCOPED_TRACE("full from the mail's " + from + "record");
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
    setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "50", 1);
    TGatewayRig rig;
    const std::uint16_t smtpPort = servicetesting::FreePort();
    rig.WriteSettings(smtpPort);
    const TFullJournal disk(rig, from);
    auto sent = [&](const std::string& number) {
      int count = 0;
      for (const auto& submit : rig.Submits()) count += submit.Destination.find(number) != std::string::npos ? 1 : 0;
      return count;
    };
    std::unique_ptr<TServiceProcess> service;
    rig.AddUser(1, "*", "4792000409", "", true, false);
    ASSERT_TRUE(StartService(rig, service));
    // The rows before: a received SMS forwarded by SMS, and a mail sent.
    ASSERT_TRUE(rig.Modem().WaitForCommand("AT+CMGL=0", 1, 30s));
    rig.Modem().StoreMessage(servicetesting::DeliverPdu("4591000011", "forward me"));
    rig.Modem().AnnounceMessage(1);
    ASSERT_TRUE(rig.WaitForPdus(1));
    ASSERT_EQ(rig.SendMail(smtpPort, TGatewayRig::Mail("4792000408@localhost", "", "earlier"), "4792000408@localhost"),
              "0 ok");
    ASSERT_TRUE(Eventually([&] {
      const auto rows = rig.OutgoingRows();
      return rows.size() == 2 && rows[0].Status == 1 && rows[1].Status == 1;
    }, 60s)) << rig.ReadLog();
    const auto earlier = rig.OutgoingRows();

    disk.Full();
    const std::vector<std::string> to{"4792000404@localhost", "4792000405@localhost"};
    const std::string mail = TGatewayRig::Mail("4792000404@localhost, 4792000405@localhost", "", "once");
    const std::string first = rig.SendMailAs(smtpPort, mail, "ann@example.org", to);
    EXPECT_EQ(first.rfind("0 error 451", 0), 0u) << first;
    const std::string again = rig.SendMailAs(smtpPort, mail, "ann@example.org", to);
    EXPECT_EQ(again.rfind("0 error 451", 0), 0u) << again;
    disk.Room();
    EXPECT_EQ(rig.SendMailAs(smtpPort, mail, "ann@example.org", to), "0 ok") << rig.ReadLog();
    EXPECT_EQ(rig.Logged(notKept), each.Refusal == notKept ? 2 : 1) << rig.ReadLog();
    const auto refusal = rig.LogEntry(each.Refusal);
    ASSERT_TRUE(refusal) << rig.ReadLog();
    if (each.Refusal != notKept) {
      EXPECT_NE(refusal->Details.find("None of its SMS was sent; its rows were removed."), std::string::npos)
          << refusal->Details;
    }
    // Every row answered (a second set of rows would be too).
    ASSERT_TRUE(Eventually([&] {
      int answered = 0;
      const auto rows = rig.OutgoingRows();
      for (const auto& row : rows) answered += row.Status == 1 ? 1 : 0;
      return answered >= 4 && answered == static_cast<int>(rows.size());
    }, 60s)) << rig.ReadLog();
    service->Terminate();
    EXPECT_EQ(service->ExitStatus(), 0) << rig.ReadLog();

    // The update timer's first tick sends what the last run left, then asks the signal quality.
    const int asked = rig.Modem().CountCommands("AT+CSQ");
    ASSERT_TRUE(StartService(rig, service));
    ASSERT_TRUE(rig.Modem().WaitForCommand("AT+CSQ", asked + 1, 60s)) << rig.ReadLog();
    service->Terminate();
    EXPECT_EQ(service->ExitStatus(), 0);
    EXPECT_EQ(sent("4792000404"), 1);
    EXPECT_EQ(sent("4792000405"), 1);
    EXPECT_EQ(sent("4792000409"), 1);
    EXPECT_EQ(sent("4792000408"), 1);
    const auto rows = rig.OutgoingRows();
    ASSERT_EQ(rows.size(), 4u) << rig.ReadLog();
    for (std::size_t k = 0; k < earlier.size(); ++k) {
      EXPECT_EQ(rows[k].MessageID, earlier[k].MessageID);
      EXPECT_EQ(rows[k].PhoneNumber, earlier[k].PhoneNumber);
      EXPECT_EQ(rows[k].Status, 1);
    }
    for (const auto& row : rows) EXPECT_EQ(row.Status, 1) << row.PhoneNumber;
    EXPECT_EQ(rig.Count("IncommingMessages"), 1);
    unsetenv("KAVRELO_MODEM_WAIT_CYCLE_MS");
    unsetenv("KAVRELO_CONTROL_PORT");
  }
}

// The disk fills at the modem's answer to the first of a mail's two SMS (the
// list of queued SMS cannot take its record: ENOSPC, from a preloaded shim).
// The program runs on, keeps the answer in memory (the list cannot be written
// afresh either while the other SMS is queued), answers mail 451 while the
// disk is full, and writes the list once the disk has room again: by the
// stop, or by the next mail (then a kill loses nothing). The next start sends
// nothing again: each answered SMS went out once.
TEST(KeptJournal, AnAnswerTheDiskCouldNotTakeIsNeverSentAgain) {
  struct TCase {
    const char* Name;
    bool Kill;  // killed once the next mail had the list kept on disk again
  };
  for (const TCase& each : {TCase{"stopped once there is room", false}, TCase{"killed after the next send", true}}) {
    SCOPED_TRACE(each.Name);
    setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
    setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "50", 1);
    TGatewayRig rig;
    const std::uint16_t smtpPort = servicetesting::FreePort();
    rig.WriteSettings(smtpPort);
    const TFullJournal disk(rig, "A ");
    disk.Full();
    auto sent = [&](const std::string& number) {
      int count = 0;
      for (const auto& submit : rig.Submits()) count += submit.Destination.find(number) != std::string::npos ? 1 : 0;
      return count;
    };
    const std::string notKept = "Modem: The list of queued SMS cannot be written to disk for now";
    const std::string keptAgain = "Modem: The list of queued SMS is kept on disk again";
    std::unique_ptr<TServiceProcess> service;
    ASSERT_TRUE(StartService(rig, service));
    // Taken: its handling is recorded before any of its SMS reaches the modem.
    EXPECT_EQ(rig.SendMailAs(smtpPort, TGatewayRig::Mail("4792000401@localhost, 4792000403@localhost", "", "once"),
                             "ann@example.org", {"4792000401@localhost", "4792000403@localhost"}),
              "0 ok");
    ASSERT_TRUE(rig.WaitForLog(notKept, 60s)) << rig.ReadLog();
    const auto entry = rig.LogEntry(notKept);
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->Details.find(std::strerror(ENOSPC)), std::string::npos) << entry->Details;
    ASSERT_TRUE(Eventually([&] {
      int answered = 0;
      for (const auto& row : rig.OutgoingRows()) answered += row.Status == 1 ? 1 : 0;
      return answered == 2;
    }, 60s));
    EXPECT_TRUE(service->Running());
    // Not taken while the list cannot be kept.
    const std::string refused =
        rig.SendMail(smtpPort, TGatewayRig::Mail("4792000402@localhost", "", "later"), "4792000402@localhost");
    EXPECT_EQ(refused.rfind("0 error 451", 0), 0u) << refused;
    disk.Room();
    if (each.Kill) {
      ASSERT_EQ(rig.SendMail(smtpPort, TGatewayRig::Mail("4792000402@localhost", "", "later"), "4792000402@localhost"),
                "0 ok");
      ASSERT_TRUE(rig.WaitForLog(keptAgain, 60s)) << rig.ReadLog();
      ASSERT_TRUE(Eventually([&] { return sent("4792000402") == 1; }, 60s));
      // Killed once its answer is recorded too: a kill between the PDU and its
      // answer sends that one SMS again, by design.
      ASSERT_TRUE(Eventually([&] {
        for (const auto& row : rig.OutgoingRows())
          if (row.PhoneNumber.find("4792000402") != std::string::npos && row.Status == 1) return true;
        return false;
      }, 60s)) << rig.ReadLog();
      service->Kill();
      EXPECT_EQ(service->ExitStatus(), std::nullopt);
    } else {
      service->Terminate();
      EXPECT_EQ(service->ExitStatus(), 0) << rig.ReadLog();
    }
    EXPECT_GE(rig.Logged(keptAgain), 1) << rig.ReadLog();
    const int leftBefore = rig.Logged("Modem: Sending the queued SMS left by the last run");
    // The update timer's first tick sends what the last run left, then asks the signal quality.
    const int asked = rig.Modem().CountCommands("AT+CSQ");
    ASSERT_TRUE(StartService(rig, service));
    ASSERT_TRUE(rig.Modem().WaitForCommand("AT+CSQ", asked + 1, 60s)) << rig.ReadLog();
    service->Terminate();
    EXPECT_EQ(service->ExitStatus(), 0);
    EXPECT_EQ(rig.Logged("Modem: Sending the queued SMS left by the last run"), leftBefore) << rig.ReadLog();
    EXPECT_EQ(sent("4792000401"), 1);
    EXPECT_EQ(sent("4792000403"), 1);
    EXPECT_EQ(sent("4792000402"), each.Kill ? 1 : 0);
    unsetenv("KAVRELO_MODEM_WAIT_CYCLE_MS");
    unsetenv("KAVRELO_CONTROL_PORT");
  }
}

}  // namespace
