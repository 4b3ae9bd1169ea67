// The real KavreloService30 program answering a mail "try again later"
// because the list of queued SMS cannot keep its SMS: the mail leaves no row
// and no history row, so its redelivery is the only copy; a mail answered
// "ok" keeps its rows and is sent.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "ServiceTesting.h"
#include "Service.h"
#include "SmallDisk.h"

using namespace std::chrono_literals;
using servicetesting::Eventually;
using servicetesting::TGatewayRig;
using servicetesting::TServiceProcess;

namespace {

const std::string kRefused = "Mail: Mail refused, its SMS could not be kept for sending";

// The first ten characters of each row's text.
std::vector<std::string> Bodies(TGatewayRig& rig) {
  std::vector<std::string> bodies;
  for (const auto& row : rig.OutgoingRows()) bodies.push_back(row.Body.substr(0, 10));
  return bodies;
}

bool StartService(TServiceProcess& service) {
  return service.Started() && Eventually([&] { return servicetesting::ReportsRunning(service); }, 30s);
}

// Unprivileged: a mail to a group of 700 in 99 parts each makes more PDUs
// than one record of the list of queued SMS may hold, so the list refuses
// them while it goes on working. Each delivery of it is answered 451 and
// leaves nothing; a small mail after it is stored and sent.
TEST(RefusedMail, AMailWhoseSMSTheQueueCannotHoldLeavesNoRow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // 69,300 PDUs made for one mail take a sanitized program longer than the
  // mail client waits for its answer.
  GTEST_SKIP() << "too slow under a sanitizer for the mail client's wait";
#endif
  constexpr int kMembers = 700;
  TGatewayRig rig;
  setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
  const auto smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort, [](TSettings& s) {
    s.MaxMailRecipients = 1000;
    s.SplitLargeMails = true;
    s.MaxSplitCount = 99;
    s.LogAllMessagesStatuses = true;
    s.MailResponseOnSent = false;
  });
  std::vector<int> members;
  for (int i = 1; i <= kMembers; ++i) {
    rig.AddUser(i, "u" + std::to_string(i), "4790" + std::to_string(100000 + i), "", false, false);
    members.push_back(i);
  }
  rig.AddGroup(1, "all", false, false, members);
  TServiceProcess service;
  ASSERT_TRUE(StartService(service));

  const std::string large(99 * 150, 'x');
  for (int delivery = 1; delivery <= 2; ++delivery) {
    const std::string answer =
        rig.SendMail(smtpPort, TGatewayRig::Mail("all@localhost", "", large, "sender@example.com"), "all@localhost");
    std::cout << "[ measured ] delivery " << delivery << ": " << answer << "; " << rig.Count("OutgoingMessages")
              << " rows in OutgoingMessages, " << rig.Count("MessageStatus") << " in MessageStatus\n";
    EXPECT_EQ(answer.rfind("0 error 451", 0), 0u) << answer;
    EXPECT_EQ(rig.Count("OutgoingMessages"), 0) << "the refused mail left rows";
    EXPECT_EQ(rig.Count("MessageStatus"), 0) << "the refused mail left history rows";
  }
  EXPECT_EQ(rig.Logged(kRefused), 2);

  ASSERT_EQ(rig.SendMail(smtpPort, TGatewayRig::Mail("4790000001@localhost", "", "Small", "sender@example.com"),
                         "4790000001@localhost"),
            "0 ok");
  EXPECT_EQ(Bodies(rig), std::vector<std::string>{"Small"});
  EXPECT_TRUE(rig.WaitForPdus(1));
  const int id = rig.OutgoingRows().front().MessageID;
  EXPECT_TRUE(Eventually([&] { return rig.StatusOf(id) == 1; }));
  EXPECT_EQ(rig.Modem().SentPdus().size(), 1u);
  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
}

// run/ on a small disk of its own that is full when a mail comes in: the list
// of queued SMS cannot write, the mail is answered 451 and the service runs on
// (it sends nothing it could not record). The mail leaves no row; its
// redelivery once there is room again is stored and sent once, and so is the
// next run's.
TEST(RefusedMail, AMailRefusedForAFullRunFolderLeavesNoRow) {
  if (const std::string why = kavrelo::testing::TSmallDisk::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kavrelo::testing::TSmallDisk disk("run", 1024);
  TGatewayRig rig;
  setenv("KAVRELO_CONTROL_PORT", std::to_string(servicetesting::FreePort()).c_str(), 1);
  std::filesystem::create_directory_symlink(disk.Path(), rig.Root() / "run");
  const auto smtpPort = servicetesting::FreePort();
  rig.WriteSettings(smtpPort, [](TSettings& s) {
    s.LogAllMessagesStatuses = true;
    s.MailResponseOnSent = false;
    s.SplitLargeMails = true;
    s.MaxSplitCount = 30;
  });
  // 29 parts: a record longer than the room the journal's last page has left.
  const std::string longText = "While full " + std::string(30 * 140, 'y');
  auto mail = [&](const std::string& text) {
    return rig.SendMail(smtpPort, TGatewayRig::Mail("4790000001@localhost", "", text, "sender@example.com"),
                        "4790000001@localhost");
  };
  {
    TServiceProcess service;
    ASSERT_TRUE(StartService(service));
    ASSERT_EQ(mail("Before"), "0 ok");
    ASSERT_TRUE(Eventually([&] { return rig.StatusOf(1) == 1; }));

    disk.Fill();
    disk.Fill();  // what the first one's cut gave back
    const std::string answer = mail(longText);
    std::cout << "[ measured ] while run/ is full: " << answer << "; bodies in OutgoingMessages:";
    for (const std::string& body : Bodies(rig)) std::cout << " \"" << body << "\"";
    std::cout << "\n";
    EXPECT_EQ(answer.rfind("0 error 451", 0), 0u) << answer;
    EXPECT_EQ(Bodies(rig), std::vector<std::string>{"Before"}) << "the refused mail left rows";
    EXPECT_EQ(rig.History(2), std::vector<int>{}) << "the refused mail left history rows";
    EXPECT_TRUE(service.Running());
    disk.Free();
    ASSERT_EQ(mail(longText), "0 ok");
    EXPECT_EQ(Bodies(rig), (std::vector<std::string>{"Before", "While full"}));
    EXPECT_TRUE(rig.WaitForPdus(30));
    const int id = rig.OutgoingRows().back().MessageID;
    EXPECT_TRUE(Eventually([&] { return rig.StatusOf(id) == 1; }));
    service.Terminate();
    EXPECT_EQ(service.ExitStatus(), 0);
  }
  TServiceProcess service;
  ASSERT_TRUE(StartService(service));
  ASSERT_EQ(mail("After"), "0 ok");
  EXPECT_EQ(Bodies(rig), (std::vector<std::string>{"Before", "While full", "After"}));
  EXPECT_TRUE(rig.WaitForPdus(31));
  EXPECT_TRUE(Eventually([&] { return rig.StatusOf(rig.OutgoingRows().back().MessageID) == 1; }));
  EXPECT_EQ(rig.Modem().SentPdus().size(), 31u) << "an SMS was sent twice";
  service.Terminate();
  EXPECT_EQ(service.ExitStatus(), 0);
}

}  // namespace
