/*
 * Implements the mail module: the service's SMTP server, the counting of clients refused for too
 * many connections, and the sending of its own mail. StartSmtpServer builds the trusted-client
 * filter before the server starts, because connection threads read it through ClientTrusted; each
 * accepted mail then goes through SMTPServerReceiveRaw, which parses it, clears control characters
 * and hands it to OnMailReceived. TBusyRefusals is shared under its own lock by the accepting
 * thread (Refused) and whoever calls ReportBusyRefusals or StopSmtpServer (TakeDue). Outgoing mail
 * goes through Send, which turns an exception into a Final failure; TrySendMailWithSettings
 * chooses between Sent, TryLater and Failed and what gets logged.
 */
#include "uDmMail.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "MailParser.h"
#include "MailSender.h"
#include "Tcp.h"
#include "uDateTime.h"
#include "uKavreloUtils.h"
#include "uSettings.h"
#include "uUtf8.h"

using platform::mail::DeliveryResult;

namespace {

platform::mail::SmtpReplies ServiceReplies() {
  platform::mail::SmtpReplies replies;
  replies.greeting = "Welcome to Kavrelo(r) by Ovrak";
  replies.helo = "Hello %s";
  replies.missingHelo = "Polite people say HELO";
  replies.ehloRefused = "Command Not Recognised";
  replies.ok = "Ok";
  replies.quit = "Signing Off";
  replies.unknownCommand = "Syntax Error";
  replies.syntaxError = "Syntax Error - Command not understood: %s";
  replies.addressOk = "%s Address Okay";
  replies.dataStart = "Start mail input; end with <CRLF>.<CRLF>";
  replies.dataEnd = "Ok";
  // A mail server bounces the mail with this reason to its sender.
  replies.noRecipients = "5.1.1 No valid phone numbers found";
  return replies;
}

// A stored text must be the text that is sent: NUL (which would cut the stored
// text short) and the other control characters become blanks. Tab, line feed,
// form feed and carriage return stay; the text routines treat them as breaks.
// A text without such a character comes back as it is, without a copy.
std::string WithoutControls(std::string text) {
  auto isControl = [](char32_t c) {
    // The C0 range, DEL and the C1 range 0x80 to 0x9F count as controls; U+0085 becomes a blank,
    // U+00A0 stays.
    const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
    return control && c != U'\t' && c != U'\n' && c != U'\f' && c != U'\r';
  };
  bool found = false;
  // The first pass only looks, and stops at the first control found; only then is the text rebuilt
  // from its start.
  for (size_t i = 0; i < text.size() && !found;) found = isControl(Utf8Next(text, i));
  if (!found) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t c = Utf8Next(text, i);
    // Each code point is encoded afresh, so a two-byte control such as U+0085 turns into a
    // one-byte blank; the output is never longer than the input, which the reserve relies on.
    AppendUtf8(out, isControl(c) ? U' ' : c);
  }
  return out;
}

// TrimText without a copy: a long text is trimmed where it lies.
std::string Trimmed(std::string text) {
  // Compares bytes, so every byte of a UTF-8 sequence (0x80 and above) is kept and a code point is
  // never cut; tab and line breaks are trimmed like blanks.
  auto isBlankOrControl = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  size_t end = text.size();
  while (end > 0 && isBlankOrControl(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && isBlankOrControl(text[begin])) ++begin;
  // Cut at the end first, so the erase moves only what stays: "  ab\r\n" gives end 4 and begin 2,
  // "  ab", then "ab".
  text.resize(end);
  text.erase(0, begin);
  return text;
}

// Every mail the service sends answers a mail or an SMS, without a person:
// marked so, responders and mail servers do not answer it in turn.
const char* kAutoReplied = "auto-replied";

// The port of SMTP over TLS from the first byte.
constexpr int kSmtpsPort = 465;

platform::mail::SmtpAccount Account(const std::string& Host, const std::string& UserID, const std::string& Password,
                                    int Port, std::chrono::seconds Timeout) {
  platform::mail::SmtpAccount account;
  account.host = Host;
  account.port = Port;
  account.userId = UserID;
  // Without a user id the password is dropped, so a password alone never makes a login.
  account.password = UserID.empty() ? std::string() : Password;
  account.timeout = Timeout;
  // Only port 465 gets implicit TLS; any other port, 587 or 25 among them, starts without it.
  account.implicitTls = Port == kSmtpsPort;
  return account;
}

}  // namespace

