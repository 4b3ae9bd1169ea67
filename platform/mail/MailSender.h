#pragma once
// Sending the gateway's own mail: a plain UTF-8 text mail, composed here and
// handed to an outside SMTP server.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::mail {

struct OutgoingMail {
  std::string from;     // an address, optionally with a display name
  std::string to;       // one or more addresses, e.g. `Ann <ann@example.org>, 0712345678@localhost`
  std::string subject;
  std::string body;     // UTF-8; any line ending
  // The Auto-Submitted header's value ("auto-replied" for a notice about a
  // received mail), so that responders and mail servers do not answer it;
  // empty: no such header.
  std::string autoSubmitted{};
};

struct SmtpAccount {
  std::string host;
  int port = 25;
  std::string userId;    // empty: send without logging in
  std::string password;  // used only with a user id; never appears in any text this layer returns
  std::chrono::seconds timeout{60};
  // The name this machine gives itself: the HELO name, the Message-Id's
  // domain and the domain that completes a sender without "@". Empty:
  // LocalHostName().
  std::string localName;
  // TLS from the first byte (SMTPS) instead of STARTTLS.
  bool implicitTls = false;
  // With a user id the login is made only over TLS, STARTTLS being required
  // when implicitTls is off; true allows a login in the clear where the
  // server offers no STARTTLS.
  bool allowPlainLogin = false;
  // Certificates trusted for the server; empty: the system's.
  std::string caFile;
  // When given, a send in progress ends, failed, within about a second of it
  // turning true (a stop that cannot wait for a slow server).
  const std::atomic<bool>* cancel = nullptr;
};

struct ComposedMail {
  std::string envelopeFrom;             // for MAIL FROM
  std::vector<std::string> recipients;  // for RCPT TO: the parsed addresses of `to`, nothing else
  std::string text;                     // the message, every line ending CR LF
};

// The machine's fully qualified name as the resolver gives it (the host name
// when the resolver knows no other).
std::string LocalHostName();

// Builds the message: From, To, Subject, Date, Message-ID, X-Mailer and, when
// asked for, Auto-Submitted headers and a text/plain body declared as UTF-8.
// A sender address without "@" gets "@" + localName, in the envelope and in
// From; localName is the Message-ID's domain too. Header values lose every CR,
// LF and other control character, so no caller's text can add a header. Fails,
// with a reason, when `to` holds no usable address.
std::optional<ComposedMail> ComposeMail(const OutgoingMail& mail, const std::string& localName, std::string& error);

// Whether a failed send may succeed when tried again later.
enum class SendFailure {
  None,     // sent
  MayPass,  // no connection, a time-out, a reply 4xx, a cancelled send
  Final,    // a reply 5xx, or settings, addresses or a login the server cannot take
};

// Composes and sends one mail, greeting the server with the local name. With a
// user id it logs in only over TLS (see SmtpAccount) with the server's
// certificate verified, and sends only when the login succeeded; without one,
// STARTTLS is used whenever the server offers it. False and a readable reason
// on failure: the client's failure and the server's reply to the command that
// failed (a refusal the client got over, such as a refused EHLO answered by
// HELO, is no reason; the reply to QUIT neither), and in `failure` whether
// the failure may pass.
bool SendMail(const OutgoingMail& mail, const SmtpAccount& account, std::string& errorText,
              SendFailure* failure = nullptr);

}  // namespace platform::mail
