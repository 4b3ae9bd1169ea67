// The gateway service program. Without switches it is the service, in the
// foreground until SIGTERM or SIGINT; its exit status is 0 after a stop, 1
// when the start failed for a cause that may pass (the modem, the database, a
// file it cannot write) or the modem was lost, and 2 when no second try can
// help (another copy runs, a usage error); a failed start or a run that could
// not start says why on standard error and in the event log. /INSTALL and /UNINSTALL (also "-", any letter case, with
// /SILENT to print nothing on success) register and remove the service. Any
// other argument prints the usage and exits 2.
//
// Test hooks, read only when set:
//   KAVRELO_CONTROL_PORT moves the control port from 31222 (tests running
//   several services on one machine); the console expects 31222.
//   KAVRELO_MODEM_WAIT_CYCLE_MS shortens the modem's wait cycle from 500 ms
//   (each echo or answer wait is 101 cycles), so a test of a modem that never
//   answers ends in seconds rather than minutes.

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KavreloRoot.h"
#include "Service.h"
#include "uDmKavrelo30.h"

namespace {

constexpr char kUsage[] =
    "usage: KavreloService30 [/INSTALL | /UNINSTALL] [/SILENT]\n"
    "  without switches  run the Kavrelo 3.0 service in the foreground until SIGTERM or SIGINT\n"
    "  /INSTALL          register the service (for the console); /UNINSTALL removes it\n"
    "  /SILENT           print nothing when /INSTALL or /UNINSTALL succeeds\n"
    "The switches may begin with \"-\" as well and are read in any letter case.\n";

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

// The number in the environment variable, when it is set: false when it
// holds no whole number from 1 to max.
bool NumberFromEnvironment(const char* name, unsigned max, unsigned& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return true;
  unsigned number = 0;
  const char* end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, number);
  if (error != std::errc() || rest != end || number == 0 || number > max) return false;
  value = number;
  return true;
}

// The test hooks into the options; false, with a message, when one is not a
// number in its range.
bool TestHooks(TdmMain::TOptions& options) {
  unsigned port = TControlPort::kDefaultPort;
  if (!NumberFromEnvironment("KAVRELO_CONTROL_PORT", 65535, port)) {
    TKavrelo30::ReportFailure("KAVRELO_CONTROL_PORT is not a port number");
    return false;
  }
  options.ControlPortNumber = static_cast<std::uint16_t>(port);
  unsigned cycle = 0;
  if (!NumberFromEnvironment("KAVRELO_MODEM_WAIT_CYCLE_MS", 500, cycle)) {
    TKavrelo30::ReportFailure("KAVRELO_MODEM_WAIT_CYCLE_MS is not a number of milliseconds from 1 to 500");
    return false;
  }
  options.ModemWaitCycle = std::chrono::milliseconds(cycle);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto switches = platform::service::ParseServiceSwitches(argc, argv);
  if (!switches.Unknown.empty()) {
    std::fprintf(stderr, "KavreloService30: unknown argument \"%s\"\n%s", switches.Unknown.front().c_str(), kUsage);
    return 2;
  }
  if (switches.Install) return Install(switches.Silent);
  if (switches.Uninstall) return Uninstall(switches.Silent);

  // A peer that goes away mid-write is an error of that write, not the end of the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Each of the many connection threads would otherwise get a heap of its
  // own (up to eight per core) and keep the megabytes a large mail left in it;
  // a few heaps shared by all reuse them.
  mallopt(M_ARENA_MAX, 4);
  TdmMain::TOptions options;
  if (!TestHooks(options)) return 2;
  TKavrelo30 service(options);
  std::string error;
  const int status = service.Run(&error);
  // A failed start reported its own reasons; what failed before it did not.
  if (status != 0 && !error.empty()) TKavrelo30::ReportFailure(error);
  return status;
}
