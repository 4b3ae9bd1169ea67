#pragma once
// Finding a program by name the way a careful shell would: only in the
// absolute folders of PATH, never in the current folder.

#include <string>

namespace platform::process {

// The full path of the first executable regular file of that name in an
// absolute folder of PATH; empty when none, and for a name holding "/". An
// empty PATH entry, "." or a relative folder (the current folder by another
// name) is skipped.
std::string FindProgram(const std::string& name);

}  // namespace platform::process
