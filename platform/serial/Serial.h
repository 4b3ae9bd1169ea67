#pragma once
// Serial ports for the modem driver, addressed by their 0-based number (COM
// port n is number n - 1), shaped like the calls the driver makes: integers
// in, integers out, a negative result is a failure.
//
// Port number p opens $KAVRELO_ROOT/devices/COM<p+1> when that name exists
// (normally a symlink to the modem's device), else /dev/ttyS<p>. The device is
// opened raw, without becoming a controlling terminal, and held exclusively
// with flock: a second open of the same device through this layer fails. The
// kernel drops the hold with the process, so a run that was killed leaves the
// device free for the next, whichever user it runs as.
//
// Every function may be called from any thread. Reads and writes on one port
// from different threads are not ordered against each other; the caller
// serialises them where order matters. SioDone wakes every wait in progress on
// that port, so a thread blocked in SioWaitReadable returns at once.

#include <filesystem>
#include <string>

namespace platform::serial {

// Results. Byte values (0..255) and counts are never negative.
inline constexpr int kOk = 0;
inline constexpr int kNoData = -1;       // SioGetc: no byte waiting
inline constexpr int kBadPort = -2;      // port number outside 0..15
inline constexpr int kNotOpen = -3;      // port not open, or closed meanwhile
inline constexpr int kOpenFailed = -4;   // device missing, not a terminal, no access
inline constexpr int kInUse = -5;        // device held by another open
inline constexpr int kBadCode = -6;      // a code with no setting behind it
inline constexpr int kIoError = -7;      // read, write or setting failed
inline constexpr int kHangUp = -8;       // the other end hung up; reopen to go on
inline constexpr int kTimeout = -9;      // SioPutc: the line took no byte in time

inline constexpr int kMaxPorts = 16;

// The device that port number `port` maps to, as SioReset would open it.
// Empty for a port number outside 0..15.
std::filesystem::path SioDevicePath(int port);

// Opens the port (closing it first when open) in raw mode at 9600 baud, 8 data
// bits, no parity, one stop bit. `rxQueue` is the size of the read buffer kept
// for SioGetc (at least 64 bytes are used); `txQueue` is accepted and unused.
// Returns kOk, or kBadPort, kOpenFailed, kInUse or kIoError; SioLastError
// then says why, naming the device and the system's reason, e.g.
// "/var/lib/kavrelo/devices/COM1 -> /dev/ttyUSB0: Device or resource busy".
int SioReset(int port, int rxQueue, int txQueue);

// Sets the baud rate. `code` is either a rate code, 0..9 for 110, 300, 1200,
// 2400, 4800, 9600, 19200, 38400, 57600 and 115200 baud, or a rate itself
// (110 and up, a standard rate). Returns kOk, kBadCode, kNotOpen or kIoError.
int SioBaud(int port, int code);

// Sets the frame. parity: 0 none, 1 odd, 2 even. stopBits: 0 one, 1 or 2
// two. dataBits: 5..8, or the codes 0..3 for 5..8. Nothing changes when one
// of them has no meaning: kBadCode. Else kOk, kNotOpen or kIoError.
int SioParms(int port, int parity, int stopBits, int dataBits);

// Modem control lines: cmd 'S' raises the line, 'C' lowers it, 'R' reads it
// (returns 1 or 0 without changing it). A device without modem control lines
// (a pseudo-terminal) accepts the call: kOk for 'S' and 'C', 1 for 'R'.
// Other commands give kBadCode.
int SioDTR(int port, int cmd);
int SioRTS(int port, int cmd);

// Writes one byte (the low 8 bits of `byte`). Waits while the line's output
// buffer is full, up to a second. Returns the byte, or kNotOpen, kHangUp,
// kTimeout or kIoError; a failed byte was not sent.
int SioPutc(int port, int byte);

// Writes `length` bytes, as SioPutc each. Returns the number written (length
// on success) or, when none was written, the failure of the first.
int SioPuts(int port, const char* data, int length);

// Takes the next received byte without waiting: the byte (0..255), or kNoData
// when none is waiting, kHangUp once the other end has hung up (and every call
// after that, until the port is reopened), kNotOpen or kIoError.
int SioGetc(int port);

// Number of received bytes that SioGetc can take at once without waiting, or
// kNotOpen.
int SioRxQue(int port);

// Waits until SioGetc has a byte, the other end hangs up, the port is closed
// by SioDone, or `timeoutMs` ms have passed (a negative time-out waits without
// bound). Returns 1 when a byte is waiting, 0 after the time-out, kHangUp,
// kNotOpen or kIoError. Several threads may wait on one port: bytes that any
// thread's call takes from the device end every wait in progress.
int SioWaitReadable(int port, int timeoutMs);

// True once a read has seen the other end hang up; false for a port not open.
bool SioHungUp(int port);

// Closes the port and releases the device; waits in progress return kNotOpen.
// Returns kOk, or kNotOpen when it was not open.
int SioDone(int port);

// The text of the last failure on this port number (device path and system
// error), for the caller's log. Empty when none.
std::string SioLastError(int port);

}  // namespace platform::serial
