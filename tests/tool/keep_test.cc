// What a refresh keeps: the file capabilities, the set-user-ID and
// set-group-ID bits that the kernel strips on a write, every other
// attribute and ACL untouched, and the times on every way out, failures
// and stop signals included. Real kernel facilities throughout (setcap,
// setfattr, setfacl, chattr, loop-mounted ext4 and xfs images), checked
// with the dumps of the usual tools before and after.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "refresh.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

// The standard output of a shell command, which must succeed.
std::string shell(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (status != 0) ADD_FAILURE() << command << ": " << out;
  return out;
}

std::string q(const std::string& path) {
  return "'" + path + "'";
}

// Everything about a file that a refresh must keep, as the usual tools
// show it: mode and owner, every extended attribute (capabilities and ACLs
// among them), the ACL, the capabilities, both times.
// The refresh record, which a verified refresh adds, is left out: its
// own tests look at it.
std::string dump(const std::string& f) {
  std::string attrs = shell("getfattr -h -d -m - -e hex --absolute-names " + q(f));
  const size_t record = attrs.find("user.dunor.refresh=");
  if (record != std::string::npos) attrs.erase(record, attrs.find('\n', record) + 1 - record);
  return shell("stat -c '%a %u %g %X.%x %Y.%y' " + q(f)) + attrs + shell("getfacl -n -p " + q(f)) +
         shell("getcap " + q(f));
}

