/*
 * Tests for the TCP server, connection, connect helpers and peer-user lookup, all run over
 * loopback. Each test starts a TTcpServer on a free loopback port and connects clients to it. A
 * TGate, a promise or a condition variable fixes the order of server writes relative to client
 * reads, so buffered, split and late-arriving data are each exercised on purpose. Table-driven
 * cases cover ReadUntil's delimiter and limit handling and the recovery after TooLong. The
 * remaining tests check connection limits and the busy reply, Stop waking blocked handlers, a
 * throwing handler, connect failures, and LocalPeerUid, including a forked child that changes user
 * when run as root.
 */
#include "Tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using platform::net::Connect;
using platform::net::TConnection;
using platform::net::TListenOptions;
using platform::net::TReadStatus;
using platform::net::TTcpServer;

namespace {

TListenOptions Loopback(std::size_t maxConnections = 64) {
  TListenOptions options;
  options.Addresses = platform::net::LoopbackAddresses();
  options.MaxConnections = maxConnections;
  return options;
}

// A gate the test opens once; handlers and clients wait on it.
class TGate {
 public:
  // The flag is set under the lock before notifying, so a waiter that checks the predicate
  // afterwards cannot miss it; opening again changes nothing.
  void Open() {
    std::lock_guard guard(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  void Wait() {
    std::unique_lock guard(FLock);
    // The predicate returns at once if Open already ran and guards against spurious wakeups, so
    // Wait may come before or after Open.
    FChanged.wait(guard, [this] { return FOpen; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
};

// Echoes every CR LF line back until the peer closes.
void EchoLines(TConnection& connection) {
  // The loop ends on any status but Ok: ten seconds of silence, a line over 1000 bytes, or a
  // close. The CR LF is written back because ReadLine stripped it.
  std::string line;
  while (connection.ReadLine(line, 10s, 1000) == TReadStatus::Ok) connection.Write(line + "\r\n");
}

}  // namespace

TEST(TcpServer, LoopbackListensOnOneFreePortForIPv4AndIPv6) {
  TTcpServer server;
  std::string error;
  ASSERT_TRUE(server.Listen(Loopback(), EchoLines, &error)) << error;
  // Port 0 was asked for, so a non-zero value shows the port the kernel picked is reported.
  ASSERT_NE(server.Port(), 0);
  EXPECT_TRUE(server.Active());

  // "localhost" goes through name resolution, and Connect tries each address it yields; all three
  // must reach the same port on both families.
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    auto client = Connect(host, server.Port(), 2s, &error);
    ASSERT_TRUE(client) << host << ": " << error;
    ASSERT_TRUE(client->Write("hello\r\n"));
    std::string line;
    ASSERT_EQ(client->ReadLine(line, 5s, 100), TReadStatus::Ok) << host;
    EXPECT_EQ(line, "hello");
    EXPECT_TRUE(client->PeerIsLoopback());
  }
}

TEST(TcpServer, ReportsThePeerAddressForTrustChecks) {
  TTcpServer server;
  std::promise<std::pair<std::string, bool>> seen;
  // The handler publishes through a promise and returns at once; get() blocks the test until the
  // handler has run, so no sleep is needed.
  ASSERT_TRUE(server.Listen(Loopback(), [&](TConnection& c) { seen.set_value({c.PeerAddress(), c.PeerIsLoopback()}); }));
  auto client = Connect("127.0.0.1", server.Port(), 2s);
  ASSERT_TRUE(client);
  auto [address, loopback] = seen.get_future().get();
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_TRUE(loopback);
}

TEST(TcpServer, AllAddressesAcceptsOnLoopbackToo) {
  TTcpServer server;
  // The defaults are AllAddresses and port 0; a wildcard bind must still accept a loopback client.
  TListenOptions options;  // every address, any port
  std::string error;
  ASSERT_TRUE(server.Listen(options, EchoLines, &error)) << error;
  auto client = Connect("127.0.0.1", server.Port(), 2s, &error);
  ASSERT_TRUE(client) << error;
  client->Write("x\r\n");
  std::string line;
  EXPECT_EQ(client->ReadLine(line, 5s, 10), TReadStatus::Ok);
  EXPECT_EQ(line, "x");
}

TEST(TcpServer, RefusesAPortTakenAndBadAddresses) {
  TTcpServer first;
  ASSERT_TRUE(first.Listen(Loopback(), EchoLines));

  TTcpServer second;
  TListenOptions taken = Loopback();
  // Same loopback addresses and the first server's port, so the bind must fail and the error must
  // name that port.
  taken.Port = first.Port();
  std::string error;
  EXPECT_FALSE(second.Listen(taken, EchoLines, &error));
  EXPECT_NE(error.find("port " + std::to_string(first.Port())), std::string::npos) << error;
  // A failed Listen leaves the server inactive and reporting port 0.
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(second.Port(), 0);

  TListenOptions bad;
  bad.Addresses = {"not-an-address"};
  EXPECT_FALSE(second.Listen(bad, EchoLines, &error));
  // An empty address list fails as well.
  bad.Addresses = {};
  EXPECT_FALSE(second.Listen(bad, EchoLines, &error));

  // Once the first is gone its port can be bound again.
  first.Stop();
  // The earlier failures left second reusable, and Stop on first released the port.
  EXPECT_TRUE(second.Listen(taken, EchoLines, &error)) << error;
}

TEST(TcpServer, CanListenAgainAfterStop) {
  TTcpServer server;
  ASSERT_TRUE(server.Listen(Loopback(), EchoLines));
  server.Stop();
  // The second Stop is a no-op, and Listen works again on the stopped server.
  server.Stop();
  EXPECT_FALSE(server.Active());
  ASSERT_TRUE(server.Listen(Loopback(), EchoLines));
  auto client = Connect("127.0.0.1", server.Port(), 2s);
  ASSERT_TRUE(client);
}

// The server side writes the chunks, each after the client asks for it; the
// client reads with the connection under test.
struct TReadCase {
  const char* Intent;
  std::vector<std::string> Chunks;
  // When true the handler returns after writing, so its side closes; otherwise it waits on the
  // gate so the connection stays open until the read has been checked.
  bool CloseAfter;
  std::string Delimiter;
  std::size_t MaxLength;
  TReadStatus Expected;
  std::string Text;
};

TEST(TcpConnection, ReadUntilCases) {
  // The limit counts the bytes before the delimiter: "abcd" is 4 bytes and passes a limit of 4,
  // while "abcde" is 5 and gives TooLong even though its delimiter follows; "abcdefgh" gives
  // TooLong without waiting for a delimiter.
  const TReadCase cases[] = {
      {"delimiter in one chunk", {"rs 1,2\x03\r\n"}, false, "\x03", 100, TReadStatus::Ok, "rs 1,2"},
      {"delimiter split over chunks", {"rs 1", ",2\r", "\n"}, false, "\r\n", 100, TReadStatus::Ok, "rs 1,2"},
      {"empty text before delimiter", {"\x03"}, false, "\x03", 100, TReadStatus::Ok, ""},
      {"exactly at the limit", {"abcd\x03"}, false, "\x03", 4, TReadStatus::Ok, "abcd"},
      {"one over the limit with delimiter", {"abcde\x03"}, false, "\x03", 4, TReadStatus::TooLong, ""},
      {"over the limit without delimiter", {"abcdefgh"}, false, "\x03", 4, TReadStatus::TooLong, ""},
      {"peer closes before delimiter", {"cl"}, true, "\x03", 100, TReadStatus::Closed, ""},
      {"nothing arrives", {}, false, "\x03", 100, TReadStatus::TimedOut, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Intent);
    TTcpServer server;
    TGate done;
    ASSERT_TRUE(server.Listen(Loopback(), [&](TConnection& connection) {
      for (const auto& chunk : c.Chunks) {
        connection.Write(chunk);
        // Yielding gives the client a chance to see a partial text, though chunks may still arrive
        // together; every case holds either way.
        std::this_thread::yield();
      }
      if (!c.CloseAfter) done.Wait();
    }));
    auto client = Connect("127.0.0.1", server.Port(), 2s);
    ASSERT_TRUE(client);
    // Starting from "stale" checks that ReadUntil clears the text whatever the status.
    std::string text = "stale";
    // Only the case that expects TimedOut gets the short wait; the others get five seconds so a
    // slow machine does not turn Ok into TimedOut.
    auto timeout = c.Expected == TReadStatus::TimedOut ? 50ms : 5000ms;
    EXPECT_EQ(client->ReadUntil(c.Delimiter, text, timeout, c.MaxLength), c.Expected);
    EXPECT_EQ(text, c.Text);
    // The handler blocks on the gate, not in a read, so Stop's interrupt would not wake it;
    // opening the gate lets the server's destructor join it.
    done.Open();
  }
}

// An over-long text is reported once and dropped through its delimiter; what
// the peer sent after it is read next, whether the rest of the over-long text
// was already in or arrives after the report. The second chunk is written
// only once the first read has returned.
TEST(TcpConnection, TextAfterAnOverLongOneIsKept) {
  struct TRead {
    TReadStatus Status;
    std::string Text;
  };
  // Trace of "two over-long texts in a row" with limit 4: "abcdefgh" gives TooLong; the next read
  // drops through the first delimiter, then "ijklmnop" is over the limit, so TooLong again; the
  // second chunk supplies its delimiter, which is skipped, and "ok" is read.
  const struct {
    const char* Intent;
    std::string First, Second, Delimiter;
    bool Line;  // ReadLine instead of ReadUntil
    std::vector<TRead> Reads;
  } cases[] = {
      {"pipelined in one chunk", "abcdefgh\x03next\x03", "", "\x03", false,
       {{TReadStatus::TooLong, ""}, {TReadStatus::Ok, "next"}}},
      {"rest of the over-long text arrives later", "abcdefgh", "ij\x03next\x03", "\x03", false,
       {{TReadStatus::TooLong, ""}, {TReadStatus::Ok, "next"}}},
      {"delimiter split over the report", "abcdefgh\r", "\nnext\r\n", "\r\n", false,
       {{TReadStatus::TooLong, ""}, {TReadStatus::Ok, "next"}}},
      {"two over-long texts in a row", "abcdefgh\x03ijklmnop", "\x03ok\x03", "\x03", false,
       {{TReadStatus::TooLong, ""}, {TReadStatus::TooLong, ""}, {TReadStatus::Ok, "ok"}}},
      {"lines", "abcde\r\nnext\r\n", "", "\n", true, {{TReadStatus::TooLong, ""}, {TReadStatus::Ok, "next"}}},
      {"a long line arriving in pieces", std::string(20, 'x'), std::string(20, 'x') + "\r\nnext\r\n", "\n", true,
       {{TReadStatus::TooLong, ""}, {TReadStatus::Ok, "next"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Intent);
    TTcpServer server;
    TGate firstRead, done;
    ASSERT_TRUE(server.Listen(Loopback(), [&](TConnection& connection) {
      connection.Write(c.First);
      firstRead.Wait();
      if (!c.Second.empty()) connection.Write(c.Second);
      done.Wait();
    }));
    auto client = Connect("127.0.0.1", server.Port(), 2s);
    ASSERT_TRUE(client);
    std::vector<TRead> got;
    for (std::size_t i = 0; i < c.Reads.size(); ++i) {
      std::string text = "stale";
      const TReadStatus status =
          c.Line ? client->ReadLine(text, 5s, 4) : client->ReadUntil(c.Delimiter, text, 5s, 4);
      got.push_back({status, text});
      // Opening after the first read means the second chunk is sent only once TooLong has been
      // returned, so the skip must work on bytes that arrive later; later opens change nothing.
      firstRead.Open();
    }
    // Results are checked only after all reads, so a mismatch cannot stop the reads partway before
    // done is opened.
    for (std::size_t i = 0; i < c.Reads.size(); ++i) {
      EXPECT_EQ(got[i].Status, c.Reads[i].Status) << i;
      EXPECT_EQ(got[i].Text, c.Reads[i].Text) << i;
    }
    done.Open();
  }
}

TEST(TcpConnection, PartialTextSurvivesATimeOutAndTheRestFollows) {
  TTcpServer server;
  TGate firstRead, secondChunk;
  ASSERT_TRUE(server.Listen(Loopback(), [&](TConnection& connection) {
    connection.Write("rs 4");
    firstRead.Wait();
    // The literal is split because a hex escape takes every hex digit after it, and "\x03cl" would
    // read the c as part of the escape.
    connection.Write("2\x03" "cl\x03");
    secondChunk.Wait();
  }));
  auto client = Connect("127.0.0.1", server.Port(), 2s);
  ASSERT_TRUE(client);
  std::string text;
  // The first chunk may or may not be in yet; either way it is not complete.
  EXPECT_EQ(client->ReadUntil("\x03", text, 100ms, 100), TReadStatus::TimedOut);
  // The buffered "rs 4" is kept but not handed out; the next read completes it to "rs 42", and
  // "cl" then comes from the buffer.
  EXPECT_EQ(text, "");
  firstRead.Open();
  ASSERT_EQ(client->ReadUntil("\x03", text, 5s, 100), TReadStatus::Ok);
  EXPECT_EQ(text, "rs 42");
  ASSERT_EQ(client->ReadUntil("\x03", text, 5s, 100), TReadStatus::Ok);
  EXPECT_EQ(text, "cl");
  secondChunk.Open();
}

TEST(TcpConnection, LinesBytesAndSome) {
  TTcpServer server;
  ASSERT_TRUE(server.Listen(Loopback(), [](TConnection& connection) {
    connection.Write("HELO a\r\nbare\n\r\n0123456789tail");
  }));
  // Connecting to "::1" exercises an IPv6 client.
  auto client = Connect("::1", server.Port(), 2s);
  ASSERT_TRUE(client);
  std::string text;
  ASSERT_EQ(client->ReadLine(text, 5s, 100), TReadStatus::Ok);
  EXPECT_EQ(text, "HELO a");
  ASSERT_EQ(client->ReadLine(text, 5s, 100), TReadStatus::Ok);
  EXPECT_EQ(text, "bare");
  ASSERT_EQ(client->ReadLine(text, 5s, 100), TReadStatus::Ok);
  // A line with only CR LF gives an empty text with Ok; the bare-LF line before it ends without a
  // CR.
  EXPECT_EQ(text, "");
  ASSERT_EQ(client->ReadBytes(10, text, 5s), TReadStatus::Ok);
  EXPECT_EQ(text, "0123456789");
  ASSERT_EQ(client->ReadSome(text, 5s), TReadStatus::Ok);
  // ReadSome may return only part of "tail", so just its first byte is checked and the rest is
  // gathered until Closed.
  EXPECT_EQ(text.substr(0, 1), "t");
  // The server's handler has returned, so its side is closed.
  std::string rest;
  while (client->ReadSome(rest, 5s) == TReadStatus::Ok) text += rest;
  EXPECT_EQ(text, "tail");
}

TEST(TcpConnection, ReadLineLimitCountsTheTextWithoutItsEnding) {
  TTcpServer server;
  ASSERT_TRUE(server.Listen(Loopback(), [](TConnection& connection) { connection.Write("abcd\r\nabcde\r\n"); }));
  auto client = Connect("127.0.0.1", server.Port(), 2s);
  ASSERT_TRUE(client);
  std::string text;
  // "abcd" is 4 bytes before its CR LF and passes; "abcde" is 5 and fails, so the ending is not
  // counted toward the limit.
  EXPECT_EQ(client->ReadLine(text, 5s, 4), TReadStatus::Ok);
  EXPECT_EQ(text, "abcd");
  EXPECT_EQ(client->ReadLine(text, 5s, 4), TReadStatus::TooLong);
}

TEST(TcpServer, ServesManyClientsAtOnce) {
  TTcpServer server;
  ASSERT_TRUE(server.Listen(Loopback(), EchoLines));
  // Forty clients stay under the default limit of 64, so none is refused; they alternate between
  // the IPv4 and IPv6 loopback addresses.
  constexpr int kClients = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto client = Connect(i % 2 ? "127.0.0.1" : "::1", server.Port(), 5s);
      if (!client) return;
      for (int round = 0; round < 5; ++round) {
        std::string sent = "client " + std::to_string(i) + " round " + std::to_string(round);
        std::string line;
        // Any failure ends that client without counting it, so the final count shows every one of
        // the five rounds succeeded for every client.
        if (!client->Write(sent + "\r\n") || client->ReadLine(line, 10s, 1000) != TReadStatus::Ok || line != sent)
          return;
      }
      ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients);
}

// A peer that has closed its socket has no user any more: the kernel would
// say 0, which must not read as root.
TEST(TcpServer, TellsNoUserForAPeerThatClosedItsSocket) {
  TTcpServer server;
  std::promise<std::string> seen;
  ASSERT_TRUE(server.Listen(Loopback(), [&](TConnection& c) {
    std::string data;
    // The drain ends when the client's end of stream arrives or ten seconds pass with nothing.
    while (c.ReadSome(data, 10s) == TReadStatus::Ok) {
    }
    // The client's end of stream has arrived: its socket is closed.
    std::string error;
    const auto uid = platform::net::LocalPeerUid(c, &error);
    seen.set_value(uid ? std::to_string(*uid) : "error: " + error);
  }));
  {
    auto client = Connect("127.0.0.1", server.Port(), 2s);
    ASSERT_TRUE(client);
    client->Write("cl\x03\r\n");
  }
  // A uid of 0 here would read as root, so the exact refusal message is required.
  EXPECT_EQ(seen.get_future().get(), "error: the peer closed its socket before its user could be read");
}

// Beyond the limit in all, or from one peer address, a client hears the busy
// reply and is closed; other peers keep their share.
TEST(TcpServer, RefusesConnectionsBeyondTheLimitsWithTheBusyReply) {
  TTcpServer server;
  TGate release;
  std::atomic<int> started{0};
  TListenOptions options = Loopback(3);
  options.MaxConnectionsPerPeer = 2;
  options.BusyReply = "421 busy\r\n";
  std::mutex refusedLock;
  std::vector<std::pair<std::string, bool>> refused;
  // OnRefused runs in the accepting thread while the test thread later reads the list, hence the
  // mutex.
  options.OnRefused = [&](const std::string& peer, bool peerLimit) {
    std::lock_guard guard(refusedLock);
    refused.emplace_back(peer, peerLimit);
  };
  ASSERT_TRUE(server.Listen(options, [&](TConnection& c) {
    ++started;
    c.Write("hello\r\n");
    // The handler blocks so each accepted connection keeps counting against both limits.
    release.Wait();
  }));
  struct Case {
    const char* from;
    const char* heard;  // the first line the client reads
  };
  const Case cases[] = {
      {"127.0.0.1", "hello"},
      {"127.0.0.1", "hello"},
      {"127.0.0.1", "421 busy"},  // a third from one address
      {"127.0.0.2", "hello"},     // another address still gets in
      {"127.0.0.3", "421 busy"},  // three in all
  };
  std::vector<std::unique_ptr<TConnection>> clients;
  for (const auto& c : cases) {
    std::string error;
    // ConnectFrom binds distinct 127.x source addresses so the server sees separate peers.
    auto client = platform::net::ConnectFrom(c.from, "127.0.0.1", server.Port(), 2s, &error);
    ASSERT_TRUE(client) << error;
    std::string line;
    // Waiting for the first line orders the steps: "hello" means the handler is running and
    // counted before the next connect, and a busy reply comes only after OnRefused has recorded
    // it.
    ASSERT_EQ(client->ReadLine(line, 10s, 100), TReadStatus::Ok) << c.from;
    EXPECT_EQ(line, c.heard) << c.from;
    if (line != "hello") {
      EXPECT_EQ(client->ReadLine(line, 10s, 100), TReadStatus::Closed) << c.from;
    }
    // Clients are kept so their connections stay counted until the end.
    clients.push_back(std::move(client));
  }
  EXPECT_EQ(started, 3);
  {
    // Each refusal is reported before the client hears it, with the limit it met.
    std::lock_guard guard(refusedLock);
    const std::vector<std::pair<std::string, bool>> expected{{"127.0.0.1", true}, {"127.0.0.3", false}};
    EXPECT_EQ(refused, expected);
  }
  // Releasing the handlers lets Stop in the destructor join them.
  release.Open();
}

// Without a busy reply a refused client is closed without a word (the
// control port answers nothing, ever).
TEST(TcpServer, ClosesConnectionsBeyondTheLimitSilentlyWithoutABusyReply) {
  TTcpServer server;
  TGate release;
  std::atomic<int> started{0};
  std::promise<void> bothIn;
  ASSERT_TRUE(server.Listen(Loopback(2), [&](TConnection&) {
    // The promise is set by the second handler, so the count below is checked only after both are
    // running.
    if (++started == 2) bothIn.set_value();
    release.Wait();
  }));
  auto first = Connect("127.0.0.1", server.Port(), 2s);
  auto second = Connect("127.0.0.1", server.Port(), 2s);
  ASSERT_TRUE(first && second);
  bothIn.get_future().wait();
  EXPECT_EQ(server.ConnectionCount(), 2u);

  auto third = Connect("127.0.0.1", server.Port(), 2s);
  ASSERT_TRUE(third);  // the kernel accepts; the server closes it at once
  std::string data;
  // The refused client gets the end of stream with no bytes at all.
  EXPECT_EQ(third->ReadSome(data, 10s), TReadStatus::Closed);
  EXPECT_EQ(started, 2);
  release.Open();
}

// The kernel names the user who opened the peer's socket: this process's own
// user, and nobody's for a socket opened by a child that became nobody.
TEST(TcpServer, TellsTheUserOfALocalPeer) {
  TTcpServer server;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> seen;
  ASSERT_TRUE(server.Listen(Loopback(), [&](TConnection& c) {
    std::string error;
    const auto uid = platform::net::LocalPeerUid(c, &error);
    std::lock_guard guard(lock);
    seen.push_back(uid ? std::to_string(*uid) : "error: " + error);
    changed.notify_all();
  }));
  auto waitFor = [&](std::size_t count) {
    std::unique_lock guard(lock);
    // Waits at most ten seconds for `count` results and returns a copy taken under the lock.
    changed.wait_for(guard, 10s, [&] { return seen.size() >= count; });
    return seen;
  };

  // Each client stays open until the server has read its user.
  const char* hosts[] = {"127.0.0.1", "::1"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto client = Connect(hosts[i], server.Port(), 2s);
    ASSERT_TRUE(client) << hosts[i];
    waitFor(i + 1);
  }
  auto uids = waitFor(2);
  ASSERT_EQ(uids.size(), 2u);
  // Both families report the effective user of this process, since the test itself opened those
  // sockets.
  EXPECT_EQ(uids[0], std::to_string(::geteuid()));
  EXPECT_EQ(uids[1], std::to_string(::geteuid()));

  if (::geteuid() != 0) GTEST_SKIP() << "only root can become nobody";
  const std::uint16_t port = server.Port();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first because once the user is dropped the process may no longer change
    // its groups; exit code 77 tells the parent to skip.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(77);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    char byte;
    ::read(fd, &byte, 1);  // until the server closes
    ::_exit(0);
  }
  // The child blocks in its read until the handler returns and the server closes the connection,
  // so its socket is still open when its user is read; it is reaped only afterwards.
  uids = waitFor(3);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become nobody here";
  ASSERT_EQ(uids.size(), 3u);
  EXPECT_EQ(uids[2], "65534");
}

TEST(TcpServer, StopWakesAndJoinsConnectedClients) {
  TTcpServer server;
  std::atomic<int> sawClosed{0};
  std::atomic<int> reading{0};
  std::promise<void> allReading;
  constexpr int kClients = 5;
  ASSERT_TRUE(server.Listen(Loopback(), [&](TConnection& connection) {
    std::string text;
    // The counter rises before the read starts, but Interrupt also makes later reads report
    // Closed, so Stop may come before a handler reaches ReadUntil.
    if (++reading == kClients) allReading.set_value();
    if (connection.ReadUntil("\x03", text, 1h, 100) == TReadStatus::Closed) ++sawClosed;
  }));
  std::vector<std::unique_ptr<TConnection>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect("127.0.0.1", server.Port(), 2s));
  allReading.get_future().wait();
  // Port() reports 0 once stopped, so the port is saved first.
  const auto port = server.Port();
  server.Stop();
  // Stop returns only after every handler has seen Closed and been joined.
  EXPECT_EQ(sawClosed, kClients);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ConnectionCount(), 0u);
  std::string data;
  EXPECT_EQ(clients[0]->ReadSome(data, 10s), TReadStatus::Closed);
  // Nothing listens any more.
  EXPECT_FALSE(Connect("127.0.0.1", port, 200ms));
}

TEST(TcpServer, AHandlerThatThrowsEndsOnlyItsConnection) {
  TTcpServer server;
  std::atomic<int> calls{0};
  ASSERT_TRUE(server.Listen(Loopback(), [&](TConnection& connection) {
    // Only the first call throws; the server must keep accepting, and the second client is echoed.
    if (++calls == 1) throw std::runtime_error("handler failed");
    EchoLines(connection);
  }));
  auto first = Connect("127.0.0.1", server.Port(), 2s);
  std::string data;
  EXPECT_EQ(first->ReadSome(data, 10s), TReadStatus::Closed);
  auto second = Connect("127.0.0.1", server.Port(), 2s);
  second->Write("still here\r\n");
  EXPECT_EQ(second->ReadLine(data, 5s, 100), TReadStatus::Ok);
  EXPECT_EQ(data, "still here");
}

TEST(TcpConnect, FailsWithAReasonWhenNothingListens) {
  // A port that was just free: bind, note, release.
  std::uint16_t port;
  {
    TTcpServer probe;
    // The probe's destructor stops it, so the port it got is free again when Connect tries it.
    ASSERT_TRUE(probe.Listen(Loopback(), EchoLines));
    port = probe.Port();
  }
  std::string error;
  EXPECT_FALSE(Connect("127.0.0.1", port, 200ms, &error));
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
  // Names under the reserved .invalid domain do not resolve, so the failure comes from resolution.
  EXPECT_FALSE(Connect("no-such-host.invalid", port, 200ms, &error));
  EXPECT_FALSE(error.empty());
}

TEST(TcpConnection, WriteToAClosedPeerFailsAndCloseIsFinal) {
  TTcpServer server;
  ASSERT_TRUE(server.Listen(Loopback(), [](TConnection&) {}));
  auto client = Connect("127.0.0.1", server.Port(), 2s);
  ASSERT_TRUE(client);
  std::string data;
  // The handler returns at once, so the server closes and the client reads Closed.
  ASSERT_EQ(client->ReadSome(data, 10s), TReadStatus::Closed);
  // The first write may still be taken by the kernel; a later one sees the reset.
  bool failed = false;
  // Up to 100 writes of 1 KiB each, until one fails.
  for (int i = 0; i < 100 && !failed; ++i) failed = !client->Write(std::string(1024, 'x'));
  EXPECT_TRUE(failed);
  client->Close();
  EXPECT_FALSE(client->IsOpen());
  EXPECT_FALSE(client->Write("x"));
  // After Close even a 10 ms read reports Closed at once.
  EXPECT_EQ(client->ReadSome(data, 10ms), TReadStatus::Closed);
}
