#include "Serial.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "KavreloRoot.h"

namespace platform::serial {
namespace {

constexpr int kWriteWaitMs = 1000;

struct Port {
  int fd = -1;
  int wakeFd = -1;  // written once by SioDone; never drained, so every wait ends
  // Readable while bytes a waiter was told of sit in the buffer: a read from
  // the device by one thread empties it for the others' poll, so they learn
  // of the bytes here. Only waits poll it; writes do not.
  int dataFd = -1;
  std::mutex mutex;  // guards the read buffer, the hang-up flag and the fields below
  std::vector<unsigned char> buffer;
  size_t head = 0;
  size_t tail = 0;
  std::atomic<bool> hungUp{false};
  int waiters = 0;             // waits polling the device with the buffer empty
  bool dataSignalled = false;  // dataFd is readable

  ~Port() {
    if (fd >= 0) close(fd);
    if (wakeFd >= 0) close(wakeFd);
    if (dataFd >= 0) close(dataFd);
  }
};

std::mutex gTableMutex;
std::array<std::shared_ptr<Port>, kMaxPorts> gPorts;
std::array<std::string, kMaxPorts> gLastError;

bool ValidPort(int port) { return port >= 0 && port < kMaxPorts; }

std::shared_ptr<Port> Find(int port) {
  if (!ValidPort(port)) return nullptr;
  std::lock_guard lock(gTableMutex);
  return gPorts[port];
}

void SetLastError(int port, const std::string& text) {
  if (!ValidPort(port)) return;
  std::lock_guard lock(gTableMutex);
  gLastError[port] = text;
}

// The device as a failure names it: the COM link with the device it points
// at, so "devices/COM1 -> /dev/ttyUSB0", or the device alone.
std::string DeviceName(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path.string();
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return path.string();
  if (target.is_relative()) target = path.parent_path() / target;
  return path.string() + " -> " + target.lexically_normal().string();
}

int Fail(int port, int result, const std::string& what, int error) {
  SetLastError(port, what + ": " + std::strerror(error));
  return result;
}

// The administrator's link for the 0-based port: devices/COM<port+1>.
std::filesystem::path ComLink(int port) {
  return platform::KavreloRoot() / "devices" / ("COM" + std::to_string(port + 1));
}

// A port that could not be opened: the device and the system's reason, and,
// when the COM link is missing, that link too, for the link is what the
// administrator has to make, not the fallback device.
int FailOpen(int port, int result, const std::filesystem::path& path, int error) {
  Fail(port, result, DeviceName(path), error);
  if (const auto link = ComLink(port); path != link) {
    std::lock_guard lock(gTableMutex);
    gLastError[port] += "; " + link.string() + " does not exist, so the port fell back to " + path.string();
  }
  return result;
}

// Wakes the waits in progress when the buffer holds bytes. Caller holds port.mutex.
void SignalData(Port& p) {
  if (p.dataSignalled || p.waiters == 0 || p.head >= p.tail) return;
  uint64_t one = 1;
  if (write(p.dataFd, &one, sizeof one) == sizeof one) p.dataSignalled = true;
}

// Takes the signal back once the buffer is empty. Caller holds port.mutex.
void ClearData(Port& p) {
  if (!p.dataSignalled || p.head < p.tail) return;
  uint64_t count = 0;
  if (read(p.dataFd, &count, sizeof count) < 0) {
    // Nothing to take: the signal is gone all the same.
  }
  p.dataSignalled = false;
}

// Reads what the device holds into the buffer. Caller holds port.mutex.
// Returns the bytes buffered (> 0), kNoData, kHangUp or kIoError.
int Fill(Port& p) {
  if (p.head < p.tail) return static_cast<int>(p.tail - p.head);
  if (p.hungUp) return kHangUp;
  p.head = p.tail = 0;
  for (;;) {
    ssize_t n = read(p.fd, p.buffer.data(), p.buffer.size());
    if (n > 0) {
      p.tail = static_cast<size_t>(n);
      SignalData(p);
      return static_cast<int>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNoData;
    if (n < 0 && errno != EIO) return kIoError;
    // EIO or end of file: a terminal reports its hang-up this way; end of
    // file alone also comes from a quiet line in some modes, so ask poll.
    if (n == 0) {
      pollfd fds{p.fd, POLLIN, 0};
      if (poll(&fds, 1, 0) <= 0 || !(fds.revents & (POLLHUP | POLLERR))) return kNoData;
    }
    p.hungUp = true;
    return kHangUp;
  }
}

int ModemLine(int port, int cmd, int line) {
  auto p = Find(port);
  if (!ValidPort(port)) return kBadPort;
  if (!p) return kNotOpen;
  int request = 0;
  switch (cmd) {
    case 'S': request = TIOCMBIS; break;
    case 'C': request = TIOCMBIC; break;
    case 'R': {
      int bits = 0;
      if (ioctl(p->fd, TIOCMGET, &bits) < 0) return 1;
      return (bits & line) ? 1 : 0;
    }
    default: return kBadCode;
  }
  if (ioctl(p->fd, request, &line) < 0) {
    if (errno == ENOTTY || errno == EINVAL) return kOk;
    return Fail(port, kIoError, "modem control line", errno);
  }
  return kOk;
}

speed_t SpeedOf(int code) {
  static const std::array<speed_t, 10> kCodes = {B110,  B300,   B1200,  B2400,  B4800,
                                                B9600, B19200, B38400, B57600, B115200};
  if (code >= 0 && code < static_cast<int>(kCodes.size())) return kCodes[code];
  switch (code) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

}  // namespace

std::filesystem::path SioDevicePath(int port) {
  if (!ValidPort(port)) return {};
  auto link = ComLink(port);
  std::error_code ec;
  // A dangling link still names the device the administrator chose: opening
  // it fails rather than falling back to another port.
  if (std::filesystem::exists(std::filesystem::symlink_status(link, ec))) return link;
  return "/dev/ttyS" + std::to_string(port);
}

int SioReset(int port, int rxQueue, int /*txQueue*/) {
  if (!ValidPort(port)) return kBadPort;
  SioDone(port);
  const auto path = SioDevicePath(port);
  const std::string name = path.string();

  auto p = std::make_shared<Port>();
  p->buffer.resize(rxQueue < 64 ? 64 : static_cast<size_t>(rxQueue));
  p->fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (p->fd < 0) return FailOpen(port, errno == EBUSY ? kInUse : kOpenFailed, path, errno);
  if (!isatty(p->fd)) {
    close(p->fd);
    p->fd = -1;
    return FailOpen(port, kOpenFailed, path, ENOTTY);
  }
  // The hold is the flock alone, which the kernel drops with its holder.
  if (flock(p->fd, LOCK_EX | LOCK_NB) < 0) {
    int error = errno;
    close(p->fd);
    p->fd = -1;
    if (error == EWOULDBLOCK) return FailOpen(port, kInUse, path, EBUSY);
    return FailOpen(port, kOpenFailed, path, error);
  }
  // The terminal's exclusive mode is not used: it outlives a killed holder
  // wherever the device stays open elsewhere (a pseudo-terminal's other side),
  // and then keeps out every opener but root. Clear one left behind.
  ioctl(p->fd, TIOCNXCL);
  termios tio{};
  if (tcgetattr(p->fd, &tio) < 0) return Fail(port, kIoError, "settings of " + name, errno);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(p->fd, TCSANOW, &tio) < 0) return Fail(port, kIoError, "settings of " + name, errno);
  tcflush(p->fd, TCIFLUSH);
  p->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wakeFd < 0) return Fail(port, kIoError, "eventfd", errno);
  p->dataFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->dataFd < 0) return Fail(port, kIoError, "eventfd", errno);

