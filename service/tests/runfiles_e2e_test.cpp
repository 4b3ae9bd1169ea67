// The real KavreloService30 program and its files in run/: the list of queued
// SMS (Kavrelo30.sends) and the mails whose subject numbers were sent
// (Kavrelo30.subjects), when a file cannot be read, holds records that are not
// sound, or would grow with the mail; and the sends the modem gave up, which
// the list no longer keeps. Where a file must be unreadable the program runs
// as an ordinary user (nobody when the test is root, who reads any file).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OdbcTesting.h"
#include "Odbc.h"
#include "RunAs.h"
#include "ServiceProcess.h"
#include "ServiceTesting.h"

using namespace std::chrono_literals;
using servicetesting::Eventually;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;
namespace fs = std::filesystem;

namespace {

const std::string kJournalFailed = "The Kavrelo 3.0 service cannot keep its list of queued SMS, service is stopping";
const std::string kSetAside = "Run files: A file kept across runs was damaged";
const std::string kGivenUp = "Modem: The modem stayed busy, the SMS message was not sent";

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TOwnership {
  uid_t Owner = 0;
  mode_t Mode = 0;
  bool operator==(const TOwnership&) const = default;
};

TOwnership OwnershipOf(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return {static_cast<uid_t>(-1), 0};
  return {info.st_uid, static_cast<mode_t>(info.st_mode & 07777)};
}

// A number the process's status file gives in kB ("VmRSS", "VmHWM"); 0 when
// it cannot be read.
[[maybe_unused]] long MemoryKb(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

class RunFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KAVRELO_CONTROL_PORT", std::to_string(FControlPort).c_str(), 1);
    setenv("KAVRELO_MODEM_WAIT_CYCLE_MS", "50", 1);
    FRig.WriteSettings(FSmtpPort, [](TSettings& s) { s.CheckForNumbersInSubject = true; });
  }
  void TearDown() override { unsetenv("KAVRELO_MODEM_WAIT_CYCLE_MS"); }

  fs::path Journal() const { return FRig.Root() / "run" / "Kavrelo30.sends"; }
  fs::path Subjects() const { return FRig.Root() / "run" / "Kavrelo30.subjects"; }

  // Picks the ordinary user the program runs as; false when there is none.
  bool PickOrdinaryUser() { return kavrelo::testing::OrdinaryUser(FUid, FGid); }

  // Hands the root, the database, the ODBC configuration and the modem's
  // terminal to the ordinary user, but for the files named.
  void HandOver(const std::vector<fs::path>& except = {}) {
    if (::geteuid() != 0) return;
    auto give = [&](const fs::path& path) {
      for (const fs::path& kept : except)
        if (path == kept) return;
      ASSERT_EQ(::lchown(path.c_str(), FUid, FGid), 0) << path;
    };
    auto giveAll = [&](const fs::path& folder) {
      give(folder);
      for (const auto& entry : fs::recursive_directory_iterator(folder)) give(entry.path());
    };
    giveAll(FRig.Root());
    giveAll(fs::path(platform::odbc::ConnectionStringValue(FRig.ConnectionString(), "Database")).parent_path());
    giveAll(platform::odbc::testing::ConfigurationFolder());
    give(FRig.Modem().SlavePath());
  }

  // The program, as the ordinary user when the test is root.
  std::unique_ptr<TServiceProcess> Program() {
    if (::geteuid() != 0) return std::make_unique<TServiceProcess>();
    return std::make_unique<TServiceProcess>(
        "/usr/bin/setpriv", std::vector<std::string>{"--reuid=" + std::to_string(FUid), "--regid=" + std::to_string(FGid),
                                                     "--clear-groups", "--", KAVRELO_SERVICE_PROGRAM});
  }
  std::unique_ptr<TServiceProcess> StartRunning(bool asOrdinaryUser = false) {
    auto service = asOrdinaryUser ? Program() : std::make_unique<TServiceProcess>();
    EXPECT_TRUE(service->Started());
    EXPECT_TRUE(Eventually([] { return servicetesting::StatusFileState() == platform::service::ssRunning; }, 30s));
    return service;
  }
  void Stop(TServiceProcess& service) {
    service.Terminate();
    EXPECT_EQ(service.ExitStatus(), 0);
  }

  std::string Send(const std::string& to, const std::string& text, const std::string& subject = "") {
    return FRig.SendMail(FSmtpPort, TGatewayRig::Mail(to, subject, text), to);
  }

  // The MessageIDs of the rows to these numbers, in the order stored.
  std::vector<int> MessageIDs() {
    std::vector<int> ids;
    for (const auto& row : FRig.OutgoingRows()) ids.push_back(row.MessageID);
    return ids;
  }

