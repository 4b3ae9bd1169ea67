/*
 * Shared GMime helpers of the mail layer: one-time library initialisation, a process-wide lock,
 * header text cleanup, line-end normalisation, charset conversion to UTF-8, and flattening of
 * address groups into mailboxes. Callers initialise with EnsureGMime and hold GMimeLock around
 * GMime calls. The text helpers read bytes as Windows-1252 whenever the result would otherwise not
 * be UTF-8.
 */
#include "GMimeSupport.h"

#include "uUtf8.h"

namespace platform::mail::detail {

void EnsureGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::mutex& GMimeLock() {
  static std::mutex lock;
  return lock;
}

std::string UnfoldHeader(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    // Only the line breaks are removed; the blank that starts a folded line stays, so "Re:" CR LF
    // TAB "Hi" becomes "Re:" TAB "Hi".
    if (c != '\r' && c != '\n') text += c;
  }
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  text = text.substr(first, last - first + 1);
  return IsValidUtf8(text) ? text : Windows1252ToUtf8(text);
}

std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // A CR followed by LF counts as one line end and is written once; a lone CR or a lone LF
      // each become CR LF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// US-ASCII needs no conversion, being a subset of UTF-8.
bool IsUtf8Name(std::string_view name) {
  return g_ascii_strcasecmp(std::string(name).c_str(), "utf-8") == 0 ||
         g_ascii_strcasecmp(std::string(name).c_str(), "utf8") == 0 ||
         g_ascii_strcasecmp(std::string(name).c_str(), "us-ascii") == 0;
}

}  // namespace

std::string CharsetToUtf8(std::string_view bytes, const char* charset) {
  if (charset && *charset && !IsUtf8Name(charset)) {
    gsize written = 0;
    GError* error = nullptr;
    GChars converted(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                               g_mime_charset_iconv_name(charset), nullptr, &written, &error));
    if (error) g_error_free(error);
    // When the conversion fails, g_convert returns null and the text falls through to the UTF-8
    // check below.
    if (converted) return std::string(converted.get(), written);
  }
  const std::string text(bytes);
  return IsValidUtf8(text) ? text : Windows1252ToUtf8(text);
}

void CollectMailboxes(InternetAddressList* list, std::vector<InternetAddressMailbox*>& out) {
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.push_back(INTERNET_ADDRESS_MAILBOX(address));
    } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
      CollectMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    }
  }
}

}  // namespace platform::mail::detail
