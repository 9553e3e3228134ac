// What a refresh keeps of a file for the case that it is killed: the value's
// strict form; a state that a file's owner forged, which grants nothing the
// owner could not set; a state that no longer applies, or is not one, which
// is removed with a note and nothing put back; a state that cannot be kept,
// which refuses the rewrite; and a walk that meets a killed file. The kills
// are real (SIGKILL from another process at an exact call, through the
// fault shim), and so are the attributes, capabilities and users.
#include "kept_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";
constexpr uid_t OWNER = 65534;

std::string q(const std::string& path) {
  return "'" + path + "'";
}

KeptState sample_state(size_t caps) {
  KeptState s;
  s.mode = 06755;
  s.uid = 1000;
  s.gid = 100;
  s.ino = 0x123456789abcdefULL;
  s.size = 50000;
  s.atime = {1000000000, 123456789};
  s.mtime = {-5, 999999999};
  s.from = {1799999700, 5};
  s.until = {1800000000, 0};
  for (size_t i = 0; i < caps; ++i) s.caps.push_back(static_cast<char>(i * 7 + 1));
  return s;
}

bool same_state(const KeptState& a, const KeptState& b) {
  return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.ino == b.ino &&
         a.size == b.size && a.atime.tv_sec == b.atime.tv_sec &&
         a.atime.tv_nsec == b.atime.tv_nsec && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.from.tv_sec == b.from.tv_sec &&
         a.from.tv_nsec == b.from.tv_nsec && a.until.tv_sec == b.until.tv_sec &&
         a.until.tv_nsec == b.until.tv_nsec && a.caps == b.caps;
}

// The value round-trips with and without capabilities; every other length
// and every field out of its range is not a state.
TEST(KeptState, ValueRoundTripsAndNothingElseIsAState) {
  for (size_t caps : {size_t{0}, size_t{20}, size_t{24}, KEPT_CAPS_MAX}) {
    SCOPED_TRACE(caps);
    const KeptState s = sample_state(caps);
    const std::vector<uint8_t> value = kept_encode(s);
    ASSERT_EQ(value.size(), KEPT_FIXED_BYTES + caps);
    KeptState got;
    ASSERT_TRUE(kept_decode(value.data(), value.size(), &got));
    EXPECT_TRUE(same_state(got, s));
    for (size_t length = 0; length < value.size(); ++length)
      EXPECT_FALSE(kept_decode(value.data(), length, &got)) << length;
    std::vector<uint8_t> longer = value;
    longer.push_back(0);
    EXPECT_FALSE(kept_decode(longer.data(), longer.size(), &got));
  }
  struct Bad {
    const char* name;
    size_t at;
    uint8_t byte;
  };
  const Bad bad[] = {
      {"magic", 0, 'd'},
      {"magic's second byte", 1, 'k'},
      {"version 0", 2, 0},
      {"version 2", 2, 2},
      {"capability length not the value's", 3, 19},
      {"mode beyond 07777", 5, 0x10},
      {"access nanoseconds of 10^9 and more", 43, 0x40},
      {"modification nanoseconds of 10^9 and more", 55, 0x40},
      {"from nanoseconds of 10^9 and more", 67, 0x40},
      {"until nanoseconds of 10^9 and more", 79, 0x40},
      {"until before from", 69, 0x00},
      {"size beyond a file's", 31, 0x80},
  };
  const std::vector<uint8_t> good = kept_encode(sample_state(20));
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::vector<uint8_t> value = good;
    value[b.at] = b.byte;
    KeptState untouched = sample_state(0);
    EXPECT_FALSE(kept_decode(value.data(), value.size(), &untouched));
    EXPECT_TRUE(same_state(untouched, sample_state(0)));
  }
  std::vector<uint8_t> overlong(KEPT_FIXED_BYTES + KEPT_CAPS_MAX + 1, 0);
  std::copy(good.begin(), good.begin() + KEPT_FIXED_BYTES, overlong.begin());
  overlong[3] = static_cast<uint8_t>(KEPT_CAPS_MAX + 1);
  KeptState got;
  EXPECT_FALSE(kept_decode(overlong.data(), overlong.size(), &got));
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out = "0x";
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::vector<char> capability_value(const std::string& f) {
  std::vector<char> value(64);
  const ssize_t n = getxattr(f.c_str(), "security.capability", value.data(), value.size());
  value.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return value;
}

