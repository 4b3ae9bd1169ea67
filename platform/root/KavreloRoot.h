#pragma once
// Where machine-wide state lives, and where the programs themselves live.

#include <filesystem>

namespace platform {

// The root folder: $KAVRELO_ROOT when set and not empty, else /var/lib/kavrelo.
// Holds registry/, devices/ and run/. Read on every call, so tests can switch it.
std::filesystem::path KavreloRoot();

// The folder of the running program (from /proc/self/exe). All programs of the
// gateway are built into one folder, so this is the same for each of them.
std::filesystem::path ProgramFolder();

}  // namespace platform
