// The command line as a user meets it: the built binary, its exact standard
// output, standard error and exit status.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "refresh.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

TEST(Cli, WrongArgumentCountPrintsOnlyTheUsage) {
  TempDir dir;
  write_file(dir / "f", "abc");
  const std::vector<std::vector<std::string>> cases = {
      {}, {dir / "f", "1", "x"}, {dir / "f", "1", "2", "3"}};
  for (const auto& args : cases) {
    RunResult r = run_tool(args);
    EXPECT_EQ(r.out, "") << args.size();
    EXPECT_EQ(r.err, usage_text()) << args.size();
    EXPECT_EQ(r.status, 1) << args.size();
  }
  EXPECT_EQ(read_file(dir / "f"), "abc");
}

TEST(Cli, PassCountTable) {
  TempDir dir;
  const std::string f = dir / "f";
  write_file(f, "some bytes\n");
  const std::string digest = sha256sum_of(f);
  struct Case {
    const char* arg;
    int passes;  // 0: invalid
  };
  const Case cases[] = {
      {"1", 1},          {"2", 2},           {"3", 3},
      {"+2", 2},         {" 2", 2},          {"03", 3},
      {"\t\n1", 1},      {"0", 0},           {"4", 0},
      {"-1", 0},         {"1.5", 0},         {"2x", 0},
      {"", 0},           {" ", 0},           {"x", 0},
      {"2 ", 0},         {"0x2", 0},         {"99999999999999999999999", 0},
      {"4294967298", 0}, {"-4294967295", 0},
  };
  for (const Case& c : cases) {
    RunResult r = run_tool({f, c.arg});
    if (c.passes) {
      EXPECT_EQ(r.out, success_line(f, 11, c.passes, digest)) << "'" << c.arg << "'";
      EXPECT_EQ(r.err, "") << "'" << c.arg << "'";
      EXPECT_EQ(r.status, 0) << "'" << c.arg << "'";
    } else {
      EXPECT_EQ(r.out, "") << "'" << c.arg << "'";
      EXPECT_EQ(r.err,
                P + "invalid pass count '" + c.arg + "' (must be 1, 2 or 3)\n" + usage_text())
          << "'" << c.arg << "'";
      EXPECT_EQ(r.status, 1) << "'" << c.arg << "'";
    }
  }
  EXPECT_EQ(read_file(f), "some bytes\n");
}

TEST(Cli, InvalidPassCountIsReportedBeforeTheMissingPath) {
  TempDir dir;
  RunResult r = run_tool({dir / "missing", "4"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, P + "invalid pass count '4' (must be 1, 2 or 3)\n" + usage_text());
  EXPECT_EQ(r.status, 1);
}

TEST(Cli, MissingPathCannotBeStated) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "missing", "No such file or directory"},
      {dir / "missing/below", "No such file or directory"},
      {"", "No such file or directory"},
  };
  write_file(dir / "plain", "x");
  for (const auto& [path, text] : cases) {
    RunResult r = run_tool({path, "2"});
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, P + "cannot stat " + path + ": " + text + "\n") << path;
    EXPECT_EQ(r.status, 2) << path;
  }
  RunResult r = run_tool({dir / "plain/below"});
  EXPECT_EQ(r.err, P + "cannot stat " + (dir / "plain/below") + ": Not a directory\n");
  EXPECT_EQ(r.status, 2);
}

TEST(Cli, SpecialFilesAreUsageErrors) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir / "sock";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::string& path : {dir / "fifo", sock, std::string("/dev/null")}) {
    RunResult r = run_tool({path});
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, P + path +
                         " is not a regular file or a directory (symlinks and special files are "
                         "skipped)\n" +
                         usage_text())
        << path;
    EXPECT_EQ(r.status, 1) << path;
  }
  close(s);
}

