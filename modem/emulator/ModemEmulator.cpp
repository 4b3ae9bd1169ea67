/*
 * Runs a simulated GSM modem on a pseudo-terminal. A background thread, started by the
 * constructor, reads the master side and feeds each chunk to Consume under the state mutex. It
 * then releases that mutex and writes the echo and answers through Emit. Consume splits input into
 * command lines or, after AT+CMGS, PDU characters; Answer and its helpers change SIM and store
 * state, while scripted answers and queued in-echo lines replace or decorate the output. Public
 * accessors take the same state mutex, and changes that tests wait on bump a generation counter so
 * WaitUntil wakes. HangUp stops the thread through an eventfd before closing the terminal.
 */
#include "ModemEmulator.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "KavreloRoot.h"
#include "Serial.h"

namespace emulator {
namespace {

// Ctrl-Z ends PDU entry and sends the PDU; escape cancels PDU entry or the line being typed.
constexpr char kCtrlZ = 0x1A;
constexpr char kEscape = 0x1B;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Strips one pair of quotes only when both ends are quotes; an unmatched quote stays, and a single
// '"' is returned unchanged.
std::string Unquote(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// Splits at every comma with no regard for quotes, so a quoted comma also splits. The result
// always has at least one element, e.g. "" gives {""} and "a," gives {"a", ""}, so callers can
// read [0] without a size check.
std::vector<std::string> SplitArguments(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == ',') {
      parts.push_back(Unquote(part));
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(Unquote(part));
  return parts;
}

// Whole decimal number, or -1.
int Number(const std::string& text) {
  // Nine digits at most keep the value within int (999999999 at worst); signs, spaces and empty
  // text give -1.
  if (text.empty() || text.size() > 9) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Octets after the service-centre part of a hex PDU, or -1 when it is not one.
int TpduLength(const std::string& hex) {
  // Odd length or any non-hex character rejects the text before the first octet is read as the
  // service-centre length.
  if (hex.size() < 2 || hex.size() % 2 != 0) return -1;
  for (char c : hex)
    if (HexValue(c) < 0) return -1;
  // Example: 20 octets whose first is 07 give 20 - 1 - 7 = 12; 5 octets starting with 00 give 4. A
  // length octet larger than what follows gives -1.
  int sca = HexValue(hex[0]) * 16 + HexValue(hex[1]);
  int octets = static_cast<int>(hex.size() / 2);
  return octets - 1 - sca >= 0 ? octets - 1 - sca : -1;
}

}  // namespace

// All emulator state, shared by the reading thread and the public methods; it lives on the heap
// behind impl_, so its address stays fixed for the thread that captures it.
struct ModemEmulator::Impl {
  ModemOptions options;
  int master = -1;
  int slave = -1;  // held open so the line stays up while no one has the port open
  // eventfd written by Stop; both poll loops watch it, so a stop wakes a blocked read, a stalled
  // write and a send delay alike.
  int stopFd = -1;
  std::string slavePath;
  std::thread thread;
  // Set by HangUp under writeMutex; Emit tests it under the same lock, so no write reaches a
  // closed descriptor.
  std::atomic<bool> hungUp{false};

  mutable std::mutex mutex;  // state below
  SimState state = SimState::Ready;
  int pinTriesLeft = 3;
  int pukTriesLeft = 10;
  std::string pin;
  bool lockEnabled = true;
  int rssi = 23;
  int ber = 99;
  std::string indicationSettings;
  std::string serviceCentre;
  int nextReference = 1;
  std::string identity;
  std::vector<StoredMessage> messages;
  std::vector<std::string> sentPdus;
  std::string received;
  std::vector<std::string> commands;
  std::deque<ScriptedAnswer> scripts;
  // A queued unsolicited line: `at` is the count of echoed characters before it goes in; pduOnly
  // keeps it out of command-line echoes.
  struct InEcho {
    std::string line;
    std::size_t at = 0;
    bool pduOnly = false;
  };
  std::deque<InEcho> inEcho;
  bool pduEchoCarried = false;  // the PDU being typed has had its line
  bool echo = true;
  bool silent = false;
  bool holdAtPrompt = false;
  bool deaf = false;  // dropping input: held at the prompt
  std::size_t dropped = 0;
  std::size_t pieceBytes = 0;
  std::chrono::milliseconds piecePause{0};
  std::chrono::milliseconds sendDelay{0};
  // Input parsing
  std::string line;
  bool pduMode = false;
  int pduLength = 0;
  std::string pdu;

  std::mutex writeMutex;  // one output at a time, so lines never interleave

  mutable std::mutex waitMutex;
  mutable std::condition_variable changed;
  // Bumped by Changed; WaitUntil compares it with the value it saw to know whether anything
  // happened since its last test.
  std::uint64_t generation = 0;

  // Called after output or any change a waiting test may look for; the increment is under
  // waitMutex so a waiter cannot miss it between its test and its wait.
  void Changed() {
    {
      std::lock_guard lock(waitMutex);
      ++generation;
    }
    changed.notify_all();
  }

  // Writes all of `bytes` to the line, in pieces when asked.
  void Emit(const std::string& bytes) {
    if (bytes.empty()) return;
    std::size_t piece;
    std::chrono::milliseconds pause;
    {
      // Settings are copied under the state mutex and the lock is released before writing, since a
      // write can block for seconds and other threads must still reach the state.
      std::lock_guard lock(mutex);
      if (silent) return;
      piece = pieceBytes;
      pause = piecePause;
    }
    std::lock_guard lock(writeMutex);
    if (hungUp) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Example: 10 bytes with pieces of 4 go out as 4, 4, 2, pausing after the first two only; a
      // piece size of 0 writes everything in one call.
      std::size_t size = piece == 0 ? bytes.size() - done : std::min(piece, bytes.size() - done);
      // A failed piece abandons the rest of the output without any report.
      if (!WriteAll(bytes.data() + done, size)) return;
      done += size;
      if (piece != 0 && done < bytes.size()) std::this_thread::sleep_for(pause);
    }
  }

  bool WriteAll(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = write(master, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The master is non-blocking, so a full terminal buffer gives EAGAIN; a write of zero bytes
      // also ends up waiting here.
      if (n < 0 && errno != EAGAIN) return false;
      // The reader is slow: wait for room, give up after a while or on stop.
      pollfd fds[2] = {{master, POLLOUT, 0}, {stopFd, POLLIN, 0}};
      // A five-second stall, a poll error or a stop request drops the rest of the output.
      if (poll(fds, 2, 5000) <= 0 || (fds[1].revents & POLLIN)) return false;
    }
    return true;
  }

  // An answer: information lines as one block, then the final result on its
  // own, as a modem in verbose mode writes them.
  static std::string Lines(const std::vector<std::string>& lines) {
    // Example: {"+CSQ: 23,99", "OK"} gives "\r\n+CSQ: 23,99\r\n\r\nOK\r\n" and {"OK"} gives
    // "\r\nOK\r\n"; an empty answer writes nothing, which is how the AT+CMGS prompt and non-AT
    // lines get no result.
    if (lines.empty()) return {};
    std::string out;
    if (lines.size() > 1) {
      out = "\r\n";
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) out += lines[i] + "\r\n";
    }
    return out + "\r\n" + lines.back() + "\r\n";
  }

