#pragma once
// The scrambler of the stored SIM PIN. A scrambled text is three parts joined
// by "-": the products of each character's Windows-1252 code (0 to 255) and
// its multiplier (1 to 9) in decimal, the number of digits of each product,
// and the multipliers.
// It hides the PIN from a casual look, nothing more.

#include <string>

class TComponent_Encrypter {
 public:
  // With UseFixed every multiplier is Fixed (1 to 9), else each is drawn at
  // random from 1 to 9. A character that Windows-1252 lacks is taken as "?".
  std::string Encrypt(const std::string& text, bool UseFixed = false, int Fixed = 1) const;
  // The plain text; empty for a text that is not a scrambled text (fewer than
  // two "-", counts and multipliers that do not match, a product that is not
  // a multiple of its multiplier, or a character code above 255).
  std::string Decrypt(const std::string& text) const;
};
