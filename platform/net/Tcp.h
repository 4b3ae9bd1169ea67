#pragma once
// TCP for the service's servers (SMTP, control port) and for small clients
// (the console's control client): a listener with one thread per connection,
// a connection with buffered, time-limited reads, and a connect with a
// time-out. Plain POSIX sockets; nothing here knows a protocol.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

// Every address of the machine: the IPv4 and the IPv6 wildcard ("0.0.0.0", "::").
std::vector<std::string> AllAddresses();
// The local host only: "127.0.0.1" and "::1".
std::vector<std::string> LoopbackAddresses();

enum class TReadStatus {
  Ok,        // the text asked for is complete
  TimedOut,  // not complete within the time-out; what did arrive stays buffered for the next read
  Closed,    // the peer closed, the socket failed, or the server is stopping; a partial text is dropped
  TooLong,   // the limit was reached before the delimiter; the over-long text is dropped up to and
             // including its delimiter, and what follows it stays for the next read
};

// One TCP connection, either accepted by TTcpServer or made by Connect.
// Reads, writes and Close belong to one thread at a time (the connection's
// own); Interrupt may be called from any thread.
class TConnection {
 public:
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Reads up to the first `delimiter` (not empty). On Ok `text` holds the
  // bytes before it and the delimiter is consumed; bytes after it stay
  // buffered. Waits at most `timeout` in all. More than `maxLength` bytes
  // without the delimiter give TooLong, at once: the rest of that text, up to
  // and including its delimiter, is then skipped by the next ReadUntil or
  // ReadLine, so a caller that goes on reading stays in step with a peer that
  // sent more after it. `text` is cleared on every call.
  TReadStatus ReadUntil(std::string_view delimiter, std::string& text, std::chrono::milliseconds timeout,
                        std::size_t maxLength);

  // One line ended by LF; a CR just before the LF is removed as well.
  TReadStatus ReadLine(std::string& line, std::chrono::milliseconds timeout, std::size_t maxLength);

  // Exactly `count` bytes.
  TReadStatus ReadBytes(std::size_t count, std::string& data, std::chrono::milliseconds timeout);

  // Whatever is buffered or arrives first (at least one byte on Ok).
  TReadStatus ReadSome(std::string& data, std::chrono::milliseconds timeout);

  // Writes all of `data`; false when the peer is gone, the socket failed or
  // the peer did not take the bytes within `timeout`.
  bool Write(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Numeric text of the peer's address ("127.0.0.1", "::1"); an IPv4 peer
  // reached through an IPv6 socket is shown as IPv4.
  const std::string& PeerAddress() const { return FPeerAddress; }
  std::uint16_t PeerPort() const { return FPeerPort; }
  // True for 127.0.0.0/8 and ::1.
  bool PeerIsLoopback() const;

  // Numeric text and port of this end of the connection.
  const std::string& LocalAddress() const { return FLocalAddress; }
  std::uint16_t LocalPort() const { return FLocalPort; }

  // Ends sending (the peer reads the end of the stream) while reading goes on.
  void ShutdownWrite();
  // Wakes a read or write in progress and makes every later one report
  // Closed / false. The socket stays allocated until Close or destruction.
  void Interrupt();
  // Closes the socket; later reads give Closed and writes false.
  void Close();
  bool IsOpen() const;

 private:
  friend class TTcpServer;
  friend std::unique_ptr<TConnection> ConnectFrom(const std::string&, const std::string&, std::uint16_t,
                                                  std::chrono::milliseconds, std::string*);
  explicit TConnection(int fd);

  // Waits for at least one more byte into FBuffer until `deadline`.
  TReadStatus Fill(std::chrono::steady_clock::time_point deadline);
  // Drops what is left of an over-long text already reported, through its
  // delimiter; Ok once it is gone.
  TReadStatus SkipOverLong(std::chrono::steady_clock::time_point deadline);

  mutable std::mutex FLock;  // guards FFd and FInterrupted against an Interrupt from another thread
  int FFd;
  bool FInterrupted = false;
  std::string FBuffer;
  std::string FSkipThrough;  // the delimiter that ends an over-long text still arriving; empty when none
  std::string FPeerAddress;
  std::uint16_t FPeerPort = 0;
  std::string FLocalAddress;
  std::uint16_t FLocalPort = 0;
};

// Runs in the connection's own thread; the connection is closed when it returns.
using TConnectionHandler = std::function<void(TConnection& connection)>;

struct TListenOptions {
  std::vector<std::string> Addresses = AllAddresses();  // numeric IPv4 or IPv6 texts
  std::uint16_t Port = 0;                               // 0: any free port, the same one on every address
  // A connection beyond either limit is refused: sent BusyReply (when not
  // empty) and closed at once, without reaching the handler.
  std::size_t MaxConnections = 64;
  std::size_t MaxConnectionsPerPeer = 0;  // connections from one peer address; 0: no limit of its own
  std::string BusyReply;
  // Told of each connection so refused, before the refused client hears the
  // busy reply, with the peer's numeric address and whether its own limit
  // (not the one in all) was reached. Runs in the accepting thread: it must be
  // quick and must not call back into the server.
  std::function<void(const std::string& peerAddress, bool peerLimit)> OnRefused;
};

// A listening TCP server. Listen and Stop are called from one owning thread;
// neither may be called from inside a handler.
class TTcpServer {
 public:
  TTcpServer();
  ~TTcpServer();  // Stop()
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Binds every address of `options` to one port and starts accepting.
  // An IPv6 address on a machine without IPv6 is skipped when another
  // address could be bound; any other failure (port taken, bad address)
  // binds nothing and returns false with the reason in `error`.
  bool Listen(const TListenOptions& options, TConnectionHandler handler, std::string* error = nullptr);

  // The port actually bound; 0 while not listening.
  std::uint16_t Port() const;
  bool Active() const;
  // Connections whose handler is still running.
  std::size_t ConnectionCount() const;

  // Closes the listener, interrupts every connection (their reads return
  // Closed) and joins every thread. Safe to call again or when never started.
  void Stop();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Connects to `host` (a name or numeric address; every address it resolves to
// is tried in turn) within `timeout` in all. Null on failure, with the reason
// in `error`.
std::unique_ptr<TConnection> Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                                     std::string* error = nullptr);
// The same from a given numeric local address (for instance one of the
// loopback network's 127.x.y.z addresses).
std::unique_ptr<TConnection> ConnectFrom(const std::string& localAddress, const std::string& host, std::uint16_t port,
                                         std::chrono::milliseconds timeout, std::string* error = nullptr);

// The user id owning the socket at the other end of a connection between two
// sockets of this machine, as the kernel's socket diagnostics report it. The
// id is the one of the process that created that socket. Nullopt, with the
// reason in `error`, when the peer is not a socket of this machine, when its
// process has already closed it (a client must keep its socket open until it
// has been identified), or when the kernel does not tell.
std::optional<std::uint32_t> LocalPeerUid(const TConnection& connection, std::string* error = nullptr);

}  // namespace platform::net
