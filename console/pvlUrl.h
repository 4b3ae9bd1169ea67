#pragma once
// Opening the product's web page in the desktop's browser, and starting the
// separate setup program. Both start programs by an argument vector, never
// through a shell.

#include <string>

// The product's web page opened by Help > "Go to Support Website" and the
// About dialog's link.
inline constexpr const char* kSupportUrl = "https://www.kavrelo.example/support";

// Opens the page with the desktop's handler for web pages (xdg-open). False
// when that cannot be started.
bool OpenUrl(const std::string& url);

// Starts the setup program "Ostrel.exe" found in a folder of PATH (never the
// current folder), in a session of its own. False when there is none or it
// cannot be started.
bool RunOstrel();