  std::lock_guard lock(gTableMutex);
  gPorts[port] = std::move(p);
  gLastError[port].clear();
  return kOk;
}

int SioBaud(int port, int code) {
  if (!ValidPort(port)) return kBadPort;
  auto p = Find(port);
  if (!p) return kNotOpen;
  speed_t speed = SpeedOf(code);
  if (speed == B0) return kBadCode;
  termios tio{};
  if (tcgetattr(p->fd, &tio) < 0) return Fail(port, kIoError, "baud rate", errno);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(p->fd, TCSANOW, &tio) < 0) return Fail(port, kIoError, "baud rate", errno);
  return kOk;
}

int SioParms(int port, int parity, int stopBits, int dataBits) {
  if (!ValidPort(port)) return kBadPort;
  auto p = Find(port);
  if (!p) return kNotOpen;
  if (dataBits >= 0 && dataBits <= 3) dataBits += 5;
  if (parity < 0 || parity > 2 || stopBits < 0 || stopBits > 2 || dataBits < 5 || dataBits > 8)
    return kBadCode;
  termios tio{};
  if (tcgetattr(p->fd, &tio) < 0) return Fail(port, kIoError, "frame", errno);
  static const std::array<tcflag_t, 4> kSizes = {CS5, CS6, CS7, CS8};
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
  tio.c_cflag |= kSizes[dataBits - 5];
  if (parity != 0) tio.c_cflag |= PARENB | (parity == 1 ? PARODD : 0);
  if (stopBits != 0) tio.c_cflag |= CSTOPB;
  if (tcsetattr(p->fd, TCSANOW, &tio) < 0) return Fail(port, kIoError, "frame", errno);
  return kOk;
}