TEST(Cli, SuccessLineOfEmptyAndNonEmptyFiles) {
  TempDir dir;
  const std::string empty = dir / "empty";
  const std::string full = dir / "full";
  write_file(empty, "");
  const std::string content = random_bytes(300000, 20261222);
  write_file(full, content);
  for (int passes : {1, 3}) {
    for (const auto& [path, size] :
         {std::pair{empty, size_t{0}}, std::pair{full, content.size()}}) {
      RunResult r = run_tool({path, std::to_string(passes)});
      EXPECT_EQ(r.out, success_line(path, size, passes, sha256sum_of(path))) << path;
      EXPECT_EQ(r.err, "") << path;
      EXPECT_EQ(r.status, 0) << path;
    }
  }
  EXPECT_EQ(read_file(empty), "");
  EXPECT_EQ(read_file(full), content);
  // The empty file's line carries the published digest of empty input.
  EXPECT_EQ(run_tool({empty}).out,
            success_line(empty, 0, 1,
                         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Cli, FileKeepsInodeBytesSizeModeAndTimes) {
  TempDir dir;
  const std::string f = dir / "kept";
  const std::string content = random_bytes(70000, 7);
  write_file(f, content, 0640);
  set_old_times(f);
  const struct stat before = lstat_of(f);
  RunResult r = run_tool({f, "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const struct stat after = lstat_of(f);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_nlink, before.st_nlink);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_EQ(read_file(f), content);
}

// "verified unchanged" must speak about the medium: the second read of a
// window and the verification read go to the disk, not to the pages the
// first read or the passes left in the cache. The kernel counts the blocks
// a process reads from storage: a refresh that starts cold reads a file
// without a record three times (the read, its proof, the verification),
// with --read-once or a record that proves it twice.
TEST(Cli, EveryReadComesFromTheDisk) {
  TempDir dir;
  const std::string f = dir / "cold";
  const size_t size = size_t{4} << 20;
  write_file(f, random_bytes(size, 5));
  const long file_blocks = static_cast<long>(size / 512);
  const struct {
    const char* label;
    std::vector<std::string> args;
    long reads;
  } cases[] = {
      {"no record", {f, "2"}, 3},
      {"its record", {f, "2"}, 2},
      {"--read-once", {"--no-record", "--read-once", f}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    drop_cached_pages(f);
    RunResult r = run_tool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.input_blocks == 0) {
      GTEST_SKIP() << "the file system of " << dir.path()
                   << " reports no reads from storage (a memory file system?)";
    }
    EXPECT_GE(r.input_blocks, c.reads * file_blocks) << "a read was served from the cache";
    EXPECT_LT(r.input_blocks, (c.reads + 1) * file_blocks);
  }
}

// The digests are taken on a helper thread; where none can be started,
// the same work runs on the calling thread with the same results.
TEST(Cli, SameResultsWhenNoHelperThreadCanStart) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run as a user with no other processes";
  TempDir dir;
  const std::string f = dir / "f";
  const std::string content = random_bytes(REFRESH_PIECE_BYTES + 77, 13);
  write_file(f, content);
  // A user of this test's own, whom no test running beside it shares.
  const uid_t uid = 200000 + static_cast<uid_t>(getpid() % 100000);
  give_to_user(f, uid);
  RunOptions alone;
  alone.unprivileged = true;
  alone.uid = uid;
  alone.max_processes = 1;  // the tool itself: no thread can be added
  // The leak check of a sanitized build runs in a task of its own at exit.
  alone.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  RunResult r = run_tool({f, "2"}, alone);
  EXPECT_EQ(r.out, success_line(f, content.size(), 2, sha256sum_of(f)));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(f), content);
}

TEST(Cli, SymbolicLinkOnTheCommandLineIsFollowed) {
  TempDir dir;
  write_file(dir / "target", "linked bytes");
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  RunResult r = run_tool({dir / "link"});
  EXPECT_EQ(r.out, success_line(dir / "link", 12, 1, sha256sum_of(dir / "target")));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(S_ISLNK(lstat_of(dir / "link").st_mode));
  EXPECT_EQ(read_file(dir / "target"), "linked bytes");
  // A dangling link cannot be stat'ed.
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  r = run_tool({dir / "dangling"});
  EXPECT_EQ(r.err, P + "cannot stat " + (dir / "dangling") + ": No such file or directory\n");
  EXPECT_EQ(r.status, 2);
}

// Memory is a window, whatever the file's size: a 1 GiB file (sparse, so
// that it costs no disk space, with data near its end) is refreshed within
// an address space of 512 MiB. Where not even a window can be had, the
// refresh reports it and leaves the file alone; in a walk the other files
// are refreshed all the same.
TEST(Cli, FileLargerThanTheMemoryAllowed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits this test sets";
#else
  constexpr off_t HUGE = off_t{1} << 30;
  std::string expected;
  TempDir dir;
  const std::string huge = dir / "huge";
  write_file(huge, "");
  ASSERT_EQ(truncate(huge.c_str(), HUGE), 0);
  {
    const std::string tail = "data near the end";
    // Its digest, the holes as zeros, taken here from the bytes as laid out.
    Sha256Context ctx;
    sha256_init(&ctx);
    const std::string zeros(1 << 20, '\0');
    const off_t at = HUGE - 100000;
    for (off_t done = 0; done < at;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(at - done, zeros.size()));
      sha256_update(&ctx, zeros.data(), n);
      done += static_cast<off_t>(n);
    }
    sha256_update(&ctx, tail.data(), tail.size());
    sha256_update(&ctx, zeros.data(), 100000 - tail.size());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    char hex[SHA256_HEX_SIZE];
    sha256_render_hex(digest, hex);
    expected = hex;
    FdGuard fd(open(huge.c_str(), O_WRONLY));
    ASSERT_EQ(pwrite(fd.get(), tail.data(), tail.size(), HUGE - 100000),
              static_cast<ssize_t>(tail.size()));
  }
  const blkcnt_t blocks = lstat_of(huge).st_blocks;
  RunOptions limited;
  limited.address_space = size_t{512} << 20;
  // Without a record, whose attribute block would count in st_blocks.
  RunResult r = run_tool({"--no-record", huge}, limited);
  EXPECT_EQ(r.out, success_line(huge, static_cast<size_t>(HUGE), 1, expected));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lstat_of(huge).st_blocks, blocks);

  const std::string big = dir / "big";
  write_file(big, "a window of it cannot be had");
  ASSERT_EQ(truncate(big.c_str(), off_t{64} << 20), 0);
  write_file(dir / "small", "small");
  ASSERT_EQ(unlink(huge.c_str()), 0);
  RunOptions tight;
  tight.address_space = size_t{24} << 20;
  r = run_tool({big}, tight);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, P + "out of memory reading " + big + "\n");
  EXPECT_EQ(r.status, 2);
  r = run_tool({dir.path()}, tight);
  EXPECT_EQ(r.out, "refreshing directory " + dir.path() + ":\n" +
                       success_line(dir / "small", 5, 1, sha256sum_of(dir / "small")) +
                       "summary: 1 file refreshed (1 pass each), 0 skipped, 1 failed\n");
  EXPECT_EQ(r.err, P + "out of memory reading " + big + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(lstat_of(big).st_size, off_t{64} << 20);
#endif
}

// Permission cases need a user that permission bits apply to.
TEST(Cli, FilesThatCannotBeOpenedAsAnUnprivilegedUser) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root, to set up entries that the unprivileged user cannot reach";
  TempDir dir;
  const std::string ro = dir / "read-only";
  const std::string wo = dir / "write-only";
  write_file(ro, "cannot write me", 0444);
  write_file(wo, "cannot read me", 0222);
  set_old_times(ro);
  const struct stat ro_before = lstat_of(ro);
  RunOptions as_user;
  as_user.unprivileged = true;
  RunResult r = run_tool({ro}, as_user);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, P + "cannot open " + ro + " for writing: Permission denied\n");
  EXPECT_EQ(r.status, 2);
  r = run_tool({wo, "2"}, as_user);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, P + "cannot open " + wo + ": Permission denied\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(ro), "cannot write me");
  EXPECT_EQ(read_file(wo), "cannot read me");
  EXPECT_EQ(lstat_of(ro).st_mtim.tv_nsec, ro_before.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace dunor::test
