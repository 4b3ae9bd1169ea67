/*
 * Turns moments into local-time text with strftime and reads such text back with sscanf and
 * mktime, so the TZ setting decides both directions.
 */
#include "uDateTime.h"

#include <cstdio>

namespace {

std::string Format(std::time_t moment, const char* pattern) {
  std::tm local{};
  localtime_r(&moment, &local);
  char buffer[32];
  const size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
  return std::string(buffer, n);
}

}  // namespace

std::string DateTimeText(std::time_t moment) { return Format(moment, "%Y-%m-%d %H:%M:%S"); }

std::string NowText() { return DateTimeText(std::time(nullptr)); }

std::string ShortDateText(std::time_t moment) { return Format(moment, "%Y-%m-%d"); }

std::time_t TextToDateTime(const std::string& text) {
  std::tm tm{};
  // All six numbers must read; sscanf stops after the seconds, so a trailing ".000" or "+00" is
  // ignored, while "2023-11-14" reads only three and gives 0.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return t == -1 ? 0 : t;
}
