#pragma once
// The text a reader sees in an HTML document, for a mail that carries its text
// as HTML only.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace platform::mail {

// The visible text of UTF-8 HTML, read with libxml2's forgiving HTML parser:
// tags, comments, scripts, styles and the head are dropped, entities decoded,
// blanks collapsed as a browser does (kept inside <pre>), and lines broken at
// <br> and around paragraphs, divisions, list items, table rows and headings.
// Lines end with LF; no blank or break at either end. Safe from any thread.
// Read as a stream, keeping no tree: text at any depth of the markup counts.
// Reading stops once the text holds more than maxCharacters code points other
// than blanks and line breaks; the text is then the beginning of the whole,
// holding maxCharacters + 1 of them.
std::string HtmlToText(std::string_view html,
                       std::size_t maxCharacters = std::numeric_limits<std::size_t>::max());

}  // namespace platform::mail
