// kavrelo-modem-emulator: a GSM modem on a pseudo-terminal for demonstrations.
// Prints the device to open, optionally links it as COM<n> under the root, and
// serves until SIGINT, SIGTERM or the command "hangup"; commands come on
// standard input, and its end (no terminal: /dev/null, a unit) only ends the
// commands. Without a terminal, --commands FILE takes them from a named pipe
// that anyone allowed may write to at any time. Each PDU the modem is given to
// send is printed as "sent PDU <hex>". The link and the pipe it made are
// removed at the end.

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ModemEmulator.h"

namespace {

void Usage() {
  std::cerr << "usage: kavrelo-modem-emulator [--com N] [--pin PIN] [--puk PUK] [--unlocked]\n"
               "                              [--send-delay MS] [--commands FIFO]\n"
               "  --send-delay MS     the network's time to answer each SMS sent (default 0)\n"
               "  --commands FIFO     also take commands from this named pipe (made, mode 0660,\n"
               "                      when missing, and then removed at the end)\n"
               "commands on standard input:\n"
               "  store <pdu-hex>     store a received message (status 0)\n"
               "  cmti <index>        announce a stored message\n"
               "  cds <pdu-hex>       send a status report\n"
               "  signal <rssi>       set the signal quality\n"
               "  in-echo <n> <line>  put <line> (e.g. +CMTI: \"SM\",1) inside the next echo, after\n"
               "                      its first <n> characters, as a modem that does not hold\n"
               "                      unsolicited lines back while a command is typed\n"
               "  in-pdu-echo <n> <line>\n"
               "                      the same inside the echo of the next PDU given to send\n"
               "  hangup              hang up and end\n";
}

// A whole number of milliseconds, 0 to a day.
bool ParseMilliseconds(const char* text, std::chrono::milliseconds& value) {
  long long ms = 0;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, ms);
  if (error != std::errc() || at != end || at == text || ms < 0 || ms > 86'400'000) return false;
  value = std::chrono::milliseconds(ms);
  return true;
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
  } else if (word == "in-echo" || word == "in-pdu-echo") {
    std::string line;
    std::getline(in >> std::ws, line);
    std::size_t at = 0;
    const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), at);
    if (error != std::errc() || end != arg.data() + arg.size() || line.empty()) {
      std::cerr << word << ": give the characters before the line and the line\n";
      return;
    }
    modem.UnsolicitedInEcho(line, at, word == "in-pdu-echo");
    std::cout << "queued for an echo: " << line << std::endl;
  } else if (!word.empty()) {
    std::cerr << "unknown command: " << word << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  emulator::ModemOptions options;
  int com = 0;
  std::chrono::milliseconds sendDelay{0};
  std::filesystem::path commandsPath;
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
    } else if (a == "--send-delay" && hasValue && ParseMilliseconds(argv[i + 1], sendDelay)) {
      ++i;
    } else if (a == "--commands" && hasValue) {
      commandsPath = argv[++i];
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

  // The pipe is opened for writing too, so that a writer closing it is no end:
  // each `echo ... >FIFO` adds commands.
  bool madePipe = false;
  int commands = -1;
  if (!commandsPath.empty()) {
    if (::mkfifo(commandsPath.c_str(), 0660) == 0) {
      madePipe = true;
      ::chmod(commandsPath.c_str(), 0660);  // whatever the umask: the group writes commands
    }
    struct stat kind {};
    commands = ::open(commandsPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (commands < 0 || ::fstat(commands, &kind) != 0 || !S_ISFIFO(kind.st_mode)) {
      std::cerr << "kavrelo-modem-emulator: " << commandsPath.string() << ": "
                << (commands < 0 ? std::strerror(errno) : "not a named pipe") << "\n";
      return 2;
    }
  }

  emulator::ModemEmulator modem(options);
  modem.SetSendDelay(sendDelay);
  std::cout << modem.SlavePath() << std::endl;
  std::filesystem::path link;
  if (com >= 1 && com <= 16) {
    link = modem.LinkAsComPort(com);
    std::cout << "linked as " << link.string() << std::endl;
  }

  // Standard input and the pipe, each with its unfinished line; -1 once
  // standard input has ended: poll skips it.
  struct Source {
    int fd;
    std::string pending;
  } sources[2] = {{STDIN_FILENO, {}}, {commands, {}}};
  size_t printed = 0;
  for (bool stop = false; !stop;) {
    pollfd fds[3] = {{sources[0].fd, POLLIN, 0}, {sources[1].fd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const int ready = poll(fds, 3, 200);
    const auto sent = modem.SentPdus();
    for (; printed < sent.size(); ++printed) std::cout << "sent PDU " << sent[printed] << std::endl;
    if (ready <= 0) continue;
    if (fds[2].revents & POLLIN) break;
    for (int k = 0; k < 2 && !stop; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[512];
      ssize_t n = read(sources[k].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (k == 0) sources[k].fd = -1;
        continue;
      }
      std::string& pending = sources[k].pending;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line == "hangup") stop = true;
        else Command(modem, line);
      }
    }
  }
  std::error_code ignored;
  if (madePipe) std::filesystem::remove(commandsPath, ignored);
  // A link left behind would point a service at a device that is gone; one
  // that another emulator has since taken over stays.
  if (!link.empty() && std::filesystem::read_symlink(link, ignored) == modem.SlavePath())
    std::filesystem::remove(link, ignored);
  return 0;
}
