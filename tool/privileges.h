// What this process, or a file's owner, may do to a file's privileges:
// the capabilities the process holds, and the groups it or another user is
// in (a set-group-ID bit may be set only by a member of the file's group).
#pragma once

#include <sys/types.h>

namespace dunor {

// Whether `cap` (CAP_* of <linux/capability.h>) is in this process's
// effective set.
bool has_capability(int cap);

// Whether this process is in group `gid`: its effective group or one of
// its supplementary groups.
bool in_group(gid_t gid);

// Whether user `uid` is in group `gid` as the user database has it: its
// primary group or a group that lists it. A user the database does not
// know is in no group.
bool user_in_group(uid_t uid, gid_t gid);

}  // namespace dunor