  // The echo of a command line, with a line queued for it. Caller holds mutex.
  std::string CommandEcho(const std::string& text) {
    // Skips pduOnly entries, leaving them queued for a later PDU echo, and uses the first line
    // meant for any echo.
    auto it = std::find_if(inEcho.begin(), inEcho.end(), [](const InEcho& each) { return !each.pduOnly; });
    if (it == inEcho.end()) return text + "\r";
    // Example: "AT+CSQ" with at 3 echoes "AT+", then "\r\n<line>\r\n", then "CSQ\r"; an `at` past
    // the end puts the line just before the CR.
    const std::size_t at = std::min(it->at, text.size());
    std::string out = text.substr(0, at) + "\r\n" + it->line + "\r\n" + text.substr(at) + "\r";
    inEcho.erase(it);
    return out;
  }

  // The line queued for the echo of the PDU being typed, once it has `at`
  // characters (or at its end); empty otherwise. Caller holds mutex.
  std::string PduEchoLine(bool ended) {
    // One queued line per PDU at most: pduEchoCarried blocks more until the next AT+CMGS resets
    // it. The front entry is taken whatever its pduOnly flag; called after each typed character,
    // it fires once the PDU reaches `at` characters, or at Ctrl-Z.
    if (pduEchoCarried || inEcho.empty() || (!ended && pdu.size() < inEcho.front().at)) return {};
    pduEchoCarried = true;
    std::string out = "\r\n" + inEcho.front().line + "\r\n";
    inEcho.pop_front();
    return out;
  }

