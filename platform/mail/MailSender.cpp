#include "MailSender.h"

#include <curl/curl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "GMimeSupport.h"
#include "uUtf8.h"

namespace platform::mail {

using detail::GChars;
using detail::GPtr;

namespace {

// A header value on one line: controls (C0, DEL, C1) become blanks.
std::string HeaderSafe(const std::string& text) {
  const std::string utf8 = IsValidUtf8(text) ? text : Windows1252ToUtf8(text);
  std::u32string points = Utf8ToCodePoints(utf8);
  for (auto& c : points) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) c = U' ';
  }
  return CodePointsToUtf8(points);
}

// An addr-spec fit for an SMTP envelope: nothing that could end or extend the command.
bool IsEnvelopeAddress(const char* address) {
  if (!address || !*address) return false;
  for (const char* p = address; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ',') return false;
  }
  return true;
}

// An address as the envelope and From carry it: one without a domain gets the local name's.
std::string Qualified(const std::string& address, const std::string& localName) {
  if (address.find('@') != std::string::npos || localName.empty()) return address;
  return address + "@" + localName;
}

// Writes the To header with every address in angle brackets, one to a line,
// so that a reader taking the text between "<" and ">" finds each of them
// (GMime writes an address without a name bare).
void BracketAddresses(GMimeMessage* message, const std::vector<InternetAddressMailbox*>& boxes) {
  std::string raw;
  for (InternetAddressMailbox* box : boxes) {
    const char* address = internet_address_mailbox_get_addr(box);
    if (!IsEnvelopeAddress(address)) continue;
    std::string entry;
    const char* name = internet_address_get_name(INTERNET_ADDRESS(box));
    if (name && *name) {
      GChars written(internet_address_to_string(INTERNET_ADDRESS(box), nullptr, TRUE));
      entry = written.get();
    } else {
      entry = std::string("<") + address + ">";
    }
    raw += (raw.empty() ? " " : ",\n ") + entry;
  }
  GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)), "To");
  if (header) g_mime_header_set_raw_value(header, (raw + "\n").c_str());
}

}  // namespace

std::string LocalHostName() {
  static const std::string name = [] {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !*host) return std::string("localhost");
    std::string canonical = host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
      if (found->ai_canonname && *found->ai_canonname) canonical = found->ai_canonname;
      freeaddrinfo(found);
    }
    return canonical;
  }();
  return name;
}

