#pragma once
// An SMTP server that receives mail raw: one thread per connection, HELO
// only (EHLO is refused so clients fall back), every mail handed to the owner
// as received, the reply to its end of data decided by the owner.
//
// Held against careless and hostile clients:
// - Only <CR><LF>.<CR><LF> ends the data. A bare LF in the data is refused
//   at once (554) and the connection closed, so no client can end a mail
//   where it and this server disagree and smuggle a second one behind it.
// - Connections are limited in all and per client address; a client beyond
//   either limit hears 421 and is closed.
// - Every wait for a command or a data line is limited (idleTimeout), and so
//   is the time from the greeting, or the end of the last mail, to the end of
//   the next mail's data (transactionTimeout), however the client dribbles.
//   While three quarters of the connections are taken, the wait for a line
//   is cut short (busyIdleTimeout), and a mail taking longer than
//   busyTransactionTimeout is ended unless it arrives at busyMinimumRate or
//   faster, also for a client already waiting, so idle and dribbling clients
//   make room for others. Either ends the connection with 421.
// - A connection holds at most memorySpoolLimit bytes of a mail in memory;
//   the rest goes to an unnamed temporary file. Such large mails are handed
//   to the owner a few at a time (maxLargeDeliveries), so the memory the
//   server and its owner take stays bounded however many arrive at once, and
//   it is given back to the system after each.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tcp.h"

namespace platform::mail {

// The texts of the replies; the codes are the protocol's. "%s" in a text is
// replaced by the argument the reply names.
struct SmtpReplies {
  std::string greeting = "SMTP service ready";                    // 220
  std::string helo = "Hello %s";                                  // 250, the client's HELO name
  std::string missingHelo = "Send HELO first";                    // 503, MAIL, RCPT or DATA before HELO
  std::string ehloRefused = "Command not recognised";             // 500, so the client falls back to HELO
  std::string ok = "Ok";                                          // 250, NOOP and RSET
  std::string quit = "Bye";                                       // 221
  std::string unknownCommand = "Command not recognised";          // 500
  std::string syntaxError = "Syntax error: %s";                   // 501, the command line
  std::string badSequence = "Bad sequence of commands";           // 503
  std::string addressOk = "%s Address Okay";                      // 250, MAIL FROM and RCPT TO, the address
  std::string tooManyRecipients = "Too many recipients";          // 452 at RCPT, 552 at the end of data
  std::string dataStart = "Start mail input; end with <CRLF>.<CRLF>";  // 354
  std::string dataEnd = "Ok";                                     // 250, the mail was taken
  std::string tryLater = "Mail could not be stored, try again later";  // 451
  std::string rejected = "Mail could not be read";                // 554
  std::string noRecipients = "No valid recipients";               // 550, no recipient the mail can reach
  std::string tooBig = "Message exceeds the maximum size";        // 552
  std::string lineTooLong = "Line too long";                      // 500
  std::string idleTimeout = "Idle time-out, closing connection";  // 421
  std::string timeLimit = "Time limit for the mail exceeded, closing connection";  // 421
  std::string busy = "Too many connections, try again later";    // 421, beyond a connection limit
  std::string bareLineFeed = "Bare <LF> in the mail data; end every line with <CRLF>";  // 554, then closed
  std::string refused = "Access denied";                          // 554, a client that may not connect
};

struct SmtpServerOptions {
  std::vector<std::string> addresses = platform::net::AllAddresses();
  std::uint16_t port = 25;  // 0: any free port
  SmtpReplies replies;
  std::size_t maxMessageSize = 10 * 1024 * 1024;  // bytes of DATA, after dot-unstuffing
  std::size_t maxLineLength = 1000;               // bytes of one line with its CR LF
  std::size_t maxRecipients = 1000;
  // The longest wait for one command or data line (the protocol's 5 minutes),
  // and the same wait while three quarters of maxConnections are taken.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  std::chrono::milliseconds busyIdleTimeout = std::chrono::seconds(10);
  // From the greeting, or the reply to the last mail, to the end of the next
  // mail's data; and the same while busy, for a client sending fewer bytes a
  // second than busyMinimumRate on average.
  std::chrono::milliseconds transactionTimeout = std::chrono::minutes(5);
  std::chrono::milliseconds busyTransactionTimeout = std::chrono::minutes(1);
  std::size_t busyMinimumRate = 10 * 1024;
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerClient = 16;  // from one client address
  // Told of each client refused with 421 for a connection limit, before it
  // hears the reply: its numeric address, and true when its own limit
  // (maxConnectionsPerClient) was reached rather than maxConnections. Runs in
  // the accepting thread, so it must be quick; a refusal never waits for it
  // to write anything.
  std::function<void(const std::string& peerAddress, bool clientLimit)> onBusy;
  // Data beyond this many bytes goes to an unnamed file in spoolFolder (empty:
  // the system's temporary folder); such mails are handed on at most
  // maxLargeDeliveries at a time.
  std::size_t memorySpoolLimit = 256 * 1024;
  std::string spoolFolder;
  std::size_t maxLargeDeliveries = 1;
};

struct ReceivedMail {
  std::string peerAddress;              // numeric, IPv4 peers as IPv4
  std::string heloName;
  std::string envelopeFrom;
  std::vector<std::string> envelopeTo;
  std::string raw;                      // the DATA part, dot-unstuffed, every line ending CR LF
};

enum class DeliveryResult {
  Accepted,  // 250: the mail is the owner's now
  TryLater,  // 451: the client keeps the mail and retries
  Rejected,  // 554: the mail is refused for good
  TooManyRecipients,  // 552: refused for good, it would cost more than one mail may
  NoRecipients,       // 550: refused for good, none of its recipients can be reached
};

// Runs in the connection's thread, once per mail, before the reply to its end
// of data; several run at once for several connections, but no more than
// maxLargeDeliveries with mails over memorySpoolLimit. An exception counts
// as TryLater. The handler may take raw once it has read it, so a large mail
// is not held twice while the owner works on what it read.
using MailHandler = std::function<DeliveryResult(ReceivedMail& mail)>;
// Asked once per connection before the greeting; false refuses the client (554).
using ClientCheck = std::function<bool(const std::string& peerAddress)>;

class SmtpServer {
 public:
  SmtpServer();
  ~SmtpServer();  // Stop()
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Starts listening; false with the reason in `error` (port taken, no
  // permission, bad address). The handlers must outlive the server's run.
  bool Start(const SmtpServerOptions& options, ClientCheck checkClient, MailHandler onMail, std::string& error);

  // Stops listening, ends every connection and waits for their threads; a
  // handler in progress is waited for. Safe to call again.
  void Stop();

  bool Active() const;
  std::uint16_t Port() const;  // the bound port; 0 while stopped

  struct Shared;  // what the connections share; defined in the source

 private:
  std::shared_ptr<Shared> FShared;
  platform::net::TTcpServer FServer;
};

}  // namespace platform::mail
