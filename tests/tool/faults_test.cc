// Faults of the disk and of other processes, met by real runs of the tool
// under the project's fault shim: each case checks the message, the status
// and the bytes the file is left holding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "refresh.h"
#include "tool/record_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

// Replaces every "{P}" (the path), "{B}" (digest before) and "{A}" (digest
// after) in `text`.
std::string fill(std::string text, const std::string& path, const std::string& before,
                 const std::string& after) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{P}", path}, {"{B}", before}, {"{A}", after}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 3, value);
  }
  return text;
}

std::string poked(std::string s, size_t offset) {
  s[offset] = static_cast<char>(s[offset] ^ 0xFF);
  return s;
}

const std::string NO_LEASE = "note: no write lease on {P} (";
const std::string NO_LEASE_END =
    "); other processes are not kept out while it is rewritten, only detected\n";
// Without --without-lease, a file that cannot be leased is refused.
std::string lease_refused(const std::string& reason) {
  return P + "no write lease on {P} (" + reason +
         "); not refreshed, since another process's write during a pass would be lost: run as "
         "the file's owner or with CAP_LEASE, or give --without-lease\n";
}
// A case run with --without-lease.
constexpr bool WITHOUT_LEASE = true;

constexpr size_t SIZE = 1000;
const std::string OK = "ok";  // the success line, filled in by the test

struct FaultCase {
  const char* name;
  int passes;
  const char* rules;
  std::string err;  // "{P}" etc. as in fill(); empty: no diagnostic
  int status;
  std::function<std::string(const std::string&)> final_bytes;  // from the original
  bool without_lease = false;                                  // run with --without-lease
};

std::string same(const std::string& s) {
  return s;
}