  // Takes a scripted answer for this line, when one matches. Caller holds mutex.
  bool TakeScript(const std::string& text, std::vector<std::string>& answer) {
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      // Case-sensitive prefix match on the line as typed, scripts tried in queue order; an empty
      // prefix matches anything.
      if (text.compare(0, it->prefix.size(), it->prefix) != 0) continue;
      answer = it->lines;
      // The entry goes once its count reaches zero; a count of zero or less still answers once
      // before removal.
      if (--it->times <= 0) scripts.erase(it);
      return true;
    }
    return false;
  }

  void WrongPin() {
    // Shared by AT+CPIN and AT+CLCK, so a wrong PIN given to the lock command also uses up tries
    // and can move a ready SIM to needing its PUK.
    if (--pinTriesLeft <= 0) {
      pinTriesLeft = 0;
      state = SimState::PukRequired;
    }
  }

  // The error a command that needs the SIM gets while it is not ready.
  std::vector<std::string> SimNotReady(bool smsCommand) const {
    // Callers test for Ready first, so in practice the default case serves Blocked.
    switch (state) {
      case SimState::PinRequired: return {smsCommand ? "+CMS ERROR: 311" : "+CME ERROR: 11"};
      case SimState::PukRequired: return {smsCommand ? "+CMS ERROR: 316" : "+CME ERROR: 12"};
      default: return {smsCommand ? "+CMS ERROR: 313" : "+CME ERROR: 13"};
    }
  }

