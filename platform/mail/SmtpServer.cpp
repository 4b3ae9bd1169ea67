#include "SmtpServer.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace platform::mail {

using platform::net::TConnection;
using platform::net::TReadStatus;
using Clock = std::chrono::steady_clock;

namespace {

// Lets at most `limit` callers through at once; the others wait their turn.
class TDeliveryGate {
 public:
  explicit TDeliveryGate(std::size_t limit) : FFree(std::max<std::size_t>(limit, 1)) {}
  void Enter() {
    std::unique_lock guard(FLock);
    FChanged.wait(guard, [this] { return FFree > 0; });
    --FFree;
  }
  void Leave() {
    {
      std::lock_guard guard(FLock);
      ++FFree;
    }
    FChanged.notify_one();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::size_t FFree;
};

// The data of one mail as it arrives: in memory up to a limit, then in an
// unnamed temporary file that disappears with its descriptor.
class TDataSpool {
 public:
  TDataSpool(std::size_t memoryLimit, std::string folder) : FMemoryLimit(memoryLimit), FFolder(std::move(folder)) {}
  ~TDataSpool() { Clear(); }
  TDataSpool(const TDataSpool&) = delete;
  TDataSpool& operator=(const TDataSpool&) = delete;

  std::size_t Size() const { return FSize; }
  bool Spooled() const { return FFd >= 0; }

  // False when the file cannot be made or written (disk full, no folder).
  bool Append(std::string_view text) {
    FSize += text.size();
    FMemory.append(text);
    if (FMemory.size() <= FMemoryLimit) return true;
    // In the file, the memory part is a write buffer of the same size.
    if (FFd < 0 && !OpenFile()) return false;
    return Flush();
  }

  // The whole data, moved out; the spool is empty afterwards.
  bool Take(std::string& raw) {
    raw.clear();
    if (FFd < 0) {
      raw.swap(FMemory);
    } else {
      if (!Flush()) return false;
      raw.resize(FSize);
      std::size_t done = 0;
      while (done < FSize) {
        const ssize_t got = pread(FFd, raw.data() + done, FSize - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
      }
    }
    Clear();
    return true;
  }

  // Forgets the data and gives its memory back.
  void Clear() {
    std::string().swap(FMemory);
    if (FFd >= 0) close(FFd);
    FFd = -1;
    FSize = 0;
  }

 private:
  bool OpenFile() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    const std::string folder = FFolder.empty() ? fs::temp_directory_path(ignored).string() : FFolder;
    FFd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (FFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
      // A file system without unnamed files: a named one, removed at once.
      std::string name = (fs::path(folder) / "kavrelo-mail-XXXXXX").string();
      FFd = mkostemp(name.data(), O_CLOEXEC);
      if (FFd >= 0) unlink(name.c_str());
    }
    return FFd >= 0;
  }

  bool Flush() {
    std::string_view rest = FMemory;
    while (!rest.empty()) {
      const ssize_t written = write(FFd, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    FMemory.clear();
    return true;
  }

  std::size_t FMemoryLimit;
  std::string FFolder;
  std::string FMemory;
  int FFd = -1;
  std::size_t FSize = 0;
};

}  // namespace

struct SmtpServer::Shared {
  explicit Shared(const SmtpServerOptions& o) : options(o), largeDeliveries(o.maxLargeDeliveries) {}
  SmtpServerOptions options;
  ClientCheck checkClient;
  MailHandler onMail;
  std::atomic<std::size_t> connections{0};
  TDeliveryGate largeDeliveries;
};

namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Client text echoed in a reply stays on its line and printable.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, 200));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::string Format(const std::string& pattern, std::string_view argument) {
  std::string text = pattern;
  if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, Printable(argument));
  return text;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// "FROM:<a@b> SIZE=10" after the verb: the path inside the brackets (or the
// first word when unbracketed); false when the keyword is missing.
bool ReadPath(std::string_view argument, std::string_view keyword, std::string& path) {
  argument = Trimmed(argument);
  if (argument.size() < keyword.size() || Upper(argument.substr(0, keyword.size())) != keyword) return false;
  argument = Trimmed(argument.substr(keyword.size()));
  if (!argument.empty() && argument.front() == '<') {
    const auto close = argument.find('>');
    if (close == std::string_view::npos) return false;
    path = std::string(argument.substr(1, close - 1));
    return true;
  }
  const auto blank = argument.find(' ');
  path = std::string(argument.substr(0, blank));
  return !path.empty();
}

class Session {
 public:
  Session(TConnection& connection, SmtpServer::Shared& shared)
      : FConnection(connection),
        FShared(shared),
        FOptions(shared.options),
        FReplies(shared.options.replies),
        FSpool(shared.options.memorySpoolLimit, shared.options.spoolFolder) {
    FMail.peerAddress = connection.PeerAddress();
    RestartTransactionClock();
  }