const std::vector<FaultCase>& fault_cases() {
  static const std::vector<FaultCase> cases = {
      // Interrupted and short calls are carried on.
      {"short write continues at the new offset", 1, "write:1:short=100", "", 0, same},
      {"short writes in every pass", 3, "write:1:short=1,write:3:short=999,write:5:short=500", "",
       0, same},
      {"read interrupted", 1, "read:1:fail=EINTR", "", 0, same},
      {"short read continues", 1, "read:1:short=10", "", 0, same},
      {"write interrupted", 2, "write:2:fail=EINTR", "", 0, same},
      {"seek interrupted", 1, "lseek:1:fail=EINTR", "", 0, same},
      {"second read interrupted", 1, "read:2:fail=EINTR", "", 0, same},
      {"verification read interrupted", 1, "read:3:fail=EINTR", "", 0, same},
      {"times cannot be restored", 1, "futimens:1:fail=EPERM,futimens:2:fail=EPERM", "", 0, same},
      {"cache advice refused", 1, "fadvise:1:fail=EINVAL,fadvise:2:fail=EINVAL", "", 0, same},
      // The disk fails.
      {"read fails", 1, "read:1:fail=EIO", P + "cannot read {P}: Input/output error\n", 2, same},
      {"write fails", 1, "write:1:fail=ENOSPC", P + "cannot write {P}: No space left on device\n",
       2, same},
      {"write after a short one fails", 1, "write:1:short=10,write:2:fail=EIO",
       P + "cannot write {P}: Input/output error\n", 2, same},
      {"write returns zero", 1, "write:1:zero", P + "cannot write {P}: Input/output error\n", 2,
       same},
      {"seek fails", 1, "lseek:2:fail=EIO,write:1:short=3",
       P + "cannot write {P}: Input/output error\n", 2, same},
      {"open for writing fails", 2, "open:1:fail=EROFS",
       P + "cannot open {P} for writing: Read-only file system\n", 2, same},
      {"open fails for reading too", 1, "open:1:fail=EACCES,open:2:fail=EACCES",
       P + "cannot open {P}: Permission denied\n", 2, same},
      {"fsync fails in pass 2", 2, "fsync:3:fail=EIO",
       P + "fsync failed on {P}: Input/output error\n", 2, same},
      {"close fails", 1, "close:2:fail=EIO", P + "close failed on {P}: Input/output error\n", 2,
       same},
      {"look fails", 1, "look:1:fail=EIO", P + "cannot stat {P}: Input/output error\n", 2, same},
      {"look cannot be stat'ed", 1, "fstat:1:fail=EIO", P + "cannot stat {P}: Input/output error\n",
       2, same},
      {"negative size", 1, "fstat:1:negative", P + "{P} has a negative size; refusing\n", 2, same},
      {"negative size after a pass", 1, "stat:3:negative",
       P + "{P} changed size during refresh; refusing\n", 2, same},
      {"stat after a pass fails", 1, "stat:3:fail=EIO", P + "cannot stat {P}: Input/output error\n",
       2, same},
      {"descriptor cannot be stat'ed before a pass", 1, "fstat:4:fail=EIO",
       P + "cannot stat {P}: Input/output error\n", 2, same},
      {"second read fails", 1, "read:2:fail=EIO", P + "cannot read {P}: Input/output error\n", 2,
       same},
      {"re-read fails", 1, "read:3:fail=EIO", P + "cannot re-read {P}: Input/output error\n", 2,
       same},
      {"search for data fails", 1, "seekdata:1:fail=EIO",
       P + "cannot read {P}: Input/output error\n", 2, same},
      {"search for data fails in the re-read", 1, "seekdata:3:fail=EIO",
       P + "cannot re-read {P}: Input/output error\n", 2, same},
      {"search for data interrupted", 1, "seekdata:1:fail=EINTR,seekdata:4:fail=EINTR", "", 0,
       same},
      {"file system without a search for data", 2, "seekdata:1:fail=EINVAL,seekdata:3:fail=EINVAL",
       "", 0, same},
      // The lease: refused where another process has the file open; where
      // none can be had, refused before anything is read, unless
      // --without-lease asks for a note and the checks alone.
      {"open in another process", 1, "fcntl:1:fail=EAGAIN",
       P + "{P} is open in another process; not refreshed\n", 2, same},
      {"no lease on this file system, refused", 1, "fcntl:1:fail=EINVAL",
       lease_refused("Invalid argument"), 2, same},
      {"no lease for this user, refused", 3, "fcntl:1:fail=EACCES",
       lease_refused("Permission denied"), 2, same},
      {"no lease on this file system, --without-lease", 2, "fcntl:1:fail=EINVAL",
       NO_LEASE + "Invalid argument" + NO_LEASE_END, 0, same, WITHOUT_LEASE},
      // Another process changes the size.
      {"shrinks between stat and read", 1, "open:1:shrink=400",
       P + "{P} changed size while reading (400 of 1000 bytes); refusing to refresh a moving "
           "target\n",
       2, [](const std::string& s) { return s.substr(0, 400); }},
      {"grows between stat and read", 1, "open:1:grow=24",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return s + std::string(24, 'G'); }},
      {"grows during pass 1", 1, "fsync:2:grow=5",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return s + "GGGGG"; }},
      {"grows during pass 1, no lease", 1, "fcntl:1:fail=EINVAL,fsync:2:grow=5",
       NO_LEASE + "Invalid argument" + NO_LEASE_END + P +
           "{P} changed size during refresh; refusing\n",
       2, [](const std::string& s) { return s + "GGGGG"; }, WITHOUT_LEASE},
      {"shrinks after pass 1 of 2", 2, "fadvise:3:shrink=10@after",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return s.substr(0, 10); }},
      {"shrinks between two pieces of a write", 1,
       "fcntl:1:fail=EINVAL,write:1:short=10,"
       "fstat:6:shrink=500",
       NO_LEASE + "Invalid argument" + NO_LEASE_END + P +
           "{P} changed size during refresh; refusing\n",
       2, [](const std::string& s) { return s.substr(0, 500); }, WITHOUT_LEASE},
      {"shrinks before verification", 1, "stat:4:shrink=500",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return s.substr(0, 500); }},
      {"shrinks before verification, no lease", 1, "fcntl:1:fail=EINVAL,stat:4:shrink=500",
       NO_LEASE + "Invalid argument" + NO_LEASE_END + P +
           "{P} changed size during verification; refusing\n",
       2, [](const std::string& s) { return s.substr(0, 500); }, WITHOUT_LEASE},
      // Another process writes, truncates or opens the file: its lease
      // breaks, the refresh stops, and the other process's work lands.
      {"written during pass 1 of 1", 1, "write:1:short=100,lseek:2:poke=500",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return poked(s, 500); }},
      {"written during pass 1 of 3", 3, "write:1:short=100,lseek:2:poke=0",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return poked(s, 0); }},
      {"truncated during pass 1 of 1", 1, "write:1:short=100,lseek:2:shrink=0",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string&) { return std::string(); }},
      {"truncated during pass 1 of 3", 3, "write:1:short=100,lseek:2:shrink=0",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string&) { return std::string(); }},
      {"opened for writing during pass 2 of 3", 3, "lseek:2:openw",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2, same},
      {"written before the verification read", 1, "seekdata:3:poke=17",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return poked(s, 17); }},
      {"content changed before the verification read, no lease", 1,
       "fcntl:1:fail=EINVAL,seekdata:3:poke=17",
       NO_LEASE + "Invalid argument" + NO_LEASE_END + P +
           "{P} CONTENT CHANGED during refresh!\n  sha256 before: {B}\n  sha256 after:  {A}\n",
       2, [](const std::string& s) { return poked(s, 17); }, WITHOUT_LEASE},
      {"written between the read and pass 1", 1, "fstat:4:poke=3",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return poked(s, 3); }},
      {"written between the read and pass 1, no lease", 1, "fcntl:1:fail=EINVAL,fstat:4:poke=3",
       NO_LEASE + "Invalid argument" + NO_LEASE_END + P +
           "{P} was modified by another process; refusing to overwrite it\n",
       2, [](const std::string& s) { return poked(s, 3); }, WITHOUT_LEASE},
      {"written between pass 1 and pass 2", 3, "fadvise:3:poke=999@after",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return poked(s, 999); }},
      {"written into the part already read", 1, "read:1:poke=0@after",
       P + "{P} was modified by another process; refusing to overwrite it\n", 2,
       [](const std::string& s) { return poked(s, 0); }},
      {"written into the part already read, no lease", 1, "fcntl:1:fail=EINVAL,read:1:poke=0@after",
       NO_LEASE + "Invalid argument" + NO_LEASE_END + P +
           "{P} was modified by another process; refusing to overwrite it\n",
       2, [](const std::string& s) { return poked(s, 0); }, WITHOUT_LEASE},
      // The copy's read of the file breaks the lease as a reader does: the
      // refresh stops before the file is replaced.
      {"replaced by a copy before pass 1", 1, "fstat:4:replace",
       P + "{P} was opened by another process during its refresh; not refreshed (nothing of it "
           "was lost)\n",
       2, same},
      {"replaced by a copy during pass 1", 1, "fcntl:1:fail=EINVAL,write:1:replace@after",
       NO_LEASE + "Invalid argument" + NO_LEASE_END + P +
           "{P} was removed or renamed during its refresh; not refreshed\n",
       2, same, WITHOUT_LEASE},
      {"renamed over after the last pass", 1, "fcntl:1:fail=EINVAL,fadvise:3:replace@after",
       NO_LEASE + "Invalid argument" + NO_LEASE_END + P +
           "{P} was removed or renamed during its refresh; not refreshed\n",
       2, same, WITHOUT_LEASE},
  };
  return cases;
}