void TBusyRefusals::Refused(const std::string& address, bool clientLimit, Clock::time_point now,
                            std::time_t wallNow) {
  TLockGuard guard(FLock);
  auto find = [this](const std::string& key) REQUIRES(FLock) {
    return std::find_if(FCounts.begin(), FCounts.end(), [&](const TCount& c) { return c.Entry.Address == key; });
  };
  auto count = find(address);
  // The table is full and this address has no entry of its own: its refusal is counted under
  // kOtherAddresses.
  if (count == FCounts.end() && FCounts.size() >= kMaxAddresses) count = find(kOtherAddresses);
  if (count == FCounts.end()) {
    // With 256 addresses counted, a 257th gets the shared entry, made here if it is missing; so
    // the table holds at most kMaxAddresses + 1 entries.
    const std::string& key = FCounts.size() >= kMaxAddresses ? kOtherAddresses : address;
    // Opened starts the entry's minute on the steady clock; First keeps the wall time for the log
    // text. Count starts at 0 and is raised below.
    count = FCounts.insert(FCounts.end(), TCount{TEntry{key, 0, wallNow, false}, now});
  }
  ++count->Entry.Count;
  // Once any refusal of the entry met the per-client limit, the entry keeps saying so.
  count->Entry.ClientLimit = count->Entry.ClientLimit || clientLimit;
}

