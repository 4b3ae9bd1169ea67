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