  // Answers one command line. Caller holds mutex. May switch to PDU entry,
  // in which case `out` gets the prompt.
  std::vector<std::string> Answer(const std::string& text, std::string& out) {
    // The command is matched in upper case, but `args` is cut from the original text after its
    // first '=', so PINs and numbers keep their case.
    const std::string upper = Upper(text);
    // A line not starting with AT gets an empty answer, so only its echo is written.
    if (upper.compare(0, 2, "AT") != 0) return {};
    const std::string cmd = upper.substr(2);
    const std::string args = text.find('=') == std::string::npos ? "" : text.substr(text.find('=') + 1);
    auto starts = [&](const char* prefix) { return cmd.rfind(prefix, 0) == 0; };
    const bool ready = state == SimState::Ready;

    // These settings are accepted and ignored; the emulator always answers as in PDU mode.
    if (cmd.empty() || cmd == "Z" || cmd == "&F" || starts("+CMEE=") || starts("+CSCS=") || starts("+CMGF="))
      return {"OK"};
    if (cmd == "E0" || cmd == "E1") {
      echo = cmd == "E1";
      return {"OK"};
    }
    if (cmd == "+CSQ") return {"+CSQ: " + std::to_string(rssi) + "," + std::to_string(ber), "OK"};
    if (cmd == "+CPIN?") {
      // Every state returns here, so control never falls through to the checks below.
      switch (state) {
        case SimState::Ready: return {"+CPIN: READY", "OK"};
        case SimState::PinRequired: return {"+CPIN: SIM PIN", "OK"};
        case SimState::PukRequired: return {"+CPIN: SIM PUK", "OK"};
        case SimState::Blocked: return {"+CME ERROR: 13"};
      }
    }
    if (starts("+CPIN=")) return EnterPin(SplitArguments(args));
    if (starts("+CLCK=")) return Lock(SplitArguments(args));
    if (starts("+CSMS=")) return ready ? std::vector<std::string>{"+CSMS: 1,1,1", "OK"} : SimNotReady(true);
    if (starts("+CSCA=")) {
      if (!ready) return SimNotReady(true);
      // SplitArguments always yields one element, so [0] always exists; its quotes are already
      // stripped and any type after the comma is dropped.
      serviceCentre = SplitArguments(args)[0];
      return {"OK"};
    }
    if (cmd == "+CSCA?") return {"+CSCA: \"" + serviceCentre + "\",145", "OK"};
    if (cmd == "+CNMI?") return {"+CNMI: " + indicationSettings, "OK"};
    if (cmd == "+CNMI=?") return {"+CNMI: " + options.indicationOptions, "OK"};
    if (starts("+CNMI=")) {
      if (!ready) return SimNotReady(true);
      indicationSettings = args;
      return {"OK"};
    }
    // Switches to PDU entry: the prompt goes straight into `out` after the echo and the answer is
    // empty, the final result coming later from FinishPdu. A missing, non-numeric or zero length
    // is refused with 304.
    if (starts("+CMGS=")) {
      if (!ready) return SimNotReady(true);
      int length = Number(args);
      if (length <= 0) return {"+CMS ERROR: 304"};
      pduMode = true;
      pduLength = length;
      pdu.clear();
      pduEchoCarried = false;
      out += "\r\n> ";
      // With HoldAtPrompt on, every byte after this line is dropped, and pduMode stays set.
      if (holdAtPrompt) deaf = true;
      return {};
    }
    if (cmd == "+CIMI") {
      if (!ready) return SimNotReady(false);
      if (identity.empty()) return {"ERROR"};
      return {identity, "OK"};
    }
    if (cmd == "+CPMS?") {
      if (!ready) return SimNotReady(true);
      const std::string store =
          "\"SM\"," + std::to_string(messages.size()) + "," + std::to_string(options.storeCapacity);
      return {"+CPMS: " + store + "," + store + "," + store, "OK"};
    }
    // A bare AT+CMGL lists status 0, the received unread messages; a non-numeric status becomes
    // -1, which List refuses.
    if (cmd == "+CMGL" || starts("+CMGL=")) return ready ? List(args.empty() ? 0 : Number(args)) : SimNotReady(true);
    if (starts("+CMGR=")) return ready ? Read(Number(args)) : SimNotReady(true);
    if (starts("+CMGD=")) return ready ? Delete(SplitArguments(args)) : SimNotReady(true);
    return {"ERROR"};
  }

  std::vector<std::string> EnterPin(const std::vector<std::string>& args) {
    // args comes from SplitArguments, so args[0] always exists; in the PUK state a missing new PIN
    // gets error 12.
    switch (state) {
      case SimState::Ready: return {"OK"};
      case SimState::Blocked: return {"+CME ERROR: 13"};
      case SimState::PinRequired:
        if (args[0] == pin) {
          state = SimState::Ready;
          // A correct PIN restores the full count of tries from the options.
          pinTriesLeft = options.pinTries;
          return {"OK"};
        }
        WrongPin();
        return {"+CME ERROR: 16"};
      case SimState::PukRequired:
        if (args.size() < 2) return {"+CME ERROR: 12"};
        if (args[0] == options.puk) {
          // An empty new PIN keeps the old one while still unblocking the SIM.
          if (!args[1].empty()) pin = args[1];
          state = SimState::Ready;
          pinTriesLeft = options.pinTries;
          pukTriesLeft = options.pukTries;
          return {"OK"};
        }
        // Each wrong PUK counts down; at zero the SIM is blocked and every later AT+CPIN= gets
        // error 13.
        if (--pukTriesLeft <= 0) {
          pukTriesLeft = 0;
          state = SimState::Blocked;
        }
        return {"+CME ERROR: 16"};
    }
    return {"ERROR"};
  }