  void Run() {
    if (!Reply(220, FReplies.greeting)) return;
    std::string line;
    for (;;) {
      // Commands may end with a bare LF: only the data's end is at stake.
      switch (Read("\n", line)) {
        case TReadStatus::Ok:
          break;
        case TReadStatus::TooLong:
          if (!Reply(500, FReplies.lineTooLong)) return;
          continue;
        case TReadStatus::TimedOut:
          ReplyTimedOut();
          return;
        case TReadStatus::Closed:
          return;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() + 2 > FOptions.maxLineLength) {
        if (!Reply(500, FReplies.lineTooLong)) return;
        continue;
      }
      if (!Command(line)) return;
    }
  }

 private:
  bool Reply(int code, const std::string& text) {
    return FConnection.Write(std::to_string(code) + " " + text + "\r\n", FOptions.idleTimeout);
  }

  void RestartTransactionClock() {
    FTransactionStart = Clock::now();
    FTransactionBytes = 0;
  }

  bool Busy() const { return FShared.connections * 4 >= FOptions.maxConnections * 3; }

  // The mail has taken too long: longer than transactionTimeout, or, while
  // the server is busy, longer than busyTransactionTimeout at less than
  // busyMinimumRate (a client sending steadily is left alone).
  bool OverTimeLimit(Clock::time_point now, bool busy) const {
    const auto elapsed = now - FTransactionStart;
    if (elapsed >= FOptions.transactionTimeout) return true;
    if (!busy || elapsed < FOptions.busyTransactionTimeout) return false;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(FTransactionBytes) < static_cast<double>(FOptions.busyMinimumRate) * seconds;
  }

  // The wait that ran out decides the reply: the one for this line, or the
  // one for the whole mail.
  void ReplyTimedOut() { Reply(421, FTimeLimitHit ? FReplies.timeLimit : FReplies.idleTimeout); }

  // One text up to `delimiter`, limited by the line length (which counts a
  // CR LF), the wait for this line and the mail's time limit. The wait is
  // taken in short steps, so a server that becomes busy meanwhile cuts it
  // short; what arrived stays buffered from step to step.
  TReadStatus Read(std::string_view delimiter, std::string& text) {
    const std::size_t maxLength = std::max<std::size_t>(FOptions.maxLineLength, 2) - 2 + (delimiter == "\n" ? 1 : 0);
    const auto started = Clock::now();
    for (;;) {
      const auto now = Clock::now();
      const bool busy = Busy();
      if ((FTimeLimitHit = OverTimeLimit(now, busy))) return TReadStatus::TimedOut;
      const auto wait = busy ? std::min(FOptions.busyIdleTimeout, FOptions.idleTimeout) : FOptions.idleTimeout;
      const auto deadline = std::min(started + wait, FTransactionStart + FOptions.transactionTimeout);
      if (now >= deadline) return TReadStatus::TimedOut;
      const auto step = std::min<Clock::duration>(deadline - now, std::chrono::seconds(1));
      const TReadStatus status = FConnection.ReadUntil(
          delimiter, text, std::chrono::ceil<std::chrono::milliseconds>(step), maxLength);
      if (status == TReadStatus::Ok || status == TReadStatus::TooLong) FTransactionBytes += text.size() + delimiter.size();
      if (status != TReadStatus::TimedOut) return status;
    }
  }

