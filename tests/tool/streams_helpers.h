// Running the built tool with standard streams of the test's choosing: a
// pseudo-terminal, /dev/full, a pipe whose reader is gone or that is full,
// a working directory of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dunor::test {

struct Streams {
  int out = -1;     // the tool's standard output; -1: captured
  int err = -1;     // its standard error; -1: captured
  std::string cwd;  // its working directory; empty: the test's
};

struct StreamsResult {
  std::string out;  // what reached a captured stream
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  int signal = 0;   // the signal that ended the tool, or 0 when it exited
};

// Starts the tool with the given streams and returns its process id; the
// caller waits for it with wait_tool.
pid_t start_tool(const std::vector<std::string>& args, const Streams& streams, int* captured_out,
                 int* captured_err);
// Waits for the tool and collects what the captured streams hold.
StreamsResult wait_tool(pid_t pid, int captured_out, int captured_err);

StreamsResult run_tool_with(const std::vector<std::string>& args, const Streams& streams);

// Runs the tool with standard error on a pseudo-terminal of `columns`
// columns (raw mode) and standard output captured; `err` is every byte the
// terminal received.
StreamsResult run_tool_on_terminal(const std::vector<std::string>& args, int columns = 100);

// The system call a process is blocked in, as /proc/PID/syscall gives it:
// the call's number and its first three arguments; false while it runs.
struct BlockedCall {
  long number = -1;
  unsigned long args[3] = {0, 0, 0};
};
bool blocked_call(pid_t pid, BlockedCall* call);

}  // namespace dunor::test
