#pragma once
// The modem's serial line as bytes and lines: the lowest layer of the modem
// stack. A port thread of its own waits on the line, cuts what arrives into
// lines and hands each one on at once; writes go out from the caller's
// thread. What the lines mean is the driver's business.
//
// Threads. OnLine and OnHangUp run with no lock of this unit held: OnLine in
// the port thread, one line at a time and in arrival order; OnHangUp once per
// Open, in the port thread or in the thread whose write met the hang-up. Both
// must return quickly and must not call Close. Every other operation is for
// one owning thread, except Write, which may run beside the port thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Cuts received bytes into lines. A line ends at CR or LF (empty lines are
// dropped); an escape byte takes the next byte with it, whatever it is. The
// send prompt ">" at the start of a line is a line of its own at once, "> ",
// since no line end follows it; a blank that comes after it is part of it.
// A line still open after its last byte was quiet for a while (the caller
// decides) is taken as it is; one that grows past kMaxLineLength is handed on
// in pieces, so a modem that never ends its line cannot grow it without bound.
class TLineSplitter {
 public:
  static constexpr size_t kMaxLineLength = 1024;

  void Add(const std::string& bytes);
  // Takes the next complete line (bytes as received, without the line end);
  // with `quiet` an unfinished line is taken too. False when there is none.
  bool Take(std::string& line, bool quiet);
  bool HasPartial() const { return !FRaw.empty(); }
  void Clear();

 private:
  std::string FRaw;
  bool FAfterPrompt = false;  // a blank now belongs to the prompt just taken
};

class TModemPort {
 public:
  using TOnLine = std::function<void(const std::string& line)>;
  using TOnHangUp = std::function<void()>;

  // An unfinished line is taken once the line has been quiet this long.
  static constexpr std::chrono::milliseconds kLineQuiet{500};

  TModemPort(TOnLine OnLine, TOnHangUp OnHangUp);
  // Close.
  ~TModemPort();
  TModemPort(const TModemPort&) = delete;
  TModemPort& operator=(const TModemPort&) = delete;

  // Opens and configures the 0-based port (closing it first when open) with
  // the serial layer's codes. Nothing is read until Start. False when the
  // port cannot be opened.
  bool Open(int Port, int Baud, int Parity, int StopBits, int DataBits);
  // Why the last Open failed (the serial layer's text naming the device and
  // the reason); empty after an Open that succeeded.
  const std::string& OpenError() const { return FOpenError; }
  // Before Start: drops what the line sends, once something came, until it
  // has been quiet for `Quiet`; at most until `Longest` has passed.
  void Discard(std::chrono::milliseconds Quiet, std::chrono::milliseconds Longest);
  // Starts the port thread, which reads until Close or a hang-up.
  void Start();
  // Stops and joins the port thread and closes the port. Lines not yet
  // handed on are dropped.
  void Close();

  // Writes the bytes; false when any was not sent (after a hang-up, OnHangUp
  // has run).
  bool Write(const std::string& Bytes);

  // The other end hung up, or the device went away, since Open.
  bool HungUp() const { return FHungUp.load(); }

 private:
  void ReadLoop(int port);
  // Reads what waits on the port into bytes; false when the port is gone.
  static bool Drain(int port, std::string& bytes);
  void NoteHangUp();

  TOnLine FOnLine;
  TOnHangUp FOnHangUp;
  int FPort = -1;  // open port, -1 when closed
  std::string FOpenError;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FHungUp{false};
  std::mutex FWriteLock;  // one write at a time

  // Port thread only (the owner's before Start).
  TLineSplitter FSplitter;
  std::chrono::steady_clock::time_point FLastByte;
};
