#include "HtmlText.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace platform::mail {

namespace {

// What an element means to the text. Only the few below matter.
enum class Kind : unsigned char { Other, Dropped, Break, Pre, Cell, Block };

// Looked up for every start and end of an element, so once per tag: a
// document of millions of tags costs a hash each, not a list of compares.
Kind KindOf(const xmlChar* name) {
  static const std::unordered_map<std::string_view, Kind> kinds = [] {
    std::unordered_map<std::string_view, Kind> table;
    for (const char* dropped : {"script", "style", "head", "template", "noscript"}) table[dropped] = Kind::Dropped;
    for (const char* block : {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "table",
                              "blockquote", "hr", "dl", "dt", "dd", "address"}) {
      table[block] = Kind::Block;
    }
    table["br"] = Kind::Break;
    table["pre"] = Kind::Pre;
    table["td"] = table["th"] = Kind::Cell;
    return table;
  }();
  // The parser gives names in lower case; a name longer than any above is none of them.
  char lower[16];
  size_t length = 0;
  for (; name[length] != 0; ++length) {
    if (length == sizeof lower) return Kind::Other;
    const char c = static_cast<char>(name[length]);
    lower[length] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto found = kinds.find(std::string_view(lower, length));
  return found == kinds.end() ? Kind::Other : found->second;
}

// Collects the text with the line structure a reader sees.
class TextWriter {
 public:
  explicit TextWriter(size_t maxCharacters) : FMaxCharacters(maxCharacters) {}

  // True once more than the most characters other than blanks and breaks
  // were written: nothing more is taken.
  bool Full() const { return FCharacters > FMaxCharacters; }

  void Text(std::string_view text, bool preformatted) {
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      // Counted where a character begins, so a cut never splits one.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && Full()) return;
      if (preformatted) {
        if (c == '\r') continue;
        FlushBlank();
        Put(c);
        continue;
      }
      // A no-break space (U+00A0) is a blank to the reader, and the GSM
      // alphabet has none.
      const bool noBreak = c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0';
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || noBreak) {
        if (noBreak) ++i;
        FBlank = true;
        continue;
      }
      FlushBlank();
      Put(c);
    }
  }
  void LineBreak() {
    FBlank = false;
    FOut += '\n';
  }
  // A block begins or ends: on a line of its own, without piling up empty lines.
  void BlockEdge() {
    FBlank = false;
    if (!FOut.empty() && FOut.back() != '\n') FOut += '\n';
  }
  std::string Result() {
    // Blanks at the ends of lines say nothing; breaks at either end neither.
    std::string out;
    out.reserve(FOut.size());
    size_t start = 0;
    while (start <= FOut.size()) {
      size_t end = FOut.find('\n', start);
      if (end == std::string::npos) end = FOut.size();
      std::string_view line(FOut.data() + start, end - start);
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      out.append(line);
      if (end < FOut.size()) out += '\n';
      start = end + 1;
    }
    const size_t first = out.find_first_not_of(" \n");
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(" \n") + 1 - first);
  }

 private:
  void FlushBlank() {
    if (FBlank && !FOut.empty() && FOut.back() != '\n') FOut += ' ';
    FBlank = false;
  }
  void Put(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80 && byte > ' ') ++FCharacters;
    FOut += c;
  }
  std::string FOut;
  bool FBlank = false;
  size_t FCharacters = 0;  // code points other than blanks and breaks
  const size_t FMaxCharacters;
};

// Follows the parser's events with counts, never a stack: what is inside a
// dropped element or <pre> needs only how many of them are open, so neither
// memory nor recursion grows with the depth of the markup.
class TextReader {
 public:
  explicit TextReader(size_t maxCharacters) : FOut(maxCharacters) {}

  htmlParserCtxtPtr Context = nullptr;
  TextWriter& Out() { return FOut; }

  static void Start(void* self, const xmlChar* name, const xmlChar** /*attributes*/) {
    static_cast<TextReader*>(self)->Element(name, true);
  }
  static void End(void* self, const xmlChar* name) { static_cast<TextReader*>(self)->Element(name, false); }
  static void Characters(void* self, const xmlChar* text, int length) {
    auto* reader = static_cast<TextReader*>(self);
    if (reader->FDropped > 0 || length <= 0) return;
    reader->FOut.Text(std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length)),
                      reader->FPreformatted > 0);
    // The text is long enough: the rest of the document is not read.
    if (reader->FOut.Full()) xmlStopParser(reader->Context);
  }

 private:
  void Element(const xmlChar* name, bool start) {
    if (!name) return;
    const Kind kind = KindOf(name);
    if (kind == Kind::Dropped) {
      FDropped = start ? FDropped + 1 : std::max<size_t>(FDropped, 1) - 1;
      return;
    }
    if (FDropped > 0) return;
    switch (kind) {
      case Kind::Break:
        if (start) FOut.LineBreak();
        break;
      case Kind::Cell:
        // Cells of a row stay on the row's line, apart.
        if (start) FOut.Text(" ", false);
        break;
      case Kind::Pre:
        FPreformatted = start ? FPreformatted + 1 : std::max<size_t>(FPreformatted, 1) - 1;
        FOut.BlockEdge();
        break;
      case Kind::Block:
        FOut.BlockEdge();
        break;
      default:
        break;
    }
  }

  TextWriter FOut;
  size_t FDropped = 0;       // open elements whose content is dropped
  size_t FPreformatted = 0;  // open <pre> elements
};

struct ContextFree {
  void operator()(htmlParserCtxtPtr context) const { htmlFreeParserCtxt(context); }
};

// Fed in pieces, so that a stop takes effect within one.
constexpr size_t kPiece = 16 * 1024;

}  // namespace

std::string HtmlToText(std::string_view html, std::size_t maxCharacters) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  if (html.empty()) return {};
  TextReader reader(maxCharacters);
  htmlSAXHandler events{};
  events.startElement = &TextReader::Start;
  events.endElement = &TextReader::End;
  events.characters = &TextReader::Characters;
  events.cdataBlock = &TextReader::Characters;
  // Comments, processing instructions and the blanks the parser calls
  // ignorable have no handler, so they are dropped. No tree is built, so
  // libxml2's limit on the depth of a tree (256 levels) does not apply; its
  // own list of open elements costs a pointer a level.
  // The text is UTF-8 already (its part's charset undone): a charset the
  // document names for itself must not decode it a second time.
  std::unique_ptr<htmlParserCtxt, ContextFree> context(
      htmlCreatePushParserCtxt(&events, &reader, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8));
  if (!context) return {};
  reader.Context = context.get();
  htmlCtxtUseOptions(context.get(),
                     HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC);
  for (size_t at = 0; at < html.size() && !reader.Out().Full(); at += kPiece) {
    const size_t size = std::min(kPiece, html.size() - at);
    htmlParseChunk(context.get(), html.data() + at, static_cast<int>(size), 0);
    if (context->instate == XML_PARSER_EOF) break;  // stopped
  }
  if (!reader.Out().Full()) htmlParseChunk(context.get(), nullptr, 0, 1);
  return reader.Out().Result();
}

}  // namespace platform::mail
