// What a refresh keeps of a file before its first write, so that a kill,
// an out-of-memory kill or a power cut in the middle of the rewrite loses
// nothing: the mode (its set-user-ID and set-group-ID bits, which a write by
// a process without CAP_FSETID clears), the file capabilities
// (security.capability, which every write removes) and the access and
// modification times (which the writes move). The next run that meets the
// file (a refresh, a walk, a check) puts them back before anything else.
//
// The state is an extended attribute of the file itself, made durable (the
// attribute set, then fsync) before the first byte is written, and removed
// once the refresh has put everything back:
//   trusted.dunor.keep  when the process has CAP_SYS_ADMIN; only such a
//                       process can read or write that namespace, so the
//                       state is taken as it is, capabilities included;
//   user.dunor.keep     otherwise, for the owner's own refresh (a process
//                       that is neither the owner nor privileged keeps
//                       nothing: it could not put the times back). Anyone
//                       who may write a file may write its user attributes,
//                       so such a state is taken only on a file that nobody
//                       but its owner may write, and only for what the owner
//                       may do anyway: the times, the set-user-ID bit, the
//                       set-group-ID bit where the owner is in the file's
//                       group; never capabilities.
//
// The value, version 1, all integers little-endian (KEPT_FIXED_BYTES and
// then the capability bytes):
//   0   2  "DK"
//   2   1  version, 1
//   3   1  length of the capability value at 80 (0: none; at most
//          KEPT_CAPS_MAX)
//   4   4  mode bits (07777 and nothing else)
//   8   4  owner uid
//   12  4  group gid
//   16  8  inode number
//   24  8  size in bytes
//   32  12 access time: seconds (signed, 8), nanoseconds (4, below 10^9)
//   44  12 modification time, as the access time
//   56  12 from: when the state was first kept; the refresh's writes set
//          modification times from then on
//   68  12 until: the refresh makes no change to the file after this time
//          without renewing the state first; every change it makes lies in
//          [until - KEPT_SPAN_SECONDS, until]; not before from
//   80  n  the raw value of security.capability
// Anything else (another length, magic or version, a bad field) is not a
// state: it is removed and nothing is put back.
//
// A state applies only while the file is as the interrupted refresh could
// have left it: the same inode, size, owner and group; its mode the kept
// one or that without set-id bits; no capabilities, or the kept ones; its
// modification time the kept one or one of the refresh's writes (from
// `from` to `until`); and its change time within the state's span, so that
// a later change by someone else (a chmod, a setcap, a chown, a touch, a
// write after the span) is not overridden. A state that does not apply is removed with a note.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "hooks.h"

namespace dunor {

inline constexpr const char KEPT_TRUSTED_ATTR[] = "trusted.dunor.keep";
inline constexpr const char KEPT_USER_ATTR[] = "user.dunor.keep";
inline constexpr size_t KEPT_FIXED_BYTES = 80;
inline constexpr size_t KEPT_CAPS_MAX = 64;
// How long a kept state covers the refresh's changes; it is renewed once
// less than half of it is left.
inline constexpr int64_t KEPT_SPAN_SECONDS = 300;

struct KeptState {
  uint32_t mode = 0;  // st_mode & 07777
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  struct timespec atime {};
  struct timespec mtime {};
  struct timespec from {};
  struct timespec until {};
  std::vector<char> caps;  // security.capability; empty: none
};

// The value of `state` as stored (see the layout above).
std::vector<uint8_t> kept_encode(const KeptState& state);

// Reads a stored value. Returns false, `state` untouched, for anything
// that kept_encode does not write.
bool kept_decode(const uint8_t* value, size_t length, KeptState* state);

// The refresh's side: keeps the state before the first write and renews it
// while the refresh goes on, then removes it. Owned by the refresh's
// session; works on its descriptor.
class StateKeeper {
 public:
  // A state is renewed once less than `renew_margin` seconds of its span
  // are left (tests renew at every change with more than the span).
  explicit StateKeeper(int64_t renew_margin = KEPT_SPAN_SECONDS / 2)
      : renew_margin_(renew_margin) {}

  // Before every write: the first keeps the state of the file as it was
  // (`original`, its capability value `caps`) and syncs it; later ones
  // renew it when its span runs short. Returns 0 (also where nothing can be
  // kept: a file system without the attributes, a process that could not
  // put the times back), or -1 with errno.
  int before_write(int fd, const struct stat& original, const std::vector<char>& caps);
  // Before the refresh puts bits, capabilities or times back: renews a kept
  // state whose span runs short. Returns 0, or -1 with errno.
  int before_change(int fd);
  // Once everything is put back, or the file is another process's now:
  // removes the state. Best effort.
  void drop(int fd);

 private:
  int store(int fd);

  int64_t renew_margin_;
  const char* name_ = nullptr;  // the attribute kept; null: none
  bool tried_ = false;          // the first write has come
  bool stored_ = false;         // the attribute is set
  KeptState state_;
};

// The next run's side: when the file open as `fd`, status `st`, holds a
// state that an interrupted refresh left, puts it back as far as it
// applies and may be trusted, removes it, says so in one note on standard
// error (named `path`, as printed) and fills `st` anew. A state that this
// process may not put back (not the file's owner, nor privileged) is left
// alone, and so is a descriptor that is no longer of the file `st` shows.
// Returns 0, or -1 after a diagnostic when putting it back failed (the
// state then stays for a later run).
int put_back_kept_state(int fd, const char* path, const RefreshHooks& hooks, struct stat& st);

}  // namespace dunor
