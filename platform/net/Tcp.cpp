/*
 * Provides TCP connections, a multi-threaded TCP server and outgoing connects on POSIX sockets.
 * TConnection owns one descriptor and a receive buffer FBuffer: Fill appends whatever one recv
 * returns, and ReadUntil, ReadLine, ReadBytes and ReadSome cut their results from that buffer
 * under a deadline, while Write sends without blocking and waits with poll. TTcpServer binds
 * listeners, then runs an accept thread that polls them together with a wake pipe, applies total
 * and per-peer limits, and runs each accepted connection's handler on its own thread held in a
 * slot list. Stop wakes the accept thread through the pipe, interrupts every connection and joins
 * all threads. Connect and ConnectFrom resolve a host and try each address in turn within one
 * deadline.
 */
#include "Tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

namespace platform::net {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped to 0..60000 so poll gets at most a one-minute
// slice and callers loop; a deadline 90 s away gives 60000, then 30000 on the next pass, and a
// deadline already past gives 0 so poll returns at once.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

std::string ErrnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Numeric text and port of a socket address; IPv4-mapped IPv6 shown as IPv4.
void DescribeAddress(const sockaddr_storage& address, std::string& text, std::uint16_t& port) {
  // Zeroed so that an unknown family yields empty text along with port 0.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], buffer, sizeof buffer);
    } else {
      inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
    }
    port = ntohs(v6.sin6_port);
  } else {
    port = 0;
  }
  text = buffer;
}

}  // namespace

// The wildcard of each family; BindOne sets IPV6_V6ONLY, so both can be bound on the same port.
std::vector<std::string> AllAddresses() { return {"0.0.0.0", "::"}; }
std::vector<std::string> LoopbackAddresses() { return {"127.0.0.1", "::1"}; }

// ---------------------------------------------------------------- TConnection

TConnection::TConnection(int fd) : FFd(fd) {
  // If getpeername or getsockname fails, the matching address text and port are left untouched.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    DescribeAddress(address, FPeerAddress, FPeerPort);
  // getpeername shrank length to the size it wrote, so storage and length must be reset before the
  // second query.
  address = {};
  length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    DescribeAddress(address, FLocalAddress, FLocalPort);
}

TConnection::~TConnection() { Close(); }

