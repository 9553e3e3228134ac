// The mount-table line handling of lookup_mount, and unescape_mount_field,
// on arbitrary table bytes.
//
// The table is handed over as a file; the process table is a private
// stand-in holding one daemon, which serves /srv/fz.dunor at /mnt/fz. The
// result is compared with the table rules applied here from scratch: a line
// runs to its newline or the end of the table; the mount point and the type
// are the texts between its first three spaces, octal escapes decoded; among
// the mount points of type MOUNT_FS_TYPE the longest that holds the path on
// a component boundary wins (the first among equals); and the mount counts
// only when the daemon serves it.
//
// Input: the path to look up (length-prefixed), then the table.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mount.h"
#include "support/guard.h"

using namespace dunor;
using namespace dunor::fuzz;

namespace {

std::string proc_root, mounts_path;
const char DAEMON_CMDLINE[] = "/usr/bin/dunor_mount\0-o\0ro\0/srv/fz.dunor\0/mnt/fz\0";

std::string unescape_reference(const uint8_t* f, size_t n) {
  std::string out;
  auto octal = [](uint8_t c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < n;) {
    if (f[i] == '\\' && n - i >= 4 && octal(f[i + 1]) && octal(f[i + 2]) && octal(f[i + 3])) {
      out.push_back(static_cast<char>(
          (64 * (f[i + 1] - '0') + 8 * (f[i + 2] - '0') + (f[i + 3] - '0')) & 0xFF));
      i += 4;
    } else {
      out.push_back(static_cast<char>(f[i++]));
    }
  }
  return out;
}

// unescape_mount_field on an exact-size copy of the range, held to the
// reference byte for byte (inner NULs included) and NUL-terminated.
std::string unescape_checked(const uint8_t* f, size_t n) {
  HeapBytes field(std::span<const uint8_t>(f, n));
  MallocPtr<char> got(unescape_mount_field(reinterpret_cast<const char*>(field.data()), n));
  const std::string want = unescape_reference(f, n);
  FUZZ_CHECK(std::memcmp(got.get(), want.data(), want.size()) == 0);
  FUZZ_CHECK(got.get()[want.size()] == '\0');
  return want;
}

std::string c_string(const std::string& s) {
  return std::string(s.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  proc_root = scratch_dir() + "/proc";
  const std::string pid = proc_root + "/1";
  std::string mk = "mkdir -p '" + pid + "'";
  FUZZ_CHECK(std::system(mk.c_str()) == 0);
  write_file(pid + "/cmdline",
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(DAEMON_CMDLINE),
                                      sizeof DAEMON_CMDLINE - 1));
  mounts_path = scratch_dir() + "/mounts";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (proc_root.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  FuzzInput in(data, size);
  HeapString path(in.sized_bytes(512));
  const auto table = in.rest();
  write_file(mounts_path, table);

  // The table as the rules read it.
  std::vector<std::string> candidates;
  for (size_t start = 0; start < table.size();) {
    size_t end = start;
    while (end < table.size() && table[end] != '\n') ++end;
    const size_t len = (end < table.size() ? end + 1 : end) - start;
    const uint8_t* line = table.data() + start;
    size_t sp[3], found = 0;
    for (size_t i = 0; i < len && found < 3; ++i)
      if (line[i] == ' ') sp[found++] = i;
    if (found == 3) {
      const std::string point = unescape_checked(line + sp[0] + 1, sp[1] - sp[0] - 1);
      const std::string type = unescape_checked(line + sp[1] + 1, sp[2] - sp[1] - 1);
      if (c_string(type) == MOUNT_FS_TYPE) candidates.push_back(c_string(point));
    }
    start += len;
  }
  unescape_checked(table.data(), table.size());

  MallocPtr<char> want(canonical_path(path.c_str()));
  const std::string w = want.get();
  const std::string* best = nullptr;
  for (const std::string& cand : candidates) {
    if (w.compare(0, cand.size(), cand) != 0 || w.size() < cand.size()) continue;
    if (w.size() > cand.size() && w[cand.size()] != '/') continue;
    if (!best || cand.size() > best->size()) best = &cand;
  }
  bool served = false;
  if (best) {
    MallocPtr<char> a(canonical_path(best->c_str())), b(canonical_path("/mnt/fz"));
    served = std::strcmp(a.get(), b.get()) == 0;
  }

  char* archive = nullptr;
  char* point = nullptr;
  char* rest = nullptr;
  const int rc = mount_detail::lookup_mount_at(mounts_path.c_str(), proc_root.c_str(), path.c_str(),
                                               &archive, &point, &rest);
  if (!served) {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(!archive && !point && !rest);
    return 0;
  }
  FUZZ_CHECK(rc == 0);
  MallocPtr<char> archive_g(archive), point_g(point), rest_g(rest);
  MallocPtr<char> served_archive(canonical_path("/srv/fz.dunor"));
  FUZZ_CHECK(std::strcmp(archive, served_archive.get()) == 0);
  FUZZ_CHECK(*best == point);
  std::string r = w.substr(best->size());
  if (!r.empty() && r[0] == '/') r.erase(0, 1);
  FUZZ_CHECK(r == rest);
  return 0;
}