std::optional<ComposedMail> ComposeMail(const OutgoingMail& mail, const std::string& localName, std::string& error) {
  detail::EnsureGMime();
  std::lock_guard guard(detail::GMimeLock());

  ComposedMail result;
  GPtr<GMimeMessage> message(g_mime_message_new(TRUE));

  const std::string from = HeaderSafe(mail.from);
  GPtr<InternetAddressList> fromList(internet_address_list_parse(nullptr, from.c_str()));
  std::vector<InternetAddressMailbox*> senders;
  if (fromList) detail::CollectMailboxes(fromList.get(), senders);
  InternetAddressList* fromHeader = g_mime_message_get_from(message.get());
  // A sender without a domain, such as the default "Kavrelo", is completed with
  // the local name: relays refuse unqualified senders. A sender that cannot
  // stand in an envelope at all goes out with the null reverse path.
  if (!senders.empty() && IsEnvelopeAddress(internet_address_mailbox_get_addr(senders[0]))) {
    result.envelopeFrom = Qualified(internet_address_mailbox_get_addr(senders[0]), localName);
    internet_address_mailbox_set_addr(senders[0], result.envelopeFrom.c_str());
    internet_address_list_add(fromHeader, INTERNET_ADDRESS(senders[0]));
  } else {
    std::string trimmed = from;
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    if (IsEnvelopeAddress(trimmed.c_str())) result.envelopeFrom = Qualified(trimmed, localName);
    // The header keeps a sender that is only a name ("Kavrelo Interface"), which no envelope can carry.
    const std::string shown = result.envelopeFrom.empty() ? trimmed : result.envelopeFrom;
    GPtr<InternetAddress> box(internet_address_mailbox_new(nullptr, shown.c_str()));
    internet_address_list_add(fromHeader, box.get());
  }

  const std::string to = HeaderSafe(mail.to);
  GPtr<InternetAddressList> toList(internet_address_list_parse(nullptr, to.c_str()));
  std::vector<InternetAddressMailbox*> recipients;
  if (toList) detail::CollectMailboxes(toList.get(), recipients);
  InternetAddressList* toHeader = g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO);
  for (InternetAddressMailbox* box : recipients) {
    const char* address = internet_address_mailbox_get_addr(box);
    if (!IsEnvelopeAddress(address)) continue;
    result.recipients.emplace_back(address);
    internet_address_list_add(toHeader, INTERNET_ADDRESS(box));
  }
  if (result.recipients.empty()) {
    error = "no valid recipient address in \"" + to + "\"";
    return std::nullopt;
  }
  BracketAddresses(message.get(), recipients);

  g_mime_message_set_subject(message.get(), HeaderSafe(mail.subject).c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  GChars id(g_mime_utils_generate_message_id(localName.empty() ? g_get_host_name() : localName.c_str()));
  g_mime_message_set_message_id(message.get(), id.get());
  g_mime_object_set_header(GMIME_OBJECT(message.get()), "X-Mailer", "Kavrelo(r) by OVRAK", nullptr);
  if (!mail.autoSubmitted.empty()) {
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "Auto-Submitted", HeaderSafe(mail.autoSubmitted).c_str(),
                             nullptr);
  }

  // A long body is held once at a time: its lines made CR LF, then moved into
  // a buffer of its size that the part's stream takes over.
  GByteArray* bodyBytes = nullptr;
  {
    const std::string body = detail::WithCrLf(IsValidUtf8(mail.body) ? mail.body : Windows1252ToUtf8(mail.body));
    bodyBytes = g_byte_array_sized_new(static_cast<guint>(body.size()));
    g_byte_array_append(bodyBytes, reinterpret_cast<const guint8*>(body.data()), static_cast<guint>(body.size()));
  }
  const std::size_t bodySize = bodyBytes->len;
  GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
  GPtr<GMimeStream> content(g_mime_stream_mem_new_with_byte_array(bodyBytes));
  GPtr<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(content.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part.get()), wrapper.get());
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  g_mime_part_set_content_encoding(
      GMIME_PART(part.get()),
      g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  // Room for the headers and an encoding's growth, so the text is not copied
  // into ever larger buffers as it is written.
  GPtr<GMimeStream> out(
      g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(static_cast<guint>(bodySize + bodySize / 16 + 8192))));
  g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), format, out.get());
  g_mime_format_options_free(format);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  result.text.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  return result;
}

namespace {

void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer learns from the dialogue and where it stands in the upload.
struct Transfer {
  std::string_view text;
  size_t sent = 0;
  bool loginRequired = false;
  bool loginTried = false;
  bool loggedIn = false;
  bool refusedForNoLogin = false;
  bool quitting = false;  // QUIT was sent: its reply says nothing of the mail
  // The last reply line before QUIT: the reply to the command that failed,
  // when one did, for the client gives up at the first refusal it cannot get over.
  std::string reply;
};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Only the verb is looked at: what follows it may carry the credentials.
    if (line.size() >= 4 && g_ascii_strncasecmp(line.data(), "AUTH", 4) == 0) transfer.loginTried = true;
    if (line.size() >= 4 && g_ascii_strncasecmp(line.data(), "QUIT", 4) == 0) transfer.quitting = true;
  } else if (type == CURLINFO_HEADER_IN) {
    std::string reply(line);
    while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.pop_back();
    if (transfer.loginTried && reply.rfind("235", 0) == 0) transfer.loggedIn = true;
    if (!reply.empty() && !transfer.quitting) transfer.reply = reply;
  }
  return 0;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.loginRequired && !transfer.loggedIn) {
    // The server took MAIL without our login (it offered none): keep the mail
    // back rather than send it anonymously against the configuration.
    transfer.refusedForNoLogin = true;
    return CURL_READFUNC_ABORT;
  }
  const size_t n = std::min(size * count, transfer.text.size() - transfer.sent);
  std::memcpy(buffer, transfer.text.data() + transfer.sent, n);
  transfer.sent += n;
  return n;
}