  TGatewayRig FRig;
  std::uint16_t FSmtpPort = servicetesting::FreePort();
  std::uint16_t FControlPort = servicetesting::FreePort();
  uid_t FUid = ::geteuid();
  gid_t FGid = ::getegid();
};

// The list of queued SMS holds a send answered 250 and never sent; the file is
// then made unreadable for the program. The start refuses and names the file,
// its owner and mode and the reason, and leaves the file as it was; once the
// program may read it again, the SMS goes out.
TEST_F(RunFiles, AnUnreadableListOfQueuedSmsStopsTheStartAndIsKept) {
  if (!PickOrdinaryUser()) GTEST_SKIP() << "no ordinary user to run the program as";
  // The modem never answers the marker: the send stays queued.
  FRig.Modem().Script({"AT +MSGID", {}, 1});
  HandOver();
  {
    auto service = StartRunning(true);
    ASSERT_EQ(Send("4790000001@localhost", "Kept"), "0 ok");
    ASSERT_TRUE(FRig.Modem().WaitForCommand("AT +MSGID"));
    service->Kill();
    EXPECT_EQ(service->ExitStatus(), std::nullopt);
  }
  const std::string kept = ReadAll(Journal());
  ASSERT_NE(kept.find("S "), std::string::npos) << kept;
  // Root's own, or the user's without any permission when the test is not root.
  ASSERT_EQ(::chmod(Journal().c_str(), 0), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Journal().c_str(), 0, 0), 0);
  }
  const TOwnership locked = OwnershipOf(Journal());

  {
    HandOver({Journal()});
    auto refused = Program();
    ASSERT_TRUE(refused->Started());
    const auto status = refused->ExitStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
  }
  const auto entry = FRig.LogEntry(kJournalFailed);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->Details.find(Journal().string()), std::string::npos) << entry->Details;
  EXPECT_NE(entry->Details.find("Permission denied"), std::string::npos) << entry->Details;
  EXPECT_NE(entry->Details.find("owner " + std::string(::geteuid() == 0 ? "root" : "")), std::string::npos)
      << entry->Details;
  EXPECT_NE(entry->Details.find("mode 0000"), std::string::npos) << entry->Details;
  EXPECT_EQ(OwnershipOf(Journal()), locked);
  EXPECT_TRUE(FRig.Modem().SentPdus().empty());

  // Read back once the test itself may read it again.
  ASSERT_EQ(::chmod(Journal().c_str(), 0600), 0);
  EXPECT_EQ(ReadAll(Journal()), kept);
  HandOver();
  auto again = StartRunning(true);
  ASSERT_TRUE(FRig.WaitForPdus(1));
  EXPECT_EQ(FRig.Submits()[0].Destination, "4790000001");
  EXPECT_TRUE(Eventually([&] { return FRig.StatusOf(MessageIDs().at(0)) == 1; }));
  Stop(*again);
}

// The file of mails whose subject numbers were sent, made unreadable for the
// program: the start goes on, the file is set aside whole with one error entry
// naming it, and a new file is kept from then on. What the file held stays in
// the file set aside, as it was.
TEST_F(RunFiles, AnUnreadableSubjectsFileIsSetAsideAndNamed) {
  if (!PickOrdinaryUser()) GTEST_SKIP() << "no ordinary user to run the program as";
  const std::string mail = "Message-Id: <ticket-7@example.org>\r\n" +
                           TGatewayRig::Mail("4790000021@localhost, 4790000022@localhost", "Ticket 4797771077", "done");
  HandOver();
  {
    auto service = StartRunning(true);
    ASSERT_EQ(FRig.SendMailAs(FSmtpPort, mail, "ann@example.org", {"4790000021@localhost"}), "0 ok");
    ASSERT_TRUE(FRig.WaitForPdus(2));
    ASSERT_TRUE(Eventually([&] {
      const auto rows = FRig.OutgoingRows();
      return rows.size() == 2 && rows[0].Status == 1 && rows[1].Status == 1;
    }));
    Stop(*service);
  }
  const std::string kept = ReadAll(Subjects());
  ASSERT_FALSE(kept.empty());
  ASSERT_EQ(::chmod(Subjects().c_str(), 0), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Subjects().c_str(), 0, 0), 0);
  }

  HandOver({Subjects()});
  auto service = StartRunning(true);
  const auto entry = FRig.LogEntry(kSetAside + ", the whole file was set aside");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Level, 2);
  EXPECT_NE(entry->Details.find("File: " + Subjects().string()), std::string::npos) << entry->Details;
  EXPECT_NE(entry->Details.find("Permission denied"), std::string::npos) << entry->Details;
  const size_t at = entry->Details.find("Set aside in: ");
  ASSERT_NE(at, std::string::npos) << entry->Details;
  const fs::path aside = entry->Details.substr(at + 14, entry->Details.find('\r', at) - at - 14);
  // Read as root, or as its owner once it may: either way what it held is there.
  ASSERT_EQ(::chmod(aside.c_str(), 0600), 0);
  EXPECT_EQ(ReadAll(aside), kept);
  // The new file takes the mails from now on.
  ASSERT_EQ(FRig.SendMailAs(FSmtpPort, "Message-Id: <ticket-8@example.org>\r\n" +
                                           TGatewayRig::Mail("4790000023@localhost", "Ticket 4797771078", "new"),
                            "ann@example.org", {"4790000023@localhost"}),
            "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(4));
  EXPECT_TRUE(Eventually([&] { return fs::is_regular_file(Subjects()) && ReadAll(Subjects()).find('\n') != std::string::npos; }));
  Stop(*service);
}

