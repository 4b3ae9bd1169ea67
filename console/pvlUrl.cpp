#include "pvlUrl.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <unistd.h>

#include "Process.h"

std::string FindOnPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry or "." means the current folder: never searched.
    if (!folder.empty() && folder != "." && folder.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(folder) / program;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

bool StartDetached(const std::string& program) {
  platform::process::TStartOptions options;
  options.NewSession = true;
  return platform::process::StartProgram(program, {}, options).Result == platform::process::srStarted;
}

bool OpenUrl(const std::string& url, std::string* error) {
  const std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) {
    if (error) *error = "xdg-open was not found";
    return false;
  }
  platform::process::TStartOptions options;
  options.NewSession = true;
  const auto started = platform::process::StartProgram(opener, {url}, options);
  if (started.Result != platform::process::srStarted) {
    if (error) *error = "cannot start " + opener;
    return false;
  }
  return true;
}
