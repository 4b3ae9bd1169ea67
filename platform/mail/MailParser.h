#pragma once
// Reading a received mail: the few fields the gateway acts on, as UTF-8.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mail {

struct ParsedMail {
  // The From header decoded for reading, e.g. `Ann <ann@example.org>`.
  std::string from;
  // The To header as the sender wrote it, unfolded and trimmed; several To
  // headers are joined with ", " so that no address of any of them is lost.
  std::string to;
  // Each To header on its own, in the order of the mail.
  std::vector<std::string> toHeaders;
  // The Message-Id header's id without its angle brackets, empty when the mail
  // has none.
  std::string messageId;
  // The subject with encoded words decoded.
  std::string subject;
  // The Auto-Submitted header as written (e.g. "auto-generated"), empty when
  // the mail has none.
  std::string autoSubmitted;
  // The first text/plain part (or a message without MIME structure), its
  // transfer encoding undone, converted from its charset, lines ending CR LF.
  // When that is missing or blank, the text of the first text/html part
  // (HtmlToText), read no further than maxHtmlCharacters of ParseMail asks.
  // Empty when the mail has neither.
  std::string body;
};

// Parses one complete raw mail (headers, empty line, body) as received in the
// SMTP DATA phase. Damaged or unusual MIME yields what could be read; only input
// with no message at all in it gives nullopt and a reason in `error`.
// Safe to call from several threads at once. An HTML text is read only until
// it holds more than maxHtmlCharacters characters other than blanks and line
// breaks (see HtmlToText): its caller sends no more than that.
std::optional<ParsedMail> ParseMail(std::string_view raw, std::string& error,
                                    std::size_t maxHtmlCharacters = std::numeric_limits<std::size_t>::max());

// The addresses (addr-specs) of the mailboxes in an address list such as a
// From or To header, groups opened up, in order: "Ann <ann@example.org>, b@x"
// gives "ann@example.org" and "b@x". Text that holds no mailbox gives none.
std::vector<std::string> ParseAddresses(std::string_view list);

}  // namespace platform::mail
