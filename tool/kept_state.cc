// The kept state: its value, the refresh's keeping and renewing of it, and
// the next run's judgement of a state it finds, which puts back only what
// still applies and what the state's place lets it trust.
#include "kept_state.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/checksum.h"
#include "privileges.h"
#include "support/support.h"

namespace dunor {
namespace {

constexpr const char CAPABILITY_ATTR[] = "security.capability";
constexpr mode_t ID_BITS = S_ISUID | S_ISGID;
constexpr uint8_t KEPT_VERSION = 1;
constexpr long NANOS = 1000000000;
constexpr time_t COARSEST_TIMES = 2;  // seconds

void put_time(uint8_t* at, const struct timespec& t) {
  put_le64(at, static_cast<uint64_t>(t.tv_sec));
  put_le32(at + 8, static_cast<uint32_t>(t.tv_nsec));
}

bool get_time(const uint8_t* at, struct timespec* t) {
  const uint32_t nsec = get_le32(at + 8);
  if (nsec >= NANOS) return false;
  t->tv_sec = static_cast<time_t>(get_le64(at));
  t->tv_nsec = static_cast<long>(nsec);
  return true;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec clock_now(clockid_t clock) {
  struct timespec t {};
  (void)clock_gettime(clock, &t);
  return t;
}

[[gnu::format(printf, 2, 3)]] void print_stderr(const RefreshHooks& hooks, const char* format,
                                                ...) {
  hooks_before_line(hooks);
  va_list args;
  va_start(args, format);
  print_keeping(stderr, hooks.outcome, format, args);
  va_end(args);
}

// Which of the two states the file holds, as its list of attribute names
// shows (trusted.* names are listed to privileged processes only).
struct Present {
  bool trusted = false;
  bool user = false;
};

Present present_states(int fd) {
  Present present;
  std::vector<char> names(1024);
  ssize_t n;
  for (int tries = 0;; ++tries) {
    n = ::flistxattr(fd, names.data(), names.size());
    if (n >= 0 || errno != ERANGE || tries == 3) break;
    const ssize_t wanted = ::flistxattr(fd, nullptr, 0);
    if (wanted < 0) return present;
    names.resize(static_cast<size_t>(wanted) + 1);
  }
  for (ssize_t at = 0; at < n;) {
    const char* name = names.data() + at;
    const size_t length = strnlen(name, static_cast<size_t>(n - at));
    if (strcmp(name, KEPT_TRUSTED_ATTR) == 0) present.trusted = true;
    if (strcmp(name, KEPT_USER_ATTR) == 0) present.user = true;
    at += static_cast<ssize_t>(length) + 1;
  }
  return present;
}

// Reads attribute `name` into `value`, up to `most` bytes (a longer value
// comes back as most + 1 bytes, which no reader takes). Returns 0, or -1
// with errno (ENODATA: none).
int read_attr(int fd, const char* name, size_t most, std::vector<uint8_t>& value) {
  value.resize(most + 1);
  const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
  if (n < 0 && errno != ERANGE) return -1;
  value.resize(n < 0 ? most + 1 : static_cast<size_t>(n));
  return 0;
}

void remove_states(int fd, const Present& present) {
  if (present.trusted) (void)::fremovexattr(fd, KEPT_TRUSTED_ATTR);
  if (present.user) (void)::fremovexattr(fd, KEPT_USER_ATTR);
}

// Whether the file `st`, with capability value `caps_now`, is as a refresh
// that kept `kept` could have left it.
bool could_have_left(const KeptState& kept, const struct stat& st,
                     const std::vector<char>& caps_now) {
  const mode_t now = st.st_mode & 07777;
  if (st.st_ino != kept.ino || static_cast<uint64_t>(st.st_size) != kept.size ||
      st.st_uid != kept.uid || st.st_gid != kept.gid) {
    return false;
  }
  if ((now & ~ID_BITS) != (kept.mode & ~ID_BITS) || (now & ID_BITS & ~kept.mode) != 0) return false;
  if (!caps_now.empty() && caps_now != kept.caps) return false;
  // A file system may keep its times coarser than the clock (FAT: two
  // seconds), cut down: the lower bounds allow for that.
  struct timespec from = kept.from;
  from.tv_sec -= COARSEST_TIMES;
  const bool kept_mtime =
      st.st_mtim.tv_sec == kept.mtime.tv_sec && st.st_mtim.tv_nsec == kept.mtime.tv_nsec;
  if (!kept_mtime && (earlier(st.st_mtim, from) || earlier(kept.until, st.st_mtim))) return false;
  struct timespec span_start = kept.until;
  span_start.tv_sec -= KEPT_SPAN_SECONDS + COARSEST_TIMES;
  return !earlier(st.st_ctim, span_start) && !earlier(kept.until, st.st_ctim);
}

// Whether the owner of `st` may set its set-group-ID bit: a member of its
// group (this process's groups when it is the owner).
bool owner_may_set_gid(const struct stat& st) {
  if (geteuid() == st.st_uid) return in_group(st.st_gid) || has_capability(CAP_FSETID);
  return user_in_group(st.st_uid, st.st_gid);
}

// What a state found lets the next run put back.
struct Plan {
  mode_t mode = 0;       // the mode to set
  bool caps = false;     // the kept capabilities to set
  std::string withheld;  // what the state asks for that it may not grant
};

Plan plan_for(const KeptState& kept, const struct stat& st, bool trusted,
              const std::vector<char>& caps_now) {
  Plan plan;
  mode_t ids = kept.mode & ID_BITS;
  if (!trusted) {
    const bool gid_lost = (ids & S_ISGID) && !owner_may_set_gid(st);
    if (gid_lost) ids &= ~S_ISGID;
    if (!kept.caps.empty()) plan.withheld = "file capabilities";
    if (gid_lost)
      plan.withheld =
          plan.withheld.empty() ? "set-group-ID bit" : plan.withheld + " and its set-group-ID bit";
  }
  plan.mode = (st.st_mode & 07777) | ids;
  plan.caps = trusted && !kept.caps.empty() && caps_now != kept.caps;
  return plan;
}

int put_back(int fd, const KeptState& kept, const Plan& plan, const struct stat& st) {
  if (plan.mode != (st.st_mode & 07777) && ::fchmod(fd, plan.mode) != 0) return -1;
  if (plan.caps && ::fsetxattr(fd, CAPABILITY_ATTR, kept.caps.data(), kept.caps.size(), 0) != 0)
    return -1;
  const struct timespec times[2] = {kept.atime, kept.mtime};
  if (::futimens(fd, times) != 0) return -1;
  return ::fsync(fd);
}

void note_put_back(const RefreshHooks& hooks, const char* path, const KeptState& kept,
                   const Plan& plan, bool trusted) {
  const char* what =
      trusted && !kept.caps.empty() ? "mode, capabilities and times" : "mode and times";
  if (plan.withheld.empty()) {
    print_stderr(hooks, "note: %s was left by an interrupted refresh; its %s are put back\n", path,
                 what);
    return;
  }
  print_stderr(hooks,
               "note: %s was left by an interrupted refresh; its %s are put back, but not its %s, "
               "which an unprivileged refresh cannot keep\n",
               path, what, plan.withheld.c_str());
}

std::vector<char> capability_of(int fd) {
  std::vector<uint8_t> value;
  if (read_attr(fd, CAPABILITY_ATTR, KEPT_CAPS_MAX, value) != 0) return {};
  return std::vector<char>(value.begin(), value.end());
}

}  // namespace

std::vector<uint8_t> kept_encode(const KeptState& state) {
  std::vector<uint8_t> out(KEPT_FIXED_BYTES + state.caps.size());
  out[0] = 'D';
  out[1] = 'K';
  out[2] = KEPT_VERSION;
  out[3] = static_cast<uint8_t>(state.caps.size());
  put_le32(&out[4], state.mode);
  put_le32(&out[8], state.uid);
  put_le32(&out[12], state.gid);
  put_le64(&out[16], state.ino);
  put_le64(&out[24], state.size);
  put_time(&out[32], state.atime);
  put_time(&out[44], state.mtime);
  put_time(&out[56], state.from);
  put_time(&out[68], state.until);
  if (!state.caps.empty()) memcpy(&out[KEPT_FIXED_BYTES], state.caps.data(), state.caps.size());
  return out;
}

bool kept_decode(const uint8_t* value, size_t length, KeptState* state) {
  if (length < KEPT_FIXED_BYTES || value[0] != 'D' || value[1] != 'K' || value[2] != KEPT_VERSION ||
      value[3] > KEPT_CAPS_MAX || length != KEPT_FIXED_BYTES + value[3]) {
    return false;
  }
  KeptState got;
  got.mode = get_le32(value + 4);
  if (got.mode & ~07777u) return false;
  got.uid = get_le32(value + 8);
  got.gid = get_le32(value + 12);
  got.ino = get_le64(value + 16);
  got.size = get_le64(value + 24);
  if (got.size > static_cast<uint64_t>(INT64_MAX)) return false;
  if (!get_time(value + 32, &got.atime) || !get_time(value + 44, &got.mtime) ||
      !get_time(value + 56, &got.from) || !get_time(value + 68, &got.until) ||
      earlier(got.until, got.from)) {
    return false;
  }
  got.caps.assign(value + KEPT_FIXED_BYTES, value + length);
  *state = std::move(got);
  return true;
}

int StateKeeper::before_write(int fd, const struct stat& original, const std::vector<char>& caps) {
  if (tried_) return before_change(fd);
  tried_ = true;
  const bool privileged = has_capability(CAP_SYS_ADMIN);
  if (!privileged && geteuid() != original.st_uid && !has_capability(CAP_FOWNER)) return 0;
  state_.mode = original.st_mode & 07777;
  state_.uid = original.st_uid;
  state_.gid = original.st_gid;
  state_.ino = original.st_ino;
  state_.size = static_cast<uint64_t>(original.st_size);
  state_.atime = original.st_atim;
  state_.mtime = original.st_mtim;
  // Where the file system has no such namespace, the next one; where it
  // has neither, nothing is kept. A state set but not synced is removed
  // with the rest on the way out.
  const auto unsupported = [] { return errno == ENOTSUP || errno == EOPNOTSUPP; };
  if (privileged) {
    state_.caps = caps.size() <= KEPT_CAPS_MAX ? caps : std::vector<char>{};
    name_ = KEPT_TRUSTED_ATTR;
    if (store(fd) == 0) return 0;
    if (stored_ || !unsupported()) return -1;
  }
  state_.caps.clear();
  name_ = KEPT_USER_ATTR;
  if (store(fd) == 0) return 0;
  if (stored_ || !unsupported()) return -1;
  name_ = nullptr;
  return 0;
}

int StateKeeper::before_change(int fd) {
  if (!stored_) return 0;
  struct timespec renew_at = state_.until;
  renew_at.tv_sec -= renew_margin_;
  if (earlier(clock_now(CLOCK_REALTIME), renew_at)) return 0;
  return store(fd);
}

void StateKeeper::drop(int fd) {
  if (!stored_) return;
  stored_ = false;
  (void)::fremovexattr(fd, name_);
}

int StateKeeper::store(int fd) {
  // Every change the kernel stamps from now on is at least this.
  state_.until = clock_now(CLOCK_REALTIME_COARSE);
  if (!stored_) state_.from = state_.until;
  state_.until.tv_sec += KEPT_SPAN_SECONDS;
  const std::vector<uint8_t> value = kept_encode(state_);
  if (::fsetxattr(fd, name_, value.data(), value.size(), 0) != 0) return -1;
  stored_ = true;
  return ::fsync(fd);
}

int put_back_kept_state(int fd, const char* path, const RefreshHooks& hooks, struct stat& st) {
  const Present present = present_states(fd);
  if (!present.trusted && !present.user) return 0;
  // Judged on the file as it is now; one that is no longer the file the
  // caller looked at is left to the caller's own checks.
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return 0;
  st = now;
  if (geteuid() != st.st_uid && !has_capability(CAP_FOWNER)) return 0;
  const bool trusted = present.trusted;
  const char* name = trusted ? KEPT_TRUSTED_ATTR : KEPT_USER_ATTR;
  std::vector<uint8_t> value;
  KeptState kept;
  if (read_attr(fd, name, KEPT_FIXED_BYTES + KEPT_CAPS_MAX, value) != 0) {
    if (errno == ENODATA) return 0;  // removed meanwhile
    print_stderr(hooks, "%s: cannot put back what an interrupted refresh kept of %s: %s\n",
                 program_name, path, strerror(errno));
    return -1;
  }
  const std::vector<char> caps_now = capability_of(fd);
  if (!kept_decode(value.data(), value.size(), &kept)) {
    remove_states(fd, present);
    print_stderr(hooks,
                 "note: %s holds a kept state that is not valid (%s); it is removed and "
                 "nothing is put back\n",
                 path, name);
  } else if (!could_have_left(kept, st, caps_now)) {
    remove_states(fd, present);
    print_stderr(hooks,
                 "note: %s was left by an interrupted refresh and has changed since; "
                 "nothing is put back\n",
                 path);
  } else if (!trusted && ((kept.mode | st.st_mode) & (S_IWGRP | S_IWOTH))) {
    // Whoever may write the file may write its user attributes too.
    remove_states(fd, present);
    print_stderr(hooks,
                 "note: %s was left by an interrupted refresh, but others may write it and "
                 "what was kept of it; nothing is put back\n",
                 path);
  } else {
    const Plan plan = plan_for(kept, st, trusted, caps_now);
    if (put_back(fd, kept, plan, st) != 0) {
      print_stderr(hooks, "%s: cannot put back what an interrupted refresh kept of %s: %s\n",
                   program_name, path, strerror(errno));
      return -1;
    }
    remove_states(fd, present);
    note_put_back(hooks, path, kept, plan, trusted);
  }
  if (::fstat(fd, &st) != 0) {
    print_stderr(hooks, "%s: cannot stat %s: %s\n", program_name, path, strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace dunor
