#include "Systemd.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>

#include "FindProgram.h"
#include "Process.h"

namespace platform::service {

namespace {

// The exit status of systemctl, or -1 when it cannot be run.
int Systemctl(const std::vector<std::string>& arguments, std::string* error) {
  const std::string program = process::FindProgram("systemctl");
  if (program.empty()) {
    if (error) *error = "systemctl was not found";
    return -1;
  }
  process::TStartOptions options;
  options.Output = process::stNull;
  options.Error = process::stNull;
  process::TChild child;
  if (child.Start(program, arguments, options).Result != process::srStarted) {
    if (error) *error = "cannot start " + program;
    return -1;
  }
  const std::optional<int> status = child.Wait();
  if (!status || !WIFEXITED(*status)) {
    if (error) *error = "systemctl ended abnormally";
    return -1;
  }
  return WEXITSTATUS(*status);
}

}  // namespace

std::string SystemdUnitName(const std::string& serviceName) {
  std::string unit = serviceName;
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
  return unit + ".service";
}

bool SystemdUnitInstalled(const std::string& unit) { return Systemctl({"cat", unit}, nullptr) == 0; }

bool RunSystemctl(const std::string& verb, const std::string& unit, std::string* error) {
  const int status = Systemctl({verb, unit}, error);
  if (status > 0 && error) *error = "systemctl " + verb + " " + unit + " exited with " + std::to_string(status);
  return status == 0;
}

}  // namespace platform::service
