// Mount awareness: canonical paths, the kernel's mount table and the scan of
// running mount daemons.
//
// The tool must not rewrite an archive file that a running dunor_mount
// serves (the daemon holds an index of it in memory), and it tells the user
// when a path lies inside a dunor mount, where writes go through FUSE. There
// is no registry of daemons: they are found in the process table by their
// command line (/proc/<pid>/cmdline) and working directory (/proc/<pid>/cwd),
// and their mounts in /proc/mounts by the file-system type MOUNT_FS_TYPE.
// Paths from these places are made comparable with canonical_path and then
// compared as plain strings.
//
// Nothing here prints. Every string handed back is a new heap block that the
// caller frees with free(); inputs are only read.
#pragma once

#include <cstddef>

namespace dunor {

// File-system type of every mount the daemon makes, as /proc/mounts spells it.
inline constexpr const char MOUNT_FS_TYPE[] = "fuse.dunor_mount";

// Basename of the first command-line word of a daemon process.
inline constexpr const char MOUNT_DAEMON_NAME[] = "dunor_mount";

// Bytes read at most from one /proc/<pid>/cmdline; the buffer has one more
// byte so that a NUL always follows the data.
inline constexpr size_t CMDLINE_READ_LIMIT = 65535;

// One daemon's command line as read_daemon_cmdline finds it: the first and
// second positional arguments as written (possibly relative to cwd) and the
// daemon's working directory (empty when it cannot be read). The three
// strings are heap blocks owned by whoever holds the record.
struct DaemonCmdline {
  char* archive = nullptr;
  char* mount_point = nullptr;
  char* cwd = nullptr;
};

// Frees the three strings of a record and sets them to null.
void daemon_cmdline_free(DaemonCmdline* cmd);

// Absolute, link-free form of `path` (realpath, with backslashes turned into
// slashes). When the path does not resolve, the longest leading part that
// does is resolved and the rest is kept literally; a path whose first
// component does not exist stays as given. Never null; exhaustion ends the
// process.
char* canonical_path(const char* path);

// `name` under `dir`: the name unchanged when it is absolute or `dir` is null
// or empty, otherwise dir, a slash unless dir ends in one, and name. Never
// null.
char* path_join(const char* name, const char* dir);

// Decodes one field of the mount table: a backslash followed by three octal
// digits within the `length` bytes at `field` becomes the byte they give (low
// eight bits); any other byte, a lone backslash included, is copied. The
// field need not end in NUL. Returns a new NUL-terminated string.
char* unescape_mount_field(const char* field, size_t length);

// Whether `path` lies inside a mount of type MOUNT_FS_TYPE whose daemon can be
// identified. On 0 sets *archive (canonical path of the served archive),
// *mount_point (as the mount table gives it) and *remainder (the path below
// the mount point, empty for the mount point itself) to new heap strings.
// Returns -1 when the path is not inside such a mount or the table cannot be
// read; the outputs are then untouched.
int lookup_mount(const char* path, char** archive, char** mount_point, char** remainder);

// Reads /proc/<pid_name>/cmdline and /proc/<pid_name>/cwd. Returns 0 with the
// three outputs set to new heap strings when the process is a daemon (first
// word's basename MOUNT_DAEMON_NAME) with two positional arguments; -1
// otherwise (not a daemon, unreadable, too few arguments), outputs untouched.
int read_daemon_cmdline(const char* pid_name, char** archive, char** mount_point, char** cwd);

// Returns 1 when a running daemon serves `archive`, with *mount_point set to
// its canonical mount point (new heap string); 0 when none does; -1 when
// /proc cannot be opened.
int find_mount_of_archive(const char* archive, char** mount_point);

// Returns 0 when a running daemon serves `mount_point`, with *archive set to
// the canonical path of its archive (new heap string); -1 when none does or
// /proc cannot be opened.
int find_archive_of_mount(const char* mount_point, char** archive);

// The same operations reading another process table or mount table, so that
// tests can hand them tables with odd bytes. `proc_root` stands for /proc and
// `mounts_path` for /proc/mounts. Not for use outside tests: the tool reads
// the real tables through the functions above.
namespace mount_detail {

int read_daemon_cmdline_at(const char* proc_root, const char* pid_name, char** archive,
                           char** mount_point, char** cwd);
int find_mount_of_archive_at(const char* proc_root, const char* archive, char** mount_point);
int find_archive_of_mount_at(const char* proc_root, const char* mount_point, char** archive);
int lookup_mount_at(const char* mounts_path, const char* proc_root, const char* path,
                    char** archive, char** mount_point, char** remainder);

}  // namespace mount_detail
}  // namespace dunor
