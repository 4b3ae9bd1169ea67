#include "HtmlText.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <climits>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace platform::mail {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool Named(const xmlNode* node, const char* name) {
  return xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool AnyOf(const xmlNode* node, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (Named(node, name)) return true;
  }
  return false;
}

// Collects the text with the line structure a reader sees.
class TextWriter {
 public:
  void Text(std::string_view text, bool preformatted) {
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (preformatted) {
        if (c == '\r') continue;
        FlushBlank();
        FOut += c;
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
      FOut += c;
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
  std::string FOut;
  bool FBlank = false;
};

void Walk(const xmlNode* node, TextWriter& out, bool preformatted) {
  for (; node; node = node->next) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) out.Text(reinterpret_cast<const char*>(node->content), preformatted);
      continue;
    }
    if (node->type != XML_ELEMENT_NODE) continue;  // comments, processing instructions
    if (AnyOf(node, {"script", "style", "head", "template", "noscript"})) continue;
    if (Named(node, "br")) {
      out.LineBreak();
      continue;
    }
    const bool block = AnyOf(node, {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol",
                                    "table", "pre", "blockquote", "hr", "dl", "dt", "dd", "address"});
    // Cells of a row stay on the row's line, apart.
    if (AnyOf(node, {"td", "th"})) out.Text(" ", false);
    if (block) out.BlockEdge();
    Walk(node->children, out, preformatted || Named(node, "pre"));
    if (block) out.BlockEdge();
  }
}

}  // namespace

std::string HtmlToText(std::string_view html) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  if (html.empty() || html.size() > static_cast<size_t>(INT_MAX)) return {};
  // The text is UTF-8 already (its part's charset undone): a charset the
  // document names for itself must not decode it a second time.
  std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(
      html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
      HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC));
  if (!doc) return {};
  TextWriter out;
  Walk(xmlDocGetRootElement(doc.get()), out, false);
  return out.Result();
}

}  // namespace platform::mail
