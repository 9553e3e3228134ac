// The daemon command-line parsing of read_daemon_cmdline, and the scan that
// is built on it, on arbitrary /proc/<pid>/cmdline bytes and working
// directories.
//
// The process table is a private stand-in with one process, whose cmdline
// file and cwd link come from the input. The result is compared with the
// rules applied here from scratch: at most CMDLINE_READ_LIMIT bytes count;
// words end at NULs and an empty word ends the list; the first word's
// basename must be MOUNT_DAEMON_NAME; -o, -e and -cache take the next word
// as their value, other words starting with '-' or "poly=" stand alone, and
// the first two other words are the archive and the mount point. When the
// process is a daemon, find_mount_of_archive must find it for its own
// archive argument resolved against its working directory.
//
// Input: a flag byte (bit 0: the process has a readable cwd), the cwd link
// target (length-prefixed), then the cmdline bytes.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mount.h"
#include "support/guard.h"

using namespace dunor;
using namespace dunor::fuzz;

namespace {

std::string proc_root, pid_dir;

struct Expected {
  bool daemon = false;
  std::string archive, mount_point;
};

Expected parse_reference(std::span<const uint8_t> bytes) {
  std::string buf(reinterpret_cast<const char*>(bytes.data()),
                  bytes.size() < CMDLINE_READ_LIMIT ? bytes.size() : CMDLINE_READ_LIMIT);
  std::vector<std::string> words;
  for (size_t off = 0; off < buf.size();) {
    size_t end = buf.find('\0', off);
    if (end == std::string::npos) end = buf.size();
    if (end == off) break;
    words.push_back(buf.substr(off, end - off));
    off = end + 1;
  }
  Expected e;
  if (words.size() < 2) return e;
  const size_t slash = words[0].rfind('/');
  if ((slash == std::string::npos ? words[0] : words[0].substr(slash + 1)) != MOUNT_DAEMON_NAME)
    return e;
  std::vector<std::string> positional;
  for (size_t i = 1; i < words.size() && positional.size() < 2; ++i) {
    const std::string& w = words[i];
    if (w == "-o" || w == "-e" || w == "-cache") {
      ++i;
    } else if (w[0] == '-' || w.compare(0, 5, "poly=") == 0) {
    } else {
      positional.push_back(w);
    }
  }
  if (positional.size() < 2) return e;
  e.daemon = true;
  e.archive = positional[0];
  e.mount_point = positional[1];
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  proc_root = scratch_dir() + "/proc";
  pid_dir = proc_root + "/7";
  std::string mk = "mkdir -p '" + pid_dir + "'";
  FUZZ_CHECK(std::system(mk.c_str()) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (proc_root.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  FuzzInput in(data, size);
  const uint8_t flags = in.u8();
  HeapString target(in.sized_bytes(200));
  const auto cmdline = in.bytes(CMDLINE_READ_LIMIT + 64);
  write_file(pid_dir + "/cmdline", cmdline);
  const std::string link = pid_dir + "/cwd";
  unlink(link.c_str());
  std::string cwd;
  if ((flags & 1) && target.c_str()[0] != '\0' && symlink(target.c_str(), link.c_str()) == 0)
    cwd = target.c_str();

  const Expected want = parse_reference(cmdline);
  char* archive = nullptr;
  char* point = nullptr;
  char* dir = nullptr;
  const int rc =
      mount_detail::read_daemon_cmdline_at(proc_root.c_str(), "7", &archive, &point, &dir);
  if (!want.daemon) {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(!archive && !point && !dir);
    return 0;
  }
  FUZZ_CHECK(rc == 0);
  MallocPtr<char> archive_g(archive), point_g(point), dir_g(dir);
  FUZZ_CHECK(want.archive == archive);
  FUZZ_CHECK(want.mount_point == point);
  FUZZ_CHECK(cwd == dir);

  // The scan finds the daemon for its archive as resolved in its own
  // working directory, and names its mount point resolved the same way.
  MallocPtr<char> query(path_join(archive, dir));
  char* found = nullptr;
  FUZZ_CHECK(mount_detail::find_mount_of_archive_at(proc_root.c_str(), query.get(), &found) == 1);
  MallocPtr<char> found_g(found);
  MallocPtr<char> joined(path_join(point, dir));
  MallocPtr<char> expect(canonical_path(joined.get()));
  FUZZ_CHECK(std::strcmp(found, expect.get()) == 0);
  return 0;
}
