// What a broken lease says of the process that broke it, on real leases
// broken by real other processes: a reader, a writer that waits, and a
// writer whose open does not wait (O_NONBLOCK).
#include "lease_break.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

// Keeps the kernel's SIGIO, sent to a lease's holder when it breaks, from
// ending the test.
class SigioIgnored {
 public:
  SigioIgnored() { old_ = signal(SIGIO, SIG_IGN); }
  ~SigioIgnored() { signal(SIGIO, old_); }
  SigioIgnored(const SigioIgnored&) = delete;
  SigioIgnored& operator=(const SigioIgnored&) = delete;

 private:
  sighandler_t old_;
};

// Holds a write lease on `path`, lets a child open it with `flags`, and
// judges the break once the lease is seen breaking; then lets go, so that
// a waiting child goes ahead.
LeaseBreak break_by(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_SETLEASE, F_WRLCK), 0) << strerror(errno);
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int other = open(path.c_str(), flags | O_CLOEXEC);
    _exit(other >= 0 ? 0 : errno == EWOULDBLOCK ? 1 : 2);
  }
  int lease = F_WRLCK;
  while ((lease = fcntl(fd, F_GETLEASE)) == F_WRLCK) {
    const struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
  const LeaseBreak found = lease_break_of(lease, st);
  EXPECT_EQ(fcntl(fd, F_SETLEASE, F_UNLCK), 0);
  close(fd);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), (flags & O_NONBLOCK) ? 1 : 0) << "how the other open ended";
  return found;
}

TEST(LeaseBreak, TellsAReaderAWaitingWriterAndAWriterThatGaveUp) {
  const SigioIgnored quiet;
  TempDir dir;
  const std::string f = dir / "leased";
  write_file(f, "leased bytes");
  EXPECT_EQ(break_by(f, O_RDONLY), LeaseBreak::READER);
  EXPECT_EQ(break_by(f, O_RDONLY | O_NONBLOCK), LeaseBreak::READER);
  EXPECT_EQ(break_by(f, O_WRONLY), LeaseBreak::WRITER);
  EXPECT_EQ(break_by(f, O_RDWR), LeaseBreak::WRITER);
  EXPECT_EQ(break_by(f, O_WRONLY | O_NONBLOCK), LeaseBreak::GAVE_UP);
  EXPECT_EQ(break_by(f, O_WRONLY | O_NONBLOCK | O_TRUNC), LeaseBreak::GAVE_UP);
  EXPECT_EQ(read_file(f), "leased bytes") << "a writer that gave up truncated the file";
  // The waiting truncation goes ahead once the lease is let go.
  EXPECT_EQ(break_by(f, O_WRONLY | O_TRUNC), LeaseBreak::WRITER);
  EXPECT_EQ(read_file(f), "");
}

// A lease the table no longer holds (the kernel took it away when its
// break time passed) is gone, whoever else holds leases.
TEST(LeaseBreak, ALeaseNotInTheTableIsGone) {
  struct stat st {};
  st.st_dev = makedev(0xfe, 0);
  st.st_ino = 1234;
  const std::string others =
      "1: LEASE  BREAKING  UNLCK 77 fe:00:999 0 EOF\n"
      "1: -> LEASE  BREAKER   WRITE 78 <none>:0 0 EOF\n"
      "2: POSIX  ADVISORY  WRITE 79 fe:00:1234 0 EOF\n";
  EXPECT_EQ(lease_break_in(others, st, 42), LeaseBreak::GONE);
  EXPECT_EQ(lease_break_in(others + "3: LEASE  BREAKING  UNLCK 42 fe:00:1234 0 EOF\n", st, 42),
            LeaseBreak::GAVE_UP);
  EXPECT_EQ(lease_break_in(others + "3: LEASE  BREAKING  UNLCK 42 fe:00:1234 0 EOF\n"
                                    "3: -> LEASE  BREAKER   WRITE 80 <none>:0 0 EOF\n",
                           st, 42),
            LeaseBreak::WRITER);
}

}  // namespace
}  // namespace dunor::test