// Records of queued SMS that are not sound never reach the modem, in a file
// of the form the last version wrote: each, with a line that is no record
// and a line cut short, is set aside beside the file and named in one entry.
// The sound record beside them is sent, once.
TEST_F(RunFiles, RecordsThatAreNotSoundAreSetAsideAndNotSent) {
  const std::string pdu = servicetesting::GatewayPdu("4790000031", "Sound");
  const std::string length = std::to_string((pdu.size() - servicetesting::kServiceCentrePart.size()) / 2);
  const std::vector<std::string> unsound = {
      "Q 999 999999999 41",                                   // a length no PDU has, a PDU of its centre part only
      "Q 6 " + length + " " + pdu.substr(0, pdu.size() - 1),  // odd
      "Q 7 " + std::to_string(std::stoi(length) + 1) + " " + pdu,
      "Q 0 " + length + " " + pdu,
      "nonsense",
  };
  const std::string cut = "Q 8 " + length + " " + pdu.substr(0, 10);
  std::string file = "Q 5 " + length + " " + pdu + "\n";
  for (const std::string& line : unsound) file += line + "\n";
  file += cut;
  fs::create_directories(Journal().parent_path());
  std::ofstream(Journal(), std::ios::binary) << file;

  auto service = StartRunning();
  ASSERT_TRUE(FRig.WaitForPdus(1));
  // The list holds no record once every send it kept was answered: anything
  // else it had taken would have been handed over with the sound one.
  ASSERT_TRUE(Eventually([&] { return ReadAll(Journal()) == "#kavrelo-records 1\n"; }));
  EXPECT_EQ(FRig.Modem().SentPdus(), std::vector<std::string>{pdu});
  EXPECT_EQ(FRig.Modem().CountCommands("AT+CMGS="), 1);
  EXPECT_EQ(FRig.Modem().CountCommands("AT+CMGS=999999999"), 0);

  const auto entry = FRig.LogEntry(kSetAside + ", 6 lines were set aside");
  ASSERT_TRUE(entry) << FRig.ReadLog();
  EXPECT_EQ(entry->Level, 2);
  EXPECT_NE(entry->Details.find("File: " + Journal().string()), std::string::npos) << entry->Details;
  EXPECT_NE(entry->Details.find("1 line cut short"), std::string::npos) << entry->Details;
  const size_t at = entry->Details.find("Set aside in: ");
  ASSERT_NE(at, std::string::npos) << entry->Details;
  const fs::path aside = entry->Details.substr(at + 14, entry->Details.find('\r', at) - at - 14);
  std::string kept;
  for (const std::string& line : unsound) kept += line + "\n";
  EXPECT_EQ(ReadAll(aside), kept + cut);
  Stop(*service);

  // Told once: the next start finds nothing more of them.
  auto again = StartRunning();
  ASSERT_TRUE(FRig.Modem().WaitForCommand("AT+CSQ", 2));
  Stop(*again);
  EXPECT_EQ(FRig.Logged(kSetAside + ", 6 lines were set aside"), 1);
  EXPECT_EQ(ReadAll(aside), kept + cut);
  EXPECT_EQ(FRig.Modem().SentPdus().size(), 1u);
}

// The modem answers a send busy: seven times while another send waits behind
// it, or once when it is the last send queued. Either way the driver gives it
// up: the row keeps the busy error, and the next start does not send it again;
// the console's resend does.
struct TBusyCase {
  const char* name;
  int busyAnswers;
  std::vector<std::string> to;
};

