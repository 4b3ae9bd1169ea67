// A controller tells a live service by trying the service lock for a moment;
// a service starting in that moment must still start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Service.h"
#include "TempFolder.h"

namespace svc = platform::service;
using namespace std::chrono_literals;

TEST(ServiceLock, AControllerLookingAtTheLockNeverKeepsTheServiceFromStarting) {
  kavrelo::testing::TTempRoot root("servicelock");
  std::filesystem::create_directories(root.Path() / "run");
  const std::string lockFile = (root.Path() / "run" / "LockProbe.lock").string();
  // The controller's look: a shared lock held while the service takes its own.
  const int look = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(look, 0);
  ASSERT_EQ(flock(look, LOCK_SH | LOCK_NB), 0);
  std::thread controller([look] {
    std::this_thread::sleep_for(100ms);
    close(look);
  });
  svc::TServiceApplication service("LockProbe");
  std::string error;
  const int result = service.Run(
      [&] {
        service.Post([&] { service.RequestStop(); });
        return true;
      },
      [] {}, &error);
  controller.join();
  EXPECT_EQ(result, 0) << error;
}

// Between taking its lock and writing its first status line a service is
// starting; a controller must not read that moment as "cannot be read".
TEST(ServiceLock, ALockedServiceWithoutAStatusLineIsStarting) {
  kavrelo::testing::TTempRoot root("servicelock");
  ASSERT_TRUE(svc::InstallService("LockProbe", {"Probe", "/bin/true", false}));
  std::filesystem::create_directories(root.Path() / "run");
  const int lock = open((root.Path() / "run" / "LockProbe.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(svc::QueryServiceStatus("LockProbe").State, svc::ssStartPending);
  close(lock);
  EXPECT_EQ(svc::QueryServiceStatus("LockProbe").State, svc::ssStopped);
}