  std::vector<std::string> Lock(const std::vector<std::string>& args) {
    // Only the "SC" facility is known, compared case-insensitively; mode 2 queries the lock
    // without a password.
    if (args.size() < 2 || Upper(args[0]) != "SC") return {"+CME ERROR: 4"};
    if (state != SimState::Ready) return SimNotReady(false);
    const int mode = Number(args[1]);
    if (mode == 2) return {std::string("+CLCK: ") + (lockEnabled ? "1" : "0"), "OK"};
    if (mode != 0 && mode != 1) return {"+CME ERROR: 4"};
    // Setting or clearing the lock needs the current PIN as the third argument; a missing one
    // counts as wrong.
    if (args.size() < 3 || args[2] != pin) {
      WrongPin();
      return {"+CME ERROR: 16"};
    }
    pinTriesLeft = options.pinTries;
    lockEnabled = mode == 1;
    return {"OK"};
  }

  std::vector<std::string> List(int status) {
    if (status < 0 || status > 4) return {"+CMS ERROR: 302"};
    std::vector<std::string> out;
    for (auto& m : messages) {
      if (status != 4 && m.status != status) continue;
      // Each entry is a header with index, status, an empty alpha field and the TPDU length, then
      // the hex PDU on its own line.
      out.push_back("+CMGL: " + std::to_string(m.index) + "," + std::to_string(m.status) + ",," +
                    std::to_string(TpduLength(m.pdu)));
      out.push_back(m.pdu);
      // Listing or reading an unread message marks it read.
      if (m.status == 0) m.status = 1;
    }
    out.push_back("OK");
    return out;
  }

  std::vector<std::string> Read(int index) {
    for (auto& m : messages) {
      if (m.index != index) continue;
      std::vector<std::string> out = {"+CMGR: " + std::to_string(m.status) + ",," + std::to_string(TpduLength(m.pdu)),
                                      m.pdu, "OK"};
      if (m.status == 0) m.status = 1;
      return out;
    }
    return {"+CMS ERROR: 321"};
  }

