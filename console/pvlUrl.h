#pragma once
// Opens a web page in the desktop's default browser and starts the separate
// setup program. Both start a program by an argument vector, never a shell.

#include <QString>

#include <string>

// Opens the address with the desktop's handler for web pages: "xdg-open"
// found on PATH. False, with the reason in error, when it cannot be started.
bool OpenUrl(const std::string& url, std::string* error = nullptr);

// Starts a program with no arguments in a session of its own. False when it
// cannot be started.
bool StartDetached(const std::string& program);

// The program's full path when a file of that name is executable in a folder
// of PATH (an empty entry or "." is never searched: the current folder does
// not count); empty when none.
std::string FindOnPath(const std::string& program);

// The product's web page opened by Help > "Go to Support Website" and the
// About dialog's link.
inline constexpr const char* kSupportUrl = "https://www.kavrelo.example/support";
