#pragma once
// Texts of the numbers a modem reports in "+CMS ERROR:" and "+CME ERROR:" lines.

#include <string>

// "Unknown error" for every number without a text of its own.
std::string CMSErrorText(int number);
std::string CMEErrorText(int number);