class Faults : public testing::TestWithParam<size_t> {};

TEST_P(Faults, MessageStatusAndFinalBytes) {
  const FaultCase& c = fault_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string f = dir / "data";
  const std::string original = random_bytes(SIZE, 4242 + GetParam());
  write_file(f, original);
  set_old_times(f);
  std::vector<std::string> args = {f, std::to_string(c.passes)};
  if (c.without_lease) args.insert(args.begin(), "--without-lease");
  RunResult r = run_tool(args, shim_options(f, c.rules));
  const struct stat after_run = lstat_of(f);  // before this test's own read moves the atime
  const std::string final_bytes = read_file(f);
  const std::string before = sha256sum_of_bytes(original);
  const std::string after = sha256sum_of_bytes(final_bytes.substr(0, SIZE));
  EXPECT_EQ(r.err, fill(c.err, f, before, after));
  EXPECT_EQ(r.out, c.status == 0 ? success_line(f, SIZE, c.passes, before) : "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(final_bytes, c.final_bytes(original));
  // The times are put back on every way out; where another process changed
  // the file, its modification time is that process's trace and stays. (A
  // file put in its place by another process has that process's times.)
  const std::string rules = c.rules;
  if (rules.find("futimens") != std::string::npos || rules.find("replace") != std::string::npos)
    return;
  if (final_bytes == original) {
    EXPECT_EQ(after_run.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(after_run.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(after_run.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(after_run.st_atim.tv_nsec, 123456789);
  } else {
    EXPECT_GT(after_run.st_mtim.tv_sec, 1100000000);
  }
}

// A case's name as a test name: letters and digits, the rest '_'.
std::string test_name(std::string name) {
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Shim, Faults, testing::Range<size_t>(0, fault_cases().size()),
                         [](const testing::TestParamInfo<size_t>& param_info) {
                           return test_name(fault_cases()[param_info.param].name);
                         });

// The same faults against files of several windows, met in a later window
// and at window bounds, run by the small-window build of the tool (windows
// of SMALL_WINDOW_BYTES, pieces of SMALL_PIECE_BYTES), and against a sparse
// file whose data runs cross a window's bound.
enum class Shape { WINDOWS, SPARSE };

// WINDOWS: three whole windows and 100 bytes, four pieces a window.
constexpr size_t WIN = SMALL_WINDOW_BYTES;
constexpr size_t WINDOWS_SIZE = 3 * WIN + 100;
// SPARSE: 64 KiB holding data at [0, 4K), [12K, 20K) and [36K, 40K); the
// windows are [0, 16K) with two runs, [16K, 32K) with one, [32K, 48K) with
// one, then a hole to the end.
constexpr size_t SPARSE_SIZE = 64 << 10;
const std::vector<std::pair<size_t, size_t>> SPARSE_RUNS = {
    {0, 4 << 10}, {12 << 10, 8 << 10}, {36 << 10, 4 << 10}};

struct WindowCase {
  const char* name;
  Shape shape;
  int passes;
  const char* rules;
  std::string err;
  int status;
  std::function<std::string(const std::string&)> final_bytes;
  bool without_lease = false;  // run with --without-lease
};

std::string cut(const std::string& s, size_t size) {
  return s.substr(0, size);
}

const std::vector<WindowCase>& window_cases() {
  const std::string modified =
      P + "{P} was modified by another process; refusing to overwrite it\n";
  const std::string vanished = P + "{P} was removed or renamed during its refresh; not refreshed\n";
  const std::string no_lease = NO_LEASE + "Invalid argument" + NO_LEASE_END;
  const Shape W = Shape::WINDOWS, S = Shape::SPARSE;
  static const std::vector<WindowCase> cases = {
      // No lease: refused before anything is read, whatever the shape.
      {"no lease, refused", W, 3, "fcntl:1:fail=EACCES", lease_refused("Permission denied"), 2,
       same},
      {"sparse: no lease, refused", S, 3, "fcntl:1:fail=EINVAL", lease_refused("Invalid argument"),
       2, same},
      // Carried on: interrupted and short calls in later windows and at bounds.
      {"short write in window 3", W, 1, "write:9:short=100", "", 0, same},
      {"short writes in every window and pass", W, 2,
       "write:1:short=1,write:7:short=999,write:14:short=4095,write:30:short=7", "", 0, same},
      {"read interrupted at window 2's first piece", W, 1, "read:9:fail=EINTR", "", 0, same},
      {"second read interrupted at window 2's first piece", W, 1, "read:13:fail=EINTR", "", 0,
       same},
      {"short read at window 1's last piece", W, 1, "read:4:short=10", "", 0, same},
      {"write interrupted in the last window", W, 2, "write:25:fail=EINTR", "", 0, same},
      {"seek interrupted at window 2's first piece", W, 1, "lseek:5:fail=EINTR", "", 0, same},
      {"search for data interrupted at window 3", W, 1, "seekdata:5:fail=EINTR", "", 0, same},
      {"verification read interrupted at its last piece", W, 1, "read:39:fail=EINTR", "", 0, same},
      // The disk fails in a later window.
      {"read fails in window 3", W, 1, "read:17:fail=EIO",
       P + "cannot read {P}: Input/output error\n", 2, same},
      {"second read fails in window 2", W, 1, "read:14:fail=EIO",
       P + "cannot read {P}: Input/output error\n", 2, same},
      {"write fails at window 2's first piece", W, 1, "write:5:fail=ENOSPC",
       P + "cannot write {P}: No space left on device\n", 2, same},
      {"write returns zero at window 3's last piece", W, 1, "write:12:zero",
       P + "cannot write {P}: Input/output error\n", 2, same},
      {"fsync fails after window 2's pass 2", W, 2, "fsync:5:fail=EIO",
       P + "fsync failed on {P}: Input/output error\n", 2, same},
      {"search for data fails at window 3", W, 1, "seekdata:5:fail=EIO",
       P + "cannot read {P}: Input/output error\n", 2, same},
      {"search for data fails in the re-read's window 2", W, 1, "seekdata:11:fail=EIO",
       P + "cannot re-read {P}: Input/output error\n", 2, same},
      {"re-read fails at its last piece", W, 1, "read:39:fail=EIO",
       P + "cannot re-read {P}: Input/output error\n", 2, same},
      {"stat after window 2's pass fails", W, 1, "stat:4:fail=EIO",
       P + "cannot stat {P}: Input/output error\n", 2, same},
      // Another process changes the file in a later window.
      {"shrinks while window 3 is read", W, 1, "read:17:shrink=40000", modified, 2,
       [](const std::string& s) { return cut(s, 40000); }},
      {"shrinks while window 3 is read, no lease", W, 1, "fcntl:1:fail=EINVAL,read:17:shrink=40000",
       no_lease + P +
           "{P} changed size while reading (40000 of 49252 bytes); refusing to refresh a moving "
           "target\n",
       2, [](const std::string& s) { return cut(s, 40000); }, WITHOUT_LEASE},
      {"grows during window 2's pass", W, 1, "fsync:3:grow=5", modified, 2,
       [](const std::string& s) { return s + "GGGGG"; }},
      {"grows during window 2's pass, no lease", W, 1, "fcntl:1:fail=EINVAL,fsync:3:grow=5",
       no_lease + P + "{P} changed size during refresh; refusing\n", 2,
       [](const std::string& s) { return s + "GGGGG"; }, WITHOUT_LEASE},
      {"written during window 3's pass", W, 1, "write:9:short=100,lseek:10:poke=33000", modified, 2,
       [](const std::string& s) { return poked(s, 33000); }},
      {"window 3 written before it is read", W, 1, "fsync:3:poke=40000", modified, 2,
       [](const std::string& s) { return poked(s, 40000); }},
      {"window 3 written before it is read, no lease", W, 1,
       "fcntl:1:fail=EINVAL,fsync:3:poke=40000", no_lease + modified, 2,
       [](const std::string& s) { return poked(s, 40000); }, WITHOUT_LEASE},
      {"truncated during window 2's pass 1 of 3", W, 3, "write:13:short=100,lseek:14:shrink=0",
       modified, 2, [](const std::string&) { return std::string(); }},
      {"opened for writing between two windows", W, 1, "seekdata:3:openw", modified, 2, same},
      {"replaced by a copy during window 3's pass, no lease", W, 1,
       "fcntl:1:fail=EINVAL,write:9:replace@after", no_lease + vanished, 2, same, WITHOUT_LEASE},
      {"written before the verification read", W, 1, "seekdata:9:poke=49000", modified, 2,
       [](const std::string& s) { return poked(s, 49000); }},
      {"content changed before the verification read, no lease", W, 1,
       "fcntl:1:fail=EINVAL,seekdata:9:poke=20000",
       no_lease + P +
           "{P} CONTENT CHANGED during refresh!\n  bytes 16384-32767 read back differently\n",
       2, [](const std::string& s) { return poked(s, 20000); }, WITHOUT_LEASE},
      // A sparse file: its runs, holes and window bounds.
      {"sparse: short read of a run", S, 1, "read:2:short=100", "", 0, same},
      {"sparse: short write in the run that crosses a window's bound", S, 2, "write:5:short=1000",
       "", 0, same},
      {"sparse: search for data interrupted", S, 1, "seekdata:2:fail=EINTR,seekdata:12:fail=EINTR",
       "", 0, same},
      {"sparse: write fails in the last run", S, 1, "write:4:fail=EIO",
       P + "cannot write {P}: Input/output error\n", 2, same},
      {"sparse: search for data fails between two runs", S, 1, "seekdata:6:fail=EIO",
       P + "cannot read {P}: Input/output error\n", 2, same},
      {"sparse: search for data fails in the re-read", S, 1, "seekdata:13:fail=EIO",
       P + "cannot re-read {P}: Input/output error\n", 2, same},
      {"sparse: a hole written during a pass", S, 1, "fsync:2:poke=50000", modified, 2,
       [](const std::string& s) { return poked(s, 50000); }},
      {"sparse: a hole written between two windows, no lease", S, 1,
       "fcntl:1:fail=EINVAL,fsync:3:poke=30000", no_lease + modified, 2,
       [](const std::string& s) { return poked(s, 30000); }, WITHOUT_LEASE},
      {"sparse: the trailing hole written before the verification, no lease", S, 1,
       "fcntl:1:fail=EINVAL,seekdata:12:poke=60000",
       no_lease + P +
           "{P} CONTENT CHANGED during refresh!\n  bytes 49152-65535 read back differently\n",
       2, [](const std::string& s) { return poked(s, 60000); }, WITHOUT_LEASE},
      {"sparse: shrinks into a hole while its data is searched", S, 1, "seekdata:5:shrink=30000",
       modified, 2, [](const std::string& s) { return cut(s, 30000); }},
      {"sparse: shrinks into a hole while its data is searched, no lease", S, 1,
       "fcntl:1:fail=EINVAL,seekdata:5:shrink=30000",
       no_lease + P +
           "{P} changed size while reading (30000 of 65536 bytes); refusing to refresh a moving "
           "target\n",
       2, [](const std::string& s) { return cut(s, 30000); }, WITHOUT_LEASE},
      {"sparse: shrinks before the verification, no lease", S, 1,
       "fcntl:1:fail=EINVAL,stat:6:shrink=38000",
       no_lease + P + "{P} changed size during verification; refusing\n", 2,
       [](const std::string& s) { return cut(s, 38000); }, WITHOUT_LEASE},
  };
  return cases;
}

// The content of a file of `shape`, written at `f`.
std::string make_shaped(const std::string& f, Shape shape, uint64_t seed) {
  if (shape == Shape::WINDOWS) {
    const std::string content = random_bytes(WINDOWS_SIZE, seed);
    write_file(f, content);
    return content;
  }
  std::string content(SPARSE_SIZE, '\0');
  write_file(f, "");
  EXPECT_EQ(truncate(f.c_str(), SPARSE_SIZE), 0);
  const int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
  for (const auto& [at, length] : SPARSE_RUNS) {
    const std::string bytes = random_bytes(length, seed++);
    EXPECT_EQ(pwrite(fd, bytes.data(), length, static_cast<off_t>(at)),
              static_cast<ssize_t>(length));
    content.replace(at, length, bytes);
  }
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  return content;
}

class WindowFaults : public testing::TestWithParam<size_t> {};

TEST_P(WindowFaults, MessageStatusFinalBytesAndHoles) {
  const WindowCase& c = window_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string f = dir / "data";
  const std::string original = make_shaped(f, c.shape, 777 + GetParam());
  set_old_times(f);
  const blkcnt_t blocks = lstat_of(f).st_blocks;
  RunOptions options = shim_options(f, c.rules);
  options.small_windows = true;
  // Without a record, whose attribute block would count in st_blocks.
  std::vector<std::string> args = {"--no-record", f, std::to_string(c.passes)};
  if (c.without_lease) args.insert(args.begin(), "--without-lease");
  RunResult r = run_tool(args, options);
  const struct stat after_run = lstat_of(f);
  const std::string final_bytes = read_file(f);
  const std::string before = sha256sum_of_bytes(original);
  const std::string after = sha256sum_of_bytes(final_bytes.substr(0, original.size()));
  EXPECT_EQ(r.err, fill(c.err, f, before, after));
  EXPECT_EQ(r.out, c.status == 0 ? success_line(f, original.size(), c.passes, before) : "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(final_bytes == c.final_bytes(original));
  const std::string rules = c.rules;
  if (rules.find("replace") != std::string::npos) return;
  if (final_bytes == original) {
    // Nothing allocated: the holes are holes still.
    EXPECT_EQ(after_run.st_blocks, blocks);
    EXPECT_EQ(after_run.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(after_run.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(after_run.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(after_run.st_atim.tv_nsec, 123456789);
  } else {
    EXPECT_GT(after_run.st_mtim.tv_sec, 1100000000);
  }
}

INSTANTIATE_TEST_SUITE_P(Shim, WindowFaults, testing::Range<size_t>(0, window_cases().size()),
                         [](const testing::TestParamInfo<size_t>& param_info) {
                           return test_name(window_cases()[param_info.param].name);
                         });

// The calls one refresh makes, in order: a look at the file that opens
// nothing and its status; one descriptor, read and write, opened through
// the look, which is closed, and the name checked to lead to it still;
// its capabilities looked at, leased before anything is read; before every piece the lease is asked
// for and, before a write, the size; every write is placed by a seek from
// the start of the file; a window without a record is read a second time,
// its pages dropped first, before it is written; the times are restored
// before the fsync, the
// synced pages are dropped, the name is checked to lead to the same file;
// the verification reads from a seek to the start on the same descriptor,
// the times are put back and the lease released before the close.
// The record's calls in a trace: its read once the lease is held, and,
// after the verification with the times put back, its write.
const std::string RECORD_READ = "fgetxattr user.dunor.refresh 3073 = -1\n";
const std::string OPENING =
    "look PATH|CLOEXEC\nfstat = 0\nopen RDWR|CLOEXEC|NOCTTY|NOATIME through /proc/self/fd\nclose = "
    "0\n"
    "stat = 0\n";
// Before the first write, what the rewrite takes is kept and synced.
std::string keep_of() {
  return std::string("fsetxattr ") + (running_as_root() ? "trusted" : "user") +
         ".dunor.keep 80 = 0\nfsync = 0\n";
}
std::string record_write_of(const std::string& f) {
  return "fstat = 0\nfsetxattr user.dunor.refresh " +
         std::to_string(attr_of(f, "user.dunor.refresh").size()) + " = 0\n";
}

TEST(FaultTrace, CallsOfATwoPassRefreshWithAShortWrite) {
  TempDir dir;
  const std::string f = dir / "traced";
  write_file(f, random_bytes(SIZE, 1));
  RunResult r = run_tool({f, "2"}, shim_options(f, "write:1:short=300", dir / "log"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pass_rest =
      "futimens = 0\nfstat = 0\nfsync = 0\nfadvise 0 1000 DONTNEED = 0\nstat = 0\n";
  EXPECT_EQ(read_file(dir / "log"),
            "stat = 0\n" +  // the command line's look at the path
                OPENING +
                "fgetxattr security.capability 0 = -1\n"
                "fcntl SETLEASE WRLCK = 0\nfstat = 0\n" +
                RECORD_READ +
                "fadvise 0 0 DONTNEED = 0\n"
                "lseek 0 DATA = 0\nlseek 0 HOLE = 1000\n"
                "fcntl GETLEASE = WRLCK\npread 1000 at 0 = 1000\nfstat = 0\n"
                "fadvise 0 1000 DONTNEED = 0\nfcntl GETLEASE = WRLCK\npread 1000 at 0 = 1000\n"
                "fstat = 0\nfcntl GETLEASE = WRLCK\nfstat = 0\nlseek 0 SET = 0\n" +
                keep_of() +
                "write 1000 = 300\n"
                "fcntl GETLEASE = WRLCK\nfstat = 0\nlseek 300 SET = 300\nwrite 700 = 700\n" +
                pass_rest +
                "fstat = 0\nfcntl GETLEASE = WRLCK\nfstat = 0\nlseek 0 SET = 0\n"
                "write 1000 = 1000\n" +
                pass_rest +
                "fstat = 0\nstat = 0\nlseek 0 DATA = 0\nlseek 0 HOLE = 1000\n"
                "fcntl GETLEASE = WRLCK\npread 1000 at 0 = 1000\n"
                "futimens = 0\n" +
                record_write_of(f) + "fcntl SETLEASE UNLCK = 0\nclose = 0\n");
}

// A file of more than one piece: reads and writes go a piece per call, each
// read placed at its offset, and a short write is still continued by a
// seek to where it stopped.
TEST(FaultTrace, FileOfMoreThanOnePiece) {
  TempDir dir;
  const std::string f = dir / "large";
  const size_t piece = REFRESH_PIECE_BYTES;
  const std::string content = random_bytes(piece + 5, 11);
  write_file(f, content);
  RunResult r = run_tool({f}, shim_options(f, "write:1:short=1000", dir / "log"));
  EXPECT_EQ(r.out, success_line(f, piece + 5, 1, sha256sum_of(f)));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string p = std::to_string(piece);
  const std::string size = std::to_string(piece + 5);
  const std::string rest = std::to_string(piece + 5 - 1000);
  const std::string ask = "fcntl GETLEASE = WRLCK\n";
  const std::string runs = "lseek 0 DATA = 0\nlseek 0 HOLE = " + size + "\n";
  const std::string reads =
      runs + ask + "pread " + p + " at 0 = " + p + "\n" + ask + "pread 5 at " + p + " = 5\n";
  EXPECT_EQ(read_file(dir / "log"),
            "stat = 0\n" + OPENING +
                "fgetxattr security.capability 0 = -1\nfcntl SETLEASE WRLCK = 0\nfstat = 0\n" +
                RECORD_READ + "fadvise 0 0 DONTNEED = 0\n" + reads + "fstat = 0\nfadvise 0 " +
                size + " DONTNEED = 0\n" + ask + "pread " + p + " at 0 = " + p + "\n" + ask +
                "pread 5 at " + p + " = 5\nfstat = 0\n" + ask + "fstat = 0\nlseek 0 SET = 0\n" +
                keep_of() + "write " + p + " = 1000\n" + ask +
                "fstat = 0\nlseek 1000 SET = 1000\nwrite " + rest + " = " + rest +
                "\nfutimens = 0\nfstat = 0\nfsync = 0\nfadvise 0 " + size +
                " DONTNEED = 0\nstat = 0\nfstat = 0\nstat = 0\n" + reads + "futimens = 0\n" +
                record_write_of(f) + "fcntl SETLEASE UNLCK = 0\nclose = 0\n");
  EXPECT_EQ(read_file(f), content);
}

// An empty file: no read before or after, but every pass still checks,
// syncs and drops its pages.
TEST(FaultTrace, EmptyFileIsNeverRead) {
  TempDir dir;
  const std::string f = dir / "empty";
  write_file(f, "");
  RunResult r = run_tool({f, "1"}, shim_options(f, "", dir / "log"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "log"),
            "stat = 0\n" + OPENING +
                "fgetxattr security.capability 0 = -1\nfcntl SETLEASE WRLCK = 0\nfstat = 0\n" +
                RECORD_READ +
                "fadvise 0 0 DONTNEED = 0\nfstat = 0\n"
                "fstat = 0\nfstat = 0\nfsync = 0\nfadvise 0 0 DONTNEED = 0\nstat = 0\n"
                "fstat = 0\nstat = 0\n" +
                record_write_of(f) + "fcntl SETLEASE UNLCK = 0\nclose = 0\n");
}

// Another process's replacement of the file by a link, on the command
// line, after the refresh looked at it: the link is followed, and the file
// it leads to is not the one looked at, so nothing is read or written.
TEST(FaultTrace, FileReplacedByALinkBeforeAPassIsNotWritten) {
  TempDir dir;
  const std::string f = dir / "data";
  const std::string other = dir / "other";
  write_file(f, random_bytes(SIZE, 2));
  write_file(other, random_bytes(SIZE, 3));
  set_old_times(other);
  const std::string other_bytes = read_file(other);
  RunResult r = run_tool({f}, shim_options(f, "stat:2:symlink=" + other + "@after"));
  EXPECT_EQ(r.err, P + f + " was removed or renamed during its refresh; not refreshed\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(other), other_bytes);
  EXPECT_EQ(lstat_of(other).st_mtim.tv_sec, 1100000000);
}

// In a walk nothing is followed, not even a link that takes an entry's place
// after the walk saw it, and the entry must still be the file the walk saw.
// Up to the refresh's open, a link in its place is skipped as the walk
// skips links; another file is refused; a link put there once the file is
// open leaves the file removed or renamed.
TEST(FaultTrace, WalkEntryReplacedAfterTheWalkSawIt) {
  struct Case {
    const char* rules;  // "{T}": the outside file a link would lead to
    bool skipped;       // else failed, with `err`
    std::string err;
  };
  const std::string modified =
      P + "{P} was modified by another process; refusing to overwrite it\n";
  const std::string vanished = P + "{P} was removed or renamed during its refresh; not refreshed\n";
  const Case cases[] = {
      // The walk's own look is lstat:1; the refresh looks (look:1), takes
      // the look's status (fstat:1), opens the file looked at (open:1), and
      // checks that its name still leads to it (lstat:2).
      {"look:1:symlink={T}", true, ""},         {"look:1:symlink={T}@after", true, ""},
      {"open:1:symlink={T}", true, ""},         {"lstat:2:symlink={T}", true, ""},
      {"fstat:2:symlink={T}", false, vanished}, {"look:1:replace", false, modified},
      {"open:1:replace", false, modified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    TempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    const std::string entry = tree + "/entry";
    const std::string outside = dir / "outside";
    write_file(entry, "entry bytes");
    write_file(outside, "outside bytes");
    set_old_times(outside);
    std::string rules = c.rules;
    if (size_t at = rules.find("{T}"); at != std::string::npos) rules.replace(at, 3, outside);
    RunResult r = run_tool({tree}, shim_options(entry, rules));
    EXPECT_EQ(r.out, "refreshing directory " + tree + ":\n" +
                         (c.skipped ? "skipped (symlink): " + entry +
                                          "\nsummary: 0 files refreshed (1 pass each), 1 skipped, "
                                          "0 failed\n"
                                    : "summary: 0 files refreshed (1 pass each), 0 skipped, 1 "
                                      "failed\n"));
    EXPECT_EQ(r.err, fill(c.err, entry, "", ""));
    EXPECT_EQ(r.status, c.skipped ? 0 : 2);
    EXPECT_EQ(read_file(outside), "outside bytes");
    EXPECT_EQ(lstat_of(outside).st_mtim.tv_sec, 1100000000);
  }
}

}  // namespace
}  // namespace dunor::test
