/*
 * Walks PATH one colon-separated entry at a time and returns the first candidate in an absolute
 * folder that is a regular file the caller may execute, so no entry ever resolves a name against
 * the current folder.
 */
#include "FindProgram.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace platform::process {

std::string FindProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate.string();
    }
    // The last entry has no colon after it, so it is checked before the loop stops.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace platform::process