// The state that describes `f` as it is now, asking for `mode` and `caps`,
// its span covering the next minutes.
KeptState state_of_file(const std::string& f, mode_t mode, const std::vector<char>& caps) {
  const struct stat st = lstat_of(f);
  KeptState s;
  s.mode = mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.ino = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.atime = {1234567890, 1};
  s.mtime = {1234567890, 2};
  s.from = {0, 0};  // so that any modification time is one of the refresh's writes
  s.until = {time(nullptr) + 100, 0};
  s.caps = caps;
  return s;
}

std::string as_owner(const std::string& command) {
  return "setpriv --reuid=" + std::to_string(OWNER) + " --regid=" + std::to_string(OWNER) +
         " --clear-groups " + command;
}

bool has_attr(const std::string& f, const char* name) {
  return getxattr(f.c_str(), name, nullptr, 0) >= 0;
}

// The owner of a file forges user.dunor.keep, asking for bits and
// capabilities; root's refresh grants only what the owner could set: the
// times and the set-user-ID bit of its own file, set-group-ID only for a
// group it is in, never capabilities, and nothing at all on a file that
// others may write (they could have forged it). The trusted namespace,
// where root's own states are, is out of the owner's reach.
TEST(KeptState, AForgedStateGrantsNothingItsOwnerCouldNotSet) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as the owner and to set capabilities";
  TempDir tmp;
  const std::string capped = tmp / "capped";
  write_file(capped, "x");
  shell_output("setcap cap_net_raw+ep " + q(capped));
  const std::vector<char> caps = capability_value(capped);
  ASSERT_FALSE(caps.empty());
  const std::string put_back =
      " was left by an interrupted refresh; its mode and times are put back";
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;
    mode_t asked;
    bool with_caps;
    std::string note;  // after "note: PATH"
    mode_t after;
    bool times_applied;
  };
  const Case cases[] = {
      {"set-user-ID and a capability on the owner's file", 0755, OWNER, 04755, true,
       put_back + ", but not its file capabilities, which an unprivileged refresh cannot keep\n",
       04755, true},
      {"set-group-ID for a group the owner is not in", 0755, 0, 02755, false,
       put_back + ", but not its set-group-ID bit, which an unprivileged refresh cannot keep\n",
       0755, true},
      {"both bits and a capability, the group not the owner's", 0755, 0, 06755, true,
       put_back + ", but not its file capabilities and its set-group-ID bit, which an unprivileged "
                  "refresh cannot keep\n",
       04755, true},
      {"set-group-ID for the owner's group", 0755, OWNER, 02755, false, put_back + "\n", 02755,
       true},
      {"a file that its group may write", 0775, OWNER, 04775, true,
       " was left by an interrupted refresh, but others may write it and what was kept of it; "
       "nothing is put back\n",
       0775, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = tmp / "tool";
    const std::string content = random_bytes(5000, c.asked);
    write_file(f, content, 0644);
    ASSERT_EQ(chown(f.c_str(), OWNER, c.group), 0);
    ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
    set_old_times(f);
    const std::string value =
        hex(kept_encode(state_of_file(f, c.asked, c.with_caps ? caps : std::vector<char>{})));
    // The trusted namespace refuses the owner.
    EXPECT_NE(shell_output(as_owner("setfattr -n trusted.dunor.keep -v " + value + " " + q(f))),
              "");
    EXPECT_FALSE(has_attr(f, "trusted.dunor.keep"));
    EXPECT_EQ(shell_output(as_owner("setfattr -n user.dunor.keep -v " + value + " " + q(f))), "");
    ASSERT_TRUE(has_attr(f, "user.dunor.keep"));
    RunResult r = run_tool({f});
    EXPECT_EQ(r.err, "note: " + f + c.note);
    EXPECT_EQ(r.out, success_line(f, content.size(), 1, sha256sum_of_bytes(content)));
    EXPECT_EQ(r.status, 0);
    const struct stat st = lstat_of(f);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_TRUE(capability_value(f).empty());
    EXPECT_EQ(st.st_mtim.tv_sec, c.times_applied ? 1234567890 : 1100000000);
    EXPECT_FALSE(has_attr(f, "user.dunor.keep"));
    EXPECT_TRUE(read_file(f) == content);
    unlink(f.c_str());
  }
}

