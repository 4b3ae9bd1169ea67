// A service that does nothing but mark its start and stop in the root, so the
// tests can drive a real process through the controller's calls.
#include <fstream>

#include "KavreloRoot.h"
#include "Service.h"

int main() {
  const auto root = platform::KavreloRoot();
  platform::service::TServiceApplication application("ProbeService");
  return application.Run(
      [&] {
        if (std::filesystem::exists(root / "fail-start")) return false;
        std::ofstream(root / "started") << "started\n";
        return true;
      },
      [&] { std::ofstream(root / "stopped") << "stopped\n"; });
}
