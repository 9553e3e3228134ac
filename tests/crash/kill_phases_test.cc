// A refresh killed with SIGKILL in each of its phases loses nothing: the
// kernel strips the file capabilities at every write and, for a writer
// without CAP_FSETID, the set-user-ID and set-group-ID bits, and the writes
// move the modification time; the next run that meets the file, a refresh
// or a check, puts all of it back before anything else, with one note, and
// goes on as usual. The kills land at exact calls, through the fault shim
// (another process runs `kill -9` on the tool at the chosen call), on a file
// of several windows of the small-window build, for a set-user-ID program
// with capabilities refreshed by root and for a set-user-ID and
// set-group-ID program of an unprivileged owner refreshed by that owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";
constexpr uid_t OWNER = 65534;

std::string shell(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string q(const std::string& path) {
  return "'" + path + "'";
}

// The attribute lines of a getfattr dump (hex values), but for the refresh
// record and the kept state, which are looked at apart.
std::string attributes(const std::string& f) {
  std::string lines;
  std::istringstream dumped(shell("getfattr -h -d -m - -e hex --absolute-names " + q(f)));
  for (std::string line; std::getline(dumped, line);) {
    if (line.empty() || line[0] == '#' || line.find("dunor.refresh=") != std::string::npos ||
        line.find("dunor.keep=") != std::string::npos)
      continue;
    lines += line + "\n";
  }
  return lines;
}

// What a kill must not lose, as the usual tools show it: mode, owner and
// group, both times, every attribute (the capabilities among them).
std::string dump(const std::string& f) {
  return shell("stat -c '%a %u %g %X.%x %Y.%y' " + q(f)) + attributes(f) + shell("getcap " + q(f));
}

// The bytes of `f`, read without moving its access time.
std::string bytes_of(const std::string& f) {
  const int fd = open(f.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + f);
  std::string bytes = read_fd(fd);
  close(fd);
  return bytes;
}

bool holds_kept_state(const std::string& f) {
  const std::string names = shell("getfattr -h -d -m - --absolute-names " + q(f));
  return names.find("dunor.keep=") != std::string::npos;
}

// Where the kill lands: the Nth call of a kind, through the shim.
struct KillPoint {
  const char* phase;
  const char* rule;
  bool kept;     // a state is left behind for the next run
  bool damages;  // the kill leaves the file stripped or its times moved
};

// A file of 50000 bytes in windows of 16 KiB (pieces of 4 KiB) refreshed in
// 2 passes: its first read is reads 1 to 13, window 1's passes are writes
// 1 to 8, window 3's second pass writes 21 to 24, the last window's first
// pass write 25; the verification reads 14 to 26.
constexpr size_t SIZE = 50000;
const KillPoint KILL_POINTS[] = {
    {"the first read", "read:2:exec", false, false},
    {"the keeping, before its sync", "fsetxattr:1:exec@after", true, false},
    {"before the first write", "fsync:1:exec@after", true, false},
    {"window 1's first pass", "write:2:exec", true, true},
    {"between window 1's passes", "fsync:2:exec@after", true, false},
    {"window 3's second pass", "write:22:exec", true, true},
    {"the last window's pass", "write:25:exec@after", true, true},
    {"the verification", "read:20:exec", true, false},
    {"after the verification", "close:1:exec", false, false},
};

// The two files: root's set-user-ID program with a capability, and the
// owner's set-user-ID and set-group-ID program, refreshed by the owner.
struct Kind {
  const char* name;
  bool root;
  mode_t mode;
  const char* note_what;  // what the note says is put back
};
const Kind KINDS[] = {
    {"root's 4755 file with cap_net_raw+ep", true, 04755, "mode, capabilities and times"},
    {"the owner's 6755 file", false, 06755, "mode and times"},
};

void make_file(const std::string& f, const Kind& kind, const std::string& content) {
  write_file(f, content, 0644);
  if (!kind.root) {
    ASSERT_EQ(chown(f.c_str(), OWNER, OWNER), 0);
  }
  ASSERT_EQ(chmod(f.c_str(), kind.mode), 0);
  if (kind.root) shell("setcap cap_net_raw+ep " + q(f));
  set_old_times(f);
}

RunOptions as_runner(const Kind& kind, RunOptions options) {
  options.unprivileged = !kind.root;
  options.uid = OWNER;
  options.small_windows = true;
  return options;
}

TEST(KillPhases, TheNextRefreshOrCheckPutsBackWhatTheKillStripped) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to set capabilities and change users";
  TempDir tmp;
  const std::string content = random_bytes(SIZE, 77);
  const std::string digest = sha256sum_of_bytes(content);
  for (const Kind& kind : KINDS) {
    for (const KillPoint& point : KILL_POINTS) {
      for (bool check : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + ", killed in " + point.phase + ", then " +
                     (check ? "--check" : "a refresh"));
        const std::string f = tmp / "program";
        make_file(f, kind, content);
        const std::string before = dump(f);
        ASSERT_NE(before.find(kind.root ? "cap_net_raw=ep" : "6755"), std::string::npos) << before;

        RunOptions killer = as_runner(kind, shim_options(f, point.rule));
        killer.env.emplace_back("DUNOR_FAULT_COMMAND", "kill -9 $PPID");
        RunResult r = run_tool({"--no-record", f, "2"}, killer);
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
        EXPECT_EQ(holds_kept_state(f), point.kept);
        if (point.damages) {
          EXPECT_NE(dump(f), before) << "the kill took nothing";
        }
        EXPECT_TRUE(bytes_of(f) == content);

        const std::string note = point.kept
                                     ? "note: " + f + " was left by an interrupted refresh; its " +
                                           kind.note_what + " are put back\n"
                                     : "";
        if (check) {
          // The owner's file checked by root, which judges the owner's state.
          r = run_tool({"--check", f});
          EXPECT_EQ(r.out,
                    f + ": " + std::to_string(SIZE) + " bytes, sha256 " + digest + ", no record\n");
        } else {
          r = run_tool({f}, as_runner(kind, {}));
          EXPECT_EQ(r.out, success_line(f, SIZE, 1, digest));
        }
        EXPECT_EQ(r.err, note);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(dump(f), before);
        EXPECT_FALSE(holds_kept_state(f));
        EXPECT_TRUE(bytes_of(f) == content);
        unlink(f.c_str());
      }
    }
  }
}

}  // namespace
}  // namespace dunor::test
