#include "SmtpServer.h"

#include <algorithm>
#include <cctype>

namespace platform::mail {

using platform::net::TConnection;
using platform::net::TReadStatus;

struct SmtpServer::Shared {
  SmtpServerOptions options;
  ClientCheck checkClient;
  MailHandler onMail;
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
  Session(TConnection& connection, const SmtpServerOptions& options, const MailHandler& onMail)
      : FConnection(connection), FOptions(options), FReplies(options.replies), FOnMail(onMail) {
    FMail.peerAddress = connection.PeerAddress();
  }

  void Run() {
    if (!Reply(220, FReplies.greeting)) return;
    std::string line;
    for (;;) {
      switch (ReadLine(line)) {
        case TReadStatus::Ok:
          break;
        case TReadStatus::TooLong:
          if (!Reply(500, FReplies.lineTooLong)) return;
          continue;
        case TReadStatus::TimedOut:
          Reply(421, FReplies.idleTimeout);
          return;
        case TReadStatus::Closed:
          return;
      }
      if (!Command(line)) return;
    }
  }

 private:
  bool Reply(int code, const std::string& text) {
    return FConnection.Write(std::to_string(code) + " " + text + "\r\n", FOptions.idleTimeout);
  }

  // One line; an over-long line is reported as TooLong and the next read
  // goes on after its end. The limit counts the CR LF, which is not returned.
  TReadStatus ReadLine(std::string& line) {
    return FConnection.ReadLine(line, FOptions.idleTimeout, std::max<std::size_t>(FOptions.maxLineLength, 2) - 2);
  }

  void ResetTransaction() {
    FMail.envelopeFrom.clear();
    FMail.envelopeTo.clear();
    FMail.raw.clear();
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
    std::string line;
    for (;;) {
      const TReadStatus status = ReadLine(line);
      if (status == TReadStatus::TimedOut) {
        Reply(421, FReplies.idleTimeout);
        return false;
      }
      if (status == TReadStatus::Closed) return false;
      if (status == TReadStatus::TooLong) {
        lineTooLong = true;
        continue;
      }
      if (line == ".") break;
      if (tooBig || lineTooLong) continue;
      // A leading dot was doubled by the client so no line could end the data early.
      const std::string_view content = !line.empty() && line.front() == '.' ? std::string_view(line).substr(1)
                                                                            : std::string_view(line);
      if (FMail.raw.size() + content.size() + 2 > FOptions.maxMessageSize) {
        tooBig = true;
        FMail.raw.clear();
        continue;
      }
      FMail.raw.append(content).append("\r\n");
    }

    bool replied = false;
    if (tooBig) {
      replied = Reply(552, FReplies.tooBig);
    } else if (lineTooLong) {
      replied = Reply(500, FReplies.lineTooLong);
    } else {
      DeliveryResult result = DeliveryResult::TryLater;
      try {
        result = FOnMail ? FOnMail(FMail) : DeliveryResult::Accepted;
      } catch (...) {
        result = DeliveryResult::TryLater;
      }
      switch (result) {
        case DeliveryResult::Accepted: replied = Reply(250, FReplies.dataEnd); break;
        case DeliveryResult::TryLater: replied = Reply(451, FReplies.tryLater); break;
        case DeliveryResult::Rejected: replied = Reply(554, FReplies.rejected); break;
      }
    }
    ResetTransaction();
    return replied;
  }

  TConnection& FConnection;
  const SmtpServerOptions& FOptions;
  const SmtpReplies& FReplies;
  const MailHandler& FOnMail;
  ReceivedMail FMail;
  bool FHelloSaid = false;
  bool FHasSender = false;
};

}  // namespace

SmtpServer::SmtpServer() = default;

SmtpServer::~SmtpServer() { Stop(); }

bool SmtpServer::Start(const SmtpServerOptions& options, ClientCheck checkClient, MailHandler onMail,
                       std::string& error) {
  Stop();
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->checkClient = std::move(checkClient);
  shared->onMail = std::move(onMail);

  platform::net::TListenOptions listen;
  listen.Addresses = options.addresses;
  listen.Port = options.port;
  listen.MaxConnections = options.maxConnections;
  const bool started = FServer.Listen(
      listen,
      [shared](TConnection& connection) {
        if (shared->checkClient && !shared->checkClient(connection.PeerAddress())) {
          connection.Write("554 " + shared->options.replies.refused + "\r\n", std::chrono::seconds(5));
          return;
        }
        Session(connection, shared->options, shared->onMail).Run();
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
