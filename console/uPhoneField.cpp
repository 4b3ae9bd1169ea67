/*
 * Finds the dialling code a phone text begins with, and builds on that match in two ways: it swaps
 * the code for another, and it selects what follows the code when the field gets the focus with
 * its text selected.
 */
#include "uPhoneField.h"

#include "uQtText.h"

int LeadingCountry(const TCountryCollection& countries, const QString& text) {
  int found = -1;
  qsizetype longest = 0;
  for (size_t i = 0; i < countries.size(); ++i) {
    const QString code = ToQString(countries[i].Code);
    // Only a strictly longer code replaces the match, so among codes of equal length the first
    // entry wins. If both "+1" and "+12" were in the table, "+123" would give the entry of "+12".
    if (code.size() > longest && text.startsWith(code)) {
      found = static_cast<int>(i);
      longest = code.size();
    }
  }
  return found;
}

QString WithCountryCode(const TCountryCollection& countries, const QString& text, const QString& code) {
  const int leading = LeadingCountry(countries, text);
  return code + (leading < 0 ? text : text.mid(ToQString(countries[leading].Code).size()));
}

bool SelectAfterCountryCode(QLineEdit& field, const TCountryCollection& countries) {
  const int country = LeadingCountry(countries, field.text());
  if (country < 0) return false;
  const qsizetype code = ToQString(countries[country].Code).size();
  field.setSelection(code, field.text().size() - code);
  return true;
}

void TPhoneField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // Only a focus that selected text, as tabbing in does, is narrowed. A click that only places the
  // cursor is left as it is.
  if (hasSelectedText()) SelectAfterCountryCode(*this, FCountries);
}
