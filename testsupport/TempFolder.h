#pragma once
// Temporary folders for tests that need real files, and the machine-wide root
// pointed at one of them.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kavrelo::testing {

// A new, empty folder kavrelo-<tag>-XXXXXX of this test's own in the temporary
// folder ($TMPDIR, else /tmp), removed with all it holds when the object goes.
// Throws when it cannot be made.
class TTempFolder {
 public:
  explicit TTempFolder(std::string_view tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("kavrelo-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    // A test may have taken permissions away from any folder in it to provoke
    // a failure; without root's powers nothing below could then be removed.
    // Each folder is opened up before the walk descends into it.
    const auto add = std::filesystem::perm_options::add;
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, add, ignored);
    std::error_code walk;
    for (auto it = std::filesystem::recursive_directory_iterator(FPath, walk);
         !walk && it != std::filesystem::recursive_directory_iterator(); it.increment(walk)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, add, ignored);
    }
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& Path() const { return FPath; }

  // Writes a file of that name in the folder, replacing one there; its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const auto path = FPath / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

 private:
  std::filesystem::path FPath;
};

// A TTempFolder that is the machine-wide root (KAVRELO_ROOT) while it lives.
// The variable is process-wide: one root at a time.
class TTempRoot : public TTempFolder {
 public:
  explicit TTempRoot(std::string_view tag) : TTempFolder(tag) { ::setenv("KAVRELO_ROOT", Path().c_str(), 1); }
  ~TTempRoot() { ::unsetenv("KAVRELO_ROOT"); }
};

}  // namespace kavrelo::testing