// A kill in the middle of a pass of root's set-user-ID program with a
// capability, then a change that someone else makes: the state no longer
// describes the file and is removed unapplied, with a note; the change,
// and the times it left, stay.
TEST(KeptState, AStateThatNoLongerAppliesIsRemovedUnapplied) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to set capabilities";
  struct Case {
    const char* name;
    std::string change;  // a shell command on {F}; empty: the state's span ends
    std::string after;   // stat -c '%a %u' and getcap's capabilities afterwards
    bool appended;
  };
  const Case cases[] = {
      {"chmod", "chmod 0700 {F}", "700 0\n", false},
      {"another capability", "setcap cap_sys_time+ep {F}", "4755 0\n{F} cap_sys_time=ep\n", false},
      {"chown", "chown 65534 {F}", "755 65534\n", false},
      {"a byte appended", "printf x >> {F}", "4755 0\n", true},
      {"touched to an earlier time", "touch -m -d 2010-01-01 {F}", "4755 0\n", false},
      {"the span ended before the next change", "", "4755 0\n", false},
  };
  TempDir tmp;
  const std::string content = random_bytes(50000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = tmp / "ping";
    write_file(f, content, 04755);
    shell_output("setcap cap_net_raw+ep " + q(f));
    set_old_times(f);
    RunOptions killer = shim_options(f, "write:2:exec");
    killer.small_windows = true;
    killer.env.emplace_back("DUNOR_FAULT_COMMAND", "kill -9 $PPID");
    ASSERT_EQ(run_tool({f, "2"}, killer).status, 128 + SIGKILL);
    ASSERT_TRUE(has_attr(f, "trusted.dunor.keep"));
    if (c.change.empty()) {
      // As if the refresh had gone on past its span before it was killed.
      std::vector<uint8_t> value(KEPT_FIXED_BYTES + KEPT_CAPS_MAX);
      const ssize_t n = getxattr(f.c_str(), "trusted.dunor.keep", value.data(), value.size());
      KeptState s;
      ASSERT_TRUE(n > 0 && kept_decode(value.data(), static_cast<size_t>(n), &s));
      s.from.tv_sec -= 2 * KEPT_SPAN_SECONDS;
      s.until.tv_sec -= 2 * KEPT_SPAN_SECONDS;
      value = kept_encode(s);
      ASSERT_EQ(setxattr(f.c_str(), "trusted.dunor.keep", value.data(), value.size(), 0), 0);
    } else {
      std::string command = c.change;
      command.replace(command.find("{F}"), 3, q(f));
      shell_output(command);
    }
    const struct stat changed = lstat_of(f);
    const std::string now = content + (c.appended ? "x" : "");
    RunResult r = run_tool({f});
    EXPECT_EQ(r.err, "note: " + f +
                         " was left by an interrupted refresh and has changed since; nothing is "
                         "put back\n");
    EXPECT_EQ(r.out, success_line(f, now.size(), 1, sha256sum_of_bytes(now)));
    EXPECT_EQ(r.status, 0);
    std::string after = c.after;
    if (size_t at = after.find("{F}"); at != std::string::npos) after.replace(at, 3, f);
    EXPECT_EQ(shell_output("stat -c '%a %u' " + q(f) + "; getcap " + q(f)), after);
    const struct stat st = lstat_of(f);
    EXPECT_EQ(st.st_mtim.tv_sec, changed.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, changed.st_mtim.tv_nsec);
    EXPECT_FALSE(has_attr(f, "trusted.dunor.keep"));
    EXPECT_TRUE(read_file(f) == now);
    unlink(f.c_str());
  }
}

