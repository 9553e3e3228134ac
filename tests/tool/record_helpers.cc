/*
 * Equips the record tests by running shell commands and reading back what the system shows, so
 * attributes are seen and planted by programs other than the tool. Values travel as raw bytes from
 * getfattr, or as hex to setfattr, and exit statuses become a marker, a bool or an exception.
 * Planting a record joins a file's real size and times with a digest of whatever content the
 * caller names, and reading one runs the same path backwards. Paths are put between single quotes
 * in the commands, so they must contain none. The mount classes do their work on construction, and
 * their destructors unmount only what was mounted.
 */
#include "tool/record_helpers.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "support/guard.h"
#include "support/sha256.h"
#include "support/support.h"

namespace dunor::test {
namespace {

// The output of a shell command and whether it exited 0.
std::pair<std::string, bool> command_output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  // Only after reading to the end: a command still writing to a full pipe would never exit, and
  // pclose waits for it.
  const int status = pclose(p);
  return {s, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

std::string hex_of(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string s;
  // Unsigned, so that a byte of 0x80 or more shifts to an index of 0 to 15: 0xba gives 11 and 10,
  // "ba".
  for (unsigned char c : bytes) {
    s += DIGITS[c >> 4];
    s += DIGITS[c & 0xF];
  }
  return s;
}

}  // namespace

Captured run_captured(const std::function<int()>& fn, uid_t uid) {
  const ChildRun child = run_in_child([&] {
    set_program_name(TOOL_NAME);
    if (uid != 0 && geteuid() == 0) {
      // Groups go first, since after setuid the process may no longer change them. A failure shows
      // up as result 250.
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(250);
    }
    const int rc = fn();
    // _exit does not flush stdio, so text still buffered would be missing from the capture.
    fflush(stdout);
    fflush(stderr);
    _exit(rc & 0xFF);
  });
  if (!WIFEXITED(child.wait_status)) throw std::runtime_error("the child died of a signal");
  const int code = WEXITSTATUS(child.wait_status);
  Captured c;
  c.out = child.out;
  c.err = child.err;
  // The child's status holds 8 bits: -1 leaves as 255 and is turned back here, so a returned 255
  // also reads as -1.
  c.result = code == 255 ? -1 : code;
  return c;
}

bool shell(const std::string& command) {
  return system(command.c_str()) == 0;
}

std::string attr_of(const std::string& path, const std::string& name) {
  auto [value, ok] = command_output("getfattr --absolute-names --only-values -n '" + name +
                                    "' -- '" + path + "' 2>/dev/null");
  // An attribute that exists but is empty gives "", which stays distinct from the marker.
  return ok ? value : "<none>";
}

void plant_attr(const std::string& path, const std::string& name, const std::string& value) {
  // An empty value is given as such; any other as hex, so that every byte
  // (a NUL, a newline) arrives as it is.
  const std::string encoded = value.empty() ? "''" : "0x" + hex_of(value);
  if (!shell("setfattr -n '" + name + "' -v " + encoded + " -- '" + path + "'"))
    throw std::runtime_error("setfattr failed on " + path);
}

// The exit status is dropped: a failed command just gives whatever it printed, often nothing.
std::string all_attrs_of(const std::string& path) {
  return command_output("getfattr --absolute-names -d -m - -e hex -- '" + path + "' 2>/dev/null")
      .first;
}

std::vector<WindowDigest> window_digests_of(const std::string& bytes, uint64_t window) {
  // As the record's layout has it: the digest of each window is the digest
  // of its blocks' digests, one after the other, blocks of a 32nd of the
  // window (the last one shorter).
  const uint64_t block = std::max<uint64_t>(window / 32, 1);
  std::vector<WindowDigest> digests;
  // For 40 bytes and windows of 16 this is 3: 0-16, 16-32 and 32-40, with blocks of 1 byte, so the
  // last list holds 8 digests.
  const uint64_t count = record_window_count(bytes.size(), window);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t start = i * window;
    // Empty input has start and end both 0: no block is read, and its one window is the digest of
    // an empty list.
    const uint64_t end = std::min<uint64_t>(start + window, bytes.size());
    std::string list;
    for (uint64_t at = start; at < end; at += block) {
      uint8_t d[SHA256_DIGEST_SIZE];
      sha256_digest(bytes.data() + at, static_cast<size_t>(std::min(block, end - at)), d);
      list.append(reinterpret_cast<const char*>(d), sizeof d);
    }
    WindowDigest w;
    sha256_digest(list.data(), list.size(), w.data());
    digests.push_back(w);
  }
  return digests;
}

// When `bytes` is not what the file holds, the record has the right size and time but another
// digest, which is how a silent change looks.
void plant_record_of(const std::string& path, const std::string& bytes, PlantedRecord form,
                     time_t refreshed, uint64_t window) {
  const struct stat st = lstat_of(path);
  char hex[SHA256_HEX_SIZE];
  sha256_hex(bytes.data(), bytes.size(), hex);
  RefreshRecord record =
      form == PlantedRecord::WINDOW_DIGESTS
          ? record_make_windows(hex, st, refreshed, window, window_digests_of(bytes, window))
          : record_make(hex, st, refreshed);
  std::string value;
  if (form == PlantedRecord::TEXT) {
    char text[RECORD_VALUE_SIZE];
    if (record_format(record, text) < 0) throw std::runtime_error("cannot format a record");
    // Copied up to the NUL, which must not be stored: the parser refuses a text record with one at
    // its end.
    value = text;
  } else {
    std::vector<uint8_t> encoded;
    if (record_encode(record, encoded) != 0) throw std::runtime_error("cannot encode a record");
    value.assign(encoded.begin(), encoded.end());
  }
  plant_attr(path, RECORD_ATTR_NAME, value);
}

bool record_of(const std::string& path, RefreshRecord* record) {
  auto [value, found] =
      command_output("getfattr --absolute-names --only-values -n '" +
                     std::string(RECORD_ATTR_NAME) + "' -- '" + path + "' 2>/dev/null");
  if (!found) return false;
  // The binary form is tried first; a value it refuses may still be a text record.
  if (record_decode(reinterpret_cast<const uint8_t*>(value.data()), value.size(), record) == 0)
    return true;
  return record_parse(value.data(), value.size(), record) == 0;
}

// The ASSERTs only return from this function, so a caller goes on after a failure unless it checks
// for one.
void damage_in_place(const std::string& path, off_t offset, size_t count) {
  // Taken before the read and the write below, which can move the times.
  const struct stat st = lstat_of(path);
  FdGuard fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  std::string bytes(count, '\0');
  // The whole range must lie inside the file; a short read stops here, before a write could extend
  // it.
  ASSERT_EQ(pread(fd.get(), bytes.data(), count, offset), static_cast<ssize_t>(count));
  for (char& c : bytes) c = static_cast<char>(~c);
  ASSERT_EQ(pwrite(fd.get(), bytes.data(), count, offset), static_cast<ssize_t>(count));
  ASSERT_EQ(fsync(fd.get()), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Last, as the write moved the modification time; left so, the file would compare as modified
  // instead of silently changed. The change time still moves.
  ASSERT_EQ(futimens(fd.get(), times), 0);
}

FileState state_of(const std::string& path) {
  FileState s{};
  if (lstat(path.c_str(), &s.st) != 0) throw std::runtime_error("cannot lstat " + path);
  // Read without moving the access time that is being watched.
  int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  s.bytes = read_fd(fd);
  close(fd);
  s.attrs = all_attrs_of(path);
  return s;
}

// EXPECT rather than ASSERT, so that one call reports all the differences.
void expect_same_state(const FileState& before, const FileState& after, bool with_atime) {
  EXPECT_EQ(after.bytes, before.bytes) << "bytes changed";
  EXPECT_EQ(after.attrs, before.attrs) << "attributes changed";
  // A new inode shows a file replaced by an equal copy, which the bytes alone would not.
  EXPECT_EQ(after.st.st_ino, before.st.st_ino);
  EXPECT_EQ(after.st.st_size, before.st.st_size);
  EXPECT_EQ(after.st.st_mode, before.st.st_mode);
  EXPECT_EQ(after.st.st_blocks, before.st.st_blocks);
  for (const auto& [name, a, b] : {std::tuple{"atime", before.st.st_atim, after.st.st_atim},
                                   std::tuple{"mtime", before.st.st_mtim, after.st.st_mtim},
                                   std::tuple{"ctime", before.st.st_ctim, after.st.st_ctim}}) {
    if (!with_atime && strcmp(name, "atime") == 0) continue;
    EXPECT_TRUE(a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec)
        << name << " moved from " << a.tv_sec << "." << a.tv_nsec << " to " << b.tv_sec << "."
        << b.tv_nsec;
  }
}

LoopImage::LoopImage(const std::string& mkfs, int mib)
    : image_(dir_ / "fs.img"), mount_point_(dir_ / "mnt") {
  if (geteuid() != 0) {
    why_ = "mounting a loop device needs root";
    return;
  }
  if (mkdir(mount_point_.c_str(), 0755) != 0 ||
      !shell("truncate -s " + std::to_string(mib) + "M '" + image_ + "'") ||
      !shell(mkfs + " '" + image_ + "' >/dev/null 2>&1")) {
    why_ = "cannot make an image with " + mkfs;
    return;
  }
  auto [said, mounted] =
      command_output("mount -o loop '" + image_ + "' '" + mount_point_ + "' 2>&1");
  if (!mounted) {
    why_ = "cannot mount an image on a loop device: " + said;
    return;
  }
  // From here the destructor has something to unmount; the earlier returns leave this false.
  mounted_ = true;
  // After the mount, so it applies to the new file system's root and not to the directory
  // underneath; other users can then enter it.
  chmod(mount_point_.c_str(), 0755);
  ok_ = true;
}

bool LoopImage::remount(bool read_only) {
  // In place: the same loop device, so that nothing races with other
  // programs for a free one.
  auto [said, ok] = command_output(std::string("mount -o remount,") + (read_only ? "ro" : "rw") +
                                   " '" + mount_point_ + "' 2>&1");
  if (!ok) ADD_FAILURE() << "remount of " << mount_point_ << " failed: " << said;
  return ok;
}

LoopImage::~LoopImage() {
  // Runs before the members are destroyed, so the image is unmounted before its directory goes.
  if (mounted_ && !shell("umount '" + mount_point_ + "'"))
    ADD_FAILURE() << "cannot unmount " << mount_point_;
}

Ramfs::Ramfs() : mount_point_(dir_ / "mnt") {
  if (geteuid() != 0) {
    why_ = "mounting ramfs needs root";
    return;
  }
  if (mkdir(mount_point_.c_str(), 0755) != 0 ||
      !shell("mount -t ramfs ramfs '" + mount_point_ + "' 2>/dev/null")) {
    why_ = "cannot mount ramfs";
    return;
  }
  ok_ = true;
}

Ramfs::~Ramfs() {
  // The mount is the constructor's last step that can fail, so ok_ also tells whether there is one
  // to undo.
  if (ok_) shell("umount '" + mount_point_ + "'");
}

}  // namespace dunor::test
