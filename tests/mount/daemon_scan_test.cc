// read_daemon_cmdline, find_mount_of_archive and find_archive_of_mount on
// the real process table, with processes started for the test under chosen
// command lines and working directories; odd command-line bytes that no
// process can be made to show come from a process table of the test's own.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount.h"
#include "mount/mount_helpers.h"
#include "support/guard.h"

namespace dunor {
namespace {

using dunor_test::Process;
using dunor_test::TempDir;
using dunor_test::take;
using dunor_test::idle_bin;
using dunor_test::make_dir;
using dunor_test::run_in_child;
using dunor_test::write_file;
using namespace std::string_literals;

struct Cmdline {
  int rc = -2;
  std::string archive, mount_point, cwd;
};

Cmdline read_cmdline(const std::string& pid, const char* proc_root = nullptr) {
  char* a = nullptr;
  char* m = nullptr;
  char* c = nullptr;
  Cmdline out;
  out.rc = proc_root ? mount_detail::read_daemon_cmdline_at(proc_root, pid.c_str(), &a, &m, &c)
                     : read_daemon_cmdline(pid.c_str(), &a, &m, &c);
  if (out.rc != 0) {
    EXPECT_TRUE(!a && !m && !c) << "outputs touched on failure";
  }
  out.archive = take(a);
  out.mount_point = take(m);
  out.cwd = take(c);
  return out;
}

// "1 <mount point>" or "0" or "-1 ..." for find_mount_of_archive.
std::string mount_of(const std::string& archive) {
  char* m = nullptr;
  int rc = find_mount_of_archive(archive.c_str(), &m);
  std::string s = std::to_string(rc);
  if (rc == 1) {
    s.append(" ").append(take(m));  // g++ 12 -O3 warns falsely (-Wrestrict) on " " + string
  } else {
    EXPECT_EQ(m, nullptr);
  }
  return s;
}

std::string archive_of(const std::string& mount_point) {
  char* a = nullptr;
  int rc = find_archive_of_mount(mount_point.c_str(), &a);
  std::string s = std::to_string(rc);
  if (rc == 0) {
    s.append(" ").append(take(a));  // g++ 12 -O3 warns falsely (-Wrestrict) on " " + string
  } else {
    EXPECT_EQ(a, nullptr);
  }
  return s;
}

Process daemon(const std::vector<std::string>& argv, const std::string& cwd) {
  return Process(idle_bin(), argv, cwd);
}

// '@' in a word stands for the test directory's unique name: a process
// whose relative arguments match names under another test's working
// directory would count as that test's daemon while it lives.
TEST(ReadDaemonCmdline, PicksThePositionalArgumentsOfADaemon) {
  TempDir home;
  const struct {
    std::vector<std::string> argv;
    int rc;
    std::string archive, mount_point;
  } cases[] = {
      {{"/usr/bin/dunor_mount", "-o", "allow_other", "poly=0x1234", "-cache", "64", "@arch.dunor",
        "/mnt/a"},
       0, "@arch.dunor", "/mnt/a"},
      {{"dunor_mount", "-e", "x", "-f", "-d", "@a", "@b", "@c"}, 0, "@a", "@b"},
      {{"./dunor_mount", "-o", "-e", "@a", "@b"}, 0, "@a", "@b"},  // -o takes -e as its value
      {{"dunor_mount", "@a", "@b", "-o"}, 0, "@a", "@b"},          // an option after the two
      {{"dunor_mount", "@a", "-o"}, -1, "", ""},                    // -o last ends the search
      {{"dunor_mount", "@a", "-cache"}, -1, "", ""},
      {{"dunor_mount", "-e", "@a", "@b"}, -1, "", ""},
      {{"dunor_mount", "@polyx", "poly=", "@b"}, 0, "@polyx", "@b"},
      {{"dunor_mount", "@only-one"}, -1, "", ""},
      {{"dunor_mount"}, -1, "", ""},
      {{"/usr/bin/dunor_mountx", "@a", "@b"}, -1, "", ""},
      {{"dunor_mount/", "@a", "@b"}, -1, "", ""},
      {{"xdunor_mount", "@a", "@b"}, -1, "", ""},
      {{"/opt/dunor_mount/bin/mounter", "@a", "@b"}, -1, "", ""},
  };
  auto unique = [&](std::string w) {
    if (!w.empty() && w[0] == '@') w = home.name() + "-" + w.substr(1);
    return w;
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv;
    for (const auto& w : c.argv) argv.push_back(unique(w));
    Process p = daemon(argv, home.path());
    ASSERT_TRUE(p.running());
    Cmdline got = read_cmdline(std::to_string(p.pid()));
    EXPECT_EQ(got.rc, c.rc) << c.argv[0] << " ... " << c.argv.back();
    EXPECT_EQ(got.archive, unique(c.archive)) << c.argv[0] << " ... " << c.argv.back();
    EXPECT_EQ(got.mount_point, unique(c.mount_point)) << c.argv[0] << " ... " << c.argv.back();
    if (got.rc == 0) {
      EXPECT_EQ(got.cwd, home.path());
    }
  }
}

TEST(ReadDaemonCmdline, ACommandLineLongerThanTheLimitIsCut) {
  TempDir home;
  const std::string arch = home.name() + ".dunor";
  std::string head = "dunor_mount\0"s + arch + '\0';
  std::string long_word(CMDLINE_READ_LIMIT + 5000, 'm');
  Process p = daemon({"dunor_mount", arch, long_word, "tail"}, home.path());
  Cmdline got = read_cmdline(std::to_string(p.pid()));
  ASSERT_EQ(got.rc, 0);
  EXPECT_EQ(got.archive, arch);
  EXPECT_EQ(got.mount_point, std::string(CMDLINE_READ_LIMIT - head.size(), 'm'));
}

// Bytes no live process shows: a command line without its final NUL, empty
// words, an empty file, a missing cwd link, names that are not processes.
TEST(ReadDaemonCmdline, OddCommandLinesFromAnotherTable) {
  TempDir proc;
  const struct {
    std::string name, bytes;
    bool cwd_link;
    int rc;
    std::string archive, mount_point, cwd;
  } cases[] = {
      {"1", "dunor_mount\0a\0b"s, true, 0, "a", "b", "/"},  // no NUL after the last word
      {"2", "dunor_mount\0a\0b\0"s, false, 0, "a", "b", ""},
      {"3", "dunor_mount\0\0a\0b\0"s, true, -1, "", "", ""},  // an empty word ends the list
      {"4", "dunor_mount\0a\0\0b\0"s, true, -1, "", "", ""},
      {"5", ""s, true, -1, "", "", ""},
      {"6", "dunor_mount\0-o\0"s, true, -1, "", "", ""},
      {"7", "dunor_mount\0"s + std::string(CMDLINE_READ_LIMIT, 'x'), true, -1, "", "", ""},
      {"8", "dunor_mount\0a\0"s + std::string(CMDLINE_READ_LIMIT, 'y'), true, 0, "a",
       std::string(CMDLINE_READ_LIMIT - 14, 'y'), "/"},
  };
  for (const auto& c : cases) {
    make_dir(proc / c.name);
    write_file(proc / (c.name + "/cmdline"), c.bytes);
    if (c.cwd_link) {
      ASSERT_EQ(symlink("/", (proc / (c.name + "/cwd")).c_str()), 0);
    }
    Cmdline got = read_cmdline(c.name, proc.path().c_str());
    EXPECT_EQ(got.rc, c.rc) << "case " << c.name;
    EXPECT_EQ(got.archive, c.archive) << "case " << c.name;
    EXPECT_EQ(got.mount_point, c.mount_point) << "case " << c.name;
    EXPECT_EQ(got.cwd, c.cwd) << "case " << c.name;
  }
  EXPECT_EQ(read_cmdline("99", proc.path().c_str()).rc, -1);  // no such process
  EXPECT_EQ(read_cmdline(std::string(60, '1')).rc, -1);        // longer than any process name
}

TEST(DaemonScan, RelativeArgumentsJoinTheDaemonsWorkingDirectory) {
  TempDir home, elsewhere;
  const std::string arch = home.name() + ".dunor";
  write_file(home / arch, "a");
  make_dir(home / "mnt");
  Process p = daemon({"/usr/bin/dunor_mount", "-o", "allow_other", "poly=0x11d", "-cache", "64",
                      arch, "mnt"},
                     home.path());
  std::string before = take(getcwd(nullptr, 0));
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  EXPECT_EQ(mount_of(home / arch), "1 " + home / "mnt");
  EXPECT_EQ(archive_of(home / "mnt"), "0 " + home / arch);
  EXPECT_EQ(archive_of(home / "mnt/"), "0 " + home / arch);
  EXPECT_EQ(mount_of(home / "mnt"), "0");
  // Run from elsewhere, the same relative name also means elsewhere/arch.dunor
  // (existing or not), and the mount point is resolved there too.
  EXPECT_EQ(mount_of(elsewhere / arch), "1 " + elsewhere / "mnt");
  EXPECT_EQ(mount_of(elsewhere / "other.dunor"), "0");
  EXPECT_EQ(archive_of(home / arch), "-1");
  ASSERT_EQ(chdir(before.c_str()), 0);
  // A link to the archive names the same file.
  ASSERT_EQ(symlink((home / arch).c_str(), (elsewhere / "alias").c_str()), 0);
  EXPECT_EQ(mount_of(elsewhere / "alias"), "1 " + home / "mnt");
}

// A daemon started in /a with x.dunor also matches /b/x.dunor when the tool
// runs in /b: the first attempt gives /a/x.dunor, the second /b/x.dunor.
TEST(DaemonScan, SecondAttemptResolvesAgainstTheToolsWorkingDirectory) {
  TempDir a, b;
  const std::string x = a.name() + ".dunor", m = a.name() + "-m";
  write_file(a / x, "a");
  write_file(b / x, "b");
  Process p = daemon({"dunor_mount", x, m}, a.path());
  std::string out = run_in_child(false, b.path(), [&] {
    return mount_of(a / x) + "|" + mount_of(b / x) + "|" + archive_of(b / m) + "|" +
           archive_of(a / m);
  });
  EXPECT_EQ(out, "1 " + a / m + "|1 " + b / m + "|0 " + b / x + "|0 " + a / x);
  // From a third directory only the daemon's own directory matches.
  TempDir c;
  out = run_in_child(false, c.path(), [&] { return mount_of(b / x); });
  EXPECT_EQ(out, "0");
}

// An unprivileged tool cannot read a root daemon's working directory; the
// relative archive argument then resolves against the tool's own.
TEST(DaemonScan, UnreadableDaemonDirectoryFallsBackToTheToolsDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon another user cannot inspect";
  TempDir home, elsewhere;
  const std::string arch = home.name() + ".dunor";
  write_file(home / arch, "a");
  Process p = daemon({"/usr/bin/dunor_mount", "-o", "allow_other", "poly=0x11d", "-cache", "64",
                      arch, "/mnt/a"},
                     home.path());
  std::string out = run_in_child(true, home.path(), [&] {
    Cmdline c = read_cmdline(std::to_string(p.pid()));
    return std::to_string(c.rc) + " [" + c.cwd + "] " + mount_of(home / arch);
  });
  EXPECT_EQ(out, "0 [] 1 /mnt/a");
  out = run_in_child(true, elsewhere.path(), [&] { return mount_of(home / arch); });
  EXPECT_EQ(out, "0");
}

TEST(DaemonScan, ProcessesThatAreNotDaemonsNeverCount) {
  TempDir home;
  const std::string arch = home.name() + ".dunor";
  write_file(home / arch, "a");
  const std::string m = home.name() + "-m";
  Process x = daemon({"dunor_mountx", arch, m}, home.path());
  Process one = daemon({"dunor_mount", "-o", "ro", arch}, home.path());
  Process last = daemon({"dunor_mount", arch, "-e"}, home.path());
  EXPECT_EQ(mount_of(home / arch), "0");
  EXPECT_EQ(archive_of(home / m), "-1");
}

TEST(DaemonScan, TheFirstDaemonInProcessOrderWins) {
  TempDir home;
  const std::string arch = home.name() + ".dunor";
  write_file(home / arch, "a");
  Process p1 = daemon({"dunor_mount", arch, "first"}, home.path());
  Process p2 = daemon({"dunor_mount", home / arch, "second"}, home.path());
  bool p1_first = dunor_test::proc_lists_first(p1.pid(), p2.pid());
  EXPECT_EQ(mount_of(home / arch), "1 " + home / (p1_first ? "first" : "second"));
  p1.stop(SIGKILL);
  EXPECT_EQ(mount_of(home / arch), "1 " + home / "second");
  p2.stop(SIGKILL);
  EXPECT_EQ(mount_of(home / arch), "0");
}

TEST(DaemonScan, AnUnopenableProcessTableIsReportedByTheResult) {
  TempDir t;
  char* out = nullptr;
  std::string none = t / "no-proc";
  EXPECT_EQ(mount_detail::find_mount_of_archive_at(none.c_str(), "/x", &out), -1);
  EXPECT_EQ(mount_detail::find_archive_of_mount_at(none.c_str(), "/x", &out), -1);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace dunor
