// Test equipment for the record and the check: a function of the tool run
// in a child process with its output captured (optionally as another user),
// extended attributes read and planted with the attr package's programs
// (independent of the code under test), the whole visible state of a file,
// and real mounts (ext4 and xfs images on a loop device, ramfs) for the cases
// that depend on the file system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "record.h"
#include "tool/tool_helpers.h"

namespace dunor::test {

struct Captured {
  std::string out;
  std::string err;
  int result = 0;  // what the function returned (-1 .. 254)
};

// Runs `fn` in a forked child with standard output and error captured, as
// user and group `uid` when it is not 0 and the test runs as root. The
// program name is TOOL_NAME there, as in the tool.
Captured run_captured(const std::function<int()>& fn, uid_t uid = 0);

// A file's extended attribute `name` as getfattr reads it (its raw bytes),
// or "<none>" when the file has none by that name.
std::string attr_of(const std::string& path, const std::string& name);
// Plants `value` (any bytes) as attribute `name` of `path` with setfattr.
void plant_attr(const std::string& path, const std::string& name, const std::string& value);
// Every extended attribute of every namespace, names and values, as
// getfattr dumps them.
std::string all_attrs_of(const std::string& path);

// The forms of record a test plants: the text form of earlier releases
// (version 1), and the binary form with the whole digest only or with each
// window's digest too.
enum class PlantedRecord { TEXT, WHOLE_DIGEST, WINDOW_DIGESTS };

// The digest of each window of `window` bytes of `bytes` as a record keeps
// it (one window when they fit one; one of nothing when empty), computed
// here from the record's layout.
std::vector<WindowDigest> window_digests_of(const std::string& bytes, uint64_t window);

// Plants the record a verified refresh of `path` as it is now (its size and
// modification time) would have left, saying that its content is `bytes`
// and that it was refreshed at `refreshed`, in the form `form` (windows of
// `window` bytes for WINDOW_DIGESTS). Encoded with the tool's own record
// functions, planted with setfattr.
void plant_record_of(const std::string& path, const std::string& bytes, PlantedRecord form,
                     time_t refreshed, uint64_t window = 0);

// The record `path` holds, read with getfattr and decoded with the tool's
// own record functions (either form): false when it has none, or one that
// is no record.
bool record_of(const std::string& path, RefreshRecord* record);

// Damage as a failing disk does it: `count` bytes from `offset` inverted
// in place, the access and modification times put back.
void damage_in_place(const std::string& path, off_t offset, size_t count = 1);

// Everything a check must leave as it was.
struct FileState {
  std::string bytes;
  std::string attrs;
  struct stat st;
};
FileState state_of(const std::string& path);
// Adds a failure for every part of the state that differs (the access time
// only when `with_atime`).
void expect_same_state(const FileState& before, const FileState& after, bool with_atime = true);

// Runs a shell command; false when it exits other than 0.
bool shell(const std::string& command);

// A file system image of `mib` MiB made by `mkfs` (a command to which the
// image's name is appended) and mounted on a loop device at mount_point();
// unmounted and removed with its directory. Needs root: ok() is false (and
// why() says why) when it cannot be made.
class LoopImage {
 public:
  LoopImage(const std::string& mkfs, int mib);
  ~LoopImage();
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& mount_point() const { return mount_point_; }
  std::string operator/(const std::string& name) const { return mount_point_ + "/" + name; }
  // Mounts it again in place, read-only or read-write. Returns false (and
  // adds a failure that says why) when that fails.
  bool remount(bool read_only);

 private:
  TempDir dir_;
  std::string image_;
  std::string mount_point_;
  bool ok_ = false;
  bool mounted_ = false;
  std::string why_;
};

// An ext4 file system as mkfs.ext4 makes it for `mib` MiB (1 KiB blocks at
// the default 16), with `options` given to mkfs.ext4 besides ("-I 256 -b
// 4096" for the inodes and blocks of a disk-sized one).
class LoopExt4 : public LoopImage {
 public:
  explicit LoopExt4(int mib = 16, const std::string& options = "")
      : LoopImage("mkfs.ext4 -q -F " + options, mib) {}
};

// An xfs file system as mkfs.xfs makes it (300 MiB at least).
class LoopXfs : public LoopImage {
 public:
  explicit LoopXfs(int mib = 320) : LoopImage("mkfs.xfs -q -f", mib) {}
};

// A ramfs, which keeps no user extended attributes, mounted at
// mount_point(). Needs root, as LoopImage.
class Ramfs {
 public:
  Ramfs();
  ~Ramfs();
  Ramfs(const Ramfs&) = delete;
  Ramfs& operator=(const Ramfs&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::string operator/(const std::string& name) const { return mount_point_ + "/" + name; }

 private:
  TempDir dir_;
  std::string mount_point_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace dunor::test
