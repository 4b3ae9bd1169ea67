// The gateway service program. Without switches it is the service, in the
// foreground until SIGTERM or SIGINT; its exit status is 0 after a stop, 1
// when the start failed and 2 when it could not run. /INSTALL and /UNINSTALL
// (also "-", any letter case, with /SILENT to print nothing on success)
// register and remove the service.

#include <csignal>
#include <cstdio>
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

}  // namespace

int main(int argc, char* argv[]) {
  const auto switches = platform::service::ParseServiceSwitches(argc, argv);
  if (switches.Install) return Install(switches.Silent);
  if (switches.Uninstall) return Uninstall(switches.Silent);

  // A peer that goes away mid-write is an error of that write, not the end of the service.
  std::signal(SIGPIPE, SIG_IGN);
  TKavrelo30 service;
  std::string error;
  const int status = service.Run(&error);
  if (status == 2) std::fprintf(stderr, "Kavrelo 3.0 Service: %s\n", error.c_str());
  return status;
}
