// canonical_path, path_join and unescape_mount_field, and the mount table
// parsing of lookup_mount on tables written by the test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "mount.h"
#include "mount/mount_helpers.h"
#include "support/guard.h"

namespace dunor {
namespace {

using dunor_test::TempDir;
using dunor_test::take;
using dunor_test::make_dir;
using dunor_test::write_file;
using namespace std::string_literals;

// Checks the path functions and the mount table lookup in two ways: against written cases, and on
// random input against a plain reference, canonical_reference for paths and reference_lookup for
// tables. canon and lookup pass heap results through take, which copies the text out and frees
// them. The lookup tests write both a mount table and a process table (through fake_daemon) into
// temporary directories and hand their paths to lookup, so the outcome doesn't depend on what the
// machine has mounted. The random tests print their seed on failure.
std::string canon(const std::string& p) { return take(canonical_path(p.c_str())); }

// canonical_path written as its definition reads, recursion and all.
std::string canonical_reference(const std::string& path) {
  // realpath allocates its result when given a null buffer, hence the free. It fails as a whole
  // when one component is missing, so each recursion drops the last component until something
  // resolves.
  if (char* r = realpath(path.c_str(), nullptr)) {
    std::string s = r;
    free(r);
    // Only the resolved part is rewritten. A backslash in the missing tail is appended below as it
    // was typed.
    for (char& c : s)
      if (c == '\\') c = '/';
    return s;
  }
  size_t slash = path.rfind('/');
  // With no parent left to try, the path comes back as typed: "nosuch" stays relative, and
  // "/nosuch" stops here instead of recursing on an empty string.
  if (slash == std::string::npos || slash == 0) return path;
  std::string parent = canonical_reference(path.substr(0, slash));
  // The test for a final slash is what folds doubled slashes in a missing tail: for "x//y" the
  // parent "x/" comes back as "x/", and adding "y" gives "x/y".
  if (parent.empty() || parent.back() != '/') parent += '/';
  return parent + path.substr(slash + 1);
}

TEST(CanonicalPath, ResolvesWhatExistsAndKeepsTheMissingTail) {
  TempDir t;
  make_dir(t / "arch");
  make_dir(t / "real");
  write_file(t / "real/f", "x");
  ASSERT_EQ(symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  // In "link/new/" the last component is empty, so the trailing slash survives while the link is
  // resolved. In "arch/x/../y" the missing x keeps realpath from resolving the "..", which
  // therefore stays as written.
  const struct {
    std::string in, want;
  } cases[] = {
      {t / "link/f", t / "real/f"},
      {t / "arch/./../arch", t / "arch"},
      {t / "arch/new.file", t / "arch/new.file"},
      {t / "link/new/", t / "real/new/"},
      {t / "arch/x/../y", t / "arch/x/../y"},
      {"nosuch/f", "nosuch/f"},
      {"/nosuch", "/nosuch"},
      {"", ""},
      {"nosuch", "nosuch"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.want) << "for " << c.in;
  // A relative path resolves against the working directory.
  std::string before = take(getcwd(nullptr, 0));
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  EXPECT_EQ(canon("link/f"), t / "real/f");
  EXPECT_EQ(canon("link/g"), t / "real/g");
  // The working directory belongs to the whole process, so it is put back for later tests and
  // before the temporary directory is removed.
  ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST(CanonicalPath, BackslashesBecomeSlashesInAResolvedPath) {
  TempDir t;
  write_file(t / "a\\b", "x");
  EXPECT_EQ(canon(t / "a\\b"), t / "a/b");
  // The parent is a regular file, so realpath fails on the whole path. The parent alone resolves
  // and has its backslash turned, then "missing" is appended.
  EXPECT_EQ(canon(t / "a\\b/missing"), t / "a/b/missing");
}

// Random paths over a small tree of directories, files, links (good, loops
// and dangling), missing names, "." and "..", doubled and trailing slashes.
TEST(CanonicalPath, AgreesWithTheRecursiveDefinitionOnRandomPaths) {
  TempDir t;
  make_dir(t / "d");
  make_dir(t / "d/e");
  write_file(t / "d/f", "x");
  // Relative link targets are read from the directory holding the link: d/le leads to d/e. d/loop
  // leads to itself, which realpath reports as an error just as it does a missing name.
  ASSERT_EQ(symlink("e", (t / "d/le").c_str()), 0);
  ASSERT_EQ(symlink("../d", (t / "d/e/up").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (t / "d/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (t / "d/loop").c_str()), 0);
  // The empty part produces doubled and trailing slashes, or an empty path when it is drawn alone.
  // Neither "x" nor "a\b" is created in the tree, so they exercise the missing tail.
  const char* parts[] = {"d", "e", "f", "le", "up", "dangling", "loop", "x", ".", "..", "", "a\\b"};
  const uint64_t seed = test::test_seed("paths");
  std::mt19937_64 rng(seed);
  std::string before = take(getcwd(nullptr, 0));
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  for (int i = 0; i < 3000; ++i) {
    // One third of the paths start in the tree, one third at the root and one third are relative,
    // which is why the loop runs inside the temporary directory.
    std::string p = rng() % 3 == 0 ? t.path() + "/" : rng() % 2 ? "/" : "";
    int n = 1 + rng() % 6;
    for (int k = 0; k < n; ++k) {
      if (k) p += '/';
      p += parts[rng() % (sizeof parts / sizeof parts[0])];
    }
    ASSERT_EQ(canon(p), canonical_reference(p)) << "path " << p << ", seed " << seed;
  }
  ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST(CanonicalPath, ManyMissingComponentsNeedNoDeepStack) {
  // The finished path has about 60000 components and is far beyond the system's path limit, so
  // realpath can't resolve it whole. canonical_reference is not used for comparison because it
  // would recurse once per component.
  std::string p = "nosuch-dunor-dir";
  while (p.size() < 120000) p += "/a";
  EXPECT_EQ(canon(p), p);
  // The first name is 16 characters long, so the cut leaves just the "/a/a..." tail to put behind
  // an absolute first component.
  std::string abs = "/nosuch-dunor-dir" + p.substr(16);
  EXPECT_EQ(canon(abs), abs);
}

TEST(PathJoin, JoinsRelativeNamesOnly) {
  // A null or empty directory leaves the name alone, a directory's own trailing slash isn't
  // doubled, and an empty name still gets the separator, giving "/d/".
  const struct {
    const char* name;
    const char* dir;
    const char* want;
  } cases[] = {
      {"a.lz", "/home/u", "/home/u/a.lz"},  {"a.lz", "/home/u/", "/home/u/a.lz"},
      {"a.lz", "", "a.lz"},                 {"a.lz", nullptr, "a.lz"},
      {"/abs/a.lz", "/home/u", "/abs/a.lz"}, {"x/y", "rel", "rel/x/y"},
      {"", "/d", "/d/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(path_join(c.name, c.dir)), c.want)
        << c.name << " on " << (c.dir ? c.dir : "(null)");
}

TEST(UnescapeMountField, DecodesOctalEscapesWithinTheRangeOnly) {
  const struct {
    std::string in;
    // Length of the field, which can be shorter than `in`: "a\123" with 4 ends after the 2, so the
    // escape is incomplete and stays literal.
    size_t len;
    std::string want;
  } cases[] = {
      {"with\\040space", 13, "with space"},
      {"\\134", 4, "\\"},
      {"a\\12", 4, "a\\12"},            // escape cut by the end of the field
      {"a\\123", 4, "a\\12"},           // ... even when the buffer goes on
      {"\\", 1, "\\"},
      {"\\8\\0a\\01", 8, "\\8\\0a\\01"},
      {"\\101\\102", 8, "AB"},
      {"\\777", 4, "\xff"},             // low eight bits of 511
      {"\\011\\012\\134\\040", 16, "\t\n\\ "},
      {"\\\\040", 5, "\\ "},            // first backslash stays, second escapes
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    // Copy into an exact-size heap block so that ASan sees any read past it.
    std::vector<char> exact(c.in.begin(), c.in.begin() + c.len);
    // data() of an empty vector may be null, so the empty field is passed as a valid pointer with
    // length 0.
    const char* data = exact.empty() ? "" : exact.data();
    EXPECT_EQ(take(unescape_mount_field(data, c.len)), c.want) << "field " << c.in;
  }
}

// A process table of the test's own: one daemon serving `archive` at
// `mount_point`, started in `cwd`.
void fake_daemon(const TempDir& proc, const std::string& pid, const std::string& archive,
                 const std::string& mount_point, const std::string& cwd) {
  make_dir(proc / pid);
  // Each word ends with a NUL, as in /proc/PID/cmdline. The NULs are added as single characters
  // because a C string literal would be cut at the first one.
  std::string cmd = std::string("/usr/bin/dunor_mount") + '\0' + archive + '\0' + mount_point + '\0';
  write_file(proc / (pid + "/cmdline"), cmd);
  // The link stands for /proc/PID/cwd, from which a daemon's relative arguments would be resolved.
  ASSERT_EQ(symlink(cwd.c_str(), (proc / (pid + "/cwd")).c_str()), 0);
}

// The strings stay empty when rc is not 0, so failing cases can expect "" for all three.
struct Lookup {
  int rc;
  std::string archive, mount_point, remainder;
};

// Runs one lookup against the given table file and process directory. The pointers start as null
// so that a failed lookup can be checked to have left them alone; after success each one is owned
// here and freed by take.
Lookup lookup(const std::string& table, const std::string& proc, const std::string& path) {
  char* a = nullptr;
  char* m = nullptr;
  char* r = nullptr;
  Lookup out;
  out.rc = mount_detail::lookup_mount_at(table.c_str(), proc.c_str(), path.c_str(), &a, &m, &r);
  if (out.rc == 0) {
    out.archive = take(a);
    out.mount_point = take(m);
    out.remainder = take(r);
  } else {
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(r, nullptr);
  }
  return out;
}

// The mount points below are names under a temporary directory that do not
// exist, so that canonical_path keeps them as written.
TEST(LookupMountTable, ChoosesTheLongestContainingMountOfTheDaemonsType) {
  TempDir proc, where;
  const std::string T = where.path();
  fake_daemon(proc, "10", "/srv/space.dunor", T + "/with space", "/");
  fake_daemon(proc, "11", "/srv/m.dunor", T + "/m", "/");
  fake_daemon(proc, "12", "/srv/sub.dunor", T + "/m/sub", "/");
  fake_daemon(proc, "13", "/srv/other.dunor", T + "/other", "/");
  fake_daemon(proc, "14", "/srv/bs.dunor", T + "/b\\s", "/");
  // The nested mount is listed before its parent, so taking the last match would give the wrong
  // answer for m/sub/x. The "other" mount has a daemon but no line with exactly the right type,
  // and "nodaemon" has the right type but no daemon.
  std::string table =
      "proc /proc proc rw,nosuid 0 0\n"
      "dunor_mount " + T + "/m/sub fuse.dunor_mount rw,user_id=0 0 0\n"
      "dunor_mount " + T + "/with\\040space fuse.dunor_mount rw 0 0\n"
      "dunor_mount " + T + "/m fuse.dunor_mount rw 0 0\n"
      "x " + T + "/other fuse.other_daemon rw 0 0\n"
      "x " + T + "/other fuse rw 0 0\n"
      "x " + T + "/other fuse.dunor_mountx rw 0 0\n"
      "x " + T + "/b\\134s fuse.dunor_mount rw 0 0\n"
      "short line\n"
      "two spaces only\n"
      "x " + T + "/nodaemon fuse.dunor_mount rw 0 0";  // last line without newline
  write_file(where / "mounts", table);
  const std::string mounts = where / "mounts";
  // For m/sub/x both m and m/sub contain the path and the longer one wins, leaving "x". mx/file
  // shares only the letters of m, not a whole component, and T holds the mounts without being
  // inside one.
  const struct {
    std::string path;
    int rc;
    std::string archive, mount_point, remainder;
  } cases[] = {
      {T + "/with space/f", 0, "/srv/space.dunor", T + "/with space", "f"},
      {T + "/m/sub/x", 0, "/srv/sub.dunor", T + "/m/sub", "x"},
      {T + "/m/other", 0, "/srv/m.dunor", T + "/m", "other"},
      {T + "/m/sub", 0, "/srv/sub.dunor", T + "/m/sub", ""},
      {T + "/m", 0, "/srv/m.dunor", T + "/m", ""},
      {T + "/m/a/b/c", 0, "/srv/m.dunor", T + "/m", "a/b/c"},
      {T + "/m//x", 0, "/srv/m.dunor", T + "/m", "x"},  // the missing tail folds "//"
      {T + "/mx/file", -1, "", "", ""},
      {T + "/m/subx", 0, "/srv/m.dunor", T + "/m", "subx"},
      {T + "/other/f", -1, "", "", ""},
      {T + "/nodaemon/f", -1, "", "", ""},  // no daemon names that mount
      {T + "/b\\s/f", 0, "/srv/bs.dunor", T + "/b\\s", "f"},  // \134 in the table
      {T, -1, "", "", ""},
  };
  for (const auto& c : cases) {
    Lookup got = lookup(mounts, proc.path(), c.path);
    EXPECT_EQ(got.rc, c.rc) << c.path;
    EXPECT_EQ(got.archive, c.archive) << c.path;
    EXPECT_EQ(got.mount_point, c.mount_point) << c.path;
    EXPECT_EQ(got.remainder, c.remainder) << c.path;
  }
}

TEST(LookupMountTable, LongLinesAndOddTablesAreReadSafely) {
  TempDir proc, where;
  const std::string T = where.path();
  // A single name of 3000 bytes is longer than file systems allow, so it can't exist and
  // canonical_path keeps it as written.
  std::string deep = T + "/" + std::string(3000, 'd');
  fake_daemon(proc, "20", "/srv/deep.dunor", deep, "/");
  // Three spaces are needed to delimit the mount point and type, so a line ending right after the
  // type is ignored, while one with a space and empty options counts.
  const struct {
    std::string table;
    std::string path;
    int rc;
  } cases[] = {
      // A line of thousands of bytes grows the buffer many times.
      {"x " + deep + " fuse.dunor_mount " + std::string(5000, 'o') + " 0 0\n", deep + "/f", 0},
      // A mount point escaped right up to the space keeps its backslash.
      {"x " + deep + "\\04 fuse.dunor_mount rw 0 0\n", deep + "/f", -1},
      {"x " + deep + " fuse.dunor_mount\n", deep + "/f", -1},  // only two spaces
      {"x " + deep + " fuse.dunor_mount \n", deep + "/f", 0},
      {"", deep + "/f", -1},
      {"\n\n\n", deep + "/f", -1},
      {"x " + deep + " fuse.dunor_mount rw\0 0 0\n"s, deep, 0},  // a NUL among the options
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string file = where / ("mounts" + std::to_string(i++));
    write_file(file, c.table);
    EXPECT_EQ(lookup(file, proc.path(), c.path).rc, c.rc) << "table " << i - 1;
  }
  EXPECT_EQ(lookup(where / "no-such-table", proc.path(), deep + "/f").rc, -1);
}

// The table reading written out plainly, for random tables: lines, the
// first three spaces, decoded fields compared as C strings, the longest
// containing candidate, and a daemon that must name the chosen mount point.
std::string reference_lookup(const std::string& table, const std::string& want,
                             const std::vector<std::string>& served) {
  auto decode = [](const std::string& f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
      // An escape needs three octal digits inside the field; otherwise the backslash is copied as
      // an ordinary character.
      if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' &&
          f[i + 1] <= '7' && f[i + 2] >= '0' && f[i + 2] <= '7' && f[i + 3] >= '0' &&
          f[i + 3] <= '7') {
        out.push_back(static_cast<char>(((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 +
                                         (f[i + 3] - '0')) & 0xff));
        i += 3;
      } else {
        out.push_back(f[i]);
      }
    }
    // Going through c_str() cuts the field at its first NUL, so a type field of
    // "fuse.dunor_mount", NUL, "rw" still equals the daemon's type.
    return std::string(out.c_str());
  };
  std::vector<std::string> candidates;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t nl = table.find('\n', pos);
    std::string line = table.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? table.size() : nl + 1;
    size_t s1 = line.find(' ');
    // A failed search is carried forward. Searching from npos + 1 would wrap to 0 and find the
    // first space again.
    size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    size_t s3 = s2 == std::string::npos ? s2 : line.find(' ', s2 + 1);
    if (s3 == std::string::npos) continue;
    if (decode(line.substr(s2 + 1, s3 - s2 - 1)) == MOUNT_FS_TYPE)
      candidates.push_back(decode(line.substr(s1 + 1, s2 - s1 - 1)));
  }
  const std::string* best = nullptr;
  for (const auto& c : candidates) {
    // The character after the prefix must be a slash, or the path must end there; this keeps "/m"
    // from containing "/mx/f".
    bool inside = want.compare(0, c.size(), c) == 0 &&
                  (want.size() == c.size() || want[c.size()] == '/');
    if (inside && (!best || c.size() > best->size())) best = &c;
  }
  if (!best) return "-1";
  // The daemon is looked for only after the longest mount is chosen. If that one has none, the
  // answer is -1, with no fallback to a shorter mount.
  bool has_daemon = false;
  for (const auto& m : served) has_daemon |= m == *best;
  if (!has_daemon) return "-1";
  std::string rest = want.substr(best->size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return "0 " + *best + " | " + rest;
}

TEST(LookupMountTable, RandomTablesAgreeWithThePlainReading) {
  TempDir proc, where;
  // Names under a directory that does not exist stay as written.
  const std::string N = "/nonexistent-dunor-dir";
  // "/mx" is left out although the tables can list it, so a path under it must fail for want of a
  // daemon.
  const std::vector<std::string> served = {N + "/m", N + "/m/sub", N + "/m x", N + "/b\\s"};
  int pid = 30;
  for (const auto& m : served) fake_daemon(proc, std::to_string(pid++), "/srv/x.dunor", m, "/");
  // Some tokens are different spellings of one text: \137 is an underscore, so
  // "fuse.dunor\137mount" decodes to the daemon's type, and "b\134s" and "b\s" decode alike.
  const char* tokens[] = {"/nonexistent-dunor-dir/m", "/nonexistent-dunor-dir/m/sub",
                          "/nonexistent-dunor-dir/m\\040x", "/nonexistent-dunor-dir/mx",
                          "/nonexistent-dunor-dir/b\\134s", "/nonexistent-dunor-dir/b\\s",
                          "fuse.dunor_mount", "fuse.dunor\\137mount", "fuse", "ext4", "\\",
                          "\\1", "\\12", "\\0", "\\9", "rw", "0", "\t", "dev", "/"};
  const std::string paths[] = {N + "/m/sub/f", N + "/m x/f", N + "/mx/f", N + "/m",
                               N + "/m/subx", N + "/b\\s/f", N + "/m/sub"};
  const uint64_t seed = test::test_seed("paths");
  std::mt19937_64 rng(seed);
  const std::string file = where / "mounts";
  int found = 0;
  for (int round = 0; round < 300; ++round) {
    std::string table;
    int lines = rng() % 8;
    auto token = [&] { return tokens[rng() % (sizeof tokens / sizeof tokens[0])]; };
    for (int l = 0; l < lines; ++l) {
      if (rng() % 2) {
        // Shaped like the kernel's lines, with fields drawn from the tokens.
        const char* point = rng() % 4 ? tokens[rng() % 6] : token();  // tokens 0-5 are mount points
        table += std::string("dev ") + point + " " + (rng() % 3 ? "fuse.dunor_mount" : token()) +
                 " rw 0 0";
      } else {
        int n = rng() % 7;
        for (int k = 0; k < n; ++k) {
          // Now and then the space is omitted, so that tokens run together into one field or an
          // escape is completed by its neighbour.
          if (k && rng() % 6 != 0) table += ' ';
          if (rng() % 25 == 0) table += '\0';
          table += token();
        }
      }
      if (l + 1 < lines || rng() % 2) table += '\n';
    }
    write_file(file, table);
    for (const auto& p : paths) {
      Lookup got = lookup(file, proc.path(), p);
      std::string g = got.rc == 0 ? "0 " + got.mount_point + " | " + got.remainder
                                  : std::to_string(got.rc);
      ASSERT_EQ(g, reference_lookup(table, p, served))
          << "path " << p << ", round " << round << ", seed " << seed;
      if (got.rc == 0) {
        ASSERT_EQ(got.archive, "/srv/x.dunor");
        ++found;
      }
    }
  }
  // Guards against a run in which nearly all 2100 lookups agree merely on -1.
  EXPECT_GT(found, 100) << "too few tables named a mount; seed " << seed;
}

}  // namespace
}  // namespace dunor