// A file system image of `type` loop-mounted in `dir`; not ok() where this
// machine cannot do it, with the reason.
class LoopMount {
 public:
  LoopMount(const std::string& dir, const std::string& type, size_t mib) {
    if (!running_as_root()) {
      reason_ = "needs root to mount an image";
      return;
    }
    image_ = dir + "/" + type + ".img";
    point_ = dir + "/" + type;
    const std::string mkfs = type == "xfs" ? "mkfs.xfs -q -f " : "mkfs.ext4 -q -F ";
    if (truncate_file(mib) != 0 || system((mkfs + q(image_) + " >/dev/null 2>&1").c_str()) != 0) {
      reason_ = "cannot make a " + type + " image";
      return;
    }
    mkdir(point_.c_str(), 0755);
    if (system(("mount -o loop " + q(image_) + " " + q(point_) + " 2>/dev/null").c_str()) != 0) {
      reason_ = "cannot loop-mount a " + type + " image here";
      return;
    }
    chmod(point_.c_str(), 0755);
    mounted_ = true;
  }
  ~LoopMount() {
    if (mounted_) umount2(point_.c_str(), MNT_DETACH);
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  std::string operator/(const std::string& name) const { return point_ + "/" + name; }

 private:
  int truncate_file(size_t mib) {
    const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const int rc = ftruncate(fd, static_cast<off_t>(mib) << 20);
    close(fd);
    return rc;
  }
  std::string image_, point_, reason_;
  bool mounted_ = false;
};

// The places to try a file in: the temporary directory and, as root, an
// ext4 and an xfs image (each where it can be mounted).
struct Place {
  std::string name;
  std::string dir;
  std::unique_ptr<LoopMount> mount;
};

std::vector<Place> places(const TempDir& tmp) {
  std::vector<Place> out;
  out.push_back({"the temporary directory", tmp.path(), nullptr});
  for (const char* type : {"ext4", "xfs"}) {
    auto m = std::make_unique<LoopMount>(tmp.path(), type, 320);
    if (!m->ok()) {
      printf("not on %s: %s\n", type, m->reason().c_str());
      continue;
    }
    const std::string dir = (*m) / "";
    out.push_back({type, dir.substr(0, dir.size() - 1), std::move(m)});
  }
  return out;
}

// Root refreshes a set-user-ID program with capabilities, a user
// attribute and an ACL, in three passes: all of it is there afterwards,
// byte for byte as the tools dump it.
TEST(Keep, CapabilitiesModeAttributesAndAclsOfAFileRefreshedByRoot) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to set file capabilities";
  TempDir tmp;
  for (Place& place : places(tmp)) {
    SCOPED_TRACE(place.name);
    const std::string f = place.dir + "/ping";
    const std::string content = random_bytes(3 * 4096 + 5, 8);
    write_file(f, content, 04755);
    shell("setcap cap_net_raw+ep " + q(f));
    shell("setfattr -n user.note -v kept " + q(f));
    shell("setfacl -m u:12345:rw " + q(f));
    set_old_times(f);
    const std::string before = dump(f);
    ASSERT_NE(before.find("cap_net_raw=ep"), std::string::npos) << before;
    RunResult r = run_tool({f, "3"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, success_line(f, content.size(), 3, sha256sum_of_bytes(content)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dump(f), before);
    EXPECT_EQ(read_file(f), content);
  }
}

// The owner, without privileges, refreshes set-user-ID and set-group-ID
// files of its own: the kernel clears the bits on its writes, and the
// refresh sets them again; attributes and the ACL stay.
TEST(Keep, SetUserAndGroupIdOfFilesRefreshedByTheirOwner) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run as the owner of the files";
  TempDir tmp;
  for (mode_t mode : {06755, 04755, 02775, 02755}) {
    SCOPED_TRACE(mode);
    const std::string f = tmp / "tool";
    const std::string content = random_bytes(70000, mode);
    write_file(f, content, 0644);
    give_to_user(f);
    ASSERT_EQ(chmod(f.c_str(), mode), 0);
    shell("setfattr -n user.note -v kept " + q(f));
    shell("setfacl -m u:12345:r " + q(f));
    set_old_times(f);
    const std::string before = dump(f);
    RunOptions owner;
    owner.unprivileged = true;
    RunResult r = run_tool({f, "2"}, owner);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, success_line(f, content.size(), 2, sha256sum_of_bytes(content)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dump(f), before);
    EXPECT_EQ(read_file(f), content);
    unlink(f.c_str());
  }
}

// Where this process could not put back what a write strips, the file is
// refused before anything is read or written.
TEST(Keep, WhatCouldNotBePutBackIsRefusedUntouched) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to set up files for another user";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool caps;
    const char* lost;
  };
  const Case cases[] = {
      {"capabilities", 0755, 65534, 65534, true, "file capabilities"},
      {"set-user-ID of another owner", 04777, 0, 65534, false, "set-user-ID bit"},
      {"set-group-ID of a group not the user's", 02757, 65534, 0, false, "set-group-ID bit"},
      {"both of another owner", 06777, 0, 0, false, "set-user-ID and set-group-ID bits"},
      {"capabilities and set-user-ID", 04777, 0, 0, true,
       "file capabilities and its set-user-ID bit"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = tmp / "f";
    write_file(f, "privileged bytes", 0644);
    ASSERT_EQ(chown(f.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
    if (c.caps) shell("setcap cap_net_raw+ep " + q(f));
    set_old_times(f);
    const std::string before = dump(f);
    RunOptions user;
    user.unprivileged = true;
    RunResult r = run_tool({f}, user);
    EXPECT_EQ(r.err, P + f + " would lose its " + c.lost +
                         ", which this process cannot put back; not refreshed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(dump(f), before);
    EXPECT_EQ(read_file(f), "privileged bytes");
    unlink(f.c_str());
  }
}

bool has_old_times(const std::string& f) {
  const struct stat st = lstat_of(f);
  return st.st_atim.tv_sec == 1000000000 && st.st_atim.tv_nsec == 123456789 &&
         st.st_mtim.tv_sec == 1100000000 && st.st_mtim.tv_nsec == 987654321;
}

// A sparse file's layout: its size, the data runs written, and ranges
// preallocated with fallocate (unwritten extents, which read as zeros).
struct Layout {
  off_t size;
  std::vector<std::pair<off_t, size_t>> data;         // offset, length
  std::vector<std::pair<off_t, off_t>> preallocated;  // offset, length
};

// Makes the file of `layout` at `f` and returns its content.
std::string make_sparse(const std::string& f, const Layout& layout, uint64_t seed) {
  write_file(f, "");
  EXPECT_EQ(truncate(f.c_str(), layout.size), 0);
  std::string content(static_cast<size_t>(layout.size), '\0');
  const int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (const auto& [at, length] : layout.data) {
    const std::string bytes = random_bytes(length, seed++);
    EXPECT_EQ(pwrite(fd, bytes.data(), length, at), static_cast<ssize_t>(length));
    content.replace(static_cast<size_t>(at), length, bytes);
  }
  for (const auto& [at, length] : layout.preallocated)
    EXPECT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, at, length), 0) << strerror(errno);
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  return content;
}

// The allocation and the physical extents with their flags, as stat and
// filefrag show them.
std::string allocation(const std::string& f) {
  return shell("stat -c %b " + q(f)) + shell("filefrag -v " + q(f) + " | tail -n +2");
}

// Holes stay holes: only the data runs are read and rewritten, by the tool
// and by its small-window build (windows of 16 KiB, runs crossing their
// bounds), on every file system at hand; the allocation and the physical
// extents of the data are the same afterwards, preallocated (unwritten)
// extents stay unwritten, and the digest is sha256sum's, holes as zeros.
TEST(Keep, HolesStayHoles) {
  const off_t K = 1024, M = K * K;
  const Layout layouts[] = {
      {64 * K, {{0, 4096}, {12 * K, 8 * K}, {36 * K, 4096}}, {}},
      {70 * M + 5, {{8 * K, 3 * 64 * K}, {33 * M - 4096, 8192}, {70 * M, 5}}, {{40 * M, M}}},
      {3 * M, {}, {{M, M}}},
      {20 * K + 7, {{16 * K, 4 * K + 7}}, {{0, 8 * K}}},
  };
  TempDir tmp;
  for (Place& place : places(tmp)) {
    for (size_t i = 0; i < std::size(layouts); ++i) {
      for (bool small : {false, true}) {
        SCOPED_TRACE(place.name + ", layout " + std::to_string(i) +
                     (small ? ", small windows" : ""));
        const std::string f = place.dir + "/sparse";
        const std::string content = make_sparse(f, layouts[i], 7 * i + 1);
        const std::string before = allocation(f);
        // Read, as someone may have read it: the preallocated ranges' pages
        // are then cached zeros, which are still not data.
        ASSERT_TRUE(read_file(f) == content);
        RunOptions options;
        options.small_windows = small;
        // Without a record, whose attribute block would count in st_blocks.
        RunResult r = run_tool({"--no-record", f, "2"}, options);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, success_line(f, content.size(), 2, sha256sum_of(f)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(allocation(f), before);
        EXPECT_TRUE(read_file(f) == content);
        unlink(f.c_str());
      }
    }
  }
}

// Only the data is written: the shim's trace of a sparse file of 1 GiB
// with 1 MiB of data in three runs shows writes of those bytes alone.
TEST(Keep, OnlyTheDataOfASparseFileIsWritten) {
  TempDir tmp;
  const off_t M = off_t{1} << 20;
  const std::string f = tmp / "sparse";
  const std::string content = make_sparse(
      f,
      {1024 * M, {{0, 256 << 10}, {300 * M, 512 << 10}, {1024 * M - (256 << 10), 256 << 10}}, {}},
      3);
  RunResult r = run_tool({f}, shim_options(f, "", tmp / "log"));
  EXPECT_EQ(r.status, 0) << r.err;
  size_t written = 0, read = 0;
  std::istringstream log(read_file(tmp / "log"));
  for (std::string line; std::getline(log, line);) {
    size_t asked = 0, got = 0;
    if (sscanf(line.c_str(), "write %zu = %zu", &asked, &got) == 2) written += got;
    if (sscanf(line.c_str(), "pread %zu at %*d = %zu", &asked, &got) == 2) read += got;
  }
  EXPECT_EQ(written, size_t{1} << 20);
  EXPECT_EQ(read, size_t{3} << 20);  // the first read, its proof and the verification
}

// A sparse file on a full disk: the rewrite needs no new block, so the
// refresh succeeds and allocates nothing (before, its holes were filled
// until the disk ran full). Its times are back as they were.
TEST(Keep, SparseFileOnAFullDisk) {
  TempDir tmp;
  LoopMount m(tmp.path(), "ext4", 16);
  if (!m.ok()) GTEST_SKIP() << m.reason();
  const std::string f = m / "sparse";
  write_file(f, "data at the start");
  ASSERT_EQ(truncate(f.c_str(), off_t{32} << 20), 0);
  // Fill what is left of the file system.
  (void)system(
      ("dd if=/dev/zero of=" + q(m / "filler") + " bs=1M status=none 2>/dev/null").c_str());
  sync();
  set_old_times(f);
  const std::string before = allocation(f);
  const std::string free_before = shell("stat -f -c %a " + q(f));
  // Without a record, whose attribute block would count in st_blocks.
  RunResult r = run_tool({"--no-record", f});
  std::string expected = "data at the start";
  expected.resize(size_t{32} << 20, '\0');
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, success_line(f, expected.size(), 1, sha256sum_of_bytes(expected)));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has_old_times(f));
  EXPECT_EQ(allocation(f), before);
  EXPECT_EQ(shell("stat -f -c %a " + q(f)), free_before);
  EXPECT_TRUE(read_file(f) == expected);
}