  void ResetTransaction() {
    FMail.envelopeFrom.clear();
    FMail.envelopeTo.clear();
    std::string().swap(FMail.raw);
    FSpool.Clear();
    FHasSender = false;
  }

  // False when the connection is to end.
  bool Command(const std::string& line) {
    const std::string_view text = Trimmed(line);
    const auto blank = text.find(' ');
    const std::string verb = Upper(text.substr(0, blank));
    const std::string_view argument = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);

    if (verb == "HELO") {
      if (Trimmed(argument).empty()) return Reply(501, Format(FReplies.syntaxError, line));
      ResetTransaction();
      FMail.heloName = std::string(Trimmed(argument));
      FHelloSaid = true;
      return Reply(250, Format(FReplies.helo, FMail.heloName));
    }
    if (verb == "EHLO") return Reply(500, FReplies.ehloRefused);
    if (verb == "NOOP") return Reply(250, FReplies.ok);
    if (verb == "RSET") {
      ResetTransaction();
      return Reply(250, FReplies.ok);
    }
    if (verb == "QUIT") {
      Reply(221, FReplies.quit);
      return false;
    }
    if (verb == "MAIL") {
      if (!FHelloSaid) return Reply(503, FReplies.missingHelo);
      if (FHasSender) return Reply(503, FReplies.badSequence);
      std::string path;
      if (!ReadPath(argument, "FROM:", path)) return Reply(501, Format(FReplies.syntaxError, line));
      FMail.envelopeFrom = path;
      FHasSender = true;
      return Reply(250, Format(FReplies.addressOk, path));
    }
    if (verb == "RCPT") {
      if (!FHelloSaid) return Reply(503, FReplies.missingHelo);
      if (!FHasSender) return Reply(503, FReplies.badSequence);
      std::string path;
      if (!ReadPath(argument, "TO:", path) || path.empty()) return Reply(501, Format(FReplies.syntaxError, line));
      if (FMail.envelopeTo.size() >= FOptions.maxRecipients) return Reply(452, FReplies.tooManyRecipients);
      FMail.envelopeTo.push_back(path);
      return Reply(250, Format(FReplies.addressOk, path));
    }
    if (verb == "DATA") {
      if (!FHelloSaid) return Reply(503, FReplies.missingHelo);
      if (!FHasSender || FMail.envelopeTo.empty()) return Reply(503, FReplies.badSequence);
      return Data();
    }
    return Reply(500, FReplies.unknownCommand);
  }

  bool Data() {
    if (!Reply(354, FReplies.dataStart)) return false;
    bool tooBig = false;
    bool lineTooLong = false;
    bool spoolFailed = false;
    std::string line;
    for (;;) {
      // Only CR LF ends a data line, so only CR LF . CR LF ends the data.
      const TReadStatus status = Read("\r\n", line);
      if (status == TReadStatus::TimedOut) {
        ReplyTimedOut();
        return false;
      }
      if (status == TReadStatus::Closed) return false;
      if (status == TReadStatus::TooLong) {
        lineTooLong = true;
        continue;
      }
      if (line.find('\n') != std::string::npos) {
        RefuseBareLineFeed();
        return false;
      }
      if (line == ".") break;
      if (tooBig || lineTooLong || spoolFailed) continue;
      // A leading dot was doubled by the client so no line could end the data early.
      const std::string_view content = !line.empty() && line.front() == '.' ? std::string_view(line).substr(1)
                                                                            : std::string_view(line);
      if (FSpool.Size() + content.size() + 2 > FOptions.maxMessageSize) {
        tooBig = true;
        FSpool.Clear();
        continue;
      }
      std::string withEnd;
      withEnd.reserve(content.size() + 2);
      withEnd.append(content).append("\r\n");
      if (!FSpool.Append(withEnd)) {
        spoolFailed = true;
        FSpool.Clear();
      }
    }

    bool replied = false;
    if (tooBig) {
      replied = Reply(552, FReplies.tooBig);
    } else if (lineTooLong) {
      replied = Reply(500, FReplies.lineTooLong);
    } else if (spoolFailed) {
      replied = Reply(451, FReplies.tryLater);
    } else {
      const DeliveryResult result = Deliver();
      switch (result) {
        case DeliveryResult::Accepted: replied = Reply(250, FReplies.dataEnd); break;
        case DeliveryResult::TryLater: replied = Reply(451, FReplies.tryLater); break;
        case DeliveryResult::Rejected: replied = Reply(554, FReplies.rejected); break;
        case DeliveryResult::TooManyRecipients: replied = Reply(552, FReplies.tooManyRecipients); break;
        case DeliveryResult::NoRecipients: replied = Reply(550, FReplies.noRecipients); break;
      }
    }
    ResetTransaction();
    RestartTransactionClock();
    return replied;
  }

