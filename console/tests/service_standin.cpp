// A stand-in for the gateway service that runs as "Kavrelo30" and reports the
// states a test scripts, so the console can be shown states and check points
// the real service never reports on cue. The script is the file
// standin-script in the root, one step a line:
//   report STATE CHECKPOINT WAITHINT   report a status line
//   wait NAME                          wait until the file NAME exists in the root
//   fail                               end the start as failed
// After the last step the start succeeds (running) until a stop.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "KavreloRoot.h"
#include "Service.h"

namespace service = platform::service;

int main() {
  const std::filesystem::path root = platform::KavreloRoot();
  service::TServiceApplication application("Kavrelo30");
  return application.Run(
      [&] {
        std::ifstream script(root / "standin-script");
        std::string line;
        while (std::getline(script, line)) {
          std::istringstream step(line);
          std::string verb;
          step >> verb;
          if (verb == "report") {
            int state = 0, checkPoint = 0, waitHint = 0;
            step >> state >> checkPoint >> waitHint;
            service::ReportServiceStatus("Kavrelo30", state, checkPoint, waitHint);
          } else if (verb == "wait") {
            std::string name;
            step >> name;
            while (!std::filesystem::exists(root / name)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          } else if (verb == "fail") {
            return false;
          }
        }
        return true;
      },
      [&] { std::ofstream(root / "standin-stopped") << "stopped\n"; });
}
