/*
 * Turns a raw received mail into ParsedMail fields with GMime, and lists the addr-specs of an
 * address list. ParseMail holds the shared GMime lock for its whole run and builds the message
 * from an in-memory stream. It reads the To, From, Auto-Submitted, Message-Id and Subject headers.
 * It then picks the body: the first text/plain part that is not an attachment, or else the first
 * such text/html part turned into text by HtmlToText. Each chosen part is decoded from its
 * transfer encoding and charset to UTF-8 first.
 */
#include "MailParser.h"

#include <algorithm>

#include "GMimeSupport.h"
#include "HtmlText.h"

namespace platform::mail {

using detail::GChars;
using detail::GPtr;

namespace {

bool IsAttachment(GMimeObject* part) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  return disposition && g_mime_content_disposition_is_attachment(disposition);
}

// Depth-first search for the text the sender typed, in the given subtype of
// text ("plain" also takes a part without a content type). Enclosed messages
// belong to someone else and are not searched.
GMimeTextPart* FindText(GMimeObject* object, const char* subtype) {
  if (!object) return nullptr;
  if (GMIME_IS_MULTIPART(object)) {
    auto* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      if (auto* found = FindText(g_mime_multipart_get_part(multipart, i), subtype)) return found;
    }
    return nullptr;
  }
  // A part whose disposition is attachment is passed over even when its type matches, so an
  // attached text file is not taken as the body.
  if (GMIME_IS_TEXT_PART(object) && !IsAttachment(object)) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // Without a content type only "plain" matches, so a mail without MIME structure yields its
    // body for the plain search and nothing for the html one.
    if (type ? g_mime_content_type_is_type(type, "text", subtype) : std::string_view(subtype) == "plain") {
      return GMIME_TEXT_PART(object);
    }
  }
  return nullptr;
}

// The part's text, its transfer encoding undone, as UTF-8 from its charset.
std::string PartText(GMimeTextPart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  GPtr<GMimeStream> decoded(g_mime_stream_mem_new());
  // Writing the wrapper decodes its transfer encoding into the memory stream, whose byte array
  // stays owned by that stream.
  g_mime_data_wrapper_write_to_stream(content, decoded.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded.get()));
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data), bytes->len);
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  // raw points into that byte array, so it is converted and copied before decoded is released on
  // return.
  return detail::CharsetToUtf8(raw, charset);
}

bool Blank(std::string_view text) {
  // Bytes are compared unsigned, so UTF-8 text above 0x7F is never blank, while "\r\n \r\n" or an
  // empty body is.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

}  // namespace

std::optional<ParsedMail> ParseMail(std::string_view raw, std::string& error, std::size_t maxHtmlCharacters) {
  detail::EnsureGMime();
  std::lock_guard guard(detail::GMimeLock());

  GMimeParserOptions* options = g_mime_parser_options_new();
  // GMime tries these, in order, for header text that declares no charset.
  const char* fallback[] = {"utf-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options, fallback);

  // The memory stream copies the bytes, so it may outlive `raw`.
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
  g_mime_parser_options_free(options);
  if (!message) {
    error = "the data holds no mail message";
    return std::nullopt;
  }

  ParsedMail mail;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    // The raw value keeps encoded words undecoded, so to holds the header as written. Two headers
    // "a@x" and "b@y" give to "a@x, b@y" and two toHeaders entries.
    const char* value = g_mime_header_get_raw_value(header);
    if (!name || g_ascii_strcasecmp(name, "To") != 0) continue;
    std::string text = detail::UnfoldHeader(value ? value : "");
    if (text.empty()) continue;
    if (!mail.to.empty()) mail.to += ", ";
    mail.to += text;
    mail.toHeaders.push_back(std::move(text));
  }

  if (InternetAddressList* from = g_mime_message_get_from(message.get());
      from && internet_address_list_length(from) > 0) {
    // FALSE asks for the decoded form meant for reading, not the encoded form for sending.
    GChars text(internet_address_list_to_string(from, nullptr, FALSE));
    if (text) mail.from = detail::UnfoldHeader(text.get());
  }
  // When the From list parsed to nothing or printed empty, the header's own value is kept, so a
  // From that is not an address still shows.
  if (mail.from.empty()) {
    if (const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), "From")) {
      mail.from = detail::UnfoldHeader(value);
    }
  }

  if (const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), "Auto-Submitted")) {
    mail.autoSubmitted = detail::UnfoldHeader(value);
  }
  if (const char* id = g_mime_message_get_message_id(message.get())) mail.messageId = id;
  if (const char* subject = g_mime_message_get_subject(message.get())) {
    mail.subject = detail::UnfoldHeader(subject);
  }

  GMimeObject* content = g_mime_message_get_mime_part(message.get());
  if (GMimeTextPart* text = FindText(content, "plain")) mail.body = detail::WithCrLf(PartText(text));
  // Mail clients that write HTML only, or an empty plain part beside it.
  if (Blank(mail.body)) {
    if (GMimeTextPart* html = FindText(content, "html")) mail.body = detail::WithCrLf(HtmlToText(PartText(html), maxHtmlCharacters));
  }
  return mail;
}

std::vector<std::string> ParseAddresses(std::string_view list) {
  detail::EnsureGMime();
  std::lock_guard guard(detail::GMimeLock());
  std::vector<std::string> addresses;
  const std::string text(list);
  // The mailboxes are borrowed from parsed, so their addresses are copied into strings before it
  // is released at return; empty addr-specs are dropped.
  GPtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, text.c_str()));
  std::vector<InternetAddressMailbox*> mailboxes;
  if (parsed) detail::CollectMailboxes(parsed.get(), mailboxes);
  for (InternetAddressMailbox* box : mailboxes) {
    const char* spec = internet_address_mailbox_get_addr(box);
    if (spec && *spec) addresses.emplace_back(spec);
  }
  return addresses;
}

}  // namespace platform::mail
