#pragma once
// Where machine-wide state lives, and where the programs themselves live.
//
// Who may use it: administrators are the members of the group that owns the
// root folder. What the programs create under it is theirs too, whatever the
// creating process's umask: folders 0770 with the set-group-id bit kept (so
// everything below keeps the root's group), files 0660, or less where a file
// is only read by others (the log and the service's status are 0640).

#include <sys/types.h>

#include <filesystem>

namespace platform {

// The root folder: $KAVRELO_ROOT when set and not empty, else /var/lib/kavrelo.
// Holds registry/, devices/, run/ and log/. Read on every call, so tests can switch it.
std::filesystem::path KavreloRoot();

// The log folder of both programs: log/ under the root. (The programs' own
// folder, where a log might otherwise go, is not the service's to write.)
std::filesystem::path LogFolder();

// The folder of the running program (from /proc/self/exe). All programs of the
// gateway are built into one folder, so this is the same for each of them.
std::filesystem::path ProgramFolder();

// Folders the programs create for the administrators' group: 0770, and the
// set-group-id bit when the parent folder passed it on.
inline constexpr mode_t kSharedFolderMode = 0770;
// Files both programs write (the settings store).
inline constexpr mode_t kSharedFileMode = 0660;
// Files the service writes and the administrators read (log, status).
inline constexpr mode_t kReadableFileMode = 0640;

// Creates the folder and each missing folder above it with kSharedFolderMode;
// folders that exist are left as they are. Returns 0 when the folder exists
// afterwards, else the errno of the first failure (ENOTDIR when a file stands
// in its place).
int CreateSharedFolders(const std::filesystem::path& folder);

// open(2) with O_CREAT and O_CLOEXEC added: a file it creates gets exactly
// `mode`, whatever the umask; an existing file keeps its own. A link or
// anything but a regular file at the name is refused (ELOOP, EISDIR, EINVAL).
// -1 with errno set on failure.
int OpenSharedFile(const std::filesystem::path& file, int flags, mode_t mode);

}  // namespace platform
