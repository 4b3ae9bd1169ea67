// kavrelo-settings-table: prints the table of every setting (name, section,
// type, default, what it does) as Markdown, from the table the settings unit
// reads and writes with. scripts/settings-table puts it into README.md, and a
// test fails when the README's copy differs.

#include <cstdio>
#include <string>

#include "uSettings.h"

namespace {

std::string Cell(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

}  // namespace

int main() {
  std::printf("| Setting | Section | Type | Default | What it does |\n|---|---|---|---|---|\n");
  for (const TSettingInfo& s : SettingsTable()) {
    const std::string defaultText = s.Default.empty() ? "(empty)" : "`" + s.Default + "`";
    std::printf("| `%s` | `%s` | %s | %s | %s |\n", s.Name.c_str(), s.Section.c_str(), s.Type.c_str(),
                Cell(defaultText).c_str(), Cell(s.Meaning).c_str());
  }
  return 0;
}