// A value that is not a state is removed with a note, and the check goes
// on: it writes nothing else.
TEST(KeptState, AValueThatIsNotAStateIsRemoved) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to write trusted attributes";
  TempDir tmp;
  const std::string f = tmp / "f";
  const std::string content = "some bytes";
  std::vector<uint8_t> cut = kept_encode(sample_state(0));
  cut.pop_back();
  std::vector<uint8_t> version_2 = kept_encode(sample_state(0));
  version_2[2] = 2;
  for (const std::vector<uint8_t>& value :
       {std::vector<uint8_t>{'g', 'a', 'r', 'b', 'a', 'g', 'e'}, cut, version_2}) {
    write_file(f, content, 0640);
    set_old_times(f);
    ASSERT_EQ(setxattr(f.c_str(), "trusted.dunor.keep", value.data(), value.size(), 0), 0);
    const std::string before = shell_output("stat -c '%a %X.%x %Y.%y' " + q(f));
    RunResult r = run_tool({"--check", f});
    EXPECT_EQ(r.err, "note: " + f +
                         " holds a kept state that is not valid (trusted.dunor.keep); it is "
                         "removed and nothing is put back\n");
    EXPECT_EQ(r.out, f + ": " + std::to_string(content.size()) + " bytes, sha256 " +
                         sha256sum_of_bytes(content) + ", no record\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has_attr(f, "trusted.dunor.keep"));
    EXPECT_EQ(shell_output("stat -c '%a %X.%x %Y.%y' " + q(f)), before);
    unlink(f.c_str());
  }
}

// Where the state cannot be kept, nothing is written: one line says why,
// the times are back, and no state is left. A file system without the
// namespace is no failure: the next one serves, or nothing is kept.
TEST(KeptState, WhatCannotBeKeptIsNotRewritten) {
  struct Case {
    const char* rules;
    std::string err;  // "{P}": the path
    int status;
  };
  const Case cases[] = {
      {"fsetxattr:1:fail=ENOSPC",
       P + "cannot keep what a rewrite takes from {P}: No space left on device; not refreshed\n",
       2},
      {"fsetxattr:1:fail=EPERM",
       P + "cannot keep what a rewrite takes from {P}: Operation not permitted; not refreshed\n",
       2},
      {"fsync:1:fail=EIO",
       P + "cannot keep what a rewrite takes from {P}: Input/output error; not refreshed\n", 2},
      {"fsetxattr:1:fail=95", "", 0},
      {"fsetxattr:1:fail=95,fsetxattr:2:fail=95", "", 0},
  };
  TempDir tmp;
  const std::string content = random_bytes(20000, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    const std::string f = tmp / "f";
    write_file(f, content);
    set_old_times(f);
    RunResult r = run_tool({"--no-record", f}, shim_options(f, c.rules, tmp / "log"));
    std::string err = c.err;
    if (size_t at = err.find("{P}"); at != std::string::npos) err.replace(at, 3, f);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out,
              c.status ? "" : success_line(f, content.size(), 1, sha256sum_of_bytes(content)));
    EXPECT_EQ(r.status, c.status);
    const std::string log = read_file(tmp / "log");
    EXPECT_EQ(log.find("write ") == std::string::npos, c.status != 0) << log;
    const struct stat st = lstat_of(f);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_FALSE(has_attr(f, "trusted.dunor.keep"));
    EXPECT_FALSE(has_attr(f, "user.dunor.keep"));
    EXPECT_TRUE(read_file(f) == content);
    unlink(f.c_str());
    unlink((tmp / "log").c_str());
  }
}

