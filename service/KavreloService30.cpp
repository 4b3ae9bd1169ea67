// The gateway service program. Without switches it is the service, in the
// foreground until SIGTERM or SIGINT; its exit status is 0 after a stop, 1
// when the start failed and 2 when it could not run. /INSTALL and /UNINSTALL
// (also "-", any letter case, with /SILENT to print nothing on success)
// register and remove the service.
//
// KAVRELO_CONTROL_PORT, when set, moves the control port from 31222 (tests
// running several services on one machine); the console expects 31222.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KavreloRoot.h"
#include "Service.h"
#include "uDmKavrelo30.h"

namespace {

int Install(bool silent) {
  platform::service::TServiceRecord record;
  record.DisplayName = TKavrelo30::DisplayName;
  record.ImagePath = platform::ProgramFolder() / "KavreloService30";
  record.AutomaticStart = true;
  std::string error;
  if (!platform::service::InstallService(TKavrelo30::Name, record, &error)) {
    std::fprintf(stderr, "The service could not be installed: %s\n", error.c_str());
    return 1;
  }
  if (!silent) std::printf("Service installed successfully\n");
  return 0;
}

int Uninstall(bool silent) {
  std::string error;
  if (!platform::service::UninstallService(TKavrelo30::Name, &error)) {
    std::fprintf(stderr, "The service could not be uninstalled: %s\n", error.c_str());
    return 1;
  }
  if (!silent) std::printf("Service uninstalled successfully\n");
  return 0;
}

// The control port from KAVRELO_CONTROL_PORT, or the default; false when the
// variable holds no port number.
bool ControlPortNumber(std::uint16_t& port) {
  port = TControlPort::kDefaultPort;
  const char* text = std::getenv("KAVRELO_CONTROL_PORT");
  if (text == nullptr || *text == '\0') return true;
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, value);
  if (error != std::errc() || rest != end || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto switches = platform::service::ParseServiceSwitches(argc, argv);
  if (switches.Install) return Install(switches.Silent);
  if (switches.Uninstall) return Uninstall(switches.Silent);

  // A peer that goes away mid-write is an error of that write, not the end of the service.
  std::signal(SIGPIPE, SIG_IGN);
  TdmMain::TOptions options;
  if (!ControlPortNumber(options.ControlPortNumber)) {
    std::fprintf(stderr, "KAVRELO_CONTROL_PORT is not a port number\n");
    return 2;
  }
  TKavrelo30 service(options);
  std::string error;
  const int status = service.Run(&error);
  if (status == 2) std::fprintf(stderr, "Kavrelo 3.0 Service: %s\n", error.c_str());
  return status;
}