  // Hands the mail to the owner; a large one waits for its turn, and the
  // memory it took is given back to the system afterwards.
  DeliveryResult Deliver() {
    const bool large = FSpool.Spooled();
    if (large) FShared.largeDeliveries.Enter();
    DeliveryResult result = DeliveryResult::TryLater;
    // A server stopping while this mail waited its turn does not hand it on:
    // the client hears no reply and keeps the mail.
    if (FConnection.IsOpen() && FSpool.Take(FMail.raw)) {
      try {
        result = FShared.onMail ? FShared.onMail(FMail) : DeliveryResult::Accepted;
      } catch (...) {
        result = DeliveryResult::TryLater;
      }
    }
    if (large) {
      std::string().swap(FMail.raw);
      malloc_trim(0);
      FShared.largeDeliveries.Leave();
    }
    return result;
  }

  // The client and this server no longer agree where lines end: say so, stop
  // sending, and take what the client still sends for a moment, so the reply
  // is not lost to a reset, then close.
  void RefuseBareLineFeed() {
    Reply(554, FReplies.bareLineFeed);
    FConnection.ShutdownWrite();
    std::string ignored;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline &&
           FConnection.ReadSome(ignored, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())) ==
               TReadStatus::Ok) {
    }
  }

  TConnection& FConnection;
  SmtpServer::Shared& FShared;
  const SmtpServerOptions& FOptions;
  const SmtpReplies& FReplies;
  ReceivedMail FMail;
  TDataSpool FSpool;
  Clock::time_point FTransactionStart;
  std::size_t FTransactionBytes = 0;  // read since FTransactionStart
  bool FTimeLimitHit = false;         // the last read ended by the mail's time limit
  bool FHelloSaid = false;
  bool FHasSender = false;
};

}  // namespace

SmtpServer::SmtpServer() = default;

SmtpServer::~SmtpServer() { Stop(); }

bool SmtpServer::Start(const SmtpServerOptions& options, ClientCheck checkClient, MailHandler onMail,
                       std::string& error) {
  Stop();
  auto shared = std::make_shared<Shared>(options);
  shared->checkClient = std::move(checkClient);
  shared->onMail = std::move(onMail);

  platform::net::TListenOptions listen;
  listen.Addresses = options.addresses;
  listen.Port = options.port;
  listen.MaxConnections = options.maxConnections;
  listen.MaxConnectionsPerPeer = options.maxConnectionsPerClient;
  listen.BusyReply = "421 " + options.replies.busy + "\r\n";
  listen.OnRefused = options.onBusy;
  const bool started = FServer.Listen(
      listen,
      [shared](TConnection& connection) {
        ++shared->connections;
        struct Count {
          std::atomic<std::size_t>& connections;
          ~Count() { --connections; }
        } count{shared->connections};
        if (shared->checkClient && !shared->checkClient(connection.PeerAddress())) {
          connection.Write("554 " + shared->options.replies.refused + "\r\n", std::chrono::seconds(5));
          return;
        }
        Session(connection, *shared).Run();
      },
      &error);
  if (started) FShared = std::move(shared);
  return started;
}

void SmtpServer::Stop() {
  FServer.Stop();
  FShared.reset();
}

bool SmtpServer::Active() const { return FServer.Active(); }

std::uint16_t SmtpServer::Port() const { return FServer.Port(); }

}  // namespace platform::mail