// A write that fails for want of space, in a later window: the refresh
// stops, the file is its own bytes and has its times back.
TEST(Keep, TimesAfterANoSpaceFailureInALaterWindow) {
  TempDir tmp;
  const std::string f = tmp / "data";
  const std::string content = random_bytes(3 * SMALL_WINDOW_BYTES + 100, 5);
  write_file(f, content);
  set_old_times(f);
  // Window 3's first piece is the 9th write.
  RunOptions options = shim_options(f, "write:9:fail=ENOSPC");
  options.small_windows = true;
  RunResult r = run_tool({f}, options);
  EXPECT_EQ(r.err, P + "cannot write " + f + ": No space left on device\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has_old_times(f));
  EXPECT_TRUE(read_file(f) == content);
}

// An open for writing that is refused reads nothing first: the access time
// does not move.
TEST(Keep, TimesAfterARefusedOpen) {
  TempDir tmp;
  {
    const std::string ro = tmp / "read-only";
    write_file(ro, "read only", 0444);
    give_to_user(ro);
    set_old_times(ro);
    RunOptions user;
    user.unprivileged = true;
    RunResult r = run_tool({ro}, user);
    EXPECT_EQ(r.err, P + "cannot open " + ro + " for writing: Permission denied\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has_old_times(ro));
  }
  LoopMount m(tmp.path(), "ext4", 16);
  if (!m.ok()) GTEST_SKIP() << m.reason();
  const std::string fixed = m / "immutable";
  write_file(fixed, "immutable");
  set_old_times(fixed);
  shell("chattr +i " + q(fixed));
  RunResult r = run_tool({fixed});
  shell("chattr -i " + q(fixed));
  EXPECT_EQ(r.err, P + "cannot open " + fixed + " for writing: Operation not permitted\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has_old_times(fixed));
}

// A stop signal in the middle of a pass (sent by another process at the
// tool's second write): the piece is finished, the times and the
// capabilities are put back, and the run ends with 128 + the signal; a walk
// prints its summary first.
TEST(Keep, StopSignalsInTheMiddleOfAPass) {
  const size_t size = 2 * REFRESH_PIECE_BYTES + 10;
  TempDir tmp;
  const std::string content = random_bytes(size, 21);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    const std::string name = sigabbrev_np(signo);
    const std::string tree = tmp / ("tree-" + name);
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    const std::string f = tree + "/f";
    write_file(f, content, 0755);
    if (running_as_root()) shell("setcap cap_net_raw+ep " + q(f));
    set_old_times(f);
    const std::string before = dump(f);
    RunOptions o = shim_options(f, "write:2:exec");
    o.env.emplace_back("DUNOR_FAULT_COMMAND", "kill -" + name + " $PPID");
    const std::string stopped = P + f + " not refreshed: stopped by SIG" + name + "\n";
    RunResult r = run_tool({f, "3"}, o);
    EXPECT_EQ(r.err, stopped);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 128 + signo);
    EXPECT_EQ(dump(f), before);
    r = run_tool({tree, "3"}, o);
    EXPECT_EQ(r.err, stopped);
    EXPECT_EQ(r.out, "refreshing directory " + tree +
                         ":\nsummary: 0 files refreshed (3 passes each), 0 skipped, 1 failed\n");
    EXPECT_EQ(r.status, 128 + signo);
    EXPECT_EQ(dump(f), before);
    EXPECT_TRUE(read_file(f) == content);
  }
}

}  // namespace
}  // namespace dunor::test
