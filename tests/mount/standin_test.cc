// The dunor_mount stand-in itself: its command line, its refusals, and its
// detached mode, which must keep the working directory the tool reads back.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount.h"
#include "mount/mount_helpers.h"
#include "support/guard.h"

namespace dunor {
namespace {

using dunor_test::RunResult;
using dunor_test::TempDir;
using dunor_test::archive_bytes;
using dunor_test::make_dir;
using dunor_test::read_file;
using dunor_test::run;
using dunor_test::write_file;

#ifdef DUNOR_MOUNT_BIN
const std::string BIN = DUNOR_MOUNT_BIN;
#else
const std::string BIN;
#endif

const std::string USAGE =
    "usage: dunor_mount [-o OPT] [-e VALUE] [-cache VALUE] [poly=...] [-FLAG] ARCHIVE MOUNTPOINT\n";

TEST(StandIn, RefusesBadCommandLinesAndArchivesBeforeMounting) {
  if (BIN.empty()) GTEST_SKIP() << "the dunor_mount stand-in was not built";
  TempDir t;
  make_dir(t / "m");
  write_file(t / "bad.dunor", "not an archive at all");
  std::string truncated = archive_bytes({{"f", "content"}});
  // Cutting the tail leaves the header whole, so this archive gets past the magic and version
  // check and is refused for its entries instead.
  truncated.resize(truncated.size() - 3);
  write_file(t / "cut.dunor", truncated);
  // Status 1 marks a bad command line and 2 an unusable archive. An archive that can't be opened
  // is named as typed, the other two by full path.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, USAGE},
      {{"only-one"}, 1, USAGE},
      {{"-f", "a", "-e"}, 1, "dunor_mount: -e needs a value\n" + USAGE},
      {{"a", "b", "c"}, 1, USAGE},
      {{"-f", "nosuch.dunor", "m"}, 2,
       "dunor_mount: cannot open nosuch.dunor: No such file or directory\n"},
      {{"-f", "bad.dunor", "m"}, 2,
       "dunor_mount: " + t / "bad.dunor" + " is not an dunor archive (bad magic/version)\n"},
      {{"-f", "cut.dunor", "m"}, 2,
       "dunor_mount: " + t / "cut.dunor" + " is truncated or has a corrupt entry header\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run(argv, t.path());
    EXPECT_EQ(r.status, c.status) << argv.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(dunor_test::mounted(t / "m"));
}

// Without -f the stand-in detaches once mounted. This process becomes the
// subreaper so that the detached daemon can still be reaped here.
TEST(StandIn, DetachedDaemonKeepsItsWorkingDirectoryAndEndsOnSigterm) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir t;
  // Relative names make the daemon's working directory matter: without it they can't be turned
  // back into the full paths expected below.
  const std::string A = t.name() + ".dunor", M = t.name() + "-m";
  write_file(t / A, archive_bytes({{"f", "served"}}));
  make_dir(t / M);
  RunResult r = run({BIN, A, M}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(dunor_test::mounted(t / M));

  // Found by its command line and working directory: it is no child of
  // ours, but as the subreaper this process inherits it.
  pid_t daemon = -1;
  if (DIR* d = opendir("/proc")) {
    while (struct dirent* e = readdir(d)) {
      char *x = nullptr, *y = nullptr, *cwd = nullptr;
      if (read_daemon_cmdline(e->d_name, &x, &y, &cwd) != 0) continue;
      // The guards free the three strings on every pass of the loop, whether or not this daemon
      // matches.
      MallocPtr<char> gx(x), gy(y), gc(cwd);
      if (x == A && y == M && cwd == t.path()) daemon = atoi(e->d_name);
    }
    closedir(d);
  }
  // Cleans up when an assertion returns early. It is declared after the temporary directory and so
  // destroyed first, which takes the mount away before the tree is removed.
  struct Reap {
    pid_t pid;
    std::string mount_point;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      umount2(mount_point.c_str(), MNT_DETACH);
    }
  } reap{daemon, t / M};
  ASSERT_GT(daemon, 0);

  char* archive = nullptr;
  ASSERT_EQ(find_archive_of_mount((t / M).c_str(), &archive), 0);
  MallocPtr<char> a(archive);
  EXPECT_EQ(std::string(archive), t / A);
  EXPECT_EQ(read_file(t / M + "/f"), "served");

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  int status = 0;
  // Waiting for the end comes before the mount check, which would otherwise race with the daemon's
  // own unmounting.
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  // The process has been reaped and its number may be reused, so the guard must no longer signal
  // it.
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(dunor_test::mounted(t / M));
}

}  // namespace
}  // namespace dunor
