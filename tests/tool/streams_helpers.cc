/*
 * Runs the built tool in a forked child whose standard output and error go to the caller's
 * descriptors or to memory files, and reports what it wrote and how it ended. Whoever calls
 * start_tool passes its pid and captures on to wait_tool, which reaps the child before reading
 * them; a memory file, unlike a pipe, does not fill up and block the child meanwhile. A terminal
 * can fill up, so that run drains it first and reaps afterwards.
 */
#include "tool/streams_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tool/tool_helpers.h"

namespace dunor::test {

// A capture of -1 means the stream went to the caller's own descriptor, which stays the caller's
// to close.
pid_t start_tool(const std::vector<std::string>& args, const Streams& streams, int* captured_out,
                 int* captured_err) {
  *captured_out = streams.out < 0 ? memfd_create("stdout", MFD_CLOEXEC) : -1;
  *captured_err = streams.err < 0 ? memfd_create("stderr", MFD_CLOEXEC) : -1;
  const int out = streams.out < 0 ? *captured_out : streams.out;
  const int err = streams.err < 0 ? *captured_err : streams.err;
  std::vector<std::string> argv_s{TOOL_NAME};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 leaves the copies without close-on-exec, so they survive execv while the memory files'
    // original descriptors close.
    dup2(out, 1);
    dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!streams.cwd.empty() && chdir(streams.cwd.c_str()) != 0) _exit(126);
    execv(DUNOR_REFRESH_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

StreamsResult wait_tool(pid_t pid, int captured_out, int captured_err) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  StreamsResult r;
  if (captured_out >= 0) r.out = read_fd(captured_out), close(captured_out);
  if (captured_err >= 0) r.err = read_fd(captured_err), close(captured_err);
  // Death by signal is folded in as a shell does it: SIGPIPE (13) gives 141, and the signal field
  // tells that from a plain exit with 141.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return r;
}

StreamsResult run_tool_with(const std::vector<std::string>& args, const Streams& streams) {
  int out = -1, err = -1;
  const pid_t pid = start_tool(args, streams, &out, &err);
  return wait_tool(pid, out, err);
}

StreamsResult run_tool_on_terminal(const std::vector<std::string>& args, int columns) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("cannot open the terminal's slave side");
  struct termios raw {};
  tcgetattr(slave, &raw);
  // Raw mode stops the terminal from turning "\n" into "\r\n", so the bytes read are those the
  // tool wrote.
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 24;
  ioctl(slave, TIOCSWINSZ, &ws);

  Streams streams;
  streams.err = slave;
  int out = -1, err = -1;
  const pid_t pid = start_tool(args, streams, &out, &err);
  // While this copy stayed open, the read below would never see the end.
  close(slave);
  // Read the terminal while the tool runs, so that it never waits on a
  // full terminal; it is done when the last slave side closes (EIO).
  std::string seen;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(master);
  StreamsResult r = wait_tool(pid, out, err);
  // wait_tool had no capture for standard error here and left it empty.
  r.err = seen;
  return r;
}

// Returns false, with call untouched, when the process is gone or running. One blocked outside a
// system call yields true with number -1.
bool blocked_call(pid_t pid, BlockedCall* call) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream words(line);
  std::string number;
  words >> number;
  if (number == "running" || number.empty()) return false;
  call->number = strtol(number.c_str(), nullptr, 10);
  for (auto& a : call->args) {
    std::string hex;
    words >> hex;
    a = strtoul(hex.c_str(), nullptr, 16);
  }
  return true;
}

}  // namespace dunor::test
