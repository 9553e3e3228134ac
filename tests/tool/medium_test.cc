// Where a refresh does not do its job: the file-system types, the device's
// rotational flag read through sysfs (a partition followed to its disk),
// and the notes the tool prints, on real mounts where the test may make
// them (tmpfs, ramfs, a loop device whose rotational flag it sets).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "medium.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

TEST(Medium, FileSystemTypesTable) {
  const std::pair<unsigned long, const char*> cases[] = {
      {0x9123683EUL, "btrfs"}, {0x2FC12FC1UL, "zfs"},   {0xCA451A4EUL, "bcachefs"},
      {0x01021994UL, "tmpfs"}, {0x858458F6UL, "ramfs"},
  };
  for (const auto& [magic, name] : cases) {
    std::string got;
    const MediumKind kind = medium_kind_of_fs_type(static_cast<long>(magic), &got);
    EXPECT_NE(kind, MediumKind::FINE) << name;
    EXPECT_EQ(got, name);
  }
  // ext4, xfs, FUSE, overlay: nothing to say.
  for (unsigned long magic : {0xEF53UL, 0x58465342UL, 0x65735546UL, 0x794C7630UL}) {
    std::string got = "untouched";
    EXPECT_EQ(medium_kind_of_fs_type(static_cast<long>(magic), &got), MediumKind::FINE);
    EXPECT_EQ(got, "untouched");
  }
  // A magic with its top bit set comes back from statfs sign-extended.
  std::string got;
  EXPECT_EQ(medium_kind_of_fs_type(static_cast<long>(static_cast<int>(0x9123683EU)), &got),
            MediumKind::COPY_ON_WRITE);
}

// File systems shared beyond this machine, whose leases see only its own
// opens; local ones (ext4, xfs, tmpfs, btrfs, overlay) are not.
TEST(Medium, SharedFileSystemTypesTable) {
  const std::pair<unsigned long, const char*> cases[] = {
      {0x65735546UL, "fuse"},   {0x6969UL, "nfs"},      {0xFF534D42UL, "cifs"},
      {0xFE534D42UL, "smb2"},   {0x517BUL, "smb"},      {0x01021997UL, "9p"},
      {0x00C36400UL, "ceph"},   {0x6B414653UL, "afs"},  {0x5346414FUL, "afs"},
      {0x73757245UL, "coda"},   {0x01161970UL, "gfs2"}, {0x7461636FUL, "ocfs2"},
      {0x0BD00BD0UL, "lustre"},
  };
  for (const auto& [magic, name] : cases) {
    std::string got;
    EXPECT_TRUE(medium_shared_fs_type(static_cast<long>(magic), &got)) << name;
    EXPECT_EQ(got, name);
  }
  for (unsigned long magic : {0xEF53UL, 0x58465342UL, 0x01021994UL, 0x9123683EUL, 0x794C7630UL}) {
    std::string got = "untouched";
    EXPECT_FALSE(medium_shared_fs_type(static_cast<long>(magic), &got)) << std::hex << magic;
    EXPECT_EQ(got, "untouched");
  }
  // Sign-extended as statfs gives it.
  std::string got;
  EXPECT_TRUE(medium_shared_fs_type(static_cast<long>(static_cast<int>(0xFF534D42U)), &got));
  EXPECT_EQ(got, "cifs");
}

