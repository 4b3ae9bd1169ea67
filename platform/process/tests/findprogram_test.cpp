// Programs are found in the absolute folders of PATH only.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "FindProgram.h"
#include "TempFolder.h"

using platform::process::FindProgram;

namespace {

class FindProgramTest : public ::testing::Test {
 protected:
  // PATH and the current folder are saved because both tests change them, and TearDown restores
  // them so later tests are unaffected.
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) FOldPath = path;
    FOldFolder = std::filesystem::current_path();
  }
  void TearDown() override {
    setenv("PATH", FOldPath.c_str(), 1);
    std::filesystem::current_path(FOldFolder);
  }
  // Writes a shell-script stub into the folder and sets its mode, 0755 by default. A mode of 0644
  // leaves a regular file without the execute bit.
  std::string Program(const kavrelo::testing::TTempFolder& folder, const std::string& name, mode_t mode = 0755) {
    const std::string path = folder.Write(name, "#!/bin/sh\n");
    chmod(path.c_str(), mode);
    return path;
  }

  std::string FOldPath;
  std::filesystem::path FOldFolder;
};

TEST_F(FindProgramTest, TakesTheFirstExecutableInAnAbsoluteFolderOfPath) {
  kavrelo::testing::TTempFolder first("find1"), second("find2");
  Program(first, "tool", 0644);  // not executable: passed over
  const std::string wanted = Program(second, "tool");
  setenv("PATH", (first.Path().string() + ":" + second.Path().string()).c_str(), 1);
  EXPECT_EQ(FindProgram("tool"), wanted);
  EXPECT_EQ(FindProgram("missing"), "");
  EXPECT_EQ(FindProgram(""), "");
  EXPECT_EQ(FindProgram("sub/tool"), "");
}

TEST_F(FindProgramTest, NeverLooksInTheCurrentFolder) {
  kavrelo::testing::TTempFolder here("findcwd");
  Program(here, "Ostrel.exe");
  std::filesystem::current_path(here.Path());
  // The current folder holds an executable of this name, so each of these PATH values must still
  // give an empty result: empty, empty entries, ".", "./", a relative "bin" or a missing absolute
  // folder.
  for (const char* path : {"", ":", ".", "/nonexistent::", "./", "bin"}) {
    setenv("PATH", path, 1);
    EXPECT_EQ(FindProgram("Ostrel.exe"), "") << "PATH=" << path;
  }
}

}  // namespace
