#pragma once
// The one way both programs write a date-time as text: local time,
// "yyyy-mm-dd hh:nn:ss". Used for the database, the log file and mail.

#include <ctime>
#include <string>

// "yyyy-mm-dd hh:nn:ss" of a moment, in local time.
std::string DateTimeText(std::time_t moment);

// DateTimeText of now.
std::string NowText();

// "yyyy-mm-dd" of a moment, in local time (the short date).
std::string ShortDateText(std::time_t moment);

// The moment a "yyyy-mm-dd hh:nn:ss" text names, read as local time (a
// fraction or zone after the seconds is ignored, as databases add them);
// 0 for an empty or any other text.
std::time_t TextToDateTime(const std::string& text);
