// A refresh killed with SIGKILL in each of its phases loses nothing: the
// kernel strips the file capabilities at every write and, for a writer
// without CAP_FSETID, the set-user-ID and set-group-ID bits, and the writes
// move the modification time; the next run that meets the file, a refresh
// or a check, puts all of it back before anything else, with one note, and
// goes on as usual. The kills land at exact calls, through the fault shim
// (another process runs `kill -9` on the tool at the chosen call), on files
// of one window, of several, and sparse, in the small-window build, for a
// set-user-ID program
// with capabilities refreshed by root and for a set-user-ID and
// set-group-ID program of an unprivileged owner refreshed by that owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";
constexpr uid_t OWNER = 65534;

std::string q(const std::string& path) {
  return "'" + path + "'";
}

// The attribute lines of a getfattr dump (hex values), but for the refresh
// record and the kept state, which are looked at apart.
std::string attributes(const std::string& f) {
  std::string lines;
  std::istringstream dumped(shell_output("getfattr -h -d -m - -e hex --absolute-names " + q(f)));
  for (std::string line; std::getline(dumped, line);) {
    if (line.empty() || line[0] == '#' || line.find("dunor.refresh=") != std::string::npos ||
        line.find("dunor.keep=") != std::string::npos)
      continue;
    lines += line + "\n";
  }
  return lines;
}

// What a kill must not lose, as the usual tools show it: mode, owner and
// group, the blocks allocated, both times, every attribute (the
// capabilities among them).
std::string dump(const std::string& f) {
  return shell_output("stat -c '%a %u %g %b %X.%x %Y.%y' " + q(f)) + attributes(f) +
         shell_output("getcap " + q(f));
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
  const std::string names = shell_output("getfattr -h -d -m - --absolute-names " + q(f));
  return names.find("dunor.keep=") != std::string::npos;
}

// Where the kill lands: the Nth call of a kind, through the shim.
struct KillPoint {
  const char* phase;
  const char* rule;
  bool kept;     // a state is left behind for the next run
  bool damages;  // the kill leaves the file stripped or its times moved
};

// The files' shapes, in windows of 16 KiB and pieces of 4 KiB, refreshed in
// 2 passes, each with the calls where its phases are.
struct Shape {
  const char* name;
  off_t size;
  std::vector<std::pair<off_t, size_t>> data;  // the data runs; the rest holes
  std::vector<KillPoint> kills;
};
const Shape SHAPES[] = {
    // Reads 1 to 26 are the first read and its proof (each window read
    // twice, four pieces each time; the last window's one piece twice), 27
    // to 39 the verification; window 1's passes are writes 1 to 8, window
    // 3's second pass 21 to 24, the last window's first pass 25.
    {"several windows",
     50000,
     {{0, 50000}},
     {
         {"the first read", "read:2:exec", false, false},
         {"the keeping, before its sync", "fsetxattr:1:exec@after", true, false},
         {"before the first write", "fsync:1:exec@after", true, false},
         {"window 1's first pass", "write:2:exec", true, true},
         {"between window 1's passes", "fsync:2:exec@after", true, false},
         {"window 3's second pass", "write:22:exec", true, true},
         {"the last window's pass", "write:25:exec@after", true, true},
         {"the verification", "read:33:exec", true, false},
         {"after the verification", "close:1:exec", false, false},
     }},
    // Reads 1 to 3, 4 to 6 its proof, then 7 to 9 verifying; pass 1 writes 1
    // to 3, pass 2 4 to 6.
    {"one window",
     10000,
     {{0, 10000}},
     {
         {"the first read", "read:3:exec", false, false},
         {"before the first write", "fsync:1:exec@after", true, false},
         {"the first pass", "write:2:exec@after", true, true},
         {"between the passes", "fsync:2:exec@after", true, false},
         {"the second pass", "write:6:exec@after", true, true},
         {"the verification", "read:8:exec", true, false},
         {"after the verification", "close:1:exec", false, false},
     }},
    // A run of data in window 1 and one in window 3: window 1 read and
    // proven by reads 1 and 2, window 3 by 3 and 4, then 5 and 6 verifying;
    // window 1's passes are writes 1 and 2, window 3's 3 and 4.
    {"sparse, data in two windows",
     65536,
     {{4096, 4096}, {36864, 4096}},
     {
         {"the first read", "read:1:exec", false, false},
         {"window 1's first pass", "write:1:exec@after", true, true},
         {"between the windows", "read:3:exec", true, false},
         {"window 3's second pass", "write:4:exec@after", true, true},
         {"the verification", "read:5:exec", true, false},
         {"after the verification", "close:1:exec", false, false},
     }},
};

// Writes the file of `shape` at `f` and returns its content.
std::string make_shape(const std::string& f, const Shape& shape) {
  std::string content(static_cast<size_t>(shape.size), '\0');
  write_file(f, "", 0644);
  if (truncate(f.c_str(), shape.size) != 0) throw std::runtime_error("truncate failed");
  const int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
  for (const auto& [at, length] : shape.data) {
    const std::string bytes = random_bytes(length, static_cast<uint64_t>(at) + 77);
    if (pwrite(fd, bytes.data(), length, at) != static_cast<ssize_t>(length))
      throw std::runtime_error("pwrite failed");
    content.replace(static_cast<size_t>(at), length, bytes);
  }
  fsync(fd);
  close(fd);
  return content;
}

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

void make_file(const std::string& f, const Kind& kind) {
  if (!kind.root) {
    ASSERT_EQ(chown(f.c_str(), OWNER, OWNER), 0);
  }
  ASSERT_EQ(chmod(f.c_str(), kind.mode), 0);
  if (kind.root) shell_output("setcap cap_net_raw+ep " + q(f));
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
  for (const Shape& shape : SHAPES) {
    for (const Kind& kind : KINDS) {
      for (const KillPoint& point : shape.kills) {
        for (bool check : {false, true}) {
          SCOPED_TRACE(std::string(kind.name) + " of " + shape.name + ", killed in " + point.phase +
                       ", then " + (check ? "--check" : "a refresh"));
          const std::string f = tmp / "program";
          const std::string content = make_shape(f, shape);
          const std::string digest = sha256sum_of_bytes(content);
          make_file(f, kind);
          const std::string before = dump(f);
          ASSERT_NE(before.find(kind.root ? "cap_net_raw=ep" : "6755"), std::string::npos)
              << before;

          RunOptions killer = as_runner(kind, shim_options(f, point.rule));
          killer.env.emplace_back("DUNOR_FAULT_COMMAND", "kill -9 $PPID");
          RunResult r = run_tool({"--no-record", f, "2"}, killer);
          ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
          EXPECT_EQ(holds_kept_state(f), point.kept);
          if (point.damages) {
            EXPECT_NE(dump(f), before) << "the kill took nothing";
          }
          EXPECT_TRUE(bytes_of(f) == content);

          const std::string note = point.kept ? "note: " + f +
                                                    " was left by an interrupted refresh; its " +
                                                    kind.note_what + " are put back\n"
                                              : "";
          const std::string size = std::to_string(content.size());
          if (check) {
            // The owner's file checked by root, which judges the owner's state.
            r = run_tool({"--check", f});
            EXPECT_EQ(r.out, f + ": " + size + " bytes, sha256 " + digest + ", no record\n");
          } else {
            // Without a record, whose attribute block would count in the
            // blocks allocated.
            r = run_tool({"--no-record", f}, as_runner(kind, {}));
            EXPECT_EQ(r.out, success_line(f, content.size(), 1, digest));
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
}

}  // namespace
}  // namespace dunor::test
