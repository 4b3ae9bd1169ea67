#pragma once
// Users and groups of the machine, as the system's user database knows them
// (local files or whatever the name service is set to), for access checks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::users {

// The user this process runs as (its effective user id).
std::uint32_t ProcessUser();

// The name of a user id; empty when the user database does not know it.
std::string UserName(std::uint32_t uid);

// True when the group is the user's primary group or one of its supplementary
// groups. A user the user database does not know is a member of no group.
bool IsMemberOf(std::uint32_t uid, std::uint32_t gid);

// The group that owns a file or folder; nullopt when it cannot be read.
std::optional<std::uint32_t> OwningGroup(const std::filesystem::path& path);

}  // namespace platform::users