  std::vector<std::string> Delete(const std::vector<std::string>& args) {
    // A non-numeric index becomes -1 and, with flag 0, finds no message.
    const int index = Number(args[0]);
    const int flag = args.size() > 1 ? Number(args[1]) : 0;
    if (flag < 0 || flag > 4) return {"+CMS ERROR: 302"};
    if (flag == 0) {
      auto it = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.index == index; });
      if (it == messages.end()) return {"+CMS ERROR: 321"};
      messages.erase(it);
      return {"OK"};
    }
    // 1 read, 2 read and sent, 3 read, sent and unsent, 4 all.
    std::erase_if(messages, [&](const StoredMessage& m) {
      // Status 1 goes for every flag from 1; flag 2 adds stored sent (3), flag 3 also stored
      // unsent (2), and flag 4 takes all, unread included.
      return flag == 4 || m.status == 1 || (flag >= 2 && m.status == 3) || (flag >= 3 && m.status == 2);
    });
    return {"OK"};
  }

  // Ends PDU entry at Ctrl-Z.
  std::vector<std::string> FinishPdu() {
    // The PDU is recorded before scripts are checked, so SentPdus includes PDUs that got a
    // scripted answer.
    pduMode = false;
    sentPdus.push_back(pdu);
    std::vector<std::string> answer;
    if (TakeScript(pdu, answer)) return answer;
    // The AT+CMGS length must equal the TPDU length of the hex text; non-hex text gives -1 and
    // fails too.
    if (TpduLength(pdu) != pduLength) return {"+CMS ERROR: 304"};
    const int reference = nextReference;
    nextReference = (nextReference + 1) % 256;
    return {"+CMGS: " + std::to_string(reference), "OK"};
  }

  // Handles one chunk of input; returns what to write back. Caller holds
  // mutex. Output from `held` on waits for the network (npos: none does).
  std::string Consume(const char* data, std::size_t size, std::size_t& held) {
    std::string out;
    // Only the first Ctrl-Z in a chunk sets `held`; everything after that offset, later answers in
    // the same chunk included, waits out one delay.
    held = std::string::npos;
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      // Dropped bytes are only counted, never added to `received`.
      if (deaf) {
        ++dropped;
        continue;
      }
      received += c;
      if (pduMode) {
        if (c == kCtrlZ) {
          if (echo) out += PduEchoLine(true);
          if (sendDelay.count() > 0 && held == std::string::npos) held = out.size();
          out += Lines(FinishPdu());
        } else if (c == kEscape) {
          pduMode = false;
          out += Lines({"OK"});
        } else if (c != '\r' && c != '\n') {
          pdu += c;
          if (echo) out += c + PduEchoLine(false);
        }
        continue;
      }
      // LF is ignored outside PDU entry; CR alone ends a command line.
      if (c == '\n') continue;
      if (c == kEscape) {
        // Outside PDU entry an escape only cancels what was typed of a line.
        if (echo) out += c;
        line.clear();
        continue;
      }
      if (c != '\r') {
        line += c;
        continue;
      }
      std::string text;
      text.swap(line);
      // A bare CR is not recorded and gets no echo or answer.
      if (text.empty()) continue;
      commands.push_back(text);
      if (echo) out += CommandEcho(text);
      std::vector<std::string> answer;
      // Answer may append the prompt to `out`, so it must run after the echo has been added; a
      // matching script skips Answer and so changes no state.
      if (!TakeScript(text, answer)) answer = Answer(text, out);
      out += Lines(answer);
    }
    return out;
  }

  void Run() {
    std::vector<char> buffer(4096);
    for (;;) {
      pollfd fds[2] = {{master, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // Blocks with no timeout; only input, a stop request or a poll error wakes it.
      int r = poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      ssize_t n = read(master, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes, or a read error other than EINTR and EAGAIN, ends the thread.
      if (n <= 0) return;
      std::string out;
      std::size_t held;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mutex);
        // Consume runs under the state mutex, which is released before Emit, since Emit locks it
        // again and std::mutex is not recursive.
        out = Consume(buffer.data(), static_cast<std::size_t>(n), held);
        delay = sendDelay;
      }
      if (held != std::string::npos) {
        Emit(out.substr(0, held));
        Changed();
        // The network's time; a stop or a hang-up ends it.
        pollfd stop = {stopFd, POLLIN, 0};
        // Waiting on the eventfd alone means nothing is read during the delay, so input queues in
        // the terminal; a stop mid-delay ends the thread and the held output is never written.
        if (poll(&stop, 1, static_cast<int>(delay.count())) > 0) return;
        out.erase(0, held);
      }
      Emit(out);
      // Changed after each batch lets WaitUntil callers see new commands and state.
      Changed();
    }
  }

  void Stop() {
    std::uint64_t one = 1;
    // The eventfd stays readable once written, so this wake-up and any later poll on it all see
    // the stop.
    if (write(stopFd, &one, sizeof one) < 0) {
      // Cannot fail for a single write to a fresh eventfd.
    }
    // A second call finds the thread already joined and only writes the eventfd again.
    if (thread.joinable()) thread.join();
  }
};

