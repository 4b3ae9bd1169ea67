#pragma once
// The controller's road through systemd. Where the service's systemd unit is
// installed, systemd runs the service: the console starts and stops it with
// systemctl, so it never starts a second copy beside systemd's. The state is
// read from the service's status file either way (QueryServiceStatus).
//
// systemctl may hang (a bus that does not answer, an authentication agent
// waiting for a password nobody types): every call here is bounded and can be
// cancelled, and ends the systemctl it started.

#include <atomic>
#include <chrono>
#include <string>

namespace platform::service {

// The unit that runs a service: its name in small letters + ".service"
// ("Kavrelo30" runs as "kavrelo30.service").
std::string SystemdUnitName(const std::string& serviceName);

// True when systemctl is found on PATH and knows the unit ("systemctl cat
// <unit>" succeeds within `limit`). False on a machine without systemd.
bool SystemdUnitInstalled(const std::string& unit, std::chrono::milliseconds limit = std::chrono::seconds(5),
                          const std::atomic<bool>* cancel = nullptr);

// Runs "systemctl <verb> --no-block <unit>" (an argument vector, no shell):
// systemd takes the job and systemctl returns without waiting for it, so the
// caller follows the state itself. True when systemctl exits with 0. Else
// false, with systemctl's own standard error in `error` (trimmed; its exit
// status when it wrote nothing); a systemctl still running after `limit`, or
// when `cancel` turns true, is killed and the error says so.
bool RunSystemctl(const std::string& verb, const std::string& unit, std::string* error = nullptr,
                  std::chrono::milliseconds limit = std::chrono::seconds(20),
                  const std::atomic<bool>* cancel = nullptr);

}  // namespace platform::service
