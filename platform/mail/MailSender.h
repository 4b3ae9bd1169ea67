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
};

struct SmtpAccount {
  std::string host;
  int port = 25;
  std::string userId;    // empty: send without logging in
  std::string password;  // used only with a user id; never appears in any text this layer returns
  std::chrono::seconds timeout{60};
  // When given, a send in progress ends, failed, within about a second of it
  // turning true (a stop that cannot wait for a slow server).
  const std::atomic<bool>* cancel = nullptr;
};

struct ComposedMail {
  std::string envelopeFrom;             // for MAIL FROM
  std::vector<std::string> recipients;  // for RCPT TO: the parsed addresses of `to`, nothing else
  std::string text;                     // the message, every line ending CR LF
};

// Builds the message: From, To, Subject, Date, Message-ID and X-Mailer headers and
// a text/plain body declared as UTF-8. Header values lose every CR, LF and other
// control character, so no caller's text can add a header. Fails, with a reason,
// when `to` holds no usable address.
std::optional<ComposedMail> ComposeMail(const OutgoingMail& mail, std::string& error);

// Composes and sends one mail. With a user id it logs in and sends only when the
// login succeeded; STARTTLS is used whenever the server offers it (and the
// server's certificate is verified when a password would travel). False and a
// readable reason (the client's failure and the server's last reply) on failure.
bool SendMail(const OutgoingMail& mail, const SmtpAccount& account, std::string& errorText);

}  // namespace platform::mail