bool TConnection::PeerIsLoopback() const {
  in_addr v4{};
  if (inet_pton(AF_INET, FPeerAddress.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, FPeerAddress.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Half-close: the peer sees the end of the stream while this side can still read.
void TConnection::ShutdownWrite() {
  std::lock_guard guard(FLock);
  if (FFd >= 0) shutdown(FFd, SHUT_WR);
}

// Meant for another thread: the flag makes Fill, Write and IsOpen give up, and the descriptor is
// not closed under the owning thread, so its number cannot be reused while that thread still polls
// it.
void TConnection::Interrupt() {
  std::lock_guard guard(FLock);
  FInterrupted = true;
  // shutdown wakes a poll in the owning thread; the descriptor stays ours.
  if (FFd >= 0) shutdown(FFd, SHUT_RDWR);
}

// Repeated calls do nothing once FFd is -1.
void TConnection::Close() {
  std::lock_guard guard(FLock);
  if (FFd >= 0) {
    shutdown(FFd, SHUT_RDWR);
    close(FFd);
    FFd = -1;
  }
}

bool TConnection::IsOpen() const {
  std::lock_guard guard(FLock);
  return FFd >= 0 && !FInterrupted;
}

// The descriptor is copied under the lock, and the poll runs without it so Interrupt can take the
// lock meanwhile. Ok means at least one byte, up to 4096, was appended; a recv of 0 (the peer
// closed) or any error other than EINTR or EAGAIN gives Closed.
TReadStatus TConnection::Fill(Clock::time_point deadline) {
  int fd;
  {
    std::lock_guard guard(FLock);
    if (FFd < 0 || FInterrupted) return TReadStatus::Closed;
    fd = FFd;
  }
  for (;;) {
    pollfd waiter{fd, POLLIN, 0};
    int ready = poll(&waiter, 1, RemainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return TReadStatus::Closed;
    }
    // No events before the deadline happens only when the deadline is more than one 60 s poll
    // slice away.
    if (ready == 0) {
      if (Clock::now() >= deadline) return TReadStatus::TimedOut;
      continue;  // a wait longer than poll's slice
    }
    char chunk[4096];
    // MSG_DONTWAIT keeps a readiness report that turns out empty from blocking past the deadline.
    ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      std::lock_guard guard(FLock);
      // Bytes read after an interrupt are dropped rather than buffered.
      if (FInterrupted) return TReadStatus::Closed;
      FBuffer.append(chunk, static_cast<std::size_t>(got));
      return TReadStatus::Ok;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return TReadStatus::Closed;
  }
}

// After ReadUntil returned TooLong, discards input through the end of the delimiter before a new
// read starts. With delimiter "\r\n" and buffer "abc\r", one byte "\r" is kept; a fill of "\nxyz"
// then finds the delimiter at 0, and "xyz" remains.
TReadStatus TConnection::SkipOverLong(Clock::time_point deadline) {
  while (!FSkipThrough.empty()) {
    const std::size_t at = FBuffer.find(FSkipThrough);
    if (at != std::string::npos) {
      FBuffer.erase(0, at + FSkipThrough.size());
      FSkipThrough.clear();
      break;
    }
    // Keep only what may be the start of a delimiter split over two reads.
    const std::size_t keep = std::min(FBuffer.size(), FSkipThrough.size() - 1);
    FBuffer.erase(0, FBuffer.size() - keep);
    TReadStatus status = Fill(deadline);
    if (status != TReadStatus::Ok) {
      // Closed drops leftovers; TimedOut keeps FSkipThrough so the next read resumes the skipping.
      if (status == TReadStatus::Closed) FBuffer.clear();
      return status;
    }
  }
  return TReadStatus::Ok;
}

// Text excludes the delimiter and is at most maxLength bytes; all fills share one deadline. An
// empty delimiter is refused as TooLong at once.
TReadStatus TConnection::ReadUntil(std::string_view delimiter, std::string& text, std::chrono::milliseconds timeout,
                                   std::size_t maxLength) {
  text.clear();
  if (delimiter.empty()) return TReadStatus::TooLong;
  const auto deadline = Clock::now() + timeout;
  if (TReadStatus skipped = SkipOverLong(deadline); skipped != TReadStatus::Ok) return skipped;
  std::size_t searchFrom = 0;
  for (;;) {
    std::size_t at = FBuffer.find(delimiter, searchFrom);
    if (at != std::string::npos) {
      // The over-long text and its delimiter are both dropped, so the next read starts just after
      // them.
      if (at > maxLength) {
        FBuffer.erase(0, at + delimiter.size());
        return TReadStatus::TooLong;
      }
      text.assign(FBuffer, 0, at);
      FBuffer.erase(0, at + delimiter.size());
      return TReadStatus::Ok;
    }
    // The delimiter can no longer begin within the limit.
    if (FBuffer.size() > maxLength + delimiter.size() - 1) {
      // The delimiter is not in the buffer, but its first bytes may be.
      FBuffer.erase(0, FBuffer.size() - (delimiter.size() - 1));
      // With maxLength 10 and delimiter "\r\n", a buffer of 12 bytes and no delimiter keeps only
      // its last byte, and the next read skips through the next "\r\n".
      FSkipThrough = delimiter;
      return TReadStatus::TooLong;
    }
    // Resume where a delimiter could straddle old and new data: a 10-byte buffer with a 2-byte
    // delimiter searches again from index 9.
    searchFrom = FBuffer.size() >= delimiter.size() ? FBuffer.size() - delimiter.size() + 1 : 0;
    TReadStatus status = Fill(deadline);
    if (status != TReadStatus::Ok) {
      if (status == TReadStatus::Closed) FBuffer.clear();
      return status;
    }
  }
}

// maxLength + 1 leaves room for a '\r' before the newline: with maxLength 5, "hello\r" passes and
// becomes "hello", while "hello!" is 6 bytes after stripping and gives TooLong. Its newline is
// already consumed, so no skipping follows.
TReadStatus TConnection::ReadLine(std::string& line, std::chrono::milliseconds timeout, std::size_t maxLength) {
  TReadStatus status = ReadUntil("\n", line, timeout, maxLength + 1);
  if (status != TReadStatus::Ok) return status;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > maxLength) {
    line.clear();
    return TReadStatus::TooLong;
  }
  return status;
}

// Waits until count bytes are buffered and returns exactly those; count 0 returns Ok at once, any
// extra bytes stay for later reads, and on TimedOut the partial bytes remain buffered.
TReadStatus TConnection::ReadBytes(std::size_t count, std::string& data, std::chrono::milliseconds timeout) {
  data.clear();
  const auto deadline = Clock::now() + timeout;
  while (FBuffer.size() < count) {
    TReadStatus status = Fill(deadline);
    if (status != TReadStatus::Ok) {
      if (status == TReadStatus::Closed) FBuffer.clear();
      return status;
    }
  }
  data.assign(FBuffer, 0, count);
  FBuffer.erase(0, count);
  return TReadStatus::Ok;
}

// Returns everything buffered, waiting for one fill only when nothing is; after the clear, the
// swap leaves FBuffer empty.
TReadStatus TConnection::ReadSome(std::string& data, std::chrono::milliseconds timeout) {
  data.clear();
  if (FBuffer.empty()) {
    TReadStatus status = Fill(Clock::now() + timeout);
    if (status != TReadStatus::Ok) return status;
  }
  data.swap(FBuffer);
  return TReadStatus::Ok;
}

// Sends until all data is out; false also covers a partial send, with no count of how much went.
// Timeout 0 sends only what fits at once, since the first EAGAIN finds the deadline already
// reached. MSG_NOSIGNAL avoids SIGPIPE when the peer is gone.
bool TConnection::Write(std::string_view data, std::chrono::milliseconds timeout) {
  int fd;
  {
    std::lock_guard guard(FLock);
    if (FFd < 0 || FInterrupted) return false;
    fd = FFd;
  }
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return false;
      pollfd waiter{fd, POLLOUT, 0};
      if (poll(&waiter, 1, RemainingMs(deadline)) < 0 && errno != EINTR) return false;
      // An error or hangup on the socket means the rest can never be sent.
      if (waiter.revents & (POLLERR | POLLHUP)) return false;
      std::lock_guard guard(FLock);
      if (FInterrupted) return false;
      continue;
    }
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- TTcpServer

namespace {

// One per served connection; the handler thread sets Done as its last step, so a slot found Done
// can be joined without waiting on its handler.
struct TSlot {
  std::shared_ptr<TConnection> Connection;
  std::atomic<bool> Done{false};
  std::thread Thread;
};

// Binds one numeric address; returns the socket or -1 with errno set.
int BindOne(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family;
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_addr = v4;
    a.sin_port = htons(port);
    length = sizeof a;
    family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_addr = v6;
    a.sin6_port = htons(port);
    length = sizeof a;
    family = AF_INET6;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The IPv6 wildcard must not claim IPv4 too, or "0.0.0.0" beside it fails.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) < 0 || listen(fd, 128) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool IsIPv6(const std::string& address) { return address.find(':') != std::string::npos; }

// Binds a client socket of `family` to a numeric local address, any port.
bool BindLocal(int fd, int family, const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    length = sizeof a;
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return errno = EINVAL, false;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    length = sizeof a;
    if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) return errno = EINVAL, false;
  }
  return bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

}  // namespace

// State shared by the thread calling Listen and Stop and the accept thread; only Slots needs Lock,
// since the rest is set before the accept thread starts and reset after it is joined.
struct TTcpServer::TImpl {
  std::vector<int> Listeners;
  // Stop writes a byte to Wake[1]; the accept loop polls Wake[0].
  int Wake[2] = {-1, -1};
  std::thread AcceptThread;
  TConnectionHandler Handler;
  std::size_t MaxConnections = 0;
  std::size_t MaxConnectionsPerPeer = 0;
  std::string BusyReply;
  std::function<void(const std::string&, bool)> OnRefused;
  std::atomic<std::uint16_t> Port{0};
  std::atomic<bool> Active{false};

  mutable std::mutex Lock;  // guards Slots
  std::list<std::unique_ptr<TSlot>> Slots;

  // Finished slots are moved out under the lock and joined outside it, so Running and Stop are not
  // held up by the joins.
  void Reap() {
    std::list<std::unique_ptr<TSlot>> finished;
    {
      std::lock_guard guard(Lock);
      for (auto it = Slots.begin(); it != Slots.end();) {
        if ((*it)->Done) {
          finished.splice(finished.end(), Slots, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& slot : finished) slot->Thread.join();
  }

  std::size_t Running() const {
    std::lock_guard guard(Lock);
    std::size_t count = 0;
    for (const auto& slot : Slots) count += slot->Done ? 0 : 1;
    return count;
  }

  // Connections still running, in all and from `peer`.
  std::pair<std::size_t, std::size_t> Running(const std::string& peer) const {
    std::lock_guard guard(Lock);
    std::pair<std::size_t, std::size_t> counts{0, 0};
    for (const auto& slot : Slots) {
      if (slot->Done) continue;
      ++counts.first;
      // Peers are compared by their text, so an IPv4 client counts the same whether it arrived
      // over IPv4 or as an IPv4-mapped IPv6 address.
      if (slot->Connection->PeerAddress() == peer) ++counts.second;
    }
    return counts;
  }

  // Over a limit: the busy reply, if any, and the close. The reply is short
  // and the socket new, so the write cannot block the accepting thread.
  void Refuse(std::unique_ptr<TConnection> connection) {
    // With an empty BusyReply nothing is sent; the connection is closed by its destructor when
    // this function returns.
    if (!BusyReply.empty()) {
      connection->Write(BusyReply, std::chrono::milliseconds(0));
      connection->ShutdownWrite();
    }
  }

  // The slot enters the list before its thread starts, so the raw pointer stays valid until Reap
  // or Stop joins that thread. Done is set after Close, so every slot Reap sees as Done already
  // has its socket closed.
  void Serve(std::unique_ptr<TConnection> connection) {
    auto slot = std::make_unique<TSlot>();
    slot->Connection = std::move(connection);
    TSlot* raw = slot.get();
    std::lock_guard guard(Lock);
    Slots.push_back(std::move(slot));
    raw->Thread = std::thread([this, raw] {
      try {
        Handler(*raw->Connection);
      } catch (...) {
        // A failing handler ends its own connection only.
      }
      raw->Connection->Close();
      raw->Done = true;
    });
  }

  // Entry 0 is the wake pipe; any event on it ends the loop, even with accepts still pending.
  void AcceptLoop() {
    std::vector<pollfd> waiters;
    waiters.push_back({Wake[0], POLLIN, 0});
    for (int fd : Listeners) waiters.push_back({fd, POLLIN, 0});
    for (;;) {
      for (auto& w : waiters) w.revents = 0;
      if (poll(waiters.data(), waiters.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waiters[0].revents) return;
      for (std::size_t i = 1; i < waiters.size(); ++i) {
        if (!(waiters[i].revents & POLLIN)) continue;
        int fd = accept4(waiters[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // the peer gave up, or descriptors ran out: try again at the next wake
        // Reaped first so finished connections do not count against the limits.
        Reap();
        auto connection = std::unique_ptr<TConnection>(new TConnection(fd));
        const auto [all, fromPeer] = Running(connection->PeerAddress());
        // A per-peer limit of 0 means none. With MaxConnections 4 and 4 running, a fifth client is
        // refused with peerLimit false.
        const bool peerLimit = MaxConnectionsPerPeer != 0 && fromPeer >= MaxConnectionsPerPeer;
        if (peerLimit || all >= MaxConnections) {
          // Told before the client hears it, so whoever sees the refusal can find it reported.
          if (OnRefused) {
            try {
              OnRefused(connection->PeerAddress(), peerLimit);
            } catch (...) {
              // A failing report must not stop the accepting.
            }
          }
          Refuse(std::move(connection));
          continue;
        }
        Serve(std::move(connection));
      }
    }
  }

  void CloseListeners() {
    for (int fd : Listeners) close(fd);
    Listeners.clear();
  }
};

TTcpServer::TTcpServer() : FImpl(std::make_unique<TImpl>()) {}

TTcpServer::~TTcpServer() { Stop(); }

// Fails if already listening or given no address. IPv6 addresses are skipped where the host lacks
// IPv6; if every address is skipped, listening fails.
bool TTcpServer::Listen(const TListenOptions& options, TConnectionHandler handler, std::string* error) {
  if (FImpl->Active) {
    SetError(error, "already listening");
    return false;
  }
  if (options.Addresses.empty()) {
    SetError(error, "no address to listen on");
    return false;
  }
  // With port 0 the first address picks the port; another program may hold
  // that port on a later address, so a few attempts are made.
  for (int attempt = 0; attempt < (options.Port == 0 ? 8 : 1); ++attempt) {
    std::uint16_t port = options.Port;
    std::string failure;
    bool retry = false;
    for (const auto& address : options.Addresses) {
      int fd = BindOne(address, port);
      if (fd < 0) {
        int code = errno;
        if (IsIPv6(address) && (code == EAFNOSUPPORT || code == EADDRNOTAVAIL)) continue;  // no IPv6 here
        failure = ErrnoText("cannot listen on " + address + " port " + std::to_string(port), code);
        // A retry only helps when a later address met a port that the first bind let the kernel
        // choose.
        retry = code == EADDRINUSE && options.Port == 0 && !FImpl->Listeners.empty();
        break;
      }
      FImpl->Listeners.push_back(fd);
      // Port 0 means the kernel chose one; its number is read back so each later address binds the
      // same port.
      if (port == 0) {
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        std::string ignored;
        DescribeAddress(bound, ignored, port);
      }
    }
    if (failure.empty() && FImpl->Listeners.empty()) failure = "no address could be bound";
    if (failure.empty()) {
      if (pipe2(FImpl->Wake, O_CLOEXEC) < 0) {
        failure = ErrnoText("cannot create wake pipe", errno);
        FImpl->CloseListeners();
        SetError(error, failure);
        return false;
      }
      FImpl->Handler = std::move(handler);
      // A limit of 0 becomes 1, so at least one connection is always served.
      FImpl->MaxConnections = options.MaxConnections == 0 ? 1 : options.MaxConnections;
      FImpl->MaxConnectionsPerPeer = options.MaxConnectionsPerPeer;
      FImpl->BusyReply = options.BusyReply;
      FImpl->OnRefused = options.OnRefused;
      FImpl->Port = port;
      FImpl->Active = true;
      // The raw pointer stays valid because the destructor calls Stop, which joins this thread
      // before FImpl goes away.
      FImpl->AcceptThread = std::thread([impl = FImpl.get()] { impl->AcceptLoop(); });
      return true;
    }
    FImpl->CloseListeners();
    if (!retry) {
      SetError(error, failure);
      return false;
    }
  }
  SetError(error, "no free port found on every address");
  return false;
}

std::uint16_t TTcpServer::Port() const { return FImpl->Port; }

bool TTcpServer::Active() const { return FImpl->Active; }

std::size_t TTcpServer::ConnectionCount() const { return FImpl->Running(); }

// The order matters: the accept thread is joined first so Slots stops growing, then each
// connection is interrupted so its reads and writes fail, then the handler threads are joined. A
// handler that never reads or writes does not notice and keeps Stop waiting. The reset at the end
// lets Listen run again.
void TTcpServer::Stop() {
  if (!FImpl->Active) return;
  char byte = 1;
  // The write is retried when a signal interrupts it, so the accept thread is always woken.
  while (write(FImpl->Wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  FImpl->AcceptThread.join();
  FImpl->CloseListeners();
  {
    std::lock_guard guard(FImpl->Lock);
    for (auto& slot : FImpl->Slots) slot->Connection->Interrupt();
  }
  // The accept thread is gone, so nobody adds to Slots any more.
  for (auto& slot : FImpl->Slots) slot->Thread.join();
  FImpl->Slots.clear();
  close(FImpl->Wake[0]);
  close(FImpl->Wake[1]);
  FImpl->Wake[0] = FImpl->Wake[1] = -1;
  FImpl->Handler = nullptr;
  FImpl->Port = 0;
  FImpl->Active = false;
}

// ---------------------------------------------------------------- Connect

std::unique_ptr<TConnection> Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                                     std::string* error) {
  // ConnectFrom with no local address, so the socket is not bound before connecting.
  return ConnectFrom("", host, port, timeout, error);
}

// Tries each resolved address in order and returns the first that connects; the error text is that
// of the last failure. Name resolution itself is not bounded by the deadline.
std::unique_ptr<TConnection> ConnectFrom(const std::string& localAddress, const std::string& host, std::uint16_t port,
                                         std::chrono::milliseconds timeout, std::string* error) {
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    SetError(error, "cannot resolve " + host + ": " + gai_strerror(rc));
    return nullptr;
  }
  std::string failure = "cannot connect to " + host + " port " + service;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol);
    if (fd < 0) continue;
    int code = 0;
    // The local address must match the entry's family; a mismatch fails with EINVAL and only that
    // entry is skipped.
    if (!localAddress.empty() && !BindLocal(fd, entry->ai_family, localAddress)) {
      failure = ErrnoText("cannot connect from " + localAddress, errno);
      close(fd);
      continue;
    }
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) < 0) {
      code = errno;
      if (code == EINPROGRESS) {
        pollfd waiter{fd, POLLOUT, 0};
        int ready;
        do {
          ready = poll(&waiter, 1, RemainingMs(deadline));
        } while ((ready < 0 && errno == EINTR) || (ready == 0 && Clock::now() < deadline));
        if (ready <= 0) {
          code = ETIMEDOUT;
        } else {
          socklen_t length = sizeof code;
          // SO_ERROR carries the outcome of the pending connect, 0 on success.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length);
        }
      }
    }
    if (code == 0) {
      freeaddrinfo(found);
      // The socket stays non-blocking; TConnection reads and writes with MSG_DONTWAIT and poll
      // anyway.
      return std::unique_ptr<TConnection>(new TConnection(fd));
    }
    close(fd);
    failure = ErrnoText("cannot connect to " + host + " port " + service, code);
    // With the deadline spent, the remaining addresses are not tried.
    if (Clock::now() >= deadline) break;
  }
  freeaddrinfo(found);
  SetError(error, failure);
  return nullptr;
}

}  // namespace platform::net
