#pragma once
// The service's only contact with mail: its own SMTP server, which hands every
// accepted mail to the owner, and the sending of the service's own mail through
// an outside SMTP server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ClientFilter.h"
#include "MailSender.h"
#include "SmtpServer.h"
#include "uLogProc.h"
#include "uThreadAnnotations.h"

struct TSettings;

// What the SMTP dialogue and the headers say about a mail besides its text.
struct TMailEnvelope {
  std::string Sender;                   // MAIL FROM; empty for the null reverse path (a bounce)
  std::vector<std::string> Recipients;  // RCPT TO, in order: whom this delivery is for
  std::string AutoSubmitted;            // the Auto-Submitted header as written, empty when absent
  std::string MessageId;                // the Message-Id without angle brackets, empty when absent
};

// Receives every mail the server accepted. Runs in the connection's thread,
// several at once for several connections, before the client hears the reply:
// Accepted when the mail was taken ("Ok"), TryLater when it could not be
// stored this time (451: the client keeps the mail and tries again), Rejected
// when it can never be stored (554: the client gives up and tells its sender),
// TooManyRecipients when it names more numbers than one mail may (552),
// NoRecipients when none of its recipients gives a phone number (550).
// Subject and body are trimmed; no text holds a control character other than
// tab, line feed, form feed and carriage return (NUL among them became a blank).
using TMailReceivedEvent = std::function<platform::mail::DeliveryResult(
    const std::string& FromHost, const std::string& FromAddress, const std::string& MailTo,
    const std::string& Subject, std::string Body, const TMailEnvelope& Envelope)>;
using TMailErrorEvent = std::function<void(const std::string& text)>;

// Counts the clients refused for too many connections, per client address,
// so that the log tells of them at most once a minute per address, with a
// count: the first refusal from an address opens its minute, the entry is due
// once that minute is over. At most kMaxAddresses addresses are counted apart
// at once; refusals from further ones share one count under kOtherAddresses.
class TBusyRefusals {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{60};
  static constexpr std::size_t kMaxAddresses = 256;
  static inline const std::string kOtherAddresses = "other addresses";

  struct TEntry {
    std::string Address;
    std::size_t Count = 0;         // refusals since the first of this entry
    std::time_t First = 0;         // the first of them, system time
    bool ClientLimit = false;      // one of them met the per-client limit
  };

  void Refused(const std::string& address, bool clientLimit, Clock::time_point now, std::time_t wallNow);
  // Takes the entries whose minute is over at `now`, or every entry with `all`.
  std::vector<TEntry> TakeDue(Clock::time_point now, bool all);

 private:
  struct TCount {
    TEntry Entry;
    Clock::time_point Opened;
  };
  TMutex FLock;
  std::vector<TCount> FCounts GUARDED_BY(FLock);  // few: the addresses refused in the last minute
};

class TdmMail {
 public:
  TdmMail() = default;
  ~TdmMail();  // StopSmtpServer
  TdmMail(const TdmMail&) = delete;
  TdmMail& operator=(const TdmMail&) = delete;

  // Set by the owner before StartSmtpServer.
  int SmtpPort = 25;               // 0: any free port (see BoundPort)
  std::string SmtpTrustedClients;  // addresses and networks that may deliver; empty: no one
  TMailReceivedEvent OnMailReceived;
  TMailErrorEvent OnError;         // the module's failure texts
  TLogProc OnLog;                  // refused clients, as warnings
  std::chrono::milliseconds IdleTimeout = std::chrono::minutes(5);
  std::size_t MaxMailSize = 10 * 1024 * 1024;
  std::size_t MaxRecipients = 300;  // RCPT TO beyond it are deferred (452)
  // The most characters of an HTML-only mail's text worth reading (see
  // ParseMail); empty: all of it.
  std::function<std::size_t()> MaxHtmlCharacters;
  std::chrono::seconds SendTimeout{60};

  // Listens on all of the machine's addresses at SmtpPort. False, after
  // OnError("SMTP server could not start: " + reason), when the port cannot
  // be bound or SmtpTrustedClients is not a list of addresses and networks.
  bool StartSmtpServer();
  // Stops listening and waits for the connections, a handler in progress included.
  void StopSmtpServer();
  std::uint16_t BoundPort() const;
  // Logs the clients refused for too many connections whose minute is over
  // (see TBusyRefusals) as the warning "MailServer: Too many connections";
  // the owner calls it now and then. StopSmtpServer logs what is left.
  void ReportBusyRefusals();

  // Sends one plain-text mail; without a UserID no login is made, whatever the
  // Password, and with one only over TLS (SMTPS on port 465, else STARTTLS).
  // Every mail is marked "Auto-Submitted: auto-replied", so responders do not
  // answer it. False with a readable ErrorText (never holding the password).
  // Cancel, when given, ends the send early once it turns true.
  bool SendMail(const std::string& From, const std::string& To, const std::string& Subject, const std::string& Body,
                const std::string& Host, const std::string& UserID, const std::string& Password, int Port,
                std::string& ErrorText, const std::atomic<bool>* Cancel = nullptr);

  // Sends with the client values of `settings` (smtpClientHostName and
  // smtpClientAllowPlainLogin included); a failure is logged as
  // "Failed to send mail message" (level 2) with the mail and the settings in
  // the details, the password hidden. Not retried; true when sent.
  bool SendMailWithSettings(const TSettings& settings, const std::string& To, const std::string& Subject,
                            const std::string& Body, const TLogProc& log, const std::atomic<bool>* Cancel = nullptr);

  // One try of a mail that is tried again while its failure may pass.
  struct TTry {
    int Number = 1;                     // 1 for the first
    bool Last = true;                   // no try follows this one
    std::chrono::milliseconds NextPause{0};  // before the next try, when one follows
  };
  enum class TTryResult { Sent, TryLater, Failed };
  // SendMailWithSettings as one of several tries: a failure that may pass (no
  // connection, a time-out, a reply 4xx) gives TryLater unless the try is the
  // last, and is logged as the warning "Mail: The mail server did not take a
  // mail, it is tried again" at the first try only (not when cancelled);
  // another failure, or one at the last try, gives Failed and the
  // "Failed to send mail message" entry. A mail sent after failed tries is
  // logged (level 0).
  TTryResult TrySendMailWithSettings(const TSettings& settings, const std::string& To, const std::string& Subject,
                                     const std::string& Body, const TTry& Try, const TLogProc& log,
                                     const std::atomic<bool>* Cancel = nullptr);

  void DoError(const std::string& text);

 private:
  // Parses the mail and hands it on; the raw text is given up once parsed.
  platform::mail::DeliveryResult SMTPServerReceiveRaw(platform::mail::ReceivedMail& mail);
  bool Send(const platform::mail::SmtpAccount& account, const std::string& From, const std::string& To,
            const std::string& Subject, const std::string& Body, std::string& ErrorText,
            platform::mail::SendFailure* Failure = nullptr);
  bool ClientTrusted(const std::string& peerAddress);

  void LogBusyRefusals(bool all);

  platform::mail::SmtpServer SMTPServer;
  std::optional<platform::mail::ClientFilter> FTrustedClients;
  TBusyRefusals FBusyRefusals;
  std::size_t FMaxConnections = 0;
  std::size_t FMaxConnectionsPerClient = 0;
};