void PrintTo(const TBusyCase& c, std::ostream* os) { *os << c.name; }

class GivenUpSends : public RunFiles, public ::testing::WithParamInterface<TBusyCase> {};

TEST_P(GivenUpSends, AreFinishedAsFailedAndSentAgainOnlyOnAResend) {
  FRig.Modem().Script({"AT+CMGS", {"+CMS ERROR: 515"}, GetParam().busyAnswers});
  const size_t sentBefore = GetParam().to.size() - 1;
  {
    auto service = StartRunning();
    std::string to;
    for (const std::string& address : GetParam().to) to += (to.empty() ? "" : ", ") + address;
    ASSERT_EQ(FRig.SendMailAs(FSmtpPort, TGatewayRig::Mail(to, "", "Busy"), "ann@example.org", GetParam().to), "0 ok");
    ASSERT_TRUE(Eventually([&] { return !MessageIDs().empty() && FRig.StatusOf(MessageIDs()[0]) == 1515; }));
    ASSERT_TRUE(FRig.Modem().WaitForCommand("AT+CMGS", GetParam().busyAnswers + static_cast<int>(sentBefore)));
    EXPECT_TRUE(FRig.WaitForLog(kGivenUp));
    if (sentBefore) {
      ASSERT_TRUE(Eventually([&] { return FRig.StatusOf(MessageIDs()[1]) == 1; }));
    }
    Stop(*service);
  }
  const int busy = MessageIDs()[0];
  EXPECT_EQ(FRig.Modem().SentPdus().size(), sentBefore);

  auto service = StartRunning();
  ASSERT_EQ(Send("4790000049@localhost", "after"), "0 ok");
  ASSERT_TRUE(FRig.WaitForPdus(sentBefore + 1));
  ASSERT_TRUE(Eventually([&] { return FRig.StatusOf(MessageIDs().back()) == 1; }));
  EXPECT_EQ(FRig.Modem().SentPdus().size(), sentBefore + 1);
  EXPECT_EQ(FRig.StatusOf(busy), 1515);

  ASSERT_TRUE(servicetesting::SendControlCommand(FControlPort, "rs " + std::to_string(busy)));
  ASSERT_TRUE(FRig.WaitForPdus(sentBefore + 2));
  EXPECT_TRUE(Eventually([&] { return FRig.StatusOf(busy) == 1; }));
  Stop(*service);
}

INSTANTIATE_TEST_SUITE_P(
    Busy, GivenUpSends,
    ::testing::Values(TBusyCase{"SevenTimesWithAnotherBehind", 7, {"4790000041@localhost", "4790000042@localhost"}},
                      TBusyCase{"OnceAsTheLastQueued", 1, {"4790000043@localhost"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A mail whose Message-Id is 8 MB long, with a number in its subject, several
// times: what the program remembers of each is small, in its file and in its
// memory.
TEST_F(RunFiles, AHugeMessageIdTakesLittleRoom) {
  constexpr int kMails = 4;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr std::size_t kIdBytes = 8 * 1024 * 1024;
#else
  // A sanitizer slows the server's reading down past the client's time-out;
  // 256 kB still shows a key that does not grow with the Message-Id.
  constexpr std::size_t kIdBytes = 256 * 1024;
#endif
  auto service = StartRunning();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const long before = MemoryKb(service->Pid(), "VmRSS");
#endif
  for (int i = 0; i < kMails; ++i) {
    // Folded, as a mail server passes on a long header.
    std::string id = "Message-Id: <" + std::to_string(i);
    for (std::size_t k = 0; k < kIdBytes / 64; ++k) id += std::string(62, 'a' + k % 26) + "\r\n ";
    id += "x@example.org>\r\n";
    const std::string to = "47900000" + std::to_string(50 + i) + "@localhost";
    ASSERT_EQ(FRig.SendMailAs(FSmtpPort, id + TGatewayRig::Mail(to, "Ticket 479777105" + std::to_string(i), "big"),
                              "ann@example.org", {to}),
              "0 ok")
        << i;
  }
  ASSERT_TRUE(FRig.WaitForPdus(2 * kMails));
  EXPECT_LT(fs::file_size(Subjects()), 1024u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // What stays in memory once the mails are handled; a Message-Id remembered
  // whole would hold 8 MB for each. (A sanitizer's allocator keeps what is
  // freed for a while.)
  EXPECT_LT(MemoryKb(service->Pid(), "VmRSS") - before, 16 * 1024) << "kB before: " << before;
#endif
  Stop(*service);
}

}  // namespace
