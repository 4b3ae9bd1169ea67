#include "uModemPort.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "Serial.h"

namespace sio = platform::serial;

// ---------------------------------------------------------------- lines

void TLineSplitter::Add(const std::string& bytes) { FRaw += bytes; }

void TLineSplitter::Clear() {
  FRaw.clear();
  FAfterPrompt = false;
}

bool TLineSplitter::Take(std::string& line, bool quiet) {
  while (!FRaw.empty()) {
    if (FAfterPrompt) {
      FAfterPrompt = false;
      if (FRaw[0] == ' ') {
        FRaw.erase(0, 1);
        continue;
      }
    }
    if (FRaw[0] == '>') {
      // The prompt waits for the PDU: nothing ends its line.
      FRaw.erase(0, 1);
      if (FRaw.empty())
        FAfterPrompt = true;
      else if (FRaw[0] == ' ')
        FRaw.erase(0, 1);
      line = "> ";
      return true;
    }
    size_t end = std::string::npos;
    for (size_t i = 0; i < FRaw.size(); ++i) {
      const char byte = FRaw[i];
      if (byte == '\x1B') {
        ++i;  // the escape byte takes the next one, whatever it is
      } else if (byte == '\r' || byte == '\n') {
        end = i;
        break;
      }
    }
    if (end != std::string::npos) {
      line = FRaw.substr(0, end);
      FRaw.erase(0, end + 1);
      if (line.empty()) continue;  // the other half of a CR LF pair
      return true;
    }
    if (FRaw.size() >= kMaxLineLength) {
      line = FRaw.substr(0, kMaxLineLength);
      FRaw.erase(0, kMaxLineLength);
      return true;
    }
    if (!quiet) return false;
    line = std::move(FRaw);
    FRaw.clear();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- port

TModemPort::TModemPort(TOnLine OnLine, TOnHangUp OnHangUp)
    : FOnLine(std::move(OnLine)), FOnHangUp(std::move(OnHangUp)) {}

TModemPort::~TModemPort() { Close(); }

bool TModemPort::Open(int Port, int Baud, int Parity, int StopBits, int DataBits) {
  Close();
  bool opened = false;
  FOpenError.clear();
  try {
    opened = sio::SioReset(Port, 2048, 512) >= 0;
    if (!opened) FOpenError = sio::SioLastError(Port);
    // As the modem's settings ask; only the open itself decides.
    sio::SioBaud(Port, Baud);
    sio::SioParms(Port, Parity, StopBits, DataBits);
    sio::SioDTR(Port, 'S');
    sio::SioRTS(Port, 'S');
  } catch (...) {
    opened = false;
  }
  if (!opened) {
    if (FOpenError.empty()) FOpenError = "the port could not be configured";
    sio::SioDone(Port);
    return false;
  }
  std::lock_guard<std::mutex> guard(FWriteLock);
  FPort = Port;
  FStop = false;
  FHungUp = false;
  FSplitter.Clear();
  return true;
}

void TModemPort::Discard(std::chrono::milliseconds Quiet, std::chrono::milliseconds Longest) {
  using Clock = std::chrono::steady_clock;
  if (FPort < 0 || FThread.joinable()) return;
  const auto end = Clock::now() + Longest;
  // The quiet counts from the first byte: a loaded machine may answer later
  // than Quiet, and what then came after the drop would be read as a line.
  std::optional<Clock::time_point> lastByte;
  for (;;) {
    const auto until = lastByte ? std::min(*lastByte + Quiet, end) : end;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    const int ready = sio::SioWaitReadable(FPort, static_cast<int>(left));
    if (ready == 0) continue;
    std::string dropped;
    if (ready != 1 || !Drain(FPort, dropped)) {
      if (ready != sio::kNotOpen) NoteHangUp();
      break;
    }
    lastByte = Clock::now();
  }
  FSplitter.Clear();
}

void TModemPort::Start() {
  if (FPort < 0 || FThread.joinable()) return;
  // The thread gets the port as it is now: Close may clear FPort at any time.
  FThread = std::thread([this, port = FPort] { ReadLoop(port); });
}

void TModemPort::Close() {
  FStop = true;
  int port;
  {
    std::lock_guard<std::mutex> guard(FWriteLock);
    port = FPort;
    FPort = -1;
  }
  // Ends the port thread's wait at once.
  if (port >= 0) sio::SioDone(port);
  if (FThread.joinable()) FThread.join();
  FSplitter.Clear();
}

bool TModemPort::Write(const std::string& Bytes) {
  bool lost = false;
  {
    std::lock_guard<std::mutex> guard(FWriteLock);
    if (FPort < 0) return false;
    const int size = static_cast<int>(Bytes.size());
    const int written = sio::SioPuts(FPort, Bytes.data(), size);
    if (written == size) return true;
    lost = written == sio::kHangUp || sio::SioHungUp(FPort);
  }
  if (lost) NoteHangUp();
  return false;
}

bool TModemPort::Drain(int port, std::string& bytes) {
  for (;;) {
    const int byte = sio::SioGetc(port);
    if (byte >= 0) {
      bytes += static_cast<char>(byte);
      continue;
    }
    return byte == sio::kNoData;
  }
}

void TModemPort::NoteHangUp() {
  if (FStop || FHungUp.exchange(true)) return;
  if (FOnHangUp) FOnHangUp();
}

void TModemPort::ReadLoop(int port) {
  using Clock = std::chrono::steady_clock;
  while (!FStop) {
    // Without an unfinished line there is nothing to time: wait for bytes,
    // a hang-up or Close.
    int timeout = -1;
    if (FSplitter.HasPartial()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(FLastByte + kLineQuiet - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int ready = sio::SioWaitReadable(port, timeout);
    if (FStop || ready == sio::kNotOpen) break;
    bool alive = true;
    if (ready == 1) {
      std::string bytes;
      alive = Drain(port, bytes);
      if (!bytes.empty()) {
        FLastByte = Clock::now();
        FSplitter.Add(bytes);
      }
    } else if (ready != 0) {
      alive = false;  // hung up, or the device is gone
    }
    const bool quiet = Clock::now() - FLastByte >= kLineQuiet;
    std::string line;
    while (!FStop && FSplitter.Take(line, quiet)) FOnLine(line);
    if (!alive) {
      NoteHangUp();
      break;
    }
  }
}