// The state describes the file as it was before the first write, with a
// span from now on; it is renewed once its span runs short (here: at every
// change), not before, and removed at the end.
TEST(KeptState, KeptRenewedAndDropped) {
  TempDir tmp;
  const std::string f = tmp / "f";
  write_file(f, "kept", 0640);
  set_old_times(f);
  const int fd = open(f.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const struct stat st = lstat_of(f);
  const char* name = running_as_root() ? "trusted.dunor.keep" : "user.dunor.keep";
  const std::vector<char> caps{'c', 'a', 'p'};

  StateKeeper keeper;
  const time_t before = time(nullptr);
  ASSERT_EQ(keeper.before_write(fd, st, caps), 0);
  std::vector<uint8_t> value(KEPT_FIXED_BYTES + KEPT_CAPS_MAX);
  const ssize_t n = fgetxattr(fd, name, value.data(), value.size());
  KeptState kept;
  ASSERT_TRUE(n > 0 && kept_decode(value.data(), static_cast<size_t>(n), &kept));
  EXPECT_EQ(kept.mode, 0640u);
  EXPECT_EQ(kept.uid, st.st_uid);
  EXPECT_EQ(kept.gid, st.st_gid);
  EXPECT_EQ(kept.ino, st.st_ino);
  EXPECT_EQ(kept.size, 4u);
  EXPECT_EQ(kept.atime.tv_sec, 1000000000);
  EXPECT_EQ(kept.atime.tv_nsec, 123456789);
  EXPECT_EQ(kept.mtime.tv_sec, 1100000000);
  EXPECT_EQ(kept.mtime.tv_nsec, 987654321);
  EXPECT_GE(kept.from.tv_sec, before - 1);
  EXPECT_EQ(kept.until.tv_sec - kept.from.tv_sec, KEPT_SPAN_SECONDS);
  EXPECT_GE(kept.until.tv_sec, before + KEPT_SPAN_SECONDS - 1);
  EXPECT_LE(kept.until.tv_sec, time(nullptr) + KEPT_SPAN_SECONDS);
  // Only a privileged process keeps capabilities, in its own namespace.
  EXPECT_EQ(kept.caps, running_as_root() ? caps : std::vector<char>{});
  // Not renewed while most of its span is left.
  ASSERT_EQ(fremovexattr(fd, name), 0);
  EXPECT_EQ(keeper.before_change(fd), 0);
  EXPECT_EQ(keeper.before_write(fd, st, caps), 0);
  EXPECT_FALSE(has_attr(f, name));

  StateKeeper renewing(KEPT_SPAN_SECONDS + 1);
  ASSERT_EQ(renewing.before_write(fd, st, caps), 0);
  ASSERT_EQ(fremovexattr(fd, name), 0);
  EXPECT_EQ(renewing.before_change(fd), 0);
  EXPECT_TRUE(has_attr(f, name));
  // A renewal moves the span on; the writes' time still counts from the
  // first keeping.
  KeptState renewed;
  const ssize_t m = fgetxattr(fd, name, value.data(), value.size());
  ASSERT_TRUE(m > 0 && kept_decode(value.data(), static_cast<size_t>(m), &renewed));
  EXPECT_LE(renewed.from.tv_sec, renewed.until.tv_sec - KEPT_SPAN_SECONDS);
  ASSERT_EQ(fremovexattr(fd, name), 0);
  EXPECT_EQ(renewing.before_write(fd, st, caps), 0);
  EXPECT_TRUE(has_attr(f, name));
  renewing.drop(fd);
  EXPECT_FALSE(has_attr(f, name));
  close(fd);
}

// A user who may write a file but does not own it keeps nothing: such a
// run could not put the times back, and its user attribute is no state the
// owner's or root's run may take.
TEST(KeptState, AWriterWhoIsNotTheOwnerKeepsNothing) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run as a user who does not own the file";
  TempDir tmp;
  const std::string f = tmp / "shared";
  const std::string content = random_bytes(9000, 4);
  write_file(f, content, 0666);
  write_file(tmp / "log", "");
  give_to_user(tmp / "log");
  RunOptions writer = shim_options(f, "", tmp / "log");
  writer.unprivileged = true;
  // Such a user cannot lease the file either.
  RunResult r = run_tool({"--no-record", "--without-lease", f}, writer);
  EXPECT_EQ(r.out, success_line(f, content.size(), 1, sha256sum_of_bytes(content)));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = read_file(tmp / "log");
  EXPECT_NE(log.find("write "), std::string::npos) << log;
  EXPECT_EQ(log.find("fsetxattr"), std::string::npos) << log;
}

