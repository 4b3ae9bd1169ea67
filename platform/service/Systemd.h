#pragma once
// The controller's road through systemd. Where the service's systemd unit is
// installed, systemd runs the service: the console starts and stops it with
// systemctl, so it never starts a second copy beside systemd's. The state is
// read from the service's status file either way (QueryServiceStatus).

#include <string>

namespace platform::service {

// The unit that runs a service: its name in small letters + ".service"
// ("Kavrelo30" runs as "kavrelo30.service").
std::string SystemdUnitName(const std::string& serviceName);

// True when systemctl is found on PATH and knows the unit ("systemctl cat
// <unit>" succeeds). False on a machine without systemd.
bool SystemdUnitInstalled(const std::string& unit);

// Runs "systemctl <verb> <unit>" (an argument vector, no shell) and waits for
// it to end. True when it exits with 0; else false with the reason in error.
bool RunSystemctl(const std::string& verb, const std::string& unit, std::string* error = nullptr);

}  // namespace platform::service
