#include "KavreloRoot.h"

#include <cstdlib>
#include <system_error>

namespace platform {

std::filesystem::path KavreloRoot() {
  const char* root = std::getenv("KAVRELO_ROOT");
  if (root != nullptr && *root != '\0') return std::filesystem::path(root);
  return "/var/lib/kavrelo";
}

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

}  // namespace platform
