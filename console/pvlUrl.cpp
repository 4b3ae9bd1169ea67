/*
 * Both functions look up a program by name and pass it to one launcher that reports only whether
 * the program started.
 */
#include "pvlUrl.h"

#include "FindProgram.h"
#include "Process.h"

namespace process = platform::process;

namespace {

bool StartDetached(const std::string& program, const std::vector<std::string>& arguments) {
  // An empty program path is refused before any start is attempted.
  if (program.empty()) return false;
  process::TStartOptions options;
  options.Output = process::stNull;
  options.Error = process::stNull;
  options.NewSession = true;
  return process::StartProgram(program, arguments, options).Result == process::srStarted;
}

}  // namespace

bool OpenUrl(const std::string& url) { return StartDetached(process::FindProgram("xdg-open"), {url}); }

bool RunOstrel() { return StartDetached(process::FindProgram("Ostrel.exe"), {}); }