int SioDTR(int port, int cmd) { return ModemLine(port, cmd, TIOCM_DTR); }
int SioRTS(int port, int cmd) { return ModemLine(port, cmd, TIOCM_RTS); }

int SioPutc(int port, int byte) {
  const char c = static_cast<char>(byte & 0xFF);
  int n = SioPuts(port, &c, 1);
  return n == 1 ? (byte & 0xFF) : n;
}

int SioPuts(int port, const char* data, int length) {
  if (!ValidPort(port)) return kBadPort;
  auto p = Find(port);
  if (!p) return kNotOpen;
  int written = 0;
  auto failed = [&](int result) { return written > 0 ? written : result; };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteWaitMs);
  while (written < length) {
    ssize_t n = write(p->fd, data + written, static_cast<size_t>(length - written));
    if (n > 0) {
      written += static_cast<int>(n);
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteWaitMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) {
      p->hungUp = true;
      return failed(kHangUp);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failed(Fail(port, kIoError, "write", errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failed(kTimeout);
    pollfd fds[2] = {{p->fd, POLLOUT, 0}, {p->wakeFd, POLLIN, 0}};
    int r = poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return failed(Fail(port, kIoError, "write", errno));
    if (r > 0 && (fds[1].revents & POLLIN)) return failed(kNotOpen);
    if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLOUT)) {
      p->hungUp = true;
      return failed(kHangUp);
    }
  }
  return written;
}

int SioGetc(int port) {
  if (!ValidPort(port)) return kBadPort;
  auto p = Find(port);
  if (!p) return kNotOpen;
  std::lock_guard lock(p->mutex);
  int n = Fill(*p);
  if (n < 0) return n;
  const int byte = p->buffer[p->head++];
  ClearData(*p);
  return byte;
}

int SioRxQue(int port) {
  if (!ValidPort(port)) return kBadPort;
  auto p = Find(port);
  if (!p) return kNotOpen;
  std::lock_guard lock(p->mutex);
  int pending = 0;
  if (ioctl(p->fd, FIONREAD, &pending) < 0) pending = 0;
  return static_cast<int>(p->tail - p->head) + pending;
}

int SioWaitReadable(int port, int timeoutMs) {
  if (!ValidPort(port)) return kBadPort;
  auto p = Find(port);
  if (!p) return kNotOpen;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    {
      std::lock_guard lock(p->mutex);
      int n = Fill(*p);
      if (n > 0) return 1;
      if (n != kNoData) return n;
      ClearData(*p);
      ++p->waiters;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      wait = static_cast<int>(left);
    }
    pollfd fds[3] = {{p->fd, POLLIN, 0}, {p->wakeFd, POLLIN, 0}, {p->dataFd, POLLIN, 0}};
    int r = poll(fds, 3, wait);
    const int error = errno;
    {
      std::lock_guard lock(p->mutex);
      --p->waiters;
    }
    if (r < 0) {
      if (error == EINTR) continue;
      return Fail(port, kIoError, "wait", error);
    }
    if (fds[1].revents & POLLIN) return kNotOpen;
    if (r == 0) return 0;
    if (fds[2].revents & POLLIN) continue;  // another thread buffered bytes: the next Fill sees them
    if (fds[0].revents & POLLNVAL) return kIoError;
    if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
      std::lock_guard lock(p->mutex);
      int n = Fill(*p);
      if (n > 0) return 1;
      p->hungUp = true;
      return kHangUp;
    }
    // Readable: the next Fill takes it; a spurious wake-up waits on.
  }
}

bool SioHungUp(int port) {
  auto p = Find(port);
  return p && p->hungUp;
}

int SioDone(int port) {
  if (!ValidPort(port)) return kBadPort;
  std::shared_ptr<Port> p;
  {
    std::lock_guard lock(gTableMutex);
    p = std::move(gPorts[port]);
  }
  if (!p) return kNotOpen;
  // Release the device now; the descriptor itself closes when the last call
  // still using it returns.
  flock(p->fd, LOCK_UN);
  uint64_t one = 1;
  if (write(p->wakeFd, &one, sizeof one) < 0) {
    // An eventfd write only fails on overflow, which one write cannot reach.
  }
  return kOk;
}

std::string SioLastError(int port) {
  if (!ValidPort(port)) return "port number out of range";
  std::lock_guard lock(gTableMutex);
  return gLastError[port];
}

}  // namespace platform::serial