// The eventfd and thread are set up last, once all state is in place, so the thread never sees
// defaults the options override.
ModemEmulator::ModemEmulator(ModemOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = options;
  m.pin = options.pin;
  m.pinTriesLeft = options.pinTries;
  m.pukTriesLeft = options.pukTries;
  m.state = options.pukRequired ? SimState::PukRequired
            : options.pinLocked ? SimState::PinRequired
                                : SimState::Ready;
  // The lock counts as enabled whenever the SIM starts by asking for a PIN or a PUK.
  m.lockEnabled = options.pinLocked || options.pukRequired;
  m.rssi = options.signal;
  m.ber = options.bitErrorRate;
  m.indicationSettings = options.indicationSettings;
  m.nextReference = options.firstReference % 256;
  m.identity = options.identity;

  termios raw{};
  // Raw mode keeps the terminal from echoing, translating CR/LF or acting on control characters,
  // so Consume sees bytes as written.
  cfmakeraw(&raw);
  char name[256] = {};
  if (openpty(&m.master, &m.slave, name, &raw, nullptr) < 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  m.slavePath = name;
  fcntl(m.master, F_SETFD, FD_CLOEXEC);
  fcntl(m.slave, F_SETFD, FD_CLOEXEC);
  // Only the master is non-blocking: WriteAll relies on EAGAIN to wait with a timeout and watch
  // for a stop.
  fcntl(m.master, F_SETFL, fcntl(m.master, F_GETFL) | O_NONBLOCK);
  m.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.stopFd < 0) {
    int error = errno;
    close(m.master);
    close(m.slave);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  // Captures the Impl by reference; its heap address stays fixed, and HangUp joins the thread
  // before the Impl is destroyed.
  m.thread = std::thread([&m] { m.Run(); });
}

ModemEmulator::~ModemEmulator() {
  // HangUp joins the thread first, so stopFd is closed only when nothing polls it any more.
  HangUp();
  close(impl_->stopFd);
}

std::string ModemEmulator::SlavePath() const { return impl_->slavePath; }

std::filesystem::path ModemEmulator::LinkAsComPort(int comPort) const {
  auto folder = platform::KavreloRoot() / "devices";
  std::filesystem::create_directories(folder);
  auto link = folder / ("COM" + std::to_string(comPort));
  std::error_code ec;
  // Removal errors are ignored, so a missing link is no error; create_symlink throws if the link
  // cannot be made.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(impl_->slavePath, link);
  return link;
}

SimState ModemEmulator::State() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

int ModemEmulator::PinTriesLeft() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pinTriesLeft;
}

int ModemEmulator::PukTriesLeft() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pukTriesLeft;
}

std::string ModemEmulator::Pin() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pin;
}

bool ModemEmulator::LockEnabled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lockEnabled;
}

std::string ModemEmulator::IndicationSettings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->indicationSettings;
}

std::string ModemEmulator::ServiceCentre() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->serviceCentre;
}

void ModemEmulator::SetSignal(int rssi, int ber) {
  std::lock_guard lock(impl_->mutex);
  impl_->rssi = rssi;
  impl_->ber = ber;
}

void ModemEmulator::SetIdentity(const std::string& identity) {
  std::lock_guard lock(impl_->mutex);
  impl_->identity = identity;
}

int ModemEmulator::StoreMessage(const std::string& pduHex, int status) {
  int index = 1;
  {
    std::lock_guard lock(impl_->mutex);
    // One past the highest index in use, not the lowest free: with 1 and 4 stored the next is 5;
    // an empty store starts at 1.
    for (const auto& m : impl_->messages) index = std::max(index, m.index + 1);
    impl_->messages.push_back({index, status, pduHex});
  }
  // Called after the state lock is released, so waiters woken by it can take that lock at once.
  impl_->Changed();
  return index;
}

std::vector<StoredMessage> ModemEmulator::Messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}

std::vector<std::string> ModemEmulator::SentPdus() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sentPdus;
}