// Where what was kept cannot be put back, the file fails untouched and the
// state stays: the run after puts it back.
TEST(KeptState, WhatCannotBePutBackStaysForTheNextRun) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to set capabilities";
  TempDir tmp;
  const std::string f = tmp / "ping";
  const std::string content = random_bytes(30000, 5);
  write_file(f, content, 04755);
  shell_output("setcap cap_net_raw+ep " + q(f));
  set_old_times(f);
  const std::string before = shell_output("stat -c '%a %X.%x %Y.%y' " + q(f) + "; getcap " + q(f));
  RunOptions killer = shim_options(f, "write:2:exec");
  killer.small_windows = true;
  killer.env.emplace_back("DUNOR_FAULT_COMMAND", "kill -9 $PPID");
  ASSERT_EQ(run_tool({f}, killer).status, 128 + SIGKILL);
  const std::string stripped =
      shell_output("stat -c '%a %X.%x %Y.%y' " + q(f) + "; getcap " + q(f));
  ASSERT_NE(stripped, before);
  for (const char* args : {"", "--check"}) {
    SCOPED_TRACE(args);
    std::vector<std::string> argv{f};
    if (*args) argv.insert(argv.begin(), args);
    RunResult r = run_tool(argv, shim_options(f, "futimens:1:fail=EIO", tmp / "log"));
    EXPECT_EQ(r.err, P + "cannot put back what an interrupted refresh kept of " + f +
                         ": Input/output error\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(tmp / "log").find("write "), std::string::npos);
    EXPECT_TRUE(has_attr(f, "trusted.dunor.keep"));
    unlink((tmp / "log").c_str());
  }
  RunResult r = run_tool({f});
  EXPECT_EQ(r.err, "note: " + f +
                       " was left by an interrupted refresh; its mode, capabilities and times "
                       "are put back\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(shell_output("stat -c '%a %X.%x %Y.%y' " + q(f) + "; getcap " + q(f)), before);
  EXPECT_FALSE(has_attr(f, "trusted.dunor.keep"));
  EXPECT_TRUE(read_file(f) == content);
}

// A walk that meets a file its killed run left stripped puts it back before
// the file's line, and refreshes it.
TEST(KeptState, AWalkPutsBackWhatAKilledRunLeft) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to set capabilities";
  TempDir tmp;
  const std::string tree = tmp / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/bin").c_str(), 0755), 0);
  const std::string f = tree + "/bin/ping";
  const std::string content = random_bytes(40000, 12);
  write_file(f, content, 04711);
  shell_output("setcap cap_net_raw+ep " + q(f));
  set_old_times(f);
  const std::string before = shell_output("stat -c '%a %X.%x %Y.%y' " + q(f) + "; getcap " + q(f));
  RunOptions killer = shim_options(f, "write:3:exec");
  killer.small_windows = true;
  killer.env.emplace_back("DUNOR_FAULT_COMMAND", "kill -9 $PPID");
  ASSERT_EQ(run_tool({tree}, killer).status, 128 + SIGKILL);
  EXPECT_NE(shell_output("stat -c '%a %X.%x %Y.%y' " + q(f) + "; getcap " + q(f)), before);
  RunResult r = run_tool({tree});
  EXPECT_EQ(r.err, "note: " + f +
                       " was left by an interrupted refresh; its mode, capabilities and times "
                       "are put back\n");
  EXPECT_EQ(r.out, "refreshing directory " + tree + ":\n" +
                       success_line(f, content.size(), 1, sha256sum_of_bytes(content)) +
                       "summary: 1 file refreshed (1 pass each), 0 skipped, 0 failed\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(shell_output("stat -c '%a %X.%x %Y.%y' " + q(f) + "; getcap " + q(f)), before);
  EXPECT_FALSE(has_attr(f, "trusted.dunor.keep"));
}

}  // namespace
}  // namespace dunor::test