// A sysfs of the test's own: a disk with a partition, a disk with a
// garbled flag, a device without a queue.
TEST(Medium, RotationalThroughSysfs) {
  TempDir sys;
  const std::string disks = sys / "devices/virtual/block";
  ASSERT_EQ(system(("mkdir -p " + disks + "/sda/sda1 " + disks + "/sda/queue " + disks +
                    "/odd/queue " + disks + "/bare " + sys.path() + "/dev/block")
                       .c_str()),
            0);
  write_file(disks + "/sda/queue/rotational", "0\n");
  write_file(disks + "/sda/sda1/partition", "1\n");
  write_file(disks + "/odd/queue/rotational", "x\n");
  ASSERT_EQ(symlink((disks + "/sda").c_str(), (sys / "dev/block/8:0").c_str()), 0);
  ASSERT_EQ(symlink("../../devices/virtual/block/sda/sda1", (sys / "dev/block/8:1").c_str()), 0);
  ASSERT_EQ(symlink((disks + "/odd").c_str(), (sys / "dev/block/9:0").c_str()), 0);
  ASSERT_EQ(symlink((disks + "/bare").c_str(), (sys / "dev/block/9:1").c_str()), 0);
  struct Case {
    dev_t dev;
    int rotational;
    const char* name;
  };
  const Case cases[] = {
      {makedev(8, 0), 0, "sda"}, {makedev(8, 1), 0, "sda"}, {makedev(9, 0), -1, ""},
      {makedev(9, 1), -1, ""},   {makedev(7, 7), -1, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    EXPECT_EQ(medium_detail::rotational_at(sys.path().c_str(), c.dev, &name), c.rotational)
        << major(c.dev) << ":" << minor(c.dev);
    EXPECT_EQ(name, c.name);
  }
  write_file(disks + "/sda/queue/rotational", "1\n");
  std::string name;
  EXPECT_EQ(medium_detail::rotational_at(sys.path().c_str(), makedev(8, 1), &name), 1);
  EXPECT_EQ(name, "sda");
}

TEST(Medium, NoteTexts) {
  EXPECT_EQ(medium_note("a/b", {MediumKind::FINE, "", ""}), "");
  EXPECT_EQ(medium_note("a/b", {MediumKind::COPY_ON_WRITE, "btrfs", ""}),
            "note: a/b is on a copy-on-write file system (btrfs); the rewrite goes to new blocks "
            "and the old sectors stay as they were\n");
  EXPECT_EQ(medium_note("x\ny", {MediumKind::NO_DISK, "tmpfs", ""}),
            "note: x\\ny is on a file system without a disk (tmpfs); there is no medium to "
            "refresh\n");
  EXPECT_EQ(medium_note("f", {MediumKind::NOT_ROTATIONAL, "nvme0n1", ""}),
            "note: f is on a device that is not rotational (nvme0n1); the rewrite wears it and "
            "refreshes nothing\n");
  const std::string shared =
      "note: m/f\\tg is on a file system shared beyond this machine (nfs); its lease keeps out "
      "only this machine's processes\n";
  EXPECT_EQ(medium_note("m/f\tg", {MediumKind::FINE, "", "nfs"}), shared);
  // A medium's note comes first, then the shared file system's.
  EXPECT_EQ(medium_note("m/f\tg", {MediumKind::NOT_ROTATIONAL, "sdb", "nfs"}),
            "note: m/f\\tg is on a device that is not rotational (sdb); the rewrite wears it and "
            "refreshes nothing\n" +
                shared);
}

// A mount of the test's own below a temporary directory, undone at the end.
class Mounted {
 public:
  Mounted(const std::string& source, const std::string& point, const char* type) : point_(point) {
    mkdir(point.c_str(), 0755);
    ok_ = mount(source.c_str(), point.c_str(), type, 0, nullptr) == 0;
  }
  ~Mounted() {
    if (ok_) umount2(point_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string point_;
  bool ok_;
};

TEST(Medium, FileSystemsWithoutADiskGetTheNote) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to mount";
  for (const char* type : {"tmpfs", "ramfs"}) {
    TempDir dir;
    Mounted m(type, dir / "m", type);
    if (!m.ok()) GTEST_SKIP() << "cannot mount " << type << " here";
    const std::string f = dir / "m/f";
    write_file(f, "in memory");
    // Where the file system grants no write lease, the refresh says so too.
    std::string lease_note;
    const int fd = open(f.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
      lease_note = "note: no write lease on " + f + " (" + strerror(errno) +
                   "); other processes are not kept out while it is rewritten, only detected\n";
    }
    close(fd);
    // Such a file is refreshed only when the run says it may go without.
    RunResult r = run_tool(lease_note.empty() ? std::vector<std::string>{f}
                                              : std::vector<std::string>{"--without-lease", f});
    EXPECT_EQ(r.out, success_line(f, 9, 1, sha256sum_of(f))) << type;
    // ramfs keeps no user extended attributes, and so no records.
    const std::string record_note =
        std::string(type) == "ramfs"
            ? "note: " + f +
                  " is on a file system without user extended attributes; no records are read "
                  "or written there\n"
            : "";
    EXPECT_EQ(r.err, "note: " + f + " is on a file system without a disk (" + type +
                         "); there is no medium to refresh\n" + lease_note + record_note)
        << type;
    EXPECT_EQ(r.status, 0) << type;
    EXPECT_EQ(read_file(f), "in memory");
  }
}

std::string run_shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An ext4 image on a loop device: the medium is the disk that holds the
// image, so the note is the one a file beside the image gets, whatever the
// loop device's own flag says (the test sets it both ways).
TEST(Medium, LoopDeviceIsJudgedByTheDiskOfItsImage) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for a loop device";
  TempDir dir;
  const std::string image = dir / "ext4.img";
  write_file(image, "");
  ASSERT_EQ(truncate(image.c_str(), 32 << 20), 0);
  if (system(("mkfs.ext4 -q -F " + image + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no mkfs.ext4";
  const std::string loop = run_shell("losetup --find --show " + image + " 2>/dev/null");
  if (loop.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no loop device";
  struct Detach {
    std::string dev;
    ~Detach() { (void)!system(("losetup -d " + dev).c_str()); }
  } detach{loop};
  const std::string name = loop.substr(5);
  const std::string flag = "/sys/block/" + name + "/queue/rotational";
  {
    Mounted m(loop, dir / "m", "ext4");
    ASSERT_TRUE(m.ok());
    const std::string f = dir / "m/f";
    const std::string beside = dir / "beside";
    write_file(f, "on a loop device");
    write_file(beside, "beside its image");
    RunResult direct = run_tool({beside, "2"});
    ASSERT_EQ(direct.status, 0);
    std::string want = direct.err;
    if (const size_t at = want.find(beside); at != std::string::npos)
      want.replace(at, beside.size(), f);
    for (const char* rotational : {"1", "0"}) {
      std::ofstream(flag) << rotational;
      if (run_shell("cat " + flag) != rotational) GTEST_SKIP() << flag << " cannot be set";
      RunResult r = run_tool({f, "2"});
      EXPECT_EQ(r.out, success_line(f, 16, 2, sha256sum_of(f))) << rotational;
      EXPECT_EQ(r.err, want) << rotational;
      EXPECT_EQ(r.status, 0);
    }
  }
}

// A tmpfs at a/ holding files 1 and 2 and a ramfs at b/ holding file 3.
class TwoFileSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount";
    a_.emplace("tmpfs", dir / "a", "tmpfs");
    b_.emplace("ramfs", dir / "b", "ramfs");
    if (!a_->ok() || !b_->ok()) GTEST_SKIP() << "cannot mount tmpfs and ramfs here";
    write_file(dir / "a/1", "1");
    write_file(dir / "a/2", "2");
    write_file(dir / "b/3", "3");
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
  }
  TempDir dir;

 private:
  std::optional<Mounted> a_, b_;
};

// A walk notes each file system once: two files on one, a third on another.
TEST_F(TwoFileSystems, NotesOncePerFileSystem) {
  MediumNotes notes;
  std::string said;
  for (const char* f : {"a/1", "a/2", "b/3", "a/1"}) {
    const std::string path = dir / f;
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    said += notes.note_for(path.c_str(), lstat_of(path), fd);
    close(fd);
  }
  EXPECT_EQ(said, "note: " + (dir / "a/1") +
                      " is on a file system without a disk (tmpfs); there is no medium to refresh\n"
                      "note: " +
                      (dir / "b/3") +
                      " is on a file system without a disk (ramfs); there is no medium to "
                      "refresh\n");
}

// The same through the built tool's walk: one note per file system, before
// the first file met on it, whatever the order the directories yield.
TEST_F(TwoFileSystems, AWalkNotesEachFileSystemOnce) {
  // ramfs grants no lease: its file is refreshed with the checks alone.
  RunResult r = run_tool({"--without-lease", dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" is on a file system without a disk (tmpfs); there is no medium to refresh\n"),
            1u)
      << r.err;
  EXPECT_EQ(count("note: " + (dir / "b/3") +
                  " is on a file system without a disk (ramfs); there is no medium to refresh\n"),
            1u)
      << r.err;
  const bool first_is_1 = r.err.find("note: " + (dir / "a/1") + " is on") != std::string::npos;
  const bool first_is_2 = r.err.find("note: " + (dir / "a/2") + " is on") != std::string::npos;
  EXPECT_NE(first_is_1, first_is_2) << r.err;  // the note names the first file of tmpfs only
  // ramfs keeps no records: its file is left without one.
  EXPECT_NE(r.out.find("summary: 3 files refreshed (1 pass each), 0 skipped, 0 failed, 1 without a "
                       "record\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace dunor::test