void ModemEmulator::AnnounceMessage(int index, const std::string& memory) {
  // Written at once from the caller's thread as "\r\n+CMTI: ...\r\n"; writeMutex keeps it from
  // splitting output the reading thread is writing.
  impl_->Emit(Impl::Lines({"+CMTI: " + memory + "," + std::to_string(index)}));
}

void ModemEmulator::SendStatusReport(const std::string& pduHex) {
  // The PDU line follows the header directly, as "\r\n+CDS: n\r\n<pdu>\r\n".
  impl_->Emit(Impl::Lines({"+CDS: " + std::to_string(TpduLength(pduHex))}) + pduHex + "\r\n");
}

void ModemEmulator::AnnounceStatusReport(int index, const std::string& memory) {
  impl_->Emit(Impl::Lines({"+CDSI: " + memory + "," + std::to_string(index)}));
}

void ModemEmulator::WriteRaw(const std::string& bytes) { impl_->Emit(bytes); }

void ModemEmulator::UnsolicitedInEcho(const std::string& line, std::size_t at, bool pduOnly) {
  std::lock_guard lock(impl_->mutex);
  impl_->inEcho.push_back({line, at, pduOnly});
}

void ModemEmulator::SetEcho(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->echo = on;
}

void ModemEmulator::Script(ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(answer));
}

void ModemEmulator::SetPieces(std::size_t bytes, std::chrono::milliseconds pause) {
  std::lock_guard lock(impl_->mutex);
  impl_->pieceBytes = bytes;
  impl_->piecePause = pause;
}

void ModemEmulator::SetSendDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->sendDelay = delay;
}

void ModemEmulator::SetSilent(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = on;
}

void ModemEmulator::HoldAtPrompt(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->holdAtPrompt = on;
    // Turning off only resumes input; pduMode stays set, so the next bytes are taken as the PDU.
    if (!on) impl_->deaf = false;
  }
  impl_->Changed();
}

std::size_t ModemEmulator::DroppedBytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dropped;
}

bool ModemEmulator::AtPrompt() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pduMode;
}

void ModemEmulator::HangUp() {
  Impl& m = *impl_;
  m.Stop();
  std::lock_guard lock(m.writeMutex);
  // exchange makes a repeated HangUp, such as the destructor's after an explicit one, close
  // nothing twice.
  if (m.hungUp.exchange(true)) return;
  close(m.master);
  close(m.slave);
  m.Changed();
}

std::string ModemEmulator::Received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<std::string> ModemEmulator::Commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

int ModemEmulator::CountCommands(const std::string& prefix) const {
  std::lock_guard lock(impl_->mutex);
  // rfind at position 0 is a starts-with test; an empty prefix counts every command.
  return static_cast<int>(std::count_if(impl_->commands.begin(), impl_->commands.end(),
                                        [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

bool ModemEmulator::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->waitMutex);
  for (;;) {
    // The generation is read before the condition is tested, so a change between the test and the
    // wait makes the wait return at once.
    const std::uint64_t seen = impl_->generation;
    // The condition runs without waitMutex held, so a slow condition never holds up Changed in
    // other threads.
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->generation != seen; })) {
      lock.unlock();
      // At the deadline the condition gets one last test, so a change that arrived just in time
      // still counts.
      return condition();
    }
  }
}

bool ModemEmulator::WaitForCommand(const std::string& prefix, int count, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return CountCommands(prefix) >= count; }, timeout);
}

std::string ReadPortUntil(int port, const std::string& end, std::chrono::milliseconds quiet) {
  namespace sio = platform::serial;
  std::string got;
  // An empty `end` ends the loop at once and returns nothing.
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    int c = sio::SioGetc(port);
    if (c >= 0) {
      got += static_cast<char>(c);
    } else if (c != sio::kNoData || sio::SioWaitReadable(port, static_cast<int>(quiet.count())) != 1) {
      break;
    }
  }
  return got;
}

}  // namespace emulator