// libcurl calls this at least about once a second, also while nothing moves.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

bool IsHostName(const std::string& host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
  });
}

// A name fit for HELO and a Message-Id: letters, digits, dots and hyphens.
bool IsDomainName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '.' || c == '-';
  });
}

std::string Redacted(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// A failure of the client or the connection, with no refusal of the server:
// one that comes of the settings or the certificates stays; the others (no
// connection, a time-out, a broken connection, a cancel) may pass.
SendFailure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_LOGIN_DENIED:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return SendFailure::Final;
    default:
      return SendFailure::MayPass;
  }
}

}  // namespace

bool SendMail(const OutgoingMail& mail, const SmtpAccount& account, std::string& errorText, SendFailure* failure) {
  SendFailure ignored = SendFailure::None;
  SendFailure& kind = failure ? *failure : ignored;
  // Until the server is reached, every failure is one of the settings or the mail.
  kind = SendFailure::Final;
  if (!IsHostName(account.host)) {
    errorText = account.host.empty() ? "no SMTP server is configured"
                                     : "not a host name or address: \"" + HeaderSafe(account.host) + "\"";
    return false;
  }
  if (account.port <= 0 || account.port > 65535) {
    errorText = "not a TCP port: " + std::to_string(account.port);
    return false;
  }
  const std::string localName = account.localName.empty() ? LocalHostName() : account.localName;
  if (!IsDomainName(localName)) {
    errorText = "the local name is not a host name: \"" + HeaderSafe(localName) + "\"";
    return false;
  }
  std::string error;
  const auto composed = ComposeMail(mail, localName, error);
  if (!composed) {
    errorText = error;
    return false;
  }

  EnsureCurl();
  CURL* curl = curl_easy_init();
  if (!curl) {
    errorText = "the mail client could not be created";
    kind = SendFailure::MayPass;
    return false;
  }
  const bool bracket = account.host.find(':') != std::string::npos && account.host.front() != '[';
  // The URL's path is the name the client greets the server with.
  const std::string url = std::string(account.implicitTls ? "smtps://" : "smtp://") +
                          (bracket ? "[" + account.host + "]" : account.host) + ":" + std::to_string(account.port) +
                          "/" + localName;
  const std::string mailFrom = "<" + composed->envelopeFrom + ">";
  curl_slist* rcpt = nullptr;
  for (const auto& r : composed->recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());

  Transfer transfer;
  transfer.text = composed->text;
  transfer.loginRequired = !account.userId.empty();
  char curlError[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(account.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
  if (!account.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, account.caFile.c_str());
  if (account.cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(account.cancel));
  }
  if (transfer.loginRequired) {
    // The password travels only encrypted, to a verified server: STARTTLS is
    // required, so a server (or a man in the middle) that offers none gets no login.
    curl_easy_setopt(curl, CURLOPT_USE_SSL,
                     static_cast<long>(account.allowPlainLogin ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_USERNAME, account.userId.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, account.password.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    // Without a login nothing secret travels: encryption is taken when offered,
    // as between mail servers, without insisting on a verifiable certificate.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);

  if (code == CURLE_OK && (!transfer.loginRequired || transfer.loggedIn)) {
    kind = SendFailure::None;
    return true;
  }
  const char replyClass = transfer.reply.empty() ? '\0' : transfer.reply[0];
  const bool refused = replyClass == '4' || replyClass == '5';
  if (transfer.refusedForNoLogin || code == CURLE_OK) {
    errorText = "the server did not offer a login, so the mail was not sent";
  } else if (code == CURLE_USE_SSL_FAILED && transfer.loginRequired) {
    errorText = "the server offered no TLS (STARTTLS), so neither the login nor the mail was sent";
  } else {
    errorText = curl_easy_strerror(code);
    if (*curlError) errorText += std::string(": ") + curlError;
    kind = refused ? (replyClass == '5' ? SendFailure::Final : SendFailure::MayPass) : FailureOf(code);
  }
  if (!transfer.reply.empty()) errorText += (refused ? " (server reply: " : " (last server reply: ") + transfer.reply + ")";
  errorText = Redacted(errorText, account.password);
  return false;
}

}  // namespace platform::mail