std::vector<TBusyRefusals::TEntry> TBusyRefusals::TakeDue(Clock::time_point now, bool all) {
  std::vector<TEntry> due;
  TLockGuard guard(FLock);
  for (auto it = FCounts.begin(); it != FCounts.end();) {
    // Steady time, so a change of the system clock neither hastens nor delays an entry: opened at
    // 10 s, it stays at 69 s and is taken at 70 s. A taken entry is erased, so the address's next
    // refusal opens a new minute.
    if (all || now - it->Opened >= kPeriod) {
      due.push_back(std::move(it->Entry));
      it = FCounts.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

TdmMail::~TdmMail() { StopSmtpServer(); }

bool TdmMail::StartSmtpServer() {
  StopSmtpServer();  // the filter below is read by connection threads
  std::string error;
  FTrustedClients = platform::mail::ClientFilter::Parse(SmtpTrustedClients, error);
  if (!FTrustedClients) {
    DoError("SMTP server could not start: SmtpTrustedClients: " + error);
    return false;
  }
  // Checked before the cast below: 70000 would otherwise wrap to port 4464.
  if (SmtpPort < 0 || SmtpPort > 65535) {
    DoError("SMTP server could not start: not a TCP port: " + std::to_string(SmtpPort));
    return false;
  }
  platform::mail::SmtpServerOptions options;
  options.addresses = platform::net::AllAddresses();
  options.port = static_cast<std::uint16_t>(SmtpPort);
  options.replies = ServiceReplies();
  options.idleTimeout = IdleTimeout;
  options.maxMessageSize = MaxMailSize;
  options.maxRecipients = MaxRecipients;
  // The server's own limits, kept only for the text of the busy warning.
  FMaxConnections = options.maxConnections;
  FMaxConnectionsPerClient = options.maxConnectionsPerClient;
  // Counted only here, in the accepting thread; the log is written later, so
  // a flood of refusals neither waits for the log nor fills it.
  options.onBusy = [this](const std::string& peer, bool clientLimit) {
    FBusyRefusals.Refused(peer, clientLimit, TBusyRefusals::Clock::now(), std::time(nullptr));
  };
  const bool started = SMTPServer.Start(
      options, [this](const std::string& peer) { return ClientTrusted(peer); },
      [this](platform::mail::ReceivedMail& mail) { return SMTPServerReceiveRaw(mail); }, error);
  if (!started) DoError("SMTP server could not start: " + error);
  return started;
}

void TdmMail::StopSmtpServer() {
  SMTPServer.Stop();
  // After the server has stopped no refusal can come, so every count left, due or not, is logged
  // now.
  LogBusyRefusals(true);
}

void TdmMail::ReportBusyRefusals() { LogBusyRefusals(false); }

void TdmMail::LogBusyRefusals(bool all) {
  // Taken even without a log, so the counts are emptied and never grow.
  const auto due = FBusyRefusals.TakeDue(TBusyRefusals::Clock::now(), all);
  if (!OnLog) return;
  for (const TBusyRefusals::TEntry& entry : due) {
    OnLog("MailServer: Too many connections", llWarning,
          "Client address: " + entry.Address + "\r\n" + "Connections refused with 421: " +
              std::to_string(entry.Count) + " since " + DateTimeText(entry.First) + "\r\n" + "Limit: " +
              std::to_string(FMaxConnectionsPerClient) + " connections from one client address, " +
              std::to_string(FMaxConnections) + " in all" + "\r\n" +
              (entry.ClientLimit ? "The client opens more connections at once than one client may: it waits and "
                                   "tries again later, so its mail is late. Let it open fewer."
                                 : "All connections were taken: the client waits and tries again later."));
  }
}

std::uint16_t TdmMail::BoundPort() const { return SMTPServer.Port(); }

bool TdmMail::ClientTrusted(const std::string& peerAddress) {
  // Without a filter (the start failed or never ran) every client is refused, and each refusal is
  // logged.
  if (FTrustedClients && FTrustedClients->Allows(peerAddress)) return true;
  if (OnLog) {
    OnLog("MailServer: Connection refused", llWarning,
          "Client address: " + peerAddress + " is not in SmtpTrustedClients");
  }
  return false;
}

DeliveryResult TdmMail::SMTPServerReceiveRaw(platform::mail::ReceivedMail& mail) {
  std::string error;
  // No limit given: the largest size, so HTML text is never cut.
  const std::size_t htmlLimit = MaxHtmlCharacters ? MaxHtmlCharacters() : std::numeric_limits<std::size_t>::max();
  auto parsed = platform::mail::ParseMail(mail.raw, error, htmlLimit);
  // Swapping with an empty string frees the buffer, which clear() could keep.
  std::string().swap(mail.raw);  // read: its memory is given back before the mail is handled
  // A mail that cannot be parsed is refused for good; with no handler, every parsed mail counts as
  // taken.
  if (!parsed) return DeliveryResult::Rejected;
  if (!OnMailReceived) return DeliveryResult::Accepted;
  const TMailEnvelope envelope{WithoutControls(mail.envelopeFrom), mail.envelopeTo,
                               WithoutControls(parsed->autoSubmitted), WithoutControls(parsed->messageId)};
  try {
    // Controls become blanks before the trim, so such blanks at the edges are trimmed too; the
    // body, possibly large, is moved through Trimmed instead of copied by TrimText.
    return OnMailReceived(mail.peerAddress, WithoutControls(parsed->from), WithoutControls(parsed->to),
                          TrimText(WithoutControls(parsed->subject)),
                          Trimmed(WithoutControls(std::move(parsed->body))), envelope);
  } catch (const std::exception& e) {
    DoError(std::string("Received mail could not be handled: ") + e.what());
  } catch (...) {
    DoError("Received mail could not be handled");
  }
  // A handler that threw leaves the mail with the client, to be delivered again.
  return DeliveryResult::TryLater;
}

bool TdmMail::Send(const platform::mail::SmtpAccount& account, const std::string& From, const std::string& To,
                   const std::string& Subject, const std::string& Body, std::string& ErrorText,
                   platform::mail::SendFailure* Failure) {
  try {
    return platform::mail::SendMail({From, To, Subject, Body, kAutoReplied}, account, ErrorText, Failure);
  } catch (const std::exception& e) {
    ErrorText = e.what();
    // An exception counts as a failure that will not pass, so no further try is made.
    if (Failure) *Failure = platform::mail::SendFailure::Final;
  }
  return false;
}

bool TdmMail::SendMail(const std::string& From, const std::string& To, const std::string& Subject,
                       const std::string& Body, const std::string& Host, const std::string& UserID,
                       const std::string& Password, int Port, std::string& ErrorText,
                       const std::atomic<bool>* Cancel) {
  platform::mail::SmtpAccount account = Account(Host, UserID, Password, Port, SendTimeout);
  account.cancel = Cancel;
  return Send(account, From, To, Subject, Body, ErrorText);
}

bool TdmMail::SendMailWithSettings(const TSettings& settings, const std::string& To, const std::string& Subject,
                                   const std::string& Body, const TLogProc& log, const std::atomic<bool>* Cancel) {
  // The default TTry is the first and last try, so any failure gives Failed and is logged as an
  // error.
  return TrySendMailWithSettings(settings, To, Subject, Body, TTry{}, log, Cancel) == TTryResult::Sent;
}

TdmMail::TTryResult TdmMail::TrySendMailWithSettings(const TSettings& settings, const std::string& To,
                                                     const std::string& Subject, const std::string& Body,
                                                     const TTry& Try, const TLogProc& log,
                                                     const std::atomic<bool>* Cancel) {
  platform::mail::SmtpAccount account = Account(settings.smtpClientHost, settings.smtpClientUserID,
                                                settings.smtpClientPassword, settings.smtpClientPort, SendTimeout);
  account.localName = settings.smtpClientHostName;
  account.allowPlainLogin = settings.smtpClientAllowPlainLogin;
  account.cancel = Cancel;
  std::string error;
  auto failure = platform::mail::SendFailure::Final;
  // "1 try" for the first, "3 tries" for the third.
  const std::string tries = std::to_string(Try.Number) + (Try.Number == 1 ? " try" : " tries");
  if (Send(account, settings.smtpClientFrom, To, Subject, Body, error, &failure)) {
    // A mail sent at the first try is not logged; only one sent after failures is.
    if (Try.Number > 1 && log) {
      log("Mail: Sent after " + tries, llInformation, "To: " + To + "\r\n" + "Subject: " + Subject);
    }
    return TTryResult::Sent;
  }
  // Another try only for a failure that may pass and when this is not the last try.
  const bool again = failure == platform::mail::SendFailure::MayPass && !Try.Last;
  // Returns without logging when there is no log, or when a failure that may pass comes after the
  // first try or after a cancel: a time-out at try 2 of 5 gives TryLater silently, at try 1 it
  // gives the warning below.
  if (!log || (again && (Try.Number > 1 || (Cancel && Cancel->load())))) {
    return again ? TTryResult::TryLater : TTryResult::Failed;
  }
  // The password is a secret: the entry says only whether one is set.
  const std::string password = settings.smtpClientPassword.empty() ? "" : "(set, not shown)";
  const std::string mail = "From: " + settings.smtpClientFrom + "\r\n" + "To:" + To + "\r\n" + "Subject: " +
                           Subject + "\r\n" + "Body: " + LogHead(Body) + "\r\n" +
                           "Client host: " + settings.smtpClientHost + "\r\n" +
                           "Client user id: " + settings.smtpClientUserID + "\r\n" + "Client password: " +
                           password + "\r\n" + "Client port: " + std::to_string(settings.smtpClientPort) +
                           "\r\n" + "Error message: " + error;
  if (again) {
    log("Mail: The mail server did not take a mail, it is tried again", llWarning,
        "The mail server did not take this message for a reason that may pass; it is kept and tried again in " +
            std::to_string((Try.NextPause.count() + 999) / 1000) + " s, and after longer pauses while the failure lasts:\r\n" +
            mail);
    return TTryResult::TryLater;
  }
  // The final failure, whatever its kind; "Given up after N tries" is added only when earlier
  // tries failed.
  log("Failed to send mail message", llError,
      "The following message could not be sent:\r\n" + mail + (Try.Number > 1 ? "\r\nGiven up after " + tries : ""));
  return TTryResult::Failed;
}

void TdmMail::DoError(const std::string& text) {
  // With no OnError set the text is dropped.
  if (OnError) OnError(text);
}
