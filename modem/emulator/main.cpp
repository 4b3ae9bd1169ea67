// kavrelo-modem-emulator: a GSM modem on a pseudo-terminal for demonstrations.
// Prints the device to open, optionally links it as COM<n> under the root, and
// serves until SIGINT, SIGTERM or the command "hangup"; commands come on
// standard input, and its end (no terminal: /dev/null, a unit) only ends the
// commands. Each PDU the modem is given to send is printed as "sent PDU <hex>".
// The link is removed at the end.

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "ModemEmulator.h"

namespace {

void Usage() {
  std::cerr << "usage: kavrelo-modem-emulator [--com N] [--pin PIN] [--puk PUK] [--unlocked]\n"
               "commands on standard input:\n"
               "  store <pdu-hex>     store a received message (status 0)\n"
               "  cmti <index>        announce a stored message\n"
               "  cds <pdu-hex>       send a status report\n"
               "  signal <rssi>       set the signal quality\n"
               "  hangup              hang up and end\n";
}

void Command(emulator::ModemEmulator& modem, const std::string& text) {
  std::istringstream in(text);
  std::string word, arg;
  in >> word >> arg;
  if (word == "store") {
    std::cout << "stored as " << modem.StoreMessage(arg) << std::endl;
  } else if (word == "cmti") {
    modem.AnnounceMessage(std::atoi(arg.c_str()));
  } else if (word == "cds") {
    modem.SendStatusReport(arg);
  } else if (word == "signal") {
    modem.SetSignal(std::atoi(arg.c_str()));
  } else if (!word.empty()) {
    std::cerr << "unknown command: " << word << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  emulator::ModemOptions options;
  int com = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--com" && hasValue) {
      com = std::atoi(argv[++i]);
    } else if (a == "--pin" && hasValue) {
      options.pin = argv[++i];
    } else if (a == "--puk" && hasValue) {
      options.puk = argv[++i];
    } else if (a == "--unlocked") {
      options.pinLocked = false;
    } else {
      Usage();
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the emulator's thread starts
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

  emulator::ModemEmulator modem(options);
  std::cout << modem.SlavePath() << std::endl;
  std::filesystem::path link;
  if (com >= 1 && com <= 16) {
    link = modem.LinkAsComPort(com);
    std::cout << "linked as " << link.string() << std::endl;
  }

  std::string pending;
  size_t printed = 0;
  int input = STDIN_FILENO;  // -1 once it has ended: poll skips it
  for (;;) {
    pollfd fds[2] = {{input, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const int ready = poll(fds, 2, 200);
    const auto sent = modem.SentPdus();
    for (; printed < sent.size(); ++printed) std::cout << "sent PDU " << sent[printed] << std::endl;
    if (ready <= 0) continue;
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[512];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input = -1;
      continue;
    }
    pending.append(buffer, static_cast<size_t>(n));
    bool stop = false;
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "hangup") stop = true;
      else Command(modem, line);
    }
    if (stop) break;
  }
  // A link left behind would point a service at a device that is gone; one
  // that another emulator has since taken over stays.
  std::error_code ignored;
  if (!link.empty() && std::filesystem::read_symlink(link, ignored) == modem.SlavePath())
    std::filesystem::remove(link, ignored);
  return 0;
}
