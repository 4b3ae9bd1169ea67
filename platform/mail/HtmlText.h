#pragma once
// The text a reader sees in an HTML document, for a mail that carries its text
// as HTML only.

#include <string>
#include <string_view>

namespace platform::mail {

// The visible text of UTF-8 HTML, read with libxml2's forgiving HTML parser:
// tags, comments, scripts, styles and the head are dropped, entities decoded,
// blanks collapsed as a browser does (kept inside <pre>), and lines broken at
// <br> and around paragraphs, divisions, list items, table rows and headings.
// Lines end with LF; no blank or break at either end. Safe from any thread.
std::string HtmlToText(std::string_view html);

}  // namespace platform::mail
