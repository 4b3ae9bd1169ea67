#pragma once
// A small file system of a test's own, to fill up: a tmpfs mounted on a
// temporary folder, unmounted when the object goes. Mounting needs root; a
// test without it skips (see Unavailable).

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TempFolder.h"

namespace kavrelo::testing {

class TSmallDisk {
 public:
  // Why no small disk can be had here, or "" when one can: for GTEST_SKIP.
  static std::string Unavailable() {
    return ::geteuid() == 0 ? std::string() : std::string("mounting a small tmpfs needs root");
  }

  explicit TSmallDisk(std::string_view tag, std::size_t kilobytes = 2048) : FFolder(tag) {
    const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0777";
    if (::mount("tmpfs", FFolder.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      throw std::runtime_error("cannot mount a tmpfs on " + FFolder.Path().string() + ": " + std::strerror(errno));
  }
  ~TSmallDisk() {
    // Lazily when something still holds a file on it (a program the test ran).
    if (::umount(FFolder.Path().c_str()) != 0) ::umount2(FFolder.Path().c_str(), MNT_DETACH);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  const std::filesystem::path& Path() const { return FFolder.Path(); }

  // Bytes still free.
  std::size_t Available() const {
    struct statvfs s {};
    if (::statvfs(Path().c_str(), &s) != 0) return 0;
    return static_cast<std::size_t>(s.f_bavail) * s.f_frsize;
  }

  // Fills the disk with a file of its own until at most `leave` bytes are
  // free (a tmpfs hands out whole pages: about `leave` rounded down to 4 KB).
  void Fill(std::size_t leave = 0) {
    const auto filler = Path() / ("filler" + std::to_string(FFillers.size()));
    FFillers.push_back(filler);
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(4096, '\0');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
      }
    }
    // Cut back the partial write the full disk left, then make room as asked.
    const auto size = std::filesystem::file_size(filler);
    std::filesystem::resize_file(filler, size - std::min<std::uintmax_t>(size, size % 4096 + leave));
  }

  // Removes every filler: the disk has its room back.
  void Free() {
    for (const auto& filler : FFillers) std::filesystem::remove(filler);
    FFillers.clear();
  }

 private:
  TTempFolder FFolder;
  std::vector<std::filesystem::path> FFillers;
};

}  // namespace kavrelo::testing
