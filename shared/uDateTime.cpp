/*
 * Both date texts pass a time_t through localtime_r and strftime and differ only in pattern;
 * NowText formats the current time.
 */
#include "uDateTime.h"

namespace {

std::string Format(std::time_t moment, const char* pattern) {
  std::tm local{};
  localtime_r(&moment, &local);
  char buffer[32];
  // strftime returns 0 when the text would not fit in 32 bytes, which gives empty text.
  const size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
  return std::string(buffer, n);
}

}  // namespace

std::string DateTimeText(std::time_t moment) { return Format(moment, "%Y-%m-%d %H:%M:%S"); }

std::string NowText() { return DateTimeText(std::time(nullptr)); }

std::string ShortDateText(std::time_t moment) { return Format(moment, "%Y-%m-%d"); }
