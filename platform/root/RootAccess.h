#pragma once
// Who may use the root: its owning group is the administrators' group. These
// answer the questions a desktop program asks before it tells an administrator
// why a file of the root cannot be used.

#include <filesystem>
#include <string>

namespace platform {

// The name of the group that owns the root folder (its number when the group
// has no name); empty when the root does not exist.
std::string RootGroupName();

// The login name of the user running this program (its number when unnamed).
std::string CurrentUserName();

// Who owns a file and who may use it, for a message that says why it cannot
// be used: "owner <user>, group <group>, mode <octal>; this program runs as
// <user>"; only the last part when the file cannot be looked at.
std::string FileOwnership(const std::filesystem::path& file);

// 0 when this process may read (and, with write, also write) the file; else
// the errno of the refusal (ENOENT for a file that does not exist).
int FileAccessError(const std::filesystem::path& file, bool write);

}  // namespace platform
