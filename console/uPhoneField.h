#pragma once
// A phone number beside a country box, as the user editor and the Send SMS
// dialog show one: the text begins with the dialling code of the country
// shown, a change of country swaps that code, and what is typed goes after it.
// User-interface thread only.

#include <QLineEdit>
#include <QString>

#include "uKavreloUtils.h"

// The entry of `countries` with the longest code `text` begins with, or -1.
int LeadingCountry(const TCountryCollection& countries, const QString& text);

// `text` with `code` in front instead of the country code it begins with; a
// text that begins with none (digits typed over the code) is kept whole
// behind `code`.
QString WithCountryCode(const TCountryCollection& countries, const QString& text, const QString& code);

// Selects the field's text from after its country code to the end, so that
// what is typed follows the code; false, and nothing changed, when the text
// begins with no code.
bool SelectAfterCountryCode(QLineEdit& field, const TCountryCollection& countries);

// A line edit selects its whole text when tabbed into, so the first digit
// typed would replace the country code as well: here the selection starts
// after the code. Also the line edit of an editable combo box, which passes
// its focus on.
class TPhoneField : public QLineEdit {
 public:
  TPhoneField(const TCountryCollection& countries, QWidget* parent) : QLineEdit(parent), FCountries(countries) {}

 protected:
  void focusInEvent(QFocusEvent* event) override;

 private:
  const TCountryCollection FCountries;
};
