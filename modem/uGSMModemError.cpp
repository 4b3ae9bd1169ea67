/*
 * Turns the numbers of a modem's "+CMS ERROR:" and "+CME ERROR:" answers into texts. Each function
 * keeps its own table, and Lookup gives "Unknown error" for any number that table lacks.
 */
#include "uGSMModemError.h"

#include <map>

namespace {

const char* const kUnknownError = "Unknown error";

// Builds a std::string from the table's text, so the caller owns its own copy.
std::string Lookup(const std::map<int, const char*>& texts, int number) {
  auto found = texts.find(number);
  return found == texts.end() ? kUnknownError : found->second;
}

}  // namespace

std::string CMSErrorText(int number) {
  // Built once, on the first call; C++11 makes that first build thread-safe.
  static const std::map<int, const char*> texts = {
      {28, "Incorrect servicecenter number, check your settings."},
      {301, "SMS service of ME reserved"},
      {302, "Operation not allowed"},
      {303, "Operation not supported"},
      {304, "Invalid PDU mode parameter"},
      {305, "Invalid text mode parameter"},
      {310, "SIM not inserted"},
      {311, "SIM PIN required"},
      {312, "PH-SIM PIN required"},
      {313, "SIM failure"},
      {316, "SIM PUK required"},
      {317, "SIM PIN2 required"},
      {318, "SIM PUK2 required"},
      {321, "Invalid memory index"},
      {322, "SIM memory full"},
      {330, "SC address unknown"},
      {340, "no Acknowledgement expected"},
      {500, "Unknown error"},
      {512, "MM establishment failure - Signal quality to low"},
      {513, "Lower layer failure"},
      {514, "CP error"},
      {515, "Please wait, init or command processing in progress."},
  };
  // For example, 28 gives the service-centre text and 999 gives "Unknown error". 500 gives that
  // same text, so the two cases cannot be told apart.
  return Lookup(texts, number);
}

std::string CMEErrorText(int number) {
  // Numbers count per table: 515 has a different text here than in the CMS table.
  static const std::map<int, const char*> texts = {
      {3, "PIN already entered"},
      {10, "SIM not inserted"},
      {11, "PIN code not entered"},
      {12, "SIM PUK required"},
      {13, "SIM Failure"},
      {16, "Incorrect PIN code"},
      {17, "SIM PIN2 required"},
      {18, "SIM PUK2 required"},
      {515, "Please wait, init in progress"},
  };
  return Lookup(texts, number);
}
